// The clipboard history: one SQLite file, "history.db", holding every sealed clip this device
// captured or received, its flags and the pin/unpin/delete markers exchanged on the LAN.
// A `HistoryStore` owns one connection and is used by one thread at a time; several stores may
// be open on the same file, and all of them share the file's `LocalOnlyRegistry`. Every
// operation reports its failure (`Case::Database`, SQLite's code and message); where an
// operation goes on past a failed step (`record_marker`, `prune_bounded`, `load_for_seed`), it
// logs the step and says so in its outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::history {

using tolvarine_core::Error;
using tolvarine_core::Result;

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
  bool operator==(const SeedEntry&) const = default;
};

// The seed and, when one of its two reads failed (the other still counts), that read's error.
struct [[nodiscard]] SeedLoad {
  std::vector<SeedEntry> entries;
  std::optional<Error> error;
};

// A clip to record. The views must outlive the call only.
struct NewClip {
  std::string_view name;
  std::int64_t ts = 0;  // Unix ms at which this device recorded it
  std::string_view raw;
  bool sensitive = false;
  bool local_only = false;  // never offered to other devices
};

// Whether a marker was news (act on it and pass it on) and, when it was but could not be
// stored, why. A delete that is news is news even unstored: it must still reach the peers.
struct [[nodiscard]] MarkerOutcome {
  bool news = false;
  std::optional<Error> write_error;
};

// Keyset position: the `ts` and `name` of the last row of the previous page.
struct PageCursor {
  std::int64_t ts = 0;
  std::string name;
};

// Whether a read keeps the private rows (marked sensitive or local-only), which nothing but
// this device's own windows may show.
enum class PrivateRows : std::uint8_t { Kept, Hidden };

// A page of text rows with their sealed bytes. `stepped` counts the rows read, skipped ones
// too, so that fewer than asked means the end; `end` is where the next page starts.
struct TextPage {
  std::vector<std::pair<ClipMeta, std::string>> rows;
  std::uint64_t stepped = 0;
  std::optional<PageCursor> end;
};

// A text row as a search page gives it: its summary, the id by which its sealed bytes are read
// and, once read, those bytes.
struct TextRow {
  std::int64_t id = 0;
  ClipMeta meta;
  std::optional<std::string> sealed;
};

struct TextRowPage {
  std::vector<TextRow> rows;
  std::uint64_t stepped = 0;  // as in `TextPage`
  std::optional<PageCursor> end;
};

// The pages of `text_page_after` (the same rows in the same order) for a reader that already
// holds the texts of most rows: a page brings the rows' summaries only, and the sealed bytes
// are read afterwards for the rows that need them. Its statements are prepared once and hold
// no read between calls. It uses the store's connection and must not outlive the store.
class TextRowReader {
 public:
  Result<TextRowPage> page_after(const std::optional<PageCursor>& after, std::uint64_t limit);
  // Reads the sealed bytes of `rows[i]` for each i of `which`. A row that is gone, whose id now
  // holds another name, or whose bytes are of another type, is left without them.
  Result<void> read_sealed(std::vector<TextRow>& rows, std::span<const std::size_t> which);
  // `HistoryStore::raw_by_name` with its statement kept for the next call.
  Result<std::optional<std::string>> raw_by_name(std::string_view name);

 private:
  friend class HistoryStore;
  explicit TextRowReader(db::Database& db) : db_(&db) {}

  Result<TextRowPage> sorted_page_after(const std::optional<PageCursor>& after,
                                        std::uint64_t limit);

  db::Database* db_;
  // Prepared on first use; a failed preparation is tried again on the next call.
  std::optional<Result<db::Statement>> by_time_first_;
  std::optional<Result<db::Statement>> by_time_next_;
  std::optional<Result<db::Statement>> sorted_first_;
  std::optional<Result<db::Statement>> sorted_next_;
  std::optional<db::Statement> sealed_;
  std::optional<Result<db::Statement>> by_name_;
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

// The names a prune pass deleted, and the first failed deletion when some row could not be
// deleted (that row stays, unreported, and is judged again next pass).
struct PruneOutcome {
  std::vector<std::string> deleted;
  std::optional<Error> delete_error;
};

// "history.db" in the local data directory; none when the platform names no such directory,
// and the history is then unavailable.
std::optional<std::filesystem::path> history_db_path(const settings::AppPaths& paths);

// The header's content type when the clip header in `bytes` (or a prefix of them) parses.
std::optional<std::string> mime_of(std::string_view bytes);

// Hears of every row that leaves a history file through a store (deleted, pruned or cleared,
// local-only or not), so that what was read from those rows can go with them. Called on the
// removing thread after the store's statement, under no lock of the registry's names.
class RemovalListener {
 public:
  virtual ~RemovalListener() = default;
  virtual void row_removed(std::string_view name) = 0;
  virtual void all_rows_removed() = 0;
};

// The names of the local-only rows of one history file that this process has seen, so that
// a clip can be refused to a peer without a query. Its owner (the application) creates one
// per history file, passes it to every `HistoryStore::open` of that file and keeps it alive
// longer than those stores; any thread may use it. Each call takes the lock once and does no
// database work under it. Since every store of the file reports its removals here, it also
// passes them on to its listeners.
class LocalOnlyRegistry {
 public:
  LocalOnlyRegistry() = default;
  LocalOnlyRegistry(const LocalOnlyRegistry&) = delete;
  LocalOnlyRegistry& operator=(const LocalOnlyRegistry&) = delete;

