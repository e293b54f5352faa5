// "transfers.db", the history of this device's file transfers: one row per transfer, written
// through whenever a live transfer changes, searched and paged by the window and read back at
// start-up. It is history, not the state a transfer needs to go on (that is the resume store's
// and the outbox's). One connection per `TransfersStore`, used by one thread at a time; each
// caller opens its own, and SQLite's locks (5 s busy wait) order them. Failures are the
// database's own errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "settings/app_paths.hpp"
#include "transfers/transfer.hpp"

namespace tolvarine_desktop::transfers {

using tolvarine_core::Result;

// The local data directory's "transfers.db"; none when the platform names no such directory.
std::optional<std::filesystem::path> transfers_db(const settings::AppPaths& paths);

class TransfersStore {
 public:
  // Creates the file (0600 with its companions, in a 0700 folder) and its table and index;
  // deleted rows are overwritten on disk.
  static Result<TransfersStore> open(const std::filesystem::path& path);

  // Newest change first (then newest first write). A query that is not blank after trimming
  // matches, in any case of all of Unicode, the peer or the file name it occurs in; "%" and
  // "_" in it keep their LIKE meaning.
  Result<std::vector<TransferRow>> list(std::optional<std::string_view> query, std::int64_t limit,
                                        std::int64_t offset);
  Result<std::optional<TransferRow>> get(std::string_view transfer_id);
  // Inserts the row, or replaces every column of the row of that id but its first write time.
  Result<void> upsert(const TransferRow& row);
  // A change of state alone, for a transfer the live list no longer holds; false for an id with
  // no row.
  Result<bool> set_state(std::string_view transfer_id, std::string_view state,
                         std::int64_t updated_ms);
  Result<void> remove(std::string_view transfer_id);
  // Deletes the rows in a finished state; the number deleted.
  Result<std::uint64_t> clear_finished();

 private:
  explicit TransfersStore(db::Database db) : db_(std::move(db)) {}
  db::Database db_;
};

// For each row with a saved path: whether that path (links followed) still exists.
std::map<std::string, bool> stat_paths(const std::vector<TransferRow>& rows);

// The ids, in the order given, of (id, status) pairs in an active state that neither a resume
// record nor an outbox entry stands behind.
std::vector<std::string> phantom_active_ids(
    const std::vector<std::pair<std::string, std::string>>& live,
    const std::set<std::string, std::less<>>& resume_ids,
    const std::set<std::string, std::less<>>& outbox_ids);

}  // namespace tolvarine_desktop::transfers
