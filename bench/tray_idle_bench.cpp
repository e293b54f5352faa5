// The application as it lives all day, in one run: set up on a shared folder, started again
// with its window open and left idle, then with the window closed and left idle, then opened
// again. Measured on the whole process tree (the application, its window helper, in reserve
// while the window is closed, and the web engine's processes): memory (RSS, and PSS beside it) and
// CPU over each idle period, and the time from the request to open the window to its first paint on
// the screen. Goals: window closed under 120 MB; window open and idle under 1 % of a core; reopened
// and painted within 1 s. Then, with the window closed, one more idle period under strace: the
// fsyncs, renames and failing connects of the tree (a separate period, as tracing slows what it
// watches). Goal, while nothing changes: at most one atomic write in the period (2 fsyncs, 1
// rename: the watermark, written again once a minute so that a sync client that lost an update
// heals), and no failing connect faster than a back-off (at most one in the period: a daemon that
// is missing is looked for again less and less often, never given up).
//
//   bench_tray_idle [idle seconds]   (default 20; runs itself inside a private keyring)
//
// It drives the binary through its automation socket, so it needs a build that has one (the
// bench preset's Release, or the dev build).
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "base/strict_json.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "platform/gui/gtk_screen.hpp"
#include "support/launcher.hpp"
#include "support/xvfb.hpp"

namespace {

using tolvarine_bench::Automation;
using tolvarine_bench::environment;
using tolvarine_bench::painted;
using tolvarine_bench::spawn;
using tolvarine_bench::stop;

namespace fs = std::filesystem;
namespace gui = tolvarine_desktop::platform::gui;
using Clock = std::chrono::steady_clock;
using tolvarine_core::base::Json;
using namespace std::chrono_literals;

constexpr double kClosedGoalMb = 120;
constexpr double kOpenCpuGoalPercent = 1.0;
constexpr double kReopenGoalMs = 1000;
// While idle, at most one atomic write (the file, then its directory: 2 fsyncs and a rename) and
// one failing connect a minute, and one in any shorter period.
constexpr std::chrono::seconds kIdleEventEvery{60};

// Plain reads: /proc files have no size to ask for, and GCC 12 warns inside <streambuf> at -O3.
std::string read_all(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[8192];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// One process of the tree: its name, CPU ticks so far, RSS and PSS in kB.
struct Proc {
  std::string name;
  long long ticks = 0;
  long long rss_kb = 0;
  long long pss_kb = 0;
};

long long field_kb(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size() + 2);
}

// `root` and everything below it, by pid.
std::map<pid_t, Proc> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, Proc> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string base = entry.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::atoi(base.c_str());
    Proc p;
    p.name = stat.substr(open + 1, close - open - 1);
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime.
    std::vector<long long> f;
    const char* c = stat.c_str() + close + 4;
    char* end = nullptr;
    for (int i = 0; i < 13; ++i) {
      f.push_back(std::strtoll(c, &end, 10));
      c = end;
    }
    p.ticks = f[11] + f[12];
    children[static_cast<pid_t>(f[0])].push_back(pid);
    all[pid] = p;
  }
  std::map<pid_t, Proc> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    if (!all.count(at)) continue;
    Proc p = all[at];
    const fs::path dir = fs::path("/proc") / std::to_string(at);
    p.rss_kb = field_kb("\n" + read_all(dir / "status"), "VmRSS");
    p.pss_kb = field_kb("\n" + read_all(dir / "smaps_rollup"), "Pss");
    out[at] = p;
    for (const pid_t c : children[at]) todo.push_back(c);
  }
  return out;
}

// Any of the web engine's processes (the window helper kept in reserve holds no engine).
bool any_engine_process(pid_t root) {
  const auto t = tree(root);
  return std::any_of(t.begin(), t.end(),
                     [](const auto& p) { return p.second.name.rfind("WebKit", 0) == 0; });
}

struct Idle {
  double cpu_percent = 0;  // of one core, the tree together
  double rss_mb = 0;
  double pss_mb = 0;
  std::map<std::string, double> rss_by_name;
  std::map<std::string, double> cpu_by_name;
};

