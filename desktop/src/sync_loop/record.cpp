/*
 * Writes a clip to the history database when the loop has one and the clip brings its sealed form,
 * then puts an entry on the shared recent list. The database steps run as insert, prune, note the
 * saved path; a failure is logged, and a failed insert holds back only a prune asked for as
 * `WhenStored`. The list entry is built last and does not depend on how those steps went.
 */
#include "sync_loop/record.hpp"

#include <utility>

#include "base/log.hpp"

namespace tolvarine_desktop::sync_loop {

namespace log = tolvarine_core::base::log;

namespace {

// True when the row went in.
bool store_row(LoopContext& ctx, const ClipRecord& clip, FailureLog failures) {
  auto put =
      ctx.history->insert_flagged(history::NewClip{clip.name, static_cast<std::int64_t>(clip.ts),
                                                   *clip.stored, clip.sensitive, clip.local_only});
  if (put) return true;
  if (failures == FailureLog::Error) {
    log::log("error: history: " + put.error().user_message());
  } else {
    log_history_failure("store clip " + std::string(clip.name), put);
  }
  return false;
}

void prune_rows(LoopContext& ctx, FailureLog failures) {
  const LoopSettings& s = ctx.settings;
  auto pruned =
      prune_history(*ctx.history, ctx.shared,
                    prune_bounds(s.history_limit, s.media_budget_bytes, s.media_max_age_ms,
                                 s.text_max_age_ms, s.sensitive_ttl_ms, ctx.clock));
  if (failures == FailureLog::Error) {
    if (!pruned) log::log("error: prune history: " + pruned.error().user_message());
  } else {
    log_history_failure("prune", pruned);
  }
}

}  // namespace

void record_clip(LoopContext& ctx, ClipRecord clip, RecordStore store) {
  if (ctx.history != nullptr && clip.stored) {
    const bool stored = store_row(ctx, clip, store.failures);
    // `store_row` has to run first, since `WhenStored` reads its result; `Yes` prunes even after a
    // failed insert.
    if (store.prune == Prune::Yes || (store.prune == Prune::WhenStored && stored)) {
      prune_rows(ctx, store.failures);
    }
    // The path is noted by clip name, so this follows the insert. A clip without `stored` skips
    // it, and its path reaches the list entry alone.
    if (clip.saved_path) {
      log_history_failure("note where " + std::string(clip.name) + " was saved",
                          ctx.history->set_saved_path(clip.name, *clip.saved_path));
    }
  }
  // The clip's texts are views, so the entry takes strings of its own that can outlive them.
  HistoryEntry entry;
  entry.name = std::string(clip.name);
  entry.ts = clip.ts;
  entry.device = std::string(clip.device);
  entry.mime = std::string(clip.mime);
  entry.preview = preview_of(clip.mime, clip.payload);
  entry.saved = clip.saved;
  // Moved only here, because `set_saved_path` above still reads it.
  entry.saved_path = std::move(clip.saved_path);
  entry.pinned = clip.pinned;
  entry.sensitive = clip.sensitive;
  entry.local_only = clip.local_only;
  push_history(ctx.shared, std::move(entry), clip.payload, ctx.settings.history_limit);
}

}  // namespace tolvarine_desktop::sync_loop
