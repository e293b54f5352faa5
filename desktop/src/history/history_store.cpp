// "history.db" layout (SQLite 3, mode 0600 with its companions, in a 0700 directory):
//
//   clips(name TEXT PRIMARY KEY,   clip file name "<created_at>-<device_id>-<suffix>.tvr"
//         ts INTEGER NOT NULL,     Unix ms at which this device recorded the clip
//         raw BLOB NOT NULL,       the whole sealed clip file: JSON header line, '\n', ciphertext
//         pinned INTEGER NOT NULL DEFAULT 0, saved_path TEXT, mime TEXT,
//         sensitive INTEGER NOT NULL DEFAULT 0, local_only INTEGER NOT NULL DEFAULT 0)
//   index clips_ts ON clips(ts)
//   marker_events(name TEXT NOT NULL PRIMARY KEY, kind TEXT NOT NULL   "pin" | "unpin" | "del",
//                 ts_ms INTEGER NOT NULL)
//   PRAGMA user_version: bit 0 = one-time VACUUM done, bit 1 = name-binding migration done;
//   other bits are carried over untouched.
//
// The columns after `raw` were added over time; every open re-runs the additions, so an old
// file gains them with their defaults.
#include "history/history_store.hpp"

#include <fmt/format.h>

#include <span>

#include "base/files.hpp"
#include "base/log.hpp"
#include "foundation/format.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::history {

namespace {

namespace fmtc = tolvarine_core::format;
namespace logc = tolvarine_core::base::log;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::uint32_t kCompactedBit = 1;
constexpr std::uint32_t kMigratedBit = 2;

constexpr const char* kCreateClips =
    "CREATE TABLE IF NOT EXISTS clips (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  ts   INTEGER NOT NULL,\n"
    "  raw  BLOB NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS clips_ts ON clips(ts);";
constexpr const char* kCreateMarkers =
    "CREATE TABLE IF NOT EXISTS marker_events (\n"
    "  name  TEXT NOT NULL PRIMARY KEY,\n"
    "  kind  TEXT NOT NULL,\n"
    "  ts_ms INTEGER NOT NULL\n"
    ");";

// Runs a parameterless statement, ignoring what it returns.
bool run_fixed(db::Database& db, const char* sql) {
  auto st = db.prepare(sql);
  return st && st->run();
}

std::optional<std::uint32_t> read_user_version(db::Database& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto v = st->column_int(0);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool write_user_version(db::Database& db, std::uint32_t v) {
  // A pragma takes no bound parameters; the text is built from our own number only.
  return db.exec(fmt::format("PRAGMA user_version = {}", static_cast<std::int32_t>(v))).has_value();
}

}  // namespace

std::optional<std::filesystem::path> history_db_path() {
  auto dir = tolvarine_desktop::settings::data_dir();
  if (!dir) return std::nullopt;
  return *dir / kHistoryFileName;
}

std::optional<std::string> mime_of(std::string_view bytes) {
  auto parsed = fmtc::parse_header(as_bytes(bytes));
  if (!parsed) return std::nullopt;
  return parsed->header.content_type;
}

DbResult<HistoryStore> HistoryStore::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) (void)tolvarine_core::base::harden_dir(path.parent_path());
  TVR_TRY(db::Database conn, db::Database::open(path, {kBusyTimeoutMs, true}));
  tolvarine_core::base::harden_file(path);
  (void)conn.exec("PRAGMA secure_delete = 1");

  std::uint32_t v = read_user_version(conn).value_or(0);
  if ((v & kCompactedBit) == 0) {
    if (conn.exec("VACUUM") && write_user_version(conn, v | kCompactedBit)) {
      v |= kCompactedBit;
    } else {
      logc::log("history free-page reclaim deferred, retrying next launch");
    }
  }

  TVR_TRY_VOID(conn.exec(kCreateClips));
  (void)run_fixed(conn, "ALTER TABLE clips ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0");
  (void)run_fixed(conn, "ALTER TABLE clips ADD COLUMN saved_path TEXT");
  TVR_TRY_VOID(conn.exec(kCreateMarkers));
  (void)run_fixed(conn, "ALTER TABLE clips ADD COLUMN mime TEXT");
  (void)run_fixed(conn, "ALTER TABLE clips ADD COLUMN sensitive INTEGER NOT NULL DEFAULT 0");
  (void)run_fixed(conn, "ALTER TABLE clips ADD COLUMN local_only INTEGER NOT NULL DEFAULT 0");

  HistoryStore store(std::move(conn));
  if ((v & kMigratedBit) == 0 && store.run_name_binding_migration()) {
    // A failed write only means the migration runs again next time.
    (void)write_user_version(store.db_, v | kMigratedBit);
  }
  store.backfill_mimes();
  store.seed_local_only_registry();
  return store;
}

