// Two computers of one user on one local network, for the benchmarks that run the application
// itself: the binary twice, each in a network namespace of a NetLab on one bridge, each with its
// own HOME (and its own copy of the binary), session bus and keyring, X display and
// avahi-daemon. `start` sets them up as a user does: the first starts new on a shared folder,
// the second joins it with its codes, each trusts the other, the first switches to the local
// network and the second follows, until each sees the other online. Everything is driven through
// the automation socket, so the binary must carry it (the bench preset's build does).
// One thread uses a pair, the one that made it: the processes it starts end with that thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "base/strict_json.hpp"
#include "mesh_bench_support.hpp"
#include "support/app_install.hpp"
#include "support/launcher.hpp"
#include "support/netns.hpp"
#include "support/page_js.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_bench {

// Why two networked instances cannot run here, or nothing.
inline std::optional<std::string> lan_pair_unavailable() {
  std::string why;
  if (!tolvarine_test::NetLab::available(why)) return why;
  for (const char* tool : {"Xvfb", "xclip", "avahi-daemon", "dbus-daemon", "dbus-run-session",
                           "gnome-keyring-daemon"}) {
    if (!tolvarine_test::have_program(tool)) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

// One installation: HOME, XDG dirs, a runtime dir, a copy of the binary (a starting instance
// ends every other process of this user running the very same file) and an `xdg-open` that
// opens nothing.
class AppHome {
 public:
  AppHome() {
    namespace fs = std::filesystem;
    tolvarine_test::lay_out_installation(home(), runtime(), bin(), TVR_APP_BINARY);
    write_full_file(bin() / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config() const { return home() / ".config"; }
  std::filesystem::path runtime() const { return dir_.path() / "run"; }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path binary() const { return bin() / "tolvarine"; }
  std::filesystem::path log_file() const { return dir_.path() / "output.txt"; }
  std::filesystem::path automation_socket() const { return runtime() / "automation.sock"; }
  std::filesystem::path settings_file() const { return config() / "tolvarine" / "config.json"; }

  Env environment(const std::string& display) const {
    const char* path = std::getenv("PATH");
    return {{"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"DISPLAY", display},
            {"PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"TOLVARINE_TEST_AUTOMATION", automation_socket().string()},
            // Nothing leaves the machine for the account service.
            {"TOLVARINE_TEST_ACCOUNT_SERVICE", "http://127.0.0.1:9/api/v1"}};
  }

  static void write_full_file(const std::filesystem::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)write_full(fd, text.data(), text.size());
    ::close(fd);
  }

 private:
  tolvarine_test::TempDir dir_;
};

// The page of a running instance: scripts evaluated in it and the commands it calls.
class Page {
 public:
  explicit Page(Automation& automation) : automation_(automation) {}

  // What the async function body returns; null when the evaluation failed.
  Json eval(const std::string& js) {
    const Json answer = automation_.eval(js);
    return answer.is_object() && answer.value("ok", false) ? answer.value("value", Json()) : Json();
  }
  bool says(const std::string& js, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return holds("return " + js, timeout);
  }
  // Whether the script's answer becomes true in time.
  bool holds(const std::string& script, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(script) == Json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool screen_is(const std::string& id) { return holds(tolvarine_test::page_js::screen_is(id)); }
  bool running() { return holds(tolvarine_test::page_js::running()); }
  void click(const std::string& id) { eval(tolvarine_test::page_js::click(id)); }
  std::string text(const std::string& id) {
    const Json t = eval(tolvarine_test::page_js::text(id));
    return t.is_string() ? t.get<std::string>() : "";
  }
  // {"ok": true, "value": v} or {"ok": false, "error": e}, as the page sees the command.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    const Json r = eval(tolvarine_test::page_js::invoke(cmd, args));
    return r.is_object() ? r : Json{{"ok", false}, {"error", "no answer"}};
  }

 private:
  Automation& automation_;
};

class LanAppPair {
 public:
  static constexpr std::size_t kDevices = 2;

  LanAppPair() = default;
  ~LanAppPair() {
    // Each quits as the page's own Quit does; what does not is stopped with its group.
    for (std::size_t i = 0; i < kDevices; ++i) {
      if (!apps_[i].child) continue;
      if (apps_[i].automation && apps_[i].automation->connected()) {
        (void)apps_[i].automation->eval(
            "setTimeout(() => window.__tolvarine.invoke('quit_app'), 100); return true");
      }
      (void)apps_[i].child.wait(std::chrono::seconds(30));
      apps_[i].automation.reset();
      apps_[i].child.stop(tolvarine_test::Child::Reach::Group);
    }
  }
  LanAppPair(const LanAppPair&) = delete;
  LanAppPair& operator=(const LanAppPair&) = delete;

  bool start() {
    lab_ = std::make_unique<tolvarine_test::NetLab>(kDevices);
    if (!lab_->ok()) return failed("network lab: " + lab_->error());
    for (std::size_t i = 0; i < kDevices; ++i) {
      if (!lab_->node(i).start_avahi()) return failed("avahi-daemon: " + lab_->node(i).error());
      screens_[i] = tolvarine_test::Xvfb::start();
      if (!screens_[i]) return failed("Xvfb did not start");
      // Each computer's cloud app keeps the same folder in sync; here it is one folder.
      std::filesystem::create_directory_symlink(shared_.path(), homes_[i].home() / "Dropbox");
    }
    return set_up_first() && join_second() && trust_and_switch();
  }
  // Only the first computer, set up new on the shared folder and running.
  bool start_first() {
    lab_ = std::make_unique<tolvarine_test::NetLab>(kDevices);
    if (!lab_->ok()) return failed("network lab: " + lab_->error());
    if (!lab_->node(0).start_avahi()) return failed("avahi-daemon: " + lab_->node(0).error());
    screens_[0] = tolvarine_test::Xvfb::start();
    if (!screens_[0]) return failed("Xvfb did not start");
    std::filesystem::create_directory_symlink(shared_.path(), homes_[0].home() / "Dropbox");
    return set_up_first();
  }

  const std::string& error() const { return error_; }
  tolvarine_test::NetLab::Node& node(std::size_t i) { return lab_->node(i); }
  const std::string& display(std::size_t i) const { return screens_[i]->display(); }
  const std::string& device_id(std::size_t i) const { return ids_[i]; }
  std::filesystem::path log_file(std::size_t i) const { return homes_[i].log_file(); }
  std::string output(std::size_t i) const { return read_text(homes_[i].log_file().string()); }
  Page& page(std::size_t i) { return *pages_[i]; }

 private:
  struct Running {
    tolvarine_test::Child child;
    std::unique_ptr<Automation> automation;
  };

  static constexpr auto kMeshWait = std::chrono::seconds(120);
  static constexpr const char* kShortcut = "document.querySelector('#cloud-shortcuts button')";

  bool failed(std::string why) {
    error_ = std::move(why);
    return false;
  }
  // `why` with the end of the instance's log, which tells what it was doing.
  bool failed(std::size_t i, const std::string& why) {
    std::string log = output(i);
    if (log.size() > 3000) log = log.substr(log.size() - 3000);
    return failed(why + " (computer " + std::to_string(i + 1) + "); its log ends:\n" + log);
  }

  // Inside the node's namespace, under a session bus and an unlocked keyring of its own.
  bool launch(std::size_t i) {
    std::vector<std::string> argv = lab_->node(i).command(
        {"dbus-run-session", "--", std::string(TVR_SOURCE_DIR) + "/tests/support/with_keyring.sh",
         "--inner", "unlocked"});
    argv.push_back(homes_[i].binary().string());
    const tolvarine_test::Launch launch{
        .argv = argv,
        .env = homes_[i].environment(display(i)),
        .fds = {{1, tolvarine_test::ChildFd::file(homes_[i].log_file())},
                {2, tolvarine_test::ChildFd::same_as(1)}}};
    apps_[i].child = tolvarine_test::Child::start(launch);
    if (!apps_[i].child) return failed("the binary did not start: " + apps_[i].child.error());
    apps_[i].automation = std::make_unique<Automation>(homes_[i].automation_socket());
    if (!apps_[i].automation->connected()) return failed(i, "no automation socket");
    pages_[i] = std::make_unique<Page>(*apps_[i].automation);
    const bool loaded = pages_[i]->says(
        "document.readyState === 'complete' && !!window.__tolvarine && "
        "(await import('/frame_status.js')).hasStarted()",
        std::chrono::seconds(90));
    return loaded || failed(i, "the page never loaded");
  }

  // The shared folder through the page's cloud shortcut, as far as the folder's main button.
  bool choose_shared_folder(Page& p) {
    if (!p.says(std::string(kShortcut) + " !== null")) return false;
    p.eval(std::string(kShortcut) + ".click(); return true");
    if (!p.says("document.getElementById('folder-line').textContent.includes('/Dropbox')")) {
      return false;
    }
    p.click("folder-main");
    return true;
  }

  bool set_up_first() {
    if (!launch(0)) return false;
    Page& p = *pages_[0];
    if (!p.screen_is("setup-choice")) return failed(0, "no setup choice");
    p.click("choice-first");
    p.click("method-cloud");
    if (!choose_shared_folder(p)) return failed(0, "the shared folder was not offered");
    if (!p.screen_is("setup-recovery")) return failed(0, "no recovery screen");
    p.click("rec-offer-skip");
    if (!p.screen_is("wiz-done")) return failed(0, "the setup did not finish");
    p.click("done-ok");
    return p.running() || failed(0, "not running after the setup");
  }

  bool join_second() {
    if (!launch(1)) return false;
    Page& p = *pages_[1];
    if (!p.screen_is("setup-choice")) return failed(1, "no setup choice");
    p.click("choice-join");
    // The join screen is the local network's; the shared folder is among the other ways.
    if (!p.screen_is("setup-pair-wait")) return failed(1, "no join screen");
    p.eval("document.getElementById('join-other').open = true; return true");
    p.click("join-use-folder");
    if (!p.screen_is("setup-folder-flow")) return failed(1, "no folder flow");
    if (!choose_shared_folder(p)) return failed(1, "the shared folder was not offered");
    if (!p.screen_is("setup-pair-wait") ||
        !p.says("document.getElementById('join-device-code').textContent !== '' && "
                "document.getElementById('join-short-code').textContent !== '' && "
                "document.querySelector('#join-qr svg') !== null")) {
      return failed(1, "no join codes");
    }
    const Json added =
        pages_[0]->invoke("pair_new_device", {{"newPubB64", p.text("join-device-code")},
                                              {"shortCode", p.text("join-short-code")},
                                              {"name", "Second computer"}});
    if (!added.value("ok", false)) return failed(0, "pairing refused: " + added.dump());
    if (!p.screen_is("wiz-done")) return failed(1, "the join did not finish");
    p.click("done-ok");
    return p.running() || failed(1, "not running after the join");
  }

  std::string setting_text(std::size_t i, const std::string& key) const {
    const Json j = Json::parse(read_text(homes_[i].settings_file().string()), nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
  }

  Json peer_row(std::size_t i, const std::string& id) {
    const Json peers = pages_[i]->invoke("get_peers");
    if (!peers.value("ok", false) || !peers["value"].is_array()) return nullptr;
    for (const auto& row : peers["value"]) {
      if (row.is_object() && row.value("device_id", "") == id) return row;
    }
    return nullptr;
  }
  bool online_and_trusted(std::size_t i, const std::string& id) {
    const Json row = peer_row(i, id);
    return row.is_object() && row.value("online", false) && row.value("trusted", false);
  }
  std::string sync_mode(std::size_t i) {
    const Json status = pages_[i]->invoke("get_status");
    return status.value("ok", false) && status["value"].is_object()
               ? status["value"].value("sync_mode", "")
               : "";
  }

  static bool wait_until(const std::function<bool()>& cond, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return cond();
  }

  bool trust_and_switch() {
    for (std::size_t i = 0; i < kDevices; ++i) {
      ids_[i] = setting_text(i, "device_id");
      if (ids_[i].size() != 8) return failed(i, "no device id in the settings");
    }
    // Found by mDNS alone.
    if (!wait_until([&] { return peer_row(0, ids_[1]).is_object(); }, kMeshWait)) {
      return failed(0, "the second computer was never discovered");
    }
    const std::array<const char*, kDevices> names = {"First", "Second"};
    for (std::size_t i = 0; i < kDevices; ++i) {
      const std::size_t other = 1 - i;
      const Json trusted = pages_[i]->invoke(
          "set_peer_trust", {{"deviceId", ids_[other]}, {"name", names[other]}, {"trusted", true}});
      if (!trusted.value("ok", false)) return failed(i, "trust refused: " + trusted.dump());
    }
    const Json switched = pages_[0]->invoke("set_sync_mode", {{"mode", "lan_only"}});
    if (!switched.value("ok", false)) return failed(0, "no switch: " + switched.dump());
    if (!wait_until([&] { return sync_mode(1) == "lan_only"; }, kMeshWait)) {
      return failed(1, "did not follow the switch to the local network");
    }
    const bool online =
        wait_until([&] { return online_and_trusted(0, ids_[1]) && online_and_trusted(1, ids_[0]); },
                   kMeshWait);
    return online || failed(1, "the two never saw each other online");
  }

  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::array<std::unique_ptr<tolvarine_test::Xvfb>, kDevices> screens_;
  tolvarine_test::TempDir shared_;
  std::array<AppHome, kDevices> homes_;
  std::array<std::string, kDevices> ids_;
  std::array<std::unique_ptr<Page>, kDevices> pages_;
  std::array<Running, kDevices> apps_;  // last: stopped before the rest goes
  std::string error_;
};

}  // namespace tolvarine_bench
