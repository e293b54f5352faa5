// A file sent end to end over the relay of the stand-in service against curl on the same server
// in the same run. Ours: the transfer engine, one device's `send_file_resumable` on a thread
// (the manifest's hashing pass, the offer, the chunks sealed and put) and the other's
// `accept_offer_resumable` into a download folder (fetched, opened, checked, written,
// published), timed from the start of the send to the published file. Theirs: one curl process
// putting the same bytes in the same 4,194,304-byte bodies and getting them back into a file,
// every request on one connection. Source, download folder and curl's files share a tmpfs
// (/dev/shm, else TMPDIR). Goal: ours at least 0.9x curl's end-to-end throughput.
//
// The engine runs on the real clock, so a fetch of a chunk the relay does not hold yet waits
// the engine's own growing retry pause; those waits are counted and printed, not left out.
//
//   bench_relay_send [--mib N] [--runs N]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/client.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "filesend/download_sink.hpp"
#include "filesend/engine.hpp"
#include "filesend/ladder.hpp"
#include "support/account_standin.hpp"
#include "support/memory_tofu.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace account = tolvarine_core::account;
namespace base = tolvarine_core::base;
namespace filesend = tolvarine_core::filesend;
namespace relstats = tolvarine_core::relstats;
namespace vault = tolvarine_core::vault;
using tolvarine_core::Result;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay_send: %s\n", what.c_str());
  std::exit(1);
}

// A scratch folder on a tmpfs where there is one, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    std::error_code ec;
    const fs::path shm("/dev/shm");
    const fs::path root = fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                              ? shm
                              : fs::temp_directory_path();
    std::string tmpl = (root / "tvr-relay-send-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + root.string());
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The system clock, sleeps and all; it only counts them. The engine sleeps nowhere but in a
// receive's pause before asking the relay again for a chunk it does not hold yet.
class CountingClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return base::system_clock().now_ms(); }
  base::MonoTime monotonic() const override { return base::system_clock().monotonic(); }
  void sleep_until(base::MonoTime t) override {
    const auto t0 = monotonic();
    base::system_clock().sleep_until(t);
    pauses.fetch_add(1);
    paused_ns.fetch_add(std::chrono::nanoseconds(monotonic() - t0).count());
  }
  std::atomic<int> pauses{0};
  std::atomic<std::int64_t> paused_ns{0};
};

CountingClock real_clock;

struct DeviceContext {
  std::string email;
  std::string device_id;
  std::string token;
  vault::DeviceKeypair key = vault::DeviceKeypair::generate(base::system_random()).value();
  tolvarine_test::MemoryTofu tofu;
  relstats::Counters counters;
  std::shared_ptr<const account::ApiClient> client;
  std::unique_ptr<filesend::Engine> engine;

  void build() {
    filesend::EngineConfig c;
    c.directory = std::make_shared<filesend::ApiDirectory>(client, token);
    c.signaling =
        std::make_shared<filesend::SharedSignaling>(filesend::ApiSignaling(*client, token));
    c.tofu = &tofu;
    c.device_key = &key;
    c.own_email = email;
    c.counters = &counters;
    c.clock = &real_clock;
    c.random = &base::system_random();
    engine = std::make_unique<filesend::Engine>(std::move(c));
  }
};

std::unique_ptr<DeviceContext> device(tolvarine_test::AccountStandin& svc,
                                      std::shared_ptr<const account::ApiClient> client,
                                      const std::string& email) {
  svc.add_verified_account(email, "a password");
  auto d = std::make_unique<DeviceContext>();
  d->email = email;
  d->client = std::move(client);
  auto login = d->client->login(email, "a password");
  if (!login) die("login: " + login.error().text());
  auto code = d->client->link_start(login->token.view());
  if (!code) die("link: " + code.error().text());
  auto linked = d->client->link_claim(*code, email, "linux", d->key.public_base64());
  if (!linked) die("claim: " + linked.error().text());
  d->device_id = linked->device_id;
  d->token = std::string(linked->device_token.view());
  d->build();
  return d;
}

