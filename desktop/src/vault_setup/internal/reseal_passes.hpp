// Re-sealing the clips of the shared medium under the vault's current key, in bounded passes,
// through an engine of its own (no local store) so the running sync engine is not disturbed.
// Shared by the removal of a device and the "re-seal remaining clips" command. Blocks on the
// medium; any thread. Never fails: a failed pass ends the passes with the counts before it and
// two warnings in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/vault_keys.hpp"
#include "sync/backend.hpp"
#include "sync/engine.hpp"

namespace tolvarine_desktop::vault_setup::internal {

// One pass lists the medium afresh, so a clip a pass could not re-seal is tried again by the
// next. 8 x 4,096 bounds the time one command may take; a larger backlog stays for later.
inline constexpr std::size_t kResealPerPass = 4096;
inline constexpr int kResealPasses = 8;
// The re-sealing engine's limits: it reads and writes clips, never captures.
inline constexpr std::uint64_t kResealMaxClipBytes = 26'214'400;
inline constexpr std::uint64_t kResealHistoryLimit = 100;

struct ResealLimits {
  std::size_t per_pass = kResealPerPass;
  int passes = kResealPasses;
};

struct ResealCounts {
  std::uint32_t resealed = 0;      // summed over the passes, saturating
  std::uint32_t not_resealed = 0;  // what the last completed pass could not re-seal
};

std::unique_ptr<tolvarine_core::engine::SyncEngine> reseal_engine(
    std::unique_ptr<tolvarine_core::backend::SyncBackend> medium,
    tolvarine_core::crypto::VaultKeys keys, std::string device_id,
    tolvarine_core::base::Clock& clock, tolvarine_core::base::RandomSource& random);

// `epoch` is the vault's published key epoch; the engine refuses any other.
ResealCounts reseal_in_passes(tolvarine_core::engine::SyncEngine& engine, std::uint32_t epoch,
                              const ResealLimits& limits = {});

}  // namespace tolvarine_desktop::vault_setup::internal
