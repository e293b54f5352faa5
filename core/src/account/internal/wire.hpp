// Request bodies and reply reading shared by the endpoints of the account client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/http.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/secret.hpp"

namespace tolvarine_core::account::internal {

// Compact JSON with the keys of every object in ascending byte order, into a wiping buffer.
// Fails (`Json`) on a string that is not UTF-8 or a value JSON text cannot hold.
Result<base::SecretBytes> write_sorted(const base::Json& value);

// Overwrites every string of `value` (keys excluded) before it is freed: bodies carry passwords,
// replies tokens.
void wipe_strings(base::Json& value);

// One JSON value and white space only. Unknown members may hold anything (fractions included);
// a member read twice, or a number where the getter wants another, fails when it is read.
Result<base::Json> parse_reply(std::string_view text);

// `Api` "bad response: <why>".
Error bad_response(const Error& why);
Error bad_response(std::string_view why);

// The body of a success reply, parsed; a body that was not read whole is a bad response too.
Result<base::Json> success_json(const HttpReply& reply);

// The reply's body as an object (an unreadable body counts as empty), or nullopt.
std::optional<base::Json> error_body(const HttpReply& reply);
// The string member `key` of such a body.
std::optional<std::string> string_member(const std::optional<base::Json>& body,
                                         std::string_view key);

inline bool is_success(const HttpReply& r) {
  return r.status >= 200 && r.status < 300;
}

}  // namespace tolvarine_core::account::internal
