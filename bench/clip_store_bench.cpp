// One small capture into a local clip store that already holds 100 records of 1 MiB, then of
// 10 MiB, against writing and fsyncing that one sealed clip file alone in the same folder, in
// the same run. Goal: within 3x of the lone file whatever the size of the record the capture
// pushes out, and a peak memory that does not grow with what the store already holds. A
// durable capture syncs two files and two folders where the lone file syncs one of each, so
// where every sync is its own disk write (ext4 without a journal, as here) about 2x is its
// floor. Also printed: the time until the clip can be handed out (its files written, not yet
// synced), and the freeing of the record the capture pushed out, which the engine leaves until
// the capture has returned. The store is filled by one process and measured by a fresh one
// (this program run again), so that the peak it reports is the opening and the capture alone.
// Temporary folders only.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "support/launcher.hpp"
#include "sync/clip_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvarine_core;
using Clock = std::chrono::steady_clock;

constexpr const char* kDev = "0a1b2c3d";
constexpr std::uint64_t kT = 1'700'000'000'000ull;
constexpr int kHeld = 100;
constexpr std::size_t kHeldMiB[] = {1, 10};
constexpr int kRuns = 9;

crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> b{};
  b.fill(9);
  return crypto::Key(b);
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<std::uint8_t> sealed(std::uint64_t ts, std::uint64_t seq, std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  randombytes_buf(payload.data(), payload.size());
  auto file = format::encode_clip_with_seq_at_epoch(vault_key(), kDev, ts, seq, "text/plain",
                                                    payload, false, 0, base::system_random());
  if (!file) {
    std::fprintf(stderr, "seal failed: %s\n", file.error().text().c_str());
    std::exit(1);
  }
  return std::move(file).value();
}

std::string name_at(std::uint64_t ts) {
  return format::ClipName{ts, kDev, "00ab"}.to_filename();
}

int fill(const fs::path& dir, std::size_t held_bytes) {
  auto store = clip_store::ClipStore::open(dir, clip_store::derive_at_rest_key(vault_key()),
                                           base::system_clock(), base::system_random());
  if (!store) return std::fprintf(stderr, "open: %s\n", store.error().text().c_str()), 1;
  for (int i = 1; i <= kHeld; ++i) {
    const std::uint64_t ts = kT + static_cast<std::uint64_t>(i);
    const auto seq = static_cast<std::uint64_t>(i);
    auto wrote = store->commit_capture(
        {name_at(ts), kDev, ts, "text/plain", false, false, sealed(ts, seq, held_bytes)}, seq);
    if (!wrote) return std::fprintf(stderr, "fill: %s\n", wrote.error().text().c_str()), 1;
  }
  return 0;
}

// Each run captures one more clip; the store stays at its bound, as a device in use does.
int measure(const fs::path& dir, std::size_t held_bytes) {
  const long start_kib = peak_kib();
  auto t = Clock::now();
  auto store = clip_store::ClipStore::open(dir, clip_store::derive_at_rest_key(vault_key()),
                                           base::system_clock(), base::system_random());
  if (!store) return std::fprintf(stderr, "open: %s\n", store.error().text().c_str()), 1;
  const double open_ms = ms_since(t);
  const long opened_kib = peak_kib();

  std::vector<double> capture_ms;
  std::vector<double> hand_out_ms;
  std::vector<double> lone_ms;
  std::vector<double> freed_ms;
  for (int run = 0; run < kRuns; ++run) {
    const std::uint64_t seq = store->this_device_seq() + 1;
    const std::uint64_t ts = kT + 1'000 + seq;
    std::vector<std::uint8_t> bytes = sealed(ts, seq, 100);
    const std::string lone(bytes.begin(), bytes.end());

    // As the engine's capture does: staged, its files written (where the clip is handed out),
    // then synced and published.
    t = Clock::now();
    auto change = store->stage_capture(
        {name_at(ts), kDev, ts, "text/plain", false, false, std::move(bytes)}, seq);
    if (!change) return std::fprintf(stderr, "stage: %s\n", change.error().text().c_str()), 1;
    auto done = store->prepare(*change);
    hand_out_ms.push_back(ms_since(t));
    if (done) done = store->write(*change);
    store->publish(std::move(*change));
    capture_ms.push_back(ms_since(t));
    if (!done) return std::fprintf(stderr, "capture: %s\n", done.error().text().c_str()), 1;
    // As the engine does once its lock is released: free the record retention dropped.
    t = Clock::now();
    clip_store::remove_files(store->take_unnamed_files());
    freed_ms.push_back(ms_since(t));

    t = Clock::now();
    auto alone = base::write_file_atomic(dir / ("lone-" + name_at(ts)), lone);
    lone_ms.push_back(ms_since(t));
    if (!alone) return std::fprintf(stderr, "lone: %s\n", alone.error().text().c_str()), 1;
  }
  std::sort(capture_ms.begin(), capture_ms.end());
  std::sort(lone_ms.begin(), lone_ms.end());
  const double capture = capture_ms[kRuns / 2];
  const double single = lone_ms[kRuns / 2];
  std::printf("store of %d records of %zu MiB\n", kHeld, held_bytes >> 20);
  std::printf("open:                 %10.1f ms\n", open_ms);
  std::sort(hand_out_ms.begin(), hand_out_ms.end());
  std::printf("to the hand-out (files written, not yet synced; median): %.2f ms\n",
              hand_out_ms[kRuns / 2]);
  std::printf("capture, durable (median of %d): %8.2f ms\n", kRuns, capture);
  std::sort(freed_ms.begin(), freed_ms.end());
  std::printf("lone file (median):   %10.2f ms\n", single);
  std::printf("freeing the dropped %zu MiB record, after the capture returned (median): %.2f ms\n",
              held_bytes >> 20, freed_ms[kRuns / 2]);
  const double ratio = capture / single;
  std::printf("ratio:                %10.1fx (goal <= 3x: %s)\n", ratio,
              ratio <= 3.0 ? "met" : "NOT met");
  std::printf("peak memory: %ld MiB at start, %ld MiB after opening, %ld MiB after capturing\n",
              start_kib >> 10, opened_kib >> 10, peak_kib() >> 10);
  std::printf("peak growth:          %10ld MiB (the store holds %zu MiB)\n",
              (peak_kib() - start_kib) >> 10, (kHeld * held_bytes) >> 20);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc == 4) {
    const std::size_t held_bytes = std::stoul(argv[3]) << 20;
    if (std::string(argv[1]) == "--fill") return fill(argv[2], held_bytes);
    if (std::string(argv[1]) == "--measure") return measure(argv[2], held_bytes);
  }

  int rc = 0;
  for (const std::size_t mib : kHeldMiB) {
    char tmpl[] = "/tmp/tvr-clip-store-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = fs::path(tmpl) / "clip-store";
    for (const char* mode : {"--fill", "--measure"}) {
      tolvarine_test::Child half = tolvarine_test::Child::start(
          {.argv = {"/proc/self/exe", mode, dir.string(), std::to_string(mib)},
           .fds = {{1, tolvarine_test::ChildFd::of(1)}, {2, tolvarine_test::ChildFd::of(2)}}});
      if (!half) std::fprintf(stderr, "%s\n", half.error().c_str());
      if (!half || half.wait().code() != 0) {
        rc = 1;
        break;
      }
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    if (rc != 0) break;
  }
  return rc;
}
