// The request guard's checks that need no server state: which Host values name this server,
// the same-origin and custom-header demand of state-changing routes, the session cookie, and
// the answer given for each refusal. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tolvarine_core::web::guard {

// What a route demands, in declaration order: nothing; a session; a session, same origin, the
// custom header and permission to add; a session, same origin and the custom header.
enum class Access { Public, Session, Write, SessionCsrf };

enum class Refusal { BadHost, Unauthenticated, BadOrigin, MissingCsrf, ReadOnly };

struct RefusalReply {
  unsigned status;
  std::string_view body;  // JSON
};
RefusalReply refusal_reply(Refusal refusal);

// A header value is used only when every byte is a tab or printable ASCII; any other value
// counts as absent.
std::optional<std::string_view> usable_header(std::optional<std::string_view> value);

// `host` is the Host header's text (empty when absent): a name, then ":" and the port; an IPv6
// name in brackets. The name must be one of `allowed` (ASCII case ignored), the port `port`.
bool host_allowed(std::string_view host, std::span<const std::string> allowed, std::uint16_t port);

// Origin must be exactly "http://" + `host`, then the "x-tvr-web" header exactly "1". The
// header values are passed as they came (absent when missing).
base::Expected<void, Refusal> require_origin_and_csrf(std::optional<std::string_view> origin,
                                                      std::optional<std::string_view> x_tvr_web,
                                                      std::string_view host);

// The value of the first "tvr_web" cookie in a Cookie header, if any (the name is
// case-sensitive; pieces without "=" are passed over).
std::optional<std::string_view> session_cookie(std::optional<std::string_view> cookie_header);

}  // namespace tolvarine_core::web::guard
