/*
 * Checks the sensitive-clipboard decision from the bottom up: parsing a target list, finding a
 * tool on a PATH string, choosing a probe from backend and PATH, then the whole probe against
 * shell scripts that play xclip and wl-paste. The first three steps take their input as arguments.
 * The FakeProbe tests replace PATH with a folder that holds only the scripts they write, so an
 * installed tool cannot answer. One rule runs through the results: a tool that ran without a
 * usable answer means sensitive plus one log line, while a probe that cannot start means ordinary
 * and silent.
 */
#include "platform/clip_sensitive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform {
namespace {

using tolvarine_test::TempDir;

// The answer has three states: true for a marker, false for a readable list without one, and
// nullopt when the output says nothing usable, which callers must not mistake for false.
TEST(Sensitive, MarkerLines) {
  struct Case {
    std::string out;
    std::optional<bool> marked;
  };
  // A line is trimmed and then compared whole, ignoring case: the padded line ending in a carriage
  // return matches, the one with "-extra" does not. One invalid UTF-8 byte voids the whole output,
  // even after a good line.
  const Case cases[] = {
      {"TARGETS\ntext/plain\nx-kde-passwordmanagerhint\n", true},
      {"UTF8_STRING\n  x-special/clipboards-manager-ignore  \r\n", true},
      {"X-KDE-PASSWORDMANAGERHINT", true},
      {"x-kde-passwordManagerHint-extra\n", false},
      {"text/plain\nUTF8_STRING\n", false},
      {"", std::nullopt},
      {" \n\t\r\n", std::nullopt},
      {"text/plain\n\xFF\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(targets_carry_marker(c.out), c.marked);
  }
}

TEST(Sensitive, ToolOnPathWantsExecutableRegularFiles) {
  TempDir dir;
  // chmod sets the exact mode after the write, so the umask of the test run has no influence on
  // the bits under test.
  const auto make = [&](const std::string& rel, mode_t mode) {
    tolvarine_test::write_file(dir / rel, "#!/bin/sh\n");
    chmod((dir / rel).c_str(), mode);
  };
  std::filesystem::create_directories(dir / "a" / "xclip");  // a directory of that name
  std::filesystem::create_directories(dir / "b");
  make("b/xclip", 0644);  // not executable
  std::filesystem::create_directories(dir / "c");
  make("c/real", 0700);
  // The lookup must follow the link and judge its target, which is a regular file with mode 0700.
  ASSERT_EQ(symlink((dir / "c" / "real").c_str(), (dir / "c" / "xclip").c_str()), 0);
  std::filesystem::create_directories(dir / "d");
  make("d/wl-paste", 0001);  // other-execute alone counts
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                    d = (dir / "d").string();
  EXPECT_FALSE(tool_on_path(a + ":" + b, "xclip"));
  // Neither the directory in a, the empty element between the colons nor the 0644 file in b may
  // end the search; it has to go on to the link in c.
  EXPECT_TRUE(tool_on_path(a + "::" + b + ":" + c, "xclip"));
  EXPECT_TRUE(tool_on_path(d + "/", "wl-paste"));
  EXPECT_FALSE(tool_on_path("", "xclip"));
}

TEST(Sensitive, DetectionMapsBackendAndTools) {
  TempDir dir;
  // An empty file is enough here, because choosing a detection only looks for the tool and does
  // not run it.
  tolvarine_test::write_file(dir / "xclip", "");
  chmod((dir / "xclip").c_str(), 0755);
  const std::string only_xclip = dir.path().string();
  struct Case {
    ClipboardBackend backend;
    std::optional<std::string> path;
    Detection want;
  };
  // Each backend looks for its own tool: with only xclip present, the Wayland backend still lacks
  // wl-paste. Native needs no tool, so an unset PATH does not matter to it.
  const Case cases[] = {
      {ClipboardBackend::X11, only_xclip, Detection::X11},
      {ClipboardBackend::X11, std::string("/nonexistent"), Detection::NoXclip},
      {ClipboardBackend::X11, std::nullopt, Detection::NoXclip},  // even with xclip installed
      {ClipboardBackend::WaylandDataControl, only_xclip, Detection::NoWlPaste},
      {ClipboardBackend::WaylandDataControl, std::nullopt, Detection::NoWlPaste},
      {ClipboardBackend::None, only_xclip, Detection::NoClipboard},
      {ClipboardBackend::Native, std::nullopt, Detection::Native},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(backend_label(c.backend)) + " " + c.path.value_or("<unset>"));
    EXPECT_EQ(choose_detection(c.backend, c.path), c.want);
  }
  EXPECT_EQ(detection_label(Detection::NoXclip), "no_xclip");
  EXPECT_TRUE(detection_unavailable(Detection::NoXclip));
  EXPECT_FALSE(detection_unavailable(Detection::Wayland));
}

// A fake xclip / wl-paste on PATH answers the probe.
using FakeProbe = clip_test::FakeToolPath;

TEST_F(FakeProbe, AnswersAndFailuresLeanTowardsSensitive) {
  struct Case {
    const char* body;
    bool sensitive;
    bool logged;
  };
  // The fourth script prints a marker but exits with 1; the expected log line shows that the
  // output of a failed run is not used and the failure itself decides. The last one calls sleep by
  // its full path because PATH holds only the fakes, and exec leaves no separate child behind the
  // shell.
  const Case cases[] = {
      {"printf 'TARGETS\\nUTF8_STRING\\n'", false, false},
      {"printf 'UTF8_STRING\\nx-kde-passwordManagerHint\\n'", true, false},
      {"printf '   \\n'", true, true},
      {"printf 'x-kde-passwordManagerHint\\n'; exit 1", true, true},
      {"exec /bin/sleep 30", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tool("xclip", c.body);
    std::vector<std::string> lines;
    SensitiveProbe probe{Detection::X11, std::chrono::milliseconds(750),
                         [&](std::string_view l) { lines.emplace_back(l); }};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clipboard_is_sensitive(probe), c.sensitive);
    // Well below the 30 seconds of the sleeping script, so this passes only if the 750 ms deadline
    // cuts the run short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(lines, c.logged ? std::vector<std::string>{std::string(kUnreadableLine)}
                              : std::vector<std::string>{});
  }
}

TEST_F(FakeProbe, WaylandUsesListTypesAndUnavailableRunsNothing) {
  tool("wl-paste", "[ \"$1\" = --list-types ] && echo x-special/clipboards-manager-ignore");
  EXPECT_TRUE(clipboard_is_sensitive(SensitiveProbe{Detection::Wayland}));
  // If this script ran, it would betray itself twice: by the file it leaves and by a marker that
  // would turn the verdict to sensitive.
  tool("xclip", "echo ran > " + (dir_ / "ran").string() + "; echo x-kde-passwordManagerHint");
  for (Detection d : {Detection::NoXclip, Detection::NoWlPaste, Detection::NoClipboard}) {
    EXPECT_FALSE(clipboard_is_sensitive(SensitiveProbe{d}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
  // A probe that cannot start is treated as ordinary, without a log line.
  std::filesystem::remove(dir_ / "xclip");
  bool logged = false;
  EXPECT_FALSE(clipboard_is_sensitive(SensitiveProbe{Detection::X11, std::chrono::milliseconds(750),
                                                     [&](auto) { logged = true; }}));
  EXPECT_FALSE(logged);
}

}  // namespace
}  // namespace tolvarine_desktop::platform
