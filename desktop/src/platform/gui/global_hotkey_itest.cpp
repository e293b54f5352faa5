// Global shortcuts on a private Xvfb: keys typed through XTEST (xdotool) as a user would, and
// another X client (key_holder) holding combinations the way another application does.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/global_hotkey.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::platform::gui {
namespace {

using namespace std::chrono_literals;

// GTK opens its display once per process, so every test of this binary shares one Xvfb.
tolvarine_test::Xvfb* g_display = nullptr;

class GlobalHotkeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_display != nullptr) return;
    if (!tolvarine_test::have_program("xdotool")) return;
    g_display = tolvarine_test::start_x11_session().release();
    if (g_display != nullptr && !init()) g_display = nullptr;
  }

  void SetUp() override {
    if (!tolvarine_test::have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (g_display == nullptr) GTEST_SKIP() << "no X display (Xvfb)";
    std::string error;
    holder_ =
        tolvarine_test::LineProcess::start({TVR_KEY_HOLDER}, dir_.path() / "holder.err", error);
    ASSERT_TRUE(holder_) << error;
  }

  // What another client gets when it asks for `keys` now: "held", "taken", ...
  std::string other_client(const std::string& op, unsigned mods, const std::string& key) {
    return holder_->request(op + " " + std::to_string(mods) + " " + key, 10s).value_or("silent");
  }

  // Types `keys` (xdotool's syntax) and lets the loop read what arrived.
  void type(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = tolvarine_test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    settle();
  }

  // Runs the loop until the server has answered everything asked so far, and a little after.
  static void settle() {
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(5000);
    }
  }

  // A handler that writes down each edge: "P" for a press, "R" for a release.
  std::function<void(KeyEdge)> recorder(std::string& into) {
    return [&into](KeyEdge e) { into += e == KeyEdge::Press ? "P" : "R"; };
  }

  tolvarine_test::TempDir dir_;
  std::unique_ptr<tolvarine_test::LineProcess> holder_;
};

constexpr unsigned kCtrlAlt = (1u << 2) | (1u << 3);
constexpr unsigned kCapsLock = 1u << 1;  // LockMask
constexpr unsigned kNumLock = 1u << 4;   // Mod2Mask, where Xvfb's keymap puts Num Lock

TEST_F(GlobalHotkeysTest, PressAndReleaseArriveOnceWhateverTheLocksAndNothingStaysAfterRemove) {
  GlobalHotkeys keys;
  std::string edges;
  ASSERT_TRUE(keys.add("Ctrl+Alt+K", recorder(edges)));

  type({"key", "ctrl+alt+k"});
  EXPECT_EQ(edges, "PR");

  // Caps Lock and Num Lock on: still the same shortcut.
  type({"key", "Caps_Lock", "Num_Lock"});
  type({"key", "ctrl+alt+k"});
  type({"key", "Caps_Lock", "Num_Lock"});
  EXPECT_EQ(edges, "PRPR");

  // Another modifier set, or the key alone, is someone else's.
  type({"key", "ctrl+k", "ctrl+shift+alt+k", "k"});
  EXPECT_EQ(edges, "PRPR");

  // Held down past the server's repeat delay: the key repeats, the shortcut does not.
  type({"keydown", "ctrl+alt+k", "sleep", "1.5", "keyup", "ctrl+alt+k"});
  EXPECT_EQ(edges, "PRPRPR");
  // The same combination under another spelling is the one we hold: its handler is replaced.
  std::string other;
  ASSERT_TRUE(keys.add("control+option+k", recorder(other)));
  type({"key", "ctrl+alt+k"});
  EXPECT_EQ(edges, "PRPRPR");
  EXPECT_EQ(other, "PR");

  keys.remove("CmdOrCtrl+Alt+K");
  type({"key", "ctrl+alt+k"});
  EXPECT_EQ(other, "PR");
  for (const unsigned locks : {0u, kCapsLock, kNumLock, kCapsLock | kNumLock}) {
    SCOPED_TRACE(locks);
    EXPECT_EQ(other_client("grab", kCtrlAlt | locks, "k"), "held");
  }
  // Removing what is not held does nothing.
  keys.remove("Ctrl+Alt+K");
  keys.remove("Hyper+Q");
}

