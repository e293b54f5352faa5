// The one strict JSON reader of the project, on nlohmann's SAX interface. Records that are read
// strictly (clip headers, vault files, settings, watermarks, ...) parse with `parse_strict` and
// then read their fields through `ObjectReader`, whose errors name the field.
//
// Refused, with a message naming the place ("$.devices[2].name"):
//   a byte-order mark; invalid UTF-8; text after the value; nesting deeper than max_depth;
//   input longer than max_bytes; a key given twice in one object (unless allowed);
//   any number with a fraction or exponent, beyond 64 bits, or written "-0" (unless fractions
//   are allowed; "-0" then reads as a fraction, so no integer getter takes it).
// A record that ignores unknown members may leave the number rule and the rule on repeated
// keys to its getters instead (`defer_number_faults`, `defer_duplicate_keys`).
// Integers are then checked against their exact width by the typed getters. Messages have the
// form "<path>: <reason>" and never quote the input's own bytes beyond key names.
// Any thread; no shared state; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_core::base {

// Why a parse stopped, for readers that word their own messages.
enum class JsonFailure : std::uint8_t { None, Syntax, DuplicateKey, TooDeep, Other };

// Where a parse met what messages point at, as byte offsets into the text (`line_column` turns
// one into a line and a column). Filled, from empty, by `parse_strict` when
// `StrictJsonOptions::positions` points here.
struct JsonPositions {
  // Each key of the root object with the offset just past its closing quote, in text order.
  std::vector<std::pair<std::string, std::size_t>> root_keys;
  std::size_t root_end = 0;  // just past the root value
  JsonFailure failure = JsonFailure::None;
  // Just past the last byte read when the parse stopped (after a number, one byte further: the
  // parser reads one ahead to see where it ends). A text refused before it is read (size,
  // byte-order mark) leaves `failure` None.
  std::size_t failure_at = 0;
  // DuplicateKey: the key. Syntax: the JSON parser's own description, quoting no input.
  std::string failure_detail;

  // The offset of the first `key` of the root object, if the parse got that far.
  std::optional<std::size_t> root_key_at(std::string_view key) const;
};

struct TextPosition {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // the bytes of that line before the offset
  bool operator==(const TextPosition&) const = default;
};
// The line and column of byte `offset` of `text` (an offset past the end counts as the end).
TextPosition line_column(std::string_view text, std::size_t offset);

struct StrictJsonOptions {
  bool allow_duplicate_keys = false;  // when allowed, the last value wins
  bool allow_fractions = false;       // numbers with a fraction or exponent become doubles
  // For records that ignore unknown members: a refused number (fraction, exponent, beyond 64
  // bits or beyond a double, "-0"), or a key given twice, does not fail the parse but leaves a
  // marker in its value's place, and every getter that reads the marker fails with the parser's
  // own message ("$.seq: integer beyond 64 bits"). Only the members a record reads are judged;
  // unknown ones are skipped whatever they hold. Not for the root value itself. A value read
  // this way is for the getters only: written out again, a marker is no JSON of the input.
  bool defer_number_faults = false;
  bool defer_duplicate_keys = false;  // ignored when duplicates are allowed
  // When not empty, a member of any object whose key is not listed is read (its syntax, depth
  // and UTF-8 still judged) but not kept: a record that ignores unknown members never builds
  // them, whatever they hold. Such a key is not judged as a repeat either.
  std::span<const std::string_view> kept_keys{};
  std::size_t max_depth = 64;
  std::size_t max_bytes = 16u << 20;
  // The case of every error, so that each record reports its own ("malformed clip: $.ts: ...").
  Case error_case = Case::Json;
  // When set, records where the root object's keys and a failure stand (a slower parse).
  JsonPositions* positions = nullptr;
};

// Parses one JSON value that spans the whole text. The error is `options.error_case` with the
// reason as its text.
Result<Json> parse_strict(std::string_view text,
                                         const StrictJsonOptions& options = {});

// Writes a value: compact for indent < 0, else pretty with `indent` spaces (dump(2) is the pretty
// layout of the vault file). Fails (`Json`), instead of throwing, on a string that is not valid
// UTF-8.
Result<std::string> dump_json(const Json& value, int indent = -1);

// The text, or null when there is none.
Json json_text_or_null(const std::optional<std::string>& text);

// Paths as messages write them: "$.name", "$["odd key"]", "$.devices[2]". Long keys are cut.
std::string json_path_key(std::string_view base, std::string_view key);
std::string json_path_index(std::string_view base, std::size_t index);

// Typed, field-naming access to one JSON object. Holds a pointer to the value: the value must
// outlive the reader. Every getter of a required field fails on a missing key, a wrong type or
// an out-of-range integer; `opt_*` getters give nullopt for a missing key or null. Every error is
// of the reader's case, which the readers of nested objects inherit. A deferred fault fails
// every getter that meets it, `of` and `any` included.
class ObjectReader {
 public:
  // Fails unless `value` is an object. `path` names it in messages ("$" for the root).
  static Result<ObjectReader> of(const Json& value, std::string path = "$",
                                 Case error_case = Case::Json);

  bool has(std::string_view key) const;
  const std::string& path() const { return path_; }
  std::string field_path(std::string_view key) const;

  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint8_t> u8(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<const Json*> array(std::string_view key) const;
  Result<ObjectReader> object(std::string_view key) const;
  // Any value, required to be present (null included).
  Result<const Json*> any(std::string_view key) const;

  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;

  // Fails naming the first key of the object that is not in `known`.
  Result<void> only_keys(std::initializer_list<std::string_view> known) const;

  const Json& json() const { return *value_; }
  Case error_case() const { return case_; }
  // An error of the reader's case about the field `key` ("$.key: <reason>").
  Error field_error(std::string_view key, std::string_view reason) const;

 private:
  ObjectReader(const Json* value, std::string path, Case c)
      : value_(value), path_(std::move(path)), case_(c) {}
  const Json* value_;
  std::string path_;
  Case case_;
};

// Reads an unsigned integer of at most `max` from a JSON value; `where` names it in messages.
// A deferred fault fails with its own message.
Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view where,
                                    Case error_case = Case::Json);

}  // namespace tolvarine_core::base
