// The desktop application's process entry: the log, crash handling, what the session offers,
// the settings, the shared state, the single running instance, the application context, the
// event loop with its windows, and the services started once the loop runs. The program reads
// no options of its own; a later launch hands its arguments (deep links) to the running one.
//
// Exit codes: 0 after a quit (or a launch handed over to the running instance); 1 when the
// settings or the application cannot be built; 101 when the application context cannot be.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "command/router.hpp"
#include "command/worker_pool.hpp"
#include "diagnostics/support/report_wiring.hpp"
#include "keys/keychain.hpp"
#include "materialize/materialize.hpp"
#include "peers/lan_mesh.hpp"
#include "platform/clip_backend.hpp"
#include "platform/clip_sensitive.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "platform/mdns.hpp"
#include "platform/notifications.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "shell/app_commands.hpp"
#include "shell/app_context.hpp"
#include "shell/automation.hpp"
#include "shell/crash_marker.hpp"
#include "shell/deep_link.hpp"
#include "shell/gui_app.hpp"
#include "shell/setup_hook.hpp"
#include "shell/shutdown.hpp"
#include "shell/single_instance.hpp"
#include "shell/test_account_service.hpp"
#include "shell/threads.hpp"
#include "transfers/service.hpp"
#include "updates/service.hpp"
#include "usage/usage_store.hpp"
#include "web_access/advertiser.hpp"

namespace {

namespace app = tolvarine_desktop::app;
namespace diagnostics = tolvarine_desktop::diagnostics;
namespace command = tolvarine_desktop::command;
namespace gui = tolvarine_desktop::platform::gui;
namespace log = tolvarine_core::base::log;
namespace platform = tolvarine_desktop::platform;
namespace settings = tolvarine_desktop::settings;
namespace shell = tolvarine_desktop::shell;

constexpr std::size_t kContextStack = 8u << 20;

// Set when an installed update asked for a restart: started in place of this process once
// everything of this run has been taken down.
std::optional<std::filesystem::path> g_restart_into;

void log_session() {
  const auto backend = platform::backend();
  log::log("clipboard backend: " + std::string(platform::backend_label(backend)));
  if (backend == platform::ClipboardBackend::None) {
    log::log("clipboard capture is UNAVAILABLE in this session");
  }
  const auto detection = platform::detection();
  if (platform::detection_unavailable(detection)) {
    log::log("sensitive-clip detection unavailable in this session (" +
             std::string(platform::detection_label(detection)) + ")");
  }
}

// Building the context once held a very deep frame; it still gets its own roomy stack, so a
// page set that grows never meets the main thread's limit.
// The window helper beside this binary (the build tree), or where it is installed.
std::filesystem::path window_helper() {
  std::error_code ec;
  const auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const auto beside = dir / "tolvarine-window";
  if (std::filesystem::exists(beside, ec)) return beside;
  return dir.parent_path() / "libexec" / "tolvarine" / "tolvarine-window";
}

std::optional<tolvarine_core::Result<shell::AppContext>> build_context_on_big_stack() {
  struct Job {
    std::optional<tolvarine_core::Result<shell::AppContext>> out;
    std::string thrown;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->out = shell::AppContext::build();
        } catch (const std::exception& e) {
          j->thrown = e.what();
        } catch (...) {
          j->thrown = "unknown";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(shell::kExitContextPanicked);
  }
  pthread_join(thread, nullptr);
  if (!job.thrown.empty()) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 job.thrown.c_str());
    return std::nullopt;
  }
  return std::move(job.out);
}

// Later launches that arrive before the application can show a window wait here for it.
class LaunchInbox {
 public:
  void deliver(shell::SecondLaunch launch) {
    std::lock_guard lock(mu_);
    if (app_ != nullptr) {
      shell::handle_second_launch(state_->shell, *app_, launch);
    } else {
      waiting_.push_back(std::move(launch));
    }
  }
  void open(app::AppState& state, command::AppHandle& app) {
    std::lock_guard lock(mu_);
    state_ = &state;
    app_ = &app;
    for (const auto& launch : waiting_) shell::handle_second_launch(state.shell, app, launch);
    waiting_.clear();
  }
  void close() {
    std::lock_guard lock(mu_);
    app_ = nullptr;
  }

