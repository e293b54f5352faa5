// The real application binary, as a user runs it: its own HOME and XDG dirs, a private Xvfb,
// the private keyring of with_keyring.sh, and the automation socket of test builds to look
// into its windows. Each installation runs a private copy of the binary, because a starting
// instance ends every other process of this user that runs the very same file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/vault_keys.hpp"
#include "imaging/imaging.hpp"
#include "keys/keychain.hpp"
#include "scenarios/app_binary_itest_support.hpp"
#include "settings/config_file.hpp"
#include "shell/app_icon_itest_support.hpp"
#include "shell/notification_itest_support.hpp"
#include "shell/test_account_service.hpp"
#include "support/account_standin.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/keyring.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync/engine.hpp"
#include "sync/watched_folder.hpp"
#include "sync_control/webdav_settings.hpp"

extern char** environ;

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

// A launch of the binary while another instance runs; its exit code.
int second_launch(const Installation& inst, const std::string& display,
                  const std::vector<std::string>& args) {
  auto app = spawn(inst, display, inst.runtime() / "second.sock", args);
  if (!app) return -1;
  return wait_exit(app, kStartWait);
}

class AppBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tolvarine_test::private_keyring_mode() != "unlocked") {
      GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
    }
    xvfb_ = tolvarine_test::Xvfb::start();
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
  }

  // A folder-synced installation whose sync starts at launch: settings (changed by `edit` when
  // given), this device's identity and the vault key in the keychain, and a vault of this device
  // in the shared folder, "Shared" in its home. The key stays in `vault_key_`.
  void configure_sync(const Installation& inst,
                      const std::function<void(settings::AppConfig&)>& edit = {}) {
    tolvarine_test::TempHome env;
    env.set_env("HOME", inst.home().string());
    env.set_env("XDG_CONFIG_HOME", inst.config().string());
    env.set_env("XDG_DATA_HOME", inst.data().string());
    const fs::path root = inst.home() / "Shared";
    fs::create_directories(root);
    auto config = keys::testing::configure_folder(root);
    if (edit) {
      edit(config);
      ASSERT_TRUE(settings::testing::save(config));
    }
    keys::KeyringVault keychain;  // the service the binary uses, in this test's private keyring
    app::AppWorld world = tolvarine_test::app_world(keychain);
    app::AppState state(config, std::move(world));
    auto identity = state.keys.identity().vault_device_keypair();
    ASSERT_TRUE(identity) << identity.error();
    const auto key = keys::testing::random_key();
    keys::testing::write_vault_file(root, keys::testing::vault_of(key, {&*identity}, true));
    ASSERT_TRUE(keys::store_key(keychain, key, state.keys.heal().gate()));
    vault_key_.emplace(key.clone());
  }

  // A WebDAV-synced installation whose server is `url`, with the vault key cached.
  void configure_webdav(const Installation& inst, const std::string& url) {
    tolvarine_test::TempHome env;
    env.set_env("HOME", inst.home().string());
    env.set_env("XDG_CONFIG_HOME", inst.config().string());
    env.set_env("XDG_DATA_HOME", inst.data().string());
    auto config = settings::testing::load_or_create();
    ASSERT_TRUE(config) << config.error();
    keys::KeyringVault keychain;
    ASSERT_TRUE(sync_control::write_webdav_credentials(*config, url, "user", "secret", keychain));
    config->sync_mode = settings::SyncMethod::Webdav;
    ASSERT_TRUE(settings::testing::save(*config));
    app::AppWorld world = tolvarine_test::app_world(keychain);
    app::AppState state(*config, std::move(world));
    ASSERT_TRUE(state.keys.identity().vault_device_keypair());
    ASSERT_TRUE(keys::store_key(keychain, keys::testing::random_key(), state.keys.heal().gate()));
  }

  std::string display() const { return xvfb_->display(); }

  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  std::optional<tolvarine_core::crypto::Key> vault_key_;
};

// A server on loopback that takes connections and never answers them: a medium that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }
  // Waits for a client and keeps its connection open without a word.
  bool hold_a_client(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) held_.push_back(c);
    return c >= 0;
  }
  // Every client then sees its connection end.
  void close() {
    for (const int c : held_) ::close(c);
    held_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
};

TEST_F(AppBinary, ABrokenSettingsFileEndsTheStartAndIsLeftAsItWas) {
  Installation inst;
  fs::create_directories(inst.settings_file().parent_path());
  const std::string broken = "{\"device_name\": \"Laptop\", ";
  tolvarine_test::write_file(inst.settings_file(), broken);
  auto app = spawn(inst, display(), inst.runtime() / "automation.sock", {});
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(wait_exit(app, kStartWait), 1) << inst.output();
  EXPECT_NE(inst.output().find("error: load config: "), std::string::npos) << inst.output();
  EXPECT_EQ(tolvarine_test::read_file(inst.settings_file()), broken);
  EXPECT_FALSE(fs::exists(inst.runtime() / "automation.sock"));  // no window was ever built
}

TEST_F(AppBinary, ASlowMediumNeverHoldsUpTheWindow) {
  Installation inst;
  SilentServer server;
  configure_webdav(inst, server.url());
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  // The engine start is now waiting on the server, which says nothing.
  ASSERT_TRUE(server.hold_a_client(60s)) << inst.output();

  EXPECT_EQ(second_launch(inst, display(), {}), 0);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  EXPECT_EQ(app.eval("return document.title"), "Tolvarine");
  // The page is up while the start still waits: the window never waited for it.
  EXPECT_EQ(inst.output().find("error: engine start"), std::string::npos)
      << "the start did not wait on the server: the test proves nothing";

  server.close();
  EXPECT_TRUE(app.wait_for_output("error: engine start: ")) << inst.output();
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

TEST_F(AppBinary, FirstRunShowsTheSetupPageAndAnswersCommands) {
  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  EXPECT_TRUE(app.wait_for_output("tolvarine-desktop v0.21.40 starting"));
  EXPECT_TRUE(app.wait_for_output("not configured yet; opening setup window"));

  const Json windows = app.windows();
  ASSERT_TRUE(windows.contains("main")) << windows.dump();
  EXPECT_TRUE(windows["main"].value("visible", false));
  EXPECT_EQ(windows["main"].value("uri", ""), "tolvarine://app/index.html");
  EXPECT_EQ(windows["main"].value("width", 0u), 460u);
  EXPECT_EQ(windows["main"].value("height", 0u), 760u);
  EXPECT_EQ(app.eval("return document.title"), "Tolvarine");
  // The frame chooses the setup pane once its first status poll has answered.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return app.eval(
                   "const s = document.getElementById('setup-pane'); "
                   "return !!s && !s.hidden && getComputedStyle(s).display !== 'none'") ==
               Json(true);
      },
      30s))
      << app.eval("return document.body.innerText");

  const Json status = app.invoke("get_status");
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  EXPECT_EQ(status["value"].value("running", true), false);
  EXPECT_EQ(status["value"].value("app_version", ""), "0.21.40");

  struct Case {
    const char* name;
    std::string cmd;
    Json args;
    std::string rejection;
  };
  const std::vector<Case> refused = {
      {"names match exactly", "Get_status", Json::object(), "Command Get_status not found"},
      {"the framework's own commands are never routed", "plugin:opener|open_url",
       Json{{"url", "https://example.org/"}}, "Command plugin:opener|open_url not found"},
      {"a missing key", "set_paused", Json::object(),
       "invalid args `paused` for command `set_paused`: command set_paused missing required key "
       "paused"},
      {"an async command's key, refused by its task", "set_sync_folder", Json::object(),
       "invalid args `path` for command `set_sync_folder`: command set_sync_folder missing "
       "required key path"},
  };
  // `invoke` reads a rejection's message: the bridge's text and the router's CmdError alike.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Json answer = app.invoke(c.cmd, c.args);
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.value("error", Json()), Json(c.rejection)) << answer.dump();
  }
  EXPECT_EQ(inst.opened(), "") << "the refused opener call still ran";

  // What a user sees: the first paint of a sanitizer build comes a while after the page runs.
  const fs::path shot = output_dir() / "first-run-setup.png";
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        const Json taken = app.request({{"op", "screen"}, {"path", shot.string()}});
        return taken.value("ok", false) && shows_page(shot, 460, 760);
      },
      30s, 200ms));
  std::cout << "screenshot: " << shot.string() << std::endl;

  EXPECT_EQ(app.quit(), 0) << inst.output();
}

