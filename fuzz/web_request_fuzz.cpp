// Everything a browser sends the access server reaches these parsers first: each must take any
// bytes, and what it gives back must stay within its promises (ranges inside the content,
// header values without control bytes, names that are safe file names). A cursor that
// decodes must be exactly the one the map would make for its position.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "web/access_code.hpp"
#include "web/api_helpers.hpp"
#include "web/guard_checks.hpp"
#include "web/id_map.hpp"

namespace {

using namespace tolvarine_core::web;

// Aborts in every build type, unlike assert, which NDEBUG removes.
void require(bool ok) {
  if (!ok) std::abort();
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up are negative where char is signed and would pass for
    // control bytes: 0xC3, the first byte of "é" in UTF-8, would read as -61, which is below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The totals are edge cases. With 0 no last position can be below the total, so any Range aborts;
// with 1 only first = last = 0 passes; UINT64_MAX exercises arithmetic at the top of the type.
void check_range(std::string_view text) {
  for (const std::uint64_t total :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
    const auto r = api::parse_range(text, total);
    if (r.kind == api::ByteRange::Kind::Range) require(r.first <= r.last && r.last < total);
  }
}

void check_query(std::string_view text) {
  const auto pairs = api::query_pairs(text);
  for (const auto& [name, value] : pairs) {
    require(tolvarine_core::base::is_valid_utf8(name));
    require(tolvarine_core::base::is_valid_utf8(value));
  }
  // The limit must land in 1 to kMaxLimit whatever the query holds, including no "limit" at all or
  // one that is not a number.
  const auto limit = api::parse_limit(api::param(pairs, "limit"));
  require(limit >= 1 && limit <= api::kMaxLimit);
}

void check_route(std::string_view text) {
  const auto route = api::route_of(text);
  if (!route) return;
  // The id is empty exactly for a collection; every other kind needs one, and it must be a single
  // path segment.
  if (route->kind == api::Route::Kind::Collection) {
    require(route->id.empty());
  } else {
    require(!route->id.empty() && route->id.find('/') == std::string::npos);
  }
}

void check_code(std::string_view text) {
  const auto code = code::AccessCode::normalize(text);
  if (!code) return;
  require(code->text().size() == code::kCodeLen);
  for (const char c : code->text()) require(code::kAlphabet.find(c) != std::string_view::npos);
  // The display form must normalize back to the same code. A refusal compares unequal to *code, so
  // it aborts too.
  require(code::AccessCode::normalize(code->display()) == *code);
}

// The results of the host and origin checks are dropped, since either answer is acceptable for
// arbitrary text; those two calls only have to return.
void check_guard(std::string_view text) {
  static const std::vector<std::string> allowed = {
      "office-pc.local", "office-pc", "192.168.1.20", "[fd12::1]",
      "localhost",       "127.0.0.1", "[::1]"};
  (void)guard::host_allowed(text, allowed, 7777);
  (void)guard::require_origin_and_csrf(text, "1", "localhost:7777");
  if (const auto token = guard::session_cookie(text)) {
    // A semicolon separates cookies, so a token containing one would have run into the next
    // cookie.
    require(token->find(';') == std::string_view::npos && guard::usable_header(*token));
  }
}

void check_cursor(std::string_view text) {
  // The key is fixed so that an input decodes the same way on every run, and the map is built once
  // and shared by all of them.
  static const api::IdMap map(api::IdKey{0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                         0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                         0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                         0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42});
  const auto position = map.decode_cursor(text);
  // Comparing with the input itself, not just decoding again, means a position has one accepted
  // spelling: a second text that decoded to the same position would abort.
  if (position) require(map.make_cursor(*position) == text);
}

void check_upload_and_download(std::string_view text) {
  const std::string name = api::sanitize_upload_filename(text);
  // Holds for empty input too: the sanitizer must then supply a name of its own.
  require(!name.empty() && tolvarine_core::base::is_valid_utf8(name));
  require(name.find('/') == std::string::npos && name != "." && name != "..");
  const std::string mime = api::sanitize_upload_mime(text);
  const auto slash = mime.find('/');
  // The npos test must come first: npos + 1 wraps to 0, so without a slash the second substr would
  // silently take the whole text.
  require(slash != std::string::npos && api::is_mime_token(mime.substr(0, slash)) &&
          api::is_mime_token(mime.substr(slash + 1)));
  // Both display choices are tried, because the flag goes into the header value and into the
  // choice of type.
  for (const bool show_inline : {false, true}) {
    const std::string value = api::content_disposition(show_inline, text);
    require(!has_control_byte(value) && tolvarine_core::base::is_valid_utf8(value));
    const auto type = api::effective_type(text, show_inline);
    require(!has_control_byte(type.type));
  }
}

}  // namespace

// The checks are independent: each gets the raw input, and the only state kept between runs is
// constant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_range(text);
  check_query(text);
  check_route(text);
  check_code(text);
  check_guard(text);
  check_cursor(text);
  check_upload_and_download(text);
  return 0;
}
