// The system clipboard as the sync loop sees it, over our own layers (X11 through our selection
// owner and XFixes, Wayland through the data-control protocol and its tools). Reads answer
// nothing when nothing of that kind is offered; our own file-list and image writes offer no
// text target, so they never read back as text. One instance per loop, used from the "sync"
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/clip_backend.hpp"
#include "platform/clip_files.hpp"

namespace tolvarine_desktop::sync_loop {

using tolvarine_core::Result;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::optional<std::string>> read_text() = 0;
  virtual Result<std::optional<std::string>> read_png() = 0;
  virtual Result<std::optional<std::vector<platform::ClipboardFile>>> read_files() = 0;
  virtual Result<void> write_text(std::string utf8) = 0;
  virtual Result<void> write_png(std::string png) = 0;
  // A file list as "text/uri-list" (with the image when given), never as text.
  virtual Result<void> write_files(std::string uri_list, std::optional<std::string> png) = 0;
  // Rises whenever another client (or we) took the clipboard; a real re-copy of the same content
  // shows here even though the content did not change. Never 0 when the clipboard reports such
  // changes; always 0 when it cannot, and then only the content tells.
  virtual std::uint64_t change_count() const = 0;
  // Our own owner still holds the clipboard: what it offers is what we wrote, never a copy
  // of the user's.
  virtual bool owns_selection() const { return false; }
  // Told (on another thread, briefly) each time `change_count` rises; a clipboard that cannot
  // tell never calls it.
  virtual void on_change(std::function<void()> /*listener*/) {}
};

// The clipboard of this session's back end (`display` for X11; empty: $DISPLAY).
Result<std::unique_ptr<Clipboard>> open_clipboard(platform::ClipboardBackend backend,
                                                  const std::string& display = {});

}  // namespace tolvarine_desktop::sync_loop