TEST_F(AppBinary, OnlyScriptsThePolicyAllowsRun) {
  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();

  // Inline text that was not in the page when it was built has no hash in the policy; a file of
  // our own origin runs. The violation report shows the policy, not a load error, stopped it.
  const Json outcome = app.eval(R"JS(
    const violations = [];
    document.addEventListener('securitypolicyviolation',
                              (e) => violations.push(e.violatedDirective));
    window.__inlineRan = false;
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(inline);
    const own = document.createElement('script');
    const ownLoaded = new Promise((ok) => {
      own.onload = () => ok(true);
      own.onerror = () => ok(false);
    });
    own.type = 'module';
    own.src = 'frame_core.js';
    document.head.appendChild(own);
    const img = new Image();
    const remoteImage = new Promise((ok) => {
      img.onload = () => ok('loaded');
      img.onerror = () => ok('refused');
    });
    img.src = 'http://127.0.0.1:8123/x.png';
    const result = { ownLoaded: await ownLoaded, remoteImage: await remoteImage };
    await new Promise((r) => setTimeout(r, 200));
    result.inlineRan = window.__inlineRan;
    result.violations = violations;
    return result;
  )JS");
  EXPECT_EQ(outcome.value("inlineRan", true), false) << outcome.dump();
  EXPECT_EQ(outcome.value("ownLoaded", false), true) << outcome.dump();
  EXPECT_EQ(outcome.value("remoteImage", ""), "refused") << outcome.dump();
  const Json violations = outcome.value("violations", Json::array());
  bool script_blocked = false, image_blocked = false;
  for (const auto& v : violations) {
    const std::string d = v.get<std::string>();
    script_blocked = script_blocked || d.starts_with("script-src");
    image_blocked = image_blocked || d.starts_with("img-src");
  }
  EXPECT_TRUE(script_blocked) << violations.dump();
  EXPECT_TRUE(image_blocked) << violations.dump();
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

TEST_F(AppBinary, WebAddressesGoToTheSystemOpenerAndNothingElseLeavesThePage) {
  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();

  struct Case {
    const char* name;
    std::string target;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https", "https://example.org/help?x=1", true},
      {"http", "http://127.0.0.1:8123/page", true},
      {"a local file", "file:///etc/hostname", false},
      {"a deep link", "tolvarine://link?code=ABC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.eval("location.href = " + Json(c.target).dump() + "; return true");
    if (c.opened) {
      EXPECT_TRUE(tolvarine_test::wait_until(
          [&] { return inst.opened().find(c.target + "\n") != std::string::npos; }, 20s))
          << inst.opened() << inst.output();
    }
    // The page is still ours, and the bridge still answers it.
    EXPECT_EQ(app.windows()["main"].value("uri", ""), "tolvarine://app/index.html");
    EXPECT_TRUE(app.invoke("get_status").value("ok", false));
  }
  EXPECT_EQ(inst.opened().find("file://"), std::string::npos) << inst.opened();
  EXPECT_EQ(inst.opened().find("tolvarine://"), std::string::npos) << inst.opened();
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

TEST_F(AppBinary, TheWindowComesAndGoesWhileTheApplicationLivesOn) {
  Installation inst;
  configure_sync(inst);
  {
    RunningApp app(inst, display());
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
    // Sync runs and the window was not open last time: the application starts in the tray.
    EXPECT_FALSE(app.windows().contains("main")) << app.windows().dump();

    // A later launch brings the window up and hands over: it ends at once, with 0.
    EXPECT_EQ(second_launch(inst, display(), {}), 0);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
    ASSERT_TRUE(app.wait_for_page());
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] { return inst.main_window_open_setting() == std::optional<bool>(true); }, 20s));

    // Closing the window ends neither the process nor sync.
    ASSERT_TRUE(app.request({{"op", "close"}, {"window", "main"}}).value("ok", false));
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return !app.windows().contains("main"); }, 20s));
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] { return inst.main_window_open_setting() == std::optional<bool>(false); }, 20s));
    EXPECT_TRUE(app.alive());
    EXPECT_TRUE(app.windows().is_object());  // still answering

    EXPECT_EQ(second_launch(inst, display(), {}), 0);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
    ASSERT_TRUE(app.wait_for_page());
    EXPECT_EQ(app.invoke("get_status")["value"].value("running", false), true);
    // What the page keeps (the last tab, say) is there after a restart.
    app.eval("localStorage.setItem('storageProbe', 'kept'); return true");
    EXPECT_EQ(app.quit(), 0) << inst.output();
  }
  EXPECT_EQ(inst.main_window_open_setting(), std::optional<bool>(true));

  {
    // The window was open at the quit, so the next start opens it again.
    RunningApp app(inst, display());
    ASSERT_TRUE(app.connected());
    EXPECT_TRUE(app.wait_for_output("restoring the main window: it was open at the last exit"))
        << inst.output();
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
    ASSERT_TRUE(app.wait_for_page());
    EXPECT_EQ(app.eval("return localStorage.getItem('storageProbe')"), "kept");
    ASSERT_TRUE(app.request({{"op", "close"}, {"window", "main"}}).value("ok", false));
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] { return inst.main_window_open_setting() == std::optional<bool>(false); }, 20s));
    // A logout quits as cleanly as the page's Quit, with no window to ask.
    EXPECT_EQ(app.terminate(), 0) << inst.output();
  }
  EXPECT_EQ(inst.main_window_open_setting(), std::optional<bool>(false));
  EXPECT_NE(inst.output().find("quit requested by a signal"), std::string::npos);
}

// The processes below `root` whose command name starts with `name` (the kernel keeps 15 bytes
// of it: "WebKitWebProces", "WebKitNetworkPr").
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> comm;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string base = entry.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = tolvarine_test::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    const pid_t pid = std::stoi(base);
    comm[pid] = stat.substr(open + 1, close - open - 1);
    // After the name: " S <ppid> ...".
    children[std::atoi(stat.c_str() + close + 4)].push_back(pid);
  }
  std::vector<pid_t> found, todo = {root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (const pid_t child : children[at]) {
      if (comm[child].rfind(name, 0) == 0) found.push_back(child);
      todo.push_back(child);
    }
  }
  return found;
}

// In the tray all day: the application never maps the web engine itself (the pages run in its
// window helper), a closed window leaves none of the engine's processes behind (neither the
// page's nor the network one, which holds the page's storage), at most one helper kept in
// reserve; the next opening starts them afresh and the page comes back at the tab the user left
// it on.
TEST_F(AppBinary, AClosedWindowEndsItsWebProcessAndReopensAtItsTab) {
  Installation inst;
  configure_sync(inst);
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
  const auto web_processes = [&] { return descendants_named(app.pid(), "WebKitWebProces"); };
  const auto engine_processes = [&] { return descendants_named(app.pid(), "WebKit"); };
  const auto helpers = [&] { return descendants_named(app.pid(), "tolvarine-windo"); };
  const auto engine_mapped = [&] {
    const std::string maps =
        tolvarine_test::read_file("/proc/" + std::to_string(app.pid()) + "/maps");
    return maps.find("libwebkit2gtk") != std::string::npos ||
           maps.find("libjavascriptcoregtk") != std::string::npos;
  };
  const auto page_says = [&](const std::string& js) {
    return tolvarine_test::wait_until([&] { return app.eval("return " + js) == Json(true); }, 60s,
                                      100ms);
  };
  const std::string running = "!document.getElementById('running-pane').hidden";
  const std::string at_settings =
      "(await import('/frame.js')).activeTab() === 'settings' && "
      "!document.getElementById('tab-settings').hidden";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("opening " + std::to_string(round + 1));
    EXPECT_EQ(second_launch(inst, display(), {}), 0);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
    ASSERT_TRUE(app.wait_for_page()) << inst.output();
    ASSERT_TRUE(page_says(running)) << app.eval("return document.body.innerText");
    EXPECT_FALSE(web_processes().empty()) << "the page runs in a web process of the application";
    EXPECT_FALSE(engine_mapped()) << "the application itself holds the web engine's libraries";
    if (round == 0) {
      app.eval("document.getElementById('tabbtn-settings').click(); return true");
      ASSERT_TRUE(page_says(at_settings));
    } else {
      EXPECT_TRUE(page_says(at_settings)) << "the tab the window was closed on";
    }

    ASSERT_TRUE(app.request({{"op", "close"}, {"window", "main"}}).value("ok", false));
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return !app.windows().contains("main"); }, 20s));
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return engine_processes().empty(); }, 60s, 100ms))
        << "left after the close: " << web_processes().size() << " web process(es) of "
        << engine_processes().size() << " engine process(es)";
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return helpers().size() <= 1; }, 60s, 100ms))
        << helpers().size() << " window helpers";
    EXPECT_TRUE(app.alive());
  }
  EXPECT_EQ(app.terminate(), 0) << inst.output();
}

