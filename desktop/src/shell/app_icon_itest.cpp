// The application's icon as the desktop's icon theme sees it after the install, in a private
// HOME: GTK resolves the name at each size to our file in the user's data folder, and the file
// is the picture at that size.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "imaging/imaging.hpp"
#include "shell/app_icon.hpp"
#include "shell/app_icon_itest_support.hpp"
#include "shell/tray.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using itest::theme_icon_file;

TEST(AppIcon, TheIconThemeFindsTheInstalledIconAtEverySize) {
  tolvarine_test::TempHome home;
  const std::string name(kAppIconName);
  ASSERT_EQ(theme_icon_file(name, 48), "") << "the name is taken by an icon of the system";

  auto installed = install_app_icon(settings::AppPaths::from_environment());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, home.data_home() / "icons" / "hicolor");
  for (const int side : kAppIconSizes) {
    SCOPED_TRACE(side);
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const fs::path file = *installed / size / "apps" / (name + ".png");
    EXPECT_EQ(theme_icon_file(name, side), file.string());
    EXPECT_EQ(tolvarine_test::mode_bits(file) & 0777, 0644u);
    auto png = tolvarine_core::base::read_file_bounded(file, 1 << 20);
    ASSERT_TRUE(png) << png.error();
    auto image = imaging::png_to_rgba(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(side));
    EXPECT_EQ(image->pixels, app_icon_rgba(side));
  }
  // A second start writes the same files again.
  ASSERT_TRUE(install_app_icon(settings::AppPaths::from_environment()));
  EXPECT_EQ(theme_icon_file(name, 256),
            (*installed / "256x256" / "apps" / (name + ".png")).string());
}

// The tray's picture at every size: its own at 32, and the board, the clip and the clip's hole
// where they fall when scaled.
TEST(AppIcon, EverySizeIsTheTraysPictureScaled) {
  EXPECT_EQ(app_icon_rgba(kTrayIconSide), tray_icon_rgba());
  const std::string grey("\x5A\x5A\x5F\xFF", 4);
  const std::string clear(4, '\0');
  const struct {
    int side, x, y;
    bool grey;
  } cases[] = {
      {16, 0, 0, false},     {16, 1, 2, false},      {16, 2, 3, true},    {16, 7, 2, false},
      {16, 6, 2, true},      {16, 14, 15, true},     {16, 15, 15, false}, {48, 4, 7, false},
      {48, 5, 8, true},      {48, 22, 7, false},     {48, 43, 46, true},  {64, 6, 10, true},
      {64, 5, 10, false},    {64, 27, 9, false},     {64, 37, 13, false}, {64, 38, 13, true},
      {64, 57, 61, true},    {64, 58, 61, false},    {256, 24, 40, true}, {256, 23, 40, false},
      {256, 104, 32, false}, {256, 255, 255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + ": " + std::to_string(c.x) + "," + std::to_string(c.y));
    const std::string rgba = app_icon_rgba(c.side);
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(c.side) * c.side * 4);
    EXPECT_EQ(rgba.substr((static_cast<std::size_t>(c.y) * c.side + c.x) * 4, 4),
              c.grey ? grey : clear);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::shell
