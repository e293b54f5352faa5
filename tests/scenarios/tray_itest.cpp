// The tray of the real binary as a desktop panel sees it: the application runs with its own
// HOME and XDG dirs, a private Xvfb and the private session bus and keyring of
// with_keyring.sh, and a stand-in tray host on that bus (tests/tools/sni_watcher.py) finds its
// item, reads its menu over DBusMenu and clicks entries.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/strict_json.hpp"
#include "imaging/imaging.hpp"
#include "keys/keychain.hpp"
#include "scenarios/app_binary_itest_support.hpp"
#include "shell/app_context.hpp"
#include "shell/tray.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/keys.hpp"
#include "support/keyring.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace tolvarine_desktop::shell {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

constexpr auto kHostWait = 30s;
// A clip is captured on the loop's next tick and shown by the next refresh after it.
constexpr auto kMenuWait = 20s;

// The stand-in tray host.
class TrayHost {
 public:
  explicit TrayHost(const fs::path& scratch) : err_(scratch / "tray-host.txt") {
    std::string error;
    proc_ = tolvarine_test::LineProcess::start(
        {"/usr/bin/python3", tolvarine_test::source_dir() + "/tests/tools/sni_watcher.py"}, err_,
        error);
    EXPECT_TRUE(proc_) << error;
    if (proc_)
      ready_ = proc_->read_line(kHostWait) == std::optional<std::string>("{\"ready\": true}");
    EXPECT_TRUE(ready_) << errors();
  }
  bool ready() const { return ready_; }
  std::string errors() const { return fs::exists(err_) ? tolvarine_test::read_file(err_) : ""; }
  Json request(const Json& req, std::chrono::milliseconds timeout = kHostWait) {
    if (!proc_) return Json{{"ok", false}, {"error", "no host"}};
    const auto line = proc_->request(req.dump(), timeout + 5s);
    if (!line) return Json{{"ok", false}, {"error", "no answer; " + errors()}};
    return Json::parse(*line, nullptr, false);
  }
  // Waits for the application's item to appear on the host; the host's answer.
  Json item() { return request({{"op", "item"}, {"timeout", 90}}, kStartWait); }
  Json layout() { return request({{"op", "layout"}}).value("layout", Json::array()); }
  bool click(int id) { return request({{"op", "click"}, {"id", id}}).value("ok", false); }

 private:
  fs::path err_;
  std::unique_ptr<tolvarine_test::LineProcess> proc_;
  bool ready_ = false;
};

// A layout as lines "kind label", a disabled entry marked "(off)", a check item as "[ ]" or
// "[x]", submenu entries indented.
std::vector<std::string> lines(const Json& layout, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& e : layout) {
    std::string line = indent;
    if (e.value("type", "") == "separator") {
      line += "---";
    } else if (e.value("toggle-type", "") == "checkmark") {
      line += (e.value("toggle-state", 0) == 1 ? "[x] " : "[ ] ") + e.value("label", "");
    } else {
      line += e.value("label", "");
    }
    if (!e.value("enabled", true)) line += " (off)";
    out.push_back(line);
    for (const auto& l : lines(e.value("children", Json::array()), indent + "  ")) {
      out.push_back(l);
    }
  }
  return out;
}

// The labels under "Recent clips", top to bottom.
std::vector<std::string> clip_labels(const Json& layout) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& e : layout) {
    if (e.value("label", "") == "Recent clips") {
      in = true;
    } else if (in && e.value("type", "") == "separator") {
      break;
    } else if (in) {
      out.push_back(e.value("label", ""));
    }
  }
  return out;
}

// The bus id of the top-level entry labelled `label`; -1 when there is none.
int entry_id(const Json& layout, const std::string& label) {
  for (const auto& e : layout) {
    if (e.value("label", "") == label) return e.value("id", -1);
  }
  return -1;
}

std::vector<std::string> menu_without_clips(bool paused) {
  return {"Tolvarine v" + std::string(kAppVersion) + " (off)",
          "Open Tolvarine",
          "Send files...",
          "  No contacts yet (off)",
          "  ---",
          "  Send to someone else...",
          "Settings",
          "Troubleshoot Tolvarine",
          "About Tolvarine",
          "---",
          paused ? "[x] Pause clipboard syncing" : "[ ] Pause clipboard syncing",
          "Quit Tolvarine"};
}

