// Which clipboard this session lets us read: Wayland through the compositor's data-control
// protocol, X11, or none. Computed once per process; `backend` may be called from any thread
// and cannot fail (every probe failure means "not available").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_desktop::platform {

enum class ClipboardBackend : std::uint8_t {
  Native = 0,
  WaylandDataControl = 1,
  X11 = 2,
  None = 3
};

std::string_view backend_label(ClipboardBackend b);
std::string_view backend_description(ClipboardBackend b);

// The process-wide answer, computed from the environment on first use.
ClipboardBackend backend();

// The rule itself, for the environment given (nullopt: variable not set).
ClipboardBackend choose_backend(const std::optional<std::string>& wayland_display,
                                const std::optional<std::string>& display);

// Connects to the named Wayland display (relative names live in $XDG_RUNTIME_DIR) and reports
// whether its registry offers a seat and a data-control manager. Bounded by about 750 ms.
bool wayland_offers_data_control(const std::string& wayland_display);

std::optional<std::string> env_value(const char* name);

}  // namespace tolvarine_desktop::platform
