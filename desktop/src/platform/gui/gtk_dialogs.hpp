// Native dialogs and the system opener. The dialogs are built on the UI thread and answer
// through their callback once the user has chosen (never from inside the call); a caller on a
// worker waits for that answer, never the UI thread. The opener starts xdg-open (found on PATH)
// and does not wait for it; showing a file in the file manager goes over the session bus.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Result;

struct Chosen {
  std::string path;  // empty when the place is not on this computer
  std::string uri;
};
using ChosenDone = std::function<void(std::optional<Chosen>)>;  // nothing: cancelled

// A message with OK (and Cancel when `with_cancel`); `done(true)` for OK.
void ask(const std::string& title, const std::string& text, bool with_cancel,
         std::function<void(bool)> done);
void choose_folder(ChosenDone done);
void choose_file(ChosenDone done);
// Several files (no folders); nothing: cancelled.
void choose_files(std::function<void(std::optional<std::vector<Chosen>>)> done);
void choose_save(const std::string& suggested_name, const std::optional<std::string>& folder,
                 bool confirm_overwrite, ChosenDone done);

// Hands `target` (a URL or a path) to xdg-open. Fails only when it cannot be started.
Result<void> open_with_system(const std::string& target);
// UI thread: asks the session's file manager (org.freedesktop.FileManager1 ShowItems) to show
// `path` selected; when none answers, its folder goes to xdg-open. Returns at once.
void reveal_in_file_manager(const std::string& path);

}  // namespace tolvarine_desktop::platform::gui
