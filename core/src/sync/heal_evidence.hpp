// Evidence for self-healing in a vault that carries no key history: whether a clip another
// device sealed at a given key epoch opens under the key this device holds. Blocks on the back
// end (caller's thread); never fails: every problem counts as no evidence (a listing that fails
// is logged, since it hides every clip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/crypto.hpp"
#include "sync/backend.hpp"

namespace tolvarine_core::backend {

// Bounds the cost of one heal decision to this many reads and decryptions, newest clips first.
inline constexpr std::size_t kEvidenceClips = 32;

bool foreign_clip_opens_under(SyncBackend& medium, const crypto::Key& key,
                              std::string_view own_device_id, std::uint32_t epoch);

}  // namespace tolvarine_core::backend
