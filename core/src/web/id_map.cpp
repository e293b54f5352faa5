// A cursor is URL-safe base64 (no padding) of:
//   bytes 0-15   tag: HMAC-SHA256(key, kCursorLabel || bytes 16..)[0..16]
//   bytes 16-23  the position's time, Unix ms, big-endian
//   bytes 24..   the position's clip name, UTF-8, no length, no terminator
// A public id is the same base64 of HMAC-SHA256(key, kIdLabel || clip name)[0..16].
#include "web/id_map.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::web::api {
namespace {

using namespace std::string_view_literals;

// Distinct labels keep an id from ever passing for a cursor tag, or the reverse.
constexpr std::string_view kIdLabel = "tolvarine-web-id\0"sv;
constexpr std::string_view kCursorLabel = "tolvarine-web-cursor\0"sv;
// The sizes count the closing NUL, which the `sv` suffix keeps: 16 characters plus one, 20 plus
// one. Without it the MACs would change.
static_assert(kIdLabel.size() == 17 && kCursorLabel.size() == 21);

constexpr std::size_t kTagLen = 16;
constexpr std::size_t kTimeLen = 8;

std::string url_b64(std::span<const std::uint8_t> bytes) {
  return base::base64_encode(bytes, base::Base64Alphabet::kUrlSafeUnpadded);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Label and data are fed with nothing between them, so the NUL that ends a label marks where the
// data starts.
std::array<std::uint8_t, 32> mac(const IdKey& key, std::string_view label, std::string_view data) {
  crypto::HmacSha256 h{crypto::ByteView(key)};
  h.update(label).update(data);
  return h.finish();
}

Result<IdMap> IdMap::create(base::RandomSource& random) {
  TVR_TRY(IdKey key, crypto::random_array<kIdKeyLen>(random));
  IdMap map(key);
  base::wipe(key);
  return map;
}

// `key_` is declared before `keyed_` and so is set first; the keyed state is built from the
// member.
IdMap::IdMap(const IdKey& key)
    : key_(key), keyed_(std::make_shared<const crypto::HmacSha256>(crypto::ByteView(key_))) {}

// Moving a map copies its key array, so a moved-from map still has a key to wipe here.
IdMap::~IdMap() {
  base::wipe(key_);
}

std::string IdMap::issue(std::string_view clip_name) {
  std::string id = id_of(clip_name);
  remember(id, clip_name);
  return id;
}

std::string IdMap::id_of(std::string_view clip_name) const {
  // Works on a copy: `update` changes the state, and the shared one must stay as it was for later
  // ids.
  crypto::HmacSha256 h = *keyed_;
  const auto tag = h.update(kIdLabel).update(clip_name).finish();
  // 16 bytes are 128 bits, which take 22 characters at six bits each.
  return url_b64(std::span(tag).first(kTagLen));
}

void IdMap::remember(const std::string& id, std::string_view clip_name) {
  if (const auto it = names_.find(id); it != names_.end()) {
    // A known id keeps its place in `order_`. Under a new name, the old name's entry in `ids_`
    // goes first, while `it->second` still holds its key.
    if (it->second != clip_name) {
      ids_.erase(it->second);
      it->second.assign(clip_name);
      ids_[it->second] = id;
    }
    return;
  }
  names_.emplace(id, std::string(clip_name));
  ids_[std::string(clip_name)] = id;
  order_.push_back(id);
  // The 4097th id pushes out the front one, from both maps.
  while (order_.size() > kMaxIds) {
    if (const auto old = names_.find(order_.front()); old != names_.end()) {
      ids_.erase(old->second);
      names_.erase(old);
    }
    order_.pop_front();
  }
}

std::optional<std::string> IdMap::known_id(std::string_view clip_name) const {
  const auto it = ids_.find(std::string(clip_name));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> IdMap::resolve(std::string_view public_id) const {
  const auto it = names_.find(std::string(public_id));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::string IdMap::make_cursor(const Position& position) const {
  std::vector<std::uint8_t> bytes(kTagLen + kTimeLen + position.name.size());
  for (std::size_t i = 0; i < kTimeLen; ++i) {
    // Highest byte first: the shift runs from 56 down to 0, so 1700000000123 (0x18bcfe5687b)
    // becomes 00 00 01 8b cf e5 68 7b.
    bytes[kTagLen + i] = static_cast<std::uint8_t>(position.time_ms >> (8 * (kTimeLen - 1 - i)));
  }
  std::copy(position.name.begin(), position.name.end(), bytes.begin() + kTagLen + kTimeLen);
  // Time and name must be in place by now, as the tag covers them; its own 16 bytes stay out.
  const auto tag = mac(key_, kCursorLabel, as_text(std::span(bytes).subspan(kTagLen)));
  std::copy_n(tag.begin(), kTagLen, bytes.begin());
  return url_b64(bytes);
}

std::optional<Position> IdMap::decode_cursor(std::string_view cursor) const {
  if (cursor.size() > kMaxCursorLen) return std::nullopt;
  auto decoded = base::base64_decode(cursor, base::Base64Alphabet::kUrlSafeUnpadded);
  // 24 bytes is a cursor with an empty name; fewer would put the spans below out of range.
  if (!decoded || decoded->size() < kTagLen + kTimeLen) return std::nullopt;
  const std::span<const std::uint8_t> bytes(*decoded);
  const auto tag = mac(key_, kCursorLabel, as_text(bytes.subspan(kTagLen)));
  if (!base::equal_ct(std::span(tag).first(kTagLen), bytes.first(kTagLen))) return std::nullopt;
  Position out;
  for (std::size_t i = 0; i < kTimeLen; ++i) out.time_ms = (out.time_ms << 8) | bytes[kTagLen + i];
  const auto name = as_text(bytes.subspan(kTagLen + kTimeLen));
  // A matching tag does not settle this: `make_cursor` signs a name without checking it.
  if (!base::is_valid_utf8(name)) return std::nullopt;
  out.name = std::string(name);
  return out;
}

}  // namespace tolvarine_core::web::api
