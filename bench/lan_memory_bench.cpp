// What a peer can make this device hold, as the peak heap against the bytes it sends:
//   visit    one catch-up by names ("sync") from a peer that streams 24 clips of 32 MiB (768 MiB);
//            the clips go through the mesh into its recent cache and on to the hooks, which drop
//            them. Goal: the peak stays under a quarter of what the stream carries.
//   records  each capped record of the clip exchanges at its cap, filled by a member the record
//            does not read, and a markers frame at its cap of real markers, each parsed; the same
//            text built whole by the JSON reader is the reference. Goal: no record of the clip
//            exchanges holds more than 64 KiB; the markers frame, whose members are all read, is
//            shown for its cost per byte.
//   held     after the visit, with the mesh still running and left idle for a few seconds: the
//            heap and the resident memory it still holds beyond what it held before. Goal: no
//            more heap than the recent cache may keep (resident memory also counts pages the
//            kernel may take back, shown as lazily freed).
// The heap is what operator new hands out, counted by this binary's own replacement.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/relstats.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/frame.hpp"
#include "lan/handshake.hpp"
#include "lan/pre_auth.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/engine.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh_bench_support.hpp"

// ---- Counting heap ----

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

void* aligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}

// The heap held now, and the most held since `reset_peak`, in bytes.
std::int64_t live_bytes() {
  return g_live.load();
}
void reset_peak() {
  g_peak.store(g_live.load());
}
std::int64_t peak_bytes() {
  return g_peak.load();
}

}  // namespace

void* operator new(std::size_t n) {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n) {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return aligned(n, a);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}

namespace {

using namespace tolvarine_core;
using namespace std::chrono_literals;
using tolvarine_bench::QuietHooks;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kA = "0000000a";
constexpr const char* kB = "0000000b";
constexpr std::size_t kVisitClips = 24;
constexpr std::size_t kVisitClipBytes = 32u << 20;

crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x42);
  return crypto::Key(bytes);
}

lan::IpAddr loopback() {
  return lan::IpAddr::v4({127, 0, 0, 1});
}

std::string clip_name(std::uint64_t n) {
  return format::ClipName{1'700'000'000'000 + n, kB, "00ab"}.to_filename();
}

// ---- The visit ----

// A device that asks by names (it has no clip store) and drops what it is handed.
class CountingHooks final : public QuietHooks {
 public:
  void on_clip(std::string, mesh::SharedBytes bytes) override {
    std::lock_guard lock(mu_);
    clips_ += bytes ? 1 : 0;
    changed_.notify_all();
  }
  std::optional<version_vector::VersionVector> own_version_vector() override {
    return std::nullopt;
  }
  bool wait_for_clips(std::size_t n, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return clips_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t clips_ = 0;
};

// Device B answering the visit's "sync": every clip is the same buffer, so that what B holds
// does not grow with the stream. Later connections of the visit are closed unanswered.
class SyncServer {
 public:
  explicit SyncServer(const lan::Bytes& clip) : clip_(clip) {
    auto bound = lan::TcpListener::bind(lan::SocketAddr(loopback(), 0));
    if (bound) listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] { run(); });
  }
  ~SyncServer() {
    stop_ = true;
    thread_.join();
  }
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  bool listening() const { return listener_.has_value(); }
  std::uint16_t port() const { return listener_->local_addr()->port(); }
  bool served() const { return served_; }

 private:
  void run() {
    bool first = true;
    while (!stop_ && listener_) {
      auto got = listener_->accept_within(20ms);
      if (!got || !*got) continue;
      lan::TcpStream stream = std::move(**got);
      if (!first) continue;
      first = false;
      served_ = serve(stream);
    }
  }

  bool serve(lan::TcpStream& stream) {
    (void)stream.set_read_timeout(60s);
    (void)stream.set_write_timeout(60s);
    lan::FrameChannel channel(stream);
    auto accepted = lan::accept_pre_auth_or_handshake(channel, lan::derive_auth_key(vault_key()),
                                                      kB, "Device B", base::system_random());
    if (!accepted || !std::holds_alternative<lan::Authenticated>(*accepted)) return false;
    if (!lan::read_intent(channel) || !lan::read_json<lan::HaveList>(channel, lan::kHaveListCap)) {
      return false;
    }
    for (std::size_t i = 0; i < kVisitClips; ++i) {
      const lan::SyncFrame frame{lan::SyncFrame::Clip{clip_name(i), clip_.size()}};
      if (!lan::write_json_then_sealed(channel, frame, clip_)) return false;
      if (!lan::read_json<lan::Ack>(channel, lan::kClipRecordCap)) return false;
    }
    return static_cast<bool>(lan::write_json(channel, lan::SyncFrame{lan::SyncFrame::Done{}}));
  }

  const lan::Bytes& clip_;
  std::optional<lan::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> served_{false};
  std::thread thread_;
};

