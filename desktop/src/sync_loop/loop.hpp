// The body of the "sync" thread: watches the clipboard, hands new local content to the engine,
// polls it for the other devices' clips and applies them, keeps the recent list and the history
// database in step and handles the control messages, in ticks of work plus 500 ms of sleep.
// `run` returns when the loop ends: a `Stop`, the last control sender gone, or a clipboard that
// cannot be opened at start (recorded in the error state). Everything it is given is released
// when it returns; `Shared` outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/wakeup.hpp"
#include "history/history_store.hpp"
#include "materialize/materialize.hpp"
#include "platform/clip_backend.hpp"
#include "sync/backend.hpp"
#include "sync/engine.hpp"
#include "sync_loop/backend_writer.hpp"
#include "sync_loop/clipboard.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/loop_context.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/receive.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

inline constexpr std::chrono::milliseconds kTick{500};
inline constexpr std::uint64_t kPollEveryTicks = 4;
inline constexpr std::uint64_t kPruneEveryTicks = 600;
inline constexpr std::uint64_t kCloudPinEveryTicks = 240;
// A wall-clock jump this large between two ticks means the machine slept.
inline constexpr std::chrono::milliseconds kResumeGap{60'000};
inline constexpr std::string_view kWaitingForCloud =
    "Waiting for your cloud sync app (it looks offline or busy); will retry automatically.";

struct LoopInputs {
  LoopInputs(std::shared_ptr<tolvarine_core::engine::SyncEngine> e, std::shared_ptr<Shared> s,
             ControlReceiver receiver, ControlSender sender, tolvarine_core::base::Clock& c)
      : engine(std::move(e)),
        shared(std::move(s)),
        control(std::move(receiver)),
        control_sender(std::move(sender)),
        clock(c) {}

  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine;
  std::shared_ptr<Shared> shared;
  ControlReceiver control;
  ControlSender control_sender;  // handed to the fetch threads
  LoopSettings settings;
  std::shared_ptr<DesktopMesh> mesh;  // null: the LAN mesh did not start
  std::function<void(const std::string& title, const std::string& body)> notifier;
  std::shared_ptr<UsageRecorder> usage;  // null: not counted
  SaveReceivedFile save_file;            // empty: received files are never saved or announced

  // The writer's own handle on the medium, so that its writes never wait for the engine's
  // calls; null: a second handle on the engine's back end (which then must outlive the loop).
  std::shared_ptr<tolvarine_core::backend::SyncBackend> writer_backend;
  WriterOptions writer_options;

  // The clipboard: an opened one (tests), else the session's back end is opened at start.
  std::unique_ptr<Clipboard> clipboard;
  platform::ClipboardBackend clipboard_backend = platform::ClipboardBackend::X11;
  std::string display;  // X11 display; empty: $DISPLAY
  // Whether what the clipboard holds is marked as a password; empty: the session's probe.
  std::function<bool()> is_sensitive;

  // The history database: the path (none: unavailable) and the application's registry of
  // local-only names for that file (null: the database is not opened), shared because a loop
  // the medium holds past its stop may outlive the application's state.
  std::optional<std::filesystem::path> history_db;
  std::shared_ptr<history::LocalOnlyRegistry> local_only;

  // Where received images and file sets become files.
  materialize::Materializer materializer{std::nullopt};

  // Cuts the sleep between ticks short when a copy is made or a LAN peer's clip arrives, so
  // that neither waits for the next tick; null: ticks only.
  std::shared_ptr<tolvarine_core::base::Wakeup> wakeup;

  // Wall time, ticks and sleeps; a fake in tests. Outlives the loop.
  tolvarine_core::base::Clock& clock;
};

void run(LoopInputs inputs);

// The wall-clock time that passed between two ticks when it means a resume: at least 60 s, and
// never when the clock went back.
std::optional<std::chrono::milliseconds> resume_gap(std::uint64_t previous_ms,
                                                    std::uint64_t now_ms);

// When the tick `n` (from 0) ends, the next regular poll is this far away.
std::chrono::milliseconds next_poll_in(std::uint64_t n);

}  // namespace tolvarine_desktop::sync_loop
