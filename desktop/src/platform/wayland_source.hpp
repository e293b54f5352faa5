// Our own Wayland clipboard source through the compositor's data-control protocol, so that a
// file list is offered under exactly the types we mean (wl-copy adds text types to any text/*
// type, and the list would read back as text). A thread of its own serves the compositor's
// send requests; any thread may call `own`. Failures are Platform errors, Io for the socket, and
// Io TimedOut when the compositor does not answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/x11_clipboard.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

class WaylandSource {
 public:
  // Connects to `wayland_display` (relative names live in $XDG_RUNTIME_DIR) and binds the
  // standard data-control manager, else the older wlroots one; a Platform error when the
  // compositor offers no seat or neither manager.
  static Result<std::unique_ptr<WaylandSource>> open(const std::string& wayland_display);
  ~WaylandSource();
  WaylandSource(const WaylandSource&) = delete;
  WaylandSource& operator=(const WaylandSource&) = delete;

  // Sets the clipboard to these offers and serves them until another client replaces them.
  Result<void> own(std::vector<SelectionOffer> offers);
  bool owns() const;
  // Rises with every selection the compositor announces (ours included, and one for the
  // selection already set when we connected).
  std::uint64_t change_count() const;
  // Called on the serving thread after each new selection (replacing an earlier listener); it
  // must return at once.
  void set_change_listener(std::function<void()> listener);

  struct Impl;

 private:
  explicit WaylandSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform
