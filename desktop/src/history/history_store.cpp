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
//   PRAGMA user_version, a set of bits; bits not listed are carried over untouched:
//     bit 0       one-time VACUUM done
//     bit 1       name-binding migration done
//
// The schema has no version of its own: every open brings the tables to the layout above in one
// write transaction, adding only what is missing, and a statement that fails ends the open with
// nothing of it applied.
#include "history/history_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "foundation/format.hpp"
#include "history/rows.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::history {

namespace {

namespace fmtc = tolvarine_core::format;
namespace logc = tolvarine_core::base::log;
using tolvarine_core::fail;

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

struct AddedColumn {
  const char* name;
  const char* sql;
};
constexpr AddedColumn kAddedColumns[] = {
    {"pinned", "ALTER TABLE clips ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0"},
    {"saved_path", "ALTER TABLE clips ADD COLUMN saved_path TEXT"},
    {"mime", "ALTER TABLE clips ADD COLUMN mime TEXT"},
    {"sensitive", "ALTER TABLE clips ADD COLUMN sensitive INTEGER NOT NULL DEFAULT 0"},
    {"local_only", "ALTER TABLE clips ADD COLUMN local_only INTEGER NOT NULL DEFAULT 0"},
};

Result<std::unordered_set<std::string>> clips_columns(db::Database& db) {
  TVR_TRY(db::Statement st, db.prepare("SELECT name FROM pragma_table_info('clips')"));
  std::unordered_set<std::string> out;
  TVR_TRY_VOID(rows::for_each_row(st, [&](const db::Statement& s) -> Result<void> {
    TVR_TRY(std::string name, s.column_text(0));
    out.insert(std::move(name));
    return {};
  }));
  return out;
}

Result<bool> schema_complete(db::Database& db) {
  TVR_TRY(db::Statement st,
          db.prepare("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'index') AND "
                     "name IN ('clips', 'clips_ts', 'marker_events')"));
  TVR_TRY(const bool row, st.step());
  if (!row) return false;
  TVR_TRY(const std::int64_t n, st.column_int(0));
  if (n != 3) return false;
  TVR_TRY(const auto columns, clips_columns(db));
  for (const auto& col : kAddedColumns) {
    if (columns.count(col.name) == 0) return false;
  }
  return true;
}

// Older files hold any subset of the added columns; each is added only where it is missing.
// A complete file is only read, so that a reader holding it open does not hold up the open.
Result<void> apply_schema(db::Database& db) {
  TVR_TRY(const bool complete, schema_complete(db));
  if (complete) return {};
  TVR_TRY(db::Transaction tx, db::Transaction::begin(db, db::Transaction::Mode::Immediate));
  TVR_TRY_VOID(db.exec(kCreateClips));
  TVR_TRY_VOID(db.exec(kCreateMarkers));
  TVR_TRY(const auto columns, clips_columns(db));
  for (const auto& col : kAddedColumns) {
    if (columns.count(col.name) == 0) TVR_TRY_VOID(db.exec(col.sql));
  }
  return tx.commit();
}

Result<std::uint32_t> read_user_version(db::Database& db) {
  TVR_TRY(db::Statement st, db.prepare("PRAGMA user_version"));
  TVR_TRY(const bool row, st.step());
  if (!row) return std::uint32_t{0};
  TVR_TRY(const std::int64_t v, st.column_int(0));
  return static_cast<std::uint32_t>(v);
}

Result<void> write_user_version(db::Database& db, std::uint32_t v) {
  // A pragma takes no bound parameters; the text is built from our own number only.
  return db.exec(fmt::format("PRAGMA user_version = {}", static_cast<std::int32_t>(v)));
}

// A file with damaged pages would otherwise open, read as empty and take writes that vanish;
// worse, the compaction would rewrite it. Stops at the first few faults, so the cost is one read
// of the file. Nothing is repaired: the caller reports the file as it reports an unreadable one.
constexpr int kQuickCheckMaxErrors = 10;

Result<void> check_integrity(db::Database& db) {
  TVR_TRY(db::Statement st,
          db.prepare(fmt::format("PRAGMA quick_check({})", kQuickCheckMaxErrors)));
  TVR_TRY(const bool row, st.step());
  if (!row) return {};
  TVR_TRY(std::string first, st.column_text(0));
  if (first == "ok") return {};
  return fail(Error::database(SQLITE_CORRUPT, std::move(first))
                  .with_context("history.db failed its integrity check"));
}

// The file is opened again at every start of the sync loop and whenever a held store is
// replaced; a full read of it each time would cost far more than the query. A file that cannot be
// identified is checked every time.
Result<void> check_integrity_once(db::Database& db, const std::filesystem::path& path,
                                  LocalOnlyRegistry& registry) {
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  if (known && registry.integrity_checked(st.st_dev, st.st_ino)) return {};
  registry.count_integrity_check();
  TVR_TRY_VOID(check_integrity(db));
  if (known) registry.note_integrity_checked(st.st_dev, st.st_ino);
  return {};
}

// Sets `bits` in the version as it stands now, whatever other connections wrote meanwhile.
Result<void> add_version_bits(db::Database& db, std::uint32_t bits) {
  TVR_TRY(db::Transaction tx, db::Transaction::begin(db, db::Transaction::Mode::Immediate));
  TVR_TRY(const std::uint32_t v, read_user_version(db));
  if ((v & bits) != bits) TVR_TRY_VOID(write_user_version(db, v | bits));
  return tx.commit();
}

}  // namespace

