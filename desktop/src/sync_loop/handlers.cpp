/*
 * Turns queued control messages into calls on the engine, the history database, the medium's
 * writer, the mesh and the shared recent list. drain_control pulls messages and handle_control
 * picks a branch by the message's variant type, which either sets a value in place or calls a
 * function above it. The two file captures share one path: encode the files, let the engine
 * capture with a callback that publishes early, then record the clip in finish_file_capture.
 * Deletes, pins and clears work on the database and the engine before note_own_marker tells the
 * peers. The database, writer, mesh, usage counter and web hook may be absent.
 */
#include "sync_loop/handlers.hpp"

#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/file_payload.hpp"
#include "sync_loop/apply.hpp"
#include "sync_loop/backend_writer.hpp"
#include "sync_loop/capture.hpp"
#include "sync_loop/publish.hpp"
#include "sync_loop/recent.hpp"
#include "sync_loop/record.hpp"

namespace tolvarine_desktop::sync_loop {

namespace log = tolvarine_core::base::log;
using tolvarine_core::engine::Captured;
using tolvarine_core::engine::CaptureOutcome;
using tolvarine_core::engine::Skipped;
using tolvarine_core::engine::SkipReason;

namespace {

std::string_view yes_no(bool v) {
  return v ? "true" : "false";
}

std::string too_large_text(const Skipped& s) {
  return std::to_string(s.size) + " bytes exceeds the " + std::to_string(s.cap) + " byte limit";
}

// The view owns nothing: it is valid only while the vector lives and is not resized.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A marker this device made: stored, and passed to the peers when it was news.
void note_own_marker(LoopContext& ctx, const std::string& name, std::string_view kind) {
  // One clock reading serves both the stored marker and the event, so the two carry the same time.
  const std::uint64_t now = ctx.clock.now_ms();
  // Without a database nothing tells old news from new: the peers hear it regardless.
  const bool news =
      !ctx.history || ctx.history->record_marker(name, kind, static_cast<std::int64_t>(now)).news;
  // The marker is stored before the mesh is looked at, so a device without a mesh still records
  // it.
  if (news && ctx.mesh) {
    ctx.mesh->marker_event(MarkerEvent{name, std::string(kind), static_cast<std::int64_t>(now)});
  }
}

// A file clip the user sent on purpose (an approved selection, a file from the main window):
// counted, published, stored and listed like a copy.
void finish_file_capture(LoopContext& ctx, const Captured& clip, std::string_view mime,
                         const std::vector<std::uint8_t>& payload, bool prune, bool handed) {
  // Counts the bytes the engine returned for the clip, not the size of the payload that went in.
  if (ctx.usage) ctx.usage->record("clipboard", ctx.transport, "out", clip.bytes.size());
  // When the hand-out callback already ran inside capture_impl, the clip is out; publishing here
  // too would send it twice.
  if (!handed) publish_clip(ctx, clip.name, clip.bytes, false);
  ClipRecord record;
  record.name = clip.name;
  record.ts = ctx.clock.now_ms();
  record.device = ctx.device_id;
  record.mime = mime;
  record.payload = payload;
  record.stored = as_text(clip.bytes);
  record_clip(ctx, std::move(record),
              RecordStore{prune ? Prune::Yes : Prune::No, FailureLog::Warn});
  ctx.engine.free_dropped_records();
}

// Publishes a captured clip as soon as the engine hands it out; `handed` says it did.
tolvarine_core::engine::HandOut publish_on_hand_out(LoopContext& ctx, bool& handed) {
  // The callback holds references to ctx and handed, so both must outlive it. The callers keep
  // handed as a local declared before capture_impl and read it only after that call returns.
  return [&ctx, &handed](const Captured& c) {
    handed = true;
    publish_clip(ctx, c.name, c.bytes, false);
  };
}

void on_put_back(HandlerDeps& deps, control::PutBack& m) {
  // An empty reply means success: only Busy and NotApplied put a text in it.
  const ApplyResult applied =
      apply_payload(deps.receive.apply, m.mime, m.payload, ApplyMode::Normal);
  std::optional<std::string> reply;
  if (applied == ApplyResult::Busy) {
    // The requester reports it; a busy clipboard is not retried behind the user's back.
    reply = humanize_sync_error("write to the clipboard", kClipboardOccupied);
  } else if (applied == ApplyResult::NotApplied) {
    // NotApplied brings no reason with it, so the text is taken from the shared last error, with a
    // fixed sentence when there is none.
    reply = deps.ctx.shared.last_error.get().value_or("The system clipboard rejected this item.");
  }
  if (!m.reply.send(std::move(reply))) log::debug("sync: the asker left before the answer");
}

// The synced clips this device holds in its history and its list, local-only ones left out.
// The medium may lack some of them (pruned, a write that failed, a failed listing), and a LAN
// peer may still hold them.
std::vector<std::string> clips_held_here(LoopContext& ctx) {
  // Database rows come first, then list entries, so a clip found in both is returned twice. The
  // caller has to drop the repeats.
  std::vector<std::string> names;
  if (ctx.history) {
    // The largest possible limit asks for every row. If the load fails, the names from the list
    // alone are used.
    if (auto rows = ctx.history->load_meta(std::numeric_limits<std::uint64_t>::max())) {
      for (const history::ClipMeta& row : *rows) names.push_back(row.name);
    }
  }
  ctx.shared.history.with([&](const std::deque<HistoryEntry>& list) {
    for (const HistoryEntry& e : list) {
      if (!e.local_only) names.push_back(e.name);
    }
  });
  // The loop over the database rows does not look at the local-only flag, so it is asked for by
  // name here. Without a database the flag on each list entry is the only test.
  std::erase_if(names,
                [&](const std::string& n) { return ctx.history && ctx.history->is_local_only(n); });
  return names;
}

void on_clear_remote_history(LoopContext& ctx) {
  // The names must be gathered before anything is cleared, because the database rows and the list
  // they come from are emptied below.
  std::vector<std::string> gone = clips_held_here(ctx);
  // A clip still queued for the medium would land after the clear and survive it.
  if (ctx.writer) {
    std::vector<std::string> dropped = ctx.writer->discard_pending();
    gone.insert(gone.end(), dropped.begin(), dropped.end());
  }
  if (ctx.history) {
    // A database that cannot be cleared is only logged; the medium and the peers are still dealt
    // with.
    if (auto wiped = ctx.history->clear(); !wiped) {
      log::log("error: history: could not clear: " + wiped.error().user_message());
    }
  }
  auto cleared = ctx.engine.clear_remote_history();
  if (cleared) {
    log::log("cleared " + std::to_string(cleared->size()) + " remote clips");
    // Names from the medium go in front of those held here. With A and B cleared and B and C held,
    // gone becomes A, B, B, C, and the loop below tells of A, B and C once each.
    gone.insert(gone.begin(), cleared->begin(), cleared->end());
  } else {
    // After a failure the names held here are still in gone, so the peers hear of those deletions
    // anyway.
    record_core_error(ctx.shared, "clear remote history", cleared.error(), ctx.clock);
  }
  // LAN-only peers never see the medium: each deletion also goes to them as a marker, once a
  // name, and only for what is a clip's name.
  std::set<std::string> told;
  for (const std::string& name : gone) {
    // The name is parsed first, so one that is no clip name never enters the set; insert then
    // reports false for a repeat.
    if (!tolvarine_core::format::parse_filename(name) || !told.insert(name).second) continue;
    note_own_marker(ctx, name, "del");
  }
  // The list is emptied whether or not the medium could be cleared. The change counter goes up
  // only afterwards, so whoever sees the new count finds the list already changed, and the web
  // side gets one notice instead of one per clip.
  ctx.shared.history.with([](std::deque<HistoryEntry>& list) { list.clear(); });
  ctx.shared.history_changes.fetch_add(1);
  if (ctx.shared.web) ctx.shared.web->cleared();
}

void on_approved_selection(LoopContext& ctx, control::ApprovedSelection& m) {
  if (m.files.empty()) return;
  // The spans look into the bytes held by m.files, so the message must stay unchanged until the
  // payload is encoded.
  std::vector<std::pair<tolvarine_core::format::FileEntry, std::span<const std::uint8_t>>> views;
  views.reserve(m.files.size());
  for (const auto& [entry, bytes] : m.files) views.emplace_back(entry, bytes);
  auto payload = tolvarine_core::format::encode_files_payload(views);
  if (!payload) {
    record_core_error(ctx.shared, "encode file selection", payload.error(), ctx.clock);
    return;
  }
  bool handed = false;
  auto outcome = ctx.engine.capture_impl(kMimeFiles, *payload, ctx.clock.now_ms(), false, false,
                                         publish_on_hand_out(ctx, handed));
  if (!outcome) {
    record_core_error(ctx.shared, "capture file selection", outcome.error(), ctx.clock);
    return;
  }
  if (const auto* skipped = std::get_if<Skipped>(&*outcome)) {
    // Only an oversized selection is reported as an error; the other skip reasons end the request
    // silently.
    if (skipped->reason == SkipReason::TooLarge) {
      record_error(ctx.shared, "file selection skipped", too_large_text(*skipped), ctx.clock);
    }
    return;
  }
  const Captured& clip = std::get<Captured>(*outcome);
  log::log("captured file selection clip " + clip.name + " (" + std::to_string(m.files.size()) +
           " files, " + std::to_string(clip.bytes.size()) + " bytes)");
  finish_file_capture(ctx, clip, kMimeFiles, *payload, true, handed);
}

void on_send_file(LoopContext& ctx, control::SendFile& m) {
  // The MIME type inside the payload is the generic binary one whatever the file's name, while the
  // clip itself is captured as kMimeFile.
  auto payload =
      tolvarine_core::format::encode_file_payload(m.name, "application/octet-stream", m.bytes);
  if (!payload) {
    record_core_error(ctx.shared, "send file", payload.error(), ctx.clock);
    return;
  }
  bool handed = false;
  auto outcome = ctx.engine.capture_impl(kMimeFile, *payload, ctx.clock.now_ms(), false, false,
                                         publish_on_hand_out(ctx, handed));
  if (!outcome) {
    record_core_error(ctx.shared, "send file", outcome.error(), ctx.clock);
    return;
  }
  if (const auto* skipped = std::get_if<Skipped>(&*outcome)) {
    // Unlike a file selection, every skip is reported here, whatever its reason.
    record_error(ctx.shared, "file not sent", skipped->debug_text(), ctx.clock);
    return;
  }
  log::log("captured file clip");
  // Passes false for prune, so storing this clip does not prune the history, where an approved
  // selection does.
  finish_file_capture(ctx, std::get<Captured>(*outcome), kMimeFile, *payload, false, handed);
}

// Folds every outcome into one reply: a WebCaptureResult when a clip with this content is known by
// name, otherwise a text saying why there is none.
void on_web_capture(LoopContext& ctx, control::WebCapture& m) {
  using Reply = std::variant<control::WebCaptureResult, std::string>;
  auto outcome = commit_local_capture(ctx, m.mime, m.payload, ctx.clock.now_ms(), false, false);
  Reply reply;
  if (!outcome) {
    reply = outcome.error().user_message();
  } else if (const auto* captured = std::get_if<Captured>(&*outcome)) {
    log::log("web: captured " + m.mime + " clip " + captured->name);
    reply = control::WebCaptureResult{captured->name, false};
  } else {
    const Skipped& skipped = std::get<Skipped>(*outcome);
    switch (skipped.reason) {
      case SkipReason::Duplicate:
      case SkipReason::JustApplied:
        // The content is already known, so the asker gets the name of the existing clip with
        // existed set to true. Once the recent list no longer has it, the bare word is all that
        // can be said.
        if (auto name = existing_name_for(ctx.shared, m.mime, m.payload)) {
          reply = control::WebCaptureResult{std::move(*name), true};
        } else {
          reply = std::string("duplicate");
        }
        break;
      case SkipReason::TooLarge:
        reply = too_large_text(skipped);
        break;
      case SkipReason::Paused:
        reply = std::string("Paused");
        break;
      case SkipReason::TextOnlyMode:
        reply = std::string("TextOnlyMode");
        break;
    }
  }
  if (!m.reply.send(std::move(reply))) log::debug("sync: the asker left before the answer");
}

// The steps do not depend on each other: if the engine cannot delete on the medium, the error is
// recorded and the clip still leaves the database and the list, and the marker is still noted.
void on_delete_clip(LoopContext& ctx, const control::DeleteClip& m) {
  if (auto deleted = ctx.engine.delete_clip(m.name); deleted) {
    log::log("deleted clip");
  } else {
    record_core_error(ctx.shared, "delete clip", deleted.error(), ctx.clock);
  }
  if (ctx.history) log_history_failure("delete clip " + m.name, ctx.history->delete_clip(m.name));
  forget_clip(ctx.shared, m.name);
  note_own_marker(ctx, m.name, "del");
}

// The pin is applied locally first and stays even if the engine then fails to write it to the
// medium; that failure is only logged.
void on_set_pin(LoopContext& ctx, const control::SetPin& m) {
  apply_pin_change(ctx.shared, ctx.history, m.name, m.pinned);
  log::log("clip pinned = " + std::string(yes_no(m.pinned)));
  // The engine leaves the medium alone while pin syncing is off.
  if (auto pinned = ctx.engine.set_pin(m.name, m.pinned); !pinned) {
    log::log("error: sync pin failed: " + pinned.error().user_message());
  }
  // Reads the loop's own copy of the flag, which must agree with the engine's, or the medium and
  // the peers would be told different things.
  if (ctx.settings.sync_pins) note_own_marker(ctx, m.name, m.pinned ? "pin" : "unpin");
}

}  // namespace

Drain handle_control(HandlerDeps& deps, Control& message) {
  LoopContext& ctx = deps.ctx;
  tolvarine_core::engine::SyncEngine& engine = ctx.engine;
  LoopSettings& settings = ctx.settings;
  return std::visit(
      [&](auto& m) -> Drain {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, control::PollNow>) {
          // Only raises a flag for this tick, so several requests in one drain amount to a single
          // poll.
          deps.poll_this_tick = true;
        } else if constexpr (std::is_same_v<M, control::SetPaused>) {
          engine.set_paused(m.paused);
          log::log("paused = " + std::string(yes_no(m.paused)));
        } else if constexpr (std::is_same_v<M, control::SetTextOnly>) {
          engine.set_text_only(m.text_only);
          log::log("text_only = " + std::string(yes_no(m.text_only)));
        } else if constexpr (std::is_same_v<M, control::SetSyncPins>) {
          // The engine and the loop each keep this flag. Both are set here so that on_set_pin and
          // the engine decide alike.
          engine.set_sync_pins(m.enabled);
          settings.sync_pins = m.enabled;
          log::log("sync_pins = " + std::string(yes_no(m.enabled)));
        } else if constexpr (std::is_same_v<M, control::SetLimits>) {
          engine.set_max_clip_bytes(m.max_clip_bytes);
          // The history limit is also held twice, while the clip size limit goes to the engine
          // alone.
          engine.set_history_limit(m.history_limit);
          settings.history_limit = m.history_limit;
          log::log("limits: max_clip_bytes=" + std::to_string(m.max_clip_bytes) +
                   " history_limit=" + std::to_string(m.history_limit));
        } else if constexpr (std::is_same_v<M, control::SetMediaBounds>) {
          // Only stores the new bounds; nothing is removed at this point. The retention values
          // below work the same way.
          settings.media_budget_bytes = m.budget_bytes;
          settings.media_max_age_ms = m.max_age_ms;
          log::log("media bounds: budget_bytes=" + std::to_string(m.budget_bytes) +
                   " max_age_ms=" + std::to_string(m.max_age_ms));
        } else if constexpr (std::is_same_v<M, control::SetRetention>) {
          settings.text_max_age_ms = m.text_max_age_ms;
          settings.sensitive_ttl_ms = m.sensitive_ttl_ms;
          log::log("retention: text_max_age_ms=" + std::to_string(m.text_max_age_ms) +
                   " sensitive_ttl_ms=" + std::to_string(m.sensitive_ttl_ms));
        } else if constexpr (std::is_same_v<M, control::ClearRemoteHistory>) {
          on_clear_remote_history(ctx);
        } else if constexpr (std::is_same_v<M, control::PutBack>) {
          on_put_back(deps, m);
        } else if constexpr (std::is_same_v<M, control::LanClip>) {
          handle_lan_clip(deps.receive, m);
        } else if constexpr (std::is_same_v<M, control::SecondCopy>) {
          handle_second_copy(deps.receive, m);
        } else if constexpr (std::is_same_v<M, control::LanMarkers>) {
          handle_lan_markers(deps.receive, m);
        } else if constexpr (std::is_same_v<M, control::SendFile>) {
          on_send_file(ctx, m);
        } else if constexpr (std::is_same_v<M, control::ApprovedSelection>) {
          on_approved_selection(ctx, m);
        } else if constexpr (std::is_same_v<M, control::WebCapture>) {
          on_web_capture(ctx, m);
        } else if constexpr (std::is_same_v<M, control::DeleteClip>) {
          on_delete_clip(ctx, m);
        } else if constexpr (std::is_same_v<M, control::SetPin>) {
          on_set_pin(ctx, m);
        } else {
          // Stop is the only type allowed to reach this branch, so a new message type without a
          // branch of its own fails to compile instead of ending the loop.
          static_assert(std::is_same_v<M, control::Stop>);
          log::log("sync loop shutting down");
          return Drain::Stop;
        }
        return Drain::Continue;
      },
      message);
}

Drain drain_control(HandlerDeps& deps, ControlReceiver& receiver) {
  while (true) {
    auto next = receiver.try_recv();
    // Must come before the empty check: a closed channel yields no message either, and would
    // otherwise be taken for one that is merely empty.
    if (next.status() == tolvarine_core::base::RecvStatus::Disconnected) return Drain::Stop;
    if (!next) return Drain::Continue;
    if (handle_control(deps, *next) == Drain::Stop) return Drain::Stop;
  }
}

}  // namespace tolvarine_desktop::sync_loop
