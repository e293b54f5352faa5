// A second computer joining the user's first, from its "connect" to synced, two ways: over the
// local network with the code the first shows, against the shared folder with the second's
// codes given to the first. Each run is the binary twice on fresh homes, each in a network
// namespace of its own on one bridge, with its own HOME, session bus and keyring, X display and
// avahi-daemon (the fixtures of lan_app_pair.hpp); the first is set up before the clock starts
// (on the local network, or new in the shared folder) and the second shows its first screen.
// The clock starts at the second's "connect this computer" click and stops when a text another
// program copies on the first, as soon as the second is running, is on the second's CLIPBOARD
// (seen through XFixes). The page is driven through the automation socket as a user would,
// each screen waited for in 20 ms steps. Goal: pairing over the local network no slower than
// the shared folder (medians).
// Measured here (3 runs of each, 8 cores, load average 1.5-6; two rounds agreed within 50 ms):
// local network median 2.84 s, 2.78-2.98 (the first lists the second at 1.17 s, the second
// asks for the code at 1.59 s on its 1.5 s look for a request, the join done at 2.00 s, the
// clip at 2.84 s: the first's mesh finds the new peer over mDNS before it pushes); shared
// folder median 4.73 s, 2.92-4.91 (codes at 0.17 s, added at 0.50 s, the join done at 2.78 s on
// the second's next 2.5 s look for its key, the clip 0-2 s later on the next poll of the
// folder). Ratio 0.60: the goal met.
//
//   bench_lan_pairing [runs]   (default 3 of each; root, for the network namespaces)
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/sodium.hpp"
#include "lan_app_pair.hpp"
#include "mesh_bench_support.hpp"
#include "platform/clip_sensitive.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/netns.hpp"
#include "support/page_js.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarine_bench::AppHome;
using tolvarine_bench::Automation;
using tolvarine_bench::Json;
using tolvarine_bench::Page;
namespace page_js = tolvarine_test::page_js;

constexpr int kDefaultRuns = 3;
constexpr std::size_t kDevices = 2;
constexpr auto kStepWait = 120s;  // generous: a step that never comes fails the run
constexpr auto kPoll = 20ms;
constexpr const char* kShortcut = "document.querySelector('#cloud-shortcuts button')";

enum class Route { Lan, SharedFolder };

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The texts the CLIPBOARD of one display takes: XFixes tells each change of owner on the
// reader's own thread, and the new owner's text is read on the caller's.
class ClipboardWatcher {
 public:
  explicit ClipboardWatcher(const std::string& display) {
    auto opened = tolvarine_desktop::platform::X11Clipboard::open(display);
    if (!opened || !(*opened)->reports_changes()) return;
    x11_ = std::move(*opened);
    x11_->set_change_listener([this] {
      std::lock_guard lock(mu_);
      seen_.push_back(Clock::now());
      changed_.notify_all();
    });
  }
  ~ClipboardWatcher() {
    if (x11_) x11_->set_change_listener({});
  }
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

  bool ready() const { return x11_ != nullptr; }
  // When the next change came, and its text; nothing when none came by `deadline`.
  std::optional<std::pair<Clock::time_point, std::string>> next(Clock::time_point deadline) {
    Clock::time_point seen;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait_until(lock, deadline, [&] { return !seen_.empty(); })) {
        return std::nullopt;
      }
      seen = seen_.front();
      seen_.pop_front();
    }
    auto text = x11_->read_text();
    return std::pair(seen, text && *text ? **text : std::string());
  }

 private:
  std::unique_ptr<tolvarine_desktop::platform::X11Clipboard> x11_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Clock::time_point> seen_;
};

// One timed join: each step reached, in ms after the "connect" click; the last is the clip.
struct Join {
  std::vector<std::pair<std::string, double>> steps;
  std::size_t copies = 0;  // texts copied on the first until one arrived
  std::string error;
};

// The two computers of one run, set up from nothing; one thread, the one that made them.
class Computers {
 public:
  explicit Computers(Route route) : route_(route) {}
  ~Computers() {
    // Each quits as the page's own Quit does; what does not is stopped with its group.
    for (auto& app : apps_) {
      if (!app.child) continue;
      if (app.automation && app.automation->connected()) {
        (void)app.automation->eval(
            "setTimeout(() => window.__tolvarine.invoke('quit_app'), 100); return true");
      }
      (void)app.child.wait(30s);
      app.automation.reset();
      app.child.stop(tolvarine_test::Child::Reach::Group);
    }
  }
  Computers(const Computers&) = delete;
  Computers& operator=(const Computers&) = delete;

