// The browser's clip list under load: GET /api/v1/clips?limit=100 (signed in, a valid Host) over
// a history of 10,000 clips, driven by wrk on keep-alive connections, 1 to 64 clients, against
// lighttpd serving a static file of the same bytes in the same run (with Basic auth on every
// request, as ours checks the session). Goals: at least 0.3x lighttpd's requests a second, and a
// p99 under 20 ms at 8 clients. Each row takes the medians of rounds that alternate the two
// servers, so that load from elsewhere on the machine falls on both alike.
//
//   bench_web_list [--seconds N] [--rounds N] [--clients 1,8,64]
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.hpp"
#include "support/lighttpd.hpp"
#include "support/run.hpp"
#include "web_bench_support.hpp"

namespace {

using namespace web_bench;

struct WrkResult {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us = 0;    // the server's CPU time per request
  std::string trouble;  // non-2xx answers or socket errors, as wrk put them
};

// "812.00us", "1.23ms", "2.00s" in milliseconds.
double wrk_ms(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end;
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60'000;
  return v;
}

WrkResult run_wrk(const std::string& url, const std::string& header, int clients, int seconds,
                  pid_t server) {
  const int threads = std::min(clients, 4);
  const double cpu_before = cpu_seconds(server);
  const auto done = tolvarine_test::run_program(
      {"wrk", "-t", std::to_string(threads), "-c", std::to_string(clients), "-d",
       std::to_string(seconds) + "s", "--latency", "-H", header, url},
      {}, std::chrono::seconds(seconds + 30));
  if (done.exit_code != 0) die("wrk: " + done.err + done.out);
  const double cpu = cpu_seconds(server) - cpu_before;
  WrkResult r;
  double requests = 0;
  std::istringstream lines(done.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") r.p50_ms = wrk_ms(second);
    if (first == "99%") r.p99_ms = wrk_ms(second);
    if (first == "Requests/sec:") r.requests_per_s = std::strtod(second.c_str(), nullptr);
    if (first == "Non-2xx" || first == "Socket") r.trouble += line + ";";
    if (second == "requests") requests = std::strtod(first.c_str(), nullptr);
  }
  if (r.requests_per_s <= 0 || requests <= 0) die("wrk printed no rate: " + done.out);
  r.cpu_us = cpu / requests * 1e6;
  return r;
}

// The medians of `rounds` runs of each, alternating.
std::pair<WrkResult, WrkResult> compare(const std::function<WrkResult()>& ours,
                                        const std::function<WrkResult()>& theirs, int rounds) {
  std::vector<WrkResult> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(ours());
    b.push_back(theirs());
  }
  const auto median_of = [](std::vector<WrkResult> v) {
    WrkResult m;
    std::vector<double> rate, p50, p99, cpu;
    for (const auto& x : v) {
      rate.push_back(x.requests_per_s);
      p50.push_back(x.p50_ms);
      p99.push_back(x.p99_ms);
      cpu.push_back(x.cpu_us);
      m.trouble += x.trouble;
    }
    m.requests_per_s = quantile(rate, 0.5);
    m.p50_ms = quantile(p50, 0.5);
    m.p99_ms = quantile(p99, 0.5);
    m.cpu_us = quantile(cpu, 0.5);
    return m;
  };
  return {median_of(a), median_of(b)};
}

