/*
 * Builds the answers that the routes and the router send. The text, JSON and refusal helpers all
 * end in body_response, which sets status, content type and body and then adds the shared headers.
 * The fixed replies take their status and body from guard and api, so only the wrapping happens
 * here.
 */
#include "web/responses.hpp"

#include "web/api_helpers.hpp"

namespace tolvarine_core::web {

namespace {

bool has_control_bytes(std::string_view text) {
  for (unsigned char c : text) {
    // Tab (9) passes. The unsigned type keeps UTF-8 bytes such as 0xC3 above 127; as a signed char
    // they would be negative and count as control bytes.
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return true;
  }
  return false;
}

}  // namespace

void security_headers(Response& res) {
  res.headers.set("content-security-policy",
                  "default-src 'self'; img-src 'self' blob:; script-src 'self'; style-src "
                  "'self'; connect-src 'self'; frame-ancestors 'none'; object-src 'none'; "
                  "base-uri 'none'");
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("referrer-policy", "no-referrer");
  res.headers.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
  res.headers.set("cache-control", "no-store");
  res.headers.set("x-frame-options", "DENY");
}

Response body_response(unsigned status, std::string_view content_type, std::string body) {
  Response res;
  res.status = status;
  res.headers.set("content-type", has_control_bytes(content_type) ? "application/octet-stream"
                                                                  : std::string(content_type));
  res.body = std::move(body);
  // Runs on every path through here, so a route that needs another value for one of these headers
  // must set it on the returned Response.
  security_headers(res);
  return res;
}

Response json_response(unsigned status, std::string body) {
  return body_response(status, "application/json", std::move(body));
}

Response text_response(unsigned status, std::string body) {
  return body_response(status, "text/plain; charset=utf-8", std::move(body));
}

Response refusal_response(guard::Refusal refusal) {
  const auto reply = guard::refusal_reply(refusal);
  return json_response(reply.status, std::string(reply.body));
}

Response too_large_response(std::uint64_t limit) {
  // A limit of 1048576 ends the body in "max_bytes":1048576; digits need no JSON escaping.
  return json_response(413,
                       "{\"error\":\"too_large\",\"max_bytes\":" + std::to_string(limit) + "}");
}

Response no_route_response() {
  return text_response(404, "not found\n");
}

Response not_found_response() {
  auto r = api::not_found();
  return json_response(r.status, std::move(r.body));
}

Response server_error_response() {
  auto r = api::server_error();
  return json_response(r.status, std::move(r.body));
}

}  // namespace tolvarine_core::web
