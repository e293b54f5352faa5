// What the transfers service costs while nothing is sent: one device linked to an account, 200
// finished transfers in its list, the service started as the application starts it (the offer
// poll every 5 s against a service that answers, the supervisor every 3 s), then left alone.
// The stand-in service runs in a child process, so that only the device's own work is counted:
// this process's CPU time (CLOCK_PROCESS_CPUTIME_ID) over the window, as % of one core, with each
// thread's share (/proc/self/task/*/schedstat) and the requests the service was sent.
// Goal: under 0.1 % of a core.
//
//   bench_transfers_idle [idle seconds] [warm-up seconds]   (default 30 and 6)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/account_standin.hpp"
#include "transfers_bench_support.hpp"

namespace {

using namespace tolvarine_bench::transfers;
using namespace std::chrono_literals;

constexpr double kGoalPercent = 0.1;
constexpr int kRows = 200;

void write_text(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) die("pipe write");
    at += static_cast<std::size_t>(n);
  }
}

// One line, without its newline; none at the pipe's end.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return out.empty() ? std::nullopt : std::optional<std::string>(out);
    if (c == '\n') return out;
    out.push_back(c);
  }
}

// The stand-in in a child made before this process has any thread: it reports its address,
// then answers each request line with the requests it was sent since the last one, by path.
struct StandinChild {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string base_url;

  static StandinChild start(const std::vector<std::string>& emails) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      {
        tolvarine_test::AccountStandin svc;
        for (const auto& e : emails) svc.add_verified_account(e, "a password");
        write_text(up[1], svc.base_url() + "\n");
        while (read_line(down[0])) {
          std::map<std::string, int> by_path;
          for (const auto& r : svc.recorded()) ++by_path[r.target];
          svc.clear_recorded();
          std::string line;
          for (const auto& [path, n] : by_path) line += path + "=" + std::to_string(n) + " ";
          write_text(up[1], line + "\n");
        }
      }
      std::_Exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    StandinChild c;
    c.pid = pid;
    c.to = down[1];
    c.from = up[0];
    auto url = read_line(c.from);
    if (!url) die("the stand-in did not start");
    c.base_url = *url;
    return c;
  }
  std::string requests() {
    write_text(to, "requests\n");
    return read_line(from).value_or("");
  }
  void stop() {
    ::close(to);
    ::close(from);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::int64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct ThreadCpu {
  std::string name;
  std::int64_t ns = 0;
};

// Every thread of this process by id: its name and the time it ran (ns).
std::map<std::string, ThreadCpu> threads_now() {
  std::map<std::string, ThreadCpu> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    ThreadCpu t;
    std::ifstream(e.path() / "comm") >> t.name;
    std::ifstream(e.path() / "schedstat") >> t.ns;
    out.emplace(e.path().filename().string(), t);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int warm_s = argc > 2 ? std::max(0, std::atoi(argv[2])) : 6;
  StandinChild standin = StandinChild::start({"ann@example.org", "ben@example.org"});
  {
    Scratch dir(fs::temp_directory_path());
    Device ann(DeviceOptions{standin.base_url,
                             "ann@example.org",
                             "a password",
                             "ann-laptop",
                             dir.path / "ann",
                             {},
                             xfer::TransfersWorld{}.accept_pause});
    // The history a device that has been used for a while shows.
    const std::string_view statuses[] = {xfer::kComplete, xfer::kComplete, xfer::kDeclined,
                                         xfer::kCanceled, xfer::kError};
    const auto now_ms = tolvarine_core::base::system_clock().now_ms();
    for (int i = 0; i < kRows; ++i) {
      xfer::FilesendTransfer t;
      t.transfer_id = "history-" + std::to_string(i);
      t.direction = std::string(i % 2 == 0 ? xfer::kSend : xfer::kReceive);
      t.peer_email = "ben@example.org";
      t.filename = "file-" + std::to_string(i) + ".bin";
      t.status = std::string(statuses[i % 5]);
      t.updated_at = now_ms - static_cast<std::uint64_t>(kRows - i) * 60'000;
      t.bytes = 1'000'000;
      t.transport = "relay";
      ann.service().list().upsert(std::move(t));
    }
    if (ann.service().list().snapshot().size() != kRows) die("the list does not hold the rows");
    const auto before_start = threads_now();
    if (auto started = ann.service().start(); !started) die("start: " + started.error().text());
    // The service's threads by their ids, which follow the order start() made them in.
    std::map<std::string, std::string> role = {{std::to_string(::getpid()), "main (this bench)"}};
    std::vector<long> made;
    for (const auto& [tid, t] : threads_now()) {
      if (!before_start.contains(tid)) made.push_back(std::stol(tid));
    }
    std::sort(made.begin(), made.end());
    if (made.size() == 2) {
      role[std::to_string(made[0])] = "supervisor";
      role[std::to_string(made[1])] = "offer poll";
    }

    // The first poll comes about 5 s after the start; the window begins after it.
    std::this_thread::sleep_for(std::chrono::seconds(warm_s));
    standin.requests();
    const auto threads0 = threads_now();
    const std::int64_t cpu0 = process_cpu_ns();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const std::int64_t cpu1 = process_cpu_ns();
    const double wall = seconds_between(t0, Clock::now());
    const auto threads1 = threads_now();
    const std::string seen = standin.requests();
    const auto status = ann.service().poll_status();
    ann.service().stop();

    const double cpu_ms = double(cpu1 - cpu0) / 1e6;
    const double percent = cpu_ms / (wall * 1e3) * 100;
    std::printf("transfers service idle for %.1f s after a %d s warm-up, %d rows in its list\n",
                wall, warm_s, kRows);
    std::printf("  cpu %.2f ms = %.4f %% of a core; goal under %.1f %%: %s\n", cpu_ms, percent,
                kGoalPercent, percent < kGoalPercent ? "met" : "NOT met");
    std::int64_t listed = 0;
    for (const auto& [tid, after] : threads1) {
      const auto before = threads0.find(tid);
      const std::int64_t ran = after.ns - (before == threads0.end() ? 0 : before->second.ns);
      listed += ran;
      const auto named = role.find(tid);
      const std::string name = named != role.end() ? named->second : "other " + after.name;
      if (ran > 0) std::printf("    %-24s %8.3f ms\n", name.c_str(), double(ran) / 1e6);
    }
    std::printf("    %-24s %8.3f ms\n", "threads that ended",
                std::max<double>(0, double(cpu1 - cpu0 - listed) / 1e6));
    std::printf("  requests the service was sent in the window: %s\n", seen.c_str());
    std::printf("  poll failures in a row at the end: %u\n", status.failed_attempts);
  }
  standin.stop();
  return 0;
}
