#include "base/strict_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvarine_core::base {
namespace {

using Object = Json::object_t;
// ordered_map is a vector of pairs underneath; inserting through the vector skips its linear
// search, which would make an object of n keys cost n^2 to read.
using ObjectVector = std::vector<std::pair<const std::string, Json>>;
static_assert(std::is_base_of_v<ObjectVector, Object>);

constexpr std::size_t kMaxKeyInPath = 64;

bool is_identifier(std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Cuts at a character boundary so that a cut key is still valid UTF-8.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Our messages quote no input, but nlohmann's may; keep them to printable ASCII.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case Json::value_t::number_float:
      return "a fraction";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

std::string wrong_type(std::string_view where, std::string_view expected, const Json& found) {
  return fmt::format("{}: expected {}, found {}", where, expected, describe(found));
}

// Builds the value bottom-up: each open container is owned by its frame and moved into its
// parent when it closes, so no pointer into a growing container is ever held.
class StrictSax final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(const StrictJsonOptions& options) : options_(options) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override {
    // nlohmann reports only negative integers here, so a 0 was written "-0": a negative number
    // where a count or a time is due, and no integer at all for a reader that takes fractions.
    if (v == 0) return options_.allow_fractions ? add(Json(-0.0)) : fail("negative zero");
    return add(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!options_.allow_fractions) {
      // nlohmann hands integers that overflow 64 bits over as floats.
      const bool integral = text.find_first_of(".eE") == std::string::npos;
      return fail(integral ? "integer beyond 64 bits" : "number with a fraction or exponent");
    }
    return add(Json(v));
  }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    const auto [it, fresh] = f.index.try_emplace(k, f.index.size());
    f.key = std::move(k);
    f.has_key = true;
    if (!fresh) {
      if (!options_.allow_duplicate_keys) return fail("duplicate key");
      f.overwrite = it->second;
    } else {
      f.overwrite.reset();
    }
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    const std::size_t offset = position > 0 ? position - 1 : 0;
    std::string detail = ex.what();
    if (const auto at = detail.find("syntax error"); at != std::string::npos) {
      detail.erase(0, at);
    } else if (const auto close = detail.find("] "); close != std::string::npos) {
      detail.erase(0, close + 2);
    }
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = detail.find(quoted); at != std::string::npos)
      detail.erase(at, quoted.size());

    std::string reason;
    if (detail.find("ill-formed UTF-8") != std::string::npos) {
      reason = "invalid UTF-8";
    } else if (detail.find("; expected end of input") != std::string::npos) {
      reason = "text after the value";
    } else if (ex.id == 406) {
      reason = "number out of range";
    } else {
      reason = "invalid JSON: " + printable(detail);
    }
    return fail(fmt::format("{} (byte {})", reason, offset));
  }

  Json take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }
  bool failed() const { return !error_.empty(); }

 private:
  struct Frame {
    Json value;
    std::unordered_map<std::string, std::size_t> index;  // objects only: key -> position
    std::string key;
    bool has_key = false;
    std::optional<std::size_t> overwrite;
    std::size_t count = 0;  // arrays only
  };

  bool open(Json container) {
    if (frames_.size() >= options_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", options_.max_depth));
    }
    frames_.push_back(Frame{std::move(container), {}, {}, false, std::nullopt, 0});
    return true;
  }

  bool close() {
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(done));
  }

  bool add(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      ++f.count;
      return true;
    }
    auto& pairs = static_cast<ObjectVector&>(f.value.get_ref<Object&>());
    if (f.overwrite) {
      pairs[*f.overwrite].second = std::move(v);
    } else {
      pairs.emplace_back(std::move(f.key), std::move(v));
    }
    f.has_key = false;
    f.overwrite.reset();
    return true;
  }

  std::string here() const {
    std::string path = "$";
    for (const Frame& f : frames_) {
      if (f.value.is_array()) {
        path = json_path_index(path, f.count);
      } else if (f.has_key) {
        path = json_path_key(path, f.key);
      }
    }
    return path;
  }

  bool fail(std::string_view reason) {
    if (error_.empty()) error_ = fmt::format("{}: {}", here(), reason);
    return false;
  }

  const StrictJsonOptions& options_;
  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
};

const Json* lookup(const Json& object, std::string_view key) {
  for (const auto& [k, v] : object.get_ref<const Object&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Expected<std::int64_t, std::string> signed_of(const Json& v, std::string_view where) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > kMax) return Unexpected(fmt::format("{}: {} is above the limit of {}", where, u, kMax));
    return static_cast<std::int64_t>(u);
  }
  return Unexpected(wrong_type(where, "an integer", v));
}

template <class T>
Expected<T, std::string> narrow(Expected<std::uint64_t, std::string> r) {
  if (!r) return Unexpected(std::move(r).error());
  return static_cast<T>(*r);
}

}  // namespace

Expected<Json, std::string> parse_strict(std::string_view text, const StrictJsonOptions& options) {
  if (text.size() > options.max_bytes) {
    return Unexpected(fmt::format("$: input of {} bytes is over the limit of {} bytes", text.size(),
                                  options.max_bytes));
  }
  // nlohmann would skip a byte-order mark without a word.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Unexpected(std::string("$: byte-order mark before the value"));
  }
  try {
    StrictSax sax(options);
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &sax,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok || sax.failed()) {
      std::string error = sax.take_error();
      return Unexpected(error.empty() ? std::string("$: invalid JSON") : std::move(error));
    }
    return sax.take_root();
  } catch (const std::bad_alloc&) {
    return Unexpected(std::string("$: out of memory"));
  } catch (const std::exception& e) {
    return Unexpected(std::string("$: ") + printable(e.what()));
  }
}

