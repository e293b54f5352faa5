// The version of this build, as the status, the tray, the telemetry, the crash marker and the
// updater read it.
#pragma once

#include <string_view>

namespace tolvarine_desktop::settings {

inline constexpr std::string_view kAppVersion = "0.21.40";

}  // namespace tolvarine_desktop::settings
