#include "sync_loop/loop.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "sync_loop/apply.hpp"
#include "sync_loop/capture.hpp"
#include "sync_loop/handlers.hpp"
#include "sync_loop/receive.hpp"
#include "sync_loop/recent.hpp"
#include "sync_loop/record.hpp"

namespace tolvarine_desktop::sync_loop {

namespace log = tolvarine_core::base::log;
using tolvarine_core::engine::RemoteClip;
using tolvarine_core::engine::SyncEngine;

std::optional<std::chrono::milliseconds> resume_gap(std::uint64_t previous_ms,
                                                    std::uint64_t now_ms) {
  if (now_ms < previous_ms) return std::nullopt;
  const std::chrono::milliseconds gap{now_ms - previous_ms};
  if (gap < kResumeGap) return std::nullopt;
  return gap;
}

std::chrono::milliseconds next_poll_in(std::uint64_t n) {
  return kTick * static_cast<std::int64_t>(kPollEveryTicks - 1 - n % kPollEveryTicks);
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<history::HistoryStore> open_history(const LoopInputs& in) {
  if (in.history_db && in.local_only) {
    if (auto opened = history::HistoryStore::open(*in.history_db, *in.local_only)) {
      return std::move(opened).value();
    }
  }
  log::log("history db unavailable; falling back to in-memory only");
  return std::nullopt;
}

void tell_unknown_epoch(Shared& shared, const tolvarine_core::engine::PollOutcome& outcome) {
  if (outcome.unknown_key_epoch == 0) return;
  if (const auto hook = shared.unknown_epoch_hook.get(); hook && *hook) {
    (*hook)(outcome.unknown_key_epoch);
  }
}

// The newest rows of the database become the recent list again, newest in front; a row that
// is gone, unreadable or no longer opens is left out.
void fill_recent_list(LoopContext& ctx) {
  auto rows = ctx.history->load_meta(ctx.settings.history_limit);
  if (!rows) return;
  for (const history::ClipMeta& row : *rows) {
    auto raw = ctx.history->raw_by_name(row.name);
    if (!raw || !*raw) continue;
    const std::string& bytes = **raw;
    auto opened = tolvarine_core::format::decode_clip_with_keys(
        ctx.engine.keys(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!opened) continue;
    ClipRecord record;
    record.name = row.name;
    record.ts = row.ts;
    record.device = opened->header.device_id;
    record.mime = opened->header.content_type;
    record.payload = opened->plaintext.span();
    record.sensitive = opened->header.sensitive;
    record.saved_path = row.saved_path;
    record.pinned = row.pinned;
    record_clip(ctx, std::move(record));
  }
}

// This device's own clips that the medium holds and the engine does not know (its store was
// lost): back into the history and the recent list, never onto the clipboard. Then one poll.
void recover_own_clips(LoopContext& ctx) {
  SyncEngine& engine = ctx.engine;
  std::vector<RemoteClip> collected;
  if (auto names = engine.backend().list()) {
    for (const std::string& name : *names) {
      if (ends_with(name, ".del") || ends_with(name, ".pin") || engine.knows_clip(name)) continue;
      const auto parsed = tolvarine_core::format::parse_filename(name);
      if (!parsed || parsed->device_id != ctx.device_id) continue;
      auto file = engine.backend().get(name);
      if (!file) continue;
      auto header = tolvarine_core::format::parse_header(*file);
      if (!header || header->header.device_id != parsed->device_id ||
          header->header.created_at != parsed->value) {
        continue;
      }
      auto opened = tolvarine_core::format::decode_clip_with_keys(engine.keys(), *file);
      if (!opened) continue;
      engine.note_known_clip(name);
      collected.push_back(RemoteClip{name, std::move(opened->header), std::move(opened->plaintext),
                                     std::move(file).value()});
    }
  }
  auto by_time = [](const RemoteClip& a, const RemoteClip& b) {
    return a.header.created_at < b.header.created_at;
  };
  std::stable_sort(collected.begin(), collected.end(), by_time);
  std::vector<std::pair<std::string, bool>> pin_changes;
  if (auto polled = engine.poll()) {
    tell_unknown_epoch(ctx.shared, *polled);
    for (RemoteClip& clip : polled->clips) collected.push_back(std::move(clip));
    pin_changes = std::move(polled->pin_changes);
  }
  std::stable_sort(collected.begin(), collected.end(), by_time);
  for (const RemoteClip& clip : collected) {
    ClipRecord record;
    record.name = clip.name;
    record.ts = clip.header.created_at;
    record.device = clip.header.device_id;
    record.mime = clip.header.content_type;
    record.payload = clip.payload.span();
    record.stored = as_text(clip.bytes);
    record.sensitive = clip.header.sensitive;
    record_clip(ctx, std::move(record));
  }
  for (const auto& [name, pinned] : pin_changes) {
    apply_pin_change(ctx.shared, ctx.history, name, pinned);
    if (ctx.history) {
      // Logs its own failure; the pin change is applied either way.
      (void)ctx.history->record_marker(name, pinned ? "pin" : "unpin",
                                       static_cast<std::int64_t>(ctx.clock.now_ms()));
    }
  }
}

void poll_step(LoopContext& ctx, ReceiveDeps& receive, std::uint64_t n, bool poll_this_tick) {
  const bool asked = ctx.shared.poll_now.exchange(false);
  if (!asked && !poll_this_tick && n % kPollEveryTicks != 0) return;
  if (asked) log::debug("poll: woken by an explicit Retry now");
  const auto started = ctx.clock.monotonic();
  auto outcome = ctx.engine.poll();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.monotonic() - started);
  log::debug("poll: backend answered in " + std::to_string(took.count()) +
             " ms (ok=" + (outcome ? "true" : "false") + ")");
  if (!outcome) {
    // Cut short by the stop: nothing to tell a record the next loop may already use.
    if (ctx.engine.stop_requested()) return;
    const tolvarine_core::Error& e = outcome.error();
    if (e.is_transient()) {
      log::log("poll: transient cloud provider error: " + e.user_message());
      log::debug("poll: transient error kind=" + std::string(kind_name(e.kind())));
      set_error_kind(ctx.shared, std::string(kWaitingForCloud), tolvarine_core::ErrorKind::Network,
                     ctx.clock);
    } else {
      ctx.shared.sync_ok.store(false);
      record_core_error(ctx.shared, "poll", e, ctx.clock);
    }
    return;
  }
  tell_unknown_epoch(ctx.shared, *outcome);
  handle_poll_outcome(receive, *outcome);
  ctx.shared.last_sync_ms.store(ctx.clock.now_ms());
  ctx.shared.sync_ok.store(true);
  clear_error(ctx.shared, ctx.clock);
}

void prune_pass(LoopContext& ctx) {
  if (ctx.history) {
    const LoopSettings& s = ctx.settings;
    log_history_failure("prune", prune_history(*ctx.history, ctx.shared,
                                               prune_bounds(s.history_limit, s.media_budget_bytes,
                                                            s.media_max_age_ms, s.text_max_age_ms,
                                                            s.sensitive_ttl_ms, ctx.clock)));
  }
  auto pruned = ctx.engine.prune_own();
  if (!pruned) {
    record_core_error(ctx.shared, "prune", pruned.error(), ctx.clock);
  } else if (*pruned == 0) {
    log::debug("prune: nothing to remove on the backend");
  } else {
    log::log("pruned " + std::to_string(*pruned) + " old own clips");
  }
}

// What the sleep until the next tick may not hold back: a clip a peer sent goes on the clipboard
// and a copy is captured when they come, not up to a tick later. The tick's own schedule (polls,
// retries, pruning) stays with the ticks. True in `copied` when a copy was captured meanwhile.
Drain wait_for_tick(LoopInputs& in, LoopContext& ctx, ReceiveDeps& receive, CaptureState& capture,
                    std::uint64_t n, bool& poll_asked, bool& copied) {
  const auto tick_end = in.clock.monotonic() + kTick;
  while (in.wakeup->sleep_until(in.clock, tick_end)) {
    HandlerDeps handlers{ctx, receive, poll_asked};
    if (drain_control(handlers, in.control) == Drain::Stop) return Drain::Stop;
    const CaptureTick captured = capture_step(ctx, capture, n);
    copied = copied || captured.captured || captured.new_selection;
  }
  return Drain::Continue;
}

}  // namespace

void run(LoopInputs in) {
  Shared& shared = *in.shared;
  tolvarine_core::base::Clock& clock = in.clock;
  SyncEngine& engine = *in.engine;

  std::unique_ptr<Clipboard> clipboard = std::move(in.clipboard);
  if (!clipboard) {
    auto opened = open_clipboard(in.clipboard_backend, in.display);
    if (!opened) {
      record_core_error(shared, "open clipboard", opened.error(), clock);
      return;
    }
    clipboard = std::move(opened).value();
  }
  if (in.wakeup) clipboard->on_change([wakeup = in.wakeup] { wakeup->notify(); });

  // Without a handle of its own the writer shares the engine's, and keeps the engine alive
  // for as long as its thread may still write.
  std::shared_ptr<tolvarine_core::backend::SyncBackend> writer_backend =
      in.writer_backend
          ? in.writer_backend
          : std::shared_ptr<tolvarine_core::backend::SyncBackend>(in.engine, &engine.backend());
  auto writer = BackendWriter::start(std::move(writer_backend), shared, clock, in.writer_options);
  if (!writer) {
    record_core_error(shared, "start the back-end writer", writer.error(), clock);
    return;
  }

  // What the engine refuses on the medium (a renamed clip, a file no key opens, a marker
  // without its MAC) is shown to the user, not only logged.
  engine.set_error_recorder(
      [shared = in.shared, &clock](std::string_view context, std::string_view message) {
        record_error(*shared, context, message, clock);
      });

  std::optional<history::HistoryStore> history = open_history(in);
  const std::optional<std::filesystem::path> sync_folder = engine.backend().local_clips_dir();

  LoopContext ctx{
      .engine = engine,
      .shared = shared,
      .clipboard = *clipboard,
      .control = in.control_sender,
      .history = history ? &*history : nullptr,
      .mesh = in.mesh.get(),
      .usage = in.usage.get(),
      .writer = writer->get(),
      .notifier = in.notifier,
      .clock = clock,
      .device_id = engine.device_id(),
      .transport = sync_folder ? "folder" : "webdav",
      .materialized_dir = in.materializer.dir(),
      .settings = in.settings,
  };

  // Peers that missed recent markers while this device was off get them again.
  if (ctx.history && ctx.mesh) {
    if (auto window = ctx.history->marker_window(clock.now_ms()); window && !window->empty()) {
      std::vector<MarkerEvent> seed;
      seed.reserve(window->size());
      for (history::MarkerRecord& m : *window) {
        seed.push_back(MarkerEvent{std::move(m.name), std::move(m.kind), m.ts_ms});
      }
      ctx.mesh->marker_seed(std::move(seed));
    }
  }
  if (ctx.history) fill_recent_list(ctx);
  engine.set_sync_pins(ctx.settings.sync_pins);

  CaptureState capture;
  capture.is_sensitive = in.is_sensitive;
  std::optional<PendingApply> pending;
  ApplyDeps apply{*clipboard,
                  engine,
                  shared,
                  clock,
                  &in.materializer,
                  [&capture](std::uint32_t w, std::uint32_t h, std::string_view rgba) {
                    note_applied_image(capture, w, h, rgba);
                  },
                  [&capture, &clip = *clipboard] { return copy_unseen(capture, clip); }};
  ReceiveDeps receive{ctx, apply, pending, in.mesh, in.save_file};

  recover_own_clips(ctx);
  // A loop started again in this process (a restart, a switch of method) finds the clipboard
  // as the recent list last showed it: that content is not a new copy.
  const auto newest = shared.history.with([](const std::deque<HistoryEntry>& list) {
    return list.empty() ? std::nullopt : std::optional<HistoryEntry>(list.front());
  });
  if (newest) engine.set_last_applied(newest->payload_hash, newest->ts);
  if (sync_folder) materialize::keep_clips_local(*sync_folder);

  log::log("sync loop started, device " + ctx.device_id);
  log::debug("sync loop: transport=" + ctx.transport + ", tick=" + std::to_string(kTick.count()) +
             " ms, poll every " + std::to_string(kPollEveryTicks) + " ticks, history limit " +
             std::to_string(ctx.settings.history_limit));

  std::uint64_t previous_ms = clock.now_ms();
  // A poll asked for between ticks waits for the tick.
  bool poll_asked = false;
  bool copied_between = false;
  for (std::uint64_t n = 0;; ++n) {
    bool poll_this_tick = std::exchange(poll_asked, false);
    // Stopping, maybe after a poll the medium held for long: what was sent before the stop is
    // still handled, and nothing new is begun.
    if (engine.stop_requested()) {
      HandlerDeps handlers{ctx, receive, poll_this_tick};
      (void)drain_control(handlers, in.control);
      break;
    }
    const std::uint64_t now = clock.now_ms();
    if (const auto gap = resume_gap(previous_ms, now)) {
      log::log("resume detected: " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*gap).count()) +
               " s of wall clock passed since the previous tick (suspend, hibernate, or severe "
               "starvation); self-healing");
      if (pending) {
        log::log("dropped a deferred " + pending->mime + " clip (" +
                 std::to_string(pending->payload.size()) + " bytes) as stale across the resume");
        pending.reset();
      }
      clear_error(shared, clock);
      if (ctx.mesh) {
        log::log("resume: nudging the LAN mesh to sync now");
        log::debug("mesh: sync_now requested after a resume");
        ctx.mesh->sync_now();
      }
      poll_this_tick = true;
    }