// The tree left alone for `period`: CPU over it, memory at its end.
Idle measure_idle(pid_t root, std::chrono::seconds period) {
  const auto before = tree(root);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(period);
  const auto after = tree(root);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Idle out;
  // Only processes alive at both ends: a helper that came or went in between is not idle.
  const double per_tick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  for (const auto& [pid, p] : after) {
    if (const auto b = before.find(pid); b != before.end()) {
      const double used = static_cast<double>(p.ticks - b->second.ticks) * per_tick;
      out.cpu_percent += used;
      out.cpu_by_name[p.name] += used;
    }
  }
  for (const auto& [pid, p] : after) {
    out.rss_mb += static_cast<double>(p.rss_kb) / 1024.0;
    out.pss_mb += static_cast<double>(p.pss_kb) / 1024.0;
    out.rss_by_name[p.name] += static_cast<double>(p.rss_kb) / 1024.0;
  }
  return out;
}

std::optional<gui::Rect> main_rect(Automation& automation) {
  const Json w = automation.request({{"op", "windows"}}).value("value", Json::object());
  if (!w.contains("main") || !w["main"].contains("width")) return std::nullopt;
  const Json& m = w["main"];
  return gui::Rect{m.value("x", 0), m.value("y", 0), m.value("width", 0u), m.value("height", 0u)};
}

void print_idle(const char* name, const Idle& idle) {
  std::printf("%-24s cpu %6.2f %% of a core   rss %7.1f MB   pss %7.1f MB\n", name,
              idle.cpu_percent, idle.rss_mb, idle.pss_mb);
  for (const auto& [proc, mb] : idle.rss_by_name) {
    const auto cpu = idle.cpu_by_name.find(proc);
    std::printf("%28s cpu %6.2f %%   rss %7.1f MB\n", proc.c_str(),
                cpu != idle.cpu_by_name.end() ? cpu->second : 0.0, mb);
  }
}

// What strace saw the tree do in one idle period.
struct Traced {
  std::string not_measured;  // why, when nothing was measured
  int fsyncs = 0;            // fsync and fdatasync
  int renames = 0;
  int failed_connects = 0;                // a non-blocking connect still under way is no failure
  std::map<std::string, int> renamed_to;  // by the name a rename gave
  std::map<std::string, int> failed_to;   // by the address a connect failed to reach
};

bool is_failure(std::string_view result) {
  return result.rfind("-1 ", 0) == 0 && result.find("EINPROGRESS") == std::string_view::npos;
}

// What follows ") = " on a line: the call's result.
std::string_view result_of(std::string_view line) {
  const auto at = line.rfind(") = ");
  return at == std::string_view::npos ? std::string_view() : line.substr(at + 4);
}

// The address of a connect line: its first braces.
std::string address_of(std::string_view line) {
  const auto open = line.find('{');
  const auto close = line.find('}', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "?";
  return std::string(line.substr(open + 1, close - open - 1));
}

// strace -f output: "<pid> <call>(<args>) = <result>", or a call cut in two by another thread's
// ("... <unfinished ...>", then "<pid> <... call resumed>...) = <result>").
Traced parse_trace(const std::string& text) {
  Traced out;
  std::map<std::string, std::string> connecting;  // pid -> address, until its call resumes
  std::size_t from = 0;
  while (from < text.size()) {
    auto to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string_view line(text.data() + from, to - from);
    from = to + 1;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string pid(line.substr(0, space));
    line.remove_prefix(line.find_first_not_of(' ', space));
    if (line.rfind("<... ", 0) == 0) {
      if (line.rfind("<... connect resumed>", 0) != 0) continue;
      if (is_failure(result_of(line))) {
        ++out.failed_connects;
        ++out.failed_to[connecting[pid]];
      }
      connecting.erase(pid);
      continue;
    }
    const std::string_view call = line.substr(0, line.find('('));
    if (call == "fsync" || call == "fdatasync") {
      ++out.fsyncs;
    } else if (call == "rename" || call == "renameat" || call == "renameat2") {
      ++out.renames;
      const auto close = line.rfind('"');
      const auto open = close == std::string_view::npos ? close : line.rfind('"', close - 1);
      if (open != std::string_view::npos) {
        ++out.renamed_to[fs::path(line.substr(open + 1, close - open - 1)).filename().string()];
      }
    } else if (call == "connect") {
      if (line.find("<unfinished ...>") != std::string_view::npos) {
        connecting[pid] = address_of(line);
      } else if (is_failure(result_of(line))) {
        ++out.failed_connects;
        ++out.failed_to[address_of(line)];
      }
    }
  }
  return out;
}

// True once every thread of `pid` is traced by `tracer`, or `pid` is gone.
bool traced_by(pid_t pid, pid_t tracer) {
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (field_kb("\n" + read_all(task.path() / "status"), "TracerPid") != tracer) return false;
  }
  return true;
}

