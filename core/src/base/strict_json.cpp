#include "base/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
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

// A fault left for the getters: a binary value, which JSON text never yields (the parser
// refuses one), carrying the parser's message as its bytes.
constexpr std::uint8_t kDeferredFault = 0x7F;

Json deferred_fault(const std::string& message) {
  return Json::binary(Json::binary_t::container_type(message.begin(), message.end()),
                      kDeferredFault);
}

Result<void> no_deferred_fault(const Json& v, Case c) {
  if (!v.is_binary()) return {};
  const Json::binary_t& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kDeferredFault) return {};
  return fail(c, std::string(b.begin(), b.end()));
}

// nlohmann gives up the whole parse at a number beyond what a double holds ("1e400") before any
// callback could defer it. Where number faults are deferred, the text is parsed from a copy in
// which each such number is a zero of the same length ("0.000"), so that every offset stays,
// and the callback knows it by its place among the numbers of the text.
struct Overflow {
  std::size_t ordinal;    // among all the numbers of the text, from 0
  std::size_t last_byte;  // the offset the strict parse reports
};

struct OverflowScan {
  std::string patched;  // empty when no number overflows
  std::vector<Overflow> overflows;
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else.
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Too large for a double; too small is no fault (it reads as zero). `t` is a JSON number.
bool beyond_double(std::string_view t) {
  double ignored = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), ignored).ec != std::errc::result_out_of_range)
    return false;
  // Out of range one way or the other: the power of ten of the first non-zero digit tells.
  if (t.front() == '-') t.remove_prefix(1);
  const std::size_t int_end = std::min(t.find_first_of(".eE"), t.size());
  std::int64_t power = 0;
  if (t.front() != '0') {
    power = static_cast<std::int64_t>(int_end) - 1;
  } else if (int_end < t.size() && t[int_end] == '.') {
    const std::size_t first = t.find_first_not_of('0', int_end + 1);
    power = -static_cast<std::int64_t>(first - int_end);
  }
  if (const std::size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    std::int64_t exponent = 0;
    const bool negative = t[e + 1] == '-';
    for (const char c : t.substr(e + 1)) {
      if (c < '0' || c > '9') continue;  // the sign
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    power += negative ? -exponent : exponent;
  }
  return power > 0;
}