  void add(std::string_view name);
  void add_all(const std::vector<std::string>& names);
  void remove(std::string_view name);
  void remove_all(const std::vector<std::string>& names);
  void clear();
  bool is_local_only(std::string_view name) const;
  std::size_t size() const;
  // `names` without the local-only ones, in the given order.
  std::vector<std::string> retain_syncable(const std::vector<std::string>& names) const;

  // A listener hears every removal from now on until it is dropped; dropping waits for a call
  // to it in progress, so a listener may drop itself in its destructor.
  void listen(RemovalListener& listener);
  void drop_listener(RemovalListener& listener);

  // The files (device and inode) that passed SQLite's quick check in this process: later opens
  // of the same file skip it, as it reads the whole file. `integrity_checks` counts the checks
  // run through this registry.
  bool integrity_checked(std::uint64_t dev, std::uint64_t ino) const;
  void note_integrity_checked(std::uint64_t dev, std::uint64_t ino);
  std::uint64_t integrity_checks() const;
  void count_integrity_check();

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> checked_files_;
  std::uint64_t integrity_checks_ = 0;
  std::mutex listeners_mu_;  // taken after `mu_` is released, held while listeners run
  std::vector<RemovalListener*> listeners_;
};

class HistoryStore {
 public:
  // Opens (creating when missing), hardens and migrates the file, and adds its local-only
  // names to `local_only`, which the store then keeps up to date. Fails when the file cannot
  // be opened, `secure_delete` set or a schema step applied, and when the file fails SQLite's
  // quick check (`Database`, `SQLITE_CORRUPT` and SQLite's first finding; the file is left as
  // it is); the check runs once per file and registry (see `LocalOnlyRegistry`). The
  // compaction, the name-binding migration and the type backfill are retried at a later open
  // and logged.
  static Result<HistoryStore> open(const std::filesystem::path& path,
                                   LocalOnlyRegistry& local_only);

  HistoryStore(HistoryStore&&) noexcept = default;
  HistoryStore& operator=(HistoryStore&&) noexcept = default;
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Writes. An existing name keeps its row unchanged (and is not registered as local-only).
  Result<void> insert_flagged(const NewClip& clip);
  Result<void> set_saved_path(std::string_view name, std::string_view path);
  Result<void> set_pinned(std::string_view name, bool pinned);
  // Marker events stay. The registry forgets the name(s) even when the statement fails.
  Result<void> delete_clip(std::string_view name);
  Result<void> clear();

  // Reads. A row that another program wrote with a value of the wrong type is skipped.
  // `raw_by_name` ignores markers; nothing when there is no such row.
  Result<std::optional<std::string>> raw_by_name(std::string_view name);
  Result<std::optional<ClipMeta>> meta_by_name(std::string_view name);  // hides "del"-marked
  Result<std::vector<ClipMeta>> load_meta(std::uint64_t limit);  // newest `limit`, oldest first
  Result<std::vector<ClipMeta>> page_before(const std::optional<PageCursor>& cursor,
                                            std::uint64_t limit,  // hides "del"-marked rows
                                            PrivateRows private_rows = PrivateRows::Kept);
  // Whether the row is marked sensitive or local-only; none when there is no such row.
  Result<std::optional<bool>> is_private(std::string_view name);
  Result<std::vector<std::pair<ClipMeta, std::string>>> text_page(std::uint64_t limit,
                                                                  std::uint64_t offset);
  // The same rows in the same order, the page after `after` (none: the first page): it seeks
  // where the previous page ended instead of stepping over every row before it.
  Result<TextPage> text_page_after(const std::optional<PageCursor>& after, std::uint64_t limit);
  // Also gives the connection a page cache that holds what a search reads.
  TextRowReader text_rows();
  Result<std::uint64_t> total_bytes();
  SeedLoad load_for_seed(std::uint64_t limit);  // never a local-only row
  bool is_local_only(std::string_view name) const { return local_only_->is_local_only(name); }

  // Stores the marker when it is news (a "del" is final) and says whether it was. A failed
  // read counts as no stored marker; a failed write is logged and reported, the answer stands.
  MarkerOutcome record_marker(std::string_view name, std::string_view kind, std::int64_t ts_ms);
  // Forgets markers older than 30 days (a failure to do so is logged) and returns the rest.
  Result<std::vector<MarkerRecord>> marker_window(std::uint64_t now_ms);

  // Deletes the unpinned rows that break an age, count or byte bound. Fails only when the rows
  // cannot be read; a failed deletion is logged, leaves its row and is not listed.
  Result<PruneOutcome> prune_bounded(const PruneBounds& bounds);

 private:
  HistoryStore(db::Database db, LocalOnlyRegistry& local_only)
      : db_(std::move(db)), local_only_(&local_only) {}
  bool run_name_binding_migration();
  void backfill_mimes();
  void seed_local_only_registry();

  db::Database db_;
  LocalOnlyRegistry* local_only_;
};

}  // namespace tolvarine_desktop::history
