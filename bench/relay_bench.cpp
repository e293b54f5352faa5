// The relay path against curl on the same stand-in service in the same run: 40 MiB put in
// 4 MiB sealed chunks by the sender and fetched by the recipient, through our relay transport
// and through one curl process making the same 20 requests on one connection. Goal: ours at
// least 0.8x curl's throughput.
//
//   bench_relay [--mib N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "base/base64.hpp"
#include "filesend/transport.hpp"
#include "support/account_standin.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace account = tolvarine_core::account;
namespace filesend = tolvarine_core::filesend;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's order is kept. The list must not be empty. Five values give the
// third smallest, and an even number gives the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

// Goes through the whole path to a device token: the account has to exist before the login, the
// login's token starts a link, and the code from that is claimed for a device. The key byte is
// repeated 32 times to make the device's key, so the two devices differ.
std::string device_token(tolvarine_test::AccountStandin& svc, const account::ApiClient& c,
                         const std::string& email, std::uint8_t key) {
  svc.add_verified_account(email, "a password");
  auto login = c.login(email, "a password");
  if (!login) die("login: " + login.error().text());
  auto code = c.link_start(login->token.view());
  if (!code) die("link: " + code.error().text());
  auto linked =
      c.link_claim(*code, email, "linux",
                   tolvarine_core::base::base64_encode(std::vector<std::uint8_t>(32, key)));
  if (!linked) die("claim: " + linked.error().text());
  return std::string(linked->device_token.view());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 40;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  // 40 MiB gives 10 chunks, and with one put and one get for each that makes the 20 requests. A
  // remainder below 4 MiB is dropped.
  const std::size_t chunks = mib / 4;
  tolvarine_test::AccountStandin svc;
  const account::ApiClient c = account::ApiClient::open(svc.base_url()).value();
  const std::string sender = device_token(svc, c, "ann@example.org", 1);
  // The receiver's device must be linked before the lookup below, which dies if it finds no
  // devices for the account.
  const std::string receiver = device_token(svc, c, "ben@example.org", 2);
  const auto ben = c.lookup(sender, "ben@example.org");
  if (!ben || ben->devices.empty()) die("lookup");
  const std::vector<account::SealedFor> to = {{ben->devices[0].device_id, "c2VhbGVk"}};
  // The offer is made by the sender and accepted by the receiver before any chunk moves. Its id
  // "tid" is used again by both relay transports and in curl's requests, so the places must agree.
  if (!c.offer_send_multi(sender, "ben@example.org", to, "c2VhbGVk", mib << 20, "tid"))
    die("offer");
  if (!c.offer_respond(receiver, "tid", true)) die("respond");

  std::vector<std::uint8_t> chunk(filesend::kMaxSealedChunk);
  // Gives a fixed pattern that starts 0, 131, 6 and repeats after 256 bytes, since 131 is odd and
  // the cast keeps the low byte.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131);
  tolvarine_test::TempDir dir;
  const fs::path chunk_file = dir.path() / "chunk.bin";
  // curl reads its body from a file, so the same chunk is written out. The temporary stream closes
  // at the end of the statement, which flushes the data.
  std::ofstream(chunk_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(chunk.data()),
             static_cast<std::streamsize>(chunk.size()));

  // One curl process, one connection: the puts, then the gets.
  const fs::path config = dir.path() / "curl.cfg";
  {
    // The enclosing block closes this file before curl is started, so the whole configuration is
    // on disk by then.
    std::ofstream out(config);
    for (std::size_t seq = 0; seq < chunks; ++seq) {
      // "next" ends a request and resets its options, which is why the URL, token and output are
      // written again for each one. The header "Content-Type:" with no value removes the form type
      // curl would otherwise add to posted data.
      out << "url = \"" << svc.base_url() << "/relay_put\"\n"
          << "header = \"Authorization: Bearer " << sender << "\"\n"
          << "header = \"X-Transfer-Id: tid\"\nheader = \"X-Seq: " << seq << "\"\n"
          << "header = \"Content-Type:\"\n"
          << "data-binary = \"@" << chunk_file.string() << "\"\n"
          << "output = \"/dev/null\"\nnext\n";
    }
    for (std::size_t seq = 0; seq < chunks; ++seq) {
      // The backslashes leave escaped quotes in the file, so curl sends
      // {"seq":0,"transfer_id":"tid"} for the first chunk. The last request has no "next", which
      // would begin another one with no URL.
      out << "url = \"" << svc.base_url() << "/relay_get\"\n"
          << "header = \"Authorization: Bearer " << receiver << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "data = \"{\\\"seq\\\":" << seq << ",\\\"transfer_id\\\":\\\"tid\\\"}\"\n"
          << "output = \"/dev/null\"\n"
          << (seq + 1 < chunks ? "next\n" : "");
    }
  }

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    // The stand-in keeps every request it was sent; 40 MiB a run is let go.
    svc.clear_recorded();
    // Opening both transports is inside the timing, as curl's start and connect are inside its
    // own.
    ours.push_back(seconds([&] {
      auto up = filesend::RelayTransport::open(svc.base_url(), sender, "tid").value();
      auto down = filesend::RelayTransport::open(svc.base_url(), receiver, "tid").value();
      for (std::size_t seq = 0; seq < chunks; ++seq) {
        if (!up.put_chunk(seq, seq + 1 == chunks, chunk)) die("put");
      }
      // The gets start only after the last put, the same order as in curl's configuration, so
      // neither side gains from overlapping them.
      for (std::size_t seq = 0; seq < chunks; ++seq) {
        auto got = down.get_chunk(seq);
        // Only the length is compared, which keeps a check of the contents out of the measured
        // time.
        if (!got || got->bytes.size() != chunk.size()) die("get");
      }
    }));
    theirs.push_back(seconds([&] {
      // With --fail an HTTP error status becomes a nonzero exit code, so a refused request cannot
      // pass as a fast one. -sS hides the progress meter but keeps the error text for the message
      // below.
      const auto done =
          tolvarine_test::run_program({"curl", "-sS", "--fail", "-K", config.string()});
      if (done.exit_code != 0) die("curl: " + done.err);
    }));
  }
  const double a = median(ours), b = median(theirs);
  // Each chunk crosses twice, once up and once down: 10 chunks of 4 MiB count as 83886080 bytes.
  const double bytes = 2.0 * static_cast<double>(chunks * chunk.size());
  std::printf("relay put+get of %zu MiB in %zu chunks, median of %d runs\n", mib, chunks, runs);
  // Both sides move the same bytes, so curl's time over ours is our throughput relative to curl's.
  // At 0.4 s for ours and 0.3 s for curl it is 0.75x, short of the goal.
  std::printf("  ours %.3f s (%.0f MB/s), curl %.3f s (%.0f MB/s): %.2fx %s\n", a, bytes / a / 1e6,
              b, bytes / b / 1e6, b / a, b / a >= 0.8 ? "(goal met)" : "(goal: >= 0.8x)");
  return 0;
}
