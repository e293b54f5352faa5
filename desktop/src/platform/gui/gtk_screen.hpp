// The screen as GDK sees it: the monitors' work areas and what the screen shows. UI thread only;
// geometry in physical pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Result;

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A rectangle in logical pixels at `scale`, in physical ones (negative sizes as 0).
Rect physical_rect(int x, int y, int width, int height, int scale);

// The work areas of the monitors (without panels), the primary one and then all, as the
// display lists them; empty when the display reports none.
std::optional<Rect> primary_work_area();
std::vector<Rect> monitor_work_areas();

// The whole screen as a PNG file (what a user would see).
Result<void> capture_screen_png(const std::filesystem::path& path);

// A part of the screen as RGB bytes, rows top to bottom, 3 bytes a pixel.
Result<std::string> read_screen_rgb(const Rect& area);

}  // namespace tolvarine_desktop::platform::gui
