// "usage.db" layout (SQLite 3, mode 0600 with its companions, in a 0700 directory):
//
//   usage_daily(device_id   TEXT NOT NULL,    this device's id from the settings, or a peer's
//               day         INTEGER NOT NULL, UTC date as YYYYMMDD
//               category    TEXT NOT NULL,    "clipboard" | "filesend" | "foldersync"
//               transport   TEXT NOT NULL,    "lan", "folder", "webdav", "direct", "relay", ...
//               direction   TEXT NOT NULL,    "out" | "in"
//               bytes, count                  INTEGER NOT NULL DEFAULT 0, the day's totals
//               is_own      INTEGER NOT NULL DEFAULT 0, 1: recorded here, 0: sent by a peer
//               dirty       INTEGER NOT NULL DEFAULT 0, 1: own counts not yet reported
//               reported_at INTEGER NOT NULL DEFAULT 0, Unix seconds of the last change on the
//                                                        row's own device
//               PRIMARY KEY (device_id, day, category, transport, direction))
//   index usage_daily_day ON usage_daily(day)
//
// No version and no migration: every open runs the same batch, which leaves an existing table
// and index as they are. Rows are never deleted; a device reset removes the whole file.
#include "usage/usage_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::usage {

namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::fail;

constexpr std::uint64_t kSecsPerDay = 86'400;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS usage_daily (\n"
    "  device_id   TEXT NOT NULL,\n"
    "  day         INTEGER NOT NULL,\n"
    "  category    TEXT NOT NULL,\n"
    "  transport   TEXT NOT NULL,\n"
    "  direction   TEXT NOT NULL,\n"
    "  bytes       INTEGER NOT NULL DEFAULT 0,\n"
    "  count       INTEGER NOT NULL DEFAULT 0,\n"
    "  is_own      INTEGER NOT NULL DEFAULT 0,\n"
    "  dirty       INTEGER NOT NULL DEFAULT 0,\n"
    "  reported_at INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (device_id, day, category, transport, direction)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS usage_daily_day ON usage_daily(day);";

constexpr const char* kDirtyRows =
    "SELECT device_id, day, category, transport, direction, bytes, count, reported_at\n"
    "FROM usage_daily WHERE is_own = 1 AND dirty = 1 AND device_id = ?1";
constexpr const char* kOwnRows =
    "SELECT device_id, day, category, transport, direction, bytes, count, reported_at\n"
    "FROM usage_daily WHERE is_own = 1 AND device_id = ?1 AND day >= ?2";
constexpr const char* kKnownPeers =
    "SELECT COUNT(DISTINCT device_id) FROM usage_daily WHERE device_id != ?1";
// Sums saturate rather than fail: TOTAL adds in floating point (exact below 2^53) and the cast
// holds what is beyond the signed range at its largest value, where SUM would fail the whole
// rollup on one peer's absurd row.
constexpr const char* kRollupOwn =
    "SELECT category, transport, direction, CAST(TOTAL(bytes) AS INTEGER),\n"
    "CAST(TOTAL(count) AS INTEGER)\n"
    "FROM usage_daily WHERE day >= ?1 AND is_own = 1\n"
    "GROUP BY category, transport, direction";
constexpr const char* kRollupAll =
    "SELECT category, transport, direction, CAST(TOTAL(bytes) AS INTEGER),\n"
    "CAST(TOTAL(count) AS INTEGER)\n"
    "FROM usage_daily WHERE day >= ?1\n"
    "GROUP BY category, transport, direction";
constexpr const char* kPerDevice =
    "SELECT device_id,\n"
    "CAST(TOTAL(CASE WHEN direction = 'out' THEN bytes ELSE 0 END) AS INTEGER),\n"
    "CAST(TOTAL(CASE WHEN direction = 'in' THEN bytes ELSE 0 END) AS INTEGER)\n"
    "FROM usage_daily WHERE day >= ?1\n"
    "GROUP BY device_id";

// A cached statement goes back to its start when its user is done with it, so that no read
// stays open on the connection between uses.
class ResetAfter {
 public:
  explicit ResetAfter(db::Statement& st) : st_(st) {}
  ~ResetAfter() { st_.reset(); }
  ResetAfter(const ResetAfter&) = delete;
  ResetAfter& operator=(const ResetAfter&) = delete;

 private:
  db::Statement& st_;
};

// Signed in SQLite, unsigned in the records.
Result<std::uint64_t> column_u64(const db::Statement& st, int col) {
  TVR_TRY(const std::int64_t v, st.column_int(col));
  return static_cast<std::uint64_t>(v);
}

Result<std::vector<UsageRow>> read_rows(db::Statement& st) {
  std::vector<UsageRow> out;
  while (true) {
    TVR_TRY(const bool row, st.step());
    if (!row) return out;
    UsageRow r;
    TVR_TRY(r.device_id, st.column_text(0));
    TVR_TRY(r.day, st.column_int(1));
    TVR_TRY(r.category, st.column_text(2));
    TVR_TRY(r.transport, st.column_text(3));
    TVR_TRY(r.direction, st.column_text(4));
    TVR_TRY(r.bytes, column_u64(st, 5));
    TVR_TRY(r.count, column_u64(st, 6));
    TVR_TRY(r.reported_at, column_u64(st, 7));
    out.push_back(std::move(r));
  }
}

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's civil_from_days, for
// non-negative day counts), so that no range limit of <chrono>'s year applies.
std::int64_t civil_number(std::uint64_t days) {
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return static_cast<std::int64_t>(y * 10'000 + m * 100 + d);
}

}  // namespace

std::optional<std::filesystem::path> usage_db(const settings::AppPaths& paths) {
  auto dir = settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / kUsageFileName;
}

