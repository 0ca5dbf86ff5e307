#include "internal/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/common/json_writer.hpp"
#include "internal/http/codec.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/systemctl.hpp"
#include "internal/common/text.hpp"
#include "internal/config/body.hpp"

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

namespace {

constexpr long requestTimeoutMs = 30'000;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer {
  std::string status_line;  // "404 Not Found" of the last reply
  // Called with each part of the body; false aborts the transfer.
  std::function<bool(const char*, std::size_t)> sink;
  bool aborted = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->status_line = std::string(rest);
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->sink(data, size * n)) {
    t->aborted = true;
    return 0;
  }
  return size * n;
}

// Runs one GET; body parts go to t.sink once the reply status is known to be 2xx.
// Returns the transport error or the "GET %s: %s" status error.
Status perform(const std::string& url, const Updater& u, Cancel& cancel, Transfer& t,
               const std::function<Status()>& on_success_status) {
  static CurlGlobal global;
  auto transport_error = [&](std::string detail) { return Error("Get " + quote(url) + ": " + detail); };
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return fail(transport_error("could not create an HTTP client"));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  long code = 0;
  Status status_error;
  bool status_checked = false;
  Transfer inner;
  // The status is checked before the first byte of the body is handed on.
  inner.sink = [&](const char* data, std::size_t len) {
    if (!status_checked) {
      status_checked = true;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200 || code > 299) return false;
      if (Status st = on_success_status(); !st) {
        status_error = st;
        return false;
      }
    }
    return t.sink(data, len);
  };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, requestTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!u.CABundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, u.CABundle.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &inner);
  curl_multi_add_handle(multi, easy);

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running == 0) break;
    if (cancel.done()) {
      cancelled = true;
      break;
    }
    curl_waitfd extra{cancel.fd(), CURL_WAIT_POLLIN, 0};
    int timeout = static_cast<int>(std::min<long>(1000, std::max<long>(1, cancel.remaining_ms())));
    curl_multi_poll(multi, &extra, cancel.fd() >= 0 ? 1 : 0, timeout, nullptr);
  }
  if (!cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (!status_checked && result == CURLE_OK) {
      // An empty body: the status is checked here instead.
      status_checked = true;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && code <= 299) status_error = on_success_status();
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (cancelled) return fail(transport_error(cancel.error().text()));
  if (!status_error) return status_error;
  if (status_checked && (code < 200 || code > 299)) {
    std::string line = t.status_line;
    if (line.empty() || !line.starts_with(std::to_string(code))) line = std::to_string(code) + " " + std::string(http::reasonPhrase(static_cast<int>(code)));
    if (line.find(' ') == std::string::npos || line.back() == ' ') {
      line = std::to_string(code) + " " + std::string(http::reasonPhrase(static_cast<int>(code)));
    }
    return fail("GET " + url + ": " + line);
  }
  if (inner.aborted && result == CURLE_WRITE_ERROR) return fail(transport_error("writing the download failed"));
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    return fail(transport_error(detail));
  }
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

ruk::Result<std::string> downloadString(const std::string& url, const Updater& u, Cancel& cancel) {
  std::string body;
  Transfer t;
  t.sink = [&](const char* data, std::size_t len) {
    body.append(data, len);
    return true;
  };
  if (auto st = perform(url, u, cancel, t, [] { return Status{}; }); !st) return fail(st.error());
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

}  // namespace

Status CheckAndUpdate(const Updater& u, Cancel& cancel, Result& result) {
  bool expected = false;
  if (!checkRunning.compare_exchange_strong(expected, true)) return fail(std::string(alreadyRunning));
  struct Release {
    ~Release() { checkRunning = false; }
  } release;

  result = Result{};
  result.CurrentVersion = u.CurrentVersion;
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

  std::string target = trimmed(u.BinaryPath);
  if (target.empty()) {
    auto exe = executablePath();
    if (!exe) return fail(exe.error());
    target = *exe;
  }
  auto tmp = downloadBinary(versionedURL(base + "/" + std::string(assetName), result.LatestVersion), target, u, cancel);
  if (!tmp) return fail(tmp.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{*tmp};

  auto downloaded = binaryVersion(*tmp, cancel);
  if (!downloaded) return fail(downloaded.error());
  result.DownloadedVersion = *downloaded;
  if (result.DownloadedVersion != result.LatestVersion) {
    return fail("downloaded binary version " + quote(result.DownloadedVersion) + " does not match published version " +
                quote(result.LatestVersion));
  }
  if (::rename(tmp->c_str(), target.c_str()) != 0) return fail(Error::from_errno("rename", target, errno));
  result.Updated = true;
  result.Message = "update installed";
  std::string unit = trimmed(u.ServiceName);
  if (unit.empty()) unit = std::string(defaultServiceName);
  // Not waited for: the restart ends this process. A failure to start it changes
  // nothing of the outcome, the new binary being in place.
  (void)platform::systemctl_unwaited({"restart", unit});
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