struct Peak {
  const char* what;
  double carried = 0;    // bytes
  double peak = 0;       // bytes
  double reference = 0;  // bytes; 0 when there is none
};

// A field of a /proc/self file in kB, as bytes.
double proc_bytes(const char* file, std::string_view key) {
  std::string text;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto at = text.find("\n" + std::string(key) + ":");
  if (at == std::string::npos) return 0;
  return std::atof(text.c_str() + at + key.size() + 2) * 1024;
}

// What the process holds beyond a starting point.
struct Held {
  double heap = 0;       // bytes
  double rss = 0;        // bytes
  double lazy_free = 0;  // bytes of the resident memory the kernel may take back
};
struct Memory {
  double heap = 0;
  double rss = 0;
  double lazy_free = 0;
  static Memory now() {
    return {double(live_bytes()), proc_bytes("/proc/self/status", "VmRSS"),
            proc_bytes("/proc/self/smaps_rollup", "LazyFree")};
  }
  Held since(const Memory& before) const {
    return {heap - before.heap, rss - before.rss, lazy_free - before.lazy_free};
  }
};
constexpr auto kIdleAfterVisit = std::chrono::seconds(6);
Held g_held_after_visit;

std::optional<Peak> visit() {
  const lan::Bytes clip(kVisitClipBytes, 0x5A);
  SyncServer server(clip);
  if (!server.listening()) return std::nullopt;
  auto hooks = std::make_shared<CountingHooks>();
  relstats::Counters counters;
  mesh::MeshConfig config;
  config.device_id = kA;
  config.device_name = "Device A";
  config.port = 0;
  config.bind_ip = loopback();
  config.trusted = {kB};
  config.sweep_period = std::chrono::hours(1);
  config.fast_sync_period = std::chrono::hours(1);
  auto started = mesh::MeshHandle::start(
      std::move(config), lan::derive_auth_key(vault_key()), hooks,
      mesh::MeshWorld{base::system_clock(), base::system_random(), counters});
  if (!started) return std::nullopt;
  mesh::MeshHandle a = std::move(*started);
  const Memory at_start = Memory::now();
  const std::int64_t before = live_bytes();
  reset_peak();
  a.add_peer(kB, "Device B", {loopback()}, server.port());
  a.sync_now();
  const bool all = hooks->wait_for_clips(kVisitClips, 300s);
  const std::int64_t peak = peak_bytes() - before;
  // A benchmark may wait for time: the question is what an idle process keeps.
  std::this_thread::sleep_for(kIdleAfterVisit);
  g_held_after_visit = Memory::now().since(at_start);
  a.shutdown();
  if (!all || !server.served()) return std::nullopt;
  return Peak{"sync visit", double(kVisitClips) * double(kVisitClipBytes), double(peak), 0};
}

// ---- Records ----

// `head`, then a member "x" no record reads, holding zeros up to `total` bytes, then `tail`.
std::string filled(const std::string& head, const std::string& tail, std::size_t total) {
  std::string text = head + ",\"x\":[0";
  const std::size_t end = 1 + tail.size();  // "]" and the record's own tail
  while (text.size() + 2 + end <= total) text += ",0";
  if (text.size() + 1 + end <= total) text += " ";
  return text + "]" + tail;
}

