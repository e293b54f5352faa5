/*
 * Carries out the end of the application along two paths that share their first steps: mark
 * shutdown as begun, then stop browser access. A quit posts the tray icon's removal, stops sync
 * and the peer-to-peer side, and asks for the exit last; the run events remove the icon directly
 * and save the window state. One quit can pass through both paths, so the shared steps have to
 * bear repetition.
 */
#include "shell/shutdown.hpp"

#include "base/log.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;

// The server's stop and the release of its keep-awake inhibitor; harmless when already done.
void stop_browser_access(app::AppState& state) {
  state.web().shut_down();
}

}  // namespace

void begin_shutdown(app::AppState& state, command::AppHandle& app) {
  state.shell.begin_shutdown();
  stop_browser_access(state);
  // The job holds `app` by reference, so the handle must outlive it. A refusal is only logged and
  // the shutdown goes on.
  if (!app.post([&app] { app.remove_tray_icon(); })) {
    log::log("shutdown: the event loop was already closed");
  }
}

void quit_app(app::AppState& state, command::AppHandle& app) {
  begin_shutdown(state, app);
  // The loop's writer flushes what is still queued for the medium, with its bounded wait.
  state.sync.stop();
  state.lan.p2p().shutdown();
  app.exit(kExitQuit);
}

bool on_run_event(app::AppState& state, command::AppHandle& app, RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested:
      return true;
    case RunEvent::ExitRequestedWithCode:
      state.shell.begin_shutdown();
      stop_browser_access(state);
      // Called directly rather than posted, as run events already arrive on the UI thread.
      app.remove_tray_icon();
      record_main_window_open(state, app.main_window_open());
      return false;
    case RunEvent::Exit:
      state.shell.begin_shutdown();
      stop_browser_access(state);
      return false;
    case RunEvent::Other:
      return false;
  }
  return false;
}

void record_main_window_open(app::AppState& state, bool open) {
  if (state.config.copy().main_window_open == open) return;
  auto saved = state.config.commit([open](settings::AppConfig& config) -> app::Result<void> {
    config.main_window_open = open;
    return {};
  });
  if (!saved) log::log("error: save window-open state: " + saved.error().user_message());
}

}  // namespace tolvarine_desktop::shell
