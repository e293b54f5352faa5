// Files sent between two devices of the application's transfers service in one process, each
// with its own home, linked to accounts on the stand-in service, against references measured on
// the same machine in the same run:
//   LAN     a 200 MiB send through the LAN rung (found through an mDNS stand-in inside this
//           process that answers every search with the receiver's advert at 127.0.0.1), against
//           a plain TCP copy of the same file over loopback into a reused 4 MiB buffer.
//           Goal: LAN at least 0.8x the TCP copy's throughput. Also the SHA-256 of the file
//           alone on one core, which every receiver must compute over the whole content in
//           order: the stream cannot be faster than it, so it bounds the ratio from above.
//   relay   the same send through the stand-in's relay, against one curl process putting the
//           same bytes to the same stand-in's /relay_put in the same 4 MiB bodies, then getting
//           them back from /relay_get into a file, every request on one connection.
//           Goal: relay at least 0.9x curl's throughput.
//   start   the start cost of a small file on each rung: from the send's call to the receiver's
//           poll taking the offer, the sender's pipe up, its first chunk put, the receiver's
//           first chunk in hand and the file in its folder; with the sender's pause between
//           looks for the answer at the application's 2 s and at 10 ms (what the rest costs).
// Ours is the service's `send_files` on a worker, and the receiver's polls back to back (as a
// poll the user asked for) until its receiving mode takes the offer; the download then runs on
// the receiver's own worker into its download folder. Timed from the call to the file in that
// folder (end to end: the sender's hashing pass, the offer, the answer and the rung included),
// and from the sender's first chunk put into the pipe to the file in the folder (the stream),
// with the share of each side's stream spent outside the pipe's calls (its own work: reading,
// hashing, sealing; opening, checking, writing). The large runs use a 10 ms answer pause.
// Source, homes and download folders share a tmpfs (/dev/shm, else TMPDIR).
//
//   bench_transfers_send [--mib N] [--runs N] [--small-kib N] [--small-runs N] [--dir DIR]
//                        [--only lan|relay|start]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "filesend/chunks.hpp"
#include "lan/socket.hpp"
#include "support/account_standin.hpp"
#include "support/run.hpp"
#include "transfers_bench_support.hpp"

namespace {

using namespace tolvarine_bench::transfers;
using namespace std::chrono_literals;
namespace lan = tolvarine_core::lan;
namespace base = tolvarine_core::base;
namespace account = tolvarine_core::account;

constexpr std::size_t kPiece = filesend::kMaxSealedChunk;
constexpr auto kShortPause = 10ms;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void same_bytes(const fs::path& a, const fs::path& b) {
  const auto done = tolvarine_test::run_program({"cmp", "-s", a.string(), b.string()});
  if (done.exit_code != 0) die(b.string() + " differs from the source");
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- references ----

// The file read in 4 MiB pieces and written to a loopback connection, read on the far side into
// one buffer used again and again; connect to the last byte read.
double tcp_copy(const fs::path& file) {
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  if (!listener) die("no loopback listener");
  const auto t0 = Clock::now();
  auto receiving = std::async(std::launch::async, [&] {
    auto far = listener->accept();
    if (!far) die("accept");
    std::vector<std::uint8_t> buffer(kPiece);
    std::uint64_t got = 0;
    for (;;) {
      const auto n = far->read_some(buffer);
      if (!n) die("tcp read");
      if (*n == 0) break;
      got += *n;
    }
    return std::pair{got, Clock::now()};
  });
  auto near = lan::TcpStream::connect(*listener->local_addr(), 2s);
  if (!near) die("connect");
  base::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buffer(kPiece);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) die("read");
    if (n == 0) break;
    if (!near->write_all(std::span(buffer.data(), static_cast<std::size_t>(n)))) die("tcp write");
  }
  near->shutdown();
  const auto [got, done] = receiving.get();
  if (got != fs::file_size(file)) die("tcp copy lost bytes");
  return seconds_between(t0, done);
}

// The receiver's one piece of work that cannot be spread over cores: SHA-256 of everything, in
// order, here over the file read in 4 MiB pieces.
double sha256_alone(const fs::path& file) {
  auto sha = filesend::Sha256Stream::create();
  if (!sha) die("no sha-256");
  base::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buffer(kPiece);
  const auto t0 = Clock::now();
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) die("read");
    if (n == 0) break;
    sha->update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (!sha->final()) die("sha-256 failed");
  return seconds_between(t0, Clock::now());
}

// The file cut into bodies of `body` bytes, one file each, in order.
std::vector<fs::path> split(const fs::path& file, const fs::path& dir, std::size_t body) {
  fs::create_directories(dir);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(body);
  std::vector<fs::path> parts;
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    parts.push_back(dir / ("part" + std::to_string(parts.size())));
    std::ofstream(parts.back(), std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(n));
  }
  return parts;
}

