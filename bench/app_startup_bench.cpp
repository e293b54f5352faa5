// Start-up of the application to the first paint of its main window, against a bare WebKit
// window that loads the same page from the same compiled-in assets and nothing else (no
// settings, keychain, state, services or bridge). Both run on a private Xvfb, one at a time,
// alternating; the first paint is read from the screen itself, as a user sees it: the moment
// the window area shows the page's light background with its dark text. Goal: the
// application's median within 1.5 times the bare window's.
//
// Then, when the binary carries the automation socket (test and benchmark builds), the bridge
// round trip: `invoke` of a no-op command at 1 to 64 calls in flight from the page's own
// benchmark, against the native echo (the same trip through the window helper and the
// application, with no command behind it). Goals: within 1.5 times the echo at one call in
// flight, within twice it at four, and at every level.
//
//   bench_app_startup [runs]          (default 7; runs itself inside a private keyring)
//   bench_app_startup --bare-window   (the reference window; ends on TERM)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "platform/webview/webkit_window.hpp"
#include "shell/app_context.hpp"
#include "support/xvfb.hpp"

namespace {

using tolvarine_bench::Automation;
using tolvarine_bench::environment;
using tolvarine_bench::spawn;
using tolvarine_bench::stop;

namespace fs = std::filesystem;
namespace gui = tolvarine_desktop::platform::gui;
namespace webview = tolvarine_desktop::platform::webview;
namespace shell = tolvarine_desktop::shell;
using Clock = std::chrono::steady_clock;
using tolvarine_core::base::Json;
using namespace std::chrono_literals;

constexpr gui::Rect kWindowArea{0, 0, 460, 760};

// The reference: our page in a plain web window.
int bare_window() {
  if (!gui::init()) return 1;
  auto context = shell::AppContext::build();
  if (!context) return 1;
  gui::WebSetup setup;
  setup.scheme = std::string(shell::kPageScheme);
  setup.trusted_prefix = std::string(shell::kPagePrefix);
  setup.serve = [&](const std::string& uri) {
    shell::Served s = context->serve(uri, tolvarine_core::base::system_random());
    return gui::PageReply{s.status, s.content_type, s.body, s.headers};
  };
  auto engine = webview::WebEngine::create(std::move(setup));
  if (!engine) return 1;
  gui::WindowSpec spec;
  spec.title = "Tolvarine";
  spec.uri = shell::AppContext::page_url(shell::kMainPage);
  spec.width = 460;
  spec.height = 760;
  auto window = webview::WebWindow::create(**engine, spec, {});
  gui::on_end_signal([] { gui::quit(); });
  gui::run();
  return 0;
}

bool painted() {
  return tolvarine_bench::painted(kWindowArea);
}

bool blank() {
  auto rgb = gui::read_screen_rgb(kWindowArea);
  return rgb && std::all_of(rgb->begin(), rgb->end(), [](char c) { return c == 0; });
}

struct Home {
  fs::path root;
  explicit Home(const std::string& name) {
    root = fs::temp_directory_path() / ("tvr-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::map<std::string, std::string> env(const std::string& display) const {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / ".config").string()},
            {"XDG_DATA_HOME", (root / ".local/share").string()},
            {"XDG_CACHE_HOME", (root / ".cache").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"DISPLAY", display}};
  }
};

// Milliseconds from the spawn to the first paint; nothing when it did not paint in time.
std::optional<double> time_to_paint(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env) {
  while (!blank()) std::this_thread::sleep_for(10ms);  // the previous window is gone
  const auto t0 = Clock::now();
  auto app = spawn(argv, environment(env));
  if (!app) return std::nullopt;
  std::optional<double> ms;
  while (Clock::now() - t0 < 60s) {
    if (painted()) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  stop(app);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void bridge_round_trip(const std::string& display) {
  Home home("bridge");
  auto env = home.env(display);
  const fs::path socket = home.root / "run" / "automation.sock";
  env["TOLVARINE_TEST_AUTOMATION"] = socket.string();
  env["TOLVARINE_TEST_ACCOUNT_SERVICE"] = "http://127.0.0.1:9/api/v1";  // nothing leaves
  auto app = spawn({TVR_APP_BINARY}, environment(env));
  Automation automation(socket);
  if (!automation.connected()) {
    std::printf("\nbridge round trip: skipped (this build has no automation socket)\n");
    stop(app);
    return;
  }
  const auto wait_for = [&](const std::string& js) {
    for (int i = 0; i < 600; ++i) {
      if (automation.eval(js).value("value", false)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // The main page first, so that its own load cannot overtake the benchmark page's.
  wait_for("return document.readyState === 'complete' && !!window.__tolvarine");
  automation.eval("location.href = 'bridge_bench.html'; return true");
  wait_for("return typeof window.tvrBench === 'object' && document.readyState === 'complete'");
  const Json result = automation.eval(
      "return await tvrBench.run({n: 2000, levels: [1, 2, 4, 8, 32, 64], "
      "cmd: 'take_pending_tab', echo: 'tvrEcho'})");
  stop(app);
  if (!result.value("ok", false)) {
    std::printf("\nbridge round trip: failed: %s\n", result.dump().c_str());
    return;
  }
  const Json& r = result["value"];
  std::printf("\nbridge round trip, `%s`, %d calls a level (clock step %s ms)\n",
              r.value("cmd", "").c_str(), r.value("n", 0), r["timer_resolution_ms"].dump().c_str());
  // The page's clock steps in whole milliseconds, so a p50 under a step reads as 0: the goal is
  // judged on the mean latency the throughput gives (elapsed time x calls in flight / calls).
  std::printf("%8s %11s %11s %11s %10s %11s %11s %10s %8s\n", "inflight", "invoke p50",
              "invoke p99", "invoke mean", "invoke/s", "echo p50", "echo mean", "echo/s", "mean x");
  // The goals: a call in flight alone within 1.5 times the echo, four at once within twice it,
  // and no level over twice.
  std::map<int, double> ratios;
  bool every_level = true;
  for (const auto& level : r["levels"]) {
    const Json& inv = level["invoke"];
    const Json& echo = level.contains("native_echo") ? level["native_echo"] : Json::object();
    const double inv_mean = inv.value("mean_ms", 0.0);
    const double echo_mean = echo.value("mean_ms", 0.0);
    const double ratio = echo_mean > 0 ? inv_mean / echo_mean : 0.0;
    if (echo_mean <= 0 || ratio > 2.0) every_level = false;
    if (echo_mean > 0) ratios[level.value("inflight", 0)] = ratio;
    std::printf("%8d %9.3fms %9.3fms %9.3fms %10d %9.3fms %9.3fms %10d %8.2f\n",
                level.value("inflight", 0), inv.value("p50_ms", 0.0), inv.value("p99_ms", 0.0),
                inv_mean, inv.value("calls_per_s", 0), echo.value("p50_ms", 0.0), echo_mean,
                echo.value("calls_per_s", 0), ratio);
  }
  const auto goal = [&](int inflight, double most) {
    const auto it = ratios.find(inflight);
    if (it == ratios.end()) {
      std::printf("invoke at %d in flight (goal <= %.1fx the native echo): not measured NOT met\n",
                  inflight, most);
      return;
    }
    std::printf("invoke at %d in flight (goal <= %.1fx the native echo): %.2fx %s\n", inflight,
                most, it->second, it->second <= most ? "met" : "NOT met");
  };
  goal(1, 1.5);
  goal(4, 2.0);
  std::printf("invoke within 2x of the native echo at every level: %s\n",
              every_level ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-window") == 0) return bare_window();
  if (std::getenv("TOLVARINE_TEST_KEYRING") == nullptr) {
    // The application reads the keychain as it starts: never the user's own.
    return tolvarine_bench::rerun_inside(
        std::string(TVR_SOURCE_DIR) + "/tests/support/with_keyring.sh", argc, argv);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto xvfb = tolvarine_test::Xvfb::start();
  if (!xvfb) {
    std::printf("app_startup: skipped (Xvfb is not installed)\n");
    return 0;
  }
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  if (!gui::init()) return 1;

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> app, bare;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so a warming page cache favours neither.
    for (const bool is_app : {i % 2 == 0, i % 2 != 0}) {
      Home home(is_app ? "app" : "bare");
      const auto ms = is_app ? time_to_paint({TVR_APP_BINARY}, home.env(xvfb->display()))
                             : time_to_paint({self, "--bare-window"}, home.env(xvfb->display()));
      if (!ms) {
        std::printf("app_startup: %s never painted\n",
                    is_app ? "the application" : "the bare window");
        return 1;
      }
      (is_app ? app : bare).push_back(*ms);
    }
  }
  const auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("%-22s median %8.1f ms   min %8.1f ms   max %8.1f ms\n", name, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("start-up to first paint of the main window, %d runs each\n", runs);
  row("bare WebKit window", bare);
  row("tolvarine", app);
  const double ratio = median(app) / median(bare);
  std::printf("ratio (goal <= 1.5): %.2f %s\n", ratio, ratio <= 1.5 ? "ok" : "OVER");

  bridge_round_trip(xvfb->display());
  return 0;
}
