// "transfers.db" layout (SQLite 3, secure_delete on, mode 0600 with its companions, in a 0700
// folder):
//
//   transfers  transfer_id TEXT PRIMARY KEY
//              direction TEXT NOT NULL        "send" or "receive"
//              peer TEXT NOT NULL             the other party's e-mail address
//              file_name TEXT                 NULL while unknown
//              saved_path TEXT                NULL unless a file was saved here
//              total_bytes INTEGER NOT NULL DEFAULT 0
//              done_bytes INTEGER NOT NULL DEFAULT 0
//              state TEXT NOT NULL            a transfer state
//              created_ms INTEGER NOT NULL    Unix ms of the first write; kept by later ones
//              updated_ms INTEGER NOT NULL    Unix ms of the last change
//   index transfers_updated (updated_ms)
//
// Counts are signed 64-bit integers with the bits of the unsigned ones. The script runs on
// every open; there is no version to migrate.
#include "transfers/transfers_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "db/unicode_lower.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::transfers {
namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS transfers (transfer_id TEXT PRIMARY KEY, direction TEXT NOT "
    "NULL, peer TEXT NOT NULL, file_name TEXT, saved_path TEXT, total_bytes INTEGER NOT NULL "
    "DEFAULT 0, done_bytes INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, created_ms INTEGER "
    "NOT NULL, updated_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS transfers_updated ON transfers (updated_ms);";

constexpr std::string_view kColumns =
    "transfer_id, direction, peer, file_name, saved_path, total_bytes, done_bytes, state, "
    "created_ms, updated_ms";

constexpr std::string_view kUpsert =
    "INSERT INTO transfers (transfer_id, direction, peer, file_name, saved_path, total_bytes, "
    "done_bytes, state, created_ms, updated_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(transfer_id) DO UPDATE SET direction = excluded.direction, peer = "
    "excluded.peer, file_name = excluded.file_name, saved_path = excluded.saved_path, "
    "total_bytes = excluded.total_bytes, done_bytes = excluded.done_bytes, state = "
    "excluded.state, updated_ms = excluded.updated_ms";

Result<void> bind_optional(db::Statement& st, int index, const std::optional<std::string>& text) {
  return text ? st.bind_text(index, *text) : st.bind_null(index);
}

Result<TransferRow> row_from_query(const db::Statement& st) {
  TransferRow row;
  TVR_TRY(row.transfer_id, st.column_text(0));
  TVR_TRY(row.direction, st.column_text(1));
  TVR_TRY(row.peer, st.column_text(2));
  TVR_TRY(row.file_name, st.column_optional_text(3));
  TVR_TRY(row.saved_path, st.column_optional_text(4));
  TVR_TRY(row.total_bytes, st.column_int(5));
  TVR_TRY(row.done_bytes, st.column_int(6));
  TVR_TRY(row.state, st.column_text(7));
  TVR_TRY(row.created_ms, st.column_int(8));
  TVR_TRY(row.updated_ms, st.column_int(9));
  return row;
}

Result<std::vector<TransferRow>> rows_of(db::Statement& st) {
  std::vector<TransferRow> rows;
  for (;;) {
    TVR_TRY(const bool more, st.step());
    if (!more) return rows;
    TVR_TRY(TransferRow row, row_from_query(st));
    rows.push_back(std::move(row));
  }
}

}  // namespace

std::optional<std::filesystem::path> transfers_db(const settings::AppPaths& paths) {
  auto dir = settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / "transfers.db";
}

Result<TransfersStore> TransfersStore::open(const std::filesystem::path& path) {
  // A folder that cannot be made private still takes the file, which is made private below.
  if (path.has_parent_path())
    static_cast<void>(tolvarine_core::base::harden_dir(path.parent_path()));
  TVR_TRY(db::Database db, db::Database::open(path));
  // Before the first statement: SQLite gives its companions the mode of the file.
  tolvarine_core::base::harden_file(path);
  static_cast<void>(db.exec("PRAGMA main.secure_delete = 1"));  // nice to have, not needed
  TVR_TRY_VOID(db.exec(kSchema));
  TVR_TRY_VOID(db::add_unicode_lower(db));
  return TransfersStore(std::move(db));
}

