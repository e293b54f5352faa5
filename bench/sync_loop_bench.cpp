// The sync loop end to end, between two full devices (own homes, own Xvfb displays, one vault):
//  - capture-to-apply latency: text copied with xclip on A until xclip on B pastes it, p50 and
//    p95 over 100 clips, through a temp folder and through a real lighttpd WebDAV root, printed
//    against the poll interval plus one tick (the goal: p95 at most interval + 100 ms);
//  - idle cost: this process's CPU time over 60 s while one device runs with an unchanged text
//    on its clipboard, as a share of one core.
// Flags: --clips=N (100), --idle-seconds=S (60), --only=latency|idle.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/lighttpd.hpp"
#include "support/loop_device.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"
#include "sync_loop/loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = tolvarine_desktop::sync_loop;
using Clock = std::chrono::steady_clock;
using tolvarine_test::LoopDevice;
using tolvarine_test::LoopDeviceOptions;

// A scratch directory that lives as long as the object. Removal goes through the error_code
// overload so that a failed cleanup can't throw out of the destructor.
struct TempRoot {
  fs::path path;
  TempRoot() {
    // mkdtemp writes the chosen suffix over the X's in place, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "tvr-loop-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using MediumOpener = std::function<std::unique_ptr<tolvarine_core::backend::SyncBackend>()>;

// Holds its own copy of the path, and each call opens a separate handle, so two devices given this
// opener share the folder but no backend object.
MediumOpener folder_at(fs::path root) {
  return [root] {
    auto folder = tolvarine_core::backend::WatchedFolder::open(root);
    if (!folder) throw std::runtime_error(folder.error().user_message());
    return std::unique_ptr<tolvarine_core::backend::SyncBackend>(
        std::make_unique<tolvarine_core::backend::WatchedFolder>(std::move(*folder)));
  };
}

// Captures the server by reference: it must outlive the opener and every later call of it. main
// declares it ahead of the latency run for that.
MediumOpener webdav_at(const tolvarine_test::Lighttpd& server) {
  return [&server] {
    auto dav = tolvarine_core::webdav::WebDav::open(server.url("/sync"), server.user(),
                                                    server.password());
    if (!dav) throw std::runtime_error(dav.error().user_message());
    return std::unique_ptr<tolvarine_core::backend::SyncBackend>(
        std::make_unique<tolvarine_core::webdav::WebDav>(std::move(*dav)));
  };
}

std::unique_ptr<LoopDevice> device(const std::string& id, const fs::path& home, MediumOpener open) {
  LoopDeviceOptions o;
  o.device_id = id;
  o.home = home;
  o.open_medium = std::move(open);
  fs::create_directories(home);
  return std::make_unique<LoopDevice>(std::move(o));
}

// Nearest-rank percentile over a sorted copy, so the caller's order is kept. With 100 samples and
// p = 0.95 the index is 0.95 * 99 + 0.5 = 94.55, cut to 94: the 95th smallest. The vector must not
// be empty, since size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void latency(const char* label, MediumOpener open, int clips) {
  // Declared before the devices so that it is destroyed after them; their homes must not vanish
  // while the loops still run.
  TempRoot homes;
  auto a = device("0a0a0a0a", homes.path / "a", open);
  auto b = device("0b0b0b0b", homes.path / "b", open);
  a->start();
  b->start();
  if (!a->wait_listening() || !b->wait_listening()) throw std::runtime_error("a loop did not start");
  std::vector<double> ms;
  // Copies one right after the previous arrival would all fall at the same phase of B's poll
  // schedule; a random pause spreads them over it, as a user's copies are.
  std::mt19937 rng(14);
  // The fixed seed gives the folder and WebDAV runs the same sequence of pauses.
  std::uniform_int_distribution<int> phase_ms(0, 1999);
  for (int i = 0; i < clips; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(rng)));
    // Each text is unique, so a paste that still returns the previous clip can't count as this
    // one's arrival.
    const std::string text = std::string(label) + " clip " + std::to_string(i);
    if (!a->copy(text)) throw std::runtime_error("xclip could not copy");
    // The clock starts once the copy call has returned, so its cost on A is left out. B's paste
    // calls and the 5 ms sleeps between them are included, which limits the resolution.
    const auto copied = Clock::now();
    const auto deadline = copied + std::chrono::seconds(15);
    bool arrived = false;
    while (Clock::now() < deadline) {
      if (b->paste() == text) {
        arrived = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A clip that times out adds no sample: the percentiles and the printed count cover arrivals
    // only.
    if (!arrived) {
      std::printf("  %s: clip %d never arrived\n", label, i);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - copied).count());
  }
  if (ms.empty()) return;
  // The budget only scales the printed ratios; the met or missed verdict compares p95 with the
  // goal below.
  const double budget =
      std::chrono::duration<double, std::milli>(sl::kTick * sl::kPollEveryTicks + sl::kTick).count();
  const double goal =
      std::chrono::duration<double, std::milli>(sl::kTick * sl::kPollEveryTicks).count() + 100;
  const double p50 = percentile(ms, 0.50);
  const double p95 = percentile(ms, 0.95);
  std::printf("%-7s %zu clips: p50 %7.1f ms  p95 %7.1f ms  (interval + tick %.0f ms: p50 %.2fx, "
              "p95 %.2fx; goal p95 <= %.0f ms: %s)\n",
              label, ms.size(), p50, p95, budget, p50 / budget, p95 / budget, goal,
              p95 <= goal ? "met" : "missed");
}

// User plus system time of all threads in this process. RUSAGE_SELF leaves out child processes.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle(int seconds) {
  TempRoot root;
  auto a = device("0a0a0a0a", root.path / "a", folder_at(root.path / "medium"));
  a->start();
  if (!a->copy("an unchanged clipboard")) throw std::runtime_error("xclip could not copy");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // captured and settled
  // Read after the settling pause, so start-up and the first capture stay out of the figure.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  // The measured time is the divisor because a sleep can overrun: 0.3 s of CPU over 60 s gives
  // 0.5%.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::size_t listed = a->shared().history.with([](const auto& l) { return l.size(); });
  std::printf("idle    %.0f s: %.3f s of CPU = %.3f%% of one core (goal below 0.5%% on top of the "
              "ticks); recent list %zu entr%s\n",
              wall, cpu, 100 * cpu / wall, listed, listed == 1 ? "y" : "ies");
}

// Accepts only the name=value form, and the first match wins. For "--clips=20" n is 7, argv[i][7]
// is '=' and atoi reads from index 8. A matching prefix guarantees at least n characters, so index
// n is at worst the terminator. Text that isn't a number yields 0.
int flag(int argc, char** argv, const char* name, int fallback) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
  }
  return fallback;
}

// Without --only both parts run. The first --only decides alone, so an unknown part name runs
// neither.
bool wanted(int argc, char** argv, const char* part) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--only=", 7) == 0) return std::strcmp(argv[i] + 7, part) == 0;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (wanted(argc, argv, "latency")) {
      const int clips = flag(argc, argv, "--clips", 100);
      TempRoot folder;
      latency("folder", folder_at(folder.path), clips);
      tolvarine_test::Lighttpd server;
      // A server that can't start skips just this medium; the idle part still runs and the exit
      // code stays 0. A missed goal doesn't change the exit code either, only an exception does.
      if (server.ok()) {
        latency("webdav", webdav_at(server), clips);
      } else {
        std::printf("webdav  skipped: %s\n", server.error().c_str());
      }
    }
    if (wanted(argc, argv, "idle")) idle(flag(argc, argv, "--idle-seconds", 60));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync loop bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
