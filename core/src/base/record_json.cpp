/*
 * Turns refused JSON values and failed parses into message text, and reads two kinds of record
 * field. `describe_json` names a value and `invalid_type` puts that name in a sentence, which
 * `record_unsigned` and `record_variant` return as a `Json` error without a position. Positions
 * come in only through `parse_failure_text`, which picks the words by kind of failure and lets
 * `text_place` add line and column.
 */
#include "base/record_json.hpp"

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace tolvarine_core::base {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // Dumping adds the quotes and escapes. The `replace` handler substitutes invalid UTF-8,
      // where the default handler would throw in the middle of reporting an error.
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

Result<std::uint64_t> record_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) {
      return fail(Case::Json, fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return n;
  }
  // `is_number_integer` is true for unsigned values as well, so the unsigned test has to come
  // first. A parsed `-1` ends up here; a float, even `1.0`, falls through to the type error below.
  if (v.is_number_integer()) {
    return fail(Case::Json, fmt::format("invalid value: integer `{}`, expected {}",
                                        v.get<std::int64_t>(), name));
  }
  return fail(Case::Json, invalid_type(v, name));
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

Result<std::size_t> record_variant(const Json& v, std::span<const std::string_view> names) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1) {
    // With a name `a`, `{"a": null}` selects it, while `{"a": 1}` fails with "invalid type:
    // integer `1`, expected unit variant".
    if (!v.begin().value().is_null()) {
      return fail(Case::Json, invalid_type(v.begin().value(), "unit variant"));
    }
    text = v.begin().key();
  } else {
    return fail(Case::Json, invalid_type(v, "variant identifier"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (text == names[i]) return i;
  }
  return fail(Case::Json, unknown_variant(text, names));
}

std::string text_place(std::string_view text, std::size_t offset) {
  // Steps back onto the line break just read: in "ab\ncd", offset 3 becomes 2, which is still on
  // the first line. The two bounds checks keep `offset - 1` inside the text.
  if (offset > 0 && offset <= text.size() && text[offset - 1] == '\n') --offset;
  const auto at = line_column(text, offset);
  return fmt::format(" at line {} column {}", at.line, at.column);
}

std::string parse_failure_text(std::string_view text, const JsonPositions& where, const Error& e) {
  switch (where.failure) {
    case JsonFailure::Syntax:
      return where.failure_detail + text_place(text, where.failure_at);
    case JsonFailure::DuplicateKey:
      return fmt::format("duplicate field `{}`", where.failure_detail) +
             text_place(text, where.failure_at);
    case JsonFailure::TooDeep:
      return "recursion limit exceeded" + text_place(text, where.failure_at);
    case JsonFailure::None:
    case JsonFailure::Other:
      // These kinds have no wording of their own here, so the parse's error text is returned
      // without a place added.
      break;
  }
  return e.text();
}

}  // namespace tolvarine_core::base
