/*
 * Turns a history id or a query into an answer for the front end. An id goes through
 * `clip_row_for_id` to a clip name and type; copy and preview then work from that clip, while
 * delete and pin send the name on to the sync loop. A row found only in the database must come out
 * of a search first, which notes its new id in `HistoryService`; without that note the id does not
 * resolve. Listing and usage figures take no id and need no running engine.
 */
#include "clip_history/history_items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "clip_history/query_match.hpp"
#include "clip_history/search.hpp"
#include "clip_sync/loop_commands.hpp"
#include "foundation/format.hpp"
#include "history/history_store.hpp"
#include "imaging/imaging.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace log = tolvarine_core::base::log;
namespace base = tolvarine_core::base;
using base::Unexpected;
using sync_loop::HistoryEntry;

// Gives the error branch alone, so a command can return it whatever its success type is.
Unexpected<command::CmdError> refused(std::string text) {
  return Unexpected(command::cmd_text(std::move(text)));
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The item a delete or pin is about; none for an unknown id or an entry without a clip.
std::optional<std::string> named_clip(history::HistoryService& history, sync_loop::Shared& shared,
                                      std::uint64_t id) {
  auto row = clip_row_for_id(history, shared, id);
  // A listed entry can have an empty name. It is stopped here, before a delete or pin message
  // without a clip name reaches the loop.
  if (!row || row->name.empty()) return std::nullopt;
  return std::move(row->name);
}

}  // namespace

base::Json ClipPreview::to_json() const {
  base::Json j = base::Json::object();
  j["kind"] = kind;
  j["text"] = text;
  j["image_b64"] = image_b64;
  return j;
}

base::Json MediaUsage::to_json() const {
  base::Json j = base::Json::object();
  j["used_bytes"] = used_bytes;
  j["budget_bytes"] = budget_bytes;
  j["max_age_days"] = max_age_days;
  return j;
}

// Starts as an array, so an empty list becomes [] and not null.
base::Json entries_json(const std::vector<HistoryEntry>& entries) {
  base::Json out = base::Json::array();
  for (const auto& e : entries) out.push_back(sync_loop::to_json(e));
  return out;
}

std::optional<ClipRow> clip_row_for_id(history::HistoryService& history, sync_loop::Shared& shared,
                                       std::uint64_t id) {
  // Name and type are copied out inside the callback, so the result stays valid when the loop
  // changes the list afterwards. The lookup in `history` waits until this access has ended, which
  // keeps the two locks from nesting.
  auto listed = shared.history.with([&](const std::deque<HistoryEntry>& list) {
    for (const HistoryEntry& e : list) {
      if (e.id == id) return std::optional<ClipRow>(ClipRow{e.name, e.mime});
    }
    return std::optional<ClipRow>();
  });
  // A listed entry wins even if its name is empty; the search ids are not asked then.
  if (listed) return listed;
  auto found = history.search_row(id);
  if (!found) return std::nullopt;
  return ClipRow{std::move(found->name), std::move(found->mime)};
}

