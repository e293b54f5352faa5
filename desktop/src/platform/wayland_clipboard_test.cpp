// wl-paste's answers as WaylandClipboard passes them on, with fake tools on PATH saying what
// wl-clipboard 2.1 says in each case.
#include "platform/wayland_clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clip_test_support.hpp"

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;
using clip_test::answer;
using clip_test::kNothingOffered;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::error::IoKind;

using FakePaste = clip_test::FakeToolPath;

// Each row is the script body of a fake wl-paste and the answer expected from read("image/png").
// The failing rows exit with a status other than 0, so only their stderr decides between "nothing
// offered" and an error.
TEST_F(FakePaste, ReadsTellNothingOfferedFromFailures) {
  struct Run {
    const char* what;
    const char* body;
    std::string want;
  };
  // The first row also pins the argument order: --no-newline is $1, --type $2 and the type $3.
  // Were they moved, the script would exit with 1 and say nothing, giving "(error) wl-paste
  // failed" instead of "abc".
  const Run runs[] = {
      {"bytes", "[ \"$2\" = --type ] && [ \"$3\" = image/png ] && printf 'abc'", "abc"},
      {"empty clipboard", "echo 'No selection' >&2; exit 1", kNothingOffered},
      {"type not offered", "echo 'No suitable type of content copied' >&2; exit 1",
       kNothingOffered},
      {"no compositor", "echo 'Failed to connect to a Wayland server' >&2; exit 1",
       "(error) wl-paste failed: Failed to connect to a Wayland server"},
      {"silent failure", "exit 2", "(error) wl-paste failed"},
      {"over the cap", "exec /usr/bin/head -c 5000 /dev/zero",
       "(error) " + Error::too_large(5000, 1000).user_message()},
  };
  WaylandClipboard clip;
  // Below the 5000 bytes of the last row and above the 3 of the first.
  clip.read_cap = 1000;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    tool("wl-paste", r.body);
    EXPECT_EQ(answer(clip.read("image/png")), r.want);
  }
}

TEST_F(FakePaste, AHungPasteIsATimeoutAndAMissingOneAPlatformError) {
  tool("wl-paste", "exec /bin/sleep 30");
  WaylandClipboard clip;
  clip.read_deadline = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  const auto hung = clip.read("text/plain");
  // 3 s lies below the default read deadline of 5 s, so this passes only if the 200 ms set above
  // is used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().is_io(IoKind::TimedOut)) << hung.error();
  // targets takes its deadline as an argument and does not look at read_deadline.
  const auto types = clip.targets(200ms);
  ASSERT_FALSE(types);
  EXPECT_TRUE(types.error().is_io(IoKind::TimedOut)) << types.error();

  std::filesystem::remove(dir_ / "wl-paste");
  EXPECT_EQ(clip.read("text/plain").error(), Error(Case::Platform, "wl-paste is not installed"));
  // No fake wl-copy was ever made, so a write fails the same way.
  EXPECT_EQ(clip.write_text("x").error(), Error(Case::Platform, "wl-copy is not installed"));
}

TEST_F(FakePaste, TextIsReadOnlyUnderAnOfferedTextType) {
  // Lists its types, and hands over whatever is asked for, as wl-paste does for a file list.
  tool("wl-paste", "echo \"$*\" >> " + (dir_ / "wl-paste.log").string() +
                       "; if [ \"$1\" = --list-types ]; then printf '%s\\n' $TYPES; else printf "
                       "'file:///x'; fi");
  WaylandClipboard clip;
  // The fake inherits TYPES and expands it unquoted, so each space-separated word becomes one line
  // of its list.
  setenv("TYPES", "text/uri-list", 1);
  EXPECT_EQ(answer(clip.read_text()), kNothingOffered);
  // One logged call proves that read_text stopped after the list and never asked for bytes.
  EXPECT_EQ(log("wl-paste"), "--list-types\n");
  setenv("TYPES", "text/uri-list text/plain", 1);
  // Neither of the two preferred names is in the list, so read_text falls through to its third
  // choice, text/plain.
  EXPECT_EQ(answer(clip.read_text()), "file:///x");
  unsetenv("TYPES");

  tool("wl-paste", "echo 'No selection' >&2; exit 1");
  EXPECT_EQ(answer(clip.read_text()), kNothingOffered);
  const auto types = clip.targets();
  ASSERT_TRUE(types) << types.error();
  EXPECT_EQ(*types, std::nullopt);
}

}  // namespace
}  // namespace tolvarine_desktop::platform
