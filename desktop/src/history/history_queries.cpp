// The row operations of "history.db" (layout at the top of history_store.cpp). Every value
// reaches SQLite as a bound parameter; the statement texts are fixed.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "history/history_store.hpp"

namespace tolvarine_desktop::history {

namespace {

constexpr const char* kMetaColumns = "SELECT name, ts, pinned, saved_path, mime FROM clips";
constexpr const char* kNotDeleted =
    "NOT EXISTS (SELECT 1 FROM marker_events m WHERE m.name = clips.name AND m.kind = 'del')";

// SQLite reads a negative LIMIT as "no limit"; a huge unsigned count must not wrap to one.
std::int64_t as_i64(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// The first five columns must be name, ts, pinned, saved_path, mime.
std::optional<ClipMeta> row_to_meta(const db::Statement& st) {
  auto name = st.column_text(0);
  auto ts = st.column_int(1);
  auto pinned = st.column_int(2);
  auto saved = st.column_optional_text(3);
  auto mime = st.column_optional_text(4);
  if (!name || !ts || !pinned || !saved || !mime) return std::nullopt;
  return ClipMeta{std::move(*name), *ts < 0 ? 0 : static_cast<std::uint64_t>(*ts), *pinned != 0,
                  std::move(*saved), std::move(*mime)};
}

// Steps through every row, handing each to `on_row`; stops quietly at the first failure.
template <class F>
void for_each_row(db::Statement& st, F&& on_row) {
  while (true) {
    auto row = st.step();
    if (!row || !*row) return;
    on_row(st);
  }
}

std::vector<ClipMeta> read_metas(db::Statement& st) {
  std::vector<ClipMeta> out;
  for_each_row(st, [&](const db::Statement& s) {
    if (auto m = row_to_meta(s)) out.push_back(std::move(*m));
  });
  return out;
}

}  // namespace

void HistoryStore::insert_flagged(std::string_view name, std::int64_t ts, std::string_view raw,
                                  bool sensitive, bool local_only) {
  const auto mime = mime_of(raw);
  auto st = db_.prepare(
      "INSERT OR IGNORE INTO clips (name, ts, raw, mime, sensitive, local_only)\n"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st || !st->bind_text(1, name) || !st->bind_int(2, ts) || !st->bind_blob(3, raw)) return;
  if (!(mime ? st->bind_text(4, *mime) : st->bind_null(4))) return;
  if (!st->bind_int(5, sensitive ? 1 : 0) || !st->bind_int(6, local_only ? 1 : 0)) return;
  if (!st->run()) return;
  if (db_.changes() > 0 && local_only) local_only_registry().add(name);
}

void HistoryStore::set_saved_path(std::string_view name, std::string_view path) {
  auto st = db_.prepare("UPDATE clips SET saved_path = ?2 WHERE name = ?1");
  if (st && st->bind_text(1, name) && st->bind_text(2, path)) (void)st->run();
}

void HistoryStore::set_pinned(std::string_view name, bool pinned) {
  auto st = db_.prepare("UPDATE clips SET pinned = ?2 WHERE name = ?1");
  if (st && st->bind_text(1, name) && st->bind_int(2, pinned ? 1 : 0)) (void)st->run();
}

void HistoryStore::delete_clip(std::string_view name) {
  auto st = db_.prepare("DELETE FROM clips WHERE name = ?1");
  if (st && st->bind_text(1, name)) (void)st->run();
  local_only_registry().remove(name);
}

void HistoryStore::clear() {
  if (auto st = db_.prepare("DELETE FROM clips")) (void)st->run();
  local_only_registry().clear();
}

DbResult<std::optional<std::string>> HistoryStore::raw_by_name(std::string_view name) {
  TVR_TRY(db::Statement st, db_.prepare("SELECT raw FROM clips WHERE name = ?1"));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY(const bool row, st.step());
  if (!row) return std::optional<std::string>();
  TVR_TRY(std::string raw, st.column_bytes(0));
  return std::optional<std::string>(std::move(raw));
}

std::optional<ClipMeta> HistoryStore::meta_by_name(std::string_view name) {
  auto st = db_.prepare(std::string(kMetaColumns) + "\n WHERE name = ?1\n AND " + kNotDeleted);
  if (!st || !st->bind_text(1, name)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return row_to_meta(*st);
}

std::vector<ClipMeta> HistoryStore::load_meta(std::uint64_t limit) {
  auto st = db_.prepare(std::string(kMetaColumns) + " ORDER BY ts DESC LIMIT ?1");
  if (!st || !st->bind_int(1, as_i64(limit))) return {};
  auto out = read_metas(*st);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<ClipMeta> HistoryStore::page_before(const std::optional<PageCursor>& cursor,
                                                std::uint64_t limit) {
  if (cursor) {
    auto st = db_.prepare(std::string(kMetaColumns) +
                          "\n WHERE (ts < ?1 OR (ts = ?1 AND name < ?2)) AND " + kNotDeleted +
                          "\n ORDER BY ts DESC, name DESC LIMIT ?3");
    if (!st || !st->bind_int(1, cursor->ts) || !st->bind_text(2, cursor->name) ||
        !st->bind_int(3, as_i64(limit))) {
      return {};
    }
    return read_metas(*st);
  }
  auto st = db_.prepare(std::string(kMetaColumns) + "\n WHERE " + kNotDeleted +
                        "\n ORDER BY ts DESC, name DESC LIMIT ?1");
  if (!st || !st->bind_int(1, as_i64(limit))) return {};
  return read_metas(*st);
}

std::vector<std::pair<ClipMeta, std::string>> HistoryStore::text_page(std::uint64_t limit,
                                                                      std::uint64_t offset) {
  auto st = db_.prepare(
      "SELECT name, ts, pinned, saved_path, mime, raw FROM clips\n"
      " WHERE mime LIKE 'text/%'\n"
      " ORDER BY ts DESC, name DESC LIMIT ?1 OFFSET ?2");
  if (!st || !st->bind_int(1, as_i64(limit)) || !st->bind_int(2, as_i64(offset))) return {};
  std::vector<std::pair<ClipMeta, std::string>> out;
  for_each_row(*st, [&](const db::Statement& s) {
    auto meta = row_to_meta(s);
    auto raw = s.column_bytes(5);
    if (meta && raw) out.emplace_back(std::move(*meta), std::move(*raw));
  });
  return out;
}

std::uint64_t HistoryStore::total_bytes() {
  auto st = db_.prepare("SELECT COALESCE(SUM(LENGTH(raw)), 0) FROM clips");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  auto n = st->column_int(0);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::vector<SeedEntry> HistoryStore::load_for_seed(std::uint64_t limit) {
  std::vector<SeedEntry> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const db::Statement& s) {
    auto name = s.column_text(0);
    auto raw = s.column_bytes(1);
    auto pinned = s.column_int(2);
    if (!name || !raw || !pinned || seen.count(*name) != 0) return;
    seen.insert(*name);
    out.push_back(SeedEntry{std::move(*name), std::move(*raw), *pinned != 0});
  };
  if (auto st = db_.prepare(
          "SELECT name, raw, pinned FROM clips\n WHERE local_only = 0 ORDER BY ts DESC LIMIT ?1")) {
    if (st->bind_int(1, as_i64(limit))) for_each_row(*st, take);
  }
  if (auto st =
          db_.prepare("SELECT name, raw, pinned FROM clips WHERE pinned = 1 AND local_only = 0")) {
    for_each_row(*st, take);
  }
  return out;
}

bool HistoryStore::record_marker(std::string_view name, std::string_view kind, std::int64_t ts_ms) {
  bool news = true;
  if (auto st = db_.prepare("SELECT kind, ts_ms FROM marker_events WHERE name = ?1");
      st && st->bind_text(1, name)) {
    auto row = st->step();
    if (row && *row) {
      auto stored_kind = st->column_text(0);
      auto stored_ts = st->column_int(1);
      if (stored_kind && stored_ts) {
        // A delete is final; otherwise only a strictly newer marker (or a delete) wins.
        if (*stored_kind == "del") {
          news = false;
        } else {
          news = kind == "del" || ts_ms > *stored_ts;
        }
      }
    }
  }
  if (!news) return false;
  auto up = db_.prepare(
      "INSERT INTO marker_events (name, kind, ts_ms) VALUES (?1, ?2, ?3)\n"
      " ON CONFLICT(name) DO UPDATE SET kind = excluded.kind, ts_ms = excluded.ts_ms");
  if (up && up->bind_text(1, name) && up->bind_text(2, kind) && up->bind_int(3, ts_ms)) {
    (void)up->run();
  }
  return true;
}

std::vector<MarkerRecord> HistoryStore::marker_window(std::uint64_t now_ms) {
  const std::uint64_t cutoff = now_ms < kMarkerLifetimeMs ? 0 : now_ms - kMarkerLifetimeMs;
  if (auto st = db_.prepare("DELETE FROM marker_events WHERE ts_ms < ?1");
      st && st->bind_int(1, as_i64(cutoff))) {
    (void)st->run();
  }
  std::vector<MarkerRecord> out;
  auto st = db_.prepare("SELECT name, kind, ts_ms FROM marker_events WHERE ts_ms >= ?1");
  if (!st || !st->bind_int(1, as_i64(cutoff))) return out;
  for_each_row(*st, [&](const db::Statement& s) {
    auto name = s.column_text(0);
    auto kind = s.column_text(1);
    auto ts = s.column_int(2);
    if (name && kind && ts) out.push_back(MarkerRecord{std::move(*name), std::move(*kind), *ts});
  });
  return out;
}

}  // namespace tolvarine_desktop::history