class TrayItest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tolvarine_test::private_keyring_mode() != "unlocked") {
      GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
    }
    if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
    xvfb_ = tolvarine_test::Xvfb::start();
    if (!xvfb_) GTEST_SKIP() << "Xvfb did not start";
  }

  // A folder-synced installation whose sync starts at launch.
  void configure_sync(const Installation& inst) {
    tolvarine_test::TempHome env;
    env.set_env("HOME", inst.home().string());
    env.set_env("XDG_CONFIG_HOME", (inst.home() / ".config").string());
    env.set_env("XDG_DATA_HOME", (inst.home() / ".local" / "share").string());
    const fs::path root = inst.home() / "Shared";
    fs::create_directories(root);
    auto config = keys::testing::configure_folder(root);
    keys::KeyringVault keychain;
    app::AppWorld world = tolvarine_test::app_world(keychain);
    app::AppState state(config, std::move(world));
    auto identity = state.keys.identity().vault_device_keypair();
    ASSERT_TRUE(identity) << identity.error();
    const auto key = keys::testing::random_key();
    keys::testing::write_vault_file(root, keys::testing::vault_of(key, {&*identity}, true));
    ASSERT_TRUE(keys::store_key(keychain, key, state.keys.heal().gate()));
  }

  std::string paste() {
    return tolvarine_test::run_program(
               {"xclip", "-display", xvfb_->display(), "-selection", "clipboard", "-o"})
        .out;
  }

  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  tolvarine_test::TempDir scratch_;
};

TEST_F(TrayItest, TheHostSeesTheItemItsIconAndTheMenuTable) {
  Installation inst;
  configure_sync(inst);
  TrayHost host(scratch_.path());
  ASSERT_TRUE(host.ready());
  RunningApp app(inst, xvfb_->display());

  const Json item = host.item();
  ASSERT_TRUE(item.value("ok", false)) << item.dump() << inst.output();
  const Json props = item["props"];
  EXPECT_EQ(props.value("Id", ""), "main-tray");
  EXPECT_EQ(props.value("Title", ""), "Tolvarine");
  EXPECT_EQ(props.value("Status", ""), "Active");

  // The icon the host loads: our own picture, in a directory nobody else can read.
  const fs::path icon_dir = props.value("IconThemePath", "");
  const fs::path icon = icon_dir / (props.value("IconName", "") + ".png");
  struct stat st {};
  ASSERT_EQ(::stat(icon.c_str(), &st), 0) << icon;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(icon_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto image = imaging::png_to_rgba(tolvarine_test::read_file(icon));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  EXPECT_TRUE(std::string(image->pixels.begin(), image->pixels.end()) == tray_icon_rgba());

  EXPECT_EQ(lines(host.layout()), menu_without_clips(false)) << host.layout().dump(1);

  // Quit from the tray ends the process as a quit does.
  ASSERT_TRUE(host.click(entry_id(host.layout(), "Quit Tolvarine")));
  EXPECT_EQ(app.finish(), 0) << inst.output();
}

TEST_F(TrayItest, RecentClipsFollowTheHistoryAndGoBackOnTheClipboard) {
  Installation inst;
  configure_sync(inst);
  TrayHost host(scratch_.path());
  ASSERT_TRUE(host.ready());
  RunningApp app(inst, xvfb_->display());
  ASSERT_TRUE(host.item().value("ok", false)) << inst.output();
  ASSERT_TRUE(app.wait_for_output("sync loop started")) << inst.output();

  const std::string digits = "0123456789012345678901234567890123456789012345678901234567890";
  struct Copied {
    std::string text;
    std::string label;  // as the host reads it
  } copies[] = {
      {"clip 0", "clip 0"},
      {"clip 1", "clip 1"},
      {"clip 2", "clip 2"},
      {"clip 3", "clip 3"},
      {"clip 4", "clip 4"},
      {"clip 5", "clip 5"},
      {digits, digits.substr(0, 44) + "..."},
      {"  tab\there\nnext  ", "tab here next"},
      // Menus read "_" as a mnemonic mark; a doubled one is shown as it is.
      {"snake_case", "snake__case"},
      {"<b>x</b>", "<b>x</b>"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(copy_as_another_program(inst, xvfb_->display(), c.text)) << inst.output();
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          const auto labels = clip_labels(host.layout());
          return !labels.empty() && labels.front() == c.label;
        },
        kMenuWait, 100ms))
        << host.layout().dump(1) << inst.output();
  }

  const Json layout = host.layout();
  std::vector<std::string> expected;
  for (int i = 9; i >= 2; --i) expected.push_back(copies[i].label);
  EXPECT_EQ(clip_labels(layout), expected);
  auto menu = lines(layout);
  auto heading = std::find(menu.begin(), menu.end(), "Recent clips (off)");
  ASSERT_NE(heading, menu.end()) << layout.dump(1);
  EXPECT_EQ(*(heading - 1), "---");
  menu.erase(heading - 1, heading + 1 + static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(menu, menu_without_clips(false));

  // An older clip goes back on the clipboard; the history does not grow from it.
  ASSERT_TRUE(host.click(entry_id(layout, "clip 3")));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return paste() == "clip 3"; }, kMenuWait, 100ms))
      << paste() << inst.output();
  EXPECT_EQ(inst.output().find("tray quick-clip"), std::string::npos) << inst.output();
}