// A device linked to `email`'s account on the stand-in through the API alone: its id and token.
std::pair<std::string, std::string> bare_device(tolvarine_test::AccountStandin& svc,
                                                const account::ApiClient& client,
                                                const std::string& email) {
  svc.add_verified_account(email, "a password");
  auto login = client.login(email, "a password");
  if (!login) die("login: " + login.error().text());
  auto code = client.link_start(login->token.view());
  if (!code) die("link: " + code.error().text());
  const auto key = tolvarine_core::vault::DeviceKeypair::generate(base::system_random()).value();
  auto linked = client.link_claim(*code, email, "linux", key.public_base64());
  if (!linked) die("claim: " + linked.error().text());
  return {linked->device_id, std::string(linked->device_token.view())};
}

// One curl process: every body put, then every one got back into `fetched`. Between two
// accounts of its own, so that no device of the service takes its offer.
class CurlRelay {
 public:
  CurlRelay(tolvarine_test::AccountStandin& svc, const fs::path& source, const fs::path& dir)
      : source_(source), fetched_(dir / "curl-fetched.bin") {
    const auto parts = split(source, dir / "parts", kPiece);
    auto client = account::ApiClient::open(svc.base_url()).value();
    const auto from = bare_device(svc, client, "curl-put@example.org");
    const auto to = bare_device(svc, client, "curl-get@example.org");
    const std::vector<account::SealedFor> sealed = {{to.first, "c2VhbGVk"}};
    if (!client.offer_send_multi(from.second, "curl-get@example.org", sealed, "c2VhbGVk",
                                 fs::file_size(source), "curl")) {
      die("curl's offer");
    }
    if (!client.offer_respond(to.second, "curl", true)) die("curl's answer");
    const fs::path config = dir / "curl.cfg";
    std::ofstream out(config);
    for (std::size_t seq = 0; seq < parts.size(); ++seq) {
      out << "url = \"" << svc.base_url() << "/relay_put\"\n"
          << "header = \"Authorization: Bearer " << from.second << "\"\n"
          << "header = \"X-Transfer-Id: curl\"\nheader = \"X-Seq: " << seq << "\"\n"
          << "header = \"Content-Type:\"\n"
          << "data-binary = \"@" << parts[seq].string() << "\"\n"
          << "output = \"/dev/null\"\nnext\n";
    }
    for (std::size_t seq = 0; seq < parts.size(); ++seq) {
      out << "url = \"" << svc.base_url() << "/relay_get\"\n"
          << "header = \"Authorization: Bearer " << to.second << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "data = \"{\\\"seq\\\":" << seq << ",\\\"transfer_id\\\":\\\"curl\\\"}\"\n"
          << (seq + 1 < parts.size() ? "next\n" : "");
    }
    command_ = "exec curl -sS --fail -K " + quoted(config) + " > " + quoted(fetched_);
  }
  double run() {
    fs::remove(fetched_);
    const auto t0 = Clock::now();
    const auto done = tolvarine_test::run_program({"sh", "-c", command_}, {}, 300s);
    const double took = seconds_between(t0, Clock::now());
    if (done.exit_code != 0) die("curl: " + done.err);
    same_bytes(source_, fetched_);
    fs::remove(fetched_);
    return took;
  }

 private:
  fs::path source_, fetched_;
  std::string command_;
};

// ---- ours ----

struct SendRun {
  double total = 0;     // call -> file in the receiver's folder
  double taken = 0;     // call -> the receiver's poll took the offer
  double tx_up = 0;     // call -> the sender's pipe up
  double tx_first = 0;  // call -> the sender's first chunk put begins
  double rx_first = 0;  // call -> the receiver holds the first chunk
  double stream = 0;    // the sender's first put -> file in the folder
  double tx_busy = 0;   // of the sender's stream, the share outside the pipe's calls
  double rx_busy = 0;   // of the receiver's, from its first chunk to its last
  std::string transport;
};

