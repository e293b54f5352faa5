// What an idle mesh costs each device: 2, 4 and 8 devices, each a process of its own as devices
// are, all trusting and knowing one another, left alone for the measured window after a warm-up
// (and first one device alone, for what its timers cost with no peer at all).
// Nothing is broadcast; what runs is the timers: every second each device's fast sync visits
// every peer (a connection, the handshake, a version-vector exchange, a worker on each side), so
// the churn grows with the peers. Read from outside, per device: CPU (utime + stime from
// /proc/<pid>/stat, as % of one core; getrusage beside it, finer than the clock ticks), the
// connections per second it answered and its visits that reached a peer (counted by its hooks),
// and its threads (/proc/<pid>/status, sampled). Goal: 8 devices under 1 % of a core each.
//
//   bench_mesh_idle [idle seconds] [warm-up seconds]   (default 10 and 3)
//
// Device i listens on 127.0.0.(11+i) on a port the system picks, tells it to the parent through a
// pipe and is told the others', which it then learns as discovery would tell it. The sweep (every
// 22.5 to 30 s) adds one visit per peer in about 26 s to fast sync's 26, of a few connections;
// a window of 30 s or more takes it in.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/sodium.hpp"
#include "foundation/relstats.hpp"
#include "lan/handshake.hpp"
#include "mesh/engine.hpp"
#include "mesh_bench_support.hpp"
#include "support/launcher.hpp"

namespace {

using tolvarine_bench::load_average;
using tolvarine_bench::read_full;
using tolvarine_bench::read_text;
using tolvarine_bench::write_full;

using namespace tolvarine_core;
using namespace std::chrono_literals;
using lan::Bytes;
using Clock = std::chrono::steady_clock;

constexpr double kGoalCpuPercent = 1.0;
constexpr std::size_t kGoalDevices = 8;
constexpr auto kThreadSampleEvery = 100ms;
// One device alone first: what its timers cost with no peer to visit.
const std::vector<std::size_t> kDeviceCounts = {1, 2, 4, 8};

crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x42);
  return crypto::Key(bytes);
}

std::string device_id(std::size_t i) {
  char id[9];
  std::snprintf(id, sizeof id, "%08zx", 0xd0 + i);
  return id;
}

lan::IpAddr device_ip(std::size_t i) {
  return lan::IpAddr::v4({127, 0, 0, static_cast<std::uint8_t>(11 + i)});
}

// ---- Pipes between the parent and its devices ----

// A device's answer to 'r': what its hooks counted so far. Raw bytes over the pipe, as both ends
// are this binary.
struct Report {
  std::uint64_t inbound = 0;   // connections that passed the handshake here (on_peer_present)
  std::uint64_t outbound = 0;  // visits that reached a peer (on_address_reached): one per visit,
                               // however many connections a sweep visit opens
  std::uint64_t dial_failures = 0;
  std::uint64_t failure_lines = 0;  // log lines reporting a failure
  std::uint64_t cpu_us = 0;         // getrusage, the whole process
};
static_assert(std::is_trivially_copyable_v<Report>);

constexpr char kReportCommand = 'r';
constexpr char kQuitCommand = 'q';

// ---- One device ----

// A device with nothing of its own: an empty version vector, no clips, no usage rows. Counts
// connections and failures; the first few failure lines go to stderr.
class IdleHooks final : public tolvarine_bench::QuietHooks {
 public:
  explicit IdleHooks(std::string id) : id_(std::move(id)) {}

  std::atomic<std::uint64_t> inbound{0};
  std::atomic<std::uint64_t> outbound{0};
  std::atomic<std::uint64_t> failure_lines{0};

  void log(std::string_view line) override {
    if (line.find("failed") == std::string_view::npos) return;
    if (failure_lines.fetch_add(1) < 3) {
      std::fprintf(stderr, "[%s] %.*s\n", id_.c_str(), static_cast<int>(line.size()), line.data());
    }
  }
  void on_peer_present(std::string_view) override { inbound.fetch_add(1); }
  void on_address_reached(std::string_view, std::string_view, const lan::SocketAddr&) override {
    outbound.fetch_add(1);
  }

 private:
  std::string id_;
};

