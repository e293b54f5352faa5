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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "base/strict_json.hpp"
#include "imaging/imaging.hpp"
#include "keys/keychain.hpp"
#include "keys/keys_itest_support.hpp"
#include "settings/config_file.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync_control/webdav_settings.hpp"

extern char** environ;

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvarine_core::base::Json;

// A sanitizer build starts slowly and the web process starts after it.
constexpr auto kStartWait = 90s;
constexpr auto kAnswerWait = 60s;

// One installation of the application: HOME, XDG dirs and runtime dir, a copy of the binary, and
// an `xdg-open` on PATH that records what it was asked to open.
class Installation {
 public:
  Installation() {
    fs::create_directories(config());
    fs::create_directories(data());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(bin());
    fs::copy_file(TVR_APP_BINARY, binary());
    tolvarine_test::write_file(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                                       opened_log().string() + "'\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config() const { return home() / ".config"; }
  fs::path data() const { return home() / ".local" / "share"; }
  fs::path runtime() const { return dir_.path() / "run"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path binary() const { return bin() / "tolvarine"; }
  fs::path opened_log() const { return dir_.path() / "opened.txt"; }
  fs::path log_file() const { return dir_.path() / "output.txt"; }
  fs::path settings_file() const { return config() / "tolvarine" / "config.json"; }
  fs::path window_state_file() const { return config() / "tolvarine" / "window-state.json"; }

  std::string opened() const {
    std::ifstream in(opened_log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string output() const {
    std::ifstream in(log_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<bool> main_window_open_setting() const {
    std::ifstream in(settings_file());
    const Json j = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!j.is_object() || !j.contains("main_window_open")) return std::nullopt;
    return j["main_window_open"].get<bool>();
  }

  // The environment the application runs in: this installation's dirs, the test's display and
  // session bus, our xdg-open first on PATH.
  std::vector<std::string> environment(const std::string& display,
                                       const fs::path& automation) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = home().string();
    env["XDG_CONFIG_HOME"] = config().string();
    env["XDG_DATA_HOME"] = data().string();
    env["XDG_CACHE_HOME"] = (home() / ".cache").string();
    env["XDG_RUNTIME_DIR"] = runtime().string();
    env["DISPLAY"] = display;
    env["PATH"] = bin().string() + ":" + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
    env["TOLVARINE_TEST_AUTOMATION"] = automation.string();
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

 private:
  tolvarine_test::TempDir dir_;
};

// posix_spawn, not fork: this test process runs threads (gtest, the keyring client).
pid_t spawn(const Installation& inst, const std::string& display, const fs::path& automation,
            const std::vector<std::string>& args) {
  std::vector<std::string> argv = {inst.binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto env = inst.environment(display, automation);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = inst.log_file().string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, av[0], &actions, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// -1 when it did not end in time (it is then killed); the signal number + 128 for a signal.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = tolvarine_test::wait_until(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, 20ms);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// A running instance and the automation connection to it.
class RunningApp {
 public:
  RunningApp(const Installation& inst, const std::string& display,
             std::vector<std::string> args = {})
      : inst_(inst), socket_path_(inst.runtime() / "automation.sock") {
    pid_ = spawn(inst, display, socket_path_, args);
    EXPECT_GT(pid_, 0) << "the binary did not start";
    if (pid_ <= 0) return;
    connected_ = tolvarine_test::wait_until([&] { return try_connect(); }, kStartWait, 50ms);
    EXPECT_TRUE(connected_) << "no automation socket; output:\n" << inst.output();
  }
  ~RunningApp() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(pid_, 30s) < 0) ADD_FAILURE() << "the application ignored TERM";
    }
  }

  bool connected() const { return connected_; }

  Json request(const Json& req) {
    if (fd_ < 0) return Json{{"ok", false}, {"error", "not connected"}};
    const std::string line = req.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Json{{"ok", false}, {"error", "write failed"}};
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return Json{{"ok", false}, {"error", "no answer in time"}};
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return Json{{"ok", false}, {"error", "connection closed"}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buffer_.find('\n');
    const Json answer = Json::parse(buffer_.substr(0, nl), nullptr, false);
    buffer_.erase(0, nl + 1);
    return answer;
  }

  // The value an async function body returns in the page of `window`; a failure fails the test.
  Json eval(const std::string& js, const std::string& window = "main") {
    const Json answer = request({{"op", "eval"}, {"window", window}, {"js", js}});
    EXPECT_TRUE(answer.value("ok", false)) << js << "\n" << answer.dump();
    return answer.value("value", Json());
  }

  // A command as the page calls it: {"ok": true, "value": v} or {"ok": false, "error": e}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return eval("try { return {ok: true, value: await window.__tolvarine.invoke(" +
                Json(cmd).dump() + ", " + args.dump() +
                ")}; } catch (e) { return {ok: false, error: e}; }");
  }

  Json windows() { return request({{"op", "windows"}}).value("value", Json::object()); }

  bool wait_for_page() {
    return tolvarine_test::wait_until(
        [&] {
          const Json a = request({{"op", "eval"},
                                  {"js",
                                   "return document.readyState === 'complete' && "
                                   "!!window.__tolvarine && !!window.TvrCore"}});
          return a.value("ok", false) && a.value("value", false);
        },
        kStartWait, 100ms);
  }

  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = kStartWait) {
    return tolvarine_test::wait_until(
        [&] { return inst_.output().find(text) != std::string::npos; }, timeout, 50ms);
  }

  // Quits as the page's own Quit does; the exit code.
  int quit() {
    // The answer may lose the race with the exit; the exit code is what counts.
    request({{"op", "eval"},
             {"js", "setTimeout(() => window.__tolvarine.invoke('quit_app'), 100); return true"}});
    return finish();
  }
  int finish(std::chrono::milliseconds timeout = kStartWait) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    exit_code_ = wait_exit(pid_, timeout);
    return *exit_code_;
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    return finish();
  }
  bool alive() const { return !exit_code_ && ::kill(pid_, 0) == 0; }

 private:
  bool try_connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    return false;
  }

  const Installation& inst_;
  fs::path socket_path_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::optional<int> exit_code_;
};

// A launch of the binary while another instance runs; its exit code.
int second_launch(const Installation& inst, const std::string& display,
                  const std::vector<std::string>& args) {
  const pid_t pid = spawn(inst, display, inst.runtime() / "second.sock", args);
  if (pid <= 0) return -1;
  return wait_exit(pid, kStartWait);
}

// Whether a screen capture shows a painted page where the main window is (top left): mostly
// the page's light background with dark text on it, not the toolkit's empty window.
bool shows_page(const fs::path& png, std::uint32_t width, std::uint32_t height) {
  auto image = imaging::png_to_rgba(tolvarine_test::read_file(png));
  if (!image || image->width < width || image->height < height) return false;
  std::size_t light = 0, ink = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(
          image->pixels.data() + (static_cast<std::size_t>(y) * image->width + x) * 4);
      const int sum = p[0] + p[1] + p[2];
      if (sum > 3 * 235) ++light;
      if (sum < 3 * 90) ++ink;
    }
  }
  const std::size_t all = static_cast<std::size_t>(width) * height;
  return light > all / 2 && ink > 500;
}