template <class Parse>
Peak parse_peak(const char* what, const std::string& text, Parse&& parse) {
  reset_peak();
  std::int64_t before = live_bytes();
  bool ok = parse(text);
  const double peak = double(peak_bytes() - before);
  reset_peak();
  before = live_bytes();
  base::StrictJsonOptions whole;
  whole.max_bytes = text.size();
  ok = base::parse_strict(text, whole).has_value() && ok;
  const double built = double(peak_bytes() - before);
  if (!ok) std::fprintf(stderr, "%s: the record did not parse\n", what);
  return Peak{what, double(text.size()), peak, built};
}

std::vector<Peak> records() {
  std::vector<Peak> out;
  const std::string longest =
      format::ClipName{std::numeric_limits<std::uint64_t>::max(), "ffffffff", "ffff"}.to_filename();
  out.push_back(parse_peak("intent", filled(R"({"op":"push")", "}", lan::kIntentFrameCap),
                           [](const std::string& t) { return lan::Intent::parse(t).has_value(); }));
  std::string names = R"({"names":[)";
  for (std::size_t i = 0; i < lan::kHaveListMaxNames; ++i) {
    names += (i ? ",\"" : "\"") + longest + "\"";
  }
  out.push_back(
      parse_peak("have list", filled(names + "]", "}", lan::kHaveListFrameCap),
                 [](const std::string& t) { return lan::HaveList::parse(t).has_value(); }));
  out.push_back(
      parse_peak("clip meta",
                 filled(R"({"name":")" + longest + R"(","size":18446744073709551615)", "}",
                        lan::kClipRecordFrameCap),
                 [](const std::string& t) { return lan::ClipMeta::parse(t).has_value(); }));
  std::string markers = "[";
  for (std::uint64_t i = 0;; ++i) {
    const std::string one = std::string(i ? "," : "") + R"({"name":")" + clip_name(i) +
                            R"(","kind":"pin","ts":)" + std::to_string(1'700'000'000'000 + i) + "}";
    if (markers.size() + one.size() + 1 > lan::kMarkersCap.bytes) break;
    markers += one;
  }
  markers += "]";
  out.push_back(parse_peak("markers", markers,
                           [](const std::string& t) { return lan::parse_markers(t).has_value(); }));
  return out;
}

}  // namespace

int main() {
  std::printf("%-11s %12s %12s %9s %12s %s\n", "what", "carried KiB", "peak KiB", "peak/byte",
              "built KiB", "(built: the same text read whole by the JSON reader)");
  bool met = true;
  const auto print = [](const Peak& p) {
    std::printf("%-11s %12.1f %12.1f %9.3f", p.what, p.carried / 1024, p.peak / 1024,
                p.peak / p.carried);
    if (p.reference > 0) std::printf(" %12.1f", p.reference / 1024);
    std::printf("\n");
  };
  for (const Peak& p : records()) {
    print(p);
    if (std::string_view(p.what) != "markers" && p.peak > 64 * 1024) met = false;
  }
  const auto v = visit();
  if (!v) {
    std::printf("sync visit failed\n");
    met = false;
  } else {
    print(*v);
    std::printf("            (%zu clips of %.0f MiB; peak %.0f MiB)\n", kVisitClips,
                double(kVisitClipBytes) / kMiB, v->peak / kMiB);
    if (v->peak * 4 > v->carried) met = false;
    const Held& h = g_held_after_visit;
    const bool kept_little = h.heap <= double(mesh::kRecentMaxBytes);
    std::printf(
        "held        heap %.1f MiB (goal <= %.0f MiB, the recent cache's bound) %s; "
        "rss %.1f MiB, of which lazily freed %.1f MiB; after %lld s idle\n",
        h.heap / kMiB, double(mesh::kRecentMaxBytes) / kMiB, kept_little ? "met" : "NOT met",
        h.rss / kMiB, h.lazy_free / kMiB, static_cast<long long>(kIdleAfterVisit.count()));
    if (!kept_little) met = false;
  }
  std::printf("goal %s\n", met ? "met" : "NOT met");
  return 0;
}
