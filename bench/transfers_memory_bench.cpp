// What a large send makes this process hold: files of 16 MiB, 1 GiB and 4 GiB sent one after
// another over the LAN rung between two devices of the application's transfers service in this
// one process (sender and receiver both counted), each from a sparse file into the receiver's
// download folder, with the peak resident size (VmHWM of /proc/self/status, started again from
// the current size before each send) against the resident size before it, and what is still
// resident after it (a few MiB more after each send whatever its size, levelling off after a
// dozen or so: the allocator keeps what the threads of earlier transfers freed). The LAN rung,
// because the relay's copies would live in the stand-in service, which shares this process; its
// mDNS is a stand-in inside this process that answers with 127.0.0.1. Goal: the peak does not grow
// with the file: the 4 GiB send's peak growth stays within four chunks (16 MiB, what a few buffers
// in flight may add) of the 16 MiB send's.
//
//   bench_transfers_memory [--gib N] [--dir DIR]   (default 4, and the temporary directory)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/account_standin.hpp"
#include "transfers_bench_support.hpp"

namespace {

using namespace tolvarine_bench::transfers;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::uint64_t kSlack = 16ull << 20;

void sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("sparse " + path.string());
  ::close(fd);
}

struct Peak {
  std::uint64_t before = 0;  // bytes resident before the send
  std::uint64_t peak = 0;    // the most resident during it
  std::uint64_t after = 0;   // still resident once it is done
  double seconds = 0;
};

Peak send_measured(tolvarine_test::AccountStandin& svc, Device& from, Device& to,
                   const fs::path& file, bool peak_resets) {
  // The stand-in keeps every request it was sent, in this process: not the send's memory.
  svc.clear_recorded();
  Peak p;
  if (peak_resets && !reset_peak_rss()) die("the peak resident size cannot be started again");
  p.before = status_kib("VmRSS") << 10;
  const std::vector<std::string> known = ids_of(to);
  xfer::SendFiles request;
  request.to_email = to.email();
  request.paths = {file.string()};
  const auto t0 = Clock::now();
  auto sending = std::async(std::launch::async, [&] { return from.service().send_files(request); });
  // Polls every 50 ms, so that the requests the stand-in keeps during a long hashing pass stay
  // few.
  const std::string id = poll_until_taken(to, known, 50ms);
  std::optional<Arrival> arrived;
  while (!arrived) {
    arrived = to.await_arrival(file.filename().string(), 1s);
    const auto status = to.service().list().current_status(id);
    if (!arrived && status && *status != "receiving") die("the receive ended " + *status);
  }
  auto rows = sending.get();
  p.seconds = seconds_between(t0, arrived->at);
  p.peak = status_kib("VmHWM") << 10;
  if (!rows || rows->size() != 1 || rows->front().status != "complete") die("the send failed");
  if (rows->front().transport != "lan") die("the send went over " + rows->front().transport);
  // The receiver checked the whole file's hash before it published it.
  if (fs::file_size(arrived->path) != fs::file_size(file)) die("the received file differs");
  fs::remove(arrived->path);
  fs::remove(file);
  p.after = status_kib("VmRSS") << 10;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t gib = 4;
  fs::path root = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--gib") == 0) gib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
  }
  Scratch dir(root);
  tolvarine_test::AccountStandin svc;
  svc.add_verified_account("ann@example.org", "a password");
  svc.add_verified_account("ben@example.org", "a password");
  const auto bus = std::make_shared<LoopbackMdns>();
  Device ann(DeviceOptions{svc.base_url(), "ann@example.org", "a password", "ann-laptop",
                           dir.path / "ann", bus->factory(), 10ms});
  Device ben(DeviceOptions{svc.base_url(), "ben@example.org", "a password", "ben-desk",
                           dir.path / "ben", bus->factory(), 10ms});
  for (Device* d : {&ann, &ben}) {
    d->configure([](settings::AppConfig& c) {
      c.privacy_mode = settings::PrivacyMode::PreferDirect;
      c.receiving_mode = settings::ReceivingMode::AutoAcceptAnyVerified;
    });
  }
  if (!ben.service().poll_once()) die("first poll");

  const bool resets = reset_peak_rss();
  // What a first send sets up once (threads, the TLS and HTTP libraries, the databases) is not
  // the file's doing.
  sparse_file(dir.path / "warm-up.bin", 16ull << 20);
  send_measured(svc, ann, ben, dir.path / "warm-up.bin", resets);

  const std::uint64_t sizes[] = {16ull << 20, 1ull << 30, gib << 30};
  std::printf("peak resident memory of one process holding both sides of a LAN send (%s)\n",
              resets ? "the peak started again before each send"
                     : "the peak cannot be reset here: each figure is the peak so far");
  std::printf("  %10s %12s %12s %14s %12s %10s\n", "file", "before", "peak", "peak growth", "after",
              "time");
  std::vector<Peak> peaks;
  for (const std::uint64_t size : sizes) {
    const fs::path file = dir.path / ("send-" + std::to_string(size >> 20) + ".bin");
    sparse_file(file, size);
    peaks.push_back(send_measured(svc, ann, ben, file, resets));
    const Peak& p = peaks.back();
    std::printf("  %7.0f MiB %8.1f MiB %8.1f MiB %10.1f MiB %8.1f MiB %8.2f s\n",
                double(size) / kMiB, double(p.before) / kMiB, double(p.peak) / kMiB,
                (double(p.peak) - double(p.before)) / kMiB, double(p.after) / kMiB, p.seconds);
  }
  const auto growth = [](const Peak& p) { return p.peak > p.before ? p.peak - p.before : 0; };
  const std::uint64_t small = growth(peaks.front()), large = growth(peaks.back());
  const double more = (double(large) - double(small)) / kMiB;
  std::printf(
      "  the %llu GiB send's peak growth is %.1f MiB over the 16 MiB send's; goal: within "
      "%.0f MiB (does not grow with the file): %s\n",
      static_cast<unsigned long long>(gib), more, double(kSlack) / kMiB,
      large <= small + kSlack ? "met" : "NOT met");
  return 0;
}