std::vector<int> parse_clients(const char* text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) out.push_back(std::atoi(piece.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  int rounds = 3;
  std::vector<int> clients = {1, 4, 8, 16, 32, 64};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--clients") == 0) clients = parse_clients(argv[i + 1]);
  }
  if (!tolvarine_test::have_program("wrk")) die("wrk is not installed (scripts/deps.sh)");

  auto history = std::make_shared<BenchSource>("Kitchen PC");
  fill_history(*history, 10'000);
  // wrk speaks from one address, and the largest row opens 64 connections at once.
  web::ServerLimits raised;
  raised.permits = 128;
  raised.per_address = 128;
  BenchServer server(history, raised);
  const std::string cookie = server.sign_in();
  const std::string target = "/api/v1/clips?limit=100";
  const auto page = server.get(target, cookie);
  if (page.status != 200) die("list: " + std::to_string(page.status) + " " + page.body);

  tolvarine_test::Lighttpd lighttpd;
  if (!lighttpd.ok()) die("lighttpd: " + lighttpd.error());
  std::ofstream(lighttpd.doc_root() / "clips.json", std::ios::binary) << page.body;
  const std::string credentials = lighttpd.user() + ":" + lighttpd.password();
  const std::string basic =
      "Authorization: Basic " +
      tolvarine_core::base::base64_encode(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));

  std::printf(
      "clip list: limit=100 of %zu clips, a %zu-byte page; wrk on keep-alive connections, medians "
      "of %d alternating rounds of %d s\n",
      history->size(), page.body.size(), rounds, seconds);
  std::printf(
      "  (this run only: 128 connections in all and from one address, not 32 and 8, for "
      "wrk speaks from 127.0.0.1 alone; the 8-client goal is also run at the real limits)\n");
  std::printf(
      "  (CPU: each server's user and system time per request, less swayed by other load "
      "than its rate)\n");
  std::printf("  %7s  %10s %8s %8s %8s  %10s %8s %8s  %6s\n", "clients", "ours req/s", "p50 ms",
              "p99 ms", "CPU us", "lighttpd", "p99 ms", "CPU us", "ratio");
  const auto row = [](const char* count, const WrkResult& ours, const WrkResult& theirs,
                      const char* note) {
    const double ratio = ours.requests_per_s / theirs.requests_per_s;
    std::printf("  %7s  %10.0f %8.2f %8.2f %8.0f  %10.0f %8.2f %8.0f  %5.2fx%s%s%s\n", count,
                ours.requests_per_s, ours.p50_ms, ours.p99_ms, ours.cpu_us, theirs.requests_per_s,
                theirs.p99_ms, theirs.cpu_us, ratio, note,
                ours.trouble.empty() ? "" : "  ours: ", ours.trouble.c_str());
    if (!theirs.trouble.empty()) std::printf("           lighttpd: %s\n", theirs.trouble.c_str());
    return ratio;
  };
  const pid_t ours_pid = ::getpid();
  const pid_t theirs_pid = lighttpd_pid(lighttpd.doc_root());
  std::optional<WrkResult> ours_at_8;
  double worst_ratio = INFINITY;
  for (const int c : clients) {
    const auto [ours, theirs] = compare(
        [&] { return run_wrk(server.url(target), "Cookie: " + cookie, c, seconds, ours_pid); },
        [&] { return run_wrk(lighttpd.url("/clips.json"), basic, c, seconds, theirs_pid); },
        rounds);
    worst_ratio = std::min(worst_ratio, row(std::to_string(c).c_str(), ours, theirs, ""));
    if (c == 8) ours_at_8 = ours;
  }

  // The goal's row again on a server with the product's own limits.
  BenchServer real_limits(history);
  const std::string real_cookie = real_limits.sign_in();
  const auto [real, reference] = compare(
      [&] {
        return run_wrk(real_limits.url(target), "Cookie: " + real_cookie, 8, seconds, ours_pid);
      },
      [&] { return run_wrk(lighttpd.url("/clips.json"), basic, 8, seconds, theirs_pid); }, rounds);
  row("8", real, reference, "  (as shipped: 32 and 8)");

  std::printf("  lowest ratio %.2fx %s\n", worst_ratio,
              worst_ratio >= 0.3 ? "(goal met)" : "(goal: >= 0.3x)");
  const double p99 = std::max(real.p99_ms, ours_at_8 ? ours_at_8->p99_ms : 0.0);
  std::printf("  p99 at 8 clients %.2f ms %s\n", p99, p99 < 20 ? "(goal met)" : "(goal: < 20 ms)");
  return 0;
}
