// Turning names that come from another device into file names every device can create, and
// finding a name in a folder that nothing holds yet. Pure (non_colliding_path only reads the
// folder); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_desktop::materialize {

// The last component of `name` when it is safe to create as is; nothing otherwise.
std::optional<std::string> safe_basename(std::string_view name);

// folder/name when free, else "stem (n).ext" for the first free n in 1..9999, else
// folder/name again (whose exclusive creation then fails). Creates nothing.
std::filesystem::path non_colliding_path(const std::filesystem::path& folder,
                                         std::string_view safe_name);

inline constexpr int kMaxCollisionNumber = 9999;

}  // namespace tolvarine_desktop::materialize