std::uint64_t own_cpu_us() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto us = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The body of device `index` of `count`: starts its mesh, tells the parent its port, learns the
// others' and answers the parent's commands until told to stop (or the parent is gone).
int run_device(std::size_t index, std::size_t count, int from_parent, int to_parent) {
  if (!base::ensure_sodium()) return 1;
  const std::string id = device_id(index);
  std::vector<std::string> trusted;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != index) trusted.push_back(device_id(i));
  }
  auto hooks = std::make_shared<IdleHooks>(id);
  relstats::Counters counters;
  mesh::MeshConfig config;
  config.device_id = id;
  config.device_name = "Device " + id;
  config.port = 0;
  config.bind_ip = device_ip(index);
  config.trusted = trusted;
  auto started = mesh::MeshHandle::start(
      std::move(config), lan::derive_auth_key(vault_key()), hooks,
      mesh::MeshWorld{base::system_clock(), base::system_random(), counters});
  const std::uint16_t port = started ? started->port() : 0;
  if (!write_full(to_parent, &port, sizeof port) || !started) return 1;
  mesh::MeshHandle mesh = std::move(*started);

  std::vector<std::uint16_t> ports(count);
  if (!read_full(from_parent, ports.data(), ports.size() * sizeof(std::uint16_t))) return 1;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != index) mesh.add_peer(device_id(i), "Device " + device_id(i), {device_ip(i)}, ports[i]);
  }
  for (char command = 0; read_full(from_parent, &command, 1) && command == kReportCommand;) {
    Report report;
    report.inbound = hooks->inbound.load();
    report.outbound = hooks->outbound.load();
    report.dial_failures = counters.value(relstats::Counter::dial_failures);
    report.failure_lines = hooks->failure_lines.load();
    report.cpu_us = own_cpu_us();
    if (!write_full(to_parent, &report, sizeof report)) break;
  }
  mesh.shutdown();
  return 0;
}

// ---- The parent: starts the devices and reads them from outside ----

// utime + stime in clock ticks, threads that ended included.
std::optional<long long> cpu_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime.
  const char* at = stat.c_str() + close + 2;
  for (int i = 0; i < 11 && at != nullptr; ++i) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  if (at == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long utime = std::strtoll(at, &end, 10);
  if (end == at) return std::nullopt;
  const long long stime = std::strtoll(end, nullptr, 10);
  return utime + stime;
}

std::optional<int> thread_count(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:");
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(status.c_str() + at + 9);
}

struct Device {
  tolvarine_test::Child process;
  int to = -1;    // commands
  int from = -1;  // answers
};

struct Threads {
  int min = 0;
  int max = 0;
  double sum = 0;
  int samples = 0;
  void add(int n) {
    min = samples == 0 ? n : std::min(min, n);
    max = samples == 0 ? n : std::max(max, n);
    sum += n;
    ++samples;
  }
  double mean() const { return samples == 0 ? 0 : sum / samples; }
};

void stop_children(std::vector<Device>& children) {
  for (Device& c : children) {
    if (c.to >= 0) {
      (void)write_full(c.to, &kQuitCommand, 1);
      ::close(c.to);
    }
    if (c.from >= 0) ::close(c.from);
  }
  for (Device& c : children) c.process.wait();
  children.clear();
}

std::optional<Report> ask(const Device& c) {
  Report report;
  if (!write_full(c.to, &kReportCommand, 1) || !read_full(c.from, &report, sizeof report)) {
    return std::nullopt;
  }
  return report;
}

struct MeshResult {
  std::size_t devices = 0;
  double mean_cpu = 0;
  double max_cpu = 0;
  bool measured = false;
};

