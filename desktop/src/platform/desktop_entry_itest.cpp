// Our entries as the desktop's own checker reads them, written into a private HOME: the
// autostart entry's life (enable, ask, disable) and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::platform {
namespace {

namespace fs = std::filesystem;

// The checker's verdict: empty when it accepts the file, else what it printed.
std::string validate(const fs::path& file) {
  // A missing checker yields a text instead of a skip, so a test that expects an empty verdict
  // fails and does not pass unchecked.
  if (!tolvarine_test::have_program("desktop-file-validate")) {
    return "desktop-file-validate is not installed (scripts/deps.sh installs it)";
  }
  const auto run = tolvarine_test::run_program({"desktop-file-validate", file.string()});
  // Both conditions must hold. Remarks that come with exit code 0 and without the word "error" on
  // stdout are accepted.
  if (run.exit_code == 0 && run.out.find("error") == std::string::npos) return {};
  return "exit " + std::to_string(run.exit_code) + ": " + run.out + run.err;
}

TEST(DesktopEntryFile, AwkwardValuesStillPassTheDesktopsChecker) {
  tolvarine_test::TempDir dir;
  // The "apps" folder does not exist yet, so the write has to create it.
  const fs::path file = dir.path() / "apps" / "tolvarine-handler.desktop";
  // The values mix quotes, backslashes, a semicolon, a line feed, a tab and a non-ASCII character.
  // The "%u" is added after exec_argument, so it stays a field code, while the percent sign of
  // "100%" is doubled into a literal one.
  DesktopEntry e{"Tolvarine; \"links\" \\ ✓",
                 "Line one\nline two\ttabbed",
                 exec_argument("/opt/my apps/$tol`varine\\\"100%") + " %u",
                 "tolvarine",
                 {"x-scheme-handler/tolvarine"},
                 true};
  ASSERT_TRUE(write_desktop_entry(file, e));
  EXPECT_EQ(validate(file), "");
  EXPECT_EQ(tolvarine_test::mode_bits(file) & 0777, 0644u);
}

TEST(DesktopEntryFile, RefusesWhatNoEntryCanHoldAndWritesNothing) {
  tolvarine_test::TempDir dir;
  const fs::path file = dir.path() / "x.desktop";
  // Each entry breaks one field and keeps the others valid, so a refusal can only come from the
  // field that the case names.
  const struct {
    const char* what;
    DesktopEntry entry;
  } cases[] = {
      {"no name", {"", "", "/bin/true", "", {}, false}},
      {"no command", {"Name", "", "", "", {}, false}},
      {"a control character", {"Na\x01me", "", "/bin/true", "", {}, false}},
      {"invalid UTF-8", {"Name", "\xff\xfe", "/bin/true", "", {}, false}},
      {"an empty MIME type", {"Name", "", "/bin/true", "", {""}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(write_desktop_entry(file, c.entry));
    EXPECT_FALSE(fs::exists(file));
  }
}

// Walks through one entry's life in order: absent, enabled, enabled again, disabled, disabled
// again. No binary is passed in, so the entry must name the running program, which here is the
// test itself.
TEST(Autostart, EnableWritesAValidEntryForOurBinaryAndDisableRemovesIt) {
  tolvarine_test::TempHome home;
  const fs::path dir = home.home() / "conf" / "autostart";
  const fs::path file = dir / kAutostartFileName;
  auto path = autostart_entry_path(dir);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file);

  XdgAutostart autostart(dir);
  // The fallback is the opposite of the expected answer, here and in the later checks, so an error
  // from is_enabled fails the test and cannot pass for the right state.
  ASSERT_EQ(autostart.is_enabled().value_or(true), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value_or(false), true);
  EXPECT_EQ(validate(file), "");
  const std::string text = tolvarine_test::read_file(file);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The line feeds on both sides pin the whole line: the quoted path of the binary and no further
  // arguments.
  EXPECT_NE(text.find("\nExec=" + exec_argument(self.string()) + "\n"), std::string::npos) << text;

  ASSERT_TRUE(autostart.enable());  // again: replaced, still one file
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  EXPECT_TRUE(autostart.disable());  // nothing left to remove
}

// Which folder the environment names is settings::AppPaths' to say (app_paths_test.cpp).
TEST(Autostart, WithoutAFolderEveryStepFails) {
  EXPECT_FALSE(autostart_entry_path(std::nullopt));
  XdgAutostart autostart(std::nullopt, fs::path("/usr/bin/tolvarine"));
  EXPECT_FALSE(autostart.enable());
  EXPECT_FALSE(autostart.disable());
  // This tests the result, not the flag inside it: without a folder the question has to fail, and
  // a successful "not enabled" would convert to true here.
  EXPECT_FALSE(autostart.is_enabled());
}

// An ordinary file in the folder's place blocks the write even for root, whom permission bits
// would not stop.
TEST(Autostart, AFolderItCannotWriteIsAnError) {
  tolvarine_test::TempHome home;
  // A file where the autostart folder should be.
  fs::create_directories(home.config_home());
  tolvarine_test::write_file(home.config_home() / "autostart", "not a folder");
  XdgAutostart autostart(home.config_home() / "autostart", fs::path("/usr/bin/tolvarine"));
  auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  // The message has to name the place that failed; the word comes from the last part of the
  // folder's path.
  EXPECT_NE(enabled.error().user_message().find("autostart"), std::string::npos)
      << enabled.error().user_message();
}

}  // namespace
}  // namespace tolvarine_desktop::platform
