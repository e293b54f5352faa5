// Push latency through the running mesh: device A broadcasts one clip, and the clock runs until
// the last of its peers has it in its `on_clip` hook. 1, 2, 4 and 8 peers; clips of 1 KB, 1 MiB
// and 48 MiB. Every device is an engine of this process on 127.0.0.1, as the engine's own tests
// run them, and a push is all the mesh's own work: a worker per peer dials, runs the handshake
// and pushes; the peer's accept loop hands the connection to a worker of its own, which reads,
// caches and hands over the clip.
// The floor, measured in the same run on the same sockets: per peer a thread already waiting
// connects, makes one small round trip (a Hello's size each way) and sends the clip's bytes raw
// to a listener of its own, all peers in parallel; the clock stops when the last listener has
// read them into a fresh buffer. The mesh's cost is its time minus the floor's; the goal is
// under 2 ms for a 1 KB clip to 8 peers. The timers (sweep, fast sync) are set out of the way:
// only the push is measured.
// Two things to bear in mind reading it: all devices share this process, so the threads the
// mesh starts per connection contend for one address space (devices of their own would not);
// and every peer keeps what it received in its recent cache, so its buffers are fresh memory
// each time, where the floor's reader reuses the one it freed (on a machine whose page faults
// are dear, that alone is most of the 1 MiB gap).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/sodium.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/relstats.hpp"
#include "lan/handshake.hpp"
#include "lan/socket.hpp"
#include "mesh/engine.hpp"
#include "mesh_bench_support.hpp"

namespace {

using namespace tolvarine_core;
using namespace std::chrono_literals;
using lan::Bytes;
using lan::ByteView;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHelloBytes = 120;  // about a Hello's size
constexpr auto kArrivalWait = 60s;
constexpr double kGoalCostUs = 2000;
constexpr std::size_t kGoalBytes = 1024;
constexpr std::size_t kGoalPeers = 8;

const std::vector<std::size_t> kSizes = {1024, std::size_t{1} << 20, std::size_t{48} << 20};
const std::vector<std::size_t> kPeerCounts = {1, 2, 4, 8};

std::size_t iterations_for(std::size_t bytes) {
  if (bytes <= 1024) return 300;
  if (bytes <= (std::size_t{1} << 20)) return 60;
  return 8;
}

Bytes clip_of(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x42);
  return crypto::Key(bytes);
}

lan::IpAddr loopback() {
  return lan::IpAddr::v4({127, 0, 0, 1});
}

std::string peer_id(std::size_t i) {
  char id[9];
  std::snprintf(id, sizeof id, "%08zx", 0xb0 + i);
  return id;
}

// A parsing clip name of `device`, distinct per `n`.
std::string clip_name(const std::string& device, std::uint64_t n) {
  return format::ClipName{1'700'000'000'000 + n, device, "00ab"}.to_filename();
}

// How many of the awaited things have happened; a waiter is woken by each, never polls.
class Tally {
 public:
  // Counts from now on only `key` (anything, when empty).
  void reset(std::string key = {}) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    count_ = 0;
  }
  void note(std::string_view key = {}) {
    {
      std::lock_guard lock(mu_);
      if (!key_.empty() && key != key_) return;
      if (count_++ == 0) first_ = Clock::now();
    }
    changed_.notify_all();
  }
  // When the first of them happened (after a wait that saw it).
  Clock::time_point first() {
    std::lock_guard lock(mu_);
    return first_;
  }
  bool wait_for(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string key_;
  std::size_t count_ = 0;
  Clock::time_point first_;
};

// A device that owns nothing: arrivals and A's deliveries go to the tallies, a failure's log
// line is kept for the error message.
class BenchHooks final : public tolvarine_bench::QuietHooks {
 public:
  BenchHooks(std::shared_ptr<Tally> clips, std::shared_ptr<Tally> deliveries)
      : clips_(std::move(clips)), deliveries_(std::move(deliveries)) {}

  std::string last_failure() const {
    std::lock_guard lock(mu_);
    return last_failure_;
  }

