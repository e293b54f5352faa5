#include "command/app_handle.hpp"

namespace tolvarine_desktop::command {

// An application without a file manager or a multiple-file chooser says so rather than pretend.
Result<void> AppHandle::reveal_path(const std::filesystem::path&) {
  return tolvarine_core::fail(tolvarine_core::Case::Platform,
                              "showing a file in the file manager is not available here");
}

Result<std::optional<std::vector<ChosenLocation>>> AppHandle::pick_files() {
  return tolvarine_core::fail(tolvarine_core::Case::Platform,
                              "choosing several files is not available here");
}

}  // namespace tolvarine_desktop::command
