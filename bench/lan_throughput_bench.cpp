// LAN clip throughput over loopback TCP on protected channels, against raw loopback TCP moving
// the same bytes with the same writes and the same round trips in the same run:
//   push  one 64 MiB clip (ClipMeta, the bytes, the Ack)
//   sync  a full recent-clip cache: 64 clips of 0.75 MiB (48 MiB), each acknowledged, then done
// Prints Google Benchmark's table, then the ratio of raw time to LAN time (goal >= 0.8) and the
// page faults of each (the process's minor faults per iteration, both sides together).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lan/clip_exchange.hpp"
#include "lan/frame.hpp"
#include "lan/socket.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::lan;
using namespace std::chrono_literals;

constexpr std::size_t kPushBytes = kMaxFrameLen;
constexpr std::size_t kSyncClips = 64;
constexpr std::size_t kSyncClipBytes = 768 * 1024;

crypto::Key filled_key(std::uint8_t byte) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(byte);
  return crypto::Key(bytes);
}

Bytes clip_of(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

std::string clip_name(std::size_t i) {
  return std::to_string(1'700'000'000'000 + i) + "-0a0b0c0d-0001.tvr";
}

// Two connected loopback streams.
struct Connection {
  std::optional<TcpStream> near;
  std::optional<TcpStream> far;
};

std::optional<Connection> connect_pair() {
  auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
  if (!listener) return std::nullopt;
  auto at = listener->local_addr();
  if (!at) return std::nullopt;
  auto near = TcpStream::connect(*at, 1500ms);
  if (!near) return std::nullopt;
  auto far = listener->accept();
  if (!far) return std::nullopt;
  return Connection{std::move(*near), std::move(*far)};
}

// Minor page faults of the whole process so far.
std::int64_t minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Counts the faults of the timed loop; each run's figure is per iteration.
class FaultCounter {
 public:
  explicit FaultCounter(benchmark::State& state) : state_(state), start_(minor_faults()) {}
  ~FaultCounter() {
    if (state_.iterations() == 0) return;
    state_.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }
  FaultCounter(const FaultCounter&) = delete;
  FaultCounter& operator=(const FaultCounter&) = delete;

 private:
  benchmark::State& state_;
  std::int64_t start_;
};

void protect_both(FrameChannel& near, FrameChannel& far) {
  near.protect(SessionKeys{filled_key(1), filled_key(2)});
  far.protect(SessionKeys{filled_key(2), filled_key(1)});
}

void BM_LanPush(benchmark::State& state) {
  auto connection = connect_pair();
  if (!connection) {
    state.SkipWithError("no loopback connection");
    return;
  }
  FrameChannel sender(*connection->near);
  FrameChannel receiver(*connection->far);
  protect_both(sender, receiver);
  const Bytes clip = clip_of(kPushBytes);
  // Each clip kept as the mesh keeps it, and let go of before the next arrives: the buffer of
  // one pushed clip is free for the next, as it is once the cache and the desktop are done.
  // Aged after every clip, more often than the mesh ages them.
  std::thread receiving([&] {
    ReceiveBufferReuse reuse;
    for (;;) {
      auto got = recv_clip_unacked(receiver);
      if (!got || !*got) return;
      {
        const std::shared_ptr<const Bytes> kept = share_received(std::move((*got)->bytes));
        if (!ack_clip(receiver)) return;
      }
      reuse.age();
    }
  });
  // One untimed round first, so that no run pays for first-touched buffers.
  const bool warm = static_cast<bool>(send_clip(sender, "big.tvr", clip));
  std::optional<FaultCounter> faults(state);
  for (auto _ : state) {
    if (!warm || !send_clip(sender, "big.tvr", clip)) {
      state.SkipWithError("push failed");
      break;
    }
  }
  faults.reset();
  if (!end_push_stream(sender)) state.SkipWithError("could not end the stream");
  connection->near->shutdown();
  receiving.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPushBytes));
}

