// The name this device is shown under: the one the user gave, else a readable form of the host
// name, else "This device". Any thread; the host name is read anew on every call. Never fails.
#pragma once

#include <string>
#include <string_view>

#include "settings/app_config.hpp"

namespace tolvarine_desktop::settings {

inline constexpr const char* kFallbackDeviceName = "This device";

// Never empty.
std::string effective_device_name(const AppConfig& config);

// "my-laptop.local" -> "My Laptop": one ".local" or ".lan" suffix dropped, split at white
// space, "-" and "_", the first character of each piece upper-cased. May be empty.
std::string prettify_hostname(std::string_view host);

// The kernel's node name, invalid UTF-8 replaced; empty when it cannot be read.
std::string host_name();

// Trims Unicode White_Space from both ends.
std::string trim_white_space(std::string_view text);

}  // namespace tolvarine_desktop::settings