SendRun send_once(Device& from, Device& to, const fs::path& file) {
  const std::vector<std::string> known = ids_of(to);
  xfer::SendFiles request;
  request.to_email = to.email();
  request.paths = {file.string()};
  const auto t0 = Clock::now();
  auto sending = std::async(std::launch::async, [&] { return from.service().send_files(request); });
  const std::string id = poll_until_taken(to, known);
  const auto taken = Clock::now();
  std::optional<Arrival> arrived;
  for (int waited = 0; !arrived && waited < 600; ++waited) {
    arrived = to.await_arrival(file.filename().string(), 1s);
    const auto status = to.service().list().current_status(id);
    if (!arrived && status && *status != "receiving") {
      for (const auto& line : to.logs()) std::fprintf(stderr, "  receiver: %s\n", line.c_str());
      die("the receive ended " + *status);
    }
  }
  auto rows = sending.get();
  if (!rows) die("send: " + rows.error().text());
  if (rows->size() != 1 || rows->front().status != "complete") {
    die("the send ended " + (rows->empty() ? std::string("with no row") : rows->front().status));
  }
  if (!arrived) die("nothing arrived");
  if (rows->front().transfer_id != id) die("the receiver took another transfer");
  const auto tx = from.marks().find(id);
  const auto rx = to.marks().find(id);
  if (!tx || !rx) die("a side's pipe was not seen");
  same_bytes(file, arrived->path);
  fs::remove(arrived->path);

  SendRun r;
  r.total = seconds_between(t0, arrived->at);
  r.taken = seconds_between(t0, taken);
  r.tx_up = seconds_between(t0, tx->up);
  r.tx_first = seconds_between(t0, tx->first);
  r.rx_first = seconds_between(t0, rx->first);
  r.stream = seconds_between(tx->first, arrived->at);
  const auto busy = [](const PipeMarks& m) {
    const double span = seconds_between(m.first, m.last);
    return span > 0 ? 1 - std::chrono::duration<double>(m.in_pipe).count() / span : 0;
  };
  r.tx_busy = busy(*tx);
  r.rx_busy = busy(*rx);
  r.transport = rows->front().transport;
  return r;
}

enum class Rung { Lan, Relay };

void use_rung(Device& a, Device& b, Rung rung) {
  // Direct rungs only where the privacy settings allow them; else the relay alone.
  const auto mode =
      rung == Rung::Lan ? settings::PrivacyMode::PreferDirect : settings::PrivacyMode::RelayDefault;
  for (Device* d : {&a, &b}) d->configure([&](settings::AppConfig& c) { c.privacy_mode = mode; });
}

const char* name_of(Rung r) {
  return r == Rung::Lan ? "lan" : "relay";
}

struct Summary {
  double total = 0, stream = 0;
};

Summary summarize(const std::vector<SendRun>& runs) {
  std::vector<double> total, stream;
  for (const auto& r : runs) {
    total.push_back(r.total);
    stream.push_back(r.stream);
  }
  return {median(total), median(stream)};
}

void print_goal(const char* what, double ours_s, double theirs_s, double mib, double goal,
                const char* theirs) {
  const double ratio = theirs_s / ours_s;
  std::printf("  %-34s %7.3f s %8.1f MiB/s  %.3fx %s; goal %.1fx: %s\n", what, ours_s, mib / ours_s,
              ratio, theirs, goal, ratio >= goal ? "met" : "NOT met");
}

