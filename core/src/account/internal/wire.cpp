/*
 * Turns JSON values into request bytes, and reply bytes into JSON values or errors. On the way
 * out, write_sorted walks a value recursively and appends each piece to one buffer, which is
 * dropped if any part cannot be written. On the way in, parse_reply fixes how strict the parsing
 * is for both kinds of reply. success_json makes a failure there an `Api` error, while error_body
 * makes it nullopt, since the details in an error reply are optional. The functions share no
 * state.
 */
#include "account/internal/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::account::internal {
namespace {

void put(base::SecretBytes& out, std::string_view text) {
  out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<void> put_string(base::SecretBytes& out, std::string_view s) {
  if (!base::is_valid_utf8(s)) return fail(Error::json("a request text is not valid UTF-8"));
  put(out, "\"");
  std::size_t run = 0;  // bytes copied as they stand, flushed before each escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes of a multi-byte character would be negative
    // and pass for control characters below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    // Declared outside the switch because `esc` may point into it until the escape is written
    // below.
    char hex[8];
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to_n(hex, sizeof hex, "\\u{:04x}", c);
          hex[6] = '\0';
          esc = hex;
        }
    }
    if (esc == nullptr) {
      ++run;
      continue;
    }
    // For ab"c the quote is met at i = 2 with run = 2, so substr(0, 2) writes "ab" before the
    // escape. After the loop run = 1, and substr(3, 1) writes "c".
    put(out, s.substr(i - run, run));
    run = 0;
    put(out, esc);
  }
  put(out, s.substr(s.size() - run, run));
  put(out, "\"");
  return {};
}

Result<void> write_value(base::SecretBytes& out, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      put(out, "null");
      return {};
    case base::Json::value_t::boolean:
      put(out, v.get<bool>() ? "true" : "false");
      return {};
    case base::Json::value_t::number_unsigned:
      // Kept apart from the signed case, as values above 2^63 - 1 do not fit an int64_t.
      put(out, fmt::format_int(v.get<std::uint64_t>()).str());
      return {};
    case base::Json::value_t::number_integer:
      put(out, fmt::format_int(v.get<std::int64_t>()).str());
      return {};
    case base::Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no NaN or infinity, and dump() would write null in their place.
      if (!std::isfinite(d)) return fail(Error::json("a request number is not finite"));
      put(out, base::Json(d).dump());
      return {};
    }
    case base::Json::value_t::string:
      return put_string(out, v.get_ref<const std::string&>());
    case base::Json::value_t::array: {
      put(out, "[");
      bool first = true;
      for (const auto& item : v) {
        if (!first) put(out, ",");
        first = false;
        TVR_TRY_VOID(write_value(out, item));
      }
      put(out, "]");
      return {};
    }
    case base::Json::value_t::object: {
      // Pointers into `v`, so sorting copies neither keys nor values.
      std::vector<std::pair<const std::string*, const base::Json*>> items;
      for (const auto& [k, item] : v.items()) items.emplace_back(&k, &item);
      // std::string compares its chars as unsigned: byte order.
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      put(out, "{");
      bool first = true;
      for (const auto& [k, item] : items) {
        if (!first) put(out, ",");
        first = false;
        TVR_TRY_VOID(put_string(out, *k));
        put(out, ":");
        TVR_TRY_VOID(write_value(out, *item));
      }
      put(out, "}");
      return {};
    }
    default:
      return fail(Error::json("a request value has no JSON form"));
  }
}

}  // namespace

Result<base::SecretBytes> write_sorted(const base::Json& value) {
  base::SecretBytes out;
  TVR_TRY_VOID(write_value(out, value));
  return out;
}

void wipe_strings(base::Json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    // Works on the string's own storage through get_ref; get() would return a copy and leave the
    // original as it was.
    base::wipe(s.data(), s.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

Result<base::Json> parse_reply(std::string_view text) {
  base::StrictJsonOptions options;
  options.allow_fractions = true;
  options.defer_duplicate_keys = true;
  // The same limit that a request sets on its reply by default.
  options.max_bytes = kMaxReplyBytes;
  return base::parse_strict(text, options);
}

Error bad_response(const Error& why) {
  return bad_response(why.text());
}
Error bad_response(std::string_view why) {
  return Error(Case::Api, fmt::format("bad response: {}", why));
}

Result<base::Json> success_json(const HttpReply& reply) {
  // Comes before parsing, so that the error tells of the broken read and not of the syntax error a
  // cut-off body would cause.
  if (reply.body_error) return Unexpected(bad_response(*reply.body_error));
  auto parsed = parse_reply(reply.text());
  if (!parsed) return Unexpected(bad_response(parsed.error()));
  return parsed;
}

std::optional<base::Json> error_body(const HttpReply& reply) {
  if (reply.body_error) return std::nullopt;
  auto parsed = parse_reply(reply.text());
  // Arrays and bare values are turned away here, so callers can use find() on the result without
  // checking its type.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> string_member(const std::optional<base::Json>& body,
                                         std::string_view key) {
  if (!body) return std::nullopt;
  const auto it = body->find(std::string(key));
  // A member that is absent, null or of another type gives the same nullopt.
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tolvarine_core::account::internal
