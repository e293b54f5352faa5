// Event-stream fan-out: open GET /api/v1/events streams of signed-in browsers, one clip_added
// published on the bus at a time (the next once every stream has it), the time from publish to
// each stream's receipt, and what each open stream costs in memory: the growth of resident size
// and of live heap from opening them, over their count (the kernel's socket buffers are not
// counted). Goals: p99 under 50 ms and under 64 KiB a stream, at 200 streams.
//
// A server run admits 8 sessions (a ninth sign-in ends the earliest) of 2 streams each (a third
// replaces the oldest), so no one run ever serves more than 16 streams. The bench measures that
// ceiling on one run, and 200 streams as 13 runs in this process fed by one bus, each run on its
// own thread like every run; the server limits stay as shipped (2 connections an address, 16 a
// run), every session signing in from an address of its own.
//
//   bench_web_events [--events N] [--streams N]
#include <fcntl.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstring>

#include "web/event_bus.hpp"
#include "web_bench_support.hpp"

namespace {

using namespace web_bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamsPerRun = web::kMaxSessions * web::kMaxStreamsPerSession;
constexpr std::string_view kClipPrefix = "event: clip_added\ndata: {\"id\":\"bench-";

struct Stream {
  int fd = -1;
  std::string buf;
  bool greeted = false;
};

struct Outcome {
  std::size_t streams = 0;
  std::size_t runs = 0;
  double per_stream_kib = 0;       // resident size
  double heap_per_stream_kib = 0;  // live heap
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double last_p99_ms = 0;  // the slowest stream of each event
};

web::SseEvent clip_event(std::uint64_t k) {
  const std::string text =
      "Meeting moved to Thursday 10:30, room 4.12 \xE2\x80\x94 please bring the draft of the "
      "quarterly report (v" +
      std::to_string(k) + ")";
  auto meta = source::ClipMeta::minimal(source::ClipKind::kText, "text/plain", "Laptop",
                                        1'767'000'000'000ull + k, false);
  meta.id = "bench-" + std::to_string(k);
  meta.preview = source::preview_of_text(text);
  meta.text = source::inline_text(text);
  meta.size = text.size();
  return web::SseEvent::ClipAdded{std::move(meta)};
}

// Reads what `s` has; calls `on_clip` with the number of each clip_added frame completed.
template <class F>
void drain(Stream& s, F&& on_clip) {
  char tmp[16384];
  for (;;) {
    const auto n = ::recv(s.fd, tmp, sizeof tmp, 0);
    if (n == 0) die("a stream was closed by the server");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      die(std::string("stream read: ") + std::strerror(errno));
    }
    s.buf.append(tmp, static_cast<std::size_t>(n));
    for (;;) {
      const auto end = s.buf.find("\n\n");
      if (end == std::string::npos) break;
      const std::string_view frame(s.buf.data(), end);
      if (!s.greeted) {
        // The answer's head comes with the greeting, the first frame of the body.
        if (frame.rfind("HTTP/1.1 200", 0) != 0 || frame.find("\nevent: hello\n") == frame.npos) {
          die("not a stream: " + std::string(frame.substr(0, 200)));
        }
        s.greeted = true;
      } else if (frame.rfind(kClipPrefix, 0) == 0) {
        on_clip(std::strtoull(frame.data() + kClipPrefix.size(), nullptr, 10));
      } else if (frame.rfind(":", 0) != 0) {
        die("unexpected frame: " + std::string(frame.substr(0, 200)));
      }
      s.buf.erase(0, end + 2);
    }
  }
}

