#include "shell/setup_hook.hpp"

#include "base/log.hpp"
#include "materialize/materialize.hpp"
#include "shell/deep_link.hpp"
#include "shell/stale_siblings.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;

}  // namespace

void run_setup_hook(const SetupInputs& in) {
  app::AppState& state = *in.state;
  GuiApp& app = *in.app;

  terminate_stale_siblings(*in.threads);
  if (in.instance_socket) {
    if (auto kept = keep_singleton_socket_alive(*in.threads, *in.instance_socket); !kept) {
      log::log("error: single-instance upkeep: " + kept.error().user_message());
    }
  }
  state.app_handle.set(in.app);
  state.heal.install_evidence_hook();
  if (auto swept =
          start_materialized_sweep(*in.threads, materialize::Materializer::from_environment());
      !swept) {
    log::log("error: materialized-file sweep: " + swept.error().user_message());
  }

  auto started = sync_control::try_start_engine(state);
  if (!started) {
    log::log("error: engine start: " + started.error().user_message() + "; opening window");
    app.show_window(kMainWindow);
  } else if (*started) {
    log::log("engine started at launch");
  } else {
    log::log("not configured yet; opening setup window");
    app.show_window(kMainWindow);
  }

  const bool sync_runs = state.control.get().has_value();
  if (!sync_runs) app.show_window(kMainWindow);
  if (state.config.copy().main_window_open) {
    // After the shows above, which are queued first: "no main window yet" is judged then.
    app.post([&app] {
      if (app.window_ui(kMainWindow) != nullptr) return;
      log::log("restoring the main window: it was open at the last exit");
      app.show_main_ui();
    });
  }

  // A link the desktop started us with is as good as one handed over by a later launch.
  for (const auto& arg : in.launch_args) {
    if (arg.size() >= kDeepLinkPrefix.size() && arg.starts_with(kDeepLinkPrefix)) {
      handle_deep_link(state, app, arg);
    }
  }
}

}  // namespace tolvarine_desktop::shell
