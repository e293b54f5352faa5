// Clipboard to clipboard over the local network, through the application itself: on computer A
// another program (this benchmark) takes the CLIPBOARD with a new text of about 1 KB, and the
// clock runs until the CLIPBOARD of computer B changes owner; B's text is then read back and
// must be the one sent. Two instances of the binary, each in a network namespace of its own on
// one bridge, set up and joined as a user does (lan_app_pair.hpp). Each clip is waited for on B
// before the next; the next is taken after a random pause of up to two of the application's
// ticks, so that the copies fall evenly over its tick and not always at the same phase.
// The floor, between the same two namespaces: a payload of the clip's sealed size pushed by the
// bare protocol layer from a thread in A's namespace to a listener on a thread in B's, one
// connection per clip as the mesh makes it: connect, handshake, the "push" intent, the clip and
// its acknowledgement. Goal: the application's p95 within 50 ms of the floor's.
// Where the application's time goes comes from the instants its log lines appear (read as they
// are written): A's "captured ... clip" and B's "lan: received clip". A hands the clip to the
// mesh as soon as it is sealed and its local store's files are written, and logs the capture
// only once the store has synced them, so the second stage is mostly negative: B had the clip
// before A's store was durable. Both sync loops wake for the copy and for the arriving clip
// instead of waiting for their next 500 ms tick; the copies are spaced 0-1000 ms apart at
// random, so that they fall anywhere in the ticks.
// Measured here (load 9-14): application p95 over the floor 27.5 to 42.9 ms in five runs, the
// goal met; with the clip handed to the mesh only after the store's four fsyncs, 45.7 to
// 182.6 ms in three runs (load 12-19). Before the loops woke, each stage waited for its tick:
// p95 750 to 940 ms.
//
//   bench_lan_clipboard [clips]   (default 50; root, for the network namespaces)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "base/sodium.hpp"
#include "base/thread.hpp"
#include "foundation/clip_name.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/handshake.hpp"
#include "lan/pre_auth.hpp"
#include "lan/socket.hpp"
#include "lan_app_pair.hpp"
#include "mesh_bench_support.hpp"
#include "platform/clip_sensitive.hpp"
#include "platform/x11_clipboard.hpp"
#include "sync_loop/loop.hpp"

namespace {

using namespace tolvarine_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarine_bench::LanAppPair;

constexpr std::size_t kDefaultClips = 50;
constexpr std::size_t kTextBytes = 1024;
constexpr double kGoalMs = 50;
constexpr auto kArrivalWait = 30s;
constexpr std::size_t kMaxLost = 5;
// The copies are spaced over two of the sync loop's ticks.
constexpr auto kTick = tolvarine_desktop::sync_loop::kTick;
constexpr auto kFloorPause = 100ms;
constexpr const char* kFloorA = "floor-a";
constexpr const char* kFloorB = "floor-b";

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nearest rank: the smallest value with at least q of the values at or below it.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// A pipe that wakes a thread out of its poll.
class Wake {
 public:
  Wake() {
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds_ = {-1, -1};
  }
  ~Wake() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void poke() const {
    const char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }
  void drain() const {
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  std::array<int, 2> fds_{};
};

// Another program's CLIPBOARD on one display: our own X11 owner, a client of its own there.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& display) {
    if (auto opened = tolvarine_desktop::platform::X11Clipboard::open(display)) {
      x11_ = std::move(*opened);
    }
  }
  bool ready() const { return x11_ != nullptr; }
  // The instant before ownership was asked for; nothing when it was not granted.
  std::optional<Clock::time_point> take(const std::string& text) {
    const auto at = Clock::now();
    if (!x11_->write_text(text)) return std::nullopt;
    return at;
  }

 private:
  std::unique_ptr<tolvarine_desktop::platform::X11Clipboard> x11_;
};

// One change of CLIPBOARD owner: when it was seen, and the new owner's text (nothing when it
// offered none that could be read).
struct OwnerChange {
  Clock::time_point seen;
  std::optional<std::string> text;
};

