/*
 * Takes clips from a poll, a LAN push or a fetched second copy through one routine: count the
 * traffic, try the clipboard, maybe save a file, then record. The engine has already opened the
 * clip and judged whether it is new, so what arrives here is plain content. A clip the clipboard
 * cannot take now goes into the single pending slot for a later tick. Deletions and pin changes
 * skip that routine and act on the history database, the shared list and the browser.
 */
#include "sync_loop/receive.hpp"

#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "sync_loop/backend_writer.hpp"
#include "sync_loop/recent.hpp"
#include "sync_loop/record.hpp"

namespace tolvarine_desktop::sync_loop {

namespace log = tolvarine_core::base::log;
using tolvarine_core::engine::RemoteClip;

namespace {

// Poll is the shared medium; Peer covers both pushed clips and second copies. The road decides the
// usage label, what may reach the clipboard and what is offered for saving.
enum class Road : std::uint8_t { Poll, Peer };

void receive_one(ReceiveDeps& deps, const RemoteClip& clip, Road road, bool last_of_poll) {
  LoopContext& ctx = deps.ctx;
  const std::string& mime = clip.header.content_type;
  const Payload payload = clip.payload.span();
  if (road == Road::Poll) {
    log::log("received clip " + clip.name + " (" + std::to_string(payload.size()) + " bytes, " +
             mime + ")");
  }
  // Counts the bytes as they travelled, while the log line above gives the size of the opened
  // payload, so the two numbers can differ.
  if (ctx.usage) {
    ctx.usage->record("clipboard", road == Road::Poll ? std::string_view(ctx.transport) : "lan",
                      "in", clip.bytes.size());
  }
  note_foreign_clip(ctx.shared);

  // A poll writes the clipboard at most once: of three texts only the third goes up, and if the
  // last clip is a file set none does. A peer's clip has no such batch, so only file sets are held
  // back there.
  const bool to_clipboard = road == Road::Poll
                                ? last_of_poll && (mime == kMimeText || mime == kMimePng)
                                : mime != kMimeFiles;
  std::optional<std::filesystem::path> image_file;
  // Asked before writing, because an apply would replace the user's copy before it was captured.
  // Without the callback the check is skipped.
  if (to_clipboard && deps.apply.copy_unseen && deps.apply.copy_unseen()) {
    log::debug("clipboard: a copy is not captured yet; the received clip waits a tick");
    defer_apply(deps.pending, mime, payload, ctx.clock.monotonic(), std::move(image_file));
  } else if (to_clipboard && apply_payload(deps.apply, mime, payload, ApplyMode::Normal,
                                           &image_file) == ApplyResult::Busy) {
    // image_file now names the PNG already written to disk, if any, so that retries can offer it
    // instead of writing another.
    defer_apply(deps.pending, mime, payload, ctx.clock.monotonic(), std::move(image_file));
  }

  const bool single_file = mime == kMimeFile;
  const bool own = clip.header.device_id == ctx.device_id;
  std::optional<std::string> saved_path;
  const bool try_save = road == Road::Poll ? single_file && !own : true;
  if (try_save && deps.save_file) saved_path = deps.save_file(clip);

  const std::string_view raw(reinterpret_cast<const char*>(clip.bytes.data()), clip.bytes.size());
  // A single file from another device that was not written anywhere waits for Save.
  const bool saved = !(single_file && !saved_path && !(road == Road::Poll && own));
  ClipRecord record;
  record.name = clip.name;
  record.ts = clip.header.created_at;
  record.device = clip.header.device_id;
  record.mime = mime;
  record.payload = payload;
  record.stored = raw;
  record.sensitive = clip.header.sensitive;
  record.saved = saved;
  record.saved_path = std::move(saved_path);
  // Reached whatever became of the clipboard, so a deferred or refused clip is still listed.
  record_clip(ctx, std::move(record));
}

// An empty clip means the engine found nothing new, for example the same push twice.
void receive_from_peer(ReceiveDeps& deps, const std::optional<RemoteClip>& clip) {
  if (clip) receive_one(deps, *clip, Road::Peer, false);
}

std::uint64_t now_ms(const LoopContext& ctx) {
  return ctx.clock.now_ms();
}

}  // namespace

void forget_clip(Shared& shared, const std::string& name) {
  shared.history.with([&](std::deque<HistoryEntry>& list) {
    std::erase_if(list, [&](const HistoryEntry& e) { return e.name == name; });
  });
  // Counted and announced even if no entry matched, since the clip may exist outside this list.
  shared.history_changes.fetch_add(1);
  if (shared.web) shared.web->clip_removed(name);
}

// Clips go before deletions and pins, so a clip that arrives and is deleted in one outcome ends up
// gone, and a pin finds its entry.
void handle_poll_outcome(ReceiveDeps& deps, tolvarine_core::engine::PollOutcome& outcome) {
  LoopContext& ctx = deps.ctx;
  log::debug("poll: " + std::to_string(outcome.clips.size()) + " new clip(s), " +
             std::to_string(outcome.tombstones.size()) + " deletion(s), " +
             std::to_string(outcome.pin_changes.size()) + " pin change(s)");
  if (outcome.given_up > 0) {
    log::log("sync: gave up on " + std::to_string(outcome.given_up) +
             " file(s) that never materialized");
  }
  for (std::size_t i = 0; i < outcome.clips.size(); ++i) {
    receive_one(deps, outcome.clips[i], Road::Poll, i + 1 == outcome.clips.size());
  }
  for (const auto& name : outcome.tombstones) {
    if (ctx.history) {
      log_history_failure("delete clip " + name, ctx.history->delete_clip(name));
      // Logs its own failure; the tombstone is applied either way.
      (void)ctx.history->record_marker(name, "del", static_cast<std::int64_t>(now_ms(ctx)));
    }
    forget_clip(ctx.shared, name);
  }
  for (const auto& [name, pinned] : outcome.pin_changes) {
    apply_pin_change(ctx.shared, ctx.history, name, pinned);
    log::log(std::string("remote clip pinned = ") + (pinned ? "true" : "false"));
    if (ctx.history) {
      // Logs its own failure; the pin change is applied either way.
      (void)ctx.history->record_marker(name, pinned ? "pin" : "unpin",
                                       static_cast<std::int64_t>(now_ms(ctx)));
    }
  }
  if (auto started = start_second_copy_fetches(deps.mesh, ctx.control, outcome.second_copy_wanted);
      !started) {
    log::log("error: " + started.error().user_message());
  }
}

void handle_lan_clip(ReceiveDeps& deps, control::LanClip& message) {
  auto clip = deps.ctx.engine.ingest(message.name,
                                     message.bytes ? std::span<const std::uint8_t>(*message.bytes)
                                                   : std::span<const std::uint8_t>());
  if (!clip) {
    log::log("lan clip dropped: " + clip.error().user_message());
    return;
  }
  receive_from_peer(deps, *clip);
}

// No bytes means every peer came up empty, and the engine is told so. Otherwise an error is
// logged, and an empty result ends quietly.
void handle_second_copy(ReceiveDeps& deps, control::SecondCopy& message) {
  auto& engine = deps.ctx.engine;
  if (!message.bytes) {
    engine.no_second_copy(message.name);
    log::log("no peer had a second copy of " + message.name);
    return;
  }
  auto clip = engine.ingest_second_copy(message.name, *message.bytes);
  if (!clip) {
    log::log("second copy of " + message.name + " also failed to decrypt");
    return;
  }
  if (!*clip) return;
  log::log("sync: second copy of " + message.name + " fetched from a peer");
  receive_from_peer(deps, *clip);
}

void handle_lan_markers(ReceiveDeps& deps, const control::LanMarkers& message) {
  LoopContext& ctx = deps.ctx;
  // The database decides which events are news; without it none can be applied.
  if (!ctx.history) return;
  for (const auto& event : message.events) {
    auto outcome = ctx.history->record_marker(event.name, event.kind, event.ts);
    if (!outcome.news) continue;
    if (event.kind == "pin" || event.kind == "unpin") {
      // The marker is already recorded here, so turning pin syncing on later does not revive this
      // event; only a newer one counts.
      if (!ctx.settings.sync_pins) continue;
      const bool pinned = event.kind == "pin";
      if (auto set = ctx.engine.set_pin(event.name, pinned); !set) {
        log::log("error: apply lan marker pin failed: " + set.error().user_message());
      }
      apply_pin_change(ctx.shared, ctx.history, event.name, pinned);
    } else if (event.kind == "del") {
      // An engine failure is logged, and the local row and entry are removed all the same.
      if (auto del = ctx.engine.delete_clip(event.name); !del) {
        log::log("error: apply lan marker delete " + event.name + ": " +
                 del.error().user_message());
      }
      log_history_failure("delete clip " + event.name, ctx.history->delete_clip(event.name));
      forget_clip(ctx.shared, event.name);
    }
  }
}

}  // namespace tolvarine_desktop::sync_loop