TEST_F(TrayItest, PauseFromTheTrayOrTheWindowPausesOnceAndTheMarkFollows) {
  Installation inst;
  configure_sync(inst);
  TrayHost host(scratch_.path());
  ASSERT_TRUE(host.ready());
  RunningApp app(inst, xvfb_->display());
  ASSERT_TRUE(host.item().value("ok", false)) << inst.output();

  struct Step {
    const char* how;
    bool paused;
  } steps[] = {{"tray", true}, {"tray", false}, {"window", true}, {"tray", false}};
  for (const auto& step : steps) {
    const bool paused = step.paused;
    SCOPED_TRACE(std::string(step.how) + (paused ? " pause" : " resume"));
    if (std::string_view(step.how) == "tray") {
      ASSERT_TRUE(host.click(entry_id(host.layout(), "Pause clipboard syncing")));
    } else {
      // The window's pause moves a mark the menu did not flip itself.
      ASSERT_TRUE(host.click(entry_id(host.layout(), "Open Tolvarine")));
      ASSERT_TRUE(app.wait_for_page()) << inst.output();
      ASSERT_EQ(app.eval("await window.__tolvarine.invoke('set_paused', {paused: " +
                         std::string(paused ? "true" : "false") + "}); return true"),
                Json(true));
    }
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] { return inst.setting("paused") == std::optional<bool>(paused); }, kMenuWait))
        << inst.output();
    // A mark that re-reported itself as a click would flip the setting back and forth.
    EXPECT_FALSE(tolvarine_test::wait_until(
        [&] { return inst.setting("paused") != std::optional<bool>(paused); }, 4s, 100ms));
    EXPECT_EQ(lines(host.layout()), menu_without_clips(paused));
  }
  EXPECT_EQ(inst.output().find("pause toggle"), std::string::npos) << inst.output();
}

TEST_F(TrayItest, WithoutATrayHostTheApplicationLivesOnAndQuits) {
  // No host on the bus: the tray library falls back to an icon of its own.
  Installation inst;
  configure_sync(inst);
  RunningApp app(inst, xvfb_->display());
  ASSERT_TRUE(app.wait_for_output("sync loop started")) << inst.output();
  // Well past the first refresh of the menu.
  EXPECT_FALSE(tolvarine_test::wait_until(
      [&] { return inst.output().find("ERROR: AddressSanitizer") != std::string::npos; }, 5s,
      100ms));
  EXPECT_EQ(app.terminate(), 0) << inst.output();
}

TEST_F(TrayItest, WithoutItsTrayTheApplicationDoesNotStart) {
  Installation inst;
  // Where the icon goes is taken by a file.
  fs::create_directories(inst.runtime() / "tolvarine");
  fs::permissions(inst.runtime() / "tolvarine", fs::perms::owner_all, fs::perm_options::replace);
  tolvarine_test::write_file(inst.runtime() / "tolvarine" / "tray", "not a directory");
  RunningApp app(inst, xvfb_->display(), {}, RunningApp::Connect::No);
  EXPECT_EQ(app.finish(), 1) << inst.output();
  EXPECT_NE(inst.output().find("error: set-up: tray: "), std::string::npos) << inst.output();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