// Watches the CLIPBOARD of one display: XFixes tells each change of owner on the reader's own
// thread, and the new owner's text is read on the caller's.
class ClipboardWatcher {
 public:
  explicit ClipboardWatcher(const std::string& display) {
    auto opened = tolvarine_desktop::platform::X11Clipboard::open(display);
    if (!opened || !(*opened)->reports_changes()) return;
    x11_ = std::move(*opened);
    x11_->set_change_listener([this] {
      std::lock_guard lock(mu_);
      seen_.push_back(Clock::now());
      arrived_.notify_all();
    });
  }
  ~ClipboardWatcher() {
    if (x11_) x11_->set_change_listener({});
  }
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

  bool ready() const { return x11_ != nullptr; }
  std::optional<OwnerChange> next(Clock::time_point deadline) {
    Clock::time_point seen;
    {
      std::unique_lock lock(mu_);
      if (!arrived_.wait_until(lock, deadline, [&] { return !seen_.empty(); })) {
        return std::nullopt;
      }
      seen = seen_.front();
      seen_.pop_front();
    }
    auto text = x11_->read_text();
    return OwnerChange{seen, text ? *text : std::nullopt};
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::unique_ptr<tolvarine_desktop::platform::X11Clipboard> x11_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Clock::time_point> seen_;
};

// The lines an instance writes to its log, each with the instant it was read: inotify wakes the
// reader as each line is appended.
class LogTail {
 public:
  explicit LogTail(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
        notify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || notify_ < 0 || !wake_.ok() ||
        ::inotify_add_watch(notify_, file.c_str(), IN_MODIFY) < 0) {
      return;
    }
    read_new();  // what came before is only counted, never timed
    auto thread =
        base::spawn_guarded("bench log tail", [this](const base::StopSignal& stop) { run(stop); });
    if (thread) thread_ = std::move(*thread);
  }
  ~LogTail() {
    thread_.stop_and_join();
    if (fd_ >= 0) ::close(fd_);
    if (notify_ >= 0) ::close(notify_);
  }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  bool ready() const { return thread_.joinable(); }

