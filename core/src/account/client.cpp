// Requests: URL = base + path (no query), POST except GET /devices, one request per call.
// Success is a 2xx status; a 3xx is never followed and fails like any other error status, so
// that nothing is reported done that the service did not do.
#include "account/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "account/internal/wire.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::account {
namespace {

// For refusals made here before any request is sent; as_validation marks the address as the
// problem and not the service or the network.
Error refused(std::string_view why) {
  return Error(Case::Api, std::string(why)).as_validation();
}

// Owns the curl handle and frees it once; copying is deleted because two owners would free it
// twice. The handle may be null when curl_url() runs out of memory, so check_base tests it before
// use.
struct UrlParts {
  CURLU* u = curl_url();
  ~UrlParts() { curl_url_cleanup(u); }
  UrlParts() = default;
  UrlParts(const UrlParts&) = delete;
  UrlParts& operator=(const UrlParts&) = delete;
  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    // curl reports a part that isn't in the URL as an error code, so nullopt here means "not
    // there". Text that is returned belongs to the caller and is freed after copying.
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// Judges the text of the host and never resolves a name: "localhost" passes, while
// "localhost.example.org" does not.
bool is_loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // curl gives an IPv6 host in brackets, which inet_pton doesn't accept, so "[::1]" is cut to
  // "::1". That is the one IPv6 address let through.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
      return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
  }
  return false;
}

// Never quotes the address: it may carry a password.
Result<void> check_base(const std::string& base) {
  UrlParts url;
  if (url.u == nullptr ||
      curl_url_set(url.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Unexpected(refused("the account service address is not a usable URL"));
  }
  const auto scheme = url.get(CURLUPART_SCHEME);
  const auto host = url.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) {
    return Unexpected(refused("the account service address is not a usable URL"));
  }
  if (url.get(CURLUPART_USER) || url.get(CURLUPART_PASSWORD)) {
    return Unexpected(refused("the account service address must not hold a user name or password"));
  }
  // Paths are appended to the base as text, so with "?x=1" at its end "/login" would become part
  // of the query.
  if (url.get(CURLUPART_QUERY) || url.get(CURLUPART_FRAGMENT)) {
    return Unexpected(refused("the account service address must not hold a query or fragment"));
  }
  if (*scheme == "https") return {};
  if (*scheme == "http" && is_loopback_host(*host)) return {};
  return Unexpected(
      refused("the account service address must use https (plain http only on this machine)"));
}

}  // namespace

Result<ApiClient> ApiClient::open(std::string_view base, TransportOptions options) {
  return open(base, make_curl_transport(std::move(options)));
}

Result<std::string> service_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string b(base);
  TVR_TRY_VOID(check_base(b));
  return b;
}

Result<ApiClient> ApiClient::open(std::string_view base, std::shared_ptr<HttpTransport> transport) {
  TVR_TRY(std::string b, service_base(base));
  return ApiClient(std::move(b), std::move(transport));
}

Result<ApiClient> configured_client(const std::optional<std::string>& base,
                                    TransportOptions options) {
  // A setting of nothing but white space counts as not set, and so gets this message and not the
  // one about an unusable URL.
  if (!base || base::trim_white_space(*base).empty()) {
    return Unexpected(refused("no account service is configured"));
  }
  return ApiClient::open(*base, std::move(options));
}

Result<HttpReply> ApiClient::send(const char* method, std::string_view path,
                                  std::optional<std::string_view> token, BodyKind kind,
                                  base::SecretBytes body) const {
  HttpRequest req;
  req.method = method;
  req.url = base_ + std::string(path);
  // No token means no authorization header, while an empty one still sets the bearer and sends the
  // scheme.
  if (token) req.bearer.emplace(*token);
  req.body_kind = kind;
  req.body = std::move(body);
  return transport_->exchange(req);
}

Result<HttpReply> ApiClient::send_json(std::string_view path, std::optional<std::string_view> token,
                                       base::Json& body) const {
  // The wipe stands before the error check, so passwords are cleared from body even when writing
  // it out fails.
  auto bytes = internal::write_sorted(body);
  internal::wipe_strings(body);
  if (!bytes) return Unexpected(std::move(bytes).error());
  return send("POST", path, token, BodyKind::Json, std::move(bytes).value());
}

Error api_err(const HttpReply& reply) {
  // A 410 with {"error":"code_expired"} gives "code_expired"; a 500 with an HTML page gives "http
  // 500".
  if (auto code = internal::string_member(internal::error_body(reply), "error")) {
    return Error(Case::Api, std::move(*code));
  }
  return Error(Case::Api, "http " + std::to_string(reply.status));
}

}  // namespace tolvarine_core::account
