// How the application ends. It lives in the tray: closing its windows never ends it; only a quit
// (the page's, the tray's, an update's restart) asks the event loop to exit with a code. Every
// quit marks that shutdown has begun, stops clipboard sync so that the writes still queued for
// the medium are flushed (with the writer's bounded wait), and then exits; the exit's run events
// record whether the main window was open, for the next start.
#pragma once

#include "app/app_state.hpp"
#include "command/app_handle.hpp"

namespace tolvarine_desktop::shell {

inline constexpr int kExitQuit = 0;
inline constexpr int kExitStartFailed = 1;  // the settings or the application could not be built
inline constexpr int kExitContextPanicked = 101;  // building the application context threw

// Marks that shutdown has begun and tidies up what must not outlive the process: browser access
// (its server and its keep-awake inhibitor), and the tray icon (posted to the UI thread; "shutdown: the event loop was
// already closed" when it no longer takes jobs). Any thread; never fails; harmless twice.
void begin_shutdown(app::AppState& state, command::AppHandle& app);

// The quit of the page and of the tray: `begin_shutdown`, clipboard sync stopped with its queued
// writes flushed, then the exit with code 0. Blocks for the flush: a worker, never the UI thread.
void quit_app(app::AppState& state, command::AppHandle& app);

enum class RunEvent : std::uint8_t {
  ExitRequested,          // without a code: the last window closed
  ExitRequestedWithCode,  // a quit
  Exit,                   // the final event
  Other,
};
// The event loop's run events, on the UI thread. True when the exit must be prevented (the
// application stays in the tray).
bool on_run_event(app::AppState& state, command::AppHandle& app, RunEvent event);

// Stores whether the main window is open in the settings, saving only a change; a failed save is
// logged as "error: save window-open state: <text>" and leaves the setting as it was.
void record_main_window_open(app::AppState& state, bool open);

}  // namespace tolvarine_desktop::shell