  // The first line holding `needle` read at or after `after`.
  std::optional<std::pair<Clock::time_point, std::string>> first_after(
      std::string_view needle, Clock::time_point after) const {
    std::lock_guard lock(mu_);
    for (const auto& [at, line] : lines_) {
      if (at >= after && line.find(needle) != std::string::npos) return std::pair(at, line);
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.find(needle) != std::string::npos;
    }));
  }

 private:
  void run(const base::StopSignal& stop) {
    const auto on_stop = stop.on_stop([this] { wake_.poke(); });
    while (!stop.stopped()) {
      std::array<pollfd, 2> p = {pollfd{notify_, POLLIN, 0}, pollfd{wake_.fd(), POLLIN, 0}};
      (void)::poll(p.data(), p.size(), -1);
      if (p[1].revents != 0) wake_.drain();
      if (p[0].revents == 0) continue;
      alignas(inotify_event) char events[4096];
      while (::read(notify_, events, sizeof events) > 0) {
      }
      read_new();
    }
  }

  void read_new() {
    char chunk[16384];
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
      partial_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.emplace_back(now, partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  int fd_;
  int notify_;
  Wake wake_;
  std::string partial_;  // the reader's
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  base::ThreadHandle thread_;  // last
};

// The word after `prefix` in `line`, up to the next space.
std::string word_after(const std::string& line, std::string_view prefix) {
  const auto at = line.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return line.substr(start, line.find(' ', start) - start);
}

// A text of kTextBytes that no earlier clip had: a serial number, then random letters (a
// compressing sealer gains nothing on them).
std::string clip_text(std::size_t serial, std::mt19937& rng) {
  std::string text = "lan clipboard bench clip " + std::to_string(serial) + ": ";
  std::uniform_int_distribution<int> letter('a', 'z');
  while (text.size() < kTextBytes) text.push_back(static_cast<char>(letter(rng)));
  return text;
}

struct AppRun {
  std::vector<double> total_ms, capture_ms, carry_ms, apply_ms;
  std::size_t kept_back = 0;     // held back by the sensitive probe, and copied again
  std::size_t lost = 0;          // never on B within kArrivalWait
  std::size_t other_owners = 0;  // changes on B whose text was not the clip's
  std::optional<std::size_t> sealed_bytes;
  std::string error;
};

// The clips copied on A and awaited on B; the first is not timed (the first connections and
// buffers cost more than the rest).
AppRun measure_app(LanAppPair& pair, std::size_t clips) {
  AppRun run;
  ClipboardOwner owner(pair.display(0));
  ClipboardWatcher watcher(pair.display(1));
  LogTail a_log(pair.log_file(0));
  LogTail b_log(pair.log_file(1));
  if (!owner.ready() || !watcher.ready() || !a_log.ready() || !b_log.ready()) {
    run.error = "could not open the displays or the logs";
    return run;
  }
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, static_cast<int>(2 * kTick.count()));
  const std::string_view kept_back_line = tolvarine_desktop::platform::kUnreadableLine;
  std::size_t serial = 0;
  for (std::size_t done = 0; done <= clips && run.lost < kMaxLost;) {
    const std::string text = clip_text(serial++, rng);
    const std::size_t kept_before = a_log.count(kept_back_line);
    watcher.forget();
    const auto taken = owner.take(text);
    if (!taken) {
      run.error = "the CLIPBOARD of A could not be taken";
      return run;
    }
    std::optional<OwnerChange> arrived;
    while (auto change = watcher.next(*taken + kArrivalWait)) {
      if (change->text == text) {
        arrived = std::move(change);
        break;
      }
      ++run.other_owners;
    }
    if (!arrived) {
      if (a_log.count(kept_back_line) > kept_before) {
        ++run.kept_back;  // as a user would, copied again (a new text)
      } else {
        ++run.lost;
        std::printf("clip %zu never reached B\n", serial - 1);
      }
      continue;
    }
    if (done > 0) {
      run.total_ms.push_back(ms_between(*taken, arrived->seen));
      const auto captured = a_log.first_after("captured text/plain clip ", *taken);
      const std::string name =
          captured ? word_after(captured->second, "captured text/plain clip ") : "";
      const auto received =
          name.empty() ? std::nullopt : b_log.first_after("lan: received clip " + name, *taken);
      if (received) {
        run.capture_ms.push_back(ms_between(*taken, captured->first));
        run.carry_ms.push_back(ms_between(captured->first, received->first));
        run.apply_ms.push_back(ms_between(received->first, arrived->seen));
        const std::string size = word_after(received->second, name + " (");
        if (!size.empty()) run.sealed_bytes = std::strtoull(size.c_str(), nullptr, 10);
      }
    }
    ++done;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
  }
  if (run.lost >= kMaxLost) run.error = "too many clips never reached B";
  return run;
}

lan::LanAuthKey floor_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x5a);
  return lan::derive_auth_key(crypto::Key(bytes));
}

// Moves the calling thread, and the sockets it makes from now on, into a network namespace.
bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// B's end of the floor, on a thread in B's namespace: each connection answered as the mesh's
// accept loop answers it (handshake, intent, the push stream, each clip taken, then acked).
class FloorListener {
 public:
  FloorListener(const std::string& netns, const std::string& ip) : key_(floor_key()) {
    auto thread = base::spawn_guarded(
        "bench floor listener",
        [this, netns, ip](const base::StopSignal& stop) { serve(stop, netns, ip); });
    if (!thread) return;
    thread_ = std::move(*thread);
    std::unique_lock lock(mu_);
    bound_.wait_for(lock, 10s, [&] { return port_ != 0 || !error_.empty(); });
  }

  std::uint16_t port() {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  std::uint64_t failures() const { return failures_.load(); }
  // When the last clip was taken (before its acknowledgement went out).
  Clock::time_point last_taken() const {
    return Clock::time_point(Clock::duration(last_taken_.load()));
  }

 private:
  void serve(const base::StopSignal& stop, const std::string& netns, const std::string& ip) {
    const auto report = [&](std::uint16_t port, std::string error) {
      std::lock_guard lock(mu_);
      port_ = port;
      error_ = std::move(error);
      bound_.notify_all();
    };
    const auto address = lan::IpAddr::parse(ip);
    if (!address || !enter_netns(netns)) return report(0, "cannot enter B's namespace");
    auto listener = lan::TcpListener::bind(lan::SocketAddr(*address, 0));
    if (!listener) return report(0, "bind: " + listener.error().user_message());
    const auto local = listener->local_addr();
    if (!local) return report(0, "no local address");
    report(local->port(), {});
    while (!stop.stopped()) {
      // The mesh's accept loop waits the same way: a poll with a bound, woken by the connect.
      auto accepted = listener->accept_within(100ms);
      if (!accepted || !*accepted) continue;
      lan::TcpStream stream = std::move(**accepted);
      if (!answer(stream)) failures_.fetch_add(1);
    }
  }

  bool answer(lan::TcpStream& stream) {
    (void)stream.set_read_timeout(lan::kPreAuthTimeout);
    (void)stream.set_write_timeout(lan::kPreAuthTimeout);
    lan::FrameChannel channel(stream);
    auto outcome =
        lan::accept_pre_auth_or_handshake(channel, key_, kFloorB, "Floor B", base::system_random());
    if (!outcome) return false;
    const auto* peer = std::get_if<lan::Authenticated>(&*outcome);
    if (peer == nullptr) return false;
    const std::uint32_t version = peer->peer.version;
    if (version >= lan::kIntentFrom) {
      auto intent = lan::read_json<lan::Intent>(channel);
      if (!intent || intent->op != "push") return false;
    }
    auto taken = lan::receive_push_stream(channel, version, [this](lan::ReceivedClip) {
      last_taken_.store(Clock::now().time_since_epoch().count());
      return Result<void>{};
    });
    return taken && *taken == 1;
  }

  lan::LanAuthKey key_;
  std::mutex mu_;
  std::condition_variable bound_;
  std::uint16_t port_ = 0;
  std::string error_;
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<Clock::rep> last_taken_{0};
  base::ThreadHandle thread_;  // last
};

struct FloorRun {
  std::vector<double> acked_ms, taken_ms;
  std::string error;
};

// A's end of the floor: `runs` pushes (and one untimed first) from a thread in A's namespace,
// each on a connection of its own, as the mesh pushes a clip.
FloorRun measure_floor(LanAppPair& pair, std::size_t sealed_bytes, std::size_t runs) {
  FloorRun out;
  FloorListener listener(pair.node(1).netns(), pair.node(1).ip());
  if (listener.port() == 0) {
    out.error = "floor listener: " + listener.error();
    return out;
  }
  const auto b_ip = lan::IpAddr::parse(pair.node(1).ip());
  if (!b_ip) {
    out.error = "B's address does not parse";
    return out;
  }
  const lan::SocketAddr to(*b_ip, listener.port());
  lan::Bytes payload(sealed_bytes);
  (void)base::system_random().fill(payload);
  const std::vector<lan::NamedClip> clip = {
      {format::ClipName{1'700'000'000'000, "0000000a", "00ab"}.to_filename(), payload}};
  const lan::LanAuthKey key = floor_key();

  const auto push_once = [&](Clock::time_point& started) -> bool {
    started = Clock::now();
    auto stream = lan::TcpStream::connect(to, 1500ms);
    if (!stream) return false;
    (void)stream->set_read_timeout(30s);
    (void)stream->set_write_timeout(30s);
    lan::FrameChannel channel(*stream);
    auto peer =
        lan::initiator_handshake(channel, key, kFloorA, "Floor A", kFloorB, base::system_random());
    return peer && lan::push_clips(channel, peer->version, clip);
  };
  auto sender = base::spawn_guarded("bench floor sender", [&] {
    if (!enter_netns(pair.node(0).netns())) {
      out.error = "cannot enter A's namespace";
      return;
    }
    for (std::size_t i = 0; i <= runs; ++i) {
      Clock::time_point started;
      if (!push_once(started)) {
        out.error = "a floor push failed";
        return;
      }
      const auto acked = Clock::now();
      if (i > 0) {
        out.acked_ms.push_back(ms_between(started, acked));
        out.taken_ms.push_back(ms_between(started, listener.last_taken()));
      }
      std::this_thread::sleep_for(kFloorPause);
    }
  });
  if (!sender) {
    out.error = "no sender thread";
    return out;
  }
  sender->join();
  if (listener.failures() > 0 && out.error.empty()) out.error = "the listener refused a push";
  return out;
}

void print_row(const char* what, const std::vector<double>& ms) {
  const auto [low, high] = std::minmax_element(ms.begin(), ms.end());
  std::printf("  %-40s %8.1f %8.1f %8.1f %8.1f %4zu\n", what, ms.empty() ? 0.0 : *low,
              percentile(ms, 0.5), percentile(ms, 0.95), ms.empty() ? 0.0 : *high, ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t clips =
      argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : kDefaultClips;
  if (const auto why = tolvarine_bench::lan_pair_unavailable()) {
    std::printf("lan_clipboard: skipped (%s)\n", why->c_str());
    return 0;
  }
  if (!base::ensure_sodium()) return 1;
  const std::string load_before = tolvarine_bench::load_average();
  std::printf("lan_clipboard: setting up two computers in network namespaces...\n");
  std::fflush(stdout);
  LanAppPair pair;
  const auto setup_started = Clock::now();
  if (!pair.start()) {
    std::printf("lan_clipboard: the set-up failed: %s\n", pair.error().c_str());
    return 1;
  }
  std::printf("set up and on the local network in %.1f s; copying %zu clips...\n",
              ms_between(setup_started, Clock::now()) / 1000, clips);
  std::fflush(stdout);

  const AppRun app = measure_app(pair, clips);
  if (!app.error.empty() || app.total_ms.empty()) {
    std::printf("lan_clipboard: %s\n", app.error.empty() ? "nothing measured" : app.error.c_str());
    return 1;
  }
  // Without B's log line, the size a 1 KB text seals to is not known: the text's own size then.
  const std::size_t sealed = app.sealed_bytes.value_or(kTextBytes);
  const FloorRun floor = measure_floor(pair, sealed, clips);
  const std::string load_after = tolvarine_bench::load_average();
  if (!floor.error.empty()) {
    std::printf("lan_clipboard: %s\n", floor.error.c_str());
    return 1;
  }

  std::printf(
      "\n%zu clips of %zu bytes of text (sealed: %zu bytes%s), computer A to B, each in a "
      "network namespace on one bridge\n",
      app.total_ms.size(), kTextBytes, sealed, app.sealed_bytes ? "" : ", not read from B's log");
  std::printf("load average before: %s; after: %s\n", load_before.c_str(), load_after.c_str());
  std::printf("\n  %-40s %8s %8s %8s %8s %4s\n", "ms", "min", "p50", "p95", "max", "n");
  print_row("application: A's copy -> B's clipboard", app.total_ms);
  print_row("floor: connect, handshake, push, ack", floor.acked_ms);
  print_row("floor: until B took the clip", floor.taken_ms);
  std::printf("  where the application's time goes:\n");
  print_row("A's copy -> A captured it (log line)", app.capture_ms);
  print_row("A captured -> B received it (log line)", app.carry_ms);
  print_row("B received -> B's clipboard changed", app.apply_ms);
  std::printf("  (copies paused 0-%lld ms at random, across the sync loops' %lld ms ticks)\n",
              static_cast<long long>(2 * kTick.count()), static_cast<long long>(kTick.count()));
  if (app.kept_back > 0 || app.lost > 0 || app.other_owners > 0) {
    std::printf(
        "  %zu clips held back by the sensitive-marker probe (copied again), %zu lost, %zu other "
        "owner changes on B\n",
        app.kept_back, app.lost, app.other_owners);
  }
  const double p50_cost = percentile(app.total_ms, 0.5) - percentile(floor.acked_ms, 0.5);
  const double p95_cost = percentile(app.total_ms, 0.95) - percentile(floor.acked_ms, 0.95);
  std::printf("\napplication - floor: p50 %.1f ms, p95 %.1f ms\n", p50_cost, p95_cost);
  std::printf("goal (p95 over the floor < %.0f ms): %s\n", kGoalMs,
              p95_cost < kGoalMs ? "met" : "NOT met");
  return 0;
}
