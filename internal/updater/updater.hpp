#pragma once
// The self-updater: read the published version, download the published binary beside
// the installed one, ask it for its version, install it with one rename and have the
// service manager restart the service. One check at a time in the whole process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::updater {

inline constexpr std::string_view assetName = "ruk-kiosk-linux-arm";
inline constexpr std::string_view defaultServiceName = "ruk-kiosk.service";

// The scope a check runs in: a deadline, and a cancellation any thread may trigger
// (the HTTP client going away). Waits of the check wake at once on either.
class Cancel {
 public:
  explicit Cancel(std::chrono::steady_clock::duration timeout);
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void cancel();
  // Cancelled, or past the deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded".
  Error error() const;
  // Milliseconds left before the deadline (0 when passed).
  long remaining_ms() const;
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Readable once cancel() has been called.
  int fd() const { return fd_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

struct Updater {
  std::string CurrentVersion;
  std::string AssetBase;    // empty: the default feed
  std::string BinaryPath;   // empty: the running executable
  std::string ServiceName;  // empty: ruk-kiosk.service
  // Certificate authorities to trust instead of the system's (tests only).
  std::string CABundle;
  // Whether the display page was heartbeating when the update is installed: the new
  // build must then hear from it before it confirms. Any thread may call it.
  std::function<bool()> DisplayAlive;
  // Public key lines the downloaded binary's signature must verify with; empty: no
  // signature is checked (see signature.hpp).
  std::vector<std::string> PublicKeys;
  // Why the key file could not be read; when set, every check fails at once rather
  // than run unchecked.
  std::string KeyError;
};

struct Result {
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string DownloadedVersion;
  bool Updated = false;
  std::string Message;
};

// The Result as compact JSON; downloadedVersion only when not empty.
std::string resultJSON(const Result& r);

// The default feed (https, fixed path, the host a build setting).
std::string defaultAssetBase();

// One whole check; blocks the calling thread (run it off the event loop). Fails at
// once with "update check already in progress" while another check runs.
Status CheckAndUpdate(const Updater& u, Cancel& cancel, Result& result);

// Pieces of the check, exposed for tests.
// A body longer than maxBytes ends the transfer with an error whose code is
// std::errc::file_too_large.
ruk::Result<std::string> downloadString(const std::string& url, const Updater& u, Cancel& cancel,
                                        std::size_t maxBytes = SIZE_MAX);
ruk::Result<std::string> downloadBinary(const std::string& url, const std::string& target, const Updater& u,
                                   Cancel& cancel);
std::string versionedURL(std::string_view url, std::string_view version);
ruk::Result<std::string> binaryVersion(const std::string& path, Cancel& cancel,
                                  std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// Puts the kept previous binary back (a request of the operator); fails with
// noPreviousVersion when none is kept, or alreadyRunning during a check. The caller
// restarts the service. after: the record as it now stands (version: the one rolled
// back, previous: the one put back).
struct UpdateState;
Status RollBack(const Updater& u, UpdateState& after);

// Runs one check on a thread of its own and calls done there with its outcome; the
// caller keeps `cancel` to stop it.
void CheckInBackground(Updater u, std::shared_ptr<Cancel> cancel,
                       std::function<void(const Status&, const Result&)> done);

// Path of the running executable (" (deleted)" removed).
ruk::Result<std::string> executablePath();

// Each HTTPS transfer of a check runs in a child process of the running executable:
// `EXE update-fetch URL [CA-FILE]`, which loads the HTTPS client library only there. The
// executable's main hands that command to fetchMain before anything else, and so must
// any test program that downloads. RUK_KIOSK_CURL_LIBRARY names another library to load
// (tests only).
inline constexpr std::string_view fetchCommand = "update-fetch";
int fetchMain(int argc, char** argv);

inline constexpr std::string_view alreadyRunning = "update check already in progress";

}  // namespace ruk::updater