// The tree left alone for `period` under strace, attached to every process of it (and following
// their new threads and children) before the period begins.
Traced trace_idle(pid_t root, std::chrono::seconds period, const fs::path& out_file) {
  Traced out;
  std::vector<std::string> argv = {"strace",
                                   "-f",
                                   "-qq",
                                   "-e",
                                   "signal=none",
                                   "-e",
                                   "trace=fsync,fdatasync,rename,renameat,renameat2,connect",
                                   "-o",
                                   out_file.string()};
  const auto procs = tree(root);
  for (const auto& [pid, p] : procs) {
    argv.push_back("-p");
    argv.push_back(std::to_string(pid));
  }
  auto strace = tolvarine_test::Child::start({.argv = argv});
  if (!strace) {
    out.not_measured = "strace is not installed (" + strace.error() + ")";
    return out;
  }
  const auto deadline = Clock::now() + 30s;
  bool attached = false;
  while (Clock::now() < deadline && strace.running()) {
    attached = std::all_of(procs.begin(), procs.end(),
                           [&](const auto& p) { return traced_by(p.first, strace.pid()); });
    if (attached) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!attached) {
    strace.stop(tolvarine_test::Child::Reach::Child);
    out.not_measured = "strace could not attach";
    return out;
  }
  std::this_thread::sleep_for(period);
  strace.stop(tolvarine_test::Child::Reach::Child);  // detaches on TERM
  return parse_trace(read_all(out_file));
}

void print_counts(const char* what, int n, const std::map<std::string, int>& by) {
  std::printf("%28s %d", what, n);
  const char* sep = "  (";
  for (const auto& [name, count] : by) {
    std::printf("%s%s x%d", sep, name.c_str(), count);
    sep = ", ";
  }
  std::printf("%s\n", by.empty() ? "" : ")");
}

