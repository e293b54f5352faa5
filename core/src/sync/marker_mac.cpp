/*
 * Makes a marker's MAC from a key and the marker's name, and checks a marker by making that MAC
 * again under the current key and then under the keys of the history.
 */
#include "sync/marker_mac.hpp"

#include <sodium.h>

namespace tolvarine_core::engine::marker {
namespace {

bool matches(const crypto::Key& key, std::string_view marker_name,
             std::span<const std::uint8_t> content) {
  const backend::FileBytes expected = seal(key, marker_name);
  // Reads kMarkerBytes from content whatever its length, so verify() has to turn away every other
  // size first.
  return sodium_memcmp(expected.data(), content.data(), kMarkerBytes) == 0;
}

}  // namespace

backend::FileBytes seal(const crypto::Key& key, std::string_view marker_name) {
  const crypto::Key mac_key = crypto::derive_subkey(key, kMarkerKeyLabel);
  const crypto::Digest mac = crypto::hmac_sha256(mac_key.bytes(), crypto::as_bytes(marker_name));
  return backend::FileBytes(mac.begin(), mac.end());
}

bool verify(const crypto::VaultKeys& keys, std::string_view marker_name,
            std::span<const std::uint8_t> content) {
  if (content.size() != kMarkerBytes) return false;
  if (matches(keys.current, marker_name, content)) return true;
  for (const auto& [epoch, key] : keys.history) {
    if (matches(key, marker_name, content)) return true;
  }
  return false;
}

}  // namespace tolvarine_core::engine::marker
