// The real application binary as the shell's integration tests run it: an installation with its
// own HOME, XDG dirs, runtime dir, a private copy of the binary and an `xdg-open` that records
// what it was asked to open, and a running instance with the automation socket of test builds.
// Each installation runs its own copy because a starting instance ends every other process of
// this user that runs the very same file.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "imaging/imaging.hpp"
#include "support/app_install.hpp"
#include "support/launcher.hpp"
#include "support/page_js.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell::itest {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvarine_core::base::Json;

// A sanitizer build starts slowly and the web process starts after it.
inline constexpr auto kStartWait = 90s;
inline constexpr auto kAnswerWait = 60s;

// How many times `needle` stands in `text` (a log line's count).
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One installation of the application: HOME, XDG dirs and runtime dir, a copy of the binary (and
// its window helper), and an `xdg-open` on PATH that records what it was asked to open.
class Installation {
 public:
  Installation() {
    tolvarine_test::lay_out_installation(home(), runtime(), bin(), TVR_APP_BINARY);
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
  fs::path automation_socket() const { return runtime() / "automation.sock"; }

  // How the binary is started: the command it runs under (a network namespace, a session bus of
  // its own) and variables over `environment`'s.
  std::vector<std::string> launch_prefix;
  std::map<std::string, std::optional<std::string>> extra_env;

  std::string opened() const { return tolvarine_test::read_file(opened_log()); }
  std::string output() const { return tolvarine_test::read_file(log_file()); }
  // A boolean of the saved settings; nothing while the file or the field is missing.
  std::optional<bool> setting(const std::string& name) const {
    const Json j = Json::parse(tolvarine_test::read_file(settings_file()), nullptr, false);
    if (!j.is_object() || !j.contains(name) || !j[name].is_boolean()) return std::nullopt;
    return j[name].get<bool>();
  }
  std::optional<bool> main_window_open_setting() const { return setting("main_window_open"); }

  // The environment the application runs in, over ours: this installation's dirs, the test's
  // display and session bus, no system bus, no account service, our xdg-open first on PATH.
  std::map<std::string, std::optional<std::string>> environment(const std::string& display,
                                                                const fs::path& automation) const {
    const char* path = std::getenv("PATH");
    return {{"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"DISPLAY", display},
            // No system bus: the LAN mesh finds no mDNS responder and advertises nothing.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (runtime() / "no-system-bus").string()},
            {"PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"TOLVARINE_TEST_AUTOMATION", automation.string()},
            // Nothing reaches the maker's account service: a test names its own, else this
            // loopback port that nobody answers.
            {"TOLVARINE_TEST_ACCOUNT_SERVICE", "http://127.0.0.1:9/api/v1"}};
  }
  std::map<std::string, std::optional<std::string>> launch_environment(
      const std::string& display, const fs::path& automation) const {
    auto env = environment(display, automation);
    for (const auto& [k, v] : extra_env) env[k] = v;
    return env;
  }

 private:
  tolvarine_test::TempDir dir_;
};

// Its output (both streams) appended to the installation's log; in a group of its own.
inline tolvarine_test::Child spawn(const Installation& inst, const std::string& display,
                                   const fs::path& automation,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv = inst.launch_prefix;
  argv.push_back(inst.binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  const tolvarine_test::Launch launch{.argv = argv,
                                      .env = inst.launch_environment(display, automation),
                                      .fds = {{1, tolvarine_test::ChildFd::file(inst.log_file())},
                                              {2, tolvarine_test::ChildFd::same_as(1)}}};
  tolvarine_test::Child child;
  // A child another thread spawns while the copy is still open for writing holds it open until
  // its own exec: the file is busy for that moment.
  tolvarine_test::wait_until(
      [&] {
        child = tolvarine_test::Child::start(launch);
        return child || child.start_errno() != ETXTBSY;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  return child;
}

// -1 when it did not end in time (its group is then killed); the signal number + 128 for a
// signal.
inline int wait_exit(tolvarine_test::Child& app, std::chrono::milliseconds timeout) {
  auto ended = app.wait(timeout);
  if (!ended) {
    app.signal(SIGKILL, tolvarine_test::Child::Reach::Group);
    app.wait();
    return -1;
  }
  if (ended->code() >= 0) return ended->code();
  return ended->signal() != 0 ? 128 + ended->signal() : -1;
}

// A running instance and the automation connection to it.
class RunningApp {
 public:
  // `Connect::No` for a launch that may end before it listens.
  enum class Connect { Wait, No };
  RunningApp(const Installation& inst, const std::string& display,
             std::vector<std::string> args = {}, Connect connect = Connect::Wait)
      : inst_(inst), socket_path_(inst.automation_socket()) {
    app_ = spawn(inst, display, socket_path_, args);
    EXPECT_TRUE(app_) << "the binary did not start: " << app_.error();
    if (!app_ || connect == Connect::No) return;
    connected_ = tolvarine_test::wait_until([&] { return try_connect(); }, kStartWait, 50ms);
    EXPECT_TRUE(connected_) << "no automation socket; output:\n" << inst.output();
  }
  ~RunningApp() {
    if (fd_ >= 0) ::close(fd_);
    if (app_ && !exit_code_) {
      app_.signal(SIGTERM, tolvarine_test::Child::Reach::Child);
      if (wait_exit(app_, 30s) < 0) ADD_FAILURE() << "the application ignored TERM";
    }
  }

  bool connected() const { return connected_; }
  pid_t pid() const { return app_.pid(); }

  Json request(const Json& req) {
    if (fd_ < 0) return Json{{"ok", false}, {"error", "not connected"}};
    const std::string line = req.dump() + "\n";
    // An application that died must fail this request, not end the test process.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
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

  // A command as the page calls it: {"ok": true, "value": v} or {"ok": false, "error": e}. The
  // error is made text: a thrown object (the page reloading under the call) would not come back.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return eval(tolvarine_test::page_js::invoke(cmd, args));
  }

  Json windows() { return request({{"op", "windows"}}).value("value", Json::object()); }

  bool wait_for_page() {
    return tolvarine_test::wait_until(
        [&] {
          const Json a = request({{"op", "eval"},
                                  {"js",
                                   "return document.readyState === 'complete' && "
                                   "!!window.__tolvarine && "
                                   "(await import('/frame_status.js')).hasStarted()"}});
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
    exit_code_ = wait_exit(app_, timeout);
    return *exit_code_;
  }
  int terminate() {
    app_.signal(SIGTERM, tolvarine_test::Child::Reach::Child);
    return finish();
  }
  bool alive() { return !exit_code_ && app_.running(); }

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
  tolvarine_test::Child app_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::optional<int> exit_code_;
};

// Another program copies `text` on `display` (xclip stays behind as the owner) and the running
// application of `inst` captures it. A loaded machine can run the sensitive-marker probe past its
// bound, and the clip is then kept back as sensitive, as it must be: that copy is made again.
inline bool copy_as_another_program(const Installation& inst, const std::string& display,
                                    const std::string& text,
                                    std::chrono::milliseconds timeout = 60s) {
  const auto copy = [&] {
    const auto run =
        tolvarine_test::run_program({"env", "DISPLAY=" + display, "sh", "-c",
                                     "exec xclip -selection clipboard -i >/dev/null 2>&1"},
                                    text);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  };
  const auto captured = [&] { return count_of(inst.output(), "captured text/plain clip"); };
  const auto kept_back = [&] { return count_of(inst.output(), "treating the clip as sensitive"); };
  const auto captured_before = captured();
  auto seen_kept_back = kept_back();
  copy();
  return tolvarine_test::wait_until(
      [&] {
        if (const auto now = kept_back(); now > seen_kept_back) {
          seen_kept_back = now;
          copy();
        }
        return captured() > captured_before;
      },
      timeout, 100ms);
}

// Whether a screen capture shows a painted page where the main window is (top left): mostly
// the page's light background with dark text on it, not the toolkit's empty window.
// `light_share`: the part of the area that must be light, 2 for half; more for a page under a
// dimmed overlay.
inline bool shows_page(const fs::path& png, std::uint32_t width, std::uint32_t height,
                       std::size_t light_share = 2) {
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
  return light > all / light_share && ink > 500;
}

// A text setting of the instance's settings file; "" when it has none.
inline std::string setting_text(const Installation& inst, const std::string& key) {
  const Json j = Json::parse(tolvarine_test::read_file(inst.settings_file()), nullptr, false);
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// What another program reads from the clipboard of `display` as `type`.
inline std::string clipboard(const std::string& display, const std::string& type = "UTF8_STRING") {
  const auto run = tolvarine_test::run_program(
      {"env", "DISPLAY=" + display, "xclip", "-selection", "clipboard", "-o", "-t", type}, {}, 10s);
  return run.exit_code == 0 ? run.out : std::string();
}

inline fs::path output_dir() {
  const char* dir = std::getenv("TVR_TEST_OUTPUT_DIR");
  fs::path out = dir != nullptr ? fs::path(dir) : fs::current_path() / "test-output";
  fs::create_directories(out);
  return out;
}

// The page of a running instance as a user meets it: its screens, clicks, texts and
// screenshots (each written to the test output folder under `prefix`).
class SetupPage {
 public:
  SetupPage(RunningApp& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}

  bool says(const std::string& js, std::chrono::milliseconds timeout = 60s) {
    return holds("return " + js, timeout);
  }
  // Whether the script's answer becomes true in time.
  bool holds(const std::string& script, std::chrono::milliseconds timeout = 60s) {
    return tolvarine_test::wait_until([&] { return app_.eval(script) == Json(true); }, timeout,
                                      100ms);
  }
  bool screen_is(const std::string& id) { return holds(tolvarine_test::page_js::screen_is(id)); }
  bool running() { return holds(tolvarine_test::page_js::running()); }
  void click(const std::string& id) { app_.eval(tolvarine_test::page_js::click(id)); }
  std::string text(const std::string& id) {
    const Json t = app_.eval(tolvarine_test::page_js::text(id));
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string shown() { return app_.eval("return document.body.innerText").dump(); }
  // `overlay`: a dialog over the dimmed page.
  void snap(const std::string& name, bool overlay = false) {
    const fs::path shot = output_dir() / (prefix_ + name + ".png");
    // The capture is of the last painted frame: let the screen just shown reach it first.
    app_.eval(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => "
        "setTimeout(r, 300)))); return true");
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          const Json taken = app_.request({{"op", "screen"}, {"path", shot.string()}});
          return taken.value("ok", false) && shows_page(shot, 460, 760, overlay ? 8 : 2);
        },
        30s, 200ms))
        << name;
    std::cout << "screenshot: " << shot.string() << std::endl;
  }

 private:
  RunningApp& app_;
  std::string prefix_;
};

}  // namespace tolvarine_desktop::shell::itest