// The pages' process can die (the web engine crashes, the system ends it for memory): only the
// window goes with it; the application keeps running and the next opening works.
TEST_F(AppBinary, AWindowHelperThatDiesTakesOnlyTheWindowWithIt) {
  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  const auto helpers = descendants_named(app.pid(), "tolvarine-windo");
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers.front(), SIGKILL), 0);

  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !app.windows().contains("main"); }, 60s));
  EXPECT_TRUE(app.wait_for_output("error: window helper: the window helper ended"))
      << inst.output();
  EXPECT_TRUE(app.alive());
  ASSERT_TRUE(app.request({{"op", "show"}, {"window", "main"}}).value("ok", false));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
  EXPECT_TRUE(app.wait_for_page()) << inst.output();
  EXPECT_EQ(app.terminate(), 0) << inst.output();
}

TEST_F(AppBinary, ASecondLaunchHandsItsDeepLinkToTheRunningPage) {
  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  app.eval(
      "window.__links = []; window.__tolvarine.listen('deep-link-code', (p) => "
      "window.__links.push(p)); return true");

  EXPECT_EQ(second_launch(inst, display(),
                          {"--ignored",
                           "tolvarine://link?code=K7Q2-M9XD&base=https%3A%2F%2Faccounts.example"}),
            0);
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return app.eval("return window.__links.length") == Json(1); }, 30s))
      << inst.output();
  const Json link = app.eval("return window.__links[0]");
  EXPECT_EQ(link.value("code", ""), "K7Q2-M9XD") << link.dump();
  EXPECT_TRUE(app.wait_for_output("second launch attempt; focusing existing window"));
  // The Account section fills its link form with it (and waits for the user), and the copy
  // kept for a page that was not listening is taken once.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return app.eval("return document.getElementById('account-link-code').value") ==
               Json("K7Q2-M9XD");
      },
      30s));
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] { return app.invoke("take_pending_deep_link")["value"] == Json(nullptr); }, 30s));
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// A link the desktop starts us with, before any page listens: kept until the page takes it.
TEST_F(AppBinary, ALinkTheFirstLaunchIsStartedWithWaitsForThePage) {
  Installation inst;
  RunningApp app(inst, display(), {"tolvarine://link?code=FL-2024"});
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  // The page takes it on its status poll and fills the Account section's link form.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return app.eval("return document.getElementById('account-link-code').value") ==
               Json("FL-2024");
      },
      30s))
      << inst.output();
  EXPECT_EQ(app.invoke("take_pending_deep_link")["value"], Json(nullptr));
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// The real opener of a desktop-less session, as a browser or a mail client would use it: it
// finds the handler the running instance registered and starts it, which hands the link over.
TEST_F(AppBinary, TheSystemOpenerHandsALinkToTheRunningInstance) {
  for (const char* tool : {"/usr/bin/xdg-open", "xdg-mime"}) {
    ASSERT_TRUE(tolvarine_test::have_program(tool))
        << tool << " is not installed (scripts/deps.sh installs xdg-utils)";
  }
  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  app.eval(
      "window.__links = []; window.__tolvarine.listen('deep-link-code', (p) => "
      "window.__links.push(p)); return true");

  // This process as a program of the same session sees it; the real PATH, not the recorder.
  tolvarine_test::TempHome session;
  session.set_env("HOME", inst.home().string());
  session.set_env("XDG_CONFIG_HOME", inst.config().string());
  session.set_env("XDG_DATA_HOME", inst.data().string());
  session.set_env("XDG_RUNTIME_DIR", inst.runtime().string());
  session.set_env("DISPLAY", display());
  session.set_env("WAYLAND_DISPLAY", std::nullopt);
  session.set_env("XDG_CURRENT_DESKTOP", std::nullopt);
  session.set_env("DESKTOP_SESSION", std::nullopt);
  ASSERT_TRUE(tolvarine_test::wait_until(
      [] {
        return tolvarine_test::run_program(
                   {"xdg-mime", "query", "default", "x-scheme-handler/tolvarine"})
                   .out == "tolvarine.desktop\n";
      },
      kStartWait, 200ms))
      << inst.output();
  // The icon the handler names is in the user's icon theme by then.
  EXPECT_EQ(itest::theme_icon_file("tolvarine", 48),
            (inst.data() / "icons" / "hicolor" / "48x48" / "apps" / "tolvarine.png").string());

  const auto opened = tolvarine_test::run_program(
      {"/usr/bin/xdg-open", "tolvarine://link?code=XO-4411"}, {}, kStartWait);
  EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return app.eval("return window.__links.length") == Json(1); }, 30s))
      << inst.output();
  EXPECT_EQ(app.eval("return window.__links[0]").value("code", ""), "XO-4411");
  EXPECT_TRUE(app.wait_for_output("second launch attempt; focusing existing window"));
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

TEST_F(AppBinary, AWindowSavedOffScreenOpensCentredOnThePrimaryDisplay) {
  Installation inst;
  fs::create_directories(inst.window_state_file().parent_path());
  tolvarine_test::write_file(
      inst.window_state_file(),
      R"({"main": {"x": 5000, "y": 4000, "width": 480, "height": 700, "maximized": false}})");
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  EXPECT_TRUE(
      app.wait_for_output("saved window position is off-screen; centering on the primary display"));
  // The test display is 1024 x 768 with no panels.
  const Json main = app.windows()["main"];
  EXPECT_EQ(main.value("x", -1), (1024 - 480) / 2) << main.dump();
  EXPECT_EQ(main.value("y", -1), (768 - 700) / 2) << main.dump();
  EXPECT_EQ(main.value("width", 0u), 480u);
  EXPECT_EQ(main.value("height", 0u), 700u);

  // Where it is when it closes is where it opens next time, without the rule's line.
  ASSERT_TRUE(app.request({{"op", "close"}, {"window", "main"}}).value("ok", false));
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        const Json j =
            Json::parse(tolvarine_test::read_file(inst.window_state_file()), nullptr, false);
        return j.is_object() && j.contains("main") && j["main"].value("x", -1) == (1024 - 480) / 2;
      },
      20s));
}