void BM_LanSync(benchmark::State& state) {
  auto connection = connect_pair();
  if (!connection) {
    state.SkipWithError("no loopback connection");
    return;
  }
  FrameChannel initiator(*connection->near);
  FrameChannel responder(*connection->far);
  protect_both(initiator, responder);
  // Held as the recent-clip cache holds them: shared, handed out without a copy.
  std::map<std::string, std::shared_ptr<const Bytes>, std::less<>> cache;
  std::vector<std::string> offered;
  for (std::size_t i = 0; i < kSyncClips; ++i) {
    offered.push_back(clip_name(i));
    cache[offered.back()] = std::make_shared<const Bytes>(clip_of(kSyncClipBytes));
  }
  const ClipLookup lookup = [&](std::string_view name) { return cache.find(name)->second; };
  // One sync stream after another on one connection: the frames are those of one "sync" each.
  std::thread serving([&] {
    while (serve_sync(responder, offered, lookup)) {
    }
  });
  const bool warm = static_cast<bool>(pull_sync(initiator, {}));
  std::optional<FaultCounter> faults(state);
  for (auto _ : state) {
    auto pulled = pull_sync(initiator, {});
    if (!warm || !pulled || pulled->size() != kSyncClips) {
      state.SkipWithError("sync failed");
      break;
    }
    benchmark::DoNotOptimize(pulled->data());
  }
  faults.reset();
  connection->near->shutdown();
  serving.join();
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kSyncClips * kSyncClipBytes));
}

// The floor: the same writes as the protected frames (an Ack in one write; a clip and the
// record announcing it, each as length and kind, body, tag, the record leaving with the clip's
// first piece and the clip's later pieces one write each) and the same round trips, nothing
// sealed or opened. The push's receiver reads every frame into one buffer it keeps, in the
// pieces the protected side reads, the physical limit of a socket copy: no page of it faults
// after the first round. The sync's receiver holds what it received, as pull_sync does.
constexpr std::size_t kHeader = 4 + 1;
constexpr std::size_t kTag = 16;
constexpr std::size_t kRecordBytes = 80;  // a ClipMeta, SyncFrame or Ack, roughly
constexpr std::size_t kAckBytes = 24;

const Bytes& zeros() {
  static const Bytes bytes(kMaxFrameLen + kHeader + kTag);
  return bytes;
}
bool raw_send_record(TcpStream& stream, std::size_t body) {
  return static_cast<bool>(stream.write_all(ByteView(zeros().data(), kHeader + body + kTag)));
}
// The announcing record and the clip, written as write_frame_then_sealed_payload writes them.
bool raw_send_record_and_clip(TcpStream& stream, const Bytes& body) {
  std::vector<ByteView> parts = {ByteView(zeros().data(), kHeader + kRecordBytes + kTag),
                                 ByteView(zeros().data(), kHeader)};
  for (std::size_t at = 0;;) {
    const std::size_t n = std::min(body.size() - at, kFramePiece);
    parts.push_back(ByteView(body.data() + at, n));
    at += n;
    if (at == body.size()) parts.push_back(ByteView(zeros().data(), kTag));
    if (!stream.write_all_vectored(parts)) return false;
    if (at == body.size()) return true;
    parts.clear();
  }
}
std::optional<Bytes> raw_recv(TcpStream& stream, std::size_t body) {
  Bytes in(kHeader + body + kTag);
  if (!stream.read_exact(in)) return std::nullopt;
  return in;
}

// Each clip the way one exchange moves it: a record, the bytes, an Ack back. The bytes are sent
// from the clips themselves, as the LAN side sends from its cache: one buffer sent over and over
// would stay in the processor's cache and flatter the floor.
bool raw_send_clips(TcpStream& stream, const std::vector<Bytes>& clips) {
  for (const Bytes& clip : clips) {
    if (!raw_send_record_and_clip(stream, clip) || !raw_recv(stream, kAckBytes)) {
      return false;
    }
  }
  return true;
}
// Reads every frame of the exchange into `buffer`, which keeps its pages from one to the next:
// the length and kind, then body and tag a piece at a time.
bool raw_recv_into(TcpStream& stream, Bytes& buffer, std::size_t body) {
  if (buffer.size() < body + kTag) buffer.resize(body + kTag);
  if (!stream.read_exact(std::span(buffer.data(), kHeader))) return false;
  for (std::size_t at = 0; at < body + kTag;) {
    const std::size_t n = std::min(body + kTag - at, kFramePiece);
    if (!stream.read_exact(std::span(buffer.data() + at, n))) return false;
    at += n;
  }
  return true;
}
bool raw_take_clips(TcpStream& stream, const std::vector<Bytes>& clips, Bytes& buffer) {
  for (const Bytes& sent : clips) {
    if (!raw_recv_into(stream, buffer, kRecordBytes) ||
        !raw_recv_into(stream, buffer, sent.size()) || !raw_send_record(stream, kAckBytes)) {
      return false;
    }
  }
  benchmark::DoNotOptimize(buffer.data());
  return true;
}