// Deletes rows holding a sealed clip under a name that is not its own. Unjudgeable rows stay.
bool HistoryStore::run_name_binding_migration() {
  std::uint64_t scanned = 0, dropped = 0, unjudgeable = 0;
  bool complete = false;
  std::vector<std::string> doomed;
  [&] {
    auto st = db_.prepare("SELECT name, substr(raw, 1, ?1) FROM clips");
    if (!st || !st->bind_int(1, kHeaderPrefixBytes)) return;
    while (true) {
      auto row = st->step();
      if (!row) return;
      if (!*row) break;
      auto name = st->column_text(0);
      auto prefix = st->column_bytes(1);
      if (!name || !prefix) return;
      switch (fmtc::classify_stored_clip(*name, as_bytes(*prefix))) {
        case fmtc::NameBinding::Bound:
          break;
        case fmtc::NameBinding::Mismatched:
          doomed.push_back(std::move(*name));
          break;
        case fmtc::NameBinding::Unreadable:
          ++unjudgeable;
          break;
      }
      ++scanned;
    }
    st->reset();  // the scan must not hold its read lock while the drops write
    auto del = db_.prepare("DELETE FROM clips WHERE name = ?1");
    if (!del) return;
    for (const auto& n : doomed) {
      del->reset();
      if (!del->bind_text(1, n) || !del->run()) return;
      ++dropped;
    }
    complete = true;
  }();
  logc::log(fmt::format(
      "history name-binding migration: scanned {}, dropped {}, kept unjudgeable {}{}", scanned,
      dropped, unjudgeable, complete ? "" : " (incomplete, retrying next launch)"));
  return complete;
}

void HistoryStore::backfill_mimes() {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = db_.prepare("SELECT name, substr(raw, 1, 4096) FROM clips WHERE mime IS NULL");
    if (!st) return;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto name = st->column_text(0);
      auto prefix = st->column_bytes(1);
      if (name && prefix) rows.emplace_back(std::move(*name), std::move(*prefix));
    }
  }
  auto up = db_.prepare("UPDATE clips SET mime = ?2 WHERE name = ?1");
  if (!up) return;
  for (const auto& [name, prefix] : rows) {
    auto mime = mime_of(prefix);
    if (!mime) continue;
    up->reset();
    if (up->bind_text(1, name) && up->bind_text(2, *mime)) (void)up->run();
  }
}

void HistoryStore::seed_local_only_registry() {
  std::vector<std::string> names;
  if (auto st = db_.prepare("SELECT name FROM clips WHERE local_only = 1")) {
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      if (auto name = st->column_text(0)) names.push_back(std::move(*name));
    }
  }
  if (!names.empty()) local_only_registry().add_all(names);
}

// ---- local-only registry ----

LocalOnlyRegistry& local_only_registry() {
  static LocalOnlyRegistry registry;
  return registry;
}

void LocalOnlyRegistry::add(std::string_view name) {
  std::lock_guard lock(mu_);
  names_.emplace(name);
}

void LocalOnlyRegistry::add_all(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  names_.insert(names.begin(), names.end());
}

void LocalOnlyRegistry::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
}

void LocalOnlyRegistry::remove_all(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& n : names) names_.erase(n);
}

void LocalOnlyRegistry::clear() {
  std::lock_guard lock(mu_);
  names_.clear();
}

bool LocalOnlyRegistry::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.find(name) != names_.end();
}

std::size_t LocalOnlyRegistry::size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

bool is_local_only(std::string_view name) {
  return local_only_registry().contains(name);
}

std::vector<std::string> LocalOnlyRegistry::without_members(
    const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    if (names_.find(n) == names_.end()) out.push_back(n);
  }
  return out;
}

std::vector<std::string> retain_syncable(const std::vector<std::string>& names) {
  return local_only_registry().without_members(names);
}

}  // namespace tolvarine_desktop::history