TEST_F(AppBinary, ACopiedClipIsListedFoundAndDeleted) {
  if (!tolvarine_test::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
  Installation inst;
  configure_sync(inst);
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
  // Sync runs, so the application starts in the tray; a second launch brings the window up.
  EXPECT_EQ(second_launch(inst, display(), {}), 0);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  const auto page_says = [&](const std::string& js, std::chrono::milliseconds timeout = 60s) {
    return tolvarine_test::wait_until([&] { return app.eval("return " + js) == Json(true); },
                                      timeout, 100ms);
  };
  // `light`: the page itself is in front (a dialog's backdrop darkens it).
  const auto snap = [&](const std::string& name, bool light = true) {
    const fs::path shot = output_dir() / ("app-clip-" + name + ".png");
    // The capture is of the screen: let the page paint its latest change first.
    app.eval(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => "
        "setTimeout(r, 200)))); return true");
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          const Json taken = app.request({{"op", "screen"}, {"path", shot.string()}});
          return taken.value("ok", false) && (!light || shows_page(shot, 460, 300));
        },
        30s, 200ms))
        << name;
    std::cout << "screenshot: " << shot.string() << std::endl;
  };
  ASSERT_TRUE(page_says("!document.getElementById('running-pane').hidden"))
      << app.eval("return document.body.innerText") << "\n"
      << inst.output();

  const std::string copied = "Invoice 7731 <b>due</b> Friday";
  ASSERT_TRUE(copy_as_another_program(inst, display(), copied)) << inst.output();
  const std::string rows = "Array.from(document.querySelectorAll('#clip-list .clip-preview'))";
  ASSERT_TRUE(page_says(rows + ".some((p) => p.textContent === " + Json(copied).dump() + ")"))
      << app.eval("return document.getElementById('tab-clip').innerText") << "\n"
      << inst.output();
  EXPECT_EQ(app.eval("return document.querySelectorAll('#clip-list b').length"), Json(0));
  snap("1-listed");

  // Typed as a user types: the local match at once, then the full-text answer.
  app.eval(
      "const box = document.getElementById('clip-search'); box.focus(); box.value = 'INVOICE 77'; "
      "box.dispatchEvent(new Event('input', {bubbles: true})); return true");
  ASSERT_TRUE(page_says(rows + ".length === 1 && " + rows +
                        "[0].querySelector('mark').textContent === 'Invoice 77'"));
  EXPECT_TRUE(page_says("document.getElementById('clip-counter').textContent === '1 match'"));
  snap("2-found");

  app.eval("document.querySelector('#clip-list .clip-delete').click(); return true");
  ASSERT_TRUE(page_says("document.getElementById('confirm-overlay').classList.contains('show')"));
  EXPECT_EQ(app.eval("return document.getElementById('confirm-title').textContent"),
            Json("Delete this clip everywhere?"));
  snap("3-confirm", false);
  app.eval("document.getElementById('confirm-ok').click(); return true");
  ASSERT_TRUE(page_says("document.querySelectorAll('#clip-list > li').length === 0"));
  EXPECT_EQ(app.eval("return document.getElementById('clip-empty').textContent"),
            Json("No clips match your search."));
  // The sync loop deletes it a moment after the command answered.
  const auto listed = [&] {
    const Json history = app.invoke("get_history");
    if (!history.value("ok", false)) return true;
    for (const auto& e : history["value"]) {
      if (e.value("preview", "") == copied) return true;
    }
    return false;
  };
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !listed(); }, 20s));
  // Polls after the delete never bring the row back.
  app.eval("await new Promise((r) => setTimeout(r, 4500)); return true");
  EXPECT_EQ(app.eval("return document.querySelectorAll('#clip-list > li').length"), Json(0));
  snap("4-deleted");

  // Sending to a contact waits for an account, and says where to make one.
  app.eval("document.getElementById('tabbtn-files').click(); return true");
  EXPECT_TRUE(
      page_says("!document.getElementById('account-gate').hidden && "
                "!document.getElementById('account-gate-link').hidden && "
                "document.getElementById('account-gate-later').hidden"));
  snap("5-files");
  // The Usage tab counts the clips this device sent from its own figures, with no command's
  // name on screen.
  app.eval("document.getElementById('tabbtn-usage').click(); return true");
  const std::string sent = "document.querySelector('#usage-sent .usage-total')";
  EXPECT_TRUE(page_says("!document.getElementById('tab-usage').hidden && " + sent +
                        " !== null && /^[0-9.,]+ [KM]?B total$/.test(" + sent +
                        ".textContent) && " +
                        "document.getElementById('usage-sent').textContent.includes('Clipboard')"))
      << app.eval("return document.getElementById('tab-usage').innerText");
  EXPECT_EQ(app.eval("return document.body.innerText.includes('is not available in this version')"),
            Json(false));
  snap("5-usage");
  // Features simply not built are no errors: the start-up and every poll since wrote none.
  const std::string out = inst.output();
  EXPECT_EQ(count_of(out, "] error: "), 0u) << out;
  EXPECT_LE(count_of(out, "lan mesh: not part of this build"), 1u) << out;

  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// Folder sync as a user meets it: the tab turned on in Settings, a mirror job between two
// folders added through the form (with its question), run now and listed with its counts, then
// a file changed and the next scheduled pass picking it up while the window stays open.
TEST_F(AppBinary, AFolderSyncJobRunsNowAndAgainWhenItsSourceChanges) {
  Installation inst;
  configure_sync(inst);
  const fs::path src = inst.home() / "Documents";
  const fs::path dst = inst.home() / "Backup";
  fs::create_directories(src / "letters");
  fs::create_directories(dst);
  // Written a while ago: the job holds back files younger than 10 s.
  const auto written_earlier = [](const fs::path& p) {
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  };
  tolvarine_test::write_file(src / "notes.txt", "first draft");
  tolvarine_test::write_file(src / "letters" / "bank.txt", "Dear bank");
  written_earlier(src / "notes.txt");
  written_earlier(src / "letters" / "bank.txt");

  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
  ASSERT_TRUE(app.wait_for_output("folder sync scheduler started")) << inst.output();
  EXPECT_EQ(second_launch(inst, display(), {}), 0);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  SetupPage page(app, "folder-sync-");
  ASSERT_TRUE(page.running()) << page.shown();

  // Hidden until the user asks for it in Settings, Advanced.
  EXPECT_EQ(app.eval("return document.getElementById('tabbtn-sync').hidden"), Json(true));
  page.click("tabbtn-settings");
  app.eval("document.getElementById('advanced-section').open = true; return true");
  page.click("show-folder-sync");
  ASSERT_TRUE(page.says("!document.getElementById('tabbtn-sync').hidden"));
  page.click("tabbtn-sync");
  ASSERT_TRUE(page.says("!document.getElementById('tab-sync').hidden"));
  ASSERT_TRUE(
      page.says("document.getElementById('sync-jobs').innerText.includes("
                "'No sync jobs yet. Add one below.')"))
      << page.shown();

  const auto type = [&](const std::string& id, const std::string& value) {
    app.eval("const e = document.getElementById(" + Json(id).dump() + "); e.focus(); e.value = " +
             Json(value).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true})); " +
             "e.dispatchEvent(new Event('change', {bubbles: true})); return true");
  };
  type("sync-name", "Backup");
  type("sync-source", src.string());
  type("sync-destination", dst.string());
  type("sync-mode", "mirror");
  // Run only when asked at first: the copy that follows can come from the click alone.
  type("sync-trigger", "manual");
  page.click("sync-save");
  ASSERT_TRUE(page.says("document.getElementById('confirm-overlay').classList.contains('show')"));
  EXPECT_EQ(page.text("confirm-title"), "Save this sync job?");
  page.snap("1-question", true);
  page.click("confirm-ok");
  const auto job_line = [&](const std::string& trigger) {
    return "Backup: " + src.string() + " -> " + dst.string() + " (Make destination match source, " +
           trigger + ")";
  };
  const std::string jobs = "document.getElementById('sync-jobs').innerText";
  ASSERT_TRUE(page.says(jobs + ".includes(" + Json(job_line("Only when I run it")).dump() + ")"))
      << page.shown() << inst.output();

  app.eval("document.querySelector('#sync-jobs [data-act=\"run\"]').click(); return true");
  const std::string runs = "document.getElementById('sync-runs').innerText";
  ASSERT_TRUE(page.says(runs + ".includes('Backup: applied 2, skipped 0')", 90s))
      << page.shown() << inst.output();
  EXPECT_EQ(tolvarine_test::read_file(dst / "notes.txt"), "first draft");
  EXPECT_EQ(tolvarine_test::read_file(dst / "letters" / "bank.txt"), "Dear bank");
  app.eval("document.getElementById('tab-sync').scrollIntoView(); return true");
  page.snap("2-job-and-run");

  // Saved again under its name, now to follow changes; its snapshot stays, the folders being
  // the same.
  type("sync-trigger", "on_change");
  page.click("sync-save");
  ASSERT_TRUE(page.says("document.getElementById('confirm-overlay').classList.contains('show')"));
  page.click("confirm-ok");
  ASSERT_TRUE(page.says(jobs + ".includes(" +
                        Json(job_line("When files change or a USB drive connects")).dump() + ")"))
      << page.shown() << inst.output();

  // The scheduler notices the change at its next quiet 30 s and runs the job again.
  tolvarine_test::write_file(src / "notes.txt", "second draft, longer");
  written_earlier(src / "notes.txt");
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return tolvarine_test::read_file(dst / "notes.txt") == "second draft, longer"; }, 120s,
      500ms))
      << inst.output();
  ASSERT_TRUE(page.says(runs + ".includes('Backup: applied 1, skipped 0')", 30s)) << page.shown();
  EXPECT_EQ(count_of(inst.output(), "sync job: applied=1 skipped=0 renamed=0 resumed_bytes=0 ok"),
            1u)
      << inst.output();
  app.eval("document.getElementById('sync-runs').scrollIntoView(); return true");
  page.snap("3-changed-file-synced");
  EXPECT_EQ(count_of(inst.output(), "] error: "), 0u) << inst.output();
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// The page of one running instance as the setup tests drive it: conditions waited for, buttons
// pressed as a user presses them, and screenshots taken once the screen is painted.

