// The answers of the browser API: every one carries the same six security headers, JSON
// errors are one "error" word, and a content type with control bytes is never sent as such.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/guard_checks.hpp"
#include "web/http_types.hpp"

namespace tolvarine_core::web {

// Sets (replacing) the six headers every answer carries.
void security_headers(Response& res);

Response body_response(unsigned status, std::string_view content_type, std::string body);
Response json_response(unsigned status, std::string body);
Response text_response(unsigned status, std::string body);
Response refusal_response(guard::Refusal refusal);
Response too_large_response(std::uint64_t limit);
// "not found\n" as plain text: no route.
Response no_route_response();
// The fixed JSON replies of the clip routes.
Response not_found_response();
Response server_error_response();

}  // namespace tolvarine_core::web
