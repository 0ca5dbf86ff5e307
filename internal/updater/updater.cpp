#include "internal/updater/updater.hpp"

// Types and constants only: the library itself is loaded at run time, in a child.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/common/json_writer.hpp"
#include "internal/http/codec.hpp"
#include "internal/platform/dynlib.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/systemctl.hpp"
#include "internal/updater/signature.hpp"
#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/updater/install_state.hpp"

#ifndef RUK_UPDATE_FEED_HOST
#define RUK_UPDATE_FEED_HOST "updates.invalid"
#endif

namespace ruk::updater {

using Clock = std::chrono::steady_clock;

// ---- Cancellation scope

Cancel::Cancel(Clock::duration timeout) : deadline_(Clock::now() + timeout) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Cancel::~Cancel() {
  if (fd_ >= 0) ::close(fd_);
}

void Cancel::cancel() {
  cancelled_ = true;
  std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool Cancel::done() const { return cancelled_ || Clock::now() >= deadline_; }

Error Cancel::error() const { return Error(cancelled_ ? "context canceled" : "context deadline exceeded"); }

long Cancel::remaining_ms() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// ---- Results

std::string resultJSON(const Result& r) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("currentVersion", r.CurrentVersion).member("latestVersion", r.LatestVersion);
  if (!r.DownloadedVersion.empty()) w.member("downloadedVersion", r.DownloadedVersion);
  w.member("updated", r.Updated).member("message", r.Message).end_object();
  return out;
}

std::string defaultAssetBase() { return std::string("https://") + RUK_UPDATE_FEED_HOST + "/endpoints/ruk/content/kiosk"; }

// ---- HTTPS transfers
//
// The HTTPS client library and what it pulls in (TLS, crypto, their own dependencies)
// must not stay in the service's memory between checks. Loading it into the service only
// for a check would not do: the crypto library cannot be unloaded once initialised. So
// each transfer runs in a child process of this same executable, which loads the library,
// fetches one address and streams the reply back over a pipe:
//   "S <code> <status line>\n"  the final reply's status, before any of its body
//   "D <length>\n" + bytes      a piece of the body
//   "E <code> <detail>\n"       the end: 0 for success, else the client's error
// The parent keeps the check's logic (status rules, cancellation, files) as it was.

namespace {

constexpr long requestTimeoutMs = 30'000;
constexpr const char* defaultCurlLibrary = "libcurl.so.4";

struct Transfer {
  std::string status_line;  // "404 Not Found" of the last reply
  // Called with each part of the body; false aborts the transfer.
  std::function<bool(const char*, std::size_t)> sink;
};

// -- The child's side

// The library's functions the child uses, looked up once it is loaded.
struct Curl {
  platform::DynamicLibrary lib;
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_perform) perform;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_strerror) strerror;
  decltype(&curl_slist_append) slist_append;

  static ruk::Result<Curl> load(const char* soname) {
    auto lib = platform::DynamicLibrary::open(soname);
    if (!lib) return fail(lib.error());
    Curl c{std::move(*lib), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    Status missing;
    c.lib.bind(c.global_init, "curl_global_init", missing);
    c.lib.bind(c.easy_init, "curl_easy_init", missing);
    c.lib.bind(c.setopt, "curl_easy_setopt", missing);
    c.lib.bind(c.perform, "curl_easy_perform", missing);
    c.lib.bind(c.getinfo, "curl_easy_getinfo", missing);
    c.lib.bind(c.strerror, "curl_easy_strerror", missing);
    c.lib.bind(c.slist_append, "curl_slist_append", missing);
    if (!missing) return fail(missing.error());
    return c;
  }
};

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_line(std::string_view kind, long code, std::string_view text) {
  std::string line(kind);
  line.push_back(' ');
  line.append(std::to_string(code));
  line.push_back(' ');
  // One line whatever the text holds.
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return write_all(1, line.data(), line.size());
}

struct ChildTransfer {
  Curl* curl = nullptr;
  CURL* easy = nullptr;
  std::string status_line;
  bool status_sent = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<ChildTransfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->status_line = std::string(rest);
  }
  return size * n;
}

bool send_status(ChildTransfer& t, long& code) {
  t.status_sent = true;
  code = 0;
  t.curl->getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  return send_line("S", code, t.status_line);
}