  // The network, the first set up and the second on its first screen; the error otherwise.
  std::optional<std::string> prepare() {
    lab_ = std::make_unique<tolvarine_test::NetLab>(kDevices);
    if (!lab_->ok()) return "network lab: " + lab_->error();
    for (std::size_t i = 0; i < kDevices; ++i) {
      if (!lab_->node(i).start_avahi()) return "avahi-daemon: " + lab_->node(i).error();
      screens_[i] = tolvarine_test::Xvfb::start();
      if (!screens_[i]) return "Xvfb did not start";
      if (route_ == Route::SharedFolder) {
        // Each computer's cloud app keeps the same folder in sync; here it is one folder.
        std::filesystem::create_directory_symlink(shared_.path(), homes_[i].home() / "Dropbox");
      }
    }
    if (auto failed = launch(0)) return failed;
    if (auto failed = route_ == Route::Lan ? set_up_on_lan() : set_up_in_folder()) return failed;
    if (auto failed = launch(1)) return failed;
    if (!page(1).screen_is("setup-choice")) return failure(1, "no setup choice");
    return std::nullopt;
  }

  Join join() {
    Join out;
    ClipboardWatcher watcher(screens_[1]->display());
    auto owner = tolvarine_desktop::platform::X11Clipboard::open(screens_[0]->display());
    if (!watcher.ready() || !owner) {
      out.error = "could not open the displays";
      return out;
    }
    started_ = Clock::now();
    page(1).click("choice-join");
    auto failed = route_ == Route::Lan ? join_on_lan() : join_in_folder();
    if (!failed) failed = first_clip(**owner, watcher, out.copies);
    if (failed) out.error = *failed;
    out.steps = std::move(steps_);
    return out;
  }

 private:
  struct Running {
    tolvarine_test::Child child;
    std::unique_ptr<Automation> automation;
  };

  Page& page(std::size_t i) { return *pages_[i]; }

  // `why` with the end of the instance's log, which tells what it was doing.
  std::string failure(std::size_t i, const std::string& why) const {
    std::string log = tolvarine_bench::read_text(homes_[i].log_file().string());
    if (log.size() > 3000) log = log.substr(log.size() - 3000);
    return why + " (computer " + std::to_string(i + 1) + "); its log ends:\n" + log;
  }

  // Inside the node's namespace, under a session bus and an unlocked keyring of its own.
  std::optional<std::string> launch(std::size_t i) {
    std::vector<std::string> argv = lab_->node(i).command(
        {"dbus-run-session", "--", std::string(TVR_SOURCE_DIR) + "/tests/support/with_keyring.sh",
         "--inner", "unlocked"});
    argv.push_back(homes_[i].binary().string());
    const tolvarine_test::Launch launch{
        .argv = argv,
        .env = homes_[i].environment(screens_[i]->display()),
        .fds = {{1, tolvarine_test::ChildFd::file(homes_[i].log_file())},
                {2, tolvarine_test::ChildFd::same_as(1)}}};
    apps_[i].child = tolvarine_test::Child::start(launch);
    if (!apps_[i].child) return "the binary did not start: " + apps_[i].child.error();
    apps_[i].automation = std::make_unique<Automation>(homes_[i].automation_socket());
    if (!apps_[i].automation->connected()) return failure(i, "no automation socket");
    pages_[i] = std::make_unique<Page>(*apps_[i].automation);
    const bool loaded = pages_[i]->says(
        "document.readyState === 'complete' && !!window.__tolvarine && "
        "(await import('/frame_status.js')).hasStarted()",
        90s);
    if (!loaded) return failure(i, "the page never loaded");
    return std::nullopt;
  }

