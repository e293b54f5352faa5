#include "shell/gui_app.hpp"

#include <unistd.h>

#include <future>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "platform/gui/gtk_dialogs.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "shell/main_window.hpp"
#include "shell/shutdown.hpp"
#include "shell/tray.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace gui = platform::gui;
namespace log = tolvarine_core::base::log;
using command::ChosenLocation;
using tolvarine_core::Case;
using tolvarine_core::fail;

constexpr std::string_view kPickerTitle = "Tolvarine Clips";
constexpr int kPickerWidth = 380;
constexpr int kPickerHeight = 440;
// After the start's own work, so a helper in reserve never slows it.
constexpr unsigned kReserveDelayMs = 5000;

Result<void> refuse_on_ui_thread() {
  if (gui::on_ui_thread()) {
    return fail(Case::Platform, "a dialog cannot wait on the UI thread");
  }
  return {};
}

std::optional<ChosenLocation> located(std::optional<gui::Chosen> chosen) {
  if (!chosen) return std::nullopt;
  ChosenLocation out;
  out.path = chosen->path;
  out.uri = chosen->uri;
  return out;
}

// Runs `start(done)` on the UI thread and waits for `done`'s value on this worker.
template <class T, class Start>
Result<T> wait_for_ui(Start start) {
  if (auto refused = refuse_on_ui_thread(); !refused) return fail(refused.error());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  const bool posted = gui::post([promise, start = std::move(start)]() mutable {
    start([promise](T value) { promise->set_value(std::move(value)); });
  });
  if (!posted) return fail(Case::Platform, "the application is closing");
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(Case::Platform, "the application is closing");  // the ended loop dropped it
  }
}

// Runs `job` on the UI thread, there and then when called on it, and answers its result.
template <class T>
Result<T> run_on_ui(std::function<Result<T>()> job) {
  if (gui::on_ui_thread()) return job();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  // Only the job holds the promise, so a job the ended loop drops breaks it instead of
  // leaving this worker waiting.
  const bool posted = gui::post(
      [promise = std::move(promise), job = std::move(job)] { promise->set_value(job()); });
  if (!posted) return fail(Case::Platform, "the application is closing");
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(Case::Platform, "the application is closing");
  }
}

}  // namespace

GuiApp::GuiApp(app::AppState& state, const AppContext& context, GuiOptions options)
    : state_(state), context_(context), options_(std::move(options)) {}

GuiApp::~GuiApp() {
  hotkeys_.reset();
  windows_.clear();
  engine_.reset();
  reserve_.reset();
  files_.shutdown();
}

Result<std::unique_ptr<GuiApp>> GuiApp::create(app::AppState& state, const AppContext& context,
                                               GuiOptions options) {
  std::unique_ptr<GuiApp> app(new GuiApp(state, context, std::move(options)));
  gui::WebSetup setup;
  setup.scheme = std::string(kPageScheme);
  setup.trusted_prefix = std::string(kPagePrefix);
  setup.storage_dir = app->options_.web_storage_dir;
  setup.bridge_script = bridge_page_script();
  setup.channel = std::string(kBridgeChannel);
#if TVR_AUTOMATION
  setup.echo_channel = "tvrEcho";
#endif
  app->web_setup_ = std::move(setup);
  // Checked at once, so a start without the pages' half fails here rather than at the first
  // window.
  if (::access(app->options_.window_helper.c_str(), X_OK) != 0) {
    return fail(Case::Platform,
                "the window helper is missing: " + app->options_.window_helper.string());
  }
  if (app->options_.window_state_file) {
    app->window_states_ = load_window_states(*app->options_.window_state_file);
  }
  app->bridge_ = std::make_unique<Bridge>(
      [](std::string_view, std::string_view, std::string_view, Answer) { return false; });
  app->hotkeys_ = std::make_unique<gui::GlobalHotkeys>();
  return app;
}

void GuiApp::set_dispatch(Bridge::Dispatch dispatch) {
  bridge_ = std::make_unique<Bridge>(std::move(dispatch));
}

int GuiApp::run() {
  // Unless the start opens a window at once, which takes it.
  gui::after(kReserveDelayMs, [this] {
    if (engine_ == nullptr) keep_reserve_ui();
  });
  gui::run();
  on_run_event(state_, *this, RunEvent::Exit);
  // Whatever the exit asked to be written lands before the process goes.
  files_.shutdown();
  return exit_code_.load();
}

void GuiApp::exit(int code) {
  const bool posted = gui::post([this, code] {
    exit_code_ = code;
    if (on_run_event(state_, *this, RunEvent::ExitRequestedWithCode)) return;
    exiting_ = true;
    for (const auto& [label, window] : windows_) remember_geometry_ui(label);
    queue_window_state_save();
    gui::quit();
  });
  if (!posted) log::log("shutdown: the event loop was already closed");
}

