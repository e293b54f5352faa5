// The system clipboard for the identity commands, over our own clipboard layer: X11 through our
// selection owner, Wayland through wl-copy. Owned by the application state and kept for the
// process, because on X11 a text stays on the clipboard only while its owner lives; any thread
// (one lock around the connection).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "keys/identity_commands.hpp"
#include "platform/clip_backend.hpp"

namespace tolvarine_desktop::platform {
class X11Clipboard;
}

namespace tolvarine_desktop::keys {

class SystemClipboard final : public TextClipboard {
 public:
  // `display` is the X11 display to reach (empty: $DISPLAY).
  explicit SystemClipboard(platform::ClipboardBackend backend = platform::backend(),
                           std::string display = {});
  ~SystemClipboard() override;

  Result<void> open() override;
  Result<void> set_text(const std::string& text) override;
  // Nothing to let go of: the owner keeps serving the text until another client takes over.
  void release() override {}

 private:
  platform::ClipboardBackend backend_;
  std::string display_;
  std::mutex lock_;
  std::unique_ptr<platform::X11Clipboard> x11_;
};

}  // namespace tolvarine_desktop::keys