OverflowScan find_overflows(std::string_view text) {
  OverflowScan scan;
  std::size_t ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const std::size_t end = std::min(text.find_first_not_of("+-.eE0123456789", i), text.size());
    const std::string_view token = text.substr(i, end - i);
    // A token that is no JSON number stops the parse at it, so later places never count.
    if (is_json_number(token) && beyond_double(token)) {
      if (scan.patched.empty()) scan.patched = std::string(text);
      const std::size_t sign = token.front() == '-' ? 1 : 0;
      std::string zero(token.size() - sign, '0');  // a float token has at least 3 bytes
      zero[1] = '.';
      scan.patched.replace(i + sign, zero.size(), zero);
      scan.overflows.push_back(Overflow{ordinal, end - 1});
    }
    ++ordinal;
    i = end - 1;
  }
  return scan;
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
    ++numbers_;
    if (v == 0) return options_.allow_fractions ? add(Json(-0.0)) : refuse("negative zero");
    return add(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    ++numbers_;
    return add(Json(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    const std::size_t ordinal = numbers_++;
    if (next_overflow_ < overflows_.size() && overflows_[next_overflow_].ordinal == ordinal) {
      return refuse(
          fmt::format("number out of range (byte {})", overflows_[next_overflow_++].last_byte));
    }
    if (!options_.allow_fractions) {
      // nlohmann hands integers that overflow 64 bits over as floats.
      const bool integral = text.find_first_of(".eE") == std::string::npos;
      return refuse(integral ? "integer beyond 64 bits" : "number with a fraction or exponent");
    }
    return add(Json(v));
  }
  bool string(string_t& v) override { return skip_ ? add(Json()) : add(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override { return open(skip_ ? Json() : Json::object()); }
  bool start_array(std::size_t) override { return open(skip_ ? Json() : Json::array()); }

  bool key(string_t& k) override {
    if (skip_) return true;  // inside a value that is not kept
    note_root_key(k);
    if (!kept(k)) {
      skip_ = true;
      skip_depth_ = 0;
      return true;
    }
    Frame& f = frames_.back();
    const auto [it, fresh] = f.index.try_emplace(k, f.index.size());
    f.key = std::move(k);
    f.has_key = true;
    if (!fresh) {
      if (!options_.allow_duplicate_keys && !options_.defer_duplicate_keys) {
        return fail("duplicate key", JsonFailure::DuplicateKey);
      }
      f.overwrite = it->second;
      f.repeated = !options_.allow_duplicate_keys;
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
    note_syntax(position, ex.id == 406 ? reason : printable(detail));
    return fail(fmt::format("{} (byte {})", reason, offset));
  }

  Json take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }
  bool failed() const { return !error_.empty(); }
  // Positions read `*taken`, the bytes of the text's `text_size` the parser has read so far.
  void count_with(const std::size_t* taken, std::size_t text_size) {
    taken_ = taken;
    text_size_ = text_size;
  }
  // The numbers that stand as zeros in the text parsed (see `find_overflows`).
  void defer_overflows(std::vector<Overflow> overflows) { overflows_ = std::move(overflows); }

 private:
  struct Frame {
    Json value;
    std::unordered_map<std::string, std::size_t> index;  // objects only: key -> position
    std::string key;
    bool has_key = false;
    std::optional<std::size_t> overwrite;
    std::size_t count = 0;  // arrays only
    bool repeated = false;  // the key is a repeat whose value becomes a deferred fault
  };

  bool open(Json container) {
    if (frames_.size() + skip_depth_ >= options_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", options_.max_depth),
                  JsonFailure::TooDeep);
    }
    if (skip_) {
      ++skip_depth_;
      return true;
    }
    frames_.push_back(Frame{std::move(container), {}, {}, false, std::nullopt, 0});
    return true;
  }

  bool close() {
    if (skip_) {
      if (--skip_depth_ == 0) skip_ = false;
      return true;
    }
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(done));
  }

  bool add(Json v) {
    if (skip_) {
      if (skip_depth_ == 0) skip_ = false;  // the member's whole value was a scalar
      return true;
    }
    if (frames_.empty()) {
      root_ = std::move(v);
      note_root_end();
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      ++f.count;
      return true;
    }
    auto& pairs = static_cast<ObjectVector&>(f.value.get_ref<Object&>());
    if (f.repeated) {
      pairs[*f.overwrite].second = deferred_fault(fmt::format("{}: duplicate key", here()));
    } else if (f.overwrite) {
      pairs[*f.overwrite].second = std::move(v);
    } else {
      pairs.emplace_back(std::move(f.key), std::move(v));
    }
    f.has_key = false;
    f.overwrite.reset();
    f.repeated = false;
    return true;
  }

  // A number no getter takes: refused, or left to the getters of a record that reads only the
  // members it knows.
  bool refuse(std::string_view reason) {
    if (!options_.defer_number_faults || frames_.empty()) return fail(reason);
    return add(deferred_fault(fmt::format("{}: {}", here(), reason)));
  }

  bool kept(std::string_view key) const {
    const auto& keys = options_.kept_keys;
    return keys.empty() || std::find(keys.begin(), keys.end(), key) != keys.end();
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

  bool fail(std::string_view reason, JsonFailure why = JsonFailure::Other) {
    if (error_.empty()) {
      error_ = fmt::format("{}: {}", here(), reason);
      note_failure(why);
    }
    return false;
  }

  // ---- positions, recorded only when asked for ----

  std::size_t taken() const { return taken_ != nullptr ? *taken_ : 0; }

  void note_root_key(const std::string& k) {
    if (options_.positions != nullptr && frames_.size() == 1) {
      options_.positions->root_keys.emplace_back(k, taken());
    }
  }

  void note_root_end() {
    if (options_.positions != nullptr) options_.positions->root_end = taken();
  }

  // nlohmann's `position` is exact where the byte count may have read one ahead.
  void note_syntax(std::size_t position, std::string detail) {
    JsonPositions* p = options_.positions;
    if (p == nullptr || p->failure != JsonFailure::None) return;
    p->failure = JsonFailure::Syntax;
    p->failure_at = std::min(position, text_size_);
    p->failure_detail = std::move(detail);
  }

  void note_failure(JsonFailure why) {
    JsonPositions* p = options_.positions;
    if (p == nullptr || p->failure != JsonFailure::None) return;
    p->failure = why;
    p->failure_at = taken();
    if (why == JsonFailure::DuplicateKey) p->failure_detail = frames_.back().key;
  }

  const StrictJsonOptions& options_;
  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
  const std::size_t* taken_ = nullptr;  // bytes the parser has read, when counted
  std::size_t text_size_ = 0;
  std::size_t numbers_ = 0;  // seen so far
  // Reading the value of a member that is not kept, `skip_depth_` containers deep in it.
  bool skip_ = false;
  std::size_t skip_depth_ = 0;
  std::vector<Overflow> overflows_;
  std::size_t next_overflow_ = 0;
};

// Counts the bytes nlohmann takes from the text, so that callbacks know where they stand.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

bool sax_parse_counting(std::string_view text, StrictSax& sax) {
  std::size_t taken = 0;
  sax.count_with(&taken, text.size());
  const bool ok = Json::sax_parse(CountingIterator(text.data(), &taken),
                                  CountingIterator(text.data() + text.size(), &taken), &sax,
                                  nlohmann::detail::input_format_t::json, true, false);
  sax.count_with(nullptr, text.size());
  return ok;
}

const Json* lookup(const Json& object, std::string_view key) {
  for (const auto& [k, v] : object.get_ref<const Object&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<std::int64_t> signed_of(const Json& v, std::string_view where, Case c) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > kMax) return fail(c, fmt::format("{}: {} is above the limit of {}", where, u, kMax));
    return static_cast<std::int64_t>(u);
  }
  return fail(c, wrong_type(where, "an integer", v));
}

template <class T>
Result<T> narrow(Result<std::uint64_t> r) {
  if (!r) return Unexpected(std::move(r).error());
  return static_cast<T>(*r);
}

}  // namespace