bool GuiApp::post(std::function<void()> job) {
  return gui::post(std::move(job));
}

void GuiApp::show_window(std::string_view label) {
  if (label == command::kMainWindow) {
    post([this] { show_main_ui(); });
  } else if (label == command::kPickerWindow) {
    post([this] { show_picker_ui(); });
  }
}

void GuiApp::hide_window(std::string_view label) {
  post([this, label = std::string(label)] {
    if (auto* w = window_ui(label)) w->hide();
  });
}

void GuiApp::focus_window(std::string_view label) {
  post([this, label = std::string(label)] {
    if (auto* w = window_ui(label)) w->focus();
  });
}

bool GuiApp::main_window_open() {
  auto* w = window_ui(command::kMainWindow);
  return w != nullptr && w->visible() && !w->minimized();
}

void GuiApp::remove_tray_icon() {
  tray_.reset();
}

void GuiApp::set_tray_paused(bool paused) {
  post([this, paused] {
    if (tray_ != nullptr) tray_->set_checked(kTrayPauseId, paused);
  });
}

void GuiApp::set_tray_ui(std::unique_ptr<gui::TrayIndicator> tray) {
  tray_ = std::move(tray);
}

gui::TrayIndicator* GuiApp::tray_ui(std::string_view id) {
  return tray_ != nullptr && tray_->id() == id ? tray_.get() : nullptr;
}

Result<void> GuiApp::open_url(std::string_view url) {
  return gui::open_with_system(std::string(url));
}

Result<void> GuiApp::open_path(const std::filesystem::path& path) {
  return gui::open_with_system(path.string());
}

Result<void> GuiApp::reveal_path(const std::filesystem::path& path) {
  // The file manager is asked over the session bus from the UI thread's loop, where its answer
  // (or the fallback to the folder) is handled; nothing waits for it here.
  if (!post([target = path.string()] { gui::reveal_in_file_manager(target); })) {
    return fail(tolvarine_core::Case::Platform, "the application is shutting down");
  }
  return {};
}

Result<bool> GuiApp::message_dialog(std::string_view title, std::string_view text,
                                    command::DialogButtons buttons) {
  return wait_for_ui<bool>([title = std::string(title), text = std::string(text),
                            cancel = buttons == command::DialogButtons::OkCancel](auto done) {
    gui::ask(title, text, cancel, std::move(done));
  });
}

Result<std::optional<ChosenLocation>> GuiApp::pick_folder() {
  auto chosen = wait_for_ui<std::optional<gui::Chosen>>(
      [](auto done) { gui::choose_folder(std::move(done)); });
  if (!chosen) return fail(chosen.error());
  return located(std::move(*chosen));
}

Result<std::optional<ChosenLocation>> GuiApp::pick_file() {
  auto chosen =
      wait_for_ui<std::optional<gui::Chosen>>([](auto done) { gui::choose_file(std::move(done)); });
  if (!chosen) return fail(chosen.error());
  return located(std::move(*chosen));
}

Result<std::optional<std::vector<ChosenLocation>>> GuiApp::pick_files() {
  auto chosen = wait_for_ui<std::optional<std::vector<gui::Chosen>>>(
      [](auto done) { gui::choose_files(std::move(done)); });
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::vector<ChosenLocation>>();
  std::vector<ChosenLocation> out;
  out.reserve((*chosen)->size());
  for (gui::Chosen& c : **chosen) out.push_back(*located(std::move(c)));
  return std::optional<std::vector<ChosenLocation>>(std::move(out));
}

Result<std::optional<ChosenLocation>> GuiApp::save_file(const command::SaveRequest& request) {
  std::optional<std::string> folder;
  if (request.folder) folder = request.folder->string();
  auto chosen = wait_for_ui<std::optional<gui::Chosen>>(
      [name = request.suggested_name, folder, confirm = request.confirm_overwrite](auto done) {
        gui::choose_save(name, folder, confirm, std::move(done));
      });
  if (!chosen) return fail(chosen.error());
  return located(std::move(*chosen));
}

void GuiApp::emit(std::string_view event, const tolvarine_core::base::Json& payload) {
  post([this, name = std::string(event), text = json_text(payload)] {
    for (const auto& [label, window] : windows_) {
      if (!window->alive()) continue;
      window->call_js(std::string(kEmitBody), {{"name", name}, {"payload", text}}, {});
    }
  });
}

gui::PageWindow* GuiApp::window_ui(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->alive()) return nullptr;
  return it->second.get();
}

