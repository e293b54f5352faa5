// Pruning of "history.db" (layout at the top of history_store.cpp): one metadata scan without
// the clip bytes, then one primary-key delete per doomed row. Pinned rows are never deleted.
#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "history/history_store.hpp"
#include "history/rows.hpp"

namespace tolvarine_desktop::history {

namespace {

// What the three limits need to know of a row, without its clip bytes. Deletion goes by `name`,
// and `ts` is in milliseconds like the bounds it is compared with.
struct PruneRow {
  std::string name;
  std::int64_t ts = 0;
  std::int64_t size = 0;
  bool pinned = false;
  bool is_text = false;
  bool sensitive = false;
};

// Exact and case-sensitive: "TEXT/PLAIN" is not a text for pruning.
bool is_text_mime(const std::optional<std::string>& mime) {
  // A missing type is not a text, and a string shorter than five characters simply compares
  // unequal.
  return mime && mime->compare(0, 5, "text/") == 0;
}

// `ts` < `cutoff` across the signed/unsigned divide.
bool older_than(std::int64_t ts, std::uint64_t cutoff) {
  // The sign is tested first because a cast would turn -1 into the largest unsigned value and make
  // the oldest row look newest.
  return ts < 0 || static_cast<std::uint64_t>(ts) < cutoff;
}

// A negative `b` adds nothing, and a sum past the maximum stays there, so a running total can't
// wrap round and fall back under the budget.
std::uint64_t saturating_add(std::uint64_t a, std::int64_t b) {
  const std::uint64_t add = b < 0 ? 0 : static_cast<std::uint64_t>(b);
  return add > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + add;
}

}  // namespace

Result<PruneOutcome> HistoryStore::prune_bounded(const PruneBounds& b) {
  std::vector<PruneRow> table;
  {
    TVR_TRY(db::Statement st, db_.prepare("SELECT name, ts, LENGTH(raw), pinned, mime, sensitive\n"
                                          " FROM clips ORDER BY ts DESC"));
    auto take = [&](const db::Statement& s) -> Result<void> {
      auto name = s.column_text(0);
      auto ts = s.column_int(1);
      auto size = s.column_int(2);
      auto pinned = s.column_int(3);
      auto mime = s.column_optional_text(4);
      auto sensitive = s.column_int(5);
      TVR_TRY(const bool ok, rows::readable(name, ts, size, pinned, mime, sensitive));
      // Rows turned down here never enter `table`, so they are neither counted nor deleted.
      if (!ok) return {};
      table.push_back(PruneRow{std::move(*name), *ts, *size, *pinned != 0, is_text_mime(*mime),
                               *sensitive != 0});
      return {};
    };
    TVR_TRY_VOID(rows::for_each_row(st, take));
  }

  // Pointers and string views refer into `table`, which must not grow from here on. The set keeps
  // a row caught by several limits from being deleted twice.
  std::vector<const PruneRow*> doomed;
  std::unordered_set<std::string_view> doomed_names;
  auto doom = [&](const PruneRow& r) {
    if (doomed_names.insert(r.name).second) doomed.push_back(&r);
  };

  // Age.
  for (const auto& r : table) {
    if (r.pinned) continue;
    // A window of 0 means no age limit, but a sensitive row with no limit of its own falls back to
    // the one for its kind.
    const std::uint64_t window = r.sensitive && b.sensitive_ttl_ms != 0 ? b.sensitive_ttl_ms
                                 : r.is_text                            ? b.text_max_age_ms
                                                                        : b.media_max_age_ms;
    if (window == 0) continue;
    // With a window longer than the time since the epoch the cutoff is 0, and only negative
    // timestamps are older.
    const std::uint64_t cutoff = window > b.now_ms ? 0 : b.now_ms - window;
    if (older_than(r.ts, cutoff)) doom(r);
  }

  // Count: while texts have no age limit, plain texts are not counted.
  std::uint64_t kept = 0;
  for (const auto& r : table) {
    const bool count_bound = !r.pinned && !(r.is_text && !r.sensitive && b.text_max_age_ms == 0);
    if (!count_bound) continue;
    // The table runs newest first, so the first `history_limit` counted rows stay.
    if (kept < b.history_limit) {
      ++kept;
    } else {
      doom(r);
    }
  }

  // Budget: every row's size counts, but the newest row always stays.
  if (b.budget_bytes != 0 && table.size() >= 2) {
    std::uint64_t total = saturating_add(0, table[0].size);
    for (std::size_t i = 1; i < table.size(); ++i) {
      total = saturating_add(total, table[i].size);
      // The total never shrinks: with a budget of 100 and sizes 60, 50, 10 it runs 60, 110, 120,
      // so the second and third rows both go.
      if (total > b.budget_bytes && !table[i].pinned) doom(table[i]);
    }
  }

  PruneOutcome out;
  if (doomed.empty()) return out;
  std::size_t failed = 0;
  auto del = db_.prepare("DELETE FROM clips WHERE name = ?1");
  for (const PruneRow* r : doomed) {
    // One row's failure is held in `gone` and the loop goes on. A statement that could not be
    // prepared fails each row with the same error.
    auto gone = [&]() -> Result<bool> {
      if (!del) return tolvarine_core::fail(del.error());
      del->reset();
      TVR_TRY_VOID(del->bind_text(1, r->name));
      TVR_TRY_VOID(del->run());
      return db_.changes() > 0;
    }();
    if (!gone) {
      ++failed;
      if (!out.delete_error) out.delete_error = std::move(gone).error();
    } else if (*gone) {
      out.deleted.push_back(r->name);
    }
  }
  if (out.delete_error) {
    rows::log_failure(fmt::format("prune: {} rows not deleted, kept for the next pass", failed),
                      *out.delete_error);
  }
  // Only names whose row is really gone are passed on; a failed row keeps its entry.
  if (!out.deleted.empty()) local_only_->remove_all(out.deleted);
  return out;
}

}  // namespace tolvarine_desktop::history