// Forks `count` devices, lets them warm up, measures `idle`, stops them.
MeshResult measure_mesh(std::size_t count, std::chrono::milliseconds warm_up,
                        std::chrono::milliseconds idle) {
  MeshResult result;
  result.devices = count;
  std::vector<Device> children;
  std::fflush(nullptr);  // or each child would print what is still buffered once more
  for (std::size_t i = 0; i < count; ++i) {
    int to[2];
    int from[2];
    if (::pipe(to) != 0) break;
    if (::pipe(from) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      break;
    }
    // Before any thread of this process exists: the child is a clean copy.
    auto process = tolvarine_test::Child::fork_run([&] {
      ::close(to[1]);
      ::close(from[0]);
      for (const Device& c : children) {
        ::close(c.to);
        ::close(c.from);
      }
      const int rc = run_device(i, count, to[0], from[1]);
      std::fflush(nullptr);
      return rc;
    });
    ::close(to[0]);
    ::close(from[1]);
    if (!process) {
      ::close(to[1]);
      ::close(from[0]);
      break;
    }
    children.push_back(Device{std::move(process), to[1], from[0]});
  }
  if (children.size() != count) {
    std::fprintf(stderr, "could not start %zu devices\n", count);
    stop_children(children);
    return result;
  }
  std::vector<std::uint16_t> ports;
  for (const Device& c : children) {
    std::uint16_t port = 0;
    if (!read_full(c.from, &port, sizeof port) || port == 0) {
      std::fprintf(stderr, "a device did not start its mesh\n");
      stop_children(children);
      return result;
    }
    ports.push_back(port);
  }
  for (const Device& c : children) {
    (void)write_full(c.to, ports.data(), ports.size() * sizeof(std::uint16_t));
  }

  std::this_thread::sleep_for(warm_up);
  std::vector<long long> ticks_before;
  std::vector<Report> before;
  for (const Device& c : children) {
    ticks_before.push_back(cpu_ticks(c.process.pid()).value_or(0));
    before.push_back(ask(c).value_or(Report{}));
  }
  const auto t0 = Clock::now();
  std::vector<Threads> threads(count);
  for (auto next = t0; next < t0 + idle; next += kThreadSampleEvery) {
    std::this_thread::sleep_until(next);
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto n = thread_count(children[i].process.pid())) threads[i].add(*n);
    }
  }
  std::this_thread::sleep_until(t0 + idle);
  std::vector<long long> ticks_after;
  std::vector<Report> after;
  for (const Device& c : children) {
    ticks_after.push_back(cpu_ticks(c.process.pid()).value_or(0));
    after.push_back(ask(c).value_or(Report{}));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop_children(children);

  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("\n%zu devices, idle %.1f s after %.1f s warm-up (load %s)\n", count, seconds,
              std::chrono::duration<double>(warm_up).count(), load_average().c_str());
  std::printf("%-9s %-11s %7s %9s %7s %9s %15s %9s\n", "device", "address", "cpu %", "rusage %",
              "in/s", "visits/s", "threads min/avg/max", "failures");
  double sum = 0;
  double answered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double cpu =
        static_cast<double>(ticks_after[i] - ticks_before[i]) * tick / seconds * 100.0;
    const double rusage_cpu =
        static_cast<double>(after[i].cpu_us - before[i].cpu_us) / 1e6 / seconds * 100.0;
    const double in = static_cast<double>(after[i].inbound - before[i].inbound) / seconds;
    const double out = static_cast<double>(after[i].outbound - before[i].outbound) / seconds;
    const auto failures = (after[i].dial_failures - before[i].dial_failures) +
                          (after[i].failure_lines - before[i].failure_lines);
    std::printf("%-9s %-11s %7.2f %9.2f %7.1f %9.1f %5d/%4.1f/%3d %9llu\n", device_id(i).c_str(),
                device_ip(i).to_string().c_str(), cpu, rusage_cpu, in, out, threads[i].min,
                threads[i].mean(), threads[i].max, static_cast<unsigned long long>(failures));
    sum += cpu;
    answered += in;
    result.max_cpu = std::max(result.max_cpu, cpu);
  }
  // Every connection is answered by exactly one device: their sum is the mesh's, and each device
  // makes about as many as it answers.
  std::printf("connections: %.1f/s in the mesh, %.1f/s per device each way\n", answered,
              answered / static_cast<double>(count));
  result.mean_cpu = sum / static_cast<double>(count);
  result.measured = true;
  return result;
}

std::optional<double> seconds_arg(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  double idle_s = 10;
  double warm_s = 3;
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [idle seconds] [warm-up seconds]\n", argv[0]);
    return 2;
  }
  if (argc > 1) {
    const auto v = seconds_arg(argv[1]);
    if (!v) return 2;
    idle_s = *v;
  }
  if (argc > 2) {
    const auto v = seconds_arg(argv[2]);
    if (!v) return 2;
    warm_s = *v;
  }
  const auto ms = [](double s) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
  };
  std::vector<MeshResult> results;
  for (const std::size_t count : kDeviceCounts) {
    results.push_back(measure_mesh(count, ms(warm_s), ms(idle_s)));
  }
  std::printf("\n%-8s %16s %15s\n", "devices", "mean cpu %/dev", "max cpu %/dev");
  std::optional<double> goal_max;
  for (const MeshResult& r : results) {
    if (!r.measured) {
      std::printf("%-8zu %16s %15s\n", r.devices, "-", "-");
      continue;
    }
    std::printf("%-8zu %16.2f %15.2f\n", r.devices, r.mean_cpu, r.max_cpu);
    if (r.devices == kGoalDevices) goal_max = r.max_cpu;
  }
  if (!goal_max) {
    std::printf("goal (8 devices, each < %.0f %% of a core): not measured\n", kGoalCpuPercent);
    return 1;
  }
  std::printf("goal (8 devices, each < %.0f %% of a core): busiest %.3f %%, %s\n", kGoalCpuPercent,
              *goal_max, *goal_max < kGoalCpuPercent ? "met" : "NOT met");
  return 0;
}