Result<Json> parse_strict(std::string_view text, const StrictJsonOptions& options) {
  if (options.positions != nullptr) *options.positions = JsonPositions{};
  if (text.size() > options.max_bytes) {
    return fail(options.error_case, fmt::format("$: input of {} bytes is over the limit of {} bytes",
                                                text.size(), options.max_bytes));
  }
  // nlohmann would skip a byte-order mark without a word.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail(options.error_case, "$: byte-order mark before the value");
  }
  try {
    OverflowScan scan;
    if (options.defer_number_faults) scan = find_overflows(text);
    const std::string_view input = scan.patched.empty() ? text : std::string_view(scan.patched);
    StrictSax sax(options);
    sax.defer_overflows(std::move(scan.overflows));
    const bool ok = options.positions != nullptr
                        ? sax_parse_counting(input, sax)
                        : Json::sax_parse(input.data(), input.data() + input.size(), &sax,
                                          nlohmann::detail::input_format_t::json, true, false);
    if (!ok || sax.failed()) {
      std::string error = sax.take_error();
      return fail(options.error_case, error.empty() ? std::string("$: invalid JSON") : std::move(error));
    }
    return sax.take_root();
  } catch (const std::bad_alloc&) {
    return fail(options.error_case, "$: out of memory");
  } catch (const std::exception& e) {
    return fail(options.error_case, std::string("$: ") + printable(e.what()));
  }
}

