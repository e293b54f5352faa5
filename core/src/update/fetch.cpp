/*
 * Runs one blocking GET through libcurl and passes the body, chunk by chunk, to a place the caller
 * picks: a string or a newly created file. Both public fetches fill a `Sink` with a cap and a
 * `put` function, then call `get`, which checks the address, sets up the handle and waits. While
 * it waits, libcurl calls back into `on_body` and `on_progress`. A callback can only stop the
 * transfer, so the reason is left in the sink, and `get` reads it before it looks at libcurl's own
 * result.
 */
#include "update/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <mutex>

#include "base/files.hpp"

namespace tolvarine_core::update {
namespace {

Unexpected<Error> network(const std::string& url, std::string_view what) {
  return fail(Error::update(ErrorKind::Network, url + ": " + std::string(what)));
}

// State of one transfer, shared by `get` and `on_body` through a raw pointer, so it has to outlive
// the call to curl_easy_perform.
struct Sink {
  std::uint64_t cap = 0;
  std::uint64_t got = 0;
  bool over_cap = false;
  int write_errno = 0;
  std::function<int(const char*, std::size_t)> put;  // 0, or an errno
};

// libcurl takes a return other than the byte count it offered as a failed write and ends the
// transfer with the same code whatever the cause, which is why the cause is noted first.
std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  // The chunk that would cross the cap is refused whole, so no more than `cap` bytes are stored.
  // With a cap of 10 and 8 bytes taken, a chunk of 2 fits and a chunk of 3 ends the transfer.
  if (sink->got + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // ends the transfer
  }
  if (const int err = sink->put(data, n); err != 0) {
    sink->write_errno = err;
    return 0;
  }
  sink->got += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

Result<void> get(const std::string& url, Sink& sink, const FetchOptions& options, bool whole) {
  TVR_TRY_VOID(require_https(url));
  // The global set-up must not run twice at once, and fetches may start on several threads, so the
  // first one does it while others wait.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return network(url, "could not start an HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // A second guard behind `require_https`: libcurl itself speaks nothing else, even if a
  // later change followed redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not go with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // A limit on the total time suits a small answer, but would cut off a large package that is
  // still arriving over a slow link. A download is therefore judged by its speed alone.
  if (whole) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  // Lets libcurl give up early when the server announces too large a length; `on_body` holds the
  // cap when no length is announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // libcurl leaves progress calls off unless NOPROGRESS is cleared. They are set up only when
  // there is something to ask, as calling an empty std::function throws.
  if (options.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &options.cancelled);
  }
  const CURLcode rc = curl_easy_perform(h);
  // The status has to be read before the handle is freed; it stays 0 if no answer came.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);

  // The sink's own reasons come first: libcurl reports both as a plain write error, which would
  // otherwise be taken for a network failure below.
  if (sink.write_errno != 0) return fail(Error::io_errno(sink.write_errno, "save the download"));
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(Error::update(ErrorKind::Internal, url + ": the answer is larger than the " +
                                                       std::to_string(sink.cap) +
                                                       " bytes an update may take"));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return fail(Error::update(ErrorKind::Internal, url + ": stopped, as the application quits"));
  }
  if (rc != CURLE_OK) {
    return network(url, errbuf[0] != 0 ? std::string_view(errbuf) : curl_easy_strerror(rc));
  }
  // Redirects are not followed, so a 302 ends here as "HTTP 302".
  if (status < 200 || status > 299) return network(url, "HTTP " + std::to_string(status));
  return {};
}

}  // namespace

Result<void> require_https(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  bool https = url.size() > kHttps.size();
  for (std::size_t i = 0; https && i < kHttps.size(); ++i) {
    https = std::tolower(static_cast<unsigned char>(url[i])) == kHttps[i];
  }
  if (!https) {
    return fail(Error::update(ErrorKind::Internal, "refused to use an address that is not HTTPS: " +
                                                       std::string(url.substr(0, 200))));
  }
  return {};
}

Result<std::string> fetch_text(const std::string& url, std::uint64_t max_bytes,
                               const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.cap = max_bytes;
  sink.put = [&body](const char* data, std::size_t n) {
    body.append(data, n);
    return 0;
  };
  TVR_TRY_VOID(get(url, sink, options, true));
  return body;
}

Result<void> fetch_to_file(const std::string& url, const std::filesystem::path& file,
                           std::uint64_t max_bytes, const FetchOptions& options) {
  // O_EXCL refuses a path that already exists, so the body never lands in an older file.
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::io_errno(errno, "save the download"));
  Sink sink;
  sink.cap = max_bytes;
  sink.put = [&fd](const char* data, std::size_t n) {
    return base::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(data), n));
  };
  TVR_TRY_VOID(get(url, sink, options, false));
  // A write the system accepted may still fail when it reaches the disk, so success is reported
  // only after both calls.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return fail(Error::io_errno(errno, "save the download"));
  }
  return {};
}

}  // namespace tolvarine_core::update
