// Our own Wayland clipboard source through the compositor's data-control protocol, so that a
// file list is offered under exactly the types we mean (wl-copy adds text types to any text/*
// type, and the list would read back as text). A thread of its own serves the compositor's
// send requests; any thread may call `own`. Errors come back as texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/x11_clipboard.hpp"

namespace tolvarine_desktop::platform {

class WaylandSource {
 public:
  // Connects to `wayland_display` (relative names live in $XDG_RUNTIME_DIR); nothing when
  // the compositor offers no seat or no data-control manager.
  static std::unique_ptr<WaylandSource> open(const std::string& wayland_display);
  ~WaylandSource();
  WaylandSource(const WaylandSource&) = delete;
  WaylandSource& operator=(const WaylandSource&) = delete;

  // Sets the clipboard to these offers and serves them until another client replaces them.
  tolvarine_core::base::Expected<void, std::string> own(std::vector<SelectionOffer> offers);
  bool owns() const;

  struct Impl;

 private:
  explicit WaylandSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform
