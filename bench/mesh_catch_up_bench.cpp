// Catching up over the running mesh, measured two ways.
//
// After an absence: device A holds 300 clips that device B lacks, and none of them is in A's
// recent cache (as after a restart), so every one comes from A's store through its hooks. B's
// `sync_now` starts one visit of A: a "sync_vv" connection on which A pushes back the newest 256,
// then one connection per clip left, fetched by name. The clock runs from `sync_now` until B's
// `on_clip` has had all 300; the connections are the handshakes A's hooks counted by then. Clips
// of 2 KB and 64 KB, random bytes as sealed files are; a fresh B each round, as it comes back.
// The floor, in the same run: the same bytes over one plain loopback TCP stream, the connect
// and one small request included, every clip length-prefixed behind it and each read into a
// fresh buffer that is let go. Goal: within 2x of the floor. Two more floors tell the phases
// apart: the same stream with an ack after each clip (the reverse push waits for one), and a
// connection per clip with a Hello-sized round trip first (a gap fetch is a connection).
//
// A full recent cache: A's cache holds 64 clips of 48 MiB in all and B pulls them in one visit,
// once by version vectors (the reverse push) and once by names ("sync"). Each B is a child
// process of its own, forked before this process starts a thread, so that its peak RSS is its
// own: VmHWM is reset (clear_refs) right before the pull and compared with the VmRSS it started
// from. B's cache keeps what it pulls, so the growth can be no less than the cache's size; the
// goal is under twice that.
//
//   bench_mesh_catch_up [rounds]   (default 5 per clip size)
//
// Every device listens on 127.0.0.1; the timers (sweep, fast sync) are set out of the way, so
// the visit `sync_now` starts is the only one. A and the in-process B share one address space,
// and B keeps up to 64 of the clips in its recent cache: on a machine whose page faults are dear
// that fresh memory is a visible part of the 64 KB figure (the faults column shows how much).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/sodium.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/relstats.hpp"
#include "foundation/version_vector.hpp"
#include "lan/event_exchange.hpp"
#include "lan/handshake.hpp"
#include "lan/socket.hpp"
#include "mesh/engine.hpp"
#include "mesh/mesh_state.hpp"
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
using lan::ByteView;
using relstats::Counter;
using version_vector::MissingRange;
using version_vector::VersionVector;
using Clock = std::chrono::steady_clock;

constexpr const char* kA = "0000000a";
constexpr const char* kB = "0000000b";

constexpr std::uint64_t kMissed = 300;
const std::vector<std::size_t> kClipSizes = {2048, 65536};
constexpr double kGoalRatio = 2.0;

constexpr std::uint64_t kCacheClips = mesh::kRecentMaxClips;
constexpr std::size_t kCacheClipBytes = mesh::kRecentMaxBytes / kCacheClips;  // 768 KiB
constexpr double kGoalMemoryRatio = 2.0;

constexpr auto kArrivalWait = 60s;
constexpr auto kSettleWait = 10s;

double ms(double seconds) {
  return seconds * 1e3;
}

crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x42);
  return crypto::Key(bytes);
}

lan::IpAddr loopback() {
  return lan::IpAddr::v4({127, 0, 0, 1});
}

// Sequence number n of `device` was captured n ms after the first: newer numbers, newer names.
std::string clip_name(const std::string& device, std::uint64_t seq) {
  return format::ClipName{1'700'000'000'000 + seq, device, "00ab"}.to_filename();
}

std::vector<mesh::MissingClip> clips_of(const std::string& device, std::uint64_t count) {
  std::vector<mesh::MissingClip> out;
  out.reserve(count);
  for (std::uint64_t seq = 1; seq <= count; ++seq)
    out.push_back({device, seq, clip_name(device, seq)});
  return out;
}

// Sealed files look random: nothing along the way may get them cheaper by compressing.
Bytes sealed_like(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

bool in_ranges(const std::vector<MissingRange>& ranges, std::string_view device,
               std::uint64_t seq) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const MissingRange& r) {
    return r.device_id == device && seq >= r.first && seq <= r.last;
  });
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- Hooks ----

// Answers nothing and takes nothing; counts handshakes (each authenticated inbound connection)
// and visits that ended well, and keeps the last failure line for the error message.
class CountingHooks : public tolvarine_bench::QuietHooks {
 public:
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> visits{0};

  std::string last_failure() const {
    std::lock_guard lock(mu_);
    return last_failure_;
  }

  void log(std::string_view line) override {
    if (line.find("failed") == std::string_view::npos &&
        line.find("not available") == std::string_view::npos) {
      return;
    }
    std::lock_guard lock(mu_);
    last_failure_ = std::string(line);
  }
  void on_peer_present(std::string_view) override { handshakes.fetch_add(1); }
  void on_address_reached(std::string_view, std::string_view, const lan::SocketAddr&) override {
    visits.fetch_add(1);
  }

 private:
  mutable std::mutex mu_;
  std::string last_failure_;
};

// This device's clip store, in memory: every read hands out a fresh copy, as a file read would.
struct Store {
  std::string device;
  std::vector<mesh::MissingClip> clips;
  std::map<std::string, mesh::SharedBytes, std::less<>> bytes;
  std::uint64_t total = 0;

  Store(std::string id, std::uint64_t count, std::size_t size) : device(std::move(id)) {
    clips = clips_of(device, count);
    for (const mesh::MissingClip& c : clips) {
      bytes.emplace(c.name, std::make_shared<const Bytes>(sealed_like(size, c.seq)));
      total += size;
    }
  }
};

// The device that holds the clips.
class OwnerHooks final : public CountingHooks {
 public:
  explicit OwnerHooks(std::shared_ptr<const Store> store) : store_(std::move(store)) {}

  std::optional<Bytes> own_clip_bytes(std::string_view name) override {
    const auto it = store_->bytes.find(name);
    if (it == store_->bytes.end()) return std::nullopt;
    return *it->second;
  }
  std::vector<std::string> own_names_for(const std::vector<MissingRange>& ranges) override {
    std::vector<std::string> names;
    for (const mesh::MissingClip& c : store_->clips) {
      if (in_ranges(ranges, c.device_id, c.seq)) names.push_back(c.name);
    }
    return names;
  }
  std::optional<VersionVector> own_version_vector() override {
    VersionVector vector;
    vector.observe_contiguous_watermark(store_->device, store_->clips.size());
    return vector;
  }

 private:
  std::shared_ptr<const Store> store_;
};

// The device that was away: its vector (none, to be asked by names) lacks every clip of
// `missing`, which it knows by name. Keeps when each clip arrived, not the bytes; at the last
// of them it reads `watched` (the other device's handshakes, in this process).
class CatcherHooks final : public CountingHooks {
 public:
  CatcherHooks(std::vector<mesh::MissingClip> missing, std::optional<VersionVector> own,
               const std::atomic<std::uint64_t>* watched)
      : missing_(std::move(missing)), own_(std::move(own)), watched_(watched) {}

  // Wakes the waiter only at the last: a wake-up per clip would cost the mesh's thread a
  // context switch each time, on the clock.
  void on_clip(std::string, mesh::SharedBytes) override {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      arrivals_.push_back(Clock::now());
      last = arrivals_.size() == missing_.size();
      if (last && watched_ != nullptr) watched_at_last_ = watched_->load();
    }
    if (last) changed_.notify_all();
  }
  std::optional<VersionVector> own_version_vector() override { return own_; }
  std::vector<mesh::MissingClip> resolve_missing_clip_names(
      const std::vector<MissingRange>& ranges) override {
    std::vector<mesh::MissingClip> out;
    for (const mesh::MissingClip& c : missing_) {
      if (in_ranges(ranges, c.device_id, c.seq)) out.push_back(c);
    }
    return out;
  }

  bool wait_all(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_.size() >= missing_.size(); });
  }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::size_t arrived() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  std::uint64_t watched_at_last() const {
    std::lock_guard lock(mu_);
    return watched_at_last_;
  }

 private:
  const std::vector<mesh::MissingClip> missing_;
  const std::optional<VersionVector> own_;
  const std::atomic<std::uint64_t>* watched_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> arrivals_;
  std::uint64_t watched_at_last_ = 0;
};

struct Device {
  relstats::Counters counters;
  std::optional<mesh::MeshHandle> mesh;

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    if (mesh) mesh->shutdown();
  }
};

bool start_mesh(Device& d, std::string id, std::string trusted,
                std::shared_ptr<mesh::MeshHooks> hooks) {
  mesh::MeshConfig config;
  config.device_id = std::move(id);
  config.device_name = "Device " + config.device_id;
  config.port = 0;
  config.bind_ip = loopback();
  config.trusted = {std::move(trusted)};
  config.sweep_period = std::chrono::hours(1);
  config.fast_sync_period = std::chrono::hours(1);
  auto started = mesh::MeshHandle::start(
      std::move(config), lan::derive_auth_key(vault_key()), std::move(hooks),
      mesh::MeshWorld{base::system_clock(), base::system_random(), d.counters});
  if (!started) return false;
  d.mesh.emplace(std::move(*started));
  return true;
}

// ---- Pipes and /proc ----

// A "Vm...:" line of /proc/self/status, in KiB.
std::uint64_t status_kib(const char* key) {
  const std::string status = read_text("/proc/self/status");
  const std::string wanted = std::string("\n") + key + ":";
  const auto at = status.find(wanted);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + wanted.size(), nullptr, 10);
}

// Sets VmHWM back to the present RSS.
bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// ---- Catch-up after an absence ----

struct CatchUpRound {
  double seconds = 0;                   // sync_now until the last clip
  double first_s = 0;                   // sync_now until the first clip: dial, handshake, vectors
  double pushed_back_s = 0;             // sync_now until the reverse push's last clip
  std::uint64_t connections = 0;        // A's handshakes until the last clip
  std::uint64_t visit_connections = 0;  // the whole visit's (markers and mode come after)
  std::uint64_t reverse_pushed = 0;
  std::uint64_t gap_fetched = 0;
  std::uint64_t dial_attempts = 0;
  std::uint64_t page_faults = 0;  // this process's minor faults until the last clip
};

std::uint64_t minor_faults() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

std::optional<CatchUpRound> catch_up_round(Device& a, OwnerHooks& a_hooks,
                                           const std::vector<mesh::MissingClip>& missing,
                                           std::string& why) {
  auto hooks = std::make_shared<CatcherHooks>(missing, VersionVector{}, &a_hooks.handshakes);
  Device b;
  if (!start_mesh(b, kB, kA, hooks)) {
    why = "B did not start";
    return std::nullopt;
  }
  b.mesh->add_peer(kA, "Device A", {loopback()}, a.mesh->port());
  if (!wait_until([&] { return a.mesh->inbound_in_flight() == 0; }, kSettleWait)) {
    why = "A never fell idle";
    return std::nullopt;
  }
  const std::uint64_t handshakes_before = a_hooks.handshakes.load();
  const std::uint64_t pushed_before = a.counters.value(Counter::reverse_push_clips);

  const std::uint64_t faults_before = minor_faults();
  const auto t0 = Clock::now();
  b.mesh->sync_now();
  const bool all = hooks->wait_all(kArrivalWait);
  const std::uint64_t faults = minor_faults() - faults_before;
  if (!all) {
    why = std::to_string(hooks->arrived()) + " of " + std::to_string(missing.size()) +
          " arrived; " + hooks->last_failure() + a_hooks.last_failure();
    return std::nullopt;
  }
  const std::vector<Clock::time_point> at = hooks->arrivals();
  CatchUpRound round;
  round.seconds = std::chrono::duration<double>(at.back() - t0).count();
  const std::size_t pushed_last = std::min(at.size(), lan::kReversePushMax) - 1;
  round.first_s = std::chrono::duration<double>(at.front() - t0).count();
  round.pushed_back_s = std::chrono::duration<double>(at[pushed_last] - t0).count();
  round.connections = hooks->watched_at_last() - handshakes_before;
  round.page_faults = faults;

  // Untimed: the visit's later steps, so that nothing of this round runs into the next.
  if (!wait_until([&] { return hooks->visits.load() >= 1 && a.mesh->inbound_in_flight() == 0; },
                  kSettleWait)) {
    why = "the visit never ended";
    return std::nullopt;
  }
  round.visit_connections = a_hooks.handshakes.load() - handshakes_before;
  round.reverse_pushed = a.counters.value(Counter::reverse_push_clips) - pushed_before;
  round.gap_fetched = b.counters.value(Counter::sweep_gap_clips);
  round.dial_attempts = b.counters.value(Counter::dial_attempts);
  if (!a.mesh->state().have_names().empty()) {
    why = "A's recent cache took clips in: no longer a catch-up from its store";
    return std::nullopt;
  }
  return round;
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t from_be32(const std::array<std::uint8_t, 4>& b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
         std::uint32_t{b[3]};
}

constexpr std::size_t kHelloBytes = 120;  // about a Hello's size
constexpr std::uint8_t kHelloMark = 'h';
constexpr std::uint8_t kStreamed = 's';
constexpr std::uint8_t kAcked = 'a';

// The floors' serving side, one connection at a time. A connection may open with a Hello-sized
// frame, echoed; then the request: its shape, the first clip's index and how many, answered
// with each clip as a 4-byte big-endian length and its bytes, and in the acked shape a 4-byte
// ack read back after each.
class FloorServer {
 public:
  explicit FloorServer(std::shared_ptr<const Store> store) : store_(std::move(store)) {
    auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
    if (!listener) return;
    auto at = listener->local_addr();
    if (!at) return;
    port_ = at->port();
    thread_ = std::thread([this, l = std::move(*listener)]() mutable { serve(l); });
  }
  ~FloorServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  bool ready() const { return thread_.joinable(); }
  std::uint16_t port() const { return port_; }

 private:
  void serve(lan::TcpListener& listener) {
    while (!stop_.load()) {
      // The mesh's accept loop waits the same way: a poll with a bound, woken by the connect.
      auto accepted = listener.accept_within(50ms);
      if (!accepted || !*accepted) continue;
      lan::TcpStream stream = std::move(**accepted);
      (void)answer(stream);
    }
  }
  bool answer(lan::TcpStream& stream) {
    std::array<std::uint8_t, 1> shape{};
    if (!stream.read_exact(shape)) return false;
    if (shape[0] == kHelloMark) {
      std::array<std::uint8_t, kHelloBytes> hello{};
      hello[0] = kHelloMark;
      if (!stream.read_exact(std::span(hello).subspan(1)) || !stream.write_all(hello) ||
          !stream.read_exact(shape)) {
        return false;
      }
    }
    std::array<std::uint8_t, 4> first{};
    std::array<std::uint8_t, 4> count{};
    if (!stream.read_exact(first) || !stream.read_exact(count)) return false;
    const std::size_t from = from_be32(first);
    const std::size_t to = std::min<std::size_t>(from + from_be32(count), store_->clips.size());
    for (std::size_t i = from; i < to; ++i) {
      const Bytes& bytes = *store_->bytes.at(store_->clips[i].name);
      const auto length = be32(static_cast<std::uint32_t>(bytes.size()));
      const ByteView parts[] = {length, bytes};
      if (!stream.write_all_vectored(parts)) return false;
      if (shape[0] == kAcked) {
        std::array<std::uint8_t, 4> ack{};
        if (!stream.read_exact(ack)) return false;
      }
    }
    return true;
  }

  std::shared_ptr<const Store> store_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One connection for clips [first, first + count): each read into a fresh buffer and let go,
// as the mesh's reader hands each one on; with `check` (untimed) kept and compared with the
// store's. `hello`: a Hello-sized round trip before the request, as a handshake opens with one.
std::optional<double> floor_fetch(std::uint16_t port, const Store& store, std::uint8_t shape,
                                  std::uint32_t first, std::uint32_t count, bool hello,
                                  bool check) {
  const auto t0 = Clock::now();
  auto stream = lan::TcpStream::connect(lan::SocketAddr::loopback_v4(port), 1500ms);
  if (!stream) return std::nullopt;
  if (hello) {
    std::array<std::uint8_t, kHelloBytes> frame{};
    frame.fill(kHelloMark);
    if (!stream->write_all(frame) || !stream->read_exact(frame)) return std::nullopt;
  }
  const auto from = be32(first);
  const auto how_many = be32(count);
  const std::uint8_t shape_byte[] = {shape};
  const ByteView request[] = {shape_byte, from, how_many};
  if (!stream->write_all_vectored(request)) return std::nullopt;
  std::vector<Bytes> kept;
  const std::array<std::uint8_t, 4> ack = {'o', 'k', 0, 0};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 4> length{};
    if (!stream->read_exact(length)) return std::nullopt;
    Bytes clip(from_be32(length));
    if (!stream->read_exact(clip)) return std::nullopt;
    if (shape == kAcked && !stream->write_all(ack)) return std::nullopt;
    if (check) kept.push_back(std::move(clip));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] != *store.bytes.at(store.clips[first + i].name)) return std::nullopt;
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[(values.size() - 1) / 2];
}

template <class T, class Get>
double median_of(const std::vector<T>& rows, Get get) {
  std::vector<double> values;
  values.reserve(rows.size());
  for (const T& row : rows) values.push_back(get(row));
  return median(std::move(values));
}

struct CatchUpResult {
  std::size_t clip_bytes = 0;
  double floor_s = 0;        // one stream, every clip behind one request
  double acked_floor_s = 0;  // the same, waiting for an ack after each clip
  double conn_floor_s = 0;   // one connection per clip, a Hello-sized round trip first
  std::uint32_t conn_floor_clips = 0;
  double mesh_s = 0;
  double mesh_min_s = 0;
  // Medians of each round's phases.
  double first_s = 0;  // until the first clip
  double push_s = 0;   // from the first clip to the reverse push's last
  double gaps_s = 0;   // from there to the last clip
  double page_faults = 0;
  CatchUpRound sample;  // counts of the last round (the same in every round)
  bool counts_steady = true;
  bool measured = false;
};

CatchUpResult measure_catch_up(std::size_t clip_bytes, int rounds) {
  CatchUpResult result;
  result.clip_bytes = clip_bytes;
  auto store = std::make_shared<const Store>(kA, kMissed, clip_bytes);
  const std::vector<mesh::MissingClip> missing = clips_of(kA, kMissed);
  const auto all = static_cast<std::uint32_t>(kMissed);
  // As many as the reverse push leaves to gap fetches.
  result.conn_floor_clips = static_cast<std::uint32_t>(kMissed - lan::kReversePushMax);

  FloorServer server(store);
  if (!server.ready()) {
    std::fprintf(stderr, "no floor listener\n");
    return result;
  }
  auto a_hooks = std::make_shared<OwnerHooks>(store);
  Device a;
  if (!start_mesh(a, kA, kB, a_hooks)) {
    std::fprintf(stderr, "A did not start\n");
    return result;
  }

  // One untimed round of each first: the first connections and buffers cost more than the rest.
  std::vector<double> floors;
  std::vector<double> acked;
  std::vector<double> per_conn;
  std::vector<CatchUpRound> meshes;
  for (int i = 0; i <= rounds; ++i) {
    const bool check = i == 0;
    const auto floor = floor_fetch(server.port(), *store, kStreamed, 0, all, false, check);
    const auto stop_and_wait = floor_fetch(server.port(), *store, kAcked, 0, all, false, check);
    std::optional<double> conns = 0.0;
    for (std::uint32_t k = 0; conns && k < result.conn_floor_clips; ++k) {
      const auto one = floor_fetch(server.port(), *store, kStreamed, k, 1, true, check);
      conns = one ? std::optional<double>(*conns + *one) : std::nullopt;
    }
    if (!floor || !stop_and_wait || !conns) {
      std::fprintf(stderr, "a floor round failed\n");
      return result;
    }
    std::string why;
    const auto round = catch_up_round(a, *a_hooks, missing, why);
    if (!round) {
      std::fprintf(stderr, "a catch-up round failed: %s\n", why.c_str());
      return result;
    }
    if (check) continue;
    floors.push_back(*floor);
    acked.push_back(*stop_and_wait);
    per_conn.push_back(*conns);
    if (!meshes.empty()) {
      const CatchUpRound& prev = meshes.back();
      result.counts_steady = result.counts_steady && prev.connections == round->connections &&
                             prev.reverse_pushed == round->reverse_pushed &&
                             prev.gap_fetched == round->gap_fetched;
    }
    meshes.push_back(*round);
  }
  result.floor_s = median(floors);
  result.acked_floor_s = median(acked);
  result.conn_floor_s = median(per_conn);
  result.mesh_s = median_of(meshes, [](const CatchUpRound& r) { return r.seconds; });
  result.mesh_min_s =
      std::min_element(meshes.begin(), meshes.end(), [](const auto& x, const auto& y) {
        return x.seconds < y.seconds;
      })->seconds;
  result.first_s = median_of(meshes, [](const CatchUpRound& r) { return r.first_s; });
  result.push_s =
      median_of(meshes, [](const CatchUpRound& r) { return r.pushed_back_s - r.first_s; });
  result.gaps_s =
      median_of(meshes, [](const CatchUpRound& r) { return r.seconds - r.pushed_back_s; });
  result.page_faults =
      median_of(meshes, [](const CatchUpRound& r) { return static_cast<double>(r.page_faults); });
  result.sample = meshes.back();
  result.measured = true;
  return result;
}

std::string size_label(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KB";
}

bool report_catch_up(const std::vector<CatchUpResult>& results, int rounds) {
  std::printf(
      "\nCatch-up of %llu missed clips, A's recent cache empty (medians of %d rounds; "
      "load %s)\n",
      static_cast<unsigned long long>(kMissed), rounds, load_average().c_str());
  std::printf("%-6s %8s %10s %10s %10s %7s %6s %6s %7s %6s\n", "clip", "total", "floor ms",
              "mesh ms", "mesh min", "ratio", "conns", "visit", "pushed", "gaps");
  bool all_met = true;
  bool any = false;
  for (const CatchUpResult& r : results) {
    if (!r.measured) {
      std::printf("%-6s not measured\n", size_label(r.clip_bytes).c_str());
      all_met = false;
      continue;
    }
    any = true;
    const CatchUpRound& s = r.sample;
    const double ratio = r.mesh_s / r.floor_s;
    all_met = all_met && ratio <= kGoalRatio;
    std::printf("%-6s %6.1fMB %10.2f %10.2f %10.2f %7.1f %6llu %6llu %7llu %6llu%s\n",
                size_label(r.clip_bytes).c_str(), static_cast<double>(r.clip_bytes * kMissed) / 1e6,
                ms(r.floor_s), ms(r.mesh_s), ms(r.mesh_min_s), ratio,
                static_cast<unsigned long long>(s.connections),
                static_cast<unsigned long long>(s.visit_connections),
                static_cast<unsigned long long>(s.reverse_pushed),
                static_cast<unsigned long long>(s.gap_fetched),
                r.counts_steady ? "" : "  (counts varied between rounds)");
  }
  std::printf(
      "(floor = one plain stream, one request; ratio = mesh / floor; conns = A's handshakes until "
      "B had the last clip, visit = the whole visit's; pushed = A's reverse_push_clips, gaps = B's "
      "sweep_gap_clips; B's dial_attempts: %llu per visit)\n",
      results.empty() || !results.back().measured
          ? 0ULL
          : static_cast<unsigned long long>(results.back().sample.dial_attempts));

  // Where the time goes: the reverse push against the same stream with an ack after each clip,
  // the gap fetches against a connection per clip with one small round trip before its request.
  std::printf("\n%-6s %8s %9s %9s %13s %9s %9s %12s %8s\n", "clip", "1st ms", "push ms", "us/clip",
              "acked us/clip", "gaps ms", "us/gap", "conn us/clip", "faults");
  for (const CatchUpResult& r : results) {
    if (!r.measured) continue;
    const CatchUpRound& s = r.sample;
    const auto per = [](double seconds, std::uint64_t n) {
      return n == 0 ? 0.0 : seconds * 1e6 / static_cast<double>(n);
    };
    const std::uint64_t after_first = s.reverse_pushed == 0 ? 0 : s.reverse_pushed - 1;
    std::printf("%-6s %8.2f %9.2f %9.1f %13.1f %9.2f %9.1f %12.1f %8.0f\n",
                size_label(r.clip_bytes).c_str(), ms(r.first_s), ms(r.push_s),
                per(r.push_s, after_first), per(r.acked_floor_s, kMissed), ms(r.gaps_s),
                per(r.gaps_s, s.gap_fetched), per(r.conn_floor_s, r.conn_floor_clips),
                r.page_faults);
  }
  std::printf(
      "(1st = sync_now until the first clip; push = from there to the reverse push's "
      "last, us/clip = between its clips; gaps = from there to the last clip; acked = "
      "the stream floor with a 4-byte ack after each clip; conn = a connection per clip "
      "with a Hello-sized round trip; faults = this process's minor page faults in a "
      "round, B's recent cache taking fresh memory)\n");
  std::printf("goal (catch-up within %.0fx of one plain stream, each clip size): %s\n", kGoalRatio,
              !any      ? "not measured"
              : all_met ? "met"
                        : "NOT met");
  return any && all_met;
}

// ---- Peak memory of a full-cache pull ----

struct PullReport {
  std::uint8_t ok = 0;
  std::uint8_t peak_reset = 0;  // VmHWM was reset right before the pull
  std::uint64_t arrived = 0;
  std::uint64_t baseline_kib = 0;  // VmRSS before the pull
  std::uint64_t peak_kib = 0;      // VmHWM after it
  std::uint64_t after_kib = 0;     // VmRSS after it
  std::uint64_t cached_bytes = 0;  // what B's recent cache holds then
  std::uint64_t pull_us = 0;
  std::array<char, 200> why{};
};
static_assert(std::is_trivially_copyable_v<PullReport>);

constexpr char kQuitCommand = 'q';

void set_why(PullReport& report, const std::string& text) {
  std::snprintf(report.why.data(), report.why.size(), "%s", text.c_str());
}

// Device B in a process of its own: told A's port, pulls A's cache in one visit, by version
// vectors or (`by_names`) by the names it holds, and answers what it measured.
PullReport pull_cache(bool by_names, std::uint16_t a_port) {
  PullReport report;
  if (!base::ensure_sodium()) {
    set_why(report, "no sodium");
    return report;
  }
  std::optional<VersionVector> own;
  if (!by_names) own = VersionVector{};
  auto hooks = std::make_shared<CatcherHooks>(clips_of(kA, kCacheClips), own, nullptr);
  Device b;
  if (!start_mesh(b, kB, kA, hooks)) {
    set_why(report, "B did not start");
    return report;
  }
  b.mesh->add_peer(kA, "Device A", {loopback()}, a_port);
  std::this_thread::sleep_for(200ms);  // the peer-up flush, owing nothing, has run

  report.baseline_kib = status_kib("VmRSS");
  report.peak_reset = reset_peak_rss() ? 1 : 0;
  const auto t0 = Clock::now();
  b.mesh->sync_now();
  const bool all = hooks->wait_all(kArrivalWait);
  report.pull_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  report.arrived = hooks->arrived();
  if (!all) {
    set_why(report, "pulled " + std::to_string(report.arrived) + " of " +
                        std::to_string(kCacheClips) + "; " + hooks->last_failure());
    return report;
  }
  if (!wait_until([&] { return hooks->visits.load() >= 1; }, kSettleWait)) {
    set_why(report, "the visit never ended");
    return report;
  }
  report.peak_kib = status_kib("VmHWM");
  report.after_kib = status_kib("VmRSS");
  for (const std::string& name : b.mesh->state().have_names()) {
    if (const auto bytes = b.mesh->state().get_bytes(name)) report.cached_bytes += bytes->size();
  }
  report.ok = 1;
  return report;
}

struct Puller {
  tolvarine_test::Child process;
  int to = -1;
  int from = -1;
};

int run_puller(bool by_names, int from_parent, int to_parent) {
  std::uint16_t port = 0;
  if (!read_full(from_parent, &port, sizeof port) || port == 0) return 1;
  const PullReport report = pull_cache(by_names, port);
  if (!write_full(to_parent, &report, sizeof report)) return 1;
  char command = 0;
  // Until told: a parent writing to a child already gone would die of SIGPIPE.
  (void)read_full(from_parent, &command, 1);
  return report.ok != 0 ? 0 : 1;
}

std::optional<Puller> fork_puller(bool by_names, const std::vector<Puller>& others) {
  int to[2];
  int from[2];
  if (::pipe(to) != 0) return std::nullopt;
  if (::pipe(from) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return std::nullopt;
  }
  std::fflush(nullptr);  // or the child would print what is still buffered once more
  auto process = tolvarine_test::Child::fork_run([&] {
    ::close(to[1]);
    ::close(from[0]);
    for (const Puller& c : others) {
      ::close(c.to);
      ::close(c.from);
    }
    const int rc = run_puller(by_names, to[0], from[1]);
    std::fflush(nullptr);
    return rc;
  });
  ::close(to[0]);
  ::close(from[1]);
  if (!process) {
    ::close(to[1]);
    ::close(from[0]);
    return std::nullopt;
  }
  return Puller{std::move(process), to[1], from[0]};
}

void stop_child(Puller& c) {
  if (c.to >= 0) {
    (void)write_full(c.to, &kQuitCommand, 1);
    ::close(c.to);
  }
  if (c.from >= 0) ::close(c.from);
  c.process.wait();
  c = Puller{};
}

// A serves its full cache to the child `puller` once.
std::optional<PullReport> serve_full_cache(Puller& puller, const std::shared_ptr<const Store>& store,
                                           std::uint64_t& handshakes) {
  auto hooks = std::make_shared<OwnerHooks>(store);
  Device a;
  if (!start_mesh(a, kA, kB, hooks)) return std::nullopt;
  // Its own copies, made while B was away.
  for (const mesh::MissingClip& c : store->clips) {
    (void)a.mesh->state().remember(c.name, store->bytes.at(c.name), true);
  }
  if (a.mesh->state().have_names().size() != kCacheClips) {
    std::fprintf(stderr, "A's cache did not keep all %llu clips\n",
                 static_cast<unsigned long long>(kCacheClips));
    return std::nullopt;
  }
  const std::uint16_t port = a.mesh->port();
  PullReport report;
  if (!write_full(puller.to, &port, sizeof port) ||
      !read_full(puller.from, &report, sizeof report)) {
    return std::nullopt;
  }
  (void)wait_until([&] { return a.mesh->inbound_in_flight() == 0; }, kSettleWait);
  handshakes = hooks->handshakes.load();
  if (report.ok == 0) std::fprintf(stderr, "[%s] %s\n", kA, hooks->last_failure().c_str());
  return report;
}

bool report_memory(std::vector<Puller>& pullers) {
  auto store = std::make_shared<const Store>(kA, kCacheClips, kCacheClipBytes);
  const double cache_mib = static_cast<double>(store->total) / (1 << 20);
  std::printf("\nFull-cache pull: %llu clips of %s, %.1f MiB in A's recent cache (load %s)\n",
              static_cast<unsigned long long>(kCacheClips), size_label(kCacheClipBytes).c_str(),
              cache_mib, load_average().c_str());
  std::printf("%-10s %9s %12s %10s %10s %10s %11s %7s %6s\n", "pulled by", "pull ms",
              "base RSS MiB", "peak MiB", "growth MiB", "after MiB", "cached MiB", "x cache",
              "conns");
  const char* labels[] = {"vectors", "names"};
  bool all_met = true;
  bool any = false;
  for (std::size_t i = 0; i < pullers.size(); ++i) {
    std::uint64_t handshakes = 0;
    const auto report = serve_full_cache(pullers[i], store, handshakes);
    stop_child(pullers[i]);
    if (!report || report->ok == 0) {
      std::printf("%-10s not measured%s%s\n", labels[i], report ? ": " : "",
                  report ? report->why.data() : "");
      all_met = false;
      continue;
    }
    any = true;
    const auto mib = [](std::uint64_t kib) { return static_cast<double>(kib) / 1024; };
    const double growth = mib(report->peak_kib) - mib(report->baseline_kib);
    const double times = growth / cache_mib;
    all_met = all_met && times < kGoalMemoryRatio;
    std::printf("%-10s %9.1f %12.1f %10.1f %10.1f %10.1f %11.1f %7.2f %6llu%s\n", labels[i],
                static_cast<double>(report->pull_us) / 1e3, mib(report->baseline_kib),
                mib(report->peak_kib), growth, mib(report->after_kib),
                static_cast<double>(report->cached_bytes) / (1 << 20), times,
                static_cast<unsigned long long>(handshakes),
                report->peak_reset != 0 ? "" : "  (VmHWM not reset: peak since start)");
  }
  std::printf(
      "(growth = B's VmHWM after the pull - its VmRSS before; x cache = growth / cache "
      "size; conns = A's handshakes)\n");
  std::printf("goal (peak growth < %.0fx the cache, %.0f MiB): %s\n", kGoalMemoryRatio,
              kGoalMemoryRatio * cache_mib,
              !any      ? "not measured"
              : all_met ? "met"
                        : "NOT met");
  return any && all_met;
}

std::optional<int> rounds_arg(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (argc > 2 || (argc == 2 && !rounds_arg(argv[1]))) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  if (argc == 2) rounds = *rounds_arg(argv[1]);

  // Before any thread of this process exists: each child is a clean copy.
  std::vector<Puller> pullers;
  for (const bool by_names : {false, true}) {
    auto child = fork_puller(by_names, pullers);
    if (!child) {
      std::fprintf(stderr, "could not fork a puller\n");
      for (Puller& c : pullers) stop_child(c);
      return 1;
    }
    pullers.push_back(std::move(*child));
  }
  if (!base::ensure_sodium()) {
    for (Puller& c : pullers) stop_child(c);
    return 1;
  }

  std::vector<CatchUpResult> catch_ups;
  for (const std::size_t size : kClipSizes) catch_ups.push_back(measure_catch_up(size, rounds));
  const bool caught_up = report_catch_up(catch_ups, rounds);
  const bool pulled = report_memory(pullers);
  std::printf("\nload %s\n", load_average().c_str());
  return caught_up && pulled ? 0 : 1;
}
