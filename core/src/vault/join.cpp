// A join code is, with nothing before or after it:
//   "tvrjoin1:"  9 characters, lower case
//   body         URL-safe base64 without padding ("-", "_", no "=") of the compact JSON
//                {"vault_id":"..","salt":[16 numbers],"m_cost":n,"t_cost":n,
//                 "parallelism":n,"check_value":[32 numbers]}  (keys in this order)
// The reader needs all six keys, skips unknown ones and refuses repeated keys, arrays of
// another length, bytes above 255 and numbers beyond 32 bits.
#include "vault/join.hpp"

#include <limits>
#include <utility>

#include "base/base64.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::join {
namespace {

using base::Json;
using base::ObjectReader;

constexpr std::string_view kNoPrefix = "missing join-bundle prefix";
constexpr std::string_view kBadBase64 = "invalid base64";
constexpr std::string_view kBadJson = "invalid bundle json";

// Each byte is stored as an unsigned number, the one kind of number `unsigned_at_most` accepts
// when the array is read back.
template <std::size_t N>
Json byte_array(const std::array<std::uint8_t, N>& bytes) {
  Json arr = Json::array();
  for (const std::uint8_t b : bytes) arr.push_back(b);
  return arr;
}

// The type is tested before the value is read, so a negative number, a fraction or a string is
// refused, not converted. `out` is written even when the value exceeds `max`, so callers may use
// it only after true.
bool unsigned_at_most(const Json& v, std::uint64_t max, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return out <= max;
}

bool u32_field(const ObjectReader& r, std::string_view key, std::uint32_t& out) {
  auto v = r.any(key);
  std::uint64_t n = 0;
  // The limit has to be checked before the narrowing cast below: 4294967296 would otherwise be cut
  // to 0 and taken as a cost of 0.
  if (!v || !unsigned_at_most(**v, std::numeric_limits<std::uint32_t>::max(), n)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// `out` is filled along the way, so a bad element leaves the earlier ones already written.
// `bundle_from_json` drops its whole bundle on false.
template <std::size_t N>
bool bytes_field(const ObjectReader& r, std::string_view key, std::array<std::uint8_t, N>& out) {
  auto arr = r.array(key);
  if (!arr || (*arr)->size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    std::uint64_t b = 0;
    if (!unsigned_at_most((**arr)[i], 255, b)) return false;
    out[i] = static_cast<std::uint8_t>(b);
  }
  return true;
}

std::string compact_json(const JoinBundle& b) {
  const Json root = bundle_to_json(b);
  try {
    // With -1 the text is one line without spaces, and false leaves non-ASCII characters as UTF-8.
    // Invalid UTF-8 in `vault_id` turns into U+FFFD, so such an id does not come back unchanged.
    return root.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};  // unreachable: with `replace` a built value cannot throw
  }
}

Result<JoinBundle> bundle_from_text(std::string_view json) {
  base::StrictJsonOptions options;
  options.defer_number_faults = true;  // unknown keys may hold any number; known ones refuse them
  auto root = base::parse_strict(json, options);
  if (!root) return fail(Case::MalformedJoinBundle, std::string(kBadJson));
  return bundle_from_json(*root);
}

}  // namespace

Json bundle_to_json(const JoinBundle& b) {
  Json root = Json::object();
  // The keys go in by the order the code format lists. The encode test compares the whole text, so
  // moving a line here changes the codes.
  root["vault_id"] = b.vault_id;
  root["salt"] = byte_array(b.salt);
  root["m_cost"] = b.m_cost;
  root["t_cost"] = b.t_cost;
  root["parallelism"] = b.parallelism;
  root["check_value"] = byte_array(b.check_value);
  return root;
}

Result<JoinBundle> bundle_from_json(const Json& value) {
  auto r = ObjectReader::of(value);
  if (!r) return fail(Case::MalformedJoinBundle, std::string(kBadJson));
  JoinBundle b;
  auto id = r->string("vault_id");
  // Numbers and arrays are read straight into the local `b`, which reaches the caller only once
  // all six keys have passed.
  if (!id || !bytes_field(*r, "salt", b.salt) || !u32_field(*r, "m_cost", b.m_cost) ||
      !u32_field(*r, "t_cost", b.t_cost) || !u32_field(*r, "parallelism", b.parallelism) ||
      !bytes_field(*r, "check_value", b.check_value)) {
    return fail(Case::MalformedJoinBundle, std::string(kBadJson));
  }
  b.vault_id = std::move(*id);
  return b;
}

std::string JoinBundle::encode() const {
  const std::string json = compact_json(*this);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  return std::string(kPrefix) +
         base::base64_encode({bytes, json.size()}, base::Base64Alphabet::kUrlSafeUnpadded);
}

// A bundle holds no version, so it is set here; `unlock` refuses a file with any other.
vault::VaultFile JoinBundle::to_vault_file() const {
  return vault::VaultFile{vault::kFormatV2, vault_id,    salt,       m_cost,
                          t_cost,           parallelism, check_value};
}

// Fields are matched by position, and the three costs share one type: two of them swapped would
// still compile.
JoinBundle from_vault_file(const vault::VaultFile& file) {
  return JoinBundle{file.vault_id, file.salt,        file.m_cost,
                    file.t_cost,   file.parallelism, file.check_value};
}

Result<JoinBundle> decode(std::string_view code) {
  if (code.size() < kPrefix.size() || code.substr(0, kPrefix.size()) != kPrefix) {
    return fail(Case::MalformedJoinBundle, std::string(kNoPrefix));
  }
  // An empty body gets through this step and fails later as JSON, so the bare prefix reports
  // `kBadJson`, not `kBadBase64`.
  auto body =
      base::base64_decode(code.substr(kPrefix.size()), base::Base64Alphabet::kUrlSafeUnpadded);
  if (!body) return fail(Case::MalformedJoinBundle, std::string(kBadBase64));
  return bundle_from_text({reinterpret_cast<const char*>(body->data()), body->size()});
}

}  // namespace tolvarine_core::join