std::vector<std::string> GuiApp::window_labels_ui() const {
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) {
    if (window->alive()) out.push_back(label);
  }
  return out;
}

gui::WindowEvents GuiApp::page_events(const std::string& label) {
  gui::WindowEvents events;
  // A link clicked in a page has no caller to answer: a failure to hand it over is logged.
  events.open_externally = [this](const std::string& uri) {
    if (auto opened = open_url(uri); !opened) {
      log::log("error: open link: " + opened.error().user_message());
    }
  };
  events.bridge_message = [this, label](const std::string& message) {
    on_bridge_message(label, message);
  };
  if (!web_setup_.echo_channel.empty()) {
    events.echo = [this, label](double id) {
      if (auto* w = window_ui(label)) {
        w->call_js(std::string(gui::kEchoBody),
                   {{"id", id}, {"ok", 1.0}, {"value", std::string("null")}}, {});
      }
    };
  }
  return events;
}

void GuiApp::show_main_ui() {
  log::log("opening settings window");
  if (exiting_) return;
  const std::string label(command::kMainWindow);
  if (auto* w = window_ui(label)) {
    w->unminimize();
    w->show();
    w->focus();
    files_.submit([this] { record_main_window_open(state_, true); });
    return;
  }

  gui::WindowSpec spec;
  spec.title = std::string(kMainTitle);
  spec.uri = AppContext::page_url(kMainPage);
  spec.width = kMainWidth;
  spec.height = kMainHeight;
  spec.visible = false;  // placed first, so it never flashes at the wrong spot

  gui::WindowEvents events = page_events(label);
  events.close_requested = [this, label] {
    remember_geometry_ui(label);
    queue_window_state_save();
    files_.submit([this] { record_main_window_open(state_, false); });
  };
  events.destroyed = [this, label] {
    if (!exiting_) files_.submit([this] { record_main_window_open(state_, false); });
    // Not from inside the window's own signal: let go of it on the next turn of the loop.
    post([this, label] { forget_window_ui(label); });
  };
  events.drag = [this](const gui::DragEvent& e) {
    emit(drag_event_name(e.kind), drag_event_payload(e));
  };

  auto* engine = engine_ui();
  if (engine == nullptr) return;
  auto window = gui::PageWindow::create(*engine, spec, std::move(events));
  if (!window) {
    log::log("error: open window: the window could not be built");
    return;
  }
  if (const auto saved = window_states_.find(label); saved != window_states_.end()) {
    const SavedWindow& s = saved->second;
    if (s.width > 0 && s.height > 0) window->resize(s.width, s.height);
    if (gui::positions_are_global()) window->move(s.x, s.y);
    if (s.maximized) window->maximize();
  }
  if (gui::positions_are_global()) {
    if (const auto rect = window->outer_rect()) {
      const auto monitors = monitor_list(gui::primary_work_area(), gui::monitor_work_areas());
      if (const auto fixed = offscreen_correction(*rect, monitors)) {
        log::log(std::string(kOffscreenLog));
        if (fixed->width != rect->width || fixed->height != rect->height) {
          window->resize(fixed->width, fixed->height);
        }
        window->move(fixed->x, fixed->y);
      }
    }
  }
  window->show();
  window->focus();
  windows_[label] = std::move(window);
  files_.submit([this] { record_main_window_open(state_, true); });
}

Result<void> GuiApp::register_hotkey(std::string_view accelerator) {
  return run_on_ui<void>([this, accel = std::string(accelerator)]() -> Result<void> {
    if (!hotkeys_) return fail(Case::Platform, "the application is closing");
    return hotkeys_->add(accel, [this](gui::KeyEdge edge) {
      if (edge == gui::KeyEdge::Press) toggle_picker_ui();
    });
  });
}

void GuiApp::unregister_hotkey(std::string_view accelerator) {
  auto removed = run_on_ui<void>([this, accel = std::string(accelerator)]() -> Result<void> {
    if (hotkeys_) hotkeys_->remove(accel);
    return {};
  });
  // Only once the loop has closed, when the grabs go with the display anyway.
  if (!removed) log::debug("hotkey not unregistered: " + removed.error().user_message());
}

void GuiApp::toggle_picker_ui() {
  // Failures of hide, show and focus have no one to tell: the window simply stays as it was.
  if (auto* w = window_ui(command::kPickerWindow)) {
    if (w->visible()) {
      w->hide();
    } else {
      // Where it was: only a new picker is centred.
      w->show();
      w->focus();
    }
    return;
  }
  show_picker_ui();
}