    HandlerDeps handlers{ctx, receive, poll_this_tick};
    if (drain_control(handlers, in.control) == Drain::Stop) break;

    const CaptureTick captured = capture_step(ctx, capture, n);
    pending_apply_step(
        pending, apply,
        captured.captured || captured.new_selection || std::exchange(copied_between, false));
    poll_step(ctx, receive, n, poll_this_tick);
    if (n % kPruneEveryTicks == kPruneEveryTicks - 1) prune_pass(ctx);
    if (sync_folder && n % kCloudPinEveryTicks == kCloudPinEveryTicks - 1) {
      materialize::keep_clips_local(*sync_folder);
    }
    shared.next_poll_at_ms.store(clock.now_ms() +
                                 static_cast<std::uint64_t>(next_poll_in(n).count()));
    if (!in.wakeup) {
      clock.sleep_for(kTick);
    } else if (wait_for_tick(in, ctx, receive, capture, n, poll_asked, copied_between) ==
               Drain::Stop) {
      break;
    }
    previous_ms = now;
  }
  // The engine may outlive the loop (the commands still use it); its errors go back to the log.
  engine.set_error_recorder([](std::string_view context, std::string_view message) {
    log::log("error: " + std::string(context) + ": " + std::string(message));
  });
  // The writer's destructor writes what is queued, with a bounded wait.
}

}  // namespace tolvarine_desktop::sync_loop
