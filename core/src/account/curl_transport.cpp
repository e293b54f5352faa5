// libcurl under the account service client. Headers sent, and nothing else:
//   Host, Content-Length (POST), Authorization: Bearer <token> (token methods),
//   Content-Type: application/json (JSON bodies), then the caller's own lines
// libcurl's own "Accept: */*", "Expect: 100-continue" and the form content type it puts on every
// POST are removed. The header list is built from our own nodes so that the token is never
// copied into memory nobody wipes; verbose output is never on (it would print the token).
#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "account/http.hpp"

namespace tolvarine_core::account {
namespace {

constexpr char kNoAccept[] = "Accept:";
constexpr char kNoExpect[] = "Expect:";
constexpr char kNoContentType[] = "Content-Type:";
constexpr char kJsonType[] = "Content-Type: application/json";

struct Sink {
  HttpReply* reply;
  std::size_t cap;
  bool over_cap = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  if (sink->reply->body.size() + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // ends the transfer
  }
  sink->reply->body.append({reinterpret_cast<const std::uint8_t*>(data), n});
  return n;
}

bool lost_in_body(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
         rc == CURLE_BAD_CONTENT_ENCODING;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpReply> exchange(const HttpRequest& req) override {
    CURL* h = take();
    if (h == nullptr) return fail(Case::Api, req.url + ": could not start an HTTP request");
    auto reply = perform(h, req);
    give_back(h);
    return reply;
  }

 private:
  Result<HttpReply> perform(CURL* h, const HttpRequest& req) {
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {};

    // Our own list nodes: libcurl reads them and never frees them.
    base::SecretBytes auth_line;
    std::vector<const char*> lines = {kNoAccept, kNoExpect};
    if (req.bearer) {
      static constexpr std::string_view kPrefix = "Authorization: Bearer ";
      auth_line.append({reinterpret_cast<const std::uint8_t*>(kPrefix.data()), kPrefix.size()});
      auth_line.append(req.bearer->span());
      auth_line.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(""), 1));
      lines.push_back(reinterpret_cast<const char*>(auth_line.data()));
    }
    if (req.body_kind == BodyKind::Json) lines.push_back(kJsonType);
    if (req.body_kind == BodyKind::PlainText) lines.push_back(kNoContentType);
    for (const std::string& line : req.extra_headers) lines.push_back(line.c_str());
    std::vector<curl_slist> nodes(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      nodes[i].data = const_cast<char*>(lines[i]);
      nodes[i].next = i + 1 < lines.size() ? &nodes[i + 1] : nullptr;
    }

    const bool plain_http = req.url.starts_with("http://");
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // Plain http reaches only this machine (checked when the client is made): never a proxy.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
    if (plain_http) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nodes.data());
    HttpReply reply;
    Sink sink{&reply, req.max_body};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (req.body_kind == BodyKind::None && std::strcmp(req.method, "GET") == 0) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      const char* fields = req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, fields);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
      reply.content_type = type;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    if (rc == CURLE_OK) return reply;

    std::string what = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (sink.over_cap) what = "reply longer than " + std::to_string(req.max_body) + " bytes";
    if (reply.status != 0 && lost_in_body(rc)) {
      reply.body.clear();
      reply.body_error = std::move(what);
      reply.body_over_cap = sink.over_cap;
      return reply;
    }
    return fail(Case::Api, req.url + ": " + what);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

  TransportOptions options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // kept for their open connections
};

}  // namespace

std::shared_ptr<HttpTransport> make_curl_transport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace tolvarine_core::account