TEST_F(GlobalHotkeysTest, ACombinationHeldElsewhereOrUnreadableIsRefusedAndTheOldOneKeepsWorking) {
  GlobalHotkeys keys;
  std::string edges;
  ASSERT_TRUE(keys.add("CmdOrCtrl+Shift+V", recorder(edges)));

  struct Case {
    const char* name;
    std::string accelerator;
    unsigned held_elsewhere;  // the lock variant another client holds, or ~0u for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"held as is", "Ctrl+Alt+K", 0, "'Ctrl+Alt+K' is already taken by another program"},
      // Our first three grabs succeed before the fourth fails: none of them may stay.
      {"held only with both locks on", "Ctrl+Alt+K", kCapsLock | kNumLock,
       "'Ctrl+Alt+K' is already taken by another program"},
      {"a key is missing", "Ctrl+Shift+", ~0u,
       "cannot read the shortcut 'Ctrl+Shift+': a part between the '+' signs is missing"},
      {"an unknown modifier", "Hyper+Q", ~0u,
       "cannot read the shortcut 'Hyper+Q': 'Hyper' is not a key or modifier we know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held_elsewhere != ~0u) {
      ASSERT_EQ(other_client("grab", kCtrlAlt | c.held_elsewhere, "k"), "held");
    }
    std::string wrong;
    const auto added = keys.add(c.accelerator, recorder(wrong));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().user_message(), c.error);
    if (c.held_elsewhere != ~0u) {
      EXPECT_EQ(other_client("ungrab", kCtrlAlt | c.held_elsewhere, "k"), "released");
      // Every variant is free again: nothing of ours was left behind.
      for (const unsigned locks : {0u, kCapsLock, kNumLock, kCapsLock | kNumLock}) {
        EXPECT_EQ(other_client("grab", kCtrlAlt | locks, "k"), "held") << locks;
        EXPECT_EQ(other_client("ungrab", kCtrlAlt | locks, "k"), "released");
      }
    }
    type({"key", "ctrl+alt+k"});
    EXPECT_EQ(wrong, "");

    const std::size_t before = edges.size();
    type({"key", "ctrl+shift+v"});
    EXPECT_EQ(edges.size(), before + 2) << "the old shortcut stopped working";
  }
  EXPECT_EQ(edges, "PRPRPRPR");
}

// GTK keeps the first display it opens, so the Wayland side runs in a process of its own: this
// test binary again, with only a Wayland display in its environment.
constexpr const char* kWaylandChild = "TVR_HOTKEY_WAYLAND_CHILD";

TEST(GlobalHotkeysOnWayland, EveryRegistrationFailsWithAClearText) {
  if (std::getenv(kWaylandChild) != nullptr) {
    ASSERT_TRUE(init());
    GlobalHotkeys keys;
    const auto added = keys.add("CmdOrCtrl+Shift+V", [](KeyEdge) {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().user_message(), "global shortcuts are not available on Wayland");
    keys.remove("CmdOrCtrl+Shift+V");
    return;
  }
  auto sway = tolvarine_test::Sway::start();
  if (!sway) GTEST_SKIP() << "sway is not installed or did not start";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* asan_now = std::getenv("ASAN_OPTIONS");
  const std::string asan = asan_now != nullptr ? asan_now : "";
  const auto child = tolvarine_test::run_program(
      {"env", "-u", "DISPLAY", "WAYLAND_DISPLAY=" + sway->wayland_display(), "GDK_BACKEND=wayland",
       "XDG_RUNTIME_DIR=" + sway->runtime_dir().string(),
       // GDK keeps what it allocates for its Wayland display until the process ends.
       "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "detect_leaks=0",
       std::string(kWaylandChild) + "=1", self,
       "--gtest_filter=GlobalHotkeysOnWayland.EveryRegistrationFailsWithAClearText"},
      {}, 60s);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

}  // namespace
}  // namespace tolvarine_desktop::platform::gui