// The first run a user goes through: the setup pane's choice, Start new, the method screen
// (the local network recommended, the cloud folder offered), the cloud folder, the recovery
// offer skipped, the done screen and then the tabs.
TEST_F(AppBinary, FirstRunStartsNewInACloudFolderAndReachesTheTabs) {
  Installation inst;
  fs::create_directories(inst.home() / "Dropbox");
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  SetupPage page(app, "app-setup-");

  ASSERT_TRUE(page.screen_is("setup-choice")) << page.shown();
  page.snap("1-choice");

  page.click("choice-first");
  ASSERT_TRUE(page.screen_is("setup-folder-flow"));
  // New computers join a local-network setup with a code, so that is the recommended choice.
  EXPECT_EQ(app.eval("const lan = document.getElementById('method-lan'); return [lan.disabled, "
                     "document.getElementById('method-lan-tag').textContent, "
                     "document.getElementById('method-cloud-tag').textContent]"),
            Json::array({false, "Recommended", ""}));
  page.snap("2-method");

  page.click("method-cloud");
  const std::string shortcut = "document.querySelector('#cloud-shortcuts button')";
  ASSERT_TRUE(page.says(shortcut + " !== null")) << page.shown();
  app.eval(shortcut + ".click(); return true");
  ASSERT_TRUE(page.says("document.getElementById('folder-line').textContent.includes('/Dropbox')"))
      << page.text("folder-line");
  page.click("folder-main");
  ASSERT_TRUE(page.screen_is("setup-recovery")) << page.shown() << "\n" << inst.output();
  const Json status = app.invoke("get_status");
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  EXPECT_EQ(status["value"].value("sync_mode", ""), "folder");
  EXPECT_TRUE(status["value"].value("vault_exists", false)) << status.dump();
  // Running already, and still the offer: the hold keeps the setup pane up.
  EXPECT_TRUE(page.says("(await import('/setup.js')).holds.recoveryOffer === true"));
  page.snap("3-recovery");

  page.click("rec-offer-skip");
  ASSERT_TRUE(page.screen_is("wiz-done"));
  EXPECT_EQ(page.text("done-sentence"),
            "Tolvarine is ready on this device. Add another device whenever you are ready.");
  page.snap("4-done");

  page.click("done-ok");
  ASSERT_TRUE(page.running()) << page.shown() << "\n" << inst.output();
  EXPECT_EQ(app.eval("return Array.from(document.querySelectorAll('#tab-bar [role=tab]'))"
                     ".filter((b) => !b.hidden).map((b) => b.textContent.trim()).join(',')"),
            "Clipboard,Send files,Web,Usage,Settings,About");
  page.snap("5-tabs");

  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// Two computers that share a cloud folder: the first creates the setup there, the second
// chooses the same folder from the pairing screen and waits with its own code until the first
// adds it with the short confirmation code.
TEST_F(AppBinary, ASecondComputerJoinsThroughTheSharedFolderWithTheShortCode) {
  tolvarine_test::TempDir shared;
  Installation first_inst, second_inst;
  // Each computer's cloud app keeps the same folder in sync; here it is one folder.
  for (const Installation* inst : {&first_inst, &second_inst}) {
    fs::create_directory_symlink(shared.path(), inst->home() / "Dropbox");
  }

  RunningApp first(first_inst, display());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.wait_for_page()) << first_inst.output();
  SetupPage a(first, "app-join-first-");
  ASSERT_TRUE(a.screen_is("setup-choice")) << a.shown();
  a.click("choice-first");
  a.click("method-cloud");
  const std::string shortcut = "document.querySelector('#cloud-shortcuts button')";
  ASSERT_TRUE(a.says(shortcut + " !== null && " + shortcut + ".textContent === 'Dropbox'"))
      << a.shown();
  first.eval(shortcut + ".click(); return true");
  ASSERT_TRUE(a.says("document.getElementById('folder-line').textContent.includes('/Dropbox')"))
      << a.text("folder-line");
  a.snap("1-folder");
  a.click("folder-main");
  ASSERT_TRUE(a.screen_is("setup-recovery")) << a.shown() << "\n" << first_inst.output();
  a.click("rec-offer-skip");
  ASSERT_TRUE(a.screen_is("wiz-done"));
  a.click("done-ok");
  ASSERT_TRUE(a.running()) << a.shown();
  const auto vault_in_shared = [&] {
    for (const auto& e : fs::recursive_directory_iterator(shared.path())) {
      if (e.path().filename() == "vault.json") return true;
    }
    return false;
  };
  EXPECT_TRUE(vault_in_shared()) << "the setup is not in the shared folder";

  RunningApp second(second_inst, display());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.wait_for_page()) << second_inst.output();
  SetupPage b(second, "app-join-second-");
  ASSERT_TRUE(b.screen_is("setup-choice")) << b.shown();
  b.click("choice-join");
  // Pairing over the network comes first; the shared folder is among the other ways in.
  ASSERT_TRUE(b.screen_is("setup-pair-wait")) << b.shown();
  second.eval("document.getElementById('join-other').open = true; return true");
  b.click("join-use-folder");
  ASSERT_TRUE(b.screen_is("setup-folder-flow")) << b.shown();
  EXPECT_EQ(b.text("folder-main"), "Continue");
  ASSERT_TRUE(b.says(shortcut + " !== null")) << b.shown();
  second.eval(shortcut + ".click(); return true");
  ASSERT_TRUE(b.says("document.getElementById('folder-line').textContent.includes('/Dropbox')"));
  b.snap("2-folder");
  b.click("folder-main");
  ASSERT_TRUE(b.screen_is("setup-pair-wait")) << b.shown() << "\n" << second_inst.output();
  // The codes wait among the other ways in, beside pairing over the network.
  EXPECT_TRUE(
      b.says("!document.getElementById('join-lan').hidden && "
             "document.getElementById('join-other').contains("
             "document.getElementById('join-qr-block'))"))
      << b.shown();
  second.eval(
      "for (const id of ['join-other', 'join-qr-block', 'join-manual']) "
      "document.getElementById(id).open = true; return true");
  ASSERT_TRUE(
      b.says("document.getElementById('join-device-code').textContent !== '' && "
             "document.getElementById('join-short-code').textContent !== '' && "
             "document.querySelector('#join-qr svg') !== null"))
      << b.shown();
  second.eval("document.getElementById('join-qr').scrollIntoView({block: 'center'}); return true");
  b.snap("3-codes");

  // The first computer adds it, as its "Add a device" does with the code and the short code.
  const Json added = first.invoke("pair_new_device", {{"newPubB64", b.text("join-device-code")},
                                                      {"shortCode", b.text("join-short-code")},
                                                      {"name", "Second computer"}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump() << "\n" << first_inst.output();

  ASSERT_TRUE(b.screen_is("wiz-done")) << b.shown() << "\n" << second_inst.output();
  EXPECT_EQ(b.text("done-sentence"),
            "Tolvarine is connected. New clips will now appear on this device.");
  b.snap("4-done");
  b.click("done-ok");
  ASSERT_TRUE(b.running()) << b.shown() << "\n" << second_inst.output();
  b.snap("5-tabs");

  // Each computer says what it does: the folder is its method, its header says nothing of a
  // network, and the devices it counts in the header are those its device list holds. (The two
  // instances share this test's one keychain, and so one device identity: the list holds one
  // device here. The words for two are the page tests'.)
  const auto tells_the_folder_and_both =
      [](RunningApp& app, SetupPage& page, const Installation& inst, const std::string& shot) {
        const Json status = app.invoke("get_status");
        ASSERT_TRUE(status.value("ok", false)) << status.dump();
        EXPECT_EQ(status["value"].value("sync_mode", ""), "folder") << status.dump();
        EXPECT_TRUE(page.says(R"((async () => {
      const n = (await import('/devices.js')).trustedDeviceCount();
      const pill = document.getElementById('run-pill').textContent;
      const line = document.getElementById('health-line').textContent;
      if (!Number.isInteger(n) || pill === 'waiting' || /network/.test(line)) return false;
      if (n < 2) {
        return /^(ready|syncing)$/.test(pill) &&
            (line.startsWith('Ready - ') || line.endsWith(' - 1 device syncing (only this one)'));
      }
      const others = n === 2 ? '1 other' : `${n - 1} others`;
      return pill === 'syncing' && line.endsWith(` - ${n} devices syncing together (this one and ${others})`);
    })())")) << page.text("run-pill")
             << " | " << page.text("health-line") << "\n"
             << inst.output();
        EXPECT_TRUE(
            page.says("document.getElementById('overview-method').textContent === "
                      "'Sync method: Shared cloud or NAS folder'"))
            << page.text("overview-method");
        page.snap(shot);
      };
  tells_the_folder_and_both(second, b, second_inst, "6-header");
  tells_the_folder_and_both(first, a, first_inst, "2-header");

  EXPECT_EQ(second.quit(), 0) << second_inst.output();
  EXPECT_EQ(first.quit(), 0) << first_inst.output();
}

