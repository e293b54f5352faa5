// Deletion and pin markers ("<clip>.del", "<clip>.pin") are files anyone with write access to the
// medium can create, so each carries a MAC over its own file name under a subkey of the vault
// key that nothing else uses. A marker whose content is not a valid MAC under a key this device
// holds is not believed. Pure functions; any thread.
//
// Marker file layout:
//   bytes 0..31   HMAC-SHA256(derive_subkey(vault key, kMarkerKeyLabel), marker file name)
// The name includes its ".del" or ".pin", so a tombstone's MAC never passes as a pin's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/crypto.hpp"
#include "foundation/vault_keys.hpp"
#include "sync/backend.hpp"

namespace tolvarine_core::engine::marker {

inline constexpr std::string_view kMarkerKeyLabel = "tolvarine marker mac v1";
inline constexpr std::size_t kMarkerBytes = crypto::kDigestLen;

// The content of the marker file `marker_name` under the vault key `key`.
backend::FileBytes seal(const crypto::Key& key, std::string_view marker_name);

// True when `content` is the MAC of `marker_name` under the current key or an earlier one
// (markers written before a re-key stay valid). Constant time per key.
bool verify(const crypto::VaultKeys& keys, std::string_view marker_name,
            std::span<const std::uint8_t> content);

}  // namespace tolvarine_core::engine::marker