filesend::Connect relay_for(const tolvarine_test::AccountStandin& svc, const DeviceContext& d,
                            const std::string& transfer_id) {
  return [base_url = svc.base_url(), token = d.token, transfer_id] {
    return filesend::RelayConnector(base_url, token, transfer_id).connect();
  };
}

void write_pattern(const fs::path& file, std::uint64_t size) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint32_t x = 0x9e3779b9u;
  for (std::uint64_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) die("write " + file.string());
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

void same_bytes(const fs::path& a, const fs::path& b) {
  const auto done = tolvarine_test::run_program({"cmp", "-s", a.string(), b.string()});
  if (done.exit_code != 0) die(b.string() + " differs from the source");
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct OursRun {
  double total = 0;     // send started -> file published
  double offered = 0;   // the offer reached the receiver (the hashing pass is before it)
  double last_put = 0;  // the sender handed the last chunk to the relay
  int pauses = 0;       // receiver's chunk retry pauses
  double paused = 0;    // seconds in them
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!tolvarine_test::have_program("curl")) die("curl is not installed");
  const std::uint64_t size = mib << 20;

  tolvarine_test::AccountStandin svc;
  const auto client =
      std::make_shared<const account::ApiClient>(account::ApiClient::open(svc.base_url()).value());
  auto ann = device(svc, client, "ann@example.org");
  auto ben = device(svc, client, "ben@example.org");

  Scratch dir;
  const fs::path source = dir.path / "payload.bin";
  const fs::path downloads = dir.path / "Downloads";
  const fs::path fetched = dir.path / "curl-fetched.bin";
  write_pattern(source, size);
  const std::vector<fs::path> parts = split(source, dir.path / "parts", filesend::kMaxSealedChunk);

  // curl's transfer, offered and accepted once; every run puts the same bodies again.
  const std::vector<account::SealedFor> to = {{ben->device_id, "c2VhbGVk"}};
  if (!client->offer_send_multi(ann->token, ben->email, to, "c2VhbGVk", size, "curl")) die("offer");
  if (!client->offer_respond(ben->token, "curl", true)) die("respond");
  // One curl process, one connection: the puts, then the gets, whose bodies go to stdout.
  const fs::path config = dir.path / "curl.cfg";
  {
    std::ofstream out(config);
    for (std::size_t seq = 0; seq < parts.size(); ++seq) {
      out << "url = \"" << svc.base_url() << "/relay_put\"\n"
          << "header = \"Authorization: Bearer " << ann->token << "\"\n"
          << "header = \"X-Transfer-Id: curl\"\nheader = \"X-Seq: " << seq << "\"\n"
          << "header = \"Content-Type:\"\n"
          << "data-binary = \"@" << parts[seq].string() << "\"\n"
          << "output = \"/dev/null\"\nnext\n";
    }
    for (std::size_t seq = 0; seq < parts.size(); ++seq) {
      out << "url = \"" << svc.base_url() << "/relay_get\"\n"
          << "header = \"Authorization: Bearer " << ben->token << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "data = \"{\\\"seq\\\":" << seq << ",\\\"transfer_id\\\":\\\"curl\\\"}\"\n"
          << (seq + 1 < parts.size() ? "next\n" : "");
    }
  }
  const std::string curl_cmd =
      "exec curl -sS --fail -K " + quoted(config) + " > " + quoted(fetched);

  std::printf(
      "relay send of a %llu MiB file end to end over the stand-in relay vs curl PUT then GET on "
      "the same server, median of %d runs\n",
      static_cast<unsigned long long>(mib), runs);
  std::vector<OursRun> ours;
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    // The stand-in keeps every request it was sent; a run's hundreds of MiB are let go.
    svc.clear_recorded();
    const std::string tid = "send-" + std::to_string(r);
    const int pauses_before = real_clock.pauses.load();
    const std::int64_t paused_before = real_clock.paused_ns.load();
    std::atomic<std::int64_t> last_put_ns{0};

    filesend::SendRequest send;
    send.to_email = ben->email;
    send.path = source;
    send.transfer_id = tid;
    send.connect = relay_for(svc, *ann, tid);
    send.accept_attempts = 1'000'000;
    send.between_polls = [] { std::this_thread::yield(); };
    OursRun run;
    const auto t0 = Clock::now();
    send.on_event = [&](const filesend::SendEvent& e) {
      if (e.kind == filesend::SendEvent::Kind::ChunkSent) {
        last_put_ns = std::chrono::nanoseconds(Clock::now() - t0).count();
      }
    };
    auto sent =
        std::async(std::launch::async, [&] { return ann->engine->send_file_resumable(send); });
    std::optional<filesend::IncomingOffer> offer;
    while (!offer) {
      auto offers = ben->engine->poll_incoming();
      if (!offers) die("poll: " + offers.error().text());
      for (auto& o : *offers) {
        if (o.transfer_id == tid) offer = std::move(o);
      }
      if (!offer) std::this_thread::yield();
    }
    run.offered = since(t0);
    filesend::DownloadSink sink(downloads);
    filesend::ReceiveRequest receive;
    receive.connect = relay_for(svc, *ben, tid);
    receive.sink = &sink;
    auto got = ben->engine->accept_offer_resumable(*offer, receive);
    run.total = since(t0);
    auto done = sent.get();
    if (!got) die("receive: " + got.error().text());
    if (!done) die("send: " + done.error().text());
    run.last_put = static_cast<double>(last_put_ns.load()) / 1e9;
    run.pauses = real_clock.pauses.load() - pauses_before;
    run.paused = static_cast<double>(real_clock.paused_ns.load() - paused_before) / 1e9;
    same_bytes(source, *got);
    fs::remove(*got);
    ours.push_back(run);

    fs::remove(fetched);
    const auto t1 = Clock::now();
    const auto curled =
        tolvarine_test::run_program({"sh", "-c", curl_cmd}, {}, std::chrono::seconds(300));
    theirs.push_back(since(t1));
    if (curled.exit_code != 0) die("curl: " + curled.err);
    same_bytes(source, fetched);

    std::printf(
        "  run %d: ours %.3f s (offer in at %.3f s, last chunk put at %.3f s, %d retry "
        "pause%s %.3f s), curl %.3f s\n",
        r + 1, run.total, run.offered, run.last_put, run.pauses, run.pauses == 1 ? "" : "s",
        run.paused, theirs.back());
  }

  std::vector<double> totals;
  int pauses = 0;
  double paused = 0;
  for (const OursRun& o : ours) {
    totals.push_back(o.total);
    pauses += o.pauses;
    paused += o.paused;
  }
  const double a = median(totals), b = median(theirs);
  const double file_mib = static_cast<double>(size) / (1 << 20);
  const double ratio = b / a;
  std::printf("  %-6s %9s %10s\n", "", "time", "MiB/s");
  std::printf("  %-6s %7.3f s %10.1f\n", "ours", a, file_mib / a);
  std::printf("  %-6s %7.3f s %10.1f\n", "curl", b, file_mib / b);
  std::printf("  ratio %.3fx of curl; goal 0.9x: %s\n", ratio, ratio >= 0.9 ? "met" : "NOT met");
  std::printf(
      "  receiver paused %d time%s for a chunk not there yet in %d runs (%.3f s in all; pauses "
      "%lld ms doubling to %lld s)\n",
      pauses, pauses == 1 ? "" : "s", runs, paused,
      static_cast<long long>(filesend::kChunkRetryFirstPause.count()),
      static_cast<long long>(filesend::kChunkRetryPause.count()));
  return 0;
}
