// What the commands and the shell's own threads ask of the running application: the windows by
// label, the system opener, native dialogs, events to the pages, the exit. The GTK application
// implements it; tests use a recording one. Every method may be called from any thread: window
// work is posted to the UI thread by the implementation, and the dialog methods block the calling
// worker (never the UI thread) until the user answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_desktop::command {

using tolvarine_core::Result;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPickerWindow = "picker";

enum class DialogButtons : std::uint8_t { Ok, OkCancel };

// A place chosen in a file dialog; one on another computer (a network location) has no path.
struct ChosenLocation {
  std::filesystem::path path;  // empty when not local
  std::string uri;
  bool local() const { return !path.empty(); }
};

// A save dialog asks before it lets the user choose an existing file.
struct SaveRequest {
  std::string suggested_name;
  std::optional<std::filesystem::path> folder;  // where it opens; none: the dialog's default
  bool confirm_overwrite = true;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Asks the event loop to end with `code`; the exit's run events follow on the UI thread.
  virtual void exit(int code) = 0;
  // Runs `job` on the UI thread; false once the loop no longer takes jobs.
  virtual bool post(std::function<void()> job) = 0;

  // "main" is built on demand (and recorded as open); "picker" too. Unknown labels do nothing.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  // Whether "main" exists, is visible and is not minimised. UI thread only (the exit's run events).
  virtual bool main_window_open() = 0;
  // UI thread only; nothing while there is no tray.
  virtual void remove_tray_icon() {}
  // Puts the tray's pause check mark in step with a pause saved elsewhere; nothing while there
  // is no tray. Any thread (posted to the UI thread).
  virtual void set_tray_paused(bool /*paused*/) {}

  // The global shortcut that toggles the picker. `register_hotkey` fails with the shortcut
  // layer's own text (an accelerator it cannot parse, or one another program holds) and changes
  // nothing then; it does not remove an earlier registration. Unregistering an accelerator that
  // is not registered does nothing. Blocks the calling worker until the UI thread has done it.
  virtual Result<void> register_hotkey(std::string_view accelerator) = 0;
  virtual void unregister_hotkey(std::string_view accelerator) = 0;

  // Starts the system opener on a web address or a file and does not wait for it; fails only
  // when the opener cannot be started.
  virtual Result<void> open_url(std::string_view url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows `path` selected in the desktop's file manager (or, where none answers for that, its
  // folder through the opener) and does not wait for it; fails only when nothing can be asked.
  virtual Result<void> reveal_path(const std::filesystem::path& path);

  // Blocking dialogs. A message dialog answers true for OK; the pickers answer nothing when
  // cancelled, and a chosen place that is not on this computer as a location without a path.
  virtual Result<bool> message_dialog(std::string_view title, std::string_view text,
                                      DialogButtons buttons) = 0;
  virtual Result<std::optional<ChosenLocation>> pick_folder() = 0;
  virtual Result<std::optional<ChosenLocation>> pick_file() = 0;
  // Several files (no folders) at once, in the order the dialog gives them; nothing when
  // cancelled.
  virtual Result<std::optional<std::vector<ChosenLocation>>> pick_files();
  virtual Result<std::optional<ChosenLocation>> save_file(const SaveRequest& request) = 0;

  // To every page of the application.
  virtual void emit(std::string_view event, const tolvarine_core::base::Json& payload) = 0;
};

// The OK/Cancel question a command asks before a step it cannot undo.
inline std::function<Result<bool>(std::string_view title, std::string_view text)> confirm_dialog(
    AppHandle& app) {
  return [&app](std::string_view title, std::string_view text) {
    return app.message_dialog(title, text, DialogButtons::OkCancel);
  };
}

}  // namespace tolvarine_desktop::command