std::optional<std::filesystem::path> history_db_path(const settings::AppPaths& paths) {
  auto dir = tolvarine_desktop::settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / kHistoryFileName;
}

std::optional<std::string> mime_of(std::string_view bytes) {
  auto parsed = fmtc::parse_header(as_bytes(bytes));
  if (!parsed) return std::nullopt;
  return parsed->header.content_type;
}

Result<HistoryStore> HistoryStore::open(const std::filesystem::path& path,
                                        LocalOnlyRegistry& local_only) {
  // Only logged: the file itself is still made private below.
  if (path.has_parent_path()) {
    if (auto r = tolvarine_core::base::harden_dir(path.parent_path()); !r) {
      rows::log_failure("directory not made private", r.error());
    }
  }
  TVR_TRY(db::Database conn, db::Database::open(path, {kBusyTimeoutMs, true}));
  // Before the first statement: SQLite gives its companions the mode of the file.
  tolvarine_core::base::harden_file(path);
  TVR_TRY_VOID(conn.exec("PRAGMA secure_delete = 1"));
  TVR_TRY_VOID(check_integrity_once(conn, path, local_only));

  // Unreadable, the version counts as 0: the one-time steps run again, and setting a bit
  // re-reads the version, so no other bit is lost.
  auto version = read_user_version(conn);
  if (!version) rows::log_failure("version unreadable", version.error());
  const std::uint32_t v = version ? *version : 0;
  if ((v & kCompactedBit) == 0) {
    auto done = conn.exec("VACUUM");
    if (done) done = add_version_bits(conn, kCompactedBit);
    if (!done) {
      logc::log("history free-page reclaim deferred, retrying next launch");
      logc::debug("history free-page reclaim: " + done.error().user_message());
    }
  }

  // SQLite's own message, as it stands: the open fails with it.
  TVR_TRY_VOID(apply_schema(conn));

  HistoryStore store(std::move(conn), local_only);
  if ((v & kMigratedBit) == 0 && store.run_name_binding_migration()) {
    // Unrecorded, the migration only runs once more.
    if (auto r = add_version_bits(store.db_, kMigratedBit); !r) {
      rows::log_failure("name-binding migration not recorded", r.error());
    }
  }
  store.backfill_mimes();
  store.seed_local_only_registry();
  return store;
}

// Deletes rows holding a sealed clip under a name that is not its own. Unjudgeable rows stay.
bool HistoryStore::run_name_binding_migration() {
  std::uint64_t scanned = 0, dropped = 0, unjudgeable = 0;
  std::vector<std::string> doomed;
  auto run = [&]() -> Result<void> {
    TVR_TRY(db::Statement st, db_.prepare("SELECT name, substr(raw, 1, ?1) FROM clips"));
    TVR_TRY_VOID(st.bind_int(1, kHeaderPrefixBytes));
    TVR_TRY_VOID(rows::for_each_row(st, [&](const db::Statement& s) -> Result<void> {
      TVR_TRY(std::string name, s.column_text(0));
      TVR_TRY(const std::string prefix, s.column_bytes(1));
      switch (fmtc::classify_stored_clip(name, as_bytes(prefix))) {
        case fmtc::NameBinding::Bound:
          break;
        case fmtc::NameBinding::Mismatched:
          doomed.push_back(std::move(name));
          break;
        case fmtc::NameBinding::Unreadable:
          ++unjudgeable;
          break;
      }
      ++scanned;
      return {};
    }));
    st.reset();  // the scan must not hold its read lock while the drops write
    TVR_TRY(db::Statement del, db_.prepare("DELETE FROM clips WHERE name = ?1"));
    for (const auto& n : doomed) {
      del.reset();
      TVR_TRY_VOID(del.bind_text(1, n));
      TVR_TRY_VOID(del.run());
      ++dropped;
    }
    return {};
  };
  const auto done = run();
  logc::log(fmt::format(
      "history name-binding migration: scanned {}, dropped {}, kept unjudgeable {}{}", scanned,
      dropped, unjudgeable, done ? "" : " (incomplete, retrying next launch)"));
  if (!done) rows::log_failure("name-binding migration stopped", done.error());
  return done.has_value();
}

