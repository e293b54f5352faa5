/*
 * Copies the rows the history store picks for seeding to a new medium, skipping names its listing
 * shows, and writes a sealed marker beside each pinned one. Names are listed once up front; a clip
 * that turns up later is caught by put's AlreadyExists. An error is logged and the run goes on.
 */
#include "sync_control/seed.hpp"

#include <set>
#include <string>

#include "base/log.hpp"
#include "sync/marker_mac.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::Case;

bool already_exists(const tolvarine_core::Error& e) {
  return e.code() == Case::AlreadyExists;
}

}  // namespace

SeedCounts seed_backend(tolvarine_core::backend::SyncBackend& medium, history::HistoryStore& store,
                        std::uint64_t limit, const tolvarine_core::crypto::Key& vault_key) {
  std::set<std::string, std::less<>> present;
  if (auto listed = medium.list()) {
    present.insert(listed->begin(), listed->end());
  } else {
    log::log("warn: seed: could not list the new sync backend, writing every clip: " +
             listed.error().user_message());
  }
  auto rows = store.load_for_seed(limit);
  // Entries that came with an error are still seeded below.
  if (rows.error) log::log("error: seed: " + rows.error->user_message());

  SeedCounts counts;
  for (const auto& row : rows.entries) {
    if (present.contains(row.name)) {
      ++counts.already_present;
    } else {
      const tolvarine_core::backend::FileBytes bytes(row.raw.begin(), row.raw.end());
      if (auto put = medium.put(row.name, bytes)) {
        ++counts.seeded;
      } else if (already_exists(put.error())) {
        ++counts.already_present;
      } else {
        log::log("error: seed clip failed: " + put.error().user_message());
        ++counts.failed;
      }
    }
    // The pin step also follows a clip that was already present or failed, so seeding again can
    // add a marker missed before. A marker that cannot be written is logged but not added to
    // counts.failed.
    if (!row.pinned) continue;
    const std::string marker = row.name + ".pin";
    auto put = medium.put(marker, tolvarine_core::engine::marker::seal(vault_key, marker));
    if (put || already_exists(put.error())) {
      ++counts.markers;
    } else {
      log::log("error: seed pin marker failed: " + put.error().user_message());
    }
  }
  log::log("seeded " + std::to_string(counts.seeded) + " clips, " + std::to_string(counts.markers) +
           " markers to new sync backend (" + std::to_string(counts.already_present) +
           " already present, " + std::to_string(counts.failed) + " failed)");
  return counts;
}

}  // namespace tolvarine_desktop::sync_control
