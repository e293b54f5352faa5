// The usage figures: "usage.db", one row per device, UTC day, category, transport and direction
// counting the items and bytes moved, this device's own rows beside the ones its peers sent.
// The application holds one `UsageStore` behind one mutex (`SharedUsageStore`) and every use of
// it happens under that lock, on any thread. Reads fail with SQLite's error (`Case::Database`);
// the disabled store (no connection) takes every write and reads empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "settings/app_paths.hpp"
#include "sync_loop/locked.hpp"

namespace tolvarine_desktop::usage {

using tolvarine_core::Error;
using tolvarine_core::Result;

inline constexpr const char* kUsageFileName = "usage.db";

// "usage.db" in the local data directory; none when the platform names no such directory.
std::optional<std::filesystem::path> usage_db(const settings::AppPaths& paths);

// The UTC date of a Unix time in whole seconds as year * 10000 + month * 100 + day, so that
// 21 September 2026 is 20260921. Not contiguous: compare only with == and >=.
std::int64_t day_number(std::uint64_t unix_secs);
// The day number `days` days before `now_secs`, stopping at the epoch (19700101).
std::int64_t day_number_back(std::uint64_t now_secs, std::uint64_t days);

// One row as the table holds it. The counts are unsigned here and signed in SQLite.
struct UsageRow {
  std::string device_id;
  std::int64_t day = 0;
  std::string category;
  std::string transport;
  std::string direction;  // "out" or "in"
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  std::uint64_t reported_at = 0;  // Unix seconds of the row's last change on its own device
  bool operator==(const UsageRow&) const = default;
};

// One rolled-up group.
struct AggRow {
  std::string category;
  std::string transport;
  std::string direction;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  bool operator==(const AggRow&) const = default;
};

// One device's totals over a window.
struct DeviceAgg {
  std::string device_id;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  bool operator==(const DeviceAgg&) const = default;
};

struct Rollup {
  std::vector<AggRow> groups;
  std::vector<DeviceAgg> devices;  // empty unless peers were asked for
};

class UsageStore {
 public:
  // Makes the directory and the file (with its companions) private, failures ignored, opens or
  // creates the file and runs the schema batch, which changes nothing on an existing file.
  static Result<UsageStore> open(const std::filesystem::path& path);
  // The same schema in SQLite's ":memory:": counts of this run only.
  static Result<UsageStore> open_in_memory();
  // No connection.
  static UsageStore disabled() { return UsageStore(); }

  UsageStore() = default;  // the disabled store
  UsageStore(UsageStore&&) noexcept = default;
  UsageStore& operator=(UsageStore&&) noexcept = default;
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  bool is_disabled() const { return !db_.is_open(); }

  // This device's rows not yet reported to the account service.
  Result<std::vector<UsageRow>> dirty_rows(std::string_view device_id);
  // This device's rows dated `first_day` or later, reported or not.
  Result<std::vector<UsageRow>> own_rows(std::string_view device_id, std::int64_t first_day);
  // How many other devices ever sent rows, whatever their dates.
  Result<std::uint64_t> known_peer_count(std::string_view device_id);
  // The groups of rows dated `since_day` or later: this device's alone, or with `include_peers`
  // every device's, and then each device's bytes out and in as well. In SQLite's order.
  Result<Rollup> rollup(bool include_peers, std::int64_t since_day);

  // The prepared statement of `sql` (fixed text, never outside input), kept for the life of the
  // connection and reset, ready to bind and run: the writers bring their own statements. Fails
  // on the disabled store.
  Result<db::Statement*> statement(std::string_view sql);
  // One transaction around a batch of writes, so that a batch costs one sync to disk.
  Result<db::Transaction> begin();

 private:
  explicit UsageStore(db::Database db) : db_(std::move(db)) {}
  static Result<UsageStore> with_schema(db::Database db);

  db::Database db_;
  // After the connection, so that they are finalised before it closes.
  std::map<std::string, db::Statement, std::less<>> statements_;
};

// The one store and its one lock. Replacing the store (`set`) closes the old one's file before
// it returns.
using SharedUsageStore = sync_loop::Locked<UsageStore>;

// What the start-up opens the store with (tests hand in failing ones).
struct StoreOpeners {
  std::function<Result<UsageStore>(const std::filesystem::path&)> file = &UsageStore::open;
  std::function<Result<UsageStore>()> memory = &UsageStore::open_in_memory;
};

// The store of this run: the file at `path`; else, after "warn: open usage.db failed (...);
// using in-memory usage store", one in memory; else, after "warn: in-memory usage store failed
// (...); usage disabled", the disabled store. Start-up never stops for it.
UsageStore open_for_startup(const std::optional<std::filesystem::path>& path,
                            const StoreOpeners& openers = {});

// The file again once a device reset emptied the data folder; the disabled store (and a log
// line) when it cannot be opened: no store in memory then.
UsageStore reopen_after_reset(const std::optional<std::filesystem::path>& path);

}  // namespace tolvarine_desktop::usage
