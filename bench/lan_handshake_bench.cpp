// LAN handshakes over loopback TCP against the floor every connection pays anyway: a bare TCP
// connect, one small frame each way, and the close. The handshake takes three frames (one and a
// half round trips), two HMACs a side, two nonces and, at version 13, the session key schedule.
// Its own cost is the handshake connection's time minus the bare one's; the goal is under 1 ms.
// Both ends run in this process, the answering side on a thread of its own; pinned to one core
// (`taskset -c 2 bench_lan_handshake`) the handshakes per second are what one core does for both
// ends. Measured here so: bare 120 us, handshake 168 us at 12 and 194 us at 13 (own 49/75 us).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/sodium.hpp"
#include "base/thread.hpp"
#include "lan/handshake.hpp"
#include "lan/pre_auth.hpp"
#include "lan/socket.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::lan;
using namespace std::chrono_literals;

LanAuthKey bench_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x5a);
  return derive_auth_key(crypto::Key(bytes));
}

enum class Answer { Echo, Handshake };

Result<void> echo(FrameChannel& channel) {
  TVR_TRY(const Bytes frame, channel.read_frame_capped(kPreAuthFrameCap));
  return channel.write_frame(frame);
}

// Answers every connection on 127.0.0.1 until destroyed: an echo of one frame, or the handshake.
class Server {
 public:
  Server(Answer answer, std::uint32_t version) : key_(bench_key()) {
    auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
    if (!listener) return;
    port_ = listener->local_addr()->port();
    auto thread = base::spawn_guarded(
        "bench answer",
        [this, answer, version, l = std::move(*listener)](const base::StopSignal& stop) mutable {
          while (!stop.stopped()) {
            auto accepted = l.accept_within(50ms);
            if (!accepted || !*accepted) continue;
            TcpStream stream = std::move(**accepted);
            FrameChannel channel(stream);
            const bool answered = answer == Answer::Echo ? echo(channel).has_value()
                                                         : accept_pre_auth_or_handshake(
                                                               channel, key_, "desk-1", "Desk",
                                                               base::system_random(), {version})
                                                               .has_value();
            if (!answered) failures_.fetch_add(1);
          }
        });
    if (thread) thread_ = std::move(*thread);
  }
  bool ready() const { return port_ != 0 && thread_.joinable(); }
  std::uint16_t port() const { return port_; }
  const LanAuthKey& key() const { return key_; }
  // Connections the answering side could not finish (none in a sound run).
  double failures() const { return static_cast<double>(failures_.load()); }

 private:
  LanAuthKey key_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> failures_{0};
  base::ThreadHandle thread_;  // last: joined before the rest goes
};

void BM_BareConnectRoundTrip(benchmark::State& state) {
  Server server(Answer::Echo, kLanProtocolVersion);
  if (!server.ready()) {
    state.SkipWithError("no listener");
    return;
  }
  const std::string hello(120, 'h');  // about a Hello's size
  for (auto _ : state) {
    auto stream = TcpStream::connect(SocketAddr::loopback_v4(server.port()), 1500ms);
    if (!stream) {
      state.SkipWithError("connect failed");
      break;
    }
    FrameChannel channel(*stream);
    auto echoed = [&]() -> Result<Bytes> {
      TVR_TRY_VOID(channel.write_frame(crypto::as_bytes(hello)));
      return channel.read_frame_capped(kPreAuthFrameCap);
    }();
    if (!echoed) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["answer_failures"] = server.failures();
}

void BM_Handshake(benchmark::State& state) {
  const auto version = static_cast<std::uint32_t>(state.range(0));
  Server server(Answer::Handshake, version);
  if (!server.ready()) {
    state.SkipWithError("no listener");
    return;
  }
  for (auto _ : state) {
    auto stream = TcpStream::connect(SocketAddr::loopback_v4(server.port()), 1500ms);
    if (!stream) {
      state.SkipWithError("connect failed");
      break;
    }
    FrameChannel channel(*stream);
    auto peer = initiator_handshake(channel, server.key(), "laptop-1", "Laptop", "desk-1",
                                    base::system_random(), {version});
    if (!peer) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(peer->version);
  }
  state.counters["answer_failures"] = server.failures();
}

BENCHMARK(BM_BareConnectRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Handshake)->Arg(12)->Arg(13)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the console table and remembers each run's time per iteration for the summary.
class CostReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        micros_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const auto bare = micros_.find("BM_BareConnectRoundTrip/real_time");
    if (bare == micros_.end()) return;
    std::printf("\n%-8s %14s %12s %12s %14s %s\n", "version", "handshake us", "bare us", "own us",
                "handshakes/s", "(own = handshake - bare; goal < 1000 us)");
    bool met = true;
    for (const char* v : {"12", "13"}) {
      const auto hs = micros_.find(std::string("BM_Handshake/") + v + "/real_time");
      if (hs == micros_.end()) continue;
      const double own = hs->second - bare->second;
      if (own >= 1000.0) met = false;
      std::printf("%-8s %14.1f %12.1f %12.1f %14.0f\n", v, hs->second, bare->second, own,
                  1e6 / hs->second);
    }
    std::printf("goal %s\n", met ? "met" : "NOT met");
  }

 private:
  std::map<std::string, double> micros_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!base::ensure_sodium()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
