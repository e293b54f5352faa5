// The marker probe through the real xclip against owners on a private Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clip_sensitive.hpp"
#include "platform/tool_run.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/run.hpp"
#include "support/sway.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// After gtest: Xlib defines None as a macro.
#include <X11/Xlib.h>

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;

// Each case publishes a set of targets from an owner in this process and asks xclip for them. The
// presence of a marker target decides, not its content: the second case carries an empty value and
// still counts as sensitive.
TEST(SensitiveX11, ProbeReadsMarkersThroughXclip) {
  if (!tolvarine_test::have_program("Xvfb") || !tolvarine_test::have_program("xclip"))
    GTEST_SKIP() << "Xvfb or xclip not installed";
  auto xvfb = tolvarine_test::Xvfb::start();
  ASSERT_TRUE(xvfb);
  // The probe is given no display name, so xclip finds its server through the environment. This
  // must be set before the first probe, or xclip would ask the session the tests run in.
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(choose_detection(ClipboardBackend::X11, std::string(path)), Detection::X11);

  auto opened = X11Clipboard::open(xvfb->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& owner = *opened;
  struct Case {
    const char* what;
    std::vector<SelectionOffer> offers;
    bool sensitive;
    bool logged;
  };
  // No case expects a log line: a probe that got a readable answer stays silent whichever way it
  // decides. The plain case comes last, so a marker left over from an earlier offer would show up
  // there.
  const Case cases[] = {
      {"password manager",
       {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}},
       true,
       false},
      {"gnome ignore hint",
       {{"UTF8_STRING", "x"}, {"x-special/clipboards-manager-ignore", ""}},
       true,
       false},
      {"plain text", {{"UTF8_STRING", "hello"}, {"text/plain", "hello"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same owner takes the clipboard again with new offers, which must fully replace those of
    // the previous case.
    ASSERT_TRUE(owner->own(c.offers));
    std::vector<std::string> lines;
    const SensitiveProbe probe{Detection::X11, 750ms,
                               [&](std::string_view l) { lines.emplace_back(l); }};
    EXPECT_EQ(clipboard_is_sensitive(probe), c.sensitive);
    EXPECT_EQ(lines.empty(), !c.logged);
  }
}

TEST(SensitiveX11, SilentOwnerCountsAsSensitiveWithinTheDeadline) {
  if (!tolvarine_test::have_program("Xvfb") || !tolvarine_test::have_program("xclip"))
    GTEST_SKIP() << "Xvfb or xclip not installed";
  auto xvfb = tolvarine_test::Xvfb::start();
  ASSERT_TRUE(xvfb);
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  // This connection takes the clipboard but never reads its events, so the request xclip sends to
  // it stays unanswered and only the probe's deadline can end the wait.
  Display* mute = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(mute, nullptr);
  const Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  // Xlib buffers requests. Without this round trip xclip, on its own connection, could ask before
  // the server knows the owner, and get a quick refusal instead of silence.
  XSync(mute, False);

  std::vector<std::string> lines;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(clipboard_is_sensitive(
      SensitiveProbe{Detection::X11, 750ms, [&](std::string_view l) { lines.emplace_back(l); }}));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound, just under the 750 ms deadline, shows that the probe really waited and did
  // not fail at once. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kUnreadableLine)});
  XCloseDisplay(mute);
}

TEST(SensitiveWayland, ProbeReadsMarkersThroughWlPaste) {
  if (!tolvarine_test::have_program("sway") || !tolvarine_test::have_program("wl-paste"))
    GTEST_SKIP() << "sway or wl-clipboard not installed";
  auto sway = tolvarine_test::Sway::start();
  ASSERT_TRUE(sway);
  setenv("WAYLAND_DISPLAY", sway->wayland_display().c_str(), 1);
  // wl-copy stays in the background to serve the selection after the command returns. That child
  // inherits stdout, so a captured pipe would stay open for as long as it serves.
  const auto copy = [](const std::string& type) {
    ToolRun r;
    r.argv = {"wl-copy", "--type", type};
    r.stdin_bytes = "value";
    r.capture_stdout = false;
    r.deadline = 5s;
    return run_tool(r).ok();
  };
  ASSERT_TRUE(copy("x-kde-passwordManagerHint"));
  // The compositor may announce the new selection a little after wl-copy returns, so the verdict
  // is polled instead of read once. The second wait below needs the same, as the old marker may
  // still be seen for a moment.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [] { return clipboard_is_sensitive(SensitiveProbe{Detection::Wayland}); }));
  ASSERT_TRUE(copy("text/plain"));
  EXPECT_TRUE(tolvarine_test::wait_until(
      [] { return !clipboard_is_sensitive(SensitiveProbe{Detection::Wayland}); }));
  // The variable belongs to the whole process; later tests must not inherit the name of a
  // compositor that is gone.
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace tolvarine_desktop::platform
