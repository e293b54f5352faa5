/*
 * Turns GDK's monitor geometry, given in logical pixels, into physical rectangles, and copies what
 * the root window shows into a PNG file or a byte string. Both work-area functions go through
 * `physical_rect` with the scale of the monitor at hand. The two capture functions take a pixbuf
 * of the root window, release it before they return, and report a missing or unreadable screen as
 * a Platform error.
 */
#include "platform/gui/gtk_screen.hpp"

#include <gdk/gdk.h>

#include <algorithm>

#include "platform/gui/gtk_loop.hpp"

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Case;
using tolvarine_core::fail;

// Position and size are both multiplied: x -10 and width 100 at scale 2 give -20 and 200. A
// negative size is raised to 0 before the cast, which would otherwise wrap it to a huge unsigned
// number.
Rect physical_rect(int x, int y, int width, int height, int scale) {
  Rect out;
  out.x = x * scale;
  out.y = y * scale;
  out.width = static_cast<std::uint32_t>(std::max(0, width) * scale);
  out.height = static_cast<std::uint32_t>(std::max(0, height) * scale);
  return out;
}

std::optional<Rect> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(primary, &r);
  return physical_rect(r.x, r.y, r.width, r.height, gdk_monitor_get_scale_factor(primary));
}

std::vector<Rect> monitor_work_areas() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    out.push_back(
        physical_rect(r.x, r.y, r.width, r.height, gdk_monitor_get_scale_factor(monitor)));
  }
  return out;
}

Result<void> capture_screen_png(const std::filesystem::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return fail(Case::Platform, "no screen");
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (pixels == nullptr) return fail(Case::Platform, "the screen could not be read");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixels);
  // `take_gerror` also frees the error, which is the caller's to free once saving has failed.
  if (!saved) return fail(Case::Platform, "screen capture not written: " + take_gerror(error));
  return {};
}

Result<std::string> read_screen_rgb(const Rect& area) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return fail(Case::Platform, "no screen");
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, area.x, area.y, static_cast<int>(area.width),
                                                 static_cast<int>(area.height));
  if (pixels == nullptr) return fail(Case::Platform, "the screen could not be read");
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  std::string out;
  out.reserve(static_cast<std::size_t>(area.width) * area.height * 3);
  for (std::uint32_t y = 0; y < area.height; ++y) {
    // Rows can be padded at the end, so each one is found by the rowstride and not by width times
    // channels.
    const guchar* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (std::uint32_t x = 0; x < area.width; ++x) {
      // Keeps the first three bytes of the pixel; with an alpha channel the step is 4 and the
      // fourth byte is left out.
      out.append(reinterpret_cast<const char*>(row + static_cast<std::ptrdiff_t>(x) * channels), 3);
    }
  }
  g_object_unref(pixels);
  return out;
}

}  // namespace tolvarine_desktop::platform::gui