Json json_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Result<std::string> dump_json(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::type_error& e) {
    if (e.id == 316) return fail(Case::Json, "invalid UTF-8 in a string");
    return fail(Case::Json, printable(e.what()));
  } catch (const std::exception& e) {
    return fail(Case::Json, printable(e.what()));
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

std::optional<std::size_t> JsonPositions::root_key_at(std::string_view key) const {
  for (const auto& [k, at] : root_keys) {
    if (k == key) return at;
  }
  return std::nullopt;
}

TextPosition line_column(std::string_view text, std::size_t offset) {
  TextPosition at;
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  for (const char c : before) {
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

Result<ObjectReader> ObjectReader::of(const Json& value, std::string path, Case error_case) {
  TVR_TRY_VOID(no_deferred_fault(value, error_case));
  if (!value.is_object()) return fail(error_case, wrong_type(path, "an object", value));
  return ObjectReader(&value, std::move(path), error_case);
}

Error ObjectReader::field_error(std::string_view key, std::string_view reason) const {
  return Error(case_, fmt::format("{}: {}", field_path(key), reason));
}

bool ObjectReader::has(std::string_view key) const {
  return lookup(*value_, key) != nullptr;
}

std::string ObjectReader::field_path(std::string_view key) const {
  return json_path_key(path_, key);
}

Result<const Json*> ObjectReader::any(std::string_view key) const {
  const Json* v = lookup(*value_, key);
  if (v == nullptr) return Unexpected(field_error(key, "missing"));
  TVR_TRY_VOID(no_deferred_fault(*v, case_));
  return v;
}

Result<std::uint64_t> ObjectReader::u64(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return json_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), field_path(key), case_);
}

Result<std::uint32_t> ObjectReader::u32(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return narrow<std::uint32_t>(
      json_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), field_path(key), case_));
}

Result<std::uint16_t> ObjectReader::u16(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return narrow<std::uint16_t>(
      json_unsigned(*v, std::numeric_limits<std::uint16_t>::max(), field_path(key), case_));
}

Result<std::uint8_t> ObjectReader::u8(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return narrow<std::uint8_t>(
      json_unsigned(*v, std::numeric_limits<std::uint8_t>::max(), field_path(key), case_));
}

Result<std::int64_t> ObjectReader::i64(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return signed_of(*v, field_path(key), case_);
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  if (!v->is_boolean()) return fail(case_, wrong_type(field_path(key), "a boolean", *v));
  return v->get<bool>();
}

Result<std::string> ObjectReader::string(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  if (!v->is_string()) return fail(case_, wrong_type(field_path(key), "a string", *v));
  return std::string(v->get_ref<const std::string&>());
}

Result<const Json*> ObjectReader::array(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  if (!v->is_array()) return fail(case_, wrong_type(field_path(key), "an array", *v));
  return v;
}

Result<ObjectReader> ObjectReader::object(std::string_view key) const {
  TVR_TRY(const Json* v, any(key));
  return of(*v, field_path(key), case_);
}

namespace {
// Missing and null both read as absent.
template <class T, class Get>
Result<std::optional<T>> optional_of(const Json& object, std::string_view key,
                                                    Get get) {
  const Json* v = lookup(object, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = get();
  if (!r) return Unexpected(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}
}  // namespace

Result<std::optional<std::uint64_t>> ObjectReader::opt_u64(
    std::string_view key) const {
  return optional_of<std::uint64_t>(*value_, key, [&] { return u64(key); });
}

Result<std::optional<std::uint32_t>> ObjectReader::opt_u32(
    std::string_view key) const {
  return optional_of<std::uint32_t>(*value_, key, [&] { return u32(key); });
}

Result<std::optional<std::int64_t>> ObjectReader::opt_i64(
    std::string_view key) const {
  return optional_of<std::int64_t>(*value_, key, [&] { return i64(key); });
}

Result<std::optional<bool>> ObjectReader::opt_boolean(std::string_view key) const {
  return optional_of<bool>(*value_, key, [&] { return boolean(key); });
}

Result<std::optional<std::string>> ObjectReader::opt_string(
    std::string_view key) const {
  return optional_of<std::string>(*value_, key, [&] { return string(key); });
}

Result<void> ObjectReader::only_keys(
    std::initializer_list<std::string_view> known) const {
  for (const auto& [k, v] : value_->get_ref<const Object&>()) {
    bool found = false;
    for (const std::string_view name : known) found = found || name == k;
    if (!found) return Unexpected(field_error(k, "unknown key"));
  }
  return {};
}

Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view where,
                                    Case error_case) {
  TVR_TRY_VOID(no_deferred_fault(value, error_case));
  std::uint64_t u = 0;
  if (value.is_number_unsigned()) {
    u = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    u = static_cast<std::uint64_t>(value.get<std::int64_t>());  // built in code, not parsed
  } else {
    return fail(error_case, wrong_type(where, "an unsigned integer", value));
  }
  if (u > max) return fail(error_case, fmt::format("{}: {} is above the limit of {}", where, u, max));
  return u;
}

}  // namespace tolvarine_core::base