void start_costs(Device& from, Device& to, Rung rung, const fs::path& file, int runs,
                 std::chrono::milliseconds pause) {
  use_rung(from, to, rung);
  from.rebuild(pause);
  std::vector<double> taken, tx_up, tx_first, rx_first, total;
  for (int r = 0; r < runs; ++r) {
    const SendRun s = send_once(from, to, file);
    if (s.transport != name_of(rung)) die("small send went over " + s.transport);
    taken.push_back(s.taken * 1e3);
    tx_up.push_back(s.tx_up * 1e3);
    tx_first.push_back(s.tx_first * 1e3);
    rx_first.push_back(s.rx_first * 1e3);
    total.push_back(s.total * 1e3);
  }
  std::printf(
      "  %-5s pause %5lld ms: taken %7.1f  sender's pipe %7.1f  first put %7.1f  "
      "receiver's first chunk %7.1f  in folder %7.1f ms\n",
      name_of(rung), static_cast<long long>(pause.count()), median(taken), median(tx_up),
      median(tx_first), median(rx_first), median(total));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 200;
  std::uint64_t small_kib = 64;
  int runs = 3;
  int small_runs = 5;
  fs::path root = default_root();
  std::string only;  // "lan", "relay" or "start": that part alone
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--small-kib") == 0) {
      small_kib = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--small-runs") == 0) small_runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto part = [&](const char* name) { return only.empty() || only == name; };
  if (!tolvarine_test::have_program("curl")) die("curl is not installed");
  if (!tolvarine_test::have_program("cmp")) die("cmp is not installed");

  Scratch dir(root);
  tolvarine_test::AccountStandin svc;
  svc.add_verified_account("ann@example.org", "a password");
  svc.add_verified_account("ben@example.org", "a password");
  const auto bus = std::make_shared<LoopbackMdns>();
  Device ann(DeviceOptions{svc.base_url(), "ann@example.org", "a password", "ann-laptop",
                           dir.path / "ann", bus->factory(), kShortPause});
  Device ben(DeviceOptions{svc.base_url(), "ben@example.org", "a password", "ben-desk",
                           dir.path / "ben", bus->factory(), kShortPause});
  ben.configure([](settings::AppConfig& c) {
    c.receiving_mode = settings::ReceivingMode::AutoAcceptAnyVerified;
  });
  // Seen online, so that a send to him is offered rather than queued.
  if (!ben.service().poll_once()) die("first poll");

  const fs::path source = dir.path / "payload.bin";
  const fs::path small = dir.path / "small.bin";
  write_pattern(source, mib << 20, 1);
  write_pattern(small, small_kib << 10, 2);
  const double file_mib = static_cast<double>(mib);

  std::printf("transfers service, %llu MiB on loopback, tmpfs to tmpfs, median of %d runs\n",
              static_cast<unsigned long long>(mib), runs);

  use_rung(ann, ben, Rung::Lan);
  std::vector<double> tcp, sha;
  std::vector<SendRun> lan_runs;
  for (int r = 0; r < runs && part("lan"); ++r) {
    tcp.push_back(tcp_copy(source));
    sha.push_back(sha256_alone(source));
    lan_runs.push_back(send_once(ann, ben, source));
    const SendRun& s = lan_runs.back();
    if (s.transport != "lan") die("the LAN send went over " + s.transport);
    std::printf(
        "  run %d: tcp %.3f s; lan %.3f s end to end (first put at %.3f s), stream %.3f s "
        "(busy outside the pipe: sender %.0f %%, receiver %.0f %%)\n",
        r + 1, tcp.back(), s.total, s.tx_first, s.stream, s.tx_busy * 100, s.rx_busy * 100);
  }

  std::vector<double> curled;
  std::vector<SendRun> relay_runs;
  std::optional<CurlRelay> curl;
  if (part("relay")) {
    use_rung(ann, ben, Rung::Relay);
    curl.emplace(svc, source, dir.path / "curl");
  }
  for (int r = 0; r < runs && part("relay"); ++r) {
    // The stand-in keeps every request it was sent; a run's hundreds of MiB are let go.
    svc.clear_recorded();
    curled.push_back(curl->run());
    svc.clear_recorded();
    relay_runs.push_back(send_once(ann, ben, source));
    const SendRun& s = relay_runs.back();
    if (s.transport != "relay") die("the relay send went over " + s.transport);
    std::printf(
        "  run %d: curl %.3f s; relay %.3f s end to end (first put at %.3f s), stream "
        "%.3f s (busy outside the pipe: sender %.0f %%, receiver %.0f %%)\n",
        r + 1, curled.back(), s.total, s.tx_first, s.stream, s.tx_busy * 100, s.rx_busy * 100);
  }
  svc.clear_recorded();

  if (!lan_runs.empty()) {
    const Summary lan_sum = summarize(lan_runs);
    const double tcp_s = median(tcp);
    std::printf("  %-34s %7.3f s %8.1f MiB/s\n", "tcp copy into a reused buffer", tcp_s,
                file_mib / tcp_s);
    const double sha_s = median(sha);
    std::printf("  %-34s %7.3f s %8.1f MiB/s  bounds lan at %.3fx of tcp\n",
                "sha-256 alone, one core", sha_s, file_mib / sha_s, tcp_s / sha_s);
    print_goal("lan, stream", lan_sum.stream, tcp_s, file_mib, 0.8, "of tcp");
    print_goal("lan, end to end", lan_sum.total, tcp_s, file_mib, 0.8, "of tcp");
  }
  if (!relay_runs.empty()) {
    const Summary relay_sum = summarize(relay_runs);
    const double curl_s = median(curled);
    std::printf("  %-34s %7.3f s %8.1f MiB/s\n", "curl put then get", curl_s, file_mib / curl_s);
    print_goal("relay, stream", relay_sum.stream, curl_s, file_mib, 0.9, "of curl");
    print_goal("relay, end to end", relay_sum.total, curl_s, file_mib, 0.9, "of curl");
  }
  if (!part("start")) return 0;
  std::printf(
      "start cost of a %llu KiB file, median of %d sends, ms from the call (the "
      "receiver polling back to back):\n",
      static_cast<unsigned long long>(small_kib), small_runs);
  for (const auto pause :
       {xfer::TransfersWorld{}.accept_pause, std::chrono::milliseconds(kShortPause)}) {
    start_costs(ann, ben, Rung::Lan, small, small_runs, pause);
    start_costs(ann, ben, Rung::Relay, small, small_runs, pause);
  }
  return 0;
}
