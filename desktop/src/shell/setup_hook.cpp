#include "shell/setup_hook.hpp"

#include "app/telemetry.hpp"
#include "base/log.hpp"
#include "files/received_files.hpp"
#include "jobs/commands.hpp"
#include "materialize/materialize.hpp"
#include "peers/pair_watch.hpp"
#include "platform/autostart.hpp"
#include "platform/link_scheme.hpp"
#include "preferences/settings_commands.hpp"
#include "shell/app_icon.hpp"
#include "shell/deep_link.hpp"
#include "shell/mode_apply.hpp"
#include "shell/shutdown.hpp"
#include "shell/stale_siblings.hpp"
#include "shell/tray.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "transfers/service.hpp"
#include "transfers/spool.hpp"
#include "updates/service.hpp"
#include "usage/account/upload.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;

constexpr const char* kLinkSchemeThreadName = "link-scheme";

}  // namespace

void run_setup_hook(const SetupInputs& in) {
  app::AppState& state = *in.state;
  GuiApp& app = *in.app;

  SiblingScan siblings;
  siblings.runtime_env = state.paths().runtime_env;
  terminate_stale_siblings(*in.threads, siblings);
  if (in.instance_socket) {
    if (auto kept = keep_singleton_socket_alive(*in.threads, *in.instance_socket); !kept) {
      log::log("error: single-instance upkeep: " + kept.error().user_message());
    }
  }
  // Before the mesh can take a LAN file offer of this run: what an earlier run left goes.
  transfers::spool::sweep(state.paths());
  state.shell.set_app(in.app);
  state.keys.heal().install_evidence_hook();
  // Before any engine starts: every loop takes these steps when it is spawned.
  state.received_file_steps.set(files::received_file_steps(state.paths(), state.shared,
                                                           state.world().notify, &state.clock()));
  // Browser access: the addresses re-read while it runs, and its sign-ins and stops told to the
  // window. Without the thread the server still works; the window only hears of it later.
  state.web().manager().spawn_address_ticker();
  if (auto owner = in.threads->start(
          web_access::kOwnerEventsThread,
          [web = &state.web()](const StopSignal& stop) { web->run_owner_events(stop); });
      !owner) {
    log::log("error: browser access events: " + owner.error().user_message());
  }

  ModeApplyWorld mode_world{.clock = state.clock()};
  mode_world.notifier = in.notifier ? in.notifier : std::make_shared<platform::DbusNotifier>();
  if (auto started = start_mode_apply(state, *in.threads, std::move(mode_world)); !started) {
    log::log("failed to spawn thread");
    app.exit(kExitStartFailed);
    return;
  }

  // A link the desktop started us with is as good as one handed over by a later launch (those
  // arrive through the single-instance socket, already served).
  for (const auto& arg : in.launch_args) {
    if (arg.size() >= kDeepLinkPrefix.size() && arg.starts_with(kDeepLinkPrefix)) {
      handle_deep_link(state.shell, app, arg);
    }
  }
  // Off this thread: xdg-mime may be slow, and nothing below needs it. Failures are ignored.
  // The icon the entries name goes into the user's icon theme first.
  auto registering =
      in.threads->start(kLinkSchemeThreadName, [paths = state.paths()](const StopSignal&) {
        if (auto icon = install_app_icon(paths); !icon) {
          log::debug("app icon not installed: " + icon.error().user_message());
        }
        if (auto registered = platform::register_link_scheme(paths.applications_dir); !registered) {
          log::debug("link scheme not registered: " + registered.error().user_message());
        }
      });
  if (!registering) log::debug("link scheme not registered: " + registering.error().user_message());

  // The state's slot outlives the scheduler's thread, which the state stops before its shell.
  if (auto scheduler =
          jobs::start_jobs_scheduler(state.jobs, state.paths(), state.clock(), state.usage,
                                     [shell = &state.shell] { return shell->app(); });
      !scheduler) {
    log::log("error: folder sync scheduler: " + scheduler.error().user_message());
  }

  // The offer poll and the supervisor; without them no transfer arrives or resumes.
  if (auto transfers = state.transfers().start(); !transfers) {
    log::log("error: file transfers: " + transfers.error().user_message());
  }

  auto started = state.sync.start(sync_control::sync_inputs(state));
  if (!started) {
    log::log("error: engine start: " + started.error().user_message() + "; opening window");
    app.show_window(command::kMainWindow);
  } else if (*started) {
    log::log("engine started at launch");
  } else {
    log::log("not configured yet; opening setup window");
    app.show_window(command::kMainWindow);
  }

  peers::start_pair_watch(state);
  {
    platform::XdgAutostart autostart(state.paths().autostart_dir);
    preferences::apply_autostart_default(state.config, state.keys, autostart);
  }
  // An installed update ends this run as a quit does; main starts the new program after it.
  state.updates().set_restart(
      [&state] {
        if (auto handle = state.shell.app()) begin_shutdown(state, *handle);
      },
      [&state](const std::filesystem::path&) {
        if (auto handle = state.shell.app()) quit_app(state, *handle);
      });
  if (auto updates = state.updates().start_scheduler(); !updates) {
    log::log("error: update scheduler: " + updates.error().user_message());
  }
  // The automatic report loop comes with its service.
  if (auto ping = state.telemetry().start_ping_loop(state.config); !ping) {
    log::log("error: telemetry ping loop: " + ping.error().user_message());
  }
  if (auto upload = in.threads->start_periodic(
          usage::kUploadThreadName, usage::kUploadPeriod,
          [&state] { usage::push_usage_if_linked(state.account(), state.config, *state.usage); });
      !upload) {
    log::log("error: usage upload loop: " + upload.error().user_message());
  }
  if (auto swept = start_materialized_sweep(
          *in.threads, materialize::Materializer(state.paths().files_data_home), state.clock());
      !swept) {
    log::log("error: materialized-file sweep: " + swept.error().user_message());
  }

  // Without its tray the application could not be reached once its window is closed.
  if (auto tray = start_tray(state, app, *in.threads); !tray) {
    if (state.shell.shutting_down()) return;  // a quit while the set-up still ran: no fault
    log::log("error: set-up: tray: " + tray.error().user_message());
    app.exit(kExitStartFailed);
    return;
  }

  if (const auto config = state.config.copy(); config.hotkey_enabled) {
    if (auto hotkey = app.register_hotkey(config.hotkey); !hotkey) {
      log::log("error: register hotkey '" + config.hotkey + "': " + hotkey.error().user_message());
    }
  }

  const bool sync_runs = state.sync.control().has_value();
  if (!sync_runs) app.show_window(command::kMainWindow);
  if (state.config.copy().main_window_open) {
    // After the shows above, which are queued first: "no main window yet" is judged then.
    app.post([&app] {
      if (app.window_ui(command::kMainWindow) != nullptr) return;
      log::log("restoring the main window: it was open at the last exit");
      app.show_main_ui();
    });
  }
}

}  // namespace tolvarine_desktop::shell
