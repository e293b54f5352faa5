// Where each window was when it was last closed, so that it opens there again: its outer
// position, its inner size and whether it was maximised, per window label, in
// "window-state.json" in the configuration directory. The picker is never recorded (it always
// opens centred). Reading and writing are file I/O: any thread but the UI thread. A file that
// does not read is ignored (the windows open at their defaults) and replaced at the next save.
//
//   {"main": {"x": 10, "y": 20, "width": 460, "height": 760, "maximized": false}, ...}
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/error.hpp"

namespace tolvarine_desktop::shell {

inline constexpr const char* kWindowStateFile = "window-state.json";

struct SavedWindow {
  std::int32_t x = 0;  // outer position, physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;  // inner size, physical pixels
  std::uint32_t height = 0;
  bool maximized = false;
  bool operator==(const SavedWindow&) const = default;
};
using WindowStates = std::map<std::string, SavedWindow, std::less<>>;

// The states in `path`; empty when there is no file or it does not read (logged).
WindowStates load_window_states(const std::filesystem::path& path);
tolvarine_core::Result<void> save_window_states(const std::filesystem::path& path,
                                                const WindowStates& states);

}  // namespace tolvarine_desktop::shell
