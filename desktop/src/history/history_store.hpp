// The clipboard history: one SQLite file, "history.db", holding every sealed clip this device
// captured or received, its flags and the pin/unpin/delete markers exchanged on the LAN.
// A `HistoryStore` owns one connection and is used by one thread at a time; several stores may
// be open on the same file. Only `open` and `raw_by_name` report failures; the other operations
// drop a failed write and give an empty or absent result for a failed read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"

namespace tolvarine_desktop::history {

using db::DbError;
using db::DbResult;

inline constexpr const char* kHistoryFileName = "history.db";
inline constexpr int kBusyTimeoutMs = 5000;
// A clip's header line is read from this prefix only, never from the whole (possibly huge) blob.
inline constexpr std::int64_t kHeaderPrefixBytes = 4096;
inline constexpr std::uint64_t kMarkerLifetimeMs = 2'592'000'000;  // 30 days

// The history's summary of one row, without its bytes.
struct ClipMeta {
  std::string name;
  std::uint64_t ts = 0;  // Unix ms; a negative stored value reads as 0
  bool pinned = false;
  std::optional<std::string> saved_path;
  std::optional<std::string> mime;
  bool operator==(const ClipMeta&) const = default;
};

// A marker event as stored: kind is "pin", "unpin" or "del".
struct MarkerRecord {
  std::string name;
  std::string kind;
  std::int64_t ts_ms = 0;
  bool operator==(const MarkerRecord&) const = default;
};

struct SeedEntry {
  std::string name;
  std::string raw;
  bool pinned = false;
};

// Keyset position: the `ts` and `name` of the last row of the previous page.
struct PageCursor {
  std::int64_t ts = 0;
  std::string name;
};

// The bounds of one prune pass; 0 switches a rule off (see `prune_bounded`).
struct PruneBounds {
  std::uint64_t history_limit = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t media_max_age_ms = 0;
  std::uint64_t text_max_age_ms = 0;
  std::uint64_t sensitive_ttl_ms = 0;
  std::uint64_t now_ms = 0;
};

// "history.db" in the local data directory; none when the platform names no such directory,
// and the history is then unavailable.
std::optional<std::filesystem::path> history_db_path();

// The header's content type when the clip header in `bytes` (or a prefix of them) parses.
std::optional<std::string> mime_of(std::string_view bytes);

class HistoryStore {
 public:
  // Opens (creating when missing), hardens and migrates the file. Fails only when the file
  // cannot be opened or a table cannot be created; the error carries SQLite's message.
  static DbResult<HistoryStore> open(const std::filesystem::path& path);

  HistoryStore(HistoryStore&&) noexcept = default;
  HistoryStore& operator=(HistoryStore&&) noexcept = default;
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Writes; an existing name keeps its row unchanged.
  void insert_flagged(std::string_view name, std::int64_t ts, std::string_view raw, bool sensitive,
                      bool local_only);
  void set_saved_path(std::string_view name, std::string_view path);
  void set_pinned(std::string_view name, bool pinned);
  void delete_clip(std::string_view name);  // marker events stay
  void clear();                             // marker events stay

  // Reads. `raw_by_name` ignores markers; nothing when there is no such row.
  DbResult<std::optional<std::string>> raw_by_name(std::string_view name);
  std::optional<ClipMeta> meta_by_name(std::string_view name);  // hides "del"-marked rows
  std::vector<ClipMeta> load_meta(std::uint64_t limit);         // newest `limit`, oldest first
  std::vector<ClipMeta> page_before(const std::optional<PageCursor>& cursor,
                                    std::uint64_t limit);  // hides "del"-marked rows
  std::vector<std::pair<ClipMeta, std::string>> text_page(std::uint64_t limit,
                                                          std::uint64_t offset);
  std::uint64_t total_bytes();
  std::vector<SeedEntry> load_for_seed(std::uint64_t limit);  // never a local-only row

  // Stores the marker when it is news (a "del" is final) and says whether it was.
  bool record_marker(std::string_view name, std::string_view kind, std::int64_t ts_ms);
  // Forgets markers older than 30 days and returns the rest.
  std::vector<MarkerRecord> marker_window(std::uint64_t now_ms);

  // Deletes the unpinned rows that break an age, count or byte bound; returns the names deleted.
  std::vector<std::string> prune_bounded(const PruneBounds& bounds);

 private:
  explicit HistoryStore(db::Database db) : db_(std::move(db)) {}
  bool run_name_binding_migration();
  void backfill_mimes();
  void seed_local_only_registry();

  db::Database db_;
};

// The process-wide set of local-only clip names this process has seen. Each call takes the
// registry's lock once; no database work happens under it.
class LocalOnlyRegistry {
 public:
  void add(std::string_view name);
  void add_all(const std::vector<std::string>& names);
  void remove(std::string_view name);
  void remove_all(const std::vector<std::string>& names);
  void clear();
  bool contains(std::string_view name) const;
  std::size_t size() const;
  // `names` without those in the set, in the given order.
  std::vector<std::string> without_members(const std::vector<std::string>& names) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};
LocalOnlyRegistry& local_only_registry();

bool is_local_only(std::string_view name);
// `names` without the local-only ones, in the given order.
std::vector<std::string> retain_syncable(const std::vector<std::string>& names);

}  // namespace tolvarine_desktop::history
