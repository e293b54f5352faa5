// The running application over GTK and the window helper: the windows by label ("main" and
// "picker", both built on demand, the helper with its web engine with them: it goes with the
// last window), the command bridge, events to the pages, the system
// opener and the native dialogs, and the event loop with its exit. It is the `command::AppHandle`
// every command and service is given.
//
// Threads: create, run and the `*_ui` members on the UI thread only. Every `command::AppHandle`
// method may be called from any thread: window work is posted to the UI thread; the dialogs block
// the calling worker (they refuse to run on the UI thread, which would deadlock). Settings and
// window-state files are written on a serial worker of this object's, never on the UI thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "command/app_handle.hpp"
#include "command/worker_pool.hpp"
#include "platform/gui/global_hotkey.hpp"
#include "platform/gui/page_process.hpp"
#include "platform/gui/tray_indicator.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/window_state.hpp"

namespace tolvarine_desktop::shell {

using command::WorkerPool;

struct GuiOptions {
  // The window helper binary (shell/window_main.cpp), which runs the pages.
  std::filesystem::path window_helper;
  // Where the pages keep their local storage; nothing: in memory only.
  std::optional<std::filesystem::path> web_storage_dir;
  // Where window positions are kept; nothing: not kept.
  std::optional<std::filesystem::path> window_state_file;
};

class GuiApp final : public command::AppHandle {
 public:
  // After gui::init, on the UI thread.
  static Result<std::unique_ptr<GuiApp>> create(app::AppState& state, const AppContext& context,
                                                GuiOptions options);
  ~GuiApp() override;
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  // The commands' entry; set before the loop runs. Without one every command is "not found".
  void set_dispatch(Bridge::Dispatch dispatch);

  // Runs the event loop until an exit; the exit code asked for.
  int run();

  // command::AppHandle
  void exit(int code) override;
  bool post(std::function<void()> job) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  bool main_window_open() override;
  void remove_tray_icon() override;
  void set_tray_paused(bool paused) override;
  Result<void> register_hotkey(std::string_view accelerator) override;
  void unregister_hotkey(std::string_view accelerator) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;
  Result<bool> message_dialog(std::string_view title, std::string_view text,
                              command::DialogButtons buttons) override;
  Result<std::optional<command::ChosenLocation>> pick_folder() override;
  Result<std::optional<command::ChosenLocation>> pick_file() override;
  Result<std::optional<std::vector<command::ChosenLocation>>> pick_files() override;
  Result<std::optional<command::ChosenLocation>> save_file(
      const command::SaveRequest& request) override;
  void emit(std::string_view event, const tolvarine_core::base::Json& payload) override;

  // UI thread: the live window of `label`, or null; the labels of the live windows.
  platform::gui::PageWindow* window_ui(std::string_view label);
  std::vector<std::string> window_labels_ui() const;
  // UI thread: "main" built or brought to the front.
  void show_main_ui();
  // UI thread: the tray icon, kept under its id until the exit removes it; null when none.
  void set_tray_ui(std::unique_ptr<platform::gui::TrayIndicator> tray);
  platform::gui::TrayIndicator* tray_ui(std::string_view id);
  // UI thread: the picker built (visible and focused), hidden when visible, or shown and
  // focused again where it was; what the global shortcut does on a press.
  void toggle_picker_ui();

 private:
  GuiApp(app::AppState& state, const AppContext& context, GuiOptions options);

  void show_picker_ui();
  // What every page window does with its links and its bridge messages.
  platform::gui::WindowEvents page_events(const std::string& label);
  void remember_geometry_ui(std::string_view label);
  void queue_window_state_save();
  void on_bridge_message(const std::string& label, const std::string& message);
  // Any thread: the answer goes to the page that asked.
  static void deliver(const platform::gui::PageWindow::Script& page, PageAnswer answer);
  void forget_window_ui(const std::string& label);
  // The helper, started again when the last window took it along; null (logged) when it fails.
  platform::gui::PageEngine* engine_ui();
  // A helper in reserve for the next window, when there is none.
  void keep_reserve_ui();

  app::AppState& state_;
  const AppContext& context_;
  GuiOptions options_;
  platform::gui::WebSetup web_setup_;
  std::unique_ptr<platform::gui::PageEngine> engine_;   // UI thread; null while no window lives
  std::unique_ptr<platform::gui::PageEngine> reserve_;  // UI thread; a helper not yet begun
  std::map<std::string, std::unique_ptr<platform::gui::PageWindow>, std::less<>> windows_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<platform::gui::TrayIndicator> tray_;     // UI thread
  WindowStates window_states_;                             // UI thread
  std::unique_ptr<platform::gui::GlobalHotkeys> hotkeys_;  // UI thread
  WorkerPool files_{1};  // one at a time, so writes land in the order they were asked
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exiting_{false};
};

}  // namespace tolvarine_desktop::shell