// The status goes first; a body of a reply that is not 2xx is not read at all.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<ChildTransfer*>(user);
  if (!t->status_sent) {
    long code = 0;
    if (!send_status(*t, code) || code < 200 || code > 299) return 0;
  }
  std::string head = "D " + std::to_string(size * n) + "\n";
  if (!write_all(1, head.data(), head.size()) || !write_all(1, data, size * n)) return 0;
  return size * n;
}

// -- The parent's side

// Reads the child's messages from fd; stops at the end message, at EOF, at a
// cancellation, or when handle() returns false.
class ChildReader {
 public:
  ChildReader(int fd, Cancel& cancel) : fd_(fd), cancel_(cancel) {}

  enum class Stop { end, eof, cancelled, handler, garbled };

  // handle(kind, code, text, body): kind is 'S', 'D' (body set) or 'E'.
  template <class Handle>
  Stop run(Handle&& handle) {
    char buf[65536];
    for (;;) {
      // Parse what has arrived.
      for (;;) {
        if (want_ > 0) {
          if (pending_.size() - pos_ < want_) break;
          std::string_view body(pending_.data() + pos_, want_);
          pos_ += want_;
          want_ = 0;
          if (!handle('D', 0L, std::string_view(), body)) return Stop::handler;
          continue;
        }
        std::size_t eol = pending_.find('\n', pos_);
        if (eol == std::string::npos) break;
        std::string_view line(pending_.data() + pos_, eol - pos_);
        pos_ = eol + 1;
        if (line.size() < 3 || line[1] != ' ') return Stop::garbled;
        const char kind = line[0];
        line.remove_prefix(2);
        std::size_t sp = line.find(' ');
        std::string_view number = line.substr(0, sp);
        std::string_view text = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        long value = 0;
        if (!parse_long(number, value)) return Stop::garbled;
        if (kind == 'D') {
          if (value <= 0) return Stop::garbled;
          want_ = static_cast<std::size_t>(value);
          continue;
        }
        if (kind != 'S' && kind != 'E') return Stop::garbled;
        if (!handle(kind, value, text, std::string_view())) return Stop::handler;
        if (kind == 'E') return Stop::end;
      }
      pending_.erase(0, pos_);
      pos_ = 0;

      if (cancel_.done()) return Stop::cancelled;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
      int timeout = static_cast<int>(std::min<long>(1000, std::max<long>(1, cancel_.remaining_ms())));
      if (::poll(fds, cancel_.fd() >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return Stop::eof;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Stop::eof;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  static bool parse_long(std::string_view s, long& out) {
    bool negative = s.starts_with('-');
    if (negative) s.remove_prefix(1);
    if (s.empty() || s.size() > 12) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    if (negative) out = -out;
    return true;
  }

  int fd_;
  Cancel& cancel_;
  std::string pending_;
  std::size_t pos_ = 0;
  std::size_t want_ = 0;
};

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "unknown exit";
}

// Runs one GET; body parts go to t.sink once the reply status is known to be 2xx.
// Returns the transport error or the "GET %s: %s" status error.
Status perform(const std::string& url, const Updater& u, Cancel& cancel, Transfer& t,
               const std::function<Status()>& on_success_status) {
  auto transport_error = [&](std::string detail) { return Error("Get " + quote(url) + ": " + detail); };
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(transport_error("could not create an HTTP client: " + errno_text(errno)));
  auto pid = platform::spawn("/proc/self/exe", {"ruk-kiosk", std::string(fetchCommand), url, u.CABundle}, pipefd[1]);
  ::close(pipefd[1]);
  if (!pid) {
    ::close(pipefd[0]);
    return fail(transport_error("could not create an HTTP client: " + pid.error().text()));
  }

  long code = 0;
  bool status_checked = false;
  Status status_error;
  bool aborted = false;
  long result = 0;
  std::string detail;
  ChildReader reader(pipefd[0], cancel);
  auto stop = reader.run([&](char kind, long value, std::string_view text, std::string_view body) {
    switch (kind) {
      case 'S':
        status_checked = true;
        code = value;
        t.status_line = std::string(text);
        if (code < 200 || code > 299) return false;
        status_error = on_success_status();
        return static_cast<bool>(status_error);
      case 'D':
        if (!status_checked || !t.sink(body.data(), body.size())) {
          aborted = true;
          return false;
        }
        return true;
      default:
        result = value;
        detail = std::string(text);
        return true;
    }
  });
  ::close(pipefd[0]);
  if (stop != ChildReader::Stop::end) ::kill(*pid, SIGKILL);
  int exit_status = 0;
  while (::waitpid(*pid, &exit_status, 0) < 0 && errno == EINTR) {
  }

  if (stop == ChildReader::Stop::cancelled) return fail(transport_error(cancel.error().text()));
  if (!status_error) return status_error;
  if (status_checked && (code < 200 || code > 299)) {
    std::string line = t.status_line;
    if (line.empty() || !line.starts_with(std::to_string(code))) line = std::to_string(code) + " " + std::string(http::reasonPhrase(static_cast<int>(code)));
    if (line.find(' ') == std::string::npos || line.back() == ' ') {
      line = std::to_string(code) + " " + std::string(http::reasonPhrase(static_cast<int>(code)));
    }
    return fail("GET " + url + ": " + line);
  }
  if (aborted) return fail(transport_error("writing the download failed"));
  if (stop == ChildReader::Stop::garbled) return fail(transport_error("the HTTP client sent a garbled reply"));
  if (stop != ChildReader::Stop::end) return fail(transport_error("the HTTP client ended early: " + exit_text(exit_status)));
  if (result != 0) return fail(transport_error(detail));
  return {};
}

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int fetchMain(int argc, char** argv) {
  if (argc < 3 || argc > 4 || argv[1] != fetchCommand) return 2;
  const std::string url = argv[2];
  const std::string ca_bundle = argc == 4 ? argv[3] : "";
  // The library to load; tests name a missing one to see the check fail cleanly.
  const char* soname = std::getenv("RUK_KIOSK_CURL_LIBRARY");
  auto curl = Curl::load(soname && *soname ? soname : defaultCurlLibrary);
  if (!curl) return send_line("E", -1, "could not load the HTTPS client: " + curl.error().text()) ? 0 : 1;

  curl->global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl->easy_init();
  if (!easy) return send_line("E", -1, "could not create an HTTP client") ? 0 : 1;
  ChildTransfer t;
  t.curl = &*curl;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Not freed: the process ends with the transfer.
  curl_slist* headers = curl->slist_append(nullptr, "Cache-Control: no-cache");
  auto setopt = curl->setopt;
  setopt(easy, CURLOPT_URL, url.c_str());
  setopt(easy, CURLOPT_HTTPGET, 1L);
  setopt(easy, CURLOPT_HTTPHEADER, headers);
  setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(easy, CURLOPT_MAXREDIRS, 10L);
  setopt(easy, CURLOPT_TIMEOUT_MS, requestTimeoutMs);
  setopt(easy, CURLOPT_NOSIGNAL, 1L);
  setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
  setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  setopt(easy, CURLOPT_HEADERDATA, &t);
  setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  setopt(easy, CURLOPT_WRITEDATA, &t);
  CURLcode result = curl->perform(easy);
  if (!t.status_sent && result == CURLE_OK) {
    // An empty body: the status is sent here instead.
    long code = 0;
    if (!send_status(t, code)) return 1;
  }
  std::string detail = result == CURLE_OK ? "" : errbuf[0] ? std::string(errbuf) : curl->strerror(result);
  return send_line("E", result, detail) ? 0 : 1;
}

ruk::Result<std::string> downloadString(const std::string& url, const Updater& u, Cancel& cancel,
                                        std::size_t maxBytes) {
  std::string body;
  bool too_large = false;
  Transfer t;
  t.sink = [&](const char* data, std::size_t len) {
    if (len > maxBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, len);
    return true;
  };
  auto st = perform(url, u, cancel, t, [] { return Status{}; });
  if (too_large) {
    return fail(Error("GET " + url + ": reply is longer than " + std::to_string(maxBytes) + " bytes",
                      std::make_error_code(std::errc::file_too_large)));
  }
  if (!st) return fail(st.error());
  return body;
}

ruk::Result<std::string> downloadBinary(const std::string& url, const std::string& target, const Updater& u,
                                   Cancel& cancel) {
  std::string tmp = dir_of(target) + "/." + base_of(target) + ".new";
  int fd = -1;
  mode_t mode = 0;
  Error write_error;
  bool write_failed = false;
  Transfer t;
  t.sink = [&](const char* data, std::size_t len) {
    while (len > 0) {
      ssize_t n = ::write(fd, data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = Error::from_errno("write", tmp, errno);
        write_failed = true;
        return false;
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  };
  // Once the reply is known to be good: the target must exist, and the temporary
  // file beside it takes its permission bits.
  auto open_tmp = [&]() -> Status {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(Error::from_errno("stat", target, errno));
    mode = st.st_mode & 07777;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::from_errno("open", tmp, errno));
    return {};
  };
  Status st = perform(url, u, cancel, t, open_tmp);
  if (fd < 0) {
    if (!st) return fail(st.error());
    return fail("download produced no file");
  }
  int close_rc = ::close(fd);
  int close_errno = errno;
  if (!st || write_failed) {
    ::unlink(tmp.c_str());
    return fail(write_failed ? write_error : st.error());
  }
  if (close_rc != 0) {
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("close", tmp, close_errno));
  }
  if (::chmod(tmp.c_str(), mode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("chmod", tmp, err));
  }
  return tmp;
}

// ---- The versioned address

namespace {

bool parses_as_url(std::string_view url) {
  for (char c : url) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  std::string_view before_query = url.substr(0, url.find_first_of("?#"));
  for (std::size_t i = 0; i < before_query.size(); ++i) {
    if (before_query[i] != '%') continue;
    if (i + 2 >= before_query.size() || !http::isHexDigit(before_query[i + 1]) || !http::isHexDigit(before_query[i + 2])) return false;
  }
  return !url.starts_with(":");
}

}  // namespace

std::string versionedURL(std::string_view url, std::string_view version) {
  if (!parses_as_url(url)) return std::string(url);
  std::string_view fragment;
  std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view query;
  std::size_t q = url.find('?');
  std::string_view base = url;
  if (q != std::string_view::npos) {
    query = url.substr(q + 1);
    base = url.substr(0, q);
  }
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    if (!http::queryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !http::queryUnescape(pair.substr(eq + 1), value)) continue;
    params[key].push_back(value);
  }
  params["v"] = {trimmed(version)};
  std::string out(base);
  out.push_back('?');
  bool first = true;
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!first) out.push_back('&');
      first = false;
      http::queryEscape(out, key);
      out.push_back('=');
      http::queryEscape(out, value);
    }
  }
  out.append(fragment);
  return out;
}