Result<std::vector<TransferRow>> TransfersStore::list(std::optional<std::string_view> query,
                                                      std::int64_t limit, std::int64_t offset) {
  if (query && !tolvarine_core::base::trim_white_space(*query).empty()) {
    // SQLite's own LOWER() and LIKE fold ASCII only; both sides go through the same full
    // mapping, so LIKE compares what it may.
    TVR_TRY(db::Statement st,
            db_.prepare(fmt::format("SELECT {} FROM transfers WHERE unicode_lower(peer) LIKE ?1 "
                                    "OR unicode_lower(COALESCE(file_name, '')) LIKE ?1 ORDER BY "
                                    "updated_ms DESC, created_ms DESC LIMIT ?2 OFFSET ?3",
                                    kColumns)));
    TVR_TRY_VOID(st.bind_text(1, fmt::format("%{}%", db::lower_full(*query))));
    TVR_TRY_VOID(st.bind_int(2, limit));
    TVR_TRY_VOID(st.bind_int(3, offset));
    return rows_of(st);
  }
  TVR_TRY(db::Statement st,
          db_.prepare(fmt::format("SELECT {} FROM transfers ORDER BY updated_ms DESC, created_ms "
                                  "DESC LIMIT ?1 OFFSET ?2",
                                  kColumns)));
  TVR_TRY_VOID(st.bind_int(1, limit));
  TVR_TRY_VOID(st.bind_int(2, offset));
  return rows_of(st);
}

Result<std::optional<TransferRow>> TransfersStore::get(std::string_view transfer_id) {
  TVR_TRY(db::Statement st,
          db_.prepare(fmt::format("SELECT {} FROM transfers WHERE transfer_id = ?1", kColumns)));
  TVR_TRY_VOID(st.bind_text(1, transfer_id));
  TVR_TRY(const bool found, st.step());
  if (!found) return std::optional<TransferRow>();
  TVR_TRY(TransferRow row, row_from_query(st));
  return std::optional<TransferRow>(std::move(row));
}

Result<void> TransfersStore::upsert(const TransferRow& row) {
  TVR_TRY(db::Statement st, db_.prepare(kUpsert));
  TVR_TRY_VOID(st.bind_text(1, row.transfer_id));
  TVR_TRY_VOID(st.bind_text(2, row.direction));
  TVR_TRY_VOID(st.bind_text(3, row.peer));
  TVR_TRY_VOID(bind_optional(st, 4, row.file_name));
  TVR_TRY_VOID(bind_optional(st, 5, row.saved_path));
  TVR_TRY_VOID(st.bind_int(6, row.total_bytes));
  TVR_TRY_VOID(st.bind_int(7, row.done_bytes));
  TVR_TRY_VOID(st.bind_text(8, row.state));
  TVR_TRY_VOID(st.bind_int(9, row.created_ms));
  TVR_TRY_VOID(st.bind_int(10, row.updated_ms));
  return st.run();
}

Result<bool> TransfersStore::set_state(std::string_view transfer_id, std::string_view state,
                                       std::int64_t updated_ms) {
  TVR_TRY(db::Statement st,
          db_.prepare("UPDATE transfers SET state = ?2, updated_ms = ?3 WHERE transfer_id = ?1"));
  TVR_TRY_VOID(st.bind_text(1, transfer_id));
  TVR_TRY_VOID(st.bind_text(2, state));
  TVR_TRY_VOID(st.bind_int(3, updated_ms));
  TVR_TRY_VOID(st.run());
  return db_.changes() > 0;
}

Result<void> TransfersStore::remove(std::string_view transfer_id) {
  TVR_TRY(db::Statement st, db_.prepare("DELETE FROM transfers WHERE transfer_id = ?1"));
  TVR_TRY_VOID(st.bind_text(1, transfer_id));
  return st.run();
}

Result<std::uint64_t> TransfersStore::clear_finished() {
  TVR_TRY(db::Statement st,
          db_.prepare("DELETE FROM transfers WHERE state IN (?1, ?2, ?3, ?4, ?5, ?6)"));
  for (std::size_t i = 0; i < kFinishedStates.size(); ++i) {
    TVR_TRY_VOID(st.bind_text(static_cast<int>(i) + 1, kFinishedStates[i]));
  }
  TVR_TRY_VOID(st.run());
  return static_cast<std::uint64_t>(db_.changes());
}

std::map<std::string, bool> stat_paths(const std::vector<TransferRow>& rows) {
  std::map<std::string, bool> out;
  for (const TransferRow& row : rows) {
    if (!row.saved_path) continue;
    struct stat st {};
    out[row.transfer_id] = ::stat(row.saved_path->c_str(), &st) == 0;
  }
  return out;
}

std::vector<std::string> phantom_active_ids(
    const std::vector<std::pair<std::string, std::string>>& live,
    const std::set<std::string, std::less<>>& resume_ids,
    const std::set<std::string, std::less<>>& outbox_ids) {
  std::vector<std::string> out;
  for (const auto& [id, status] : live) {
    if (is_active(status) && !resume_ids.contains(id) && !outbox_ids.contains(id)) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace tolvarine_desktop::transfers