  // The bytes are dropped only after the waiter has been woken, as ingestion would take them.
  void on_clip(std::string name, mesh::SharedBytes) override {
    if (clips_) clips_->note(name);
  }
  void log(std::string_view line) override {
    if (line.find("failed") == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    last_failure_ = std::string(line);
  }
  // Called once a push is acknowledged and marked delivered.
  void record_usage(std::string_view, std::string_view, std::string_view direction,
                    std::uint64_t) override {
    if (deliveries_ && direction == "out") deliveries_->note();
  }

 private:
  std::shared_ptr<Tally> clips_;
  std::shared_ptr<Tally> deliveries_;
  mutable std::mutex mu_;
  std::string last_failure_;
};

struct Device {
  std::string id;
  std::shared_ptr<BenchHooks> hooks;
  relstats::Counters counters;
  std::optional<mesh::MeshHandle> mesh;

  ~Device() {
    if (mesh) mesh->shutdown();
  }
};

std::unique_ptr<Device> start_device(std::string id, std::vector<std::string> trusted,
                                     std::shared_ptr<BenchHooks> hooks) {
  auto d = std::make_unique<Device>();
  d->id = id;
  d->hooks = std::move(hooks);
  mesh::MeshConfig config;
  config.device_id = std::move(id);
  config.device_name = "Device " + config.device_id;
  config.port = 0;
  config.bind_ip = loopback();
  config.trusted = std::move(trusted);
  config.sweep_period = std::chrono::hours(1);
  config.fast_sync_period = std::chrono::hours(1);
  auto started = mesh::MeshHandle::start(
      std::move(config), lan::derive_auth_key(vault_key()), d->hooks,
      mesh::MeshWorld{base::system_clock(), base::system_random(), d->counters});
  if (!started) return nullptr;
  d->mesh.emplace(std::move(*started));
  return d;
}

double median_us(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  return seconds[(seconds.size() - 1) / 2] * 1e6;
}

// Per-iteration times as counters: the mean alone hides a slow tail. `first` is when the first
// peer had it: what lies between that and the last is the fan-out's cost.
void report_spread(benchmark::State& state, std::vector<double> seconds,
                   const std::vector<double>& first = {}) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double q) {
    return seconds[static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1))] * 1e6;
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["max_us"] = seconds.back() * 1e6;
  if (!first.empty()) state.counters["first_p50_us"] = median_us(first);
}

std::atomic<std::uint64_t> next_clip{0};

void mesh_push(benchmark::State& state, std::size_t size, std::size_t peers) {
  auto clips = std::make_shared<Tally>();
  auto deliveries = std::make_shared<Tally>();
  const std::string a_id = "0000000a";
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < peers; ++i) ids.push_back(peer_id(i));
  auto a = start_device(a_id, ids, std::make_shared<BenchHooks>(nullptr, deliveries));
  std::vector<std::unique_ptr<Device>> others;
  for (const std::string& id : ids) {
    others.push_back(start_device(id, {a_id}, std::make_shared<BenchHooks>(clips, nullptr)));
    if (!others.back()) break;
  }
  if (!a || others.size() != peers || !others.back()) {
    state.SkipWithError("a mesh did not start");
    return;
  }
  for (const auto& d : others) {
    a->mesh->add_peer(d->id, "Device " + d->id, {loopback()}, d->mesh->port());
  }

  const Bytes clip = clip_of(size);
  // The time from the broadcast to the last arrival; waits (untimed) for A to have every
  // acknowledgement too, so that no push overlaps the next.
  std::vector<double> first;
  const auto push = [&](Bytes bytes) -> std::optional<double> {
    const std::string name = clip_name(a_id, next_clip.fetch_add(1));
    clips->reset(name);
    deliveries->reset();
    const auto t0 = Clock::now();
    a->mesh->broadcast(name, std::move(bytes));
    if (!clips->wait_for(peers, kArrivalWait)) return std::nullopt;
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    first.push_back(std::chrono::duration<double>(clips->first() - t0).count());
    if (!deliveries->wait_for(peers, kArrivalWait)) return std::nullopt;
    return took;
  };
  const auto failure = [&] {
    std::string why = a->hooks->last_failure();
    for (const auto& d : others) {
      if (why.empty()) why = d->hooks->last_failure();
    }
    return "push did not arrive" + (why.empty() ? std::string() : ": " + why);
  };

  // One untimed push first: the first connections and buffers cost more than the rest.
  if (!push(clip)) {
    state.SkipWithError(failure().c_str());
    return;
  }
  first.clear();
  std::vector<double> seconds;
  for (auto _ : state) {
    Bytes bytes = clip;  // the copy broadcast takes over is the caller's, not the mesh's
    const auto took = push(std::move(bytes));
    if (!took) {
      state.SkipWithError(failure().c_str());
      break;
    }
    state.SetIterationTime(*took);
    seconds.push_back(*took);
  }
  report_spread(state, std::move(seconds), first);
}

