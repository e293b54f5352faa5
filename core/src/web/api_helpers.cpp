/*
 * Turns the parts of a clip API request (path, query, headers) into checked values, and builds
 * header values and JSON bodies for the reply. Optional input that cannot be read mostly falls
 * back to a default instead of failing the request. Names and types from outside are reduced to a
 * narrow form before they are placed in a header. The stream helpers at the end rest on
 * `read_exact`, for which a stream that stops short is an error.
 */
#include "web/api_helpers.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "filesend/download_path.hpp"

namespace tolvarine_core::web::api {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kUploadFallback = "upload.bin";
constexpr std::size_t kChunk = 64 * 1024;
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kMaxDispositionName = 255;

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Two hexadecimal digits, or "+" and one: how a byte may be written after "%".
std::optional<char> escaped_byte(char a, char b) {
  // The second place must hold a digit in either form, so it is read first. "4B" gives 4 * 16 + 11
  // = 75, "K", and "+5" gives byte 5.
  const auto low = hex_value(b);
  if (!low) return std::nullopt;
  if (a == '+') return static_cast<char>(*low);
  const auto high = hex_value(a);
  if (!high) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

// Decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap unnoticed. For the
    // digit 5 the bound is 1844674407370955161, and that value still passes: times ten plus 5 it
    // is exactly the 64-bit maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view before_semicolon(std::string_view text) {
  // Without a semicolon `find` gives npos, and `substr` then takes the whole text.
  return text.substr(0, text.find(';'));
}

// Compares exactly, so the type must come trimmed, in lower case and without parameters. Types
// that can carry script, such as text/html and image/svg+xml, are not listed, and `effective_type`
// therefore sends them as an octet stream that is not shown inline.
bool safe_inline_type(std::string_view type) {
  for (const std::string_view safe :
       {"image/png", "image/gif", "image/jpeg", "image/webp", "text/plain", "application/pdf"}) {
    if (type == safe) return true;
  }
  return false;
}

// Characters that could end the quoted name or split the header, and the C0 and C1 controls.
bool replaced_in_name(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == U'"' || c == U'\'' ||
         c == U'/' || c == U';' || c == U'\\';
}

std::string disposition_name(std::string_view raw) {
  const std::string text = base::utf8_lossy(raw);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (replaced_in_name(base::next_code_point(text, i))) {
      cleaned.push_back('_');
    } else {
      cleaned.append(text, start, i - start);
    }
  }
  // Trimming follows the replacement, so a leading tab has already become "_" and stays. "../x"
  // turns into ".._x" and, once the dots are gone, "_x".
  std::string_view name = base::trim_white_space(cleaned);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Reached when the name held nothing but white space and dots.
  if (name.empty()) return "clip";
  std::size_t end = 0;
  for (std::size_t i = 0; i < name.size();) {
    base::next_code_point(name, i);
    // `i` is already behind the character, and `end` follows only while that still fits. A
    // two-byte character starting at offset 254 would end at 256, so the name stops at 254.
    if (i > kMaxDispositionName) break;
    end = i;
  }
  return std::string(name.substr(0, end));
}

