// From a copy on the desktop to a signed-in browser's event stream, through the application
// itself: the binary set up new on a shared folder (in a network namespace with its own
// avahi-daemon, as a user's computer on the local network), browser access switched on, a
// session signed in with the access code and its GET /api/v1/events open on a loopback socket
// of that namespace. Another program (this benchmark, an X11 client of its own) takes the
// CLIPBOARD with a new text, and the clock runs until the stream's clip_added frame with that
// text is read. The copies are spaced 0-1000 ms apart at random, so that they fall anywhere in
// the sync loop's ticks; the first is not timed. Goal: p95 under 300 ms.
// Measured here: p50 15.5 ms, p95 37.8 ms, max 71.7 ms over 50 copies.
//
//   bench_web_copy [copies]   (default 50; root, for the network namespace)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sodium.hpp"
#include "lan_app_pair.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/netns.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarine_bench::Json;

constexpr std::size_t kDefaultCopies = 50;
constexpr double kGoalMs = 300;
constexpr auto kArrivalWait = 10s;
constexpr std::size_t kMaxLost = 5;

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// A loopback connection made inside `netns`; -1 when refused.
int connect_in(const std::string& netns, std::uint16_t port) {
  return tolvarine_test::in_netns(
             netns,
             [port] {
               const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
               sockaddr_in a{};
               a.sin_family = AF_INET;
               a.sin_port = htons(port);
               a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
               if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                 return fd;
               }
               ::close(fd);
               return -1;
             })
      .value_or(-1);
}

bool send_text(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Appends what arrives before `deadline` until `done(buffer)` holds.
template <class F>
bool read_until(int fd, std::string& buf, Clock::time_point deadline, F&& done) {
  char chunk[16384];
  while (!done(buf)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// The session cookie of a sign-in with `code`; "" when refused, with the answer in `answer`.
std::string sign_in(const std::string& netns, std::uint16_t port, const std::string& code,
                    std::string& answer) {
  const int fd = connect_in(netns, port);
  if (fd < 0) return "";
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string body = Json{{"code", code}}.dump();
  send_text(fd, "POST /api/v1/session HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nX-TVR-Web: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string got;
  read_until(fd, got, Clock::now() + 30s,
             [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  ::close(fd);
  answer = got.substr(0, 400);
  if (!got.starts_with("HTTP/1.1 200")) return "";
  std::string lower = got;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\nset-cookie: ");
  if (at == std::string::npos) return "";
  const auto start = at + 14;
  return got.substr(start, got.find_first_of(";\r", start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t copies =
      argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : kDefaultCopies;
  if (const auto why = tolvarine_bench::lan_pair_unavailable()) {
    std::printf("web_copy: skipped (%s)\n", why->c_str());
    return 0;
  }
  if (!tolvarine_core::base::ensure_sodium()) return 1;
  std::printf("web_copy: setting up a computer in a network namespace...\n");
  std::fflush(stdout);
  tolvarine_bench::LanAppPair pair;
  if (!pair.start_first()) {
    std::printf("web_copy: the set-up failed: %s\n", pair.error().c_str());
    return 1;
  }
  auto& page = pair.page(0);
  const Json on = page.invoke("web_start");
  if (!on.value("ok", false)) {
    std::printf("web_copy: web access did not start: %s\n", on.dump().c_str());
    return 1;
  }
  const auto port = on["value"]["port"].get<std::uint16_t>();
  const std::string netns = pair.node(0).netns();
  std::string answer;
  const std::string cookie = sign_in(netns, port, on["value"].value("code", ""), answer);
  if (cookie.empty()) {
    std::printf("web_copy: the sign-in was refused: %s\n", answer.c_str());
    return 1;
  }
  const int stream = connect_in(netns, port);
  std::string buf;
  if (stream < 0 ||
      !send_text(stream, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nCookie: " + cookie + "\r\nAccept: text/event-stream\r\n\r\n") ||
      !read_until(stream, buf, Clock::now() + 30s, [](const std::string& b) {
        return b.find("event: hello\n") != std::string::npos;
      })) {
    std::printf("web_copy: no event stream: %s\n", buf.substr(0, 300).c_str());
    return 1;
  }
  auto owner = tolvarine_desktop::platform::X11Clipboard::open(pair.display(0));
  if (!owner) {
    std::printf("web_copy: the display could not be opened\n");
    return 1;
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 1000);
  std::vector<double> ms;
  std::size_t lost = 0;
  for (std::size_t serial = 0; ms.size() < copies && lost < kMaxLost; ++serial) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const std::string text = "web copy bench " + std::to_string(serial) + " " +
                             std::to_string(rng()) + ": the meeting moved to room 4.12";
    // The frame carries the text as JSON; these characters need no escaping there.
    const std::string marker = "\"" + text + "\"";
    buf.clear();
    const auto t0 = Clock::now();
    if (!(*owner)->write_text(text)) {
      std::printf("web_copy: the CLIPBOARD could not be taken\n");
      return 1;
    }
    const bool seen = read_until(stream, buf, t0 + kArrivalWait, [&](const std::string& b) {
      const auto at = b.find(marker);
      return at != std::string::npos && b.rfind("event: clip_added\n", at) != std::string::npos;
    });
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!seen) {
      ++lost;
      continue;
    }
    if (serial > 0) ms.push_back(took);
  }
  ::close(stream);
  if (ms.empty()) {
    std::printf("web_copy: nothing arrived\n");
    return 1;
  }
  const double p95 = percentile(ms, 0.95);
  std::printf("\n%zu copies on the desktop -> clip_added on a signed-in event stream\n", ms.size());
  std::printf("  ms: min %.1f  p50 %.1f  p95 %.1f  max %.1f  (%zu not seen within %lld s)\n",
              percentile(ms, 0), percentile(ms, 0.5), p95, percentile(ms, 1), lost,
              static_cast<long long>(kArrivalWait.count()));
  std::printf("  p95 %.1f ms %s\n", p95, p95 < kGoalMs ? "(goal met)" : "(goal: < 300 ms)");
  return 0;
}
