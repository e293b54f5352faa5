/*
 * Draws the tray picture at each theme size and stores it as PNG files in the user's icon theme.
 * install_app_icon walks kAppIconSizes, has app_icon_rgba scale the cells, encodes the pixels and
 * writes one file per size; the first error ends the walk.
 */
#include "shell/app_icon.hpp"

#include <system_error>

#include "base/files.hpp"
#include "imaging/imaging.hpp"
#include "settings/dirs.hpp"
#include "shell/tray.hpp"

namespace tolvarine_desktop::shell {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using tolvarine_core::Error;
using tolvarine_core::fail;

std::string app_icon_rgba(int side) {
  const std::string cells = tray_icon_rgba();
  std::string out(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, '\0');
  for (int y = 0; y < side; ++y) {
    const int cy = y * kTrayIconSide / side;
    for (int x = 0; x < side; ++x) {
      // Integer division picks the cell: at side 48, x = 5 gives 5 * 32 / 48 = 3. As x < side, the
      // result stays at most 31, inside the drawing.
      const int cx = x * kTrayIconSide / side;
      out.replace((static_cast<std::size_t>(y) * side + x) * 4, 4, cells,
                  (static_cast<std::size_t>(cy) * kTrayIconSide + cx) * 4, 4);
    }
  }
  return out;
}

Result<fs::path> install_app_icon(const settings::AppPaths& paths) {
  const auto& data = paths.data_home;
  if (!data) return fail(Error::message("app icon: no data folder"));
  const fs::path theme = *data / "icons" / "hicolor";
  for (const int side : kAppIconSizes) {
    TVR_TRY(const std::string png,
            imaging::rgba_to_png(static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side),
                                 app_icon_rgba(side)));
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const fs::path dir = theme / size / "apps";
    // The error_code form reports failure instead of throwing, and a folder that already exists is
    // no error, so a repeated install passes.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::io_errno(ec.value(), "app icon: create " + size));
    TVR_TRY_VOID(tolvarine_core::base::write_file_atomic(dir / (std::string(kAppIconName) + ".png"),
                                                         png, 0644));
  }
  return theme;
}

}  // namespace tolvarine_desktop::shell