// ---- The version probe

namespace {

constexpr std::size_t maxProbeOutput = 1 << 20;

}  // namespace

ruk::Result<std::string> binaryVersion(const std::string& path, Cancel& cancel, Clock::duration limit) {
  const auto probe_deadline = Clock::now() + limit;
  // The check's own deadline may come first; that one reads as the check's error.
  const auto stop_at = std::min(probe_deadline, cancel.deadline());
  auto probe = platform::run(path, {path, "version"}, stop_at - Clock::now(), cancel.fd(), maxProbeOutput);
  using Stop = platform::RunResult::Stop;
  if (probe.stopped == Stop::cancel || (probe.stopped == Stop::limit && Clock::now() < probe_deadline)) {
    return fail(cancel.error());
  }
  if (probe.stopped == Stop::output) return fail("version output too large");
  if (!probe.status) return fail(probe.status.error());

  std::string version;
  const config::BodyField fields[] = {{"version", &version}};
  if (auto st = config::readJSONFields(probe.output, fields, true); !st) return fail(st.error());
  version = trimmed(version);
  if (version.empty()) return fail("downloaded binary returned an empty version");
  return version;
}

ruk::Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::from_errno("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// ---- The check

namespace {

std::atomic<bool> checkRunning{false};

ruk::Result<std::string> installedBinary(const Updater& u) {
  std::string target = trimmed(u.BinaryPath);
  if (!target.empty()) return target;
  return executablePath();
}

// The replaced binary stays as .NAME.prev (a second name for the same file, so nothing
// is copied) and the update is recorded as on trial before the new one takes the name.
// Whatever fails, the installed binary and the record stay as they were.
Status install(const InstallPaths& paths, const std::string& tmp, const std::string& version, const Updater& u,
               const UpdateState& prior) {
  if (::unlink(paths.previous.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno("remove", paths.previous, errno));
  }
  if (::link(paths.binary.c_str(), paths.previous.c_str()) != 0) {
    return fail(Error::from_errno("link", paths.previous, errno));
  }
  UpdateState next{.state = trialState,
                   .version = version,
                   .previous = trimmed(u.CurrentVersion),
                   .starts = 0,
                   .displayWasAlive = u.DisplayAlive && u.DisplayAlive(),
                   .reason = ""};
  if (auto st = writeUpdateState(paths.state, next); !st) return st;
  if (::rename(tmp.c_str(), paths.binary.c_str()) != 0) {
    Error e = Error::from_errno("rename", paths.binary, errno);
    (void)writeUpdateState(paths.state, prior);
    return fail(e);
  }
  return {};
}

}  // namespace

Status CheckAndUpdate(const Updater& u, Cancel& cancel, Result& result) {
  bool expected = false;
  if (!checkRunning.compare_exchange_strong(expected, true)) return fail(std::string(alreadyRunning));
  struct Release {
    ~Release() { checkRunning = false; }
  } release;

  result = Result{};
  result.CurrentVersion = u.CurrentVersion;
  // Keys that could not be read must not mean updates that are not checked.
  if (!u.KeyError.empty()) return fail("signature: " + u.KeyError);
  std::string base = u.AssetBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = defaultAssetBase();
  std::size_t authority = base.find("://");
  if (config::urlScheme(base) != "https" || authority != 5 || authority + 3 >= base.size() ||
      base[authority + 3] == '/') {
    return fail("update asset base " + quote(base) + " is not an absolute https URL");
  }

  auto text = downloadString(base + "/" + std::string(assetName) + ".txt", u, cancel);
  if (!text) return fail(text.error());
  result.LatestVersion = trimmed(*text);
  if (result.LatestVersion.empty()) return fail("latest version is empty");
  if (result.LatestVersion == trim_space(u.CurrentVersion)) {
    result.Message = "already up to date";
    return {};
  }

  auto target = installedBinary(u);
  if (!target) return fail(target.error());
  const InstallPaths paths = InstallPaths::of(*target);
  // A version that was rolled back is not installed again: the device would go back
  // and forth between it and the one before.
  auto prior = readUpdateState(paths.state);
  if (!prior) return fail(prior.error());
  if (prior->state == rolledBackState && prior->version == result.LatestVersion) {
    result.Message = "version " + result.LatestVersion + " was rolled back; waiting for a newer one";
    return {};
  }
  // A build still on trial installs nothing: it would become the kept previous build,
  // the one a rollback puts back, before it has proved itself.
  if (prior->state == trialState && prior->version == trim_space(u.CurrentVersion)) {
    result.Message = "version " + prior->version + " is on trial; updates wait until it is confirmed";
    return {};
  }

  auto tmp = downloadBinary(versionedURL(base + "/" + std::string(assetName), result.LatestVersion), *target, u, cancel);
  if (!tmp) return fail(tmp.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{*tmp};

  // With keys known, nothing downloaded is run before its signature is good.
  if (!u.PublicKeys.empty()) {
    auto binary_url = versionedURL(base + "/" + std::string(assetName), result.LatestVersion);
    if (auto st = checkSignature(binary_url, *tmp, result.LatestVersion, u, cancel); !st) return fail(st.error());
  }

  auto downloaded = binaryVersion(*tmp, cancel);
  if (!downloaded) return fail(downloaded.error());
  result.DownloadedVersion = *downloaded;
  if (result.DownloadedVersion != result.LatestVersion) {
    return fail("downloaded binary version " + quote(result.DownloadedVersion) + " does not match published version " +
                quote(result.LatestVersion));
  }
  if (auto st = install(paths, *tmp, result.LatestVersion, u, *prior); !st) return st;
  result.Updated = true;
  result.Message = "update installed";
  std::string unit = trimmed(u.ServiceName);
  if (unit.empty()) unit = std::string(defaultServiceName);
  // Not waited for: the restart ends this process. A failure to start it changes
  // nothing of the outcome, the new binary being in place.
  (void)platform::systemctl_unwaited({"restart", unit});
  return {};
}

Status RollBack(const Updater& u, UpdateState& after) {
  bool expected = false;
  if (!checkRunning.compare_exchange_strong(expected, true)) return fail(std::string(alreadyRunning));
  struct Release {
    ~Release() { checkRunning = false; }
  } release;
  auto target = installedBinary(u);
  if (!target) return fail(target.error());
  const InstallPaths paths = InstallPaths::of(*target);
  auto state = readUpdateState(paths.state);
  if (!state) return fail(state.error());
  if (state->state.empty()) state->version = trimmed(u.CurrentVersion);
  if (auto st = restorePrevious(paths, *state, "requested by the operator"); !st) return st;
  after = std::move(*state);
  return {};
}

void CheckInBackground(Updater u, std::shared_ptr<Cancel> cancel,
                       std::function<void(const Status&, const Result&)> done) {
  std::thread([u = std::move(u), cancel = std::move(cancel), done = std::move(done)] {
    Result result;
    Status st = CheckAndUpdate(u, *cancel, result);
    done(st, result);
  }).detach();
}

}  // namespace ruk::updater
