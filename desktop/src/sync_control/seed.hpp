// Fills a newly chosen medium with this device's recent history when the sync method changes,
// so that the other devices find the clips there. Runs on the caller's thread; blocks on the
// medium. Never fails: what could not be written is logged and counted.
#pragma once

#include <cstdint>

#include "foundation/crypto.hpp"
#include "history/history_store.hpp"
#include "sync/backend.hpp"

namespace tolvarine_desktop::sync_control {

struct SeedCounts {
  std::uint64_t seeded = 0;
  std::uint64_t markers = 0;
  std::uint64_t already_present = 0;
  std::uint64_t failed = 0;
  bool operator==(const SeedCounts&) const = default;
};

// The `limit` newest clips not kept local-only, then every pinned one among the rest, each with
// its pin marker (sealed under `vault_key`, as the other devices believe only such markers).
SeedCounts seed_backend(tolvarine_core::backend::SyncBackend& medium, history::HistoryStore& store,
                        std::uint64_t limit, const tolvarine_core::crypto::Key& vault_key);

}  // namespace tolvarine_desktop::sync_control