// The floor's receiving side for one peer: a listener of its own, answering one connection at a
// time: the small frame echoed, then the clip read into a fresh buffer.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<Tally> arrivals) : arrivals_(std::move(arrivals)) {
    auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
    if (!listener) return;
    auto at = listener->local_addr();
    if (!at) return;
    port_ = at->port();
    thread_ = std::thread([this, l = std::move(*listener)]() mutable { serve(l); });
  }
  ~RawPeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ready() const { return thread_.joinable(); }
  std::uint16_t port() const { return port_; }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  void serve(lan::TcpListener& listener) {
    while (!stop_.load()) {
      // The mesh's accept loop waits the same way: a poll with a bound, woken by the connect.
      auto accepted = listener.accept_within(50ms);
      if (!accepted || !*accepted) continue;
      lan::TcpStream stream = std::move(**accepted);
      if (!answer(stream)) failures_.fetch_add(1);
    }
  }
  bool answer(lan::TcpStream& stream) {
    std::array<std::uint8_t, kHelloBytes> hello{};
    if (!stream.read_exact(hello) || !stream.write_all(hello)) return false;
    std::array<std::uint8_t, 4> length{};
    if (!stream.read_exact(length)) return false;
    const std::size_t size = std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                             std::size_t{length[2]} << 8 | std::size_t{length[3]};
    Bytes clip(size);
    if (!stream.read_exact(clip)) return false;
    arrivals_->note();
    return true;
  }

  std::shared_ptr<Tally> arrivals_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> failures_{0};
  std::thread thread_;
};

// The floor's sending side: one thread per peer, started before the clock, each making one
// connection per round when told to.
class RawSenders {
 public:
  RawSenders(const Bytes& clip, const std::vector<std::uint16_t>& ports) : clip_(clip) {
    for (const std::uint16_t port : ports) {
      threads_.emplace_back([this, port] { run(port); });
    }
  }
  ~RawSenders() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    go_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  RawSenders(const RawSenders&) = delete;
  RawSenders& operator=(const RawSenders&) = delete;

  void start_round() {
    done_.reset();
    {
      std::lock_guard lock(mu_);
      ++round_;
    }
    go_.notify_all();
  }
  bool wait_round(std::chrono::seconds timeout) { return done_.wait_for(threads_.size(), timeout); }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  void run(std::uint16_t port) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        go_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      if (!send_once(port)) failures_.fetch_add(1);
      done_.note();
    }
  }
  bool send_once(std::uint16_t port) {
    auto stream = lan::TcpStream::connect(lan::SocketAddr::loopback_v4(port), 1500ms);
    if (!stream) return false;
    std::array<std::uint8_t, kHelloBytes> hello{};
    hello.fill('h');
    if (!stream->write_all(hello) || !stream->read_exact(hello)) return false;
    const auto size = static_cast<std::uint32_t>(clip_.size());
    const std::array<std::uint8_t, 4> length = {
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    const ByteView parts[] = {ByteView(length), ByteView(clip_)};
    return static_cast<bool>(stream->write_all_vectored(parts));
  }

  const Bytes& clip_;
  std::mutex mu_;
  std::condition_variable go_;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  Tally done_;
  std::atomic<std::uint64_t> failures_{0};
  std::vector<std::thread> threads_;  // last: they use everything above
};

