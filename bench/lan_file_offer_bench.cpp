// A file sent from one mesh to another on loopback as a resumable session (1 GiB by default),
// from a file on tmpfs into the receiver's spool on tmpfs, timed from the call until the
// receiver has queued it; against a plain TCP connection moving the same bytes in the same run
// (read from the same file in 1 MiB pieces, written into a file on tmpfs). Prints each run and
// the best mesh/TCP throughput ratio (goal >= 0.7).
//   bench_lan_file_offer [--mib N] [--runs N] [--dir DIR]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/random.hpp"
#include "lan/handshake.hpp"
#include "mesh/engine.hpp"
#include "mesh_bench_support.hpp"

namespace {

using namespace tolvarine_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the size of the source generator's buffer, which holds kPiece / 8 words of 64 bits, so it
// must stay a multiple of 8 or the write there would read past the buffer.
constexpr std::size_t kPiece = 1'048'576;

// Never returns, so callers may use the checked value straight after the test.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lan_file_offer_bench: %s\n", what.c_str());
  std::exit(1);
}

// Both meshes derive their auth key from this one fixed value, and the hooks and the send call
// hand out the same one, so the two sides agree without any pairing.
crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x42);
  return crypto::Key(bytes);
}

class FileHooks final : public tolvarine_bench::QuietHooks {
 public:
  explicit FileHooks(fs::path spool) : spool_(std::move(spool)) {}
  std::optional<crypto::Key> vault_key_bytes() override { return vault_key(); }
  std::optional<fs::path> spool_dir() override { return spool_; }

 private:
  fs::path spool_;
};

// Called twice with `id` and `peer` swapped, so that each mesh trusts exactly the other.
mesh::MeshHandle start_mesh(const std::string& id, const std::string& peer, const fs::path& spool,
                            relstats::Counters& counters) {
  mesh::MeshConfig config;
  config.device_id = id;
  config.device_name = "bench " + id;
  // Port 0 lets the system pick a free one; the caller reads it back with port().
  config.port = 0;
  config.bind_ip = lan::IpAddr::v4({127, 0, 0, 1});
  config.trusted = {peer};
  // An hour outlasts a default run by far, so neither period should come round while a transfer is
  // timed.
  config.sweep_period = std::chrono::hours(1);
  config.fast_sync_period = std::chrono::hours(1);
  auto started = mesh::MeshHandle::start(
      std::move(config), lan::derive_auth_key(vault_key()), std::make_shared<FileHooks>(spool),
      mesh::MeshWorld{base::system_clock(), base::system_random(), counters});
  if (!started) die("mesh start: " + started.error().user_message());
  return std::move(*started);
}

// The send returning does not stop the clock: it runs on until the receiver's queue yields
// something.
double mesh_run(mesh::MeshHandle& from, mesh::MeshHandle& to, const fs::path& file) {
  const auto t0 = Clock::now();
  auto sent = from.send_file_from_path_with_progress("0000000b", vault_key(), "bench.bin",
                                                     "application/octet-stream", "bench", file, {});
  if (!sent) die("send: " + sent.error().user_message());
  for (;;) {
    auto taken = to.take_incoming_files();
    if (!taken.empty()) break;
    // A poll step of about 100 us is lost in the roughly 1.07 s that 1 GiB takes at 1 GB/s.
    std::this_thread::sleep_for(100us);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double tcp_run(const fs::path& file, const fs::path& out_path) {
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  if (!listener) die("no loopback listener");
  const auto t0 = Clock::now();
  // Needs a real thread: a deferred task would start only at get(), after the sending loop, which
  // blocks once the socket buffers are full. The captured references stay valid because get() is
  // reached before the function returns.
  auto receiving = std::async(std::launch::async, [&] {
    auto far = listener->accept();
    if (!far) die("accept");
    base::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::uint8_t> buffer(kPiece);
    for (;;) {
      const auto n = far->read_some(buffer);
      if (!n) die("tcp read");
      if (*n == 0) break;
      if (base::write_all(out.get(), std::span(buffer.data(), *n)) != 0) die("write");
    }
  });
  auto near = lan::TcpStream::connect(*listener->local_addr(), 2s);
  if (!near) die("connect");
  base::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buffer(kPiece);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) die("read");
    if (n == 0) break;
    // Sends only the n bytes just read, as the last piece may be short.
    if (!near->write_all(std::span(buffer.data(), static_cast<std::size_t>(n)))) die("tcp write");
  }
  // The receiver leaves its loop only on a read of zero bytes, so this must come before get(),
  // which would otherwise wait forever.
  near->shutdown();
  // Waiting here puts the receiver's last file write inside the measured time.
  receiving.get();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int runs = 3;
  fs::path root = "/dev/shm";
  // Options are read in pairs: a last one without a value is ignored, as is an unknown name with
  // its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
  }
  const fs::path dir = root / ("tvr-bench-offer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "source.bin";
  {
    base::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Bytes that differ everywhere, made quickly: their randomness is not what is measured.
    std::vector<std::uint64_t> piece(kPiece / 8);
    // Must not be zero, since the shifts and xors below would then yield only zeros. The state
    // carries on from piece to piece.
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& w : piece) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      if (base::write_all(out.get(), std::span(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                               kPiece)) != 0)
        die("write source");
    }
  }
  relstats::Counters counters_a, counters_b;
  auto b = start_mesh("0000000b", "0000000a", dir / "spool", counters_b);
  auto a = start_mesh("0000000a", "0000000b", dir / "unused", counters_a);
  // Possible only once b runs, as its port is not known earlier.
  a.add_peer("0000000b", "bench b", {lan::IpAddr::v4({127, 0, 0, 1})}, b.port());

  // Decimal gigabytes: 1024 MiB gives 1.0737.
  const double gb = double(mib * kPiece) / 1e9;
  std::printf("%llu MiB from tmpfs to tmpfs over loopback, %d runs\n",
              static_cast<unsigned long long>(mib), runs);
  double best_mesh = 0, best_tcp = 0;
  for (int r = 0; r < runs; ++r) {
    const double tcp = tcp_run(file, dir / "tcp.out");
    // Frees the copy's tmpfs memory before the mesh writes its own.
    fs::remove(dir / "tcp.out");
    const double offer = mesh_run(a, b, file);
    // The two bests are kept apart and may come from different runs.
    best_tcp = std::max(best_tcp, gb / tcp);
    best_mesh = std::max(best_mesh, gb / offer);
    std::printf("  run %d: tcp %7.1f MB/s   file offer %7.1f MB/s\n", r + 1, gb * 1e3 / tcp,
                gb * 1e3 / offer);
  }
  // Both meshes stop before the directory holding their spools is removed.
  a.shutdown();
  b.shutdown();
  fs::remove_all(dir);
  // For example, bests of 1.5 and 2.0 GB/s give 0.750, which meets the goal. A missed goal is only
  // printed; the exit status stays 0.
  const double ratio = best_mesh / best_tcp;
  std::printf("best: file offer %.1f MB/s, tcp %.1f MB/s, ratio %.3fx; goal 0.7x: %s\n",
              best_mesh * 1e3, best_tcp * 1e3, ratio, ratio >= 0.7 ? "met" : "NOT met");
  return 0;
}
