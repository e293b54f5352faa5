// Text and images on the Wayland clipboard through wl-clipboard's tools (wl-copy / wl-paste),
// every run bounded by a deadline and its output capped. Any thread. A read answers nothing
// when the clipboard is empty or does not offer the type, TooLarge over `read_cap`, Io TimedOut
// past the deadline and Platform when wl-paste is missing or fails; writes fail the same way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

class WaylandClipboard {
 public:
  std::chrono::milliseconds write_deadline{3000};
  std::chrono::milliseconds read_deadline{5000};
  std::size_t read_cap = std::size_t{256} << 20;

  Result<void> write_text(const std::string& utf8) const;
  Result<void> write_png(const std::string& png) const;
  Result<void> write(const std::string& mime, const std::string& bytes) const;

  // The first offered text type; nothing when no text is offered.
  Result<std::optional<std::string>> read_text() const;
  Result<std::optional<std::string>> read(const std::string& mime) const;
  // The offered types; nothing when the clipboard is empty.
  Result<std::optional<std::vector<std::string>>> targets(
      std::chrono::milliseconds deadline = std::chrono::milliseconds(750)) const;
};

}  // namespace tolvarine_desktop::platform