Expected<std::string, std::string> dump_json(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::type_error& e) {
    if (e.id == 316) return Unexpected(std::string("invalid UTF-8 in a string"));
    return Unexpected(printable(e.what()));
  } catch (const std::exception& e) {
    return Unexpected(printable(e.what()));
  }
}

std::string json_path_key(std::string_view base, std::string_view key) {
  if (is_identifier(key) && key.size() <= kMaxKeyInPath) return fmt::format("{}.{}", base, key);
  const std::string_view cut = cut_utf8(key, kMaxKeyInPath);
  // `replace` keeps a key that is not valid UTF-8 from throwing here.
  std::string quoted = Json(std::string(cut)).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (cut.size() < key.size()) quoted.insert(quoted.size() - 1, "...");
  return fmt::format("{}[{}]", base, quoted);
}

std::string json_path_index(std::string_view base, std::size_t index) {
  return fmt::format("{}[{}]", base, index);
}

Expected<ObjectReader, std::string> ObjectReader::of(const Json& value, std::string path) {
  if (!value.is_object()) return Unexpected(wrong_type(path, "an object", value));
  return ObjectReader(&value, std::move(path));
}

bool ObjectReader::has(std::string_view key) const {
  return lookup(*value_, key) != nullptr;
}

std::string ObjectReader::field_path(std::string_view key) const {
  return json_path_key(path_, key);
}

Expected<const Json*, std::string> ObjectReader::any(std::string_view key) const {
  const Json* v = lookup(*value_, key);
  if (v == nullptr) return Unexpected(field_path(key) + ": missing");
  return v;
}

Expected<std::uint64_t, std::string> ObjectReader::u64(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return json_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), field_path(key));
}

Expected<std::uint32_t, std::string> ObjectReader::u32(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return narrow<std::uint32_t>(
      json_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), field_path(key)));
}

Expected<std::uint16_t, std::string> ObjectReader::u16(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return narrow<std::uint16_t>(
      json_unsigned(*v, std::numeric_limits<std::uint16_t>::max(), field_path(key)));
}

Expected<std::uint8_t, std::string> ObjectReader::u8(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return narrow<std::uint8_t>(
      json_unsigned(*v, std::numeric_limits<std::uint8_t>::max(), field_path(key)));
}

Expected<std::int64_t, std::string> ObjectReader::i64(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return signed_of(*v, field_path(key));
}

Expected<bool, std::string> ObjectReader::boolean(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  if (!v->is_boolean()) return Unexpected(wrong_type(field_path(key), "a boolean", *v));
  return v->get<bool>();
}

Expected<std::string, std::string> ObjectReader::string(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  if (!v->is_string()) return Unexpected(wrong_type(field_path(key), "a string", *v));
  return std::string(v->get_ref<const std::string&>());
}

Expected<const Json*, std::string> ObjectReader::array(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  if (!v->is_array()) return Unexpected(wrong_type(field_path(key), "an array", *v));
  return v;
}

Expected<ObjectReader, std::string> ObjectReader::object(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return of(*v, field_path(key));
}

namespace {
// Missing and null both read as absent.
template <class T, class Get>
Expected<std::optional<T>, std::string> optional_of(const Json& object, std::string_view key,
                                                    Get get) {
  const Json* v = lookup(object, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = get();
  if (!r) return Unexpected(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}
}  // namespace

Expected<std::optional<std::uint64_t>, std::string> ObjectReader::opt_u64(
    std::string_view key) const {
  return optional_of<std::uint64_t>(*value_, key, [&] { return u64(key); });
}

Expected<std::optional<std::uint32_t>, std::string> ObjectReader::opt_u32(
    std::string_view key) const {
  return optional_of<std::uint32_t>(*value_, key, [&] { return u32(key); });
}

Expected<std::optional<std::int64_t>, std::string> ObjectReader::opt_i64(
    std::string_view key) const {
  return optional_of<std::int64_t>(*value_, key, [&] { return i64(key); });
}

Expected<std::optional<bool>, std::string> ObjectReader::opt_boolean(std::string_view key) const {
  return optional_of<bool>(*value_, key, [&] { return boolean(key); });
}

Expected<std::optional<std::string>, std::string> ObjectReader::opt_string(
    std::string_view key) const {
  return optional_of<std::string>(*value_, key, [&] { return string(key); });
}

Expected<void, std::string> ObjectReader::only_keys(
    std::initializer_list<std::string_view> known) const {
  for (const auto& [k, v] : value_->get_ref<const Object&>()) {
    bool found = false;
    for (const std::string_view name : known) found = found || name == k;
    if (!found) return Unexpected(field_path(k) + ": unknown key");
  }
  return {};
}

Expected<std::uint64_t, std::string> json_unsigned(const Json& value, std::uint64_t max,
                                                   std::string_view where) {
  std::uint64_t u = 0;
  if (value.is_number_unsigned()) {
    u = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    u = static_cast<std::uint64_t>(value.get<std::int64_t>());  // built in code, not parsed
  } else {
    return Unexpected(wrong_type(where, "an unsigned integer", value));
  }
  if (u > max) return Unexpected(fmt::format("{}: {} is above the limit of {}", where, u, max));
  return u;
}

}  // namespace tolvarine_core::base
