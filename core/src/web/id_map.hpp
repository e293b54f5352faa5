// Public clip ids and list cursors. A browser never sees the names the clips are stored
// under: each clip it is shown carries an id keyed by a secret of this server run, and the
// list is paged with cursors it cannot forge. Ids and cursors of an earlier run never resolve.
// One map per run, used under its owner's mutex; nothing here fails but drawing the key.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/random.hpp"

namespace tolvarine_core::crypto {
class HmacSha256;
}

namespace tolvarine_core::web::api {

inline constexpr std::size_t kIdKeyLen = 32;
inline constexpr std::size_t kMaxIds = 4096;
inline constexpr std::size_t kMaxCursorLen = 256;

using IdKey = std::array<std::uint8_t, kIdKeyLen>;

// HMAC-SHA256 under `key` over `label` followed by `data`, all 32 bytes.
std::array<std::uint8_t, 32> mac(const IdKey& key, std::string_view label, std::string_view data);

// Where the next page of the list begins.
struct Position {
  std::uint64_t time_ms = 0;
  std::string name;  // the clip's name
  bool operator==(const Position&) const = default;
};

class IdMap {
 public:
  // A map with a fresh key, or the random source's error.
  static Result<IdMap> create(base::RandomSource& random);
  explicit IdMap(const IdKey& key);
  ~IdMap();
  IdMap(IdMap&&) = default;
  IdMap& operator=(IdMap&&) = default;

  // 22 characters of URL-safe base64; the same name gives the same id all run. Remembers
  // the newest 4096 ids by when they were first issued.
  std::string issue(std::string_view clip_name);
  // `issue` in two steps. `id_of` reads nothing but the key, which no call changes, so it needs
  // no lock: a page's ids can be worked out before the lock is taken to `remember` them.
  std::string id_of(std::string_view clip_name) const;
  void remember(const std::string& id, std::string_view clip_name);
  // The id issued for the name while it is still remembered: no MAC to work out.
  std::optional<std::string> known_id(std::string_view clip_name) const;
  // The clip name of an id issued and not yet forgotten.
  std::optional<std::string> resolve(std::string_view public_id) const;

  std::string make_cursor(const Position& position) const;
  // Nothing for anything but a cursor this run made (at most 256 characters).
  std::optional<Position> decode_cursor(std::string_view cursor) const;

 private:
  IdKey key_;
  // The key's part of every id's MAC, worked out once: a page of 100 ids would do it 100 times.
  std::shared_ptr<const crypto::HmacSha256> keyed_;
  std::unordered_map<std::string, std::string> names_;  // id -> clip name
  std::unordered_map<std::string, std::string> ids_;    // clip name -> id, the same entries
  std::deque<std::string> order_;                       // ids, oldest first
};

}  // namespace tolvarine_core::web::api
