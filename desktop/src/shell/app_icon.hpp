// The application's icon in the user's icon theme, so that what names the icon "tolvarine"
// (the launchers' .desktop files, notifications) finds it: the tray's grey clipboard drawn at
// the usual theme sizes as PNG files in $XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps. Any thread.
// Installing fails with "no data folder" when neither XDG_DATA_HOME nor HOME is set, or with
// the system's error; files already written stay (a later start writes them again).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::shell {

using tolvarine_core::Result;

inline constexpr std::string_view kAppIconName = "tolvarine";
inline constexpr std::array<int, 7> kAppIconSizes = {16, 24, 32, 48, 64, 128, 256};

// `side` x `side` RGBA, rows top to bottom: the tray's picture, each pixel taken from the cell
// of the 32 x 32 drawing it falls in.
std::string app_icon_rgba(int side);

// Writes every size (0644: the desktop reads it as any file of the user's) and answers the
// theme folder written to ("icons/hicolor" in the data home).
Result<std::filesystem::path> install_app_icon(const settings::AppPaths& paths);

}  // namespace tolvarine_desktop::shell