  // Whether the script's answer becomes true in time, asked every kPoll: Page's 100 ms steps
  // would add up over the timed screens.
  bool holds_soon(std::size_t i, const std::string& script) {
    const auto deadline = Clock::now() + kStepWait;
    while (Clock::now() < deadline) {
      if (page(i).eval(script) == Json(true)) return true;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }
  bool soon(std::size_t i, const std::string& js) { return holds_soon(i, "return " + js); }
  bool screen_soon(std::size_t i, const std::string& id) {
    return holds_soon(i, page_js::screen_is(id));
  }
  void step(std::string what, Clock::time_point at = Clock::now()) {
    steps_.emplace_back(std::move(what), ms_between(started_, at));
  }

  std::optional<std::string> finish_setup(std::size_t i) {
    Page& p = page(i);
    if (!p.screen_is("setup-recovery")) return failure(i, "no recovery screen");
    p.click("rec-offer-skip");
    if (!p.screen_is("wiz-done")) return failure(i, "the setup did not finish");
    p.click("done-ok");
    if (!p.running()) return failure(i, "not running after the setup");
    return std::nullopt;
  }

  // The shared folder through the page's cloud shortcut, as far as the folder's main button.
  bool choose_shared_folder(std::size_t i) {
    if (!soon(i, std::string(kShortcut) + " !== null")) return false;
    page(i).eval(std::string(kShortcut) + ".click(); return true");
    if (!soon(i, "document.getElementById('folder-line').textContent.includes('/Dropbox')")) {
      return false;
    }
    page(i).click("folder-main");
    return true;
  }

  std::optional<std::string> set_up_on_lan() {
    Page& p = page(0);
    if (!p.screen_is("setup-choice")) return failure(0, "no setup choice");
    p.click("choice-first");
    if (!p.says("!document.getElementById('method-lan').disabled")) {
      return failure(0, "the local network is not offered");
    }
    p.click("method-lan");
    return finish_setup(0);
  }

  std::optional<std::string> set_up_in_folder() {
    Page& p = page(0);
    if (!p.screen_is("setup-choice")) return failure(0, "no setup choice");
    p.click("choice-first");
    p.click("method-cloud");
    if (!choose_shared_folder(0)) return failure(0, "the shared folder was not offered");
    return finish_setup(0);
  }

  // The second asks to join; the first lists it and shows a code, which the second takes.
  std::optional<std::string> join_on_lan() {
    if (!screen_soon(1, "setup-pair-wait")) return failure(1, "no join screen");
    step("second: join screen");
    page(0).click("tabbtn-settings");
    page(0).click("devices-add");
    if (!soon(0, "document.getElementById('nearby-list').children.length > 0")) {
      return failure(0, "the second computer was never listed");
    }
    step("first: the second listed");
    page(0).eval("document.querySelector('#nearby-list button').click(); return true");
    if (!soon(0,
              "/^\\d{4}-\\d{4}$/.test(document.getElementById('pair-code-value').textContent)")) {
      return failure(0, "no code shown");
    }
    step("first: code shown");
    const std::string code = page(0).text("pair-code-value");
    if (!soon(1, "!document.getElementById('join-code-panel').hidden")) {
      return failure(1, "no place for the code");
    }
    step("second: asks for the code");
    page(1).eval("const i = document.getElementById('join-code'); i.value = " + Json(code).dump() +
                 "; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
    if (!soon(1, "!document.getElementById('join-code-submit').disabled")) {
      return failure(1, "the code was not taken");
    }
    page(1).click("join-code-submit");
    return finish_join();
  }

  // The second shows its codes in the shared folder, and the first adds it with them. Its join
  // screen is the local network's; the folder is among the other ways.
  std::optional<std::string> join_in_folder() {
    if (!screen_soon(1, "setup-pair-wait")) return failure(1, "no join screen");
    page(1).eval("document.getElementById('join-other').open = true; return true");
    page(1).click("join-use-folder");
    if (!screen_soon(1, "setup-folder-flow")) return failure(1, "no folder flow");
    if (!choose_shared_folder(1)) return failure(1, "the shared folder was not offered");
    // The codes once the screen has drawn them all (the QR code last).
    if (!screen_soon(1, "setup-pair-wait") ||
        !soon(1,
              "document.getElementById('join-device-code').textContent !== '' && "
              "document.getElementById('join-short-code').textContent !== '' && "
              "document.querySelector('#join-qr svg') !== null")) {
      return failure(1, "no join codes");
    }
    step("second: codes shown");
    const Json added =
        page(0).invoke("pair_new_device", {{"newPubB64", page(1).text("join-device-code")},
                                           {"shortCode", page(1).text("join-short-code")},
                                           {"name", "Second computer"}});
    if (!added.value("ok", false)) return failure(0, "pairing refused: " + added.dump());
    step("first: added it");
    return finish_join();
  }

  std::optional<std::string> finish_join() {
    if (!screen_soon(1, "wiz-done")) return failure(1, "the join did not finish");
    step("second: join done");
    page(1).click("done-ok");
    if (!holds_soon(1, page_js::running())) {
      return failure(1, "not running after the join");
    }
    step("second: running");
    return std::nullopt;
  }

  // A text copied on the first as soon as the second runs, until it is on the second's
  // CLIPBOARD; copied again (a new text) when the first held it back as possibly sensitive, as
  // a user would.
  std::optional<std::string> first_clip(tolvarine_desktop::platform::X11Clipboard& owner,
                                        ClipboardWatcher& watcher, std::size_t& copies) {
    const std::string_view kept_back_line = tolvarine_desktop::platform::kUnreadableLine;
    const auto kept_back = [&] {
      return count_of(tolvarine_bench::read_text(homes_[0].log_file().string()), kept_back_line);
    };
    const auto deadline = Clock::now() + kStepWait;
    std::string text;
    std::size_t kept_before = 0;
    const auto copy = [&]() -> bool {
      text = "joined " + std::to_string(copies++) + " " +
             std::to_string(Clock::now().time_since_epoch().count());
      kept_before = kept_back();
      return bool(owner.write_text(text));
    };
    if (!copy()) return "the first's CLIPBOARD could not be taken";
    while (Clock::now() < deadline) {
      if (auto change = watcher.next(std::min(deadline, Clock::now() + 200ms))) {
        if (change->second == text) {
          step("second: the clip on its CLIPBOARD", change->first);
          return std::nullopt;
        }
        continue;
      }
      if (kept_back() > kept_before && !copy()) return "the first's CLIPBOARD could not be taken";
    }
    return failure(1, "the clip never reached the second");
  }

  Route route_;
  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::array<std::unique_ptr<tolvarine_test::Xvfb>, kDevices> screens_;
  tolvarine_test::TempDir shared_;
  std::array<AppHome, kDevices> homes_;
  std::array<std::unique_ptr<Page>, kDevices> pages_;
  std::array<Running, kDevices> apps_;  // last: stopped before the rest goes
  Clock::time_point started_;
  std::vector<std::pair<std::string, double>> steps_;
};

const char* name_of(Route route) {
  return route == Route::Lan ? "local network, the code" : "shared folder, the codes";
}

// Each step's median instant after the click, and the total's spread.
double report(Route route, const std::vector<Join>& joins) {
  std::vector<double> totals;
  for (const auto& j : joins) totals.push_back(j.steps.back().second);
  const auto [low, high] = std::minmax_element(totals.begin(), totals.end());
  std::printf("\n%s: \"connect\" -> synced: median %.0f ms (min %.0f, max %.0f, %zu runs)\n",
              name_of(route), median(totals), *low, *high, totals.size());
  double before = 0;
  for (std::size_t s = 0; s < joins.front().steps.size(); ++s) {
    std::vector<double> at;
    for (const auto& j : joins) at.push_back(j.steps[s].second);
    const double m = median(at);
    std::printf("  %-36s at %7.0f ms  (+%6.0f)\n", joins.front().steps[s].first.c_str(), m,
                m - before);
    before = m;
  }
  std::size_t copies = 0;
  for (const auto& j : joins) copies += j.copies;
  if (copies > joins.size()) {
    std::printf("  %zu texts copied for %zu runs (held back as possibly sensitive)\n", copies,
                joins.size());
  }
  return median(totals);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  if (const auto why = tolvarine_bench::lan_pair_unavailable()) {
    std::printf("lan_pairing: skipped (%s)\n", why->c_str());
    return 0;
  }
  if (!tolvarine_core::base::ensure_sodium()) return 1;
  const std::string load_before = tolvarine_bench::load_average();
  std::array<std::vector<Join>, 2> joins;
  constexpr std::array<Route, 2> kRoutes = {Route::Lan, Route::SharedFolder};
  // Alternating, so that a change in the machine's load falls on both.
  for (int run = 0; run < runs; ++run) {
    for (std::size_t r = 0; r < kRoutes.size(); ++r) {
      std::printf("lan_pairing: run %d of %d, %s...\n", run + 1, runs, name_of(kRoutes[r]));
      std::fflush(stdout);
      Computers computers(kRoutes[r]);
      if (auto failed = computers.prepare()) {
        std::printf("lan_pairing: the set-up failed: %s\n", failed->c_str());
        return 1;
      }
      Join join = computers.join();
      if (!join.error.empty()) {
        std::printf("lan_pairing: the join failed: %s\n", join.error.c_str());
        return 1;
      }
      std::printf("  %.0f ms\n", join.steps.back().second);
      joins[r].push_back(std::move(join));
    }
  }
  const std::string load_after = tolvarine_bench::load_average();

  std::printf(
      "\nthe second computer's \"connect\" click to a text copied on the first on its "
      "CLIPBOARD; fresh homes each run\n");
  std::printf("load average before: %s; after: %s\n", load_before.c_str(), load_after.c_str());
  const double lan = report(Route::Lan, joins[0]);
  const double folder = report(Route::SharedFolder, joins[1]);
  const double ratio = lan / folder;
  std::printf("\nlocal network / shared folder: %.2f\n", ratio);
  std::printf("goal (pairing over the local network no slower than the shared folder): %s\n",
              ratio <= 1.0 ? "goal met" : "NOT met");
  return 0;
}