// Rows whose header does not parse keep NULL and are looked at again at the next open.
void HistoryStore::backfill_mimes() {
  std::vector<std::pair<std::string, std::string>> found;
  auto scan = [&]() -> Result<void> {
    TVR_TRY(db::Statement st,
            db_.prepare("SELECT name, substr(raw, 1, 4096) FROM clips WHERE mime IS NULL"));
    return rows::for_each_row(st, [&](const db::Statement& s) -> Result<void> {
      auto name = s.column_text(0);
      auto prefix = s.column_bytes(1);
      TVR_TRY(const bool ok, rows::readable(name, prefix));
      if (ok) found.emplace_back(std::move(*name), std::move(*prefix));
      return {};
    });
  };
  // A scan cut short still lets the rows read so far be filled in.
  if (auto r = scan(); !r) rows::log_failure("type backfill scan", r.error());

  std::size_t failed = 0;
  std::optional<Error> first;
  auto up = db_.prepare("UPDATE clips SET mime = ?2 WHERE name = ?1");
  for (const auto& row : found) {
    const std::string& name = row.first;  // clang 14 lets no lambda capture a structured binding
    auto mime = mime_of(row.second);
    if (!mime) continue;
    auto write = [&]() -> Result<void> {
      if (!up) return fail(up.error());
      up->reset();
      TVR_TRY_VOID(up->bind_text(1, name));
      TVR_TRY_VOID(up->bind_text(2, *mime));
      return up->run();
    }();
    if (!write) {
      ++failed;
      if (!first) first = std::move(write).error();
    }
  }
  if (first) rows::log_failure(fmt::format("type backfill: {} rows left untyped", failed), *first);
}

void HistoryStore::seed_local_only_registry() {
  std::vector<std::string> names;
  auto scan = [&]() -> Result<void> {
    TVR_TRY(db::Statement st, db_.prepare("SELECT name FROM clips WHERE local_only = 1"));
    return rows::for_each_row(st, [&](const db::Statement& s) -> Result<void> {
      auto name = s.column_text(0);
      TVR_TRY(const bool ok, rows::readable(name));
      if (ok) names.push_back(std::move(*name));
      return {};
    });
  };
  // The names read before a failure still count: each one keeps a clip from the peers.
  if (auto r = scan(); !r) rows::log_failure("local-only names not all read", r.error());
  if (!names.empty()) local_only_->add_all(names);
}

// ---- local-only registry ----

void LocalOnlyRegistry::add(std::string_view name) {
  std::lock_guard lock(mu_);
  names_.emplace(name);
}

void LocalOnlyRegistry::add_all(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  names_.insert(names.begin(), names.end());
}

void LocalOnlyRegistry::remove(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
  }
  std::lock_guard told(listeners_mu_);
  for (RemovalListener* l : listeners_) l->row_removed(name);
}

void LocalOnlyRegistry::remove_all(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(mu_);
    for (const auto& n : names) names_.erase(n);
  }
  std::lock_guard told(listeners_mu_);
  for (RemovalListener* l : listeners_) {
    for (const auto& n : names) l->row_removed(n);
  }
}

void LocalOnlyRegistry::clear() {
  {
    std::lock_guard lock(mu_);
    names_.clear();
  }
  std::lock_guard told(listeners_mu_);
  for (RemovalListener* l : listeners_) l->all_rows_removed();
}

void LocalOnlyRegistry::listen(RemovalListener& listener) {
  std::lock_guard lock(listeners_mu_);
  if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) {
    listeners_.push_back(&listener);
  }
}

void LocalOnlyRegistry::drop_listener(RemovalListener& listener) {
  std::lock_guard lock(listeners_mu_);
  std::erase(listeners_, &listener);
}

bool LocalOnlyRegistry::integrity_checked(std::uint64_t dev, std::uint64_t ino) const {
  std::lock_guard lock(mu_);
  return checked_files_.count({dev, ino}) != 0;
}

void LocalOnlyRegistry::note_integrity_checked(std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(mu_);
  checked_files_.emplace(dev, ino);
}

std::uint64_t LocalOnlyRegistry::integrity_checks() const {
  std::lock_guard lock(mu_);
  return integrity_checks_;
}

void LocalOnlyRegistry::count_integrity_check() {
  std::lock_guard lock(mu_);
  ++integrity_checks_;
}

bool LocalOnlyRegistry::is_local_only(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.find(name) != names_.end();
}

std::size_t LocalOnlyRegistry::size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

std::vector<std::string> LocalOnlyRegistry::retain_syncable(
    const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    if (names_.find(n) == names_.end()) out.push_back(n);
  }
  return out;
}

}  // namespace tolvarine_desktop::history
