// The anonymous telemetry events: only while the user leaves telemetry on, and only the pairs
// of the allow-list, so no other text can ever leave through this door. There is no sender yet:
// an event is a debug log line. Any thread; the caller may hold the settings lock.
#pragma once

#include <string_view>

#include "settings/app_config.hpp"

namespace tolvarine_desktop::app {

// "usage: <name> <detail>" when enabled and allowed; nothing otherwise.
void telemetry_event(const settings::AppConfig& config, std::string_view name,
                     std::string_view detail);

}  // namespace tolvarine_desktop::app
