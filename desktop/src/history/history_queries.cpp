// The row operations of "history.db" (layout at the top of history_store.cpp). Every value
// reaches SQLite as a bound parameter; the statement texts are fixed.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "history/history_store.hpp"
#include "history/rows.hpp"

namespace tolvarine_desktop::history {

namespace {

using rows::as_i64;

constexpr const char* kMetaColumns = "SELECT name, ts, pinned, saved_path, mime FROM clips";
constexpr const char* kNotDeleted =
    "NOT EXISTS (SELECT 1 FROM marker_events m WHERE m.name = clips.name AND m.kind = 'del')";

// `row_to_meta` for a caller that has read the name already; it is moved into the summary, and
// left where it is when there is none.
Result<std::optional<ClipMeta>> row_to_meta_named(const db::Statement& st, std::string& name) {
  auto ts = st.column_int(1);
  auto pinned = st.column_int(2);
  auto saved = st.column_optional_text(3);
  auto mime = st.column_optional_text(4);
  TVR_TRY(const bool ok, rows::readable(ts, pinned, saved, mime));
  if (!ok) return std::optional<ClipMeta>();
  return std::optional<ClipMeta>(ClipMeta{std::move(name),
                                          *ts < 0 ? 0 : static_cast<std::uint64_t>(*ts),
                                          *pinned != 0, std::move(*saved), std::move(*mime)});
}

// The first five columns must be name, ts, pinned, saved_path, mime. Nothing when the row is to be
// skipped.
Result<std::optional<ClipMeta>> row_to_meta(const db::Statement& st) {
  auto name = st.column_text(0);
  if (!name) {
    TVR_TRY_VOID(rows::readable(name, st.column_int(1), st.column_int(2),
                                st.column_optional_text(3), st.column_optional_text(4)));
    return std::optional<ClipMeta>();
  }
  return row_to_meta_named(st, *name);
}

Result<std::vector<ClipMeta>> read_metas(db::Statement& st) {
  std::vector<ClipMeta> out;
  auto take = [&](const db::Statement& s) -> Result<void> {
    TVR_TRY(auto meta, row_to_meta(s));
    if (meta) out.push_back(std::move(*meta));
    return {};
  };
  TVR_TRY_VOID(rows::for_each_row(st, take));
  return out;
}

Result<void> run_named(db::Database& db, const char* sql, std::string_view name) {
  TVR_TRY(db::Statement st, db.prepare(sql));
  TVR_TRY_VOID(st.bind_text(1, name));
  return st.run();
}

}  // namespace

Result<void> HistoryStore::insert_flagged(const NewClip& clip) {
  const auto mime = mime_of(clip.raw);
  TVR_TRY(db::Statement st,
          db_.prepare("INSERT OR IGNORE INTO clips (name, ts, raw, mime, sensitive, local_only)\n"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TVR_TRY_VOID(st.bind_text(1, clip.name));
  TVR_TRY_VOID(st.bind_int(2, clip.ts));
  TVR_TRY_VOID(st.bind_blob(3, clip.raw));
  TVR_TRY_VOID(mime ? st.bind_text(4, *mime) : st.bind_null(4));
  TVR_TRY_VOID(st.bind_int(5, clip.sensitive ? 1 : 0));
  TVR_TRY_VOID(st.bind_int(6, clip.local_only ? 1 : 0));
  TVR_TRY_VOID(st.run());
  if (db_.changes() > 0 && clip.local_only) local_only_->add(clip.name);
  return {};
}

Result<void> HistoryStore::set_saved_path(std::string_view name, std::string_view path) {
  TVR_TRY(db::Statement st, db_.prepare("UPDATE clips SET saved_path = ?2 WHERE name = ?1"));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY_VOID(st.bind_text(2, path));
  return st.run();
}

Result<void> HistoryStore::set_pinned(std::string_view name, bool pinned) {
  TVR_TRY(db::Statement st, db_.prepare("UPDATE clips SET pinned = ?2 WHERE name = ?1"));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY_VOID(st.bind_int(2, pinned ? 1 : 0));
  return st.run();
}

Result<void> HistoryStore::delete_clip(std::string_view name) {
  auto done = run_named(db_, "DELETE FROM clips WHERE name = ?1", name);
  local_only_->remove(name);
  return done;
}

Result<void> HistoryStore::clear() {
  auto done = db_.exec("DELETE FROM clips");
  local_only_->clear();
  return done;
}

Result<std::optional<std::string>> HistoryStore::raw_by_name(std::string_view name) {
  TVR_TRY(db::Statement st, db_.prepare("SELECT raw FROM clips WHERE name = ?1"));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY(const bool row, st.step());
  if (!row) return std::optional<std::string>();
  TVR_TRY(std::string raw, st.column_bytes(0));
  return std::optional<std::string>(std::move(raw));
}

Result<std::optional<ClipMeta>> HistoryStore::meta_by_name(std::string_view name) {
  TVR_TRY(db::Statement st,
          db_.prepare(std::string(kMetaColumns) + "\n WHERE name = ?1\n AND " + kNotDeleted));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY(const bool row, st.step());
  if (!row) return std::optional<ClipMeta>();
  return row_to_meta(st);
}

Result<std::vector<ClipMeta>> HistoryStore::load_meta(std::uint64_t limit) {
  TVR_TRY(db::Statement st, db_.prepare(std::string(kMetaColumns) + " ORDER BY ts DESC LIMIT ?1"));
  TVR_TRY_VOID(st.bind_int(1, as_i64(limit)));
  TVR_TRY(auto out, read_metas(st));
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<ClipMeta>> HistoryStore::page_before(const std::optional<PageCursor>& cursor,
                                                        std::uint64_t limit,
                                                        PrivateRows private_rows) {
  const std::string hidden =
      private_rows == PrivateRows::Hidden ? " AND sensitive = 0 AND local_only = 0" : "";
  if (cursor) {
    TVR_TRY(db::Statement st,
            db_.prepare(std::string(kMetaColumns) +
                        "\n WHERE (ts < ?1 OR (ts = ?1 AND name < ?2)) AND " + kNotDeleted +
                        hidden + "\n ORDER BY ts DESC, name DESC LIMIT ?3"));
    TVR_TRY_VOID(st.bind_int(1, cursor->ts));
    TVR_TRY_VOID(st.bind_text(2, cursor->name));
    TVR_TRY_VOID(st.bind_int(3, as_i64(limit)));
    return read_metas(st);
  }
  TVR_TRY(db::Statement st, db_.prepare(std::string(kMetaColumns) + "\n WHERE " + kNotDeleted +
                                        hidden + "\n ORDER BY ts DESC, name DESC LIMIT ?1"));
  TVR_TRY_VOID(st.bind_int(1, as_i64(limit)));
  return read_metas(st);
}

Result<std::optional<bool>> HistoryStore::is_private(std::string_view name) {
  TVR_TRY(db::Statement st,
          db_.prepare("SELECT sensitive != 0 OR local_only != 0 FROM clips WHERE name = ?1"));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY(const bool row, st.step());
  if (!row) return std::optional<bool>();
  TVR_TRY(const std::int64_t flagged, st.column_int(0));
  return std::optional<bool>(flagged != 0);
}

Result<std::vector<std::pair<ClipMeta, std::string>>> HistoryStore::text_page(
    std::uint64_t limit, std::uint64_t offset) {
  TVR_TRY(db::Statement st,
          db_.prepare("SELECT name, ts, pinned, saved_path, mime, raw FROM clips\n"
                      " WHERE mime LIKE 'text/%'\n"
                      " ORDER BY ts DESC, name DESC LIMIT ?1 OFFSET ?2"));
  TVR_TRY_VOID(st.bind_int(1, as_i64(limit)));
  TVR_TRY_VOID(st.bind_int(2, as_i64(offset)));
  std::vector<std::pair<ClipMeta, std::string>> out;
  auto take = [&](const db::Statement& s) -> Result<void> {
    TVR_TRY(auto meta, row_to_meta(s));
    auto raw = s.column_bytes(5);
    TVR_TRY(const bool ok, rows::readable(raw));
    if (meta && ok) out.emplace_back(std::move(*meta), std::move(*raw));
    return {};
  };
  TVR_TRY_VOID(rows::for_each_row(st, take));
  return out;
}

Result<TextPage> HistoryStore::text_page_after(const std::optional<PageCursor>& after,
                                               std::uint64_t limit) {
  TVR_TRY(db::Statement st,
          db_.prepare(after ? "SELECT name, ts, pinned, saved_path, mime, raw FROM clips\n"
                              " WHERE mime LIKE 'text/%' AND (ts < ?2 OR (ts = ?2 AND name < ?3))\n"
                              " ORDER BY ts DESC, name DESC LIMIT ?1"
                            : "SELECT name, ts, pinned, saved_path, mime, raw FROM clips\n"
                              " WHERE mime LIKE 'text/%'\n"
                              " ORDER BY ts DESC, name DESC LIMIT ?1"));
  TVR_TRY_VOID(st.bind_int(1, as_i64(limit)));
  if (after) {
    TVR_TRY_VOID(st.bind_int(2, after->ts));
    TVR_TRY_VOID(st.bind_text(3, after->name));
  }
  TextPage page;
  auto take = [&](const db::Statement& s) -> Result<void> {
    ++page.stepped;
    // The stored time, not the normalised one: the next page must start right after this row.
    auto name = s.column_text(0);
    auto ts = s.column_int(1);
    if (name && ts) page.end = PageCursor{*ts, *name};
    TVR_TRY(auto meta, row_to_meta(s));
    auto raw = s.column_bytes(5);
    TVR_TRY(const bool ok, rows::readable(raw));
    if (meta && ok) page.rows.emplace_back(std::move(*meta), std::move(*raw));
    return {};
  };
  TVR_TRY_VOID(rows::for_each_row(st, take));
  return page;
}

namespace {

// Row ids asked for at once; the statement names this many parameters, unused ones stay NULL.
constexpr std::size_t kSealedBatch = 128;

std::string sealed_by_ids_sql() {
  std::string sql = "SELECT rowid, name, raw FROM clips WHERE rowid IN (";
  for (std::size_t i = 1; i <= kSealedBatch; ++i) sql += fmt::format("{}?{}", i > 1 ? "," : "", i);
  return sql + ")";
}

}  // namespace

TextRowReader HistoryStore::text_rows() {
  // SQLite's default of 2 MiB is less than 5,000 sealed texts take, so each search would read
  // every page from the file again. Only a larger memory use when it fails.
  if (auto r = db_.exec("PRAGMA cache_size = -8192"); !r) {
    rows::log_failure("page cache not enlarged", r.error());
  }
  return TextRowReader(db_);
}

namespace {

constexpr const char* kTextRowColumns =
    "SELECT name, ts, pinned, saved_path, mime, rowid,\n"
    "       typeof(raw) IN ('blob', 'text') FROM clips\n"
    " WHERE mime LIKE 'text/%'";
constexpr const char* kAfterCursor = " AND (ts < ?2 OR (ts = ?2 AND name < ?3))";

Result<db::Statement>* prepared(std::optional<Result<db::Statement>>& slot, db::Database& db,
                                const std::string& sql) {
  if (!slot || !*slot) slot.emplace(db.prepare(sql));
  return &*slot;
}

// A row as the page reads it; `row` is none when it is stepped over but not handed out. The
// name is held once: in the row's summary when there is one.
struct Stepped {
  std::int64_t ts = 0;
  std::string name;  // when `row` is none
  std::optional<TextRow> row;
  const std::string& key() const { return row ? row->meta.name : name; }
};

Result<Stepped> step_row(const db::Statement& s, std::string name, std::int64_t ts) {
  Stepped out{ts, std::move(name), std::nullopt};
  TVR_TRY(auto meta, row_to_meta_named(s, out.name));
  auto id = s.column_int(5);
  // A row whose bytes `text_page_after` could not read is left out here too.
  auto bytes_readable = s.column_int(6);
  TVR_TRY(const bool ok, rows::readable(id, bytes_readable));
  if (meta && ok && *bytes_readable != 0) {
    out.row = TextRow{*id, std::move(*meta), std::nullopt};
  } else if (meta) {
    out.name = std::move(meta->name);
  }
  return out;
}

}  // namespace

Result<TextRowPage> TextRowReader::page_after(const std::optional<PageCursor>& after,
                                              std::uint64_t limit) {
  if (limit == 0) return TextRowPage{};
  // SQLite sorting every page by name within a time costs it a temporary B-tree per page: the
  // rows come in index order, by time, and each time's rows are put in name order here. A page
  // thus reads on to the end of the time of its last row. Should a row hold a name or a time of
  // another type, whose order only SQLite knows, SQLite sorts that page after all.
  Result<db::Statement>* by_time = prepared(
      after ? by_time_next_ : by_time_first_, *db_,
      std::string(kTextRowColumns) + (after ? kAfterCursor : "") + "\n ORDER BY ts DESC");
  if (!*by_time) return tolvarine_core::fail(by_time->error());
  db::Statement& st = **by_time;
  st.reset();
  if (after) {
    TVR_TRY_VOID(st.bind_int(2, after->ts));
    TVR_TRY_VOID(st.bind_text(3, after->name));
  }
  std::vector<Stepped> read;
  read.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kSealedBatch)) + 1);
  bool sql_order = false;
  auto take = [&]() -> Result<void> {
    while (true) {
      TVR_TRY(const bool more, st.step());
      if (!more) return {};
      auto name = st.column_text(0);
      auto ts = st.column_int(1);
      if (!name || !ts) {
        TVR_TRY_VOID(rows::readable(name, ts));
        sql_order = true;
        return {};
      }
      if (read.size() >= limit && *ts != read.back().ts) return {};
      TVR_TRY(Stepped row, step_row(st, std::move(*name), *ts));
      read.push_back(std::move(row));
    }
  };
  auto done = take();
  st.reset();  // no read is held between pages
  TVR_TRY_VOID(std::move(done));
  if (sql_order) return sorted_page_after(after, limit);

  std::sort(read.begin(), read.end(), [](const Stepped& a, const Stepped& b) {
    return a.ts != b.ts ? a.ts > b.ts : a.key() > b.key();
  });
  if (read.size() > limit) read.resize(static_cast<std::size_t>(limit));
  TextRowPage page;
  page.stepped = read.size();
  if (!read.empty()) page.end = PageCursor{read.back().ts, read.back().key()};
  page.rows.reserve(read.size());
  for (Stepped& r : read) {
    if (r.row) page.rows.push_back(std::move(*r.row));
  }
  return page;
}

Result<TextRowPage> TextRowReader::sorted_page_after(const std::optional<PageCursor>& after,
                                                     std::uint64_t limit) {
  Result<db::Statement>* sorted = prepared(
      after ? sorted_next_ : sorted_first_, *db_,
      std::string(kTextRowColumns) + (after ? kAfterCursor : "") +
          "\n ORDER BY ts DESC, name DESC LIMIT ?1");
  if (!*sorted) return tolvarine_core::fail(sorted->error());
  db::Statement& st = **sorted;
  st.reset();
  TVR_TRY_VOID(st.bind_int(1, as_i64(limit)));
  if (after) {
    TVR_TRY_VOID(st.bind_int(2, after->ts));
    TVR_TRY_VOID(st.bind_text(3, after->name));
  }
  TextRowPage page;
  auto take = [&](const db::Statement& s) -> Result<void> {
    ++page.stepped;
    // The stored time, not the normalised one: the next page must start right after this row.
    auto name = s.column_text(0);
    auto ts = s.column_int(1);
    if (!name || !ts) {
      TVR_TRY_VOID(rows::readable(name, ts));
      return {};
    }
    page.end = PageCursor{*ts, *name};
    TVR_TRY(Stepped row, step_row(s, std::move(*name), *ts));
    if (row.row) page.rows.push_back(std::move(*row.row));
    return {};
  };
  auto done = rows::for_each_row(st, take);
  st.reset();
  TVR_TRY_VOID(std::move(done));
  return page;
}

Result<void> TextRowReader::read_sealed(std::vector<TextRow>& rows,
                                        std::span<const std::size_t> which) {
  if (!sealed_) {
    TVR_TRY(db::Statement st, db_->prepare(sealed_by_ids_sql()));
    sealed_.emplace(std::move(st));
  }
  db::Statement& st = *sealed_;
  for (std::size_t from = 0; from < which.size(); from += kSealedBatch) {
    const auto batch = which.subspan(from, std::min(kSealedBatch, which.size() - from));
    st.reset();
    for (std::size_t i = 0; i < kSealedBatch; ++i) {
      const int param = static_cast<int>(i + 1);
      if (i < batch.size()) {
        TVR_TRY_VOID(st.bind_int(param, rows[batch[i]].id));
      } else {
        TVR_TRY_VOID(st.bind_null(param));
      }
    }
    auto take = [&](const db::Statement& s) -> Result<void> {
      auto id = s.column_int(0);
      auto name = s.column_text(1);
      auto raw = s.column_bytes(2);
      TVR_TRY(const bool ok, rows::readable(id, name, raw));
      if (!ok) return {};
      for (const std::size_t i : batch) {
        if (rows[i].id == *id && rows[i].meta.name == *name) rows[i].sealed = std::move(*raw);
      }
      return {};
    };
    auto done = rows::for_each_row(st, take);
    st.reset();
    TVR_TRY_VOID(std::move(done));
  }
  return {};
}

Result<std::optional<std::string>> TextRowReader::raw_by_name(std::string_view name) {
  Result<db::Statement>* by_name =
      prepared(by_name_, *db_, "SELECT raw FROM clips WHERE name = ?1");
  if (!*by_name) return tolvarine_core::fail(by_name->error());
  db::Statement& st = **by_name;
  st.reset();
  auto read = [&]() -> Result<std::optional<std::string>> {
    TVR_TRY_VOID(st.bind_text(1, name));
    TVR_TRY(const bool row, st.step());
    if (!row) return std::optional<std::string>();
    TVR_TRY(std::string raw, st.column_bytes(0));
    return std::optional<std::string>(std::move(raw));
  };
  auto raw = read();
  st.reset();
  return raw;
}

Result<std::uint64_t> HistoryStore::total_bytes() {
  TVR_TRY(db::Statement st, db_.prepare("SELECT COALESCE(SUM(LENGTH(raw)), 0) FROM clips"));
  TVR_TRY(const bool row, st.step());
  if (!row) return std::uint64_t{0};
  TVR_TRY(const std::int64_t n, st.column_int(0));
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

SeedLoad HistoryStore::load_for_seed(std::uint64_t limit) {
  SeedLoad load;
  std::unordered_set<std::string> seen;
  auto take = [&](const db::Statement& s) -> Result<void> {
    auto name = s.column_text(0);
    auto raw = s.column_bytes(1);
    auto pinned = s.column_int(2);
    TVR_TRY(const bool ok, rows::readable(name, raw, pinned));
    if (!ok || !seen.insert(*name).second) return {};
    load.entries.push_back(SeedEntry{std::move(*name), std::move(*raw), *pinned != 0});
    return {};
  };
  auto newest = [&]() -> Result<void> {
    TVR_TRY(db::Statement st, db_.prepare("SELECT name, raw, pinned FROM clips\n"
                                          " WHERE local_only = 0 ORDER BY ts DESC LIMIT ?1"));
    TVR_TRY_VOID(st.bind_int(1, as_i64(limit)));
    return rows::for_each_row(st, take);
  };
  auto pinned = [&]() -> Result<void> {
    TVR_TRY(db::Statement st,
            db_.prepare("SELECT name, raw, pinned FROM clips WHERE pinned = 1 AND local_only = 0"));
    return rows::for_each_row(st, take);
  };
  // Each read counts on its own: the pinned clips still go out when the newest could not be read.
  if (auto r = newest(); !r) {
    rows::log_failure("seed: newest clips not read", r.error());
    load.error = std::move(r).error();
  }
  if (auto r = pinned(); !r) {
    rows::log_failure("seed: pinned clips not read", r.error());
    if (!load.error) load.error = std::move(r).error();
  }
  return load;
}

MarkerOutcome HistoryStore::record_marker(std::string_view name, std::string_view kind,
                                          std::int64_t ts_ms) {
  auto stored = [&]() -> Result<std::optional<std::pair<std::string, std::int64_t>>> {
    TVR_TRY(db::Statement st, db_.prepare("SELECT kind, ts_ms FROM marker_events WHERE name = ?1"));
    TVR_TRY_VOID(st.bind_text(1, name));
    TVR_TRY(const bool row, st.step());
    if (!row) return std::optional<std::pair<std::string, std::int64_t>>();
    TVR_TRY(std::string stored_kind, st.column_text(0));
    TVR_TRY(const std::int64_t stored_ts, st.column_int(1));
    return std::optional(std::pair(std::move(stored_kind), stored_ts));
  }();
  if (!stored) {
    rows::log_failure(fmt::format("stored marker of {} not read", name), stored.error());
  } else if (*stored) {
    const auto& [stored_kind, stored_ts] = **stored;
    // A delete is final; otherwise only a strictly newer marker (or a delete) wins.
    if (stored_kind == "del") return MarkerOutcome{false, std::nullopt};
    if (kind != "del" && ts_ms <= stored_ts) return MarkerOutcome{false, std::nullopt};
  }
  auto written = [&]() -> Result<void> {
    TVR_TRY(db::Statement up,
            db_.prepare("INSERT INTO marker_events (name, kind, ts_ms) VALUES (?1, ?2, ?3)\n"
                        " ON CONFLICT(name) DO UPDATE SET kind = excluded.kind, ts_ms = "
                        "excluded.ts_ms"));
    TVR_TRY_VOID(up.bind_text(1, name));
    TVR_TRY_VOID(up.bind_text(2, kind));
    TVR_TRY_VOID(up.bind_int(3, ts_ms));
    return up.run();
  }();
  if (!written) {
    rows::log_failure(fmt::format("\"{}\" marker of {} not stored", kind, name), written.error());
    return MarkerOutcome{true, std::move(written).error()};
  }
  return MarkerOutcome{true, std::nullopt};
}

Result<std::vector<MarkerRecord>> HistoryStore::marker_window(std::uint64_t now_ms) {
  const std::uint64_t cutoff = now_ms < kMarkerLifetimeMs ? 0 : now_ms - kMarkerLifetimeMs;
  // The read below leaves out expired markers anyway; unexpired, they only take room.
  auto expired = [&]() -> Result<void> {
    TVR_TRY(db::Statement st, db_.prepare("DELETE FROM marker_events WHERE ts_ms < ?1"));
    TVR_TRY_VOID(st.bind_int(1, as_i64(cutoff)));
    return st.run();
  }();
  if (!expired) rows::log_failure("expired markers not forgotten", expired.error());

  TVR_TRY(db::Statement st,
          db_.prepare("SELECT name, kind, ts_ms FROM marker_events WHERE ts_ms >= ?1"));
  TVR_TRY_VOID(st.bind_int(1, as_i64(cutoff)));
  std::vector<MarkerRecord> out;
  auto take = [&](const db::Statement& s) -> Result<void> {
    auto name = s.column_text(0);
    auto kind = s.column_text(1);
    auto ts = s.column_int(2);
    TVR_TRY(const bool ok, rows::readable(name, kind, ts));
    if (ok) out.push_back(MarkerRecord{std::move(*name), std::move(*kind), *ts});
    return {};
  };
  TVR_TRY_VOID(rows::for_each_row(st, take));
  return out;
}

}  // namespace tolvarine_desktop::history