 private:
  std::mutex mu_;
  app::AppState* state_ = nullptr;
  command::AppHandle* app_ = nullptr;
  std::vector<shell::SecondLaunch> waiting_;
};

std::string current_dir() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

int run(int argc, char** argv) {
  // The real clock and randomness, and where things go, read once: everything else takes them
  // from here.
  tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock();
  tolvarine_core::base::RandomSource& random = tolvarine_core::base::system_random();
  const settings::AppPaths paths = settings::AppPaths::from_environment();
  settings::init_log(paths);
  shell::crashmark::install_panic_hook(paths);
  log::log("tolvarine-desktop v" + std::string(shell::kAppVersion) + " starting");
  log_session();
  const std::size_t swept =
      tolvarine_desktop::materialize::Materializer(paths.files_data_home)
          .sweep(tolvarine_desktop::materialize::kSweepAge,
                 std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now_ms())));
  log::log("swept " + std::to_string(swept) + " materialized files");

  auto config = settings::load_or_create(paths, random);
  if (!config) {
    log::log(settings::load_failure_line(config.error()));
    return shell::kExitStartFailed;
  }

  // The keychain outlives the state that borrows it.
  tolvarine_desktop::keys::KeyringVault keychain;
  std::shared_ptr<shell::GuiApp> gui_app;
  app::AppWorld world(keychain, clock, random, paths);
  world.sync_env = app::SyncEnvironment::from_environment();
  world.start_mesh = tolvarine_desktop::peers::lan_mesh_starter();
  world.transfer_mdns = [] { return platform::mdns::Responder::create(); };
  world.web_advertiser = [] { return tolvarine_desktop::web_access::make_web_advertiser(); };
  if (auto service = shell::test_account_service()) {
    log::log("account service of the test: " + service->base);
    world.account_base = service->base;
    world.account_transport.ca_file = service->ca_file;
  }
  const auto notifier = std::make_shared<platform::DbusNotifier>();
  world.notify = [notifier](const std::string& title, const std::string& body) {
    // A desktop without a notification service is normal; the notice is only a courtesy.
    if (auto shown = notifier->notify(title, body); !shown) {
      log::debug("notification not shown: " + shown.error().user_message());
    }
  };
  std::shared_ptr<shell::GuiApp>* gui_slot = &gui_app;
  world.confirm = [gui_slot](const std::string& title, const std::string& text) {
    if (!*gui_slot) return false;
    auto answer = (*gui_slot)->message_dialog(title, text, command::DialogButtons::OkCancel);
    return answer && *answer;
  };
  auto state = std::make_unique<app::AppState>(*config, std::move(world));
  // Start-up goes on whatever the usage store does: it falls to memory, then to none.
  state->usage->store().set(
      tolvarine_desktop::usage::open_for_startup(tolvarine_desktop::usage::usage_db(paths)));

  // From here on a panic is listed among the recent errors and knows when shutdown began; it
  // lets go of both before the state goes.
  shell::crashmark::attach_panic_hook(state->shell.shutdown_flag(), state->recent_errors);
  struct DetachPanicHook {
    ~DetachPanicHook() { shell::crashmark::detach_panic_hook(); }
  } detach_panic_hook;
  auto crash = shell::crashmark::take(shell::crashmark::path(paths));
  if (crash) {
    log::log("previous run ended in a panic (v" + crash->version + "); a report is offered");
  }
  state->shared->last_crash.set(std::move(crash));
  state->keys.heal().restore_selfheal_notice(*config);
  diagnostics::connect_report_sources(*state);

  std::vector<std::string> args(argv, argv + argc);
  LaunchInbox inbox;
  auto instance = shell::SingleInstance::acquire(
      paths.runtime_dir, shell::kAppIdentifier, shell::SecondLaunch{args, current_dir()},
      [&inbox](shell::SecondLaunch launch) { inbox.deliver(std::move(launch)); });
  if (!instance) {
    log::log("error: build application: single instance: " + instance.error().user_message());
    return shell::kExitStartFailed;
  }
  if (!*instance) return shell::kExitQuit;  // the running instance took our arguments

  auto context = build_context_on_big_stack();
  if (!context) return shell::kExitContextPanicked;
  if (!*context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 context->error().user_message().c_str());
    return shell::kExitContextPanicked;
  }

  // The tray and the dialogs draw nothing with GL: without this, GDK loads the GL driver at
  // start (tens of MB the application would hold all day). The pages, in the window helper,
  // draw without GL too.
  ::setenv("GDK_GL", "disable", 0);
  if (auto opened = gui::init(); !opened) {
    log::log("error: build application: " + opened.error().user_message());
    return shell::kExitStartFailed;
  }
  shell::GuiOptions options;
  options.window_helper = window_helper();
  if (const auto data = settings::data_dir(paths)) options.web_storage_dir = *data / "webview";
  if (auto dir = settings::app_dir(paths))
    options.window_state_file = *dir / shell::kWindowStateFile;
  auto built = shell::GuiApp::create(*state, **context, std::move(options));
  if (!built) {
    log::log("error: build application: " + built.error().user_message());
    return shell::kExitStartFailed;
  }
  gui_app = std::shared_ptr<shell::GuiApp>(std::move(*built));

  shell::ShellThreads threads;
  command::WorkerPool pool(command::kCommandWorkers);
  command::Router router(shell::app_commands(), state->services(), pool, *gui_app);
  gui_app->set_dispatch([&router](std::string_view window, std::string_view command,
                                  std::string_view args_json, command::Answer answer) {
    return router.invoke(window, command, args_json, std::move(answer));
  });
  auto automation = shell::Automation::start_if_asked(*gui_app);
  // A logout or Ctrl+C quits as the tray would, so queued clip writes still reach the medium.
  gui::on_end_signal([&pool, &state, &gui_app] {
    static bool asked = false;
    if (std::exchange(asked, true)) return;
    log::log("quit requested by a signal");
    auto app_ptr = gui_app;
    auto* st = state.get();
    if (!pool.submit([st, app_ptr] { shell::quit_app(*st, *app_ptr); })) app_ptr->exit(0);
  });

  shell::SetupInputs setup;
  setup.state = state.get();
  setup.app = gui_app;
  setup.threads = &threads;
  setup.notifier = notifier;
  setup.instance_socket = (*instance)->socket_path();
  setup.launch_args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
  // A later launch is served from here on, while the services still start: its window work
  // waits for the loop, not for a slow medium.
  inbox.open(*state, *gui_app);
  auto setup_thread =
      tolvarine_core::base::spawn_guarded("setup", [setup] { shell::run_setup_hook(setup); });
  if (!setup_thread) {
    log::log("failed to spawn thread");
    return shell::kExitStartFailed;
  }

  shell::crashmark::start_test_crash(threads);

  const int code = gui_app->run();

  // Down in the reverse order of the way up, while the toolkit still stands.
  inbox.close();
  setup_thread->join();
  automation.reset();
  instance->reset();
  threads.stop();
  // No scheduled check may start an install once the loop has ended.
  state->updates().stop();
  pool.shutdown();
  state->shell.set_app(nullptr);
  // Running transfers stop where they are and resume at the next start.
  state->transfers().stop();
  state->sync.stop();
  gui_app.reset();
  g_restart_into = state->updates().restart_into();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  if (g_restart_into) {
    std::vector<char*> args(argv, argv + argc);
    std::string program = g_restart_into->string();
    if (args.empty()) args.push_back(nullptr);
    args[0] = program.data();
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    log::log("error: restart into " + program + ": " + std::strerror(errno));
  }
  return code;
}