void floor_push(benchmark::State& state, std::size_t size, std::size_t peers) {
  auto arrivals = std::make_shared<Tally>();
  std::vector<std::unique_ptr<RawPeer>> listeners;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < peers; ++i) {
    listeners.push_back(std::make_unique<RawPeer>(arrivals));
    if (!listeners.back()->ready()) {
      state.SkipWithError("no listener");
      return;
    }
    ports.push_back(listeners.back()->port());
  }
  const Bytes clip = clip_of(size);
  RawSenders senders(clip, ports);
  std::vector<double> first;
  const auto round = [&]() -> std::optional<double> {
    arrivals->reset();
    const auto t0 = Clock::now();
    senders.start_round();
    if (!arrivals->wait_for(peers, kArrivalWait)) return std::nullopt;
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    first.push_back(std::chrono::duration<double>(arrivals->first() - t0).count());
    if (!senders.wait_round(kArrivalWait)) return std::nullopt;
    return took;
  };
  if (!round()) {
    state.SkipWithError("raw round failed");
    return;
  }
  first.clear();
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto took = round();
    if (!took) {
      state.SkipWithError("raw round failed");
      break;
    }
    state.SetIterationTime(*took);
    seconds.push_back(*took);
  }
  std::uint64_t failed = senders.failures();
  for (const auto& l : listeners) failed += l->failures();
  state.counters["failures"] = static_cast<double>(failed);
  report_spread(state, std::move(seconds), first);
}

std::string size_label(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KB";
}

std::string bench_name(const char* family, std::size_t size, std::size_t peers) {
  return std::string(family) + "/" + std::to_string(size) + "/" + std::to_string(peers);
}

// Keeps the console table and remembers each run's mean and median for the summary.
class CostReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Figures& f = figures_[run.run_name.function_name];
      f.mean_us = run.GetAdjustedRealTime();
      if (const auto p50 = run.counters.find("p50_us"); p50 != run.counters.end()) {
        f.p50_us = p50->second.value;
      }
      if (const auto first = run.counters.find("first_p50_us"); first != run.counters.end()) {
        f.first_us = first->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    std::printf("\n%-7s %5s %11s %11s %11s %7s %11s %11s %11s %11s\n", "clip", "peers", "mesh us",
                "floor us", "cost us", "ratio", "p50 mesh", "p50 cost", "1st mesh", "1st floor");
    std::optional<double> goal_cost;
    for (const std::size_t size : kSizes) {
      for (const std::size_t peers : kPeerCounts) {
        const auto m = figures_.find(bench_name("BM_MeshPush", size, peers));
        const auto f = figures_.find(bench_name("BM_FloorPush", size, peers));
        if (m == figures_.end() || f == figures_.end()) continue;
        const double cost = m->second.mean_us - f->second.mean_us;
        if (size == kGoalBytes && peers == kGoalPeers) goal_cost = cost;
        std::printf("%-7s %5zu %11.1f %11.1f %11.1f %7.2f %11.1f %11.1f %11.1f %11.1f\n",
                    size_label(size).c_str(), peers, m->second.mean_us, f->second.mean_us, cost,
                    m->second.mean_us / f->second.mean_us, m->second.p50_us,
                    m->second.p50_us - f->second.p50_us, m->second.first_us, f->second.first_us);
      }
    }
    std::printf(
        "(cost = mesh - floor, means; ratio = mesh / floor; 1st = median until the first peer "
        "has it)\n");
    if (!goal_cost) {
      std::printf("goal (1 KB to 8 peers, cost < %.0f us): not measured\n", kGoalCostUs);
      return;
    }
    std::printf("goal (1 KB to 8 peers, cost < %.0f us): %.1f us, %s\n", kGoalCostUs, *goal_cost,
                *goal_cost < kGoalCostUs ? "met" : "NOT met");
  }

 private:
  struct Figures {
    double mean_us = 0;
    double p50_us = 0;
    double first_us = 0;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!base::ensure_sodium()) return 1;
  // Floor and mesh side by side for each shape, so that both meet the same machine.
  for (const std::size_t size : kSizes) {
    for (const std::size_t peers : kPeerCounts) {
      const auto iterations = static_cast<benchmark::IterationCount>(iterations_for(size));
      benchmark::RegisterBenchmark(bench_name("BM_FloorPush", size, peers).c_str(), floor_push,
                                   size, peers)
          ->Iterations(iterations)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(bench_name("BM_MeshPush", size, peers).c_str(), mesh_push, size,
                                   peers)
          ->Iterations(iterations)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