int fail(const char* what) {
  std::printf("tray_idle: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("TOLVARINE_TEST_KEYRING") == nullptr) {
    // The application reads the keychain as it starts: never the user's own.
    return tolvarine_bench::rerun_inside(
        std::string(TVR_SOURCE_DIR) + "/tests/support/with_keyring.sh", argc, argv);
  }
  const auto idle_for = std::chrono::seconds(argc > 1 ? std::max(2, std::atoi(argv[1])) : 20);
  auto xvfb = tolvarine_test::Xvfb::start();
  if (!xvfb) {
    std::printf("tray_idle: skipped (Xvfb is not installed)\n");
    return 0;
  }
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  if (!gui::init()) return 1;

  const fs::path root =
      fs::temp_directory_path() / ("tvr-bench-" + std::to_string(::getpid()) + "-tray");
  fs::remove_all(root);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(root / "Shared");
  const fs::path socket = root / "run" / "automation.sock";
  const auto env = environment({{"HOME", root.string()},
                                {"XDG_CONFIG_HOME", (root / ".config").string()},
                                {"XDG_DATA_HOME", (root / ".local/share").string()},
                                {"XDG_CACHE_HOME", (root / ".cache").string()},
                                {"XDG_RUNTIME_DIR", (root / "run").string()},
                                {"DISPLAY", xvfb->display()},
                                {"TOLVARINE_TEST_AUTOMATION", socket.string()},
                                // Nothing leaves the machine for the account service.
                                {"TOLVARINE_TEST_ACCOUNT_SERVICE", "http://127.0.0.1:9/api/v1"}});
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{root};

  // A first run set up on a shared folder, as a user does it; quit with the window open.
  {
    auto app = spawn({TVR_APP_BINARY}, env);
    Automation automation(socket);
    if (!automation.connected()) {
      stop(app);
      return fail("no automation socket (a build without one cannot be measured)");
    }
    if (!automation.says("document.readyState === 'complete' && !!window.__tolvarine")) {
      stop(app);
      return fail("the first page never loaded");
    }
    const std::string folder = Json((root / "Shared").string()).dump();
    const Json made = automation.eval(
        "const t = window.__tolvarine; try { await t.invoke('set_sync_folder', {path: " + folder +
        "}); "
        // As the page does: in a folder with no setup yet, the restart this asks for fails.
        "try { await t.invoke('set_sync_mode', {mode: 'folder'}); } catch (_) {} "
        "await t.invoke('create_new_vault_v3'); return (await t.invoke('get_status')).running; } "
        "catch (e) { return JSON.stringify(e); }");
    if (made.value("value", Json()) != Json(true)) {
      stop(app);
      return fail(("the setup did not start sync: " + made.dump()).c_str());
    }
    if (!stop(app)) return fail("the application ignored TERM");
  }

  // Started again: sync runs and the window, open at the quit, comes back.
  auto app = spawn({TVR_APP_BINARY}, env);
  Automation automation(socket);
  if (!automation.connected() ||
      !automation.says("(await import('/frame_status.js')).hasStarted() && "
                       "!document.getElementById('running-pane').hidden")) {
    stop(app);
    return fail("the running page never showed");
  }
  std::this_thread::sleep_for(5s);  // past the start's own work
  const Idle open = measure_idle(app.pid(), idle_for);

  automation.request({{"op", "close"}, {"window", "main"}});
  const auto closed_at = Clock::now();
  bool ended = false;
  while (Clock::now() - closed_at < 60s && !(ended = !any_engine_process(app.pid()))) {
    std::this_thread::sleep_for(50ms);
  }
  const double end_ms = std::chrono::duration<double, std::milli>(Clock::now() - closed_at).count();
  std::this_thread::sleep_for(3s);
  const Idle closed = measure_idle(app.pid(), idle_for);
  const Traced traced = trace_idle(app.pid(), idle_for, root / "idle.strace");

  // Opened again, as the tray's Open does; painted when its area on the screen shows the page.
  const auto t0 = Clock::now();
  automation.request({{"op", "show"}, {"window", "main"}});
  std::optional<double> reopen_ms;
  while (Clock::now() - t0 < 60s) {
    if (const auto rect = main_rect(automation); rect && rect->width > 0 && painted(*rect)) {
      reopen_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(5s);
  const Idle reopened = measure_idle(app.pid(), idle_for);
  stop(app);

  std::printf("the application idle for %lld s at a time, set up on a shared folder\n",
              static_cast<long long>(idle_for.count()));
  print_idle("window open", open);
  print_idle("window closed", closed);
  print_idle("window opened again", reopened);
  std::printf("engine processes after the close: %s (%.0f ms)\n",
              ended ? "none left" : "STILL THERE", end_ms);
  std::printf("closed, memory (goal < %.0f MB rss): %.1f MB %s\n", kClosedGoalMb, closed.rss_mb,
              closed.rss_mb < kClosedGoalMb ? "ok" : "OVER");
  std::printf("closed against open: %.1f MB less, %.2f %% of a core less\n",
              open.rss_mb - closed.rss_mb, open.cpu_percent - closed.cpu_percent);
  std::printf("open and idle, cpu (goal < %.1f %%): %.2f %% %s\n", kOpenCpuGoalPercent,
              open.cpu_percent, open.cpu_percent < kOpenCpuGoalPercent ? "ok" : "OVER");
  if (!traced.not_measured.empty()) {
    std::printf("closed, fsyncs, renames and failing connects: not measured: %s\n",
                traced.not_measured.c_str());
  } else {
    const int allowed = static_cast<int>(idle_for / kIdleEventEvery) + 1;
    const bool met = traced.fsyncs <= 2 * allowed && traced.renames <= allowed &&
                     traced.failed_connects <= allowed;
    std::printf(
        "closed, %lld s under strace (goal: <= %d fsyncs, <= %d renames, <= %d failing "
        "connects): %s\n",
        static_cast<long long>(idle_for.count()), 2 * allowed, allowed, allowed,
        met ? "met" : "NOT met");
    print_counts("fsyncs", traced.fsyncs, {});
    print_counts("renames", traced.renames, traced.renamed_to);
    print_counts("failing connects", traced.failed_connects, traced.failed_to);
  }
  if (reopen_ms) {
    std::printf("reopen to paint (goal < %.0f ms): %.0f ms %s\n", kReopenGoalMs, *reopen_ms,
                *reopen_ms < kReopenGoalMs ? "ok" : "OVER");
  } else {
    std::printf("reopen to paint: never painted\n");
  }
  return 0;
}