// A file another device of the vault sends lands in the save folder under a name nothing held
// yet, the file already there untouched, and the notice names the file as it was saved.
TEST_F(AppBinary, AReceivedFileIsSavedAndAnnouncedByTheNameItGot) {
  itest::TestBus bus;
  ASSERT_TRUE(bus.connected()) << "no private session bus";
  itest::MockNotificationDaemon notices(bus);
  ASSERT_TRUE(notices.up()) << "python3-dbusmock did not start (scripts/deps.sh installs it)";
  Installation inst;
  const fs::path inbox = inst.home() / "Inbox";
  fs::create_directories(inbox);
  tolvarine_test::write_file(inbox / "report.pdf", "last week's report");
  configure_sync(inst, [&](settings::AppConfig& c) {
    c.auto_save_received = true;
    c.save_dir = inbox;
    c.notifications = true;
  });
  ASSERT_TRUE(vault_key_);
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();

  // A poll puts back this device's watermark when the folder lost it, before it lists the
  // clips: once it is back, a poll has been through the folder, and what lands there now is new
  // to the loop.
  const auto watermark = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(inst.home() / "Shared" / "vv", ec), end; !ec && it != end;
         it.increment(ec)) {
      // Not the temporary of a write under way (".<name>.<uuid>.tmp"): it never comes back.
      const std::string name = it->path().filename().string();
      if (!name.starts_with(".") && name.ends_with(".vv")) return it->path();
    }
    return fs::path();
  };
  fs::path mark;
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !(mark = watermark()).empty(); }, 60s, 50ms))
      << inst.output();
  fs::remove(mark);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return fs::exists(mark); }, 60s, 50ms))
      << inst.output();

  // The other computer: an engine of its own over the same folder, with the vault's key.
  auto folder = tolvarine_core::backend::WatchedFolder::open(inst.home() / "Shared");
  ASSERT_TRUE(folder) << folder.error();
  auto other = tolvarine_core::engine::SyncEngine::new_with_keys(
      std::make_unique<tolvarine_core::backend::WatchedFolder>(std::move(*folder)),
      tolvarine_core::crypto::VaultKeys{vault_key_->clone(), 0, {}}, "0c0c0c0c",
      tolvarine_core::engine::EngineOptions{209'715'200, 50, false, false},
      tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
  const std::string body = "this week's report";
  auto payload = tolvarine_core::format::encode_file_payload(
      "work/report.pdf", "application/pdf",
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  ASSERT_TRUE(payload) << payload.error();
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto sent = other->capture_impl("application/x-tolvarine-file", *payload, now_ms, false);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(std::holds_alternative<tolvarine_core::engine::Captured>(*sent));

  const fs::path saved = inbox / "report (1).pdf";
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return fs::exists(saved); }, 60s, 100ms))
      << inst.output();
  EXPECT_EQ(tolvarine_test::read_file(saved), body);
  EXPECT_EQ(tolvarine_test::read_file(inbox / "report.pdf"), "last week's report");
  const auto saved_notice = [&] {
    for (const auto& n : notices.shown()) {
      if (n.summary == "Tolvarine - file saved") return std::optional<itest::Shown>(n);
    }
    return std::optional<itest::Shown>();
  };
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return saved_notice().has_value(); }, 60s, 100ms))
      << inst.output();
  EXPECT_EQ(saved_notice()->body, "Saved report (1).pdf");
  EXPECT_EQ(app.terminate(), 0) << inst.output();
}

