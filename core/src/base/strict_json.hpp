// The one strict JSON reader of the project, on nlohmann's SAX interface. Records that are read
// strictly (clip headers, vault files, settings, watermarks, ...) parse with `parse_strict` and
// then read their fields through `ObjectReader`, whose errors name the field.
//
// Refused, with a message naming the place ("$.devices[2].name"):
//   a byte-order mark; invalid UTF-8; text after the value; nesting deeper than max_depth;
//   input longer than max_bytes; a key given twice in one object (unless allowed);
//   any number with a fraction or exponent, beyond 64 bits, or written "-0" (unless fractions
//   are allowed; "-0" then reads as a fraction, so no integer getter takes it).
// Integers are then checked against their exact width by the typed getters. Messages have the
// form "<path>: <reason>" and never quote the input's own bytes beyond key names.
// Any thread; no shared state; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace tolvarine_core::base {

using Json = nlohmann::ordered_json;

struct StrictJsonOptions {
  bool allow_duplicate_keys = false;  // when allowed, the last value wins
  bool allow_fractions = false;       // numbers with a fraction or exponent become doubles
  std::size_t max_depth = 64;
  std::size_t max_bytes = 16u << 20;
};

// Parses one JSON value that spans the whole text. The error is the reason as text.
Expected<Json, std::string> parse_strict(std::string_view text,
                                         const StrictJsonOptions& options = {});

// Writes a value: compact for indent < 0, else pretty with `indent` spaces (dump(2) is the pretty
// layout of the vault file). Fails, instead of throwing, on a string that is not valid UTF-8.
Expected<std::string, std::string> dump_json(const Json& value, int indent = -1);

// Paths as messages write them: "$.name", "$["odd key"]", "$.devices[2]". Long keys are cut.
std::string json_path_key(std::string_view base, std::string_view key);
std::string json_path_index(std::string_view base, std::size_t index);

// Typed, field-naming access to one JSON object. Holds a pointer to the value: the value must
// outlive the reader. Every getter of a required field fails on a missing key, a wrong type or
// an out-of-range integer; `opt_*` getters give nullopt for a missing key or null.
class ObjectReader {
 public:
  // Fails unless `value` is an object. `path` names it in messages ("$" for the root).
  static Expected<ObjectReader, std::string> of(const Json& value, std::string path = "$");

  bool has(std::string_view key) const;
  const std::string& path() const { return path_; }
  std::string field_path(std::string_view key) const;

  Expected<std::uint64_t, std::string> u64(std::string_view key) const;
  Expected<std::uint32_t, std::string> u32(std::string_view key) const;
  Expected<std::uint16_t, std::string> u16(std::string_view key) const;
  Expected<std::uint8_t, std::string> u8(std::string_view key) const;
  Expected<std::int64_t, std::string> i64(std::string_view key) const;
  Expected<bool, std::string> boolean(std::string_view key) const;
  Expected<std::string, std::string> string(std::string_view key) const;
  Expected<const Json*, std::string> array(std::string_view key) const;
  Expected<ObjectReader, std::string> object(std::string_view key) const;
  // Any value, required to be present (null included).
  Expected<const Json*, std::string> any(std::string_view key) const;

  Expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  Expected<std::optional<std::uint32_t>, std::string> opt_u32(std::string_view key) const;
  Expected<std::optional<std::int64_t>, std::string> opt_i64(std::string_view key) const;
  Expected<std::optional<bool>, std::string> opt_boolean(std::string_view key) const;
  Expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;

  // Fails naming the first key of the object that is not in `known`.
  Expected<void, std::string> only_keys(std::initializer_list<std::string_view> known) const;

  const Json& json() const { return *value_; }

 private:
  ObjectReader(const Json* value, std::string path) : value_(value), path_(std::move(path)) {}
  const Json* value_;
  std::string path_;
};

// Reads an unsigned integer of at most `max` from a JSON value; `where` names it in messages.
Expected<std::uint64_t, std::string> json_unsigned(const Json& value, std::uint64_t max,
                                                   std::string_view where);

}  // namespace tolvarine_core::base
