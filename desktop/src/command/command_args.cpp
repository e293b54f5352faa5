/*
 * Turns the JSON text of one call into typed handler parameters. Parsing reports no failure
 * itself: it stores either an object or the reason there is none, and that reason comes out once a
 * key is asked for. The header's `get` and `opt` look the key up with `find`, pass the value to
 * the `read_value` overload of the wanted type, and wrap a failure with `refusal`. The conversions
 * know neither key nor command, so their messages describe just the value.
 */
#include "command/command_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tolvarine_desktop::command {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Json;

// What the page sent, as a mismatch names it; strings and containers are never quoted.
std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "an unknown value";
  }
}

Error mismatch(const Json& v, std::string_view expected) {
  return Error::message(fmt::format("invalid type: {}, expected {}", found(v), expected));
}

}  // namespace

Args Args::parse(std::string_view command, std::string_view json) {
  Args out;
  out.command_ = std::string(command);
  if (json.empty()) return out;
  tolvarine_core::base::StrictJsonOptions options;
  // With `{"a":1.5,"b":2}`, `b` stays readable, while reading `a` as an unsigned integer is
  // refused with "invalid type: floating point `1.5`, expected an unsigned integer".
  options.allow_fractions = true;  // a fraction is a mismatch of its parameter, not of the call
  options.max_bytes = kMaxArgsBytes;
  auto parsed = tolvarine_core::base::parse_strict(json, options);
  if (!parsed) {
    out.unreadable_ = parsed.error().text();  // "$.key: ...", without the case's prefix
    // Read again, only now, for where it stopped: positions slow every parse.
    tolvarine_core::base::JsonPositions where;
    // The limits stay as they were, so the second pass stops at the same place. Its result is
    // dropped because the text of the first is already kept.
    options.positions = &where;
    static_cast<void>(tolvarine_core::base::parse_strict(json, options));
    if (where.failure == tolvarine_core::base::JsonFailure::DuplicateKey)
      out.duplicate_key_ = where.failure_detail;
  } else if (parsed->is_object()) {
    out.object_ = std::move(*parsed);
  } else if (!parsed->is_null()) {
    // An array, string, number or boolean at the top level ends here. A top-level null leaves
    // `object_` as the empty object, just like `{}`.
    out.bytes_payload_ = true;
  }
  return out;
}

// Both failure states are tested before the lookup: `object_` is empty in them, and a lookup would
// report a missing key in place of the real reason. The pointer returned leads into `object_`, so
// it must not outlive this Args.
Result<const Json*> Args::find(std::string_view key) const {
  if (bytes_payload_) {
    return fail(refusal(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                         "used a bytes payload",
                                         command_, key)));
  }
  if (unreadable_) return fail(refusal(key, *unreadable_));
  const auto it = object_.find(std::string(key));
  // A missing key is a success holding a null pointer, which `get` refuses and `opt` takes as
  // absent. A key whose value is JSON null gives a real pointer instead, and `opt` checks for that
  // itself.
  if (it == object_.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Error Args::refusal(std::string_view key, std::string_view reason) const {
  return Error::message(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

namespace args_internal {

// The unnamed pointer just selects the overload by its type; callers pass null, so it must not be
// dereferenced.
Result<std::string> read_value(const Json& v, std::string*) {
  if (!v.is_string()) return fail(mismatch(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_value(const Json& v, bool*) {
  if (!v.is_boolean()) return fail(mismatch(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint64_t> read_value(const Json& v, std::uint64_t*) {
  // `is_number_integer` is true for unsigned numbers too, so they are taken first; read as signed,
  // values above the int64 maximum would turn negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail(
        Error::message(fmt::format("invalid value: {}, expected an unsigned integer", found(v))));
  }
  return fail(mismatch(v, "an unsigned integer"));
}

namespace {
template <class T>
Result<T> read_narrow(const Json& v) {
  TVR_TRY(const std::uint64_t n, read_value(v, static_cast<std::uint64_t*>(nullptr)));
  // The cast below would wrap silently: as a uint8, 255 passes, but 256 would become 0 and is
  // refused here.
  if (n > std::numeric_limits<T>::max()) {
    return fail(
        Error::message(fmt::format("invalid value: {}, expected an unsigned integer of "
                                   "at most {}",
                                   found(v), std::numeric_limits<T>::max())));
  }
  return static_cast<T>(n);
}
}  // namespace

Result<std::uint32_t> read_value(const Json& v, std::uint32_t*) {
  return read_narrow<std::uint32_t>(v);
}

Result<std::uint16_t> read_value(const Json& v, std::uint16_t*) {
  return read_narrow<std::uint16_t>(v);
}

Result<std::uint8_t> read_value(const Json& v, std::uint8_t*) {
  return read_narrow<std::uint8_t>(v);
}

Result<std::int64_t> read_value(const Json& v, std::int64_t*) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    // 9223372036854775807 still fits; one more is refused, since the cast would make it negative.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (v.get<std::uint64_t>() <= kMax) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    return fail(
        Error::message(fmt::format("invalid value: {}, expected a signed integer", found(v))));
  }
  return fail(mismatch(v, "a signed integer"));
}

// Stops at the first bad element and gives its zero-based index: `[1,300]` read as bytes ends in
// "at index 1". An empty array gives an empty vector.
template <class T>
Result<std::vector<T>> read_list(const Json& v) {
  if (!v.is_array()) return fail(mismatch(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = read_value(v[i], static_cast<T*>(nullptr));
    if (!item) {
      return fail(Error::message(fmt::format("{} at index {}", item.error().bare_message(), i)));
    }
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<std::string>> read_value(const Json& v, std::vector<std::string>*) {
  return read_list<std::string>(v);
}

Result<std::vector<std::uint64_t>> read_value(const Json& v, std::vector<std::uint64_t>*) {
  return read_list<std::uint64_t>(v);
}

Result<std::vector<std::uint8_t>> read_value(const Json& v, std::vector<std::uint8_t>*) {
  return read_list<std::uint8_t>(v);
}

// Accepts any value and returns a copy, so the result does not depend on the Args. A JSON null
// passes through `get` as a value, while `opt` turns it into an absent one before coming here.
Result<Json> read_value(const Json& v, Json*) {
  return v;
}

}  // namespace args_internal
}  // namespace tolvarine_desktop::command