// Runs an X tool against the test's display; its output without the final line feed.
std::string on_display(const std::string& display, std::vector<std::string> argv,
                       const std::string& input = {}) {
  argv.insert(argv.begin(), {"env", "DISPLAY=" + display});
  auto run = tolvarine_test::run_program(argv, input);
  EXPECT_EQ(run.exit_code, 0) << argv[2] << ": " << run.err;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// The user's way in: the shortcut from any application, then only the keyboard.
TEST_F(AppBinary, TheShortcutTogglesThePickerWhichCopiesTheChosenClipAndHides) {
  for (const char* tool : {"xdotool", "xclip", "xprop"}) {
    ASSERT_TRUE(tolvarine_test::have_program(tool))
        << tool << " is not installed (scripts/deps.sh installs it)";
  }
  Installation inst;
  configure_sync(inst);
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
  const auto press = [&](const std::string& keys) {
    on_display(display(), {"xdotool", "key", keys});
  };
  const auto picker = [&] { return app.windows().value("picker", Json::object()); };
  const auto visible = [&] { return picker().value("visible", false); };
  const auto page_says = [&](const std::string& js, std::chrono::milliseconds timeout = 30s) {
    return tolvarine_test::wait_until(
        [&] { return app.eval("return " + js, "picker") == Json(true); }, timeout, 100ms);
  };
  const std::string rows =
      "Array.from(document.querySelectorAll('#clip-list .preview')).map((e) => e.textContent)";

  // The shortcut is taken a moment after the start; a press before that does nothing.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        press("ctrl+shift+v");
        return tolvarine_test::wait_until([&] { return app.windows().contains("picker"); }, 3s);
      },
      kStartWait, 0ms))
      << inst.output();
  ASSERT_TRUE(visible()) << picker().dump();
  // Centred on the 1024 x 768 test display, at its own size, without a frame (once the window
  // helper has placed it).
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return picker().value("x", -1) == (1024 - 380) / 2; }, 30s));
  EXPECT_EQ(picker().value("x", -1), (1024 - 380) / 2) << picker().dump();
  EXPECT_EQ(picker().value("y", -1), (768 - 440) / 2) << picker().dump();
  EXPECT_EQ(picker().value("width", 0u), 380u);
  EXPECT_EQ(picker().value("height", 0u), 440u);
  const std::string id =
      on_display(display(), {"xdotool", "search", "--name", "^Tolvarine Clips$"});
  ASSERT_FALSE(id.empty());
  const std::string state = on_display(display(), {"xprop", "-id", id, "_NET_WM_STATE"});
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return on_display(display(), {"xdotool", "getwindowfocus"}) == id;
      },
      10s));
  ASSERT_TRUE(
      page_says("document.readyState === 'complete' && document.hasFocus() && "
                "document.activeElement.id === 'search'"));
  EXPECT_EQ(app.eval("return document.title", "picker"), "Tolvarine Clips");
  EXPECT_TRUE(page_says(rows + ".length === 0 && document.querySelector('#clip-list').textContent "
                               "=== 'No clips'"));

  // Two clips from another program, while the picker is up.
  for (const std::string clip : {"alpha one", "Beta two"}) {
    ASSERT_TRUE(copy_as_another_program(inst, display(), clip)) << inst.output();
    ASSERT_TRUE(
        page_says("(await window.__tolvarine.invoke('get_history')).some((e) => "
                  "e.preview === " +
                  Json(clip).dump() + ")"))
        << inst.output();
  }

  // The second press hides it; the third brings it back where it was, with the list reloaded.
  press("ctrl+shift+v");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !visible(); }, 10s))
      << picker().dump() << "\n"
      << inst.output();
  press("ctrl+shift+v");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return visible(); }, 10s)) << picker().dump();
  EXPECT_EQ(picker().value("x", -1), (1024 - 380) / 2);
  EXPECT_EQ(picker().value("y", -1), (768 - 440) / 2);
  ASSERT_TRUE(page_says("JSON.stringify(" + rows + ") === '[\"Beta two\",\"alpha one\"]'"))
      << app.eval("return document.body.innerText", "picker");
  EXPECT_TRUE(
      page_says("document.getElementById('opt-0').getAttribute('aria-selected') === "
                "'true' && document.getElementById('search').getAttribute("
                "'aria-activedescendant') === 'opt-0'"));

  // Typed into the field; Enter copies the one row left and the picker goes.
  on_display(display(), {"xdotool", "type", "--delay", "50", "ALPHA"});
  ASSERT_TRUE(page_says("JSON.stringify(" + rows + ") === '[\"alpha one\"]'"))
      << app.eval("return document.body.innerText", "picker");
  press("Return");
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !visible(); }, 20s)) << inst.output();
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return on_display(display(), {"xclip", "-selection", "clipboard", "-o"}) == "alpha one";
      },
      20s));

  // Shown again: a fresh search over the whole list, and Escape hides it.
  press("ctrl+shift+v");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return visible(); }, 10s));
  EXPECT_TRUE(
      page_says("document.getElementById('search').value === '' && " + rows + ".length === 2"));
  press("Escape");
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !visible(); }, 10s));
  // No main window to quit from: as at a logout.
  EXPECT_EQ(app.terminate(), 0) << inst.output();
}

TEST_F(AppBinary, AShortcutHeldByAnotherProgramIsLoggedAndTheStartGoesOn) {
  std::string error;
  tolvarine_test::TempDir dir;
  auto holder = tolvarine_test::LineProcess::start({"env", "DISPLAY=" + display(), TVR_KEY_HOLDER},
                                                   dir.path() / "holder.err", error);
  ASSERT_TRUE(holder) << error;
  ASSERT_EQ(holder->request("grab 5 v", 10s), std::optional<std::string>("held"));  // Ctrl+Shift

  Installation inst;
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  EXPECT_TRUE(
      app.wait_for_output("error: register hotkey 'CmdOrCtrl+Shift+V': "
                          "'CmdOrCtrl+Shift+V' is already taken by another program"))
      << inst.output();
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  EXPECT_TRUE(app.invoke("get_status").value("ok", false));
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// Two starts of a device in a vault, as its user meets them: the first turns start at login on
// and the settings say so, the user turns it off, and the restart leaves it off.
TEST_F(AppBinary, ARestartKeepsTheUsersStartAtLogin) {
  Installation inst;
  configure_sync(inst);
  const fs::path entry = inst.config() / "autostart" / "tolvarine.desktop";
  // Sync runs, so each start is in the tray; a second launch brings the window up.
  // The output file is shared by both runs: the n-th start counts its own line.
  auto open_page = [&](RunningApp& app, std::size_t start) {
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] { return count_of(inst.output(), "engine started at launch") >= start; }, kStartWait))
        << inst.output();
    EXPECT_EQ(second_launch(inst, display(), {}), 0);
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
    return app.wait_for_page();
  };
  auto autostart_shown = [](RunningApp& app) {
    const Json status = app.invoke("get_status");
    EXPECT_TRUE(status.value("ok", false)) << status.dump();
    return status.value("value", Json::object()).value("autostart", Json()).dump();
  };
  {
    RunningApp app(inst, display());
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(open_page(app, 1)) << inst.output();
    ASSERT_TRUE(app.wait_for_output("autostart enabled by default (first run)")) << inst.output();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(autostart_shown(app), "true");
    EXPECT_TRUE(app.invoke("set_autostart", {{"enabled", false}}).value("ok", false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart_shown(app), "false");
    EXPECT_EQ(app.quit(), 0) << inst.output();
  }
  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(open_page(app, 2)) << inst.output();
  EXPECT_EQ(autostart_shown(app), "false");
  EXPECT_FALSE(fs::exists(entry)) << "the restart turned start at login on again";
  EXPECT_EQ(count_of(inst.output(), "autostart enabled by default (first run)"), 1u);
  EXPECT_EQ(app.quit(), 0) << inst.output();
}

// A run that crashed, as its user meets it at the next start: a failed background thread (the
// process goes on) or a fatal signal (it ends) leaves a private crash.json; the next start takes
// it, says so once in the log, and the page shows the notice until it is dismissed.
TEST_F(AppBinary, TheStartAfterACrashTakesTheMarkerAndShowsTheNotice) {
  struct Case {
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"thread", "the crash a test asked for at desktop/src/shell/crash_marker.cpp:"},
      {"signal", "fatal signal SIGSEGV at thread crash-test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Installation inst;
    const fs::path marker = inst.data() / "tolvarine" / "crash.json";
    inst.extra_env["TOLVARINE_TEST_CRASH"] = c.kind;
    if (std::string(c.kind) == "thread") {
      RunningApp app(inst, display());
      ASSERT_TRUE(app.connected());
      ASSERT_TRUE(app.wait_for_output("thread crash-test panicked; see crash marker"))
          << inst.output();
      ASSERT_TRUE(app.wait_for_page()) << inst.output();
      EXPECT_TRUE(app.invoke("get_status").value("ok", false)) << "the process went on";
      EXPECT_EQ(app.quit(), 0) << inst.output();
    } else {
      RunningApp app(inst, display(), {}, RunningApp::Connect::No);
      EXPECT_EQ(app.finish(), 128 + SIGSEGV) << inst.output();
    }
    EXPECT_NE(inst.output().find(std::string("panic: ") + c.message), std::string::npos)
        << inst.output();
    ASSERT_TRUE(fs::exists(marker)) << inst.output();
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json written = Json::parse(tolvarine_test::read_file(marker));
    EXPECT_EQ(written.value("message", "").rfind(c.message, 0), 0u) << written.dump();
    EXPECT_EQ(written.value("version", ""), "0.21.40");

    inst.extra_env.erase("TOLVARINE_TEST_CRASH");
    RunningApp app(inst, display());
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(app.wait_for_page()) << inst.output();
    EXPECT_EQ(
        count_of(inst.output(), "previous run ended in a panic (v0.21.40); a report is offered"),
        1u)
        << inst.output();
    EXPECT_FALSE(fs::exists(marker)) << "taken at the start";

    SetupPage page(app, std::string("crash-notice-") + c.kind + "-");
    ASSERT_TRUE(page.says("!document.getElementById('crash-notice').hidden")) << page.shown();
    EXPECT_EQ(page.text("crash-title"),
              "Just so you know: Tolvarine closed unexpectedly last time (version 0.21.40).");
    EXPECT_EQ(page.text("crash-body"),
              "Everything is working now. Sending a crash report helps us find out why; nothing "
              "else to do.");
    page.snap("shown");
    page.click("crash-dismiss");
    EXPECT_TRUE(page.says("document.getElementById('crash-notice').hidden"));
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          return app.invoke("crash_notice") == Json{{"ok", true}, {"value", nullptr}};
        },
        30s))
        << "dismissed for the rest of the run";
    EXPECT_EQ(app.quit(), 0) << inst.output();
  }
}