fs::path output_dir() {
  const char* dir = std::getenv("TVR_TEST_OUTPUT_DIR");
  fs::path out = dir != nullptr ? fs::path(dir) : fs::current_path() / "test-output";
  fs::create_directories(out);
  return out;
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

  // A folder-synced installation whose sync starts at launch: settings, this device's identity
  // and the vault key in the keychain, and a vault of this device in the shared folder.
  void configure_sync(const Installation& inst) {
    tolvarine_test::TempHome env;
    env.set_env("HOME", inst.home().string());
    env.set_env("XDG_CONFIG_HOME", inst.config().string());
    env.set_env("XDG_DATA_HOME", inst.data().string());
    const fs::path root = inst.home() / "Shared";
    fs::create_directories(root);
    auto config = keys::testing::configure_folder(root);
    keys::KeyringVault keychain;  // the service the binary uses, in this test's private keyring
    app::AppWorld world;
    world.keychain = &keychain;
    app::AppState state(config, std::move(world));
    auto identity = state.identity.vault_device_keypair();
    ASSERT_TRUE(identity) << identity.error();
    const auto key = keys::testing::random_key();
    keys::testing::write_vault_file(root, keys::testing::vault_of(key, {&*identity}, true));
    ASSERT_TRUE(keys::store_key(keychain, key, state.heal.gate()));
  }

  // A WebDAV-synced installation whose server is `url`, with the vault key cached.
  void configure_webdav(const Installation& inst, const std::string& url) {
    tolvarine_test::TempHome env;
    env.set_env("HOME", inst.home().string());
    env.set_env("XDG_CONFIG_HOME", inst.config().string());
    env.set_env("XDG_DATA_HOME", inst.data().string());
    auto config = settings::load_or_create();
    ASSERT_TRUE(config) << config.error();
    keys::KeyringVault keychain;
    ASSERT_TRUE(sync_control::write_webdav_credentials(*config, url, "user", "secret", keychain));
    config->sync_mode = "webdav";
    ASSERT_TRUE(settings::save(*config));
    app::AppWorld world;
    world.keychain = &keychain;
    app::AppState state(*config, std::move(world));
    ASSERT_TRUE(state.identity.vault_device_keypair());
    ASSERT_TRUE(keys::store_key(keychain, keys::testing::random_key(), state.heal.gate()));
  }

  std::string display() const { return xvfb_->display(); }

  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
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
  const pid_t pid = spawn(inst, display(), inst.runtime() / "automation.sock", {});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, kStartWait), 1) << inst.output();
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

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(second_launch(inst, display(), {}), 0);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return app.windows().contains("main"); }, 60s));
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  EXPECT_EQ(app.eval("return document.title"), "Tolvarine");
  EXPECT_EQ(inst.output().find("error: engine start"), std::string::npos)
      << "the start did not wait on the server: the test proves nothing";
  // Well inside the 30 s the start may wait for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 25s);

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
  // The page that was not listening takes the same link once.
  const Json pending = app.invoke("take_pending_deep_link");
  EXPECT_EQ(pending["value"].value("code", ""), "K7Q2-M9XD") << pending.dump();
  EXPECT_EQ(app.invoke("take_pending_deep_link")["value"], Json(nullptr));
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
        std::ifstream in(inst.window_state_file());
        const Json j =
            Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
        return j.is_object() && j.contains("main") && j["main"].value("x", -1) == (1024 - 480) / 2;
      },
      20s));
}

}  // namespace
}  // namespace tolvarine_desktop::shell