std::string ascii_form(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = base::next_code_point(name, i);
    // One "_" for each character, not for each byte: "Müller" becomes "M_ller".
    out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string rfc8187_encode(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Goes byte by byte, so a character outside ASCII becomes several escapes: "é" is written
  // "%C3%A9".
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

Error ended_early() {
  return Error::io(error::IoError::of(error::IoKind::UnexpectedEof, "clip ended early"));
}

// Fills `out` completely or fails.
Result<void> read_exact(BlockingReader& reader, std::span<std::uint8_t> out) {
  // A read may give fewer bytes than asked for, so the loop goes on with the rest; zero bytes
  // count as the end of the stream.
  while (!out.empty()) {
    TVR_TRY(const std::size_t n, reader.read(out));
    if (n == 0) return fail(ended_early());
    // `min` keeps the step inside the span, as `subspan` past its size is undefined.
    out = out.subspan(std::min(n, out.size()));
  }
  return {};
}

JsonReply error_reply(unsigned status, std::string_view word) {
  // `word` goes in without JSON escaping, so it must be a plain word with no quotes or
  // backslashes.
  return {status, std::string(R"({"error":")") + std::string(word) + "\"}"};
}

}  // namespace

QueryPairs query_pairs(std::optional<std::string_view> query) {
  QueryPairs out;
  if (!query) return out;
  std::string_view rest = *query;
  // Splits before decoding, so "%26" and "%3D" inside a value stay data and do not act as
  // separators. Empty pieces, as in "a=1&&b=2", add no pair.
  for (;;) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
    if (!piece.empty()) {
      // The first "=" divides, so "a=b=c" has the value "b=c". "a" and "a=" both give an empty
      // value.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(piece), std::string());
      } else {
        out.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) return out;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> param(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    // With duplicate keys the first one wins. The view points into `pairs`, which must outlive it.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      // Two more characters are sure to be there; a "%4" at the very end is copied as it stands.
      // When they form no escape, the "%" alone is kept and both are read again, so "%%41" gives
      // "%A".
      if (const auto b = escaped_byte(text[i + 1], text[i + 2])) {
        bytes.push_back(*b);
        i += 2;
      } else {
        bytes.push_back('%');
      }
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired after all bytes are joined, because one character may be spread over several escapes,
  // as in "%C3%A9".
  return base::utf8_lossy(bytes);
}

// A missing value, one that is no number, such as "-5", and one too large for 64 bits all give the
// default. A number that can be read is brought into range instead: 0 becomes 1, and large ones
// become `kMaxLimit`.
std::size_t parse_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultLimit;
  const auto n = parse_u64(base::trim_white_space(*value));
  if (!n) return kDefaultLimit;
  if (*n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxLimit));
}

std::optional<Route> route_of(std::string_view path) {
  constexpr std::string_view kBase = "/api/v1/clips";
  if (path.substr(0, kBase.size()) != kBase) return std::nullopt;
  std::string_view rest = path.substr(kBase.size());
  if (rest.empty() || rest == "/") return Route{};
  // Refuses paths that merely begin alike, such as "/api/v1/clipsx".
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  if (id.empty()) return std::nullopt;
  if (slash == std::string_view::npos) return Route{Route::Kind::Metadata, std::string(id)};
  // Holds everything behind the second slash, so "7/" and "7/content/x" match no view and give no
  // route. The id is passed on as written, without percent decoding.
  const std::string_view view = rest.substr(slash + 1);
  if (view == "content") return Route{Route::Kind::Content, std::string(id)};
  if (view == "download") return Route{Route::Kind::Download, std::string(id)};
  if (view == "thumb") return Route{Route::Kind::Thumbnail, std::string(id)};
  return std::nullopt;
}

ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t total) {
  constexpr ByteRange kNone{};
  constexpr ByteRange kUnsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
  constexpr std::string_view kUnit = "bytes=";
  if (!header) return kNone;
  const std::string_view value = base::trim_white_space(*header);
  if (value.substr(0, kUnit.size()) != kUnit) return kNone;
  const std::string_view ranges = value.substr(kUnit.size());
  const auto dash = ranges.find('-');
  // A list of several ranges gets the same answer as a missing header.
  if (ranges.find(',') != std::string_view::npos || dash == std::string_view::npos) return kNone;
  const std::string_view first_text = base::trim_white_space(ranges.substr(0, dash));
  const std::string_view last_text = base::trim_white_space(ranges.substr(dash + 1));
  // Must come before the `total - 1` below, which would wrap at zero. The bounds are not read yet,
  // so for an empty clip even "bytes=-" is unsatisfiable.
  if (total == 0) return kUnsatisfiable;

  if (!first_text.empty()) {
    const auto first = parse_u64(first_text);
    if (!first) return kNone;
    if (*first >= total) return kUnsatisfiable;
    std::uint64_t last = total - 1;
    if (!last_text.empty()) {
      const auto asked = parse_u64(last_text);
      if (!asked) return kNone;
      // Both ends are inclusive. Of 100 bytes, "bytes=90-200" gives 90 to 99, while "bytes=50-40"
      // is refused just below.
      last = std::min(*asked, total - 1);
    }
    if (last < *first) return kUnsatisfiable;
    return {ByteRange::Kind::Range, *first, last};
  }
  if (last_text.empty()) return kNone;
  const auto suffix = parse_u64(last_text);
  if (!suffix) return kNone;
  // No bytes are asked for, and the formula below would start at `total`, one past the last byte.
  if (*suffix == 0) return kUnsatisfiable;
  // Of 100 bytes, "bytes=-30" gives 70 to 99. "bytes=-500" gives the whole, since `min` keeps the
  // subtraction from going below zero.
  return {ByteRange::Kind::Range, total - std::min(*suffix, total), total - 1};
}