// Pastes `path` into the save dialog that the application `pid` shows on `display` and takes
// it, as a user does. The dialog is the one visible window of that process (the main window
// belongs to its window helper); keys sent before it took the focus are lost, hence the retries.
bool take_save_dialog(const std::string& display, pid_t pid, const fs::path& path) {
  const auto dialog = [&] {
    const auto found =
        tolvarine_test::run_program({"env", "DISPLAY=" + display, "xdotool", "search",
                                     "--onlyvisible", "--pid", std::to_string(pid)},
                                    {}, 20s);
    return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
  };
  std::string window;
  if (!tolvarine_test::wait_until([&] { return !(window = dialog()).empty(); }, 90s, 200ms)) {
    ADD_FAILURE() << "no save dialog came up";
    return false;
  }
  on_display(display, {"sh", "-c",
                       "printf '%s' \"$0\" | xclip -selection clipboard -i >/dev/null 2>&1", path});
  for (int attempt = 0; attempt < 5; ++attempt) {
    on_display(display, {"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers",
                         "ctrl+a", "ctrl+v", "Return"});
    if (tolvarine_test::wait_until([&] { return dialog().empty(); }, 30s, 200ms)) return true;
  }
  ADD_FAILURE() << "the save dialog did not take the pasted path";
  return false;
}

// After a crash the user sends the report the notice offers: it reaches the account service with
// nothing in it that names the user, their home, their computers or their addresses, although
// the log it carries held all of them. The redacted diagnostics go on the clipboard without the
// sync loop taking them for a clip, and the anonymous report is saved where the user chose.
TEST_F(AppBinary, ACrashReportGoesOutRedactedAndTheSupportFilesStayOffTheClipboardHistory) {
  for (const char* tool : {"xclip", "xdotool", "openssl"}) {
    if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  tolvarine_test::TempDir certs;
  tolvarine_test::TestCa ca;
  ASSERT_NO_FATAL_FAILURE(tolvarine_test::make_test_ca(certs.path(), "127.0.0.1", ca));
  tolvarine_test::AccountStandin standin(tolvarine_test::StandinOptions{
      .tls_cert_pem = ca.cert.string(), .tls_key_pem = ca.key.string()});

  constexpr const char* kDevice = "Maren Laptop";
  Installation inst;
  configure_sync(inst, [](settings::AppConfig& c) { c.device_name = kDevice; });
  inst.extra_env[kTestAccountServiceVariable] = standin.base_url();
  inst.extra_env[kTestAccountCaVariable] = ca.ca.string();
  inst.extra_env["TOLVARINE_TEST_CRASH"] = "thread";
  {
    RunningApp app(inst, display());
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(app.wait_for_output("thread crash-test panicked; see crash marker"))
        << inst.output();
    ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
  }  // ended as a session's end ends it: the window was never opened to quit from
  inst.extra_env.erase("TOLVARINE_TEST_CRASH");

  // What a log may come to hold over a run; every line of it goes out in the report.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string token(44, 'Q');
  const fs::path log = inst.data() / "tolvarine" / "logs" / "tolvarine.log";
  ASSERT_TRUE(fs::exists(log)) << "the first run logged";
  {
    std::ofstream out(log, std::ios::app);
    out << "warn: could not read " << inst.home().string() << "/Documents/plan.txt\n"
        << "peer " << kDevice << " connected from 8.8.4.4 and 192.168.7.20\n"
        << "account maren.k+work@example.org signed in on " << host << "\n"
        << "web: advertising " << host << " as maren-laptop.local\n"
        << "token " << token << "== refused by https://maren:pw@dav.example.org/x\n";
  }

  RunningApp app(inst, display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("engine started at launch")) << inst.output();
  EXPECT_EQ(second_launch(inst, display(), {}), 0);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  SetupPage page(app, "crash-report-");
  ASSERT_TRUE(page.says("!document.getElementById('crash-notice').hidden")) << page.shown();
  page.click("crash-send");
  ASSERT_TRUE(page.says(
      "document.getElementById('report-preview').textContent.includes('\"kind\": \"crash\"')"))
      << page.shown();
  EXPECT_NE(page.text("report-size"), "");
  page.snap("preview", true);
  page.click("report-send");
  ASSERT_TRUE(
      page.says("document.getElementById('report-result').textContent === 'Sent. Thank "
                "you.'"))
      << page.shown() << inst.output();
  std::string body;
  for (const auto& r : standin.recorded()) {
    if (r.target == "/api/v1/report") body = r.body;
  }
  ASSERT_FALSE(body.empty()) << "no report reached the service";
  const Json sent = Json::parse(body);
  EXPECT_EQ(sent.value("kind", ""), "crash");
  EXPECT_NE(sent.value("log", "").find("crash-test"), std::string::npos) << "the log went with it";
  EXPECT_NE(sent.value("log", "").find("192.168.7.20"), std::string::npos) << "private stays";
  std::vector<std::string> leaks = {inst.home().string(),
                                    kDevice,
                                    "maren.k+work@example.org",
                                    "maren-laptop",
                                    token,
                                    "8.8.4.4",
                                    "maren:pw"};
  // Names of one or two characters are too short to hide: they stand inside other words.
  if (std::strlen(host) >= 3) leaks.emplace_back(host);
  for (const auto& leak : leaks) {
    EXPECT_EQ(body.find(leak), std::string::npos) << "the report holds " << leak;
  }

  // Copied diagnostics: on the clipboard, never in the history.
  ASSERT_TRUE(app.invoke("copy_diagnostics").value("ok", false)) << inst.output();
  const auto pasted = tolvarine_test::run_program(
      {"env", "DISPLAY=" + display(), "xclip", "-selection", "clipboard", "-o"}, {}, 20s);
  ASSERT_EQ(pasted.exit_code, 0) << pasted.err;
  const Json diagnostics = Json::parse(pasted.out, nullptr, false);
  ASSERT_TRUE(diagnostics.is_object()) << pasted.out;
  EXPECT_EQ(diagnostics.value("appVersion", ""), "0.21.40");
  EXPECT_EQ(pasted.out.find(inst.home().string()), std::string::npos);
  EXPECT_EQ(pasted.out.find(kDevice), std::string::npos);
  // A copy after it is captured: had the loop taken the diagnostics, they would stand before it.
  ASSERT_TRUE(copy_as_another_program(inst, display(), "after the diagnostics")) << inst.output();
  const Json history = app.invoke("get_history");
  ASSERT_TRUE(history.value("ok", false)) << history.dump();
  EXPECT_EQ(history["value"].dump().find("appVersion"), std::string::npos) << history.dump();

  // The anonymous report, saved through the system's save dialog.
  const fs::path saved = inst.home() / "support.txt";
  std::thread pick([&] { EXPECT_TRUE(take_save_dialog(display(), app.pid(), saved)); });
  const Json answer = app.invoke("save_support_report");
  pick.join();
  EXPECT_TRUE(answer.value("ok", false) && answer.value("value", false)) << answer.dump();
  const std::string report = tolvarine_test::read_file(saved);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 15) << report;
  EXPECT_EQ(report.rfind("Tolvarine anonymous support report\n", 0), 0u) << report;
  // No exit status is asked of this run: the file dialog takes GLib past its first block of
  // quarks, which GLib lets go of on purpose and a leak check then reports.
}

}  // namespace
}  // namespace tolvarine_desktop::shell
