// System-wide keyboard shortcuts: a combination pressed in any application reaches us. On X11
// the key is grabbed on the root window (with and without Caps Lock and Num Lock, which would
// otherwise defeat the match); the desktop has no way to offer this on Wayland here, so there
// every registration fails with a clear text.
//
// UI thread only, after gui::init. Handlers run on the UI thread. A combination that another
// program holds fails as taken and leaves nothing of ours grabbed.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Result;

enum class KeyEdge { Press, Release };

class GlobalHotkeys {
 public:
  GlobalHotkeys();
  // Lets go of every combination still held.
  ~GlobalHotkeys();
  GlobalHotkeys(const GlobalHotkeys&) = delete;
  GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

  // `handler` hears each press and release once: holding the keys down does not repeat the
  // press. Adding a combination we already hold (under any spelling) replaces its handler.
  Result<void> add(std::string_view accelerator, std::function<void(KeyEdge)> handler);
  // Nothing when the text does not parse or is not held.
  void remove(std::string_view accelerator);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform::gui
