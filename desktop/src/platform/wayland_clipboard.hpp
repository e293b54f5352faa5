// Text and images on the Wayland clipboard through wl-clipboard's tools (wl-copy / wl-paste),
// every run bounded by a deadline and its output capped. Any thread; reads give nothing on any
// failure, writes an error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace tolvarine_desktop::platform {

class WaylandClipboard {
 public:
  std::chrono::milliseconds write_deadline{3000};
  std::chrono::milliseconds read_deadline{5000};
  std::size_t read_cap = std::size_t{256} << 20;

  tolvarine_core::base::Expected<void, std::string> write_text(const std::string& utf8) const;
  tolvarine_core::base::Expected<void, std::string> write_png(const std::string& png) const;
  tolvarine_core::base::Expected<void, std::string> write(const std::string& mime,
                                                          const std::string& bytes) const;

  std::optional<std::string> read_text() const;
  std::optional<std::string> read(const std::string& mime) const;
  std::optional<std::vector<std::string>> targets(
      std::chrono::milliseconds deadline = std::chrono::milliseconds(750)) const;
};

}  // namespace tolvarine_desktop::platform
