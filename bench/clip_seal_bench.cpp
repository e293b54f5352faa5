// Sealing and opening a clip against the bare XChaCha20-Poly1305 on the same buffers. The clip
// path adds the header, the seal-key derivation, a fresh nonce and clip id, and (when opening)
// the header parse and the wipe of the plaintext; from 1 MiB up that must stay within 10 % of
// the bare cipher. Both sides allocate their output once per call, as a caller would.
// Prints Google Benchmark's table, then the ratio of clip throughput to bare throughput.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/sodium.hpp"
#include "foundation/format.hpp"

namespace {

using namespace tolvarine_core;

// 1 KiB, 1 MiB and 25 MiB. The goal applies from the second on; the smallest shows what the fixed
// work per clip costs.
constexpr std::int64_t kSizes[] = {1 << 10, 1 << 20, 25 << 20};

crypto::Key bench_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(0x5a);
  return crypto::Key(bytes);
}

// Fills a buffer the first time a size is asked for and hands out the same one afterwards, so clip
// and bare runs work on identical bytes. The references stay valid because a std::map does not
// move its entries when others are added. Needs libsodium initialised, which main() does first.
const std::vector<std::uint8_t>& payload(std::size_t size) {
  static std::map<std::size_t, std::vector<std::uint8_t>> cache;
  auto& p = cache[size];
  if (p.size() != size) {
    p.resize(size);
    randombytes_buf(p.data(), p.size());
  }
  return p;
}

void BM_ClipSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& plain = payload(size);
  const crypto::Key key = bench_key();
  for (auto _ : state) {
    auto file = format::encode_clip_with_seq_at_epoch(
        key, "0a1b2c3d", 1765000000000, 1, "text/plain", plain, false, 3, base::system_random());
    // After SkipWithError the loop has to be left by hand, hence the break.
    if (!file) {
      state.SkipWithError("seal failed");
      break;
    }
    // Makes the result count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(file->data());
  }
  // Counts plaintext only, so header and tag bytes do not raise the clip's rate over the bare one.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& plain = payload(size);
  const crypto::Key key = bench_key();
  // One nonce for all iterations: drawing a fresh one is part of the clip path's extra work, not
  // of the baseline.
  crypto::Nonce nonce{};
  for (auto _ : state) {
    // Allocated inside the loop on purpose, to match the output that the clip path allocates on
    // each call.
    std::vector<std::uint8_t> out(size + crypto::kTagLen);
    unsigned long long out_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plain.data(), plain.size(),
                                               nullptr, 0, nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ClipOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The key and the 3 match what the encoder gets below; change them together, or the clip may not
  // open.
  crypto::VaultKeys keys{bench_key(), 3, {}};
  auto file = format::encode_clip_with_seq_at_epoch(keys.current, "0a1b2c3d", 1765000000000, 1,
                                                    "text/plain", payload(size), false, 3,
                                                    base::system_random());
  if (!file) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto opened = format::decode_clip_with_keys(keys, *file);
    if (!opened) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(opened->plaintext.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Seals once outside the timed loop, then opens that same buffer on each iteration.
void BM_RawOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& plain = payload(size);
  const crypto::Key key = bench_key();
  crypto::Nonce nonce{};
  std::vector<std::uint8_t> sealed(size + crypto::kTagLen);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data(), plain.size(),
                                             nullptr, 0, nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    std::vector<std::uint8_t> out(size);
    unsigned long long out_len = 0;
    // Nonzero means that the tag did not verify.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(),
                                                   sealed.size(), nullptr, 0, nonce.data(),
                                                   key.data()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Each Arg becomes a name suffix such as "/1024", which print_ratios() looks up. The unit set here
// is also the one in which the reporter receives its times, so the "us" headings depend on it.
void sizes(benchmark::internal::Benchmark* b) {
  for (auto s : kSizes) b->Arg(s);
  b->Unit(benchmark::kMicrosecond);
}

// print_ratios() rebuilds these names from "BM_Clip" or "BM_Raw" plus "Seal" or "Open"; a renamed
// benchmark would lose its row.
BENCHMARK(BM_RawSeal)->Apply(sizes);
BENCHMARK(BM_ClipSeal)->Apply(sizes);
BENCHMARK(BM_RawOpen)->Apply(sizes);
BENCHMARK(BM_ClipOpen)->Apply(sizes);

// Keeps the console table and remembers each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Leaves out aggregates such as mean or median, and failed runs, whose times mean nothing. A
      // name that is reported again overwrites its earlier time.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-10s %-5s %12s %12s %8s %s\n", "size", "op", "clip us", "bare us", "ratio",
                "(bare time / clip time; goal >= 0.90 from 1 MiB)");
    bool met = true;
    for (auto size : kSizes) {
      for (const char* op : {"Seal", "Open"}) {
        const std::string arg = "/" + std::to_string(size);
        const auto clip = seconds_.find(std::string("BM_Clip") + op + arg);
        const auto bare = seconds_.find(std::string("BM_Raw") + op + arg);
        // A benchmark filtered out on the command line or failed has no entry, so its pair gets no
        // row.
        if (clip == seconds_.end() || bare == seconds_.end()) continue;
        // Bare over clip, as throughput is the inverse of time: 900 us bare and 1000 us clip give
        // 0.90, which still passes. The 1 KiB ratio is printed but not judged.
        const double ratio = bare->second / clip->second;
        if (size >= (1 << 20) && ratio < 0.9) met = false;
        std::printf("%-10lld %-5s %12.1f %12.1f %8.3f\n", static_cast<long long>(size), op,
                    clip->second, bare->second, ratio);
      }
    }
    std::printf("goal %s\n", met ? "met" : "NOT met");
  }

 private:
  // Time per iteration in microseconds, the unit chosen in sizes(), by full benchmark name such as
  // "BM_ClipSeal/1048576".
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!base::ensure_sodium()) return 1;
  // Takes the library's own flags out of argv, so whatever the next check finds is unknown and
  // ends the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Fills the reporter's map, so it has to come before print_ratios().
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