std::int64_t day_number(std::uint64_t unix_secs) {
  return civil_number(unix_secs / kSecsPerDay);
}

std::int64_t day_number_back(std::uint64_t now_secs, std::uint64_t days) {
  const std::uint64_t back = days > std::numeric_limits<std::uint64_t>::max() / kSecsPerDay
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : days * kSecsPerDay;
  return day_number(now_secs > back ? now_secs - back : 0);
}

Result<UsageStore> UsageStore::with_schema(db::Database db) {
  TVR_TRY_VOID(db.exec(kSchema));
  return UsageStore(std::move(db));
}

Result<UsageStore> UsageStore::open(const std::filesystem::path& path) {
  // A folder that cannot be made private still takes the file, which is made private below.
  if (path.has_parent_path())
    static_cast<void>(tolvarine_core::base::harden_dir(path.parent_path()));
  TVR_TRY(db::Database db, db::Database::open(path));
  // Before the first statement: SQLite gives its companions the mode of the file.
  tolvarine_core::base::harden_file(path);
  return with_schema(std::move(db));
}

Result<UsageStore> UsageStore::open_in_memory() {
  TVR_TRY(db::Database db, db::Database::open(":memory:"));
  return with_schema(std::move(db));
}

Result<db::Statement*> UsageStore::statement(std::string_view sql) {
  if (is_disabled()) return fail(Error::database(SQLITE_MISUSE, "usage store disabled"));
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    TVR_TRY(db::Statement st, db_.prepare(sql));
    it = statements_.emplace(std::string(sql), std::move(st)).first;
  }
  it->second.reset();
  return &it->second;
}

Result<db::Transaction> UsageStore::begin() {
  if (is_disabled()) return fail(Error::database(SQLITE_MISUSE, "usage store disabled"));
  return db::Transaction::begin(db_, db::Transaction::Mode::Immediate);
}

Result<std::vector<UsageRow>> UsageStore::dirty_rows(std::string_view device_id) {
  if (is_disabled()) return std::vector<UsageRow>{};
  TVR_TRY(db::Statement* const st, statement(kDirtyRows));
  const ResetAfter done(*st);
  TVR_TRY_VOID(st->bind_text(1, device_id));
  return read_rows(*st);
}

Result<std::vector<UsageRow>> UsageStore::own_rows(std::string_view device_id,
                                                   std::int64_t first_day) {
  if (is_disabled()) return std::vector<UsageRow>{};
  TVR_TRY(db::Statement* const st, statement(kOwnRows));
  const ResetAfter done(*st);
  TVR_TRY_VOID(st->bind_text(1, device_id));
  TVR_TRY_VOID(st->bind_int(2, first_day));
  return read_rows(*st);
}

Result<std::uint64_t> UsageStore::known_peer_count(std::string_view device_id) {
  if (is_disabled()) return std::uint64_t{0};
  TVR_TRY(db::Statement* const st, statement(kKnownPeers));
  const ResetAfter done(*st);
  TVR_TRY_VOID(st->bind_text(1, device_id));
  TVR_TRY(const bool row, st->step());
  if (!row) return std::uint64_t{0};
  return column_u64(*st, 0);
}

Result<Rollup> UsageStore::rollup(bool include_peers, std::int64_t since_day) {
  Rollup out;
  if (is_disabled()) return out;
  {
    TVR_TRY(db::Statement* const st, statement(include_peers ? kRollupAll : kRollupOwn));
    const ResetAfter done(*st);
    TVR_TRY_VOID(st->bind_int(1, since_day));
    while (true) {
      TVR_TRY(const bool row, st->step());
      if (!row) break;
      AggRow g;
      TVR_TRY(g.category, st->column_text(0));
      TVR_TRY(g.transport, st->column_text(1));
      TVR_TRY(g.direction, st->column_text(2));
      TVR_TRY(g.bytes, column_u64(*st, 3));
      TVR_TRY(g.count, column_u64(*st, 4));
      out.groups.push_back(std::move(g));
    }
  }
  if (!include_peers) return out;
  TVR_TRY(db::Statement* const st, statement(kPerDevice));
  const ResetAfter done(*st);
  TVR_TRY_VOID(st->bind_int(1, since_day));
  while (true) {
    TVR_TRY(const bool row, st->step());
    if (!row) break;
    DeviceAgg d;
    TVR_TRY(d.device_id, st->column_text(0));
    TVR_TRY(d.bytes_out, column_u64(*st, 1));
    TVR_TRY(d.bytes_in, column_u64(*st, 2));
    out.devices.push_back(std::move(d));
  }
  return out;
}

UsageStore open_for_startup(const std::optional<std::filesystem::path>& path,
                            const StoreOpeners& openers) {
  std::string why = "no data dir";
  if (path) {
    auto opened = openers.file(*path);
    if (opened) return std::move(*opened);
    why = opened.error().user_message();
  }
  log::log(fmt::format("warn: open usage.db failed ({}); using in-memory usage store", why));
  auto memory = openers.memory();
  if (memory) return std::move(*memory);
  log::log(fmt::format("warn: in-memory usage store failed ({}); usage disabled",
                       memory.error().user_message()));
  return UsageStore::disabled();
}

UsageStore reopen_after_reset(const std::optional<std::filesystem::path>& path) {
  if (!path) {
    log::log("warn: usage: no data dir after the reset; usage disabled");
    return UsageStore::disabled();
  }
  auto opened = UsageStore::open(*path);
  if (!opened) {
    log::log("warn: usage: reopening usage.db after the reset failed (" +
             opened.error().user_message() + "); usage disabled");
    return UsageStore::disabled();
  }
  return std::move(*opened);
}

}  // namespace tolvarine_desktop::usage
