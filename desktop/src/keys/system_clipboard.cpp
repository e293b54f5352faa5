/*
 * Puts text on the system clipboard by the route chosen at construction. For X11, `open` must
 * succeed before `set_text`, and the two share one connection under the lock. For Wayland, `open`
 * does nothing and a write needs no earlier call.
 */
#include "keys/system_clipboard.hpp"

#include "platform/wayland_clipboard.hpp"
#include "platform/x11_clipboard.hpp"

namespace tolvarine_desktop::keys {

using platform::ClipboardBackend;
using tolvarine_core::Case;
using tolvarine_core::fail;

SystemClipboard::SystemClipboard(ClipboardBackend backend, std::string display)
    : backend_(backend), display_(std::move(display)) {}

// Defined here because destroying the `unique_ptr` needs the complete `X11Clipboard`, which the
// header only declares.
SystemClipboard::~SystemClipboard() = default;

Result<void> SystemClipboard::open() {
  switch (backend_) {
    case ClipboardBackend::X11: {
      std::lock_guard lock(lock_);
      // A repeated open keeps the existing connection instead of replacing it.
      if (x11_) return {};
      auto opened = platform::X11Clipboard::open(display_);
      if (!opened) return fail(std::move(opened).error());
      x11_ = std::move(*opened);
      return {};
    }
    case ClipboardBackend::WaylandDataControl:
      return {};  // each write runs wl-copy, which serves the text on its own
    case ClipboardBackend::Native:
    case ClipboardBackend::None:
      break;
  }
  return fail(Case::Platform, "no clipboard is available in this session");
}

Result<void> SystemClipboard::set_text(const std::string& text) {
  if (backend_ == ClipboardBackend::WaylandDataControl)
    return platform::WaylandClipboard{}.write_text(text);
  std::lock_guard lock(lock_);
  if (!x11_) return fail(Case::Platform, "the clipboard is not open");
  return x11_->write_text(text);
}

}  // namespace tolvarine_desktop::keys