// Holds what it received until the exchange ends, as pull_sync holds a stream's clips.
bool raw_recv_clips(TcpStream& stream, const std::vector<Bytes>& clips) {
  std::vector<Bytes> held;
  for (const Bytes& sent : clips) {
    if (!raw_recv(stream, kRecordBytes)) return false;
    auto clip = raw_recv(stream, sent.size());
    if (!clip || !raw_send_record(stream, kAckBytes)) return false;
    held.push_back(std::move(*clip));
  }
  benchmark::DoNotOptimize(held.data());
  return true;
}

// The timed side is the same as in the LAN case: the pusher, or the syncing receiver. The
// allocator treats the two threads differently (the main arena trims what it frees), so the
// receiving thread must match as well.
using RawSide = std::function<bool(TcpStream&, const std::vector<Bytes>&)>;

void raw_bench(benchmark::State& state, std::size_t clips, std::size_t bytes, const RawSide& timed,
               const RawSide& other) {
  auto connection = connect_pair();
  if (!connection) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::vector<Bytes> sent(clips, clip_of(bytes));
  std::thread answering([&] {
    while (other(*connection->far, sent)) {
    }
  });
  const bool warm = timed(*connection->near, sent);
  std::optional<FaultCounter> faults(state);
  for (auto _ : state) {
    if (!warm || !timed(*connection->near, sent)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  faults.reset();
  connection->near->shutdown();
  answering.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clips * bytes));
}

void BM_RawPush(benchmark::State& state) {
  Bytes buffer;
  raw_bench(state, 1, kPushBytes, raw_send_clips,
            [&buffer](TcpStream& stream, const std::vector<Bytes>& clips) {
              return raw_take_clips(stream, clips, buffer);
            });
}
void BM_RawSync(benchmark::State& state) {
  raw_bench(state, kSyncClips, kSyncClipBytes, raw_recv_clips, raw_send_clips);
}

BENCHMARK(BM_RawPush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LanPush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LanSync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the console table and remembers each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        if (const auto f = run.counters.find("faults"); f != run.counters.end()) {
          faults_[run.benchmark_name()] = f->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-6s %12s %12s %8s %12s %12s %s\n", "op", "lan ms", "raw ms", "ratio",
                "lan faults", "raw faults", "(raw time / lan time; goal >= 0.80)");
    bool met = true;
    for (const char* op : {"Push", "Sync"}) {
      const auto lan = seconds_.find(std::string("BM_Lan") + op + "/real_time");
      const auto raw = seconds_.find(std::string("BM_Raw") + op + "/real_time");
      if (lan == seconds_.end() || raw == seconds_.end()) {
        met = false;
        continue;
      }
      const double ratio = raw->second / lan->second;
      if (ratio < 0.8) met = false;
      std::printf("%-6s %12.1f %12.1f %8.3f %12.0f %12.0f %s\n", op, lan->second, raw->second,
                  ratio, fault_figure(std::string("BM_Lan") + op + "/real_time"),
                  fault_figure(std::string("BM_Raw") + op + "/real_time"),
                  ratio < 0.8 ? "NOT met" : "met");
    }
    std::printf("goal %s\n", met ? "met" : "NOT met");
  }

 private:
  double fault_figure(const std::string& name) const {
    const auto f = faults_.find(name);
    return f == faults_.end() ? 0 : f->second;
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> faults_;
};

}  // namespace

int main(int argc, char** argv) {
  // The sync's freed 0.75 MiB buffers stay with the allocator, for both sides alike. A 64 MiB
  // frame is larger than a thread's arena can hold, so the push's buffers are mapped anew
  // whatever this says: the LAN side's own receive buffers must avoid that, and the floor
  // reuses one buffer.
  if (mallopt(M_MMAP_THRESHOLD, 512 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1) {
    std::fprintf(stderr, "mallopt refused\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
