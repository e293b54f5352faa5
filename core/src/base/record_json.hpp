// The messages of records read strictly by field (settings, folder sync jobs): the words a
// typed reader uses for a value of the wrong type, an unknown enumeration value or a refused
// number, and where in the text it stopped (" at line 2 column 10"). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_core::base {

// Defined by strict_json.hpp, which brings the whole JSON library; a reference needs no more.
struct JsonPositions;

// How a value is named in a type error: "null", "boolean `true`", "integer `-1`", "string \"x\"",
// "sequence", "map".
std::string describe_json(const Json& v);

// "invalid type: <value>, expected <expected>".
std::string invalid_type(const Json& v, std::string_view expected);

// An unsigned integer of at most `max`; `name` ("u64") names the expected type in messages
// ("invalid value: integer `-1`, expected u64"). Errors are `Json` with the message as text.
Result<std::uint64_t> record_unsigned(const Json& v, std::uint64_t max, std::string_view name);

// "unknown variant `<text>`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);

// The index in `names` of an enumeration value, written as its name (or in the one-key form
// {"name": null}); other values and other names fail with the reader's message.
Result<std::size_t> record_variant(const Json& v, std::span<const std::string_view> names);

// " at line L column C" for byte `offset` of `text`; a line break read last belongs to the line
// it ends.
std::string text_place(std::string_view text, std::size_t offset);

// The strict reader's refusal of `text` in a record reader's words ("duplicate field `x` at line
// 1 column 9"), from the positions the parse recorded; `e` is the parse's own error.
std::string parse_failure_text(std::string_view text, const JsonPositions& where, const Error& e);

}  // namespace tolvarine_core::base
