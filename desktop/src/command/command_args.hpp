// The arguments of one call as the page sent them: one JSON object read key by key into the
// handler's parameter types. Keys no parameter names are ignored; an optional parameter is
// absent when its key is missing or null. A value that cannot be read refuses the call with
//   invalid args `<key>` for command `<name>`: <reason>
// the reason being "command <name> missing required key <key>", a description of the mismatch
// ("invalid type: string, expected a boolean"; strings are never quoted, a password may be one),
// or, for arguments that are no JSON object, "command <name> expected a value for key <key> but
// the IPC call used a bytes payload". Refusals are `Case::Message` errors holding that text.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::command {

using tolvarine_core::Result;

// The bridge refuses bigger messages before they get here.
inline constexpr std::size_t kMaxArgsBytes = 16u << 20;

class Args {
 public:
  // Empty text and "null" are a call without arguments.
  static Args parse(std::string_view command, std::string_view json);

  template <class T>
  Result<T> get(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const;

  std::string_view command() const { return command_; }
  // The key given twice in one object, when that is why the arguments are unreadable: for
  // commands whose records name it in their own words.
  const std::optional<std::string>& duplicate_key() const { return duplicate_key_; }

 private:
  // The value under `key`: null when missing, or a refusal when the arguments are unreadable.
  Result<const tolvarine_core::base::Json*> find(std::string_view key) const;
  tolvarine_core::Error refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  tolvarine_core::base::Json object_ = tolvarine_core::base::Json::object();
  std::optional<std::string> unreadable_;  // why the arguments are no object
  std::optional<std::string> duplicate_key_;
  bool bytes_payload_ = false;
};

// The conversions, one per parameter type; each answers the mismatch's description on failure.
namespace args_internal {
Result<std::string> read_value(const tolvarine_core::base::Json& v, std::string*);
Result<bool> read_value(const tolvarine_core::base::Json& v, bool*);
Result<std::uint64_t> read_value(const tolvarine_core::base::Json& v, std::uint64_t*);
Result<std::uint32_t> read_value(const tolvarine_core::base::Json& v, std::uint32_t*);
Result<std::uint16_t> read_value(const tolvarine_core::base::Json& v, std::uint16_t*);
Result<std::uint8_t> read_value(const tolvarine_core::base::Json& v, std::uint8_t*);
Result<std::int64_t> read_value(const tolvarine_core::base::Json& v, std::int64_t*);
Result<std::vector<std::string>> read_value(const tolvarine_core::base::Json& v,
                                            std::vector<std::string>*);
Result<std::vector<std::uint64_t>> read_value(const tolvarine_core::base::Json& v,
                                              std::vector<std::uint64_t>*);
// A file's bytes as the pages send them: an array of numbers 0 to 255.
Result<std::vector<std::uint8_t>> read_value(const tolvarine_core::base::Json& v,
                                             std::vector<std::uint8_t>*);
Result<tolvarine_core::base::Json> read_value(const tolvarine_core::base::Json& v,
                                              tolvarine_core::base::Json*);
}  // namespace args_internal

template <class T>
Result<T> Args::get(std::string_view key) const {
  auto found = find(key);
  if (!found) return tolvarine_core::fail(found.error());
  if (*found == nullptr) {
    return tolvarine_core::fail(
        refusal(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  auto value = args_internal::read_value(**found, static_cast<T*>(nullptr));
  if (!value) return tolvarine_core::fail(refusal(key, value.error().bare_message()));
  return std::move(*value);
}

template <class T>
Result<std::optional<T>> Args::opt(std::string_view key) const {
  auto found = find(key);
  if (!found) return tolvarine_core::fail(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
  auto value = args_internal::read_value(**found, static_cast<T*>(nullptr));
  if (!value) return tolvarine_core::fail(refusal(key, value.error().bare_message()));
  return std::optional<T>(std::move(*value));
}

}  // namespace tolvarine_desktop::command