Outcome fan_out(std::size_t total, std::size_t events) {
  auto bus = std::make_shared<web::EventBus>();
  bus->set_on(true);
  Outcome out;
  out.streams = total;
  out.runs = (total + kStreamsPerRun - 1) / kStreamsPerRun;
  std::vector<std::unique_ptr<BenchServer>> runs;
  struct Browser {
    std::size_t run;
    std::string address;
    std::string cookie;
  };
  std::vector<Browser> browsers;
  for (std::size_t r = 0; r < out.runs; ++r) {
    runs.push_back(std::make_unique<BenchServer>(nullptr, web::ServerLimits{}, bus));
    const std::size_t here = std::min(kStreamsPerRun, total - r * kStreamsPerRun);
    for (std::size_t b = 0; b * web::kMaxStreamsPerSession < here; ++b) {
      const auto address = "127.0." + std::to_string(r + 1) + "." + std::to_string(b + 1);
      browsers.push_back({r, address, runs.back()->sign_in(address)});
    }
  }
  std::vector<Stream> streams(total);
  for (auto& s : streams) s.buf.reserve(4096);
  std::vector<epoll_event> ready(total);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);

  const auto before = resident_bytes();
  const auto heap_before = heap_in_use();
  for (std::size_t i = 0; i < total; ++i) {
    const auto& b = browsers[i / web::kMaxStreamsPerSession];
    auto& server = *runs[b.run];
    streams[i].fd = connect_from(server.port(), b.address);
    if (streams[i].fd < 0) die("stream " + std::to_string(i) + " refused");
    send_all(streams[i].fd, "GET /api/v1/events HTTP/1.1\r\nHost: " + server.host() +
                                "\r\nCookie: " + b.cookie +
                                "\r\nAccept: text/event-stream\r\n\r\n");
    ::fcntl(streams[i].fd, F_SETFL, ::fcntl(streams[i].fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd, &ev);
  }
  // Waits until `done` holds, reading whatever arrives; dies after `limit`.
  const auto pump = [&](auto&& done, auto&& on_clip, std::chrono::seconds limit, const char* what) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) die(what);
      const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 100);
      for (int e = 0; e < n; ++e) drain(streams[ready[e].data.u64], on_clip);
    }
  };
  const auto no_clip = [](std::uint64_t) { die("a clip before any was published"); };
  pump(
      [&] {
        return std::all_of(streams.begin(), streams.end(), [](auto& s) { return s.greeted; });
      },
      no_clip, std::chrono::seconds(30), "not every stream was greeted");
  const auto after = resident_bytes();
  const auto heap_after = heap_in_use();
  const auto per_stream = [total](std::uint64_t from, std::uint64_t to) {
    return (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(total) /
           1024;
  };
  out.per_stream_kib = per_stream(before, after);
  out.heap_per_stream_kib = per_stream(heap_before, heap_after);
  std::size_t registered = 0;
  for (auto& r : runs) {
    std::lock_guard lock(r->state().streams_mu);
    registered += r->state().streams.size();
  }
  if (registered != total) die("the runs hold " + std::to_string(registered) + " streams");

  std::vector<double> latencies, slowest;
  latencies.reserve(total * events);
  for (std::uint64_t k = 0; k < events; ++k) {
    auto event = clip_event(k);
    std::size_t got = 0;
    double last = 0;
    const auto t0 = Clock::now();
    bus->publish(std::move(event));
    pump([&] { return got == total; },
         [&](std::uint64_t seen) {
           if (seen != k)
             die("event " + std::to_string(seen) + " while waiting for " + std::to_string(k));
           const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
           latencies.push_back(ms);
           last = std::max(last, ms);
           ++got;
         },
         std::chrono::seconds(10), "an event did not reach every stream");
    slowest.push_back(last);
  }
  out.p50_ms = quantile(latencies, 0.5);
  out.p99_ms = quantile(latencies, 0.99);
  out.max_ms = quantile(latencies, 1.0);
  out.last_p99_ms = quantile(slowest, 0.99);

  // As the owner stops: the bus off, every stream told good-bye, then the runs shut down.
  bus->set_on(false);
  for (auto& r : runs) {
    std::lock_guard lock(r->state().streams_mu);
    r->state().streams.close_all("web access off");
  }
  for (auto& s : streams) {
    // Each stream ends with its good-bye; a stream that never ends would show in the wait.
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    timeval limit{5, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char tmp[4096];
    while (::recv(s.fd, tmp, sizeof tmp, 0) > 0) {
    }
    ::close(s.fd);
  }
  ::close(ep);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t events = 500;
  std::size_t many = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--streams") == 0) many = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::printf("event-stream fan-out, %zu clip_added events one after another\n", events);
  std::printf(
      "  (a run admits %zu sessions of %zu streams: %zu streams at most; %zu streams are "
      "%zu runs on one bus,\n   each run on its own thread; shipped connection limits, one "
      "address a session)\n",
      web::kMaxSessions, web::kMaxStreamsPerSession, kStreamsPerRun, many,
      (many + kStreamsPerRun - 1) / kStreamsPerRun);
  std::printf("  %7s %5s  %9s %9s %9s  %14s  %14s %10s\n", "streams", "runs", "p50 ms", "p99 ms",
              "max ms", "slowest p99 ms", "KiB/stream rss", "heap");
  Outcome goal;
  for (const std::size_t n : {kStreamsPerRun, many}) {
    const auto o = fan_out(n, events);
    std::printf("  %7zu %5zu  %9.3f %9.3f %9.3f  %14.3f  %14.1f %10.1f\n", o.streams, o.runs,
                o.p50_ms, o.p99_ms, o.max_ms, o.last_p99_ms, o.per_stream_kib,
                o.heap_per_stream_kib);
    goal = o;
  }
  std::printf("  p99 at %zu streams %.2f ms %s; %.1f KiB a stream %s\n", goal.streams, goal.p99_ms,
              goal.p99_ms < 50 ? "(goal met)" : "(goal: < 50 ms)", goal.per_stream_kib,
              goal.per_stream_kib < 64 ? "(goal met)" : "(goal: < 64 KiB)");
  return 0;
}
