// Native dialogs and the system opener. The dialogs are built on the UI thread and answer
// through their callback once the user has chosen (never from inside the call); a caller on a
// worker waits for that answer, never the UI thread. The opener starts xdg-open (found on PATH)
// and does not wait for it.
#pragma once

#include <functional>
#include <optional>
#include <string>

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
void choose_save(const std::string& suggested_name, const std::optional<std::string>& folder,
                 bool confirm_overwrite, ChosenDone done);

// Hands `target` (a URL or a path) to xdg-open. Fails only when it cannot be started.
Result<void> open_with_system(const std::string& target);

}  // namespace tolvarine_desktop::platform::gui