EffectiveType effective_type(std::string_view stored_mime, bool inline_wanted) {
  std::string type = base::ascii_lower(base::trim_white_space(before_semicolon(stored_mime)));
  if (!safe_inline_type(type)) return {std::string(kOctetStream), false};
  if (!inline_wanted) return {std::move(type), false};
  // Added after the check against the list, which knows the bare type only.
  if (type == "text/plain") type = "text/plain; charset=utf-8";
  return {std::move(type), true};
}

std::string content_disposition(bool show_inline, std::optional<std::string_view> name) {
  std::string out = show_inline ? "inline" : "attachment";
  if (!name) return out;
  const std::string cleaned = disposition_name(*name);
  const std::string ascii = ascii_form(cleaned);
  out += "; filename=\"" + ascii + "\"";
  // The second form is added when the ASCII one lost a character. The quoted form needs no
  // escaping, as `disposition_name` has already replaced quotes and backslashes.
  if (ascii != cleaned) out += "; filename*=UTF-8''" + rfc8187_encode(cleaned);
  return out;
}

bool is_mime_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
  });
}

std::string sanitize_upload_mime(std::optional<std::string_view> content_type) {
  if (!content_type) return std::string(kOctetStream);
  const std::string_view value = base::trim_white_space(before_semicolon(*content_type));
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::string(kOctetStream);
  const std::string_view type = value.substr(0, slash);
  const std::string_view subtype = value.substr(slash + 1);
  // An empty half is refused, and so is a second slash, because it stays in `subtype` and is no
  // token character: "a/b/c" becomes the octet stream.
  if (!is_mime_token(type) || !is_mime_token(subtype)) return std::string(kOctetStream);
  return base::ascii_lower(type) + "/" + base::ascii_lower(subtype);
}

std::string sanitize_upload_filename(std::optional<std::string_view> header) {
  if (!header) return std::string(kUploadFallback);
  const std::string decoded = percent_decode(*header);
  if (base::trim_white_space(decoded).empty()) return std::string(kUploadFallback);
  std::string name = filesend::sanitize_filename(decoded);
  // The cleaning may leave nothing even of a name that was not blank, so the fallback is needed a
  // second time.
  if (name.empty()) return std::string(kUploadFallback);
  return name;
}

JsonReply bad_request(BadRequest code) {
  switch (code) {
    case BadRequest::BadJson:
      return error_reply(400, "bad_json");
    case BadRequest::EmptyText:
      return error_reply(400, "empty_text");
    case BadRequest::QueryTooLong:
      return error_reply(400, "query_too_long");
    case BadRequest::BadCursor:
      return error_reply(400, "bad_cursor");
    case BadRequest::BadFileIndex:
      return error_reply(400, "bad_file_index");
  }
  // Reached by a value that is none of the named ones, so that a reply is returned in that case
  // too.
  return error_reply(400, "bad_json");
}

JsonReply not_found() {
  return error_reply(404, "not_found");
}

JsonReply server_error() {
  return error_reply(500, "unavailable");
}

std::string list_doc_json(std::span<const source::ClipMeta> items,
                          std::optional<std::string_view> next_cursor) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    source::append_json(out, items[i]);
  }
  out += R"(],"next_cursor":)";
  // With `replace`, bytes that are not UTF-8 become U+FFFD; by default `dump` would throw on them.
  out += next_cursor ? nlohmann::json(std::string(*next_cursor))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     : "null";
  out.push_back('}');
  return out;
}

Result<void> BlockingReader::skip(std::uint64_t n) {
  return discard(*this, n);
}

Result<void> discard(BlockingReader& reader, std::uint64_t n) {
  // The buffer is no larger than needed and at most 64 KiB, so 150000 bytes go in steps of 65536,
  // 65536 and 18928.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1), kChunk)));
  while (n > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    TVR_TRY_VOID(read_exact(reader, std::span(buffer).first(piece)));
    n -= piece;
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_range(BlockingReader& reader, std::uint64_t offset,
                                             std::uint64_t length) {
  // Moves the reader forward by `offset` from where it stands, so it must be at the start of the
  // clip for the offset to count from there.
  TVR_TRY_VOID(reader.skip(offset));
  // The full `length` is allocated before the range is read, so it must fit in memory.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  TVR_TRY_VOID(read_exact(reader, out));
  return out;
}

}  // namespace tolvarine_core::web::api