void GuiApp::show_picker_ui() {
  if (exiting_) return;
  const std::string label(command::kPickerWindow);
  if (auto* w = window_ui(label)) {
    w->show();
    w->focus();
    return;
  }
  gui::WindowSpec spec;
  spec.title = std::string(kPickerTitle);
  spec.uri = AppContext::page_url(kPickerPage);
  spec.width = kPickerWidth;
  spec.height = kPickerHeight;
  spec.decorated = false;
  spec.keep_above = true;
  spec.skip_taskbar = true;
  spec.centered = true;
  spec.hide_on_close = true;
  gui::WindowEvents events = page_events(label);
  events.destroyed = [this, label] { post([this, label] { forget_window_ui(label); }); };
  auto* engine = engine_ui();
  if (engine == nullptr) return;
  auto window = gui::PageWindow::create(*engine, spec, std::move(events));
  if (!window) {
    // Still absent: the next toggle tries again.
    log::log("error: open picker: the window could not be built");
    return;
  }
  windows_[label] = std::move(window);
}

void GuiApp::remember_geometry_ui(std::string_view label) {
  // The picker always opens centred.
  if (label == command::kPickerWindow || !options_.window_state_file) return;
  auto* w = window_ui(label);
  if (w == nullptr) return;
  const auto rect = w->outer_rect();
  if (!rect) return;
  SavedWindow s;
  s.maximized = w->maximized();
  if (s.maximized) {
    // A maximised window keeps where it was before, so un-maximising later lands there.
    const auto old = window_states_.find(label);
    if (old != window_states_.end()) s = old->second;
    s.maximized = true;
  } else {
    s.x = rect->x;
    s.y = rect->y;
    std::tie(s.width, s.height) = w->inner_size();
  }
  window_states_.insert_or_assign(std::string(label), s);
}

void GuiApp::queue_window_state_save() {
  if (!options_.window_state_file) return;
  files_.submit([path = *options_.window_state_file, states = window_states_] {
    if (auto saved = save_window_states(path, states); !saved) {
      log::log("warn: window state not saved: " + saved.error().user_message());
    }
  });
}

void GuiApp::on_bridge_message(const std::string& label, const std::string& message) {
  auto* w = window_ui(label);
  if (w == nullptr) return;
  // Only the page that asked gets the answer: not one loaded since, nor another window.
  const auto page = w->script_for(w->page_generation());
  bridge_->handle(label, message, [page](PageAnswer answer) { deliver(page, std::move(answer)); });
}

void GuiApp::deliver(const gui::PageWindow::Script& page, PageAnswer answer) {
  const std::vector<std::pair<std::string, gui::JsArg>> args = {
      {"id", answer.id}, {"ok", answer.ok ? 1.0 : 0.0}, {"value", std::move(answer.value_json)}};
  // Straight to the helper from the thread that answered, without waking the UI thread, unless
  // UI work queued before (an event, a window request of the same command) has yet to go out:
  // the answer never overtakes it.
  if (!gui::posted_pending()) {
    page.run(kResolveBody, args);
    return;
  }
  gui::post([page, args] { page.run(kResolveBody, args); });
}

void GuiApp::forget_window_ui(const std::string& label) {
  const auto it = windows_.find(label);
  if (it != windows_.end() && !it->second->alive()) windows_.erase(it);
  // With no page left to show, the helper and the engine's processes would only hold memory
  // while the application sits in the tray. The pages' storage is on disk, so the next window
  // finds it again; storage kept in memory lives only as long as the engine.
  if (windows_.empty() && engine_ != nullptr && (web_setup_.storage_dir || !engine_->alive())) {
    engine_.reset();
    log::debug("web engine released: no window is left");
    keep_reserve_ui();
  }
}

gui::PageEngine* GuiApp::engine_ui() {
  if (engine_ == nullptr || !engine_->alive()) {
    engine_.reset();
    std::unique_ptr<gui::PageEngine> engine = std::move(reserve_);
    if (engine == nullptr || !engine->alive()) {
      auto spawned = gui::PageEngine::spawn(options_.window_helper);
      if (!spawned) {
        log::log("error: open window: " + spawned.error().user_message());
        return nullptr;
      }
      engine = std::move(*spawned);
    }
    // When it ends on its own, its windows are gone too (their destroyed events came first);
    // the next window starts a new one.
    engine->begin(web_setup_, [](std::string why) { log::log("error: window helper: " + why); });
    engine_ = std::move(engine);
  }
  return engine_.get();
}

void GuiApp::keep_reserve_ui() {
  if (exiting_ || (reserve_ != nullptr && reserve_->alive())) return;
  auto spawned = gui::PageEngine::spawn(options_.window_helper);
  if (!spawned) {
    log::debug("no window helper in reserve: " + spawned.error().user_message());
    reserve_.reset();
    return;
  }
  reserve_ = std::move(*spawned);
}

}  // namespace tolvarine_desktop::shell