command::CmdResult<std::vector<HistoryEntry>> search_history(const settings::AppPaths& paths,
                                                             history::HistoryService& history,
                                                             app::SyncService& sync,
                                                             sync_loop::Shared& shared,
                                                             const SearchHistoryArgs& args) {
  // Tested before the engine, so a blank query succeeds even with sync stopped.
  if (trim_unicode_space(args.query).empty()) return std::vector<HistoryEntry>();
  auto engine = sync.engine();
  if (!engine) return refused(kNotRunning);
  const auto path = history::history_db_path(paths);
  if (!path) return refused(kNoDatabase);
  auto store = history.store(*path);
  if (!store) return Unexpected(command::cmd_error("search_history", store.error()));
  // A copy, so the scan below can take its time without holding the list's lock.
  const std::deque<HistoryEntry> recent = shared.history.get();

  const auto started = std::chrono::steady_clock::now();
  // New ids come from the counter shared with the recent list, which keeps a database row from
  // getting the id of a listed entry. The decoder takes over the engine pointer.
  SearchOutcome outcome = search(
      **store, recent, engine_text_decoder(std::move(engine)), history.search_cache(),
      [&shared] { return shared.next_entry_id.fetch_add(1); },
      SearchQuery{args.query, args.limit, args.offset});

  // Only the database's rows need an id of their own: the recent list resolves its ids itself.
  std::unordered_set<std::uint64_t> recent_ids;
  for (const HistoryEntry& e : recent) recent_ids.insert(e.id);
  for (const HistoryEntry& e : outcome.entries) {
    if (recent_ids.contains(e.id) || e.name.empty()) continue;
    // Later copy, preview, delete and pin calls find the row through this note. With recent ids 7
    // and 8 and results 8 and 31, just 31 is noted.
    history.note_search_row(e.id, e.name, e.mime);
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  // Counts and time go to the log, never the query or any clip text. The cache size is rounded
  // down: 4,095 bytes show as 3 KB.
  log::log(fmt::format(
      "search: scanned {} decrypted {} matched {} returned {} truncated {} in {} ms (plaintext "
      "cache {} KB)",
      outcome.scanned, outcome.decrypted, outcome.matched, outcome.entries.size(),
      outcome.truncated ? "true" : "false", ms, history.search_cache().used_bytes() / 1024));
  // `entries` is a member of a local, which a plain return would copy.
  return std::move(outcome.entries);
}

command::CmdResult<std::vector<HistoryEntry>> get_history(settings::SettingsStore& settings,
                                                          sync_loop::Shared& shared) {
  // Read before entering the list, so the settings and list locks are not held together.
  const std::uint64_t shown = settings.copy().display_limit;
  return shared.history.with([&](const std::deque<HistoryEntry>& list) {
    // Two passes over the list put pins first and keep list order within both groups. With a limit
    // of 2 and the list A, B (pinned), C, D the answer is B, A, C.
    std::vector<HistoryEntry> out;
    for (const HistoryEntry& e : list) {
      if (e.pinned) out.push_back(e);
    }
    std::uint64_t unpinned = 0;
    for (const HistoryEntry& e : list) {
      if (e.pinned) continue;
      // Compares before counting: a limit of 2 lets 0 and 1 through and stops at 2, and a limit of
      // 0 leaves just the pins. Stopping early loses no pin, since the first pass took them all.
      if (unpinned++ >= shown) break;
      out.push_back(e);
    }
    return out;
  });
}

command::CmdResult<void> copy_history_item(const settings::AppPaths& paths,
                                           history::HistoryService& history, app::SyncService& sync,
                                           sync_loop::Shared& shared, std::uint64_t id) {
  auto row = clip_row_for_id(history, shared, id);
  if (!row) return refused(kNoSuchItem);
  auto payload = clip_sync::load_clip_payload(paths, history, sync, row->name);
  if (!payload) return refused(payload.error().user_message());
  // The span points into `payload`, which stays alive until this call has returned.
  return clip_sync::activate_clipboard(sync, row->mime, payload->span());
}

command::CmdResult<ClipPreview> preview_history_item(const settings::AppPaths& paths,
                                                     history::HistoryService& history,
                                                     app::SyncService& sync,
                                                     sync_loop::Shared& shared, std::uint64_t id) {
  // Search results resolve too, so that whatever the page lists can be previewed.
  auto row = clip_row_for_id(history, shared, id);
  if (!row) return refused(kNoSuchItem);
  const bool image = row->mime == sync_loop::kMimePng;
  // Decided by exact type before loading, so an "other" item gets its answer without its clip
  // being opened, even with sync stopped.
  if (!image && row->mime != sync_loop::kMimeText) return ClipPreview{"other", "", ""};
  auto payload = clip_sync::load_clip_payload(paths, history, sync, row->name);
  if (!payload) return refused(payload.error().user_message());
  if (!image) return ClipPreview{"text", truncate_preview_text(payload->span()), ""};
  auto thumb = imaging::thumbnail_png(payload->view(), kPreviewImageSide);
  if (!thumb) {
    // Carries a context besides the sentence, unlike the refusals above.
    return Unexpected(command::cmd_msg(
        "clip_preview", "Could not render this image: " + thumb.error().user_message()));
  }
  return ClipPreview{"image", "", base::base64_encode(bytes_of(*thumb))};
}

command::CmdResult<void> delete_history_item(history::HistoryService& history,
                                             app::SyncService& sync, sync_loop::Shared& shared,
                                             std::uint64_t id) {
  auto name = named_clip(history, shared, id);
  if (!name) return refused(kNoSuchItem);
  // Success means the loop was sent the request, not that the row is already gone. The message
  // carries the clip name, as the loop is not given the id.
  return clip_sync::send_control(sync, sync_loop::control::DeleteClip{std::move(*name)});
}

command::CmdResult<void> set_clip_pinned(history::HistoryService& history, app::SyncService& sync,
                                         sync_loop::Shared& shared, std::uint64_t id, bool pinned) {
  auto name = named_clip(history, shared, id);
  if (!name) return refused(kNoSuchItem);
  // `pinned` is the wanted state, not a toggle, so repeating a call asks for the same result.
  return clip_sync::send_control(sync, sync_loop::control::SetPin{std::move(*name), pinned});
}

command::CmdResult<MediaUsage> media_usage(const settings::AppPaths& paths,
                                           settings::SettingsStore& settings,
                                           history::HistoryService& history) {
  const auto config = settings.copy();
  // Budget and age are filled in first, so the early returns below still report them with 0 bytes
  // used. A setting of 100 MiB is reported as the floor, 210,763,776 bytes.
  MediaUsage usage{0, std::max(config.media_budget_bytes, sync_control::kMinMediaBudget),
                   config.media_max_age_days};
  const auto path = history::history_db_path(paths);
  // Having no path at all is an error, whereas a database that fails to open or to give its size
  // is logged and answered with 0 bytes.
  if (!path) return refused(kNoDatabase);
  auto store = history.store(*path);
  if (!store) {
    log::log("warn: media usage: history unavailable: " + store.error().user_message());
    return usage;
  }
  auto total = (*store)->total_bytes();
  if (!total) {
    log::log("warn: media usage: size unreadable: " + total.error().user_message());
    return usage;
  }
  usage.used_bytes = *total;
  return usage;
}

std::string truncate_preview_text(std::span<const std::uint8_t> payload) {
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  // The prefix is measured in characters but returned in bytes, so the cut cannot split a
  // character. Eight ASCII letters followed by 4,992 two-byte ones are cut to 8 + 3,992 × 2 =
  // 7,992 bytes. Cutting first also spares converting the rest of a long text.
  return base::utf8_lossy(bytes.substr(0, base::code_point_prefix(bytes, kPreviewTextChars)));
}

}  // namespace tolvarine_desktop::clip_history
