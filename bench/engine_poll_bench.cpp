// What a poll costs once every clip in the folder is settled, with 100 to 100,000 clips of
// another device, against a bare readdir of the same "clips" folder in the same run. A settled
// poll should cost one listing plus a hash lookup per name (goal: within 2x at 10,000 and
// growing no faster than the listing). Temporary folders only.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"
#include "sync/engine.hpp"
#include "sync/watched_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvarine_core;

// Names and headers of the written clips carry kWriter while the engine is built with kReader; the
// two must differ for the clips to count as another device's.
constexpr const char* kReader = "0a0a0a0a";
constexpr const char* kWriter = "0b0b0b0b";

// Fixed rather than random, because the constructor of World seals the clips with one call and
// gives the engine its vault keys with another, and both must yield the same key.
crypto::Key bench_key() {
  std::array<std::uint8_t, crypto::kKeyLen> b{};
  b.fill(1);
  return crypto::Key(b);
}

struct World {
  fs::path root;
  std::unique_ptr<engine::SyncEngine> engine;

  explicit World(int clips) {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tvr-poll-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    auto folder = backend::WatchedFolder::open(root);
    const std::string text = "a short clip of text";
    for (int i = 0; i < clips; ++i) {
      // Clips lie one millisecond apart with sequence numbers from 1: clip 0 gets
      // 1'700'000'000'000 and 1, clip 99 gets 1'700'000'000'099 and 100.
      const std::uint64_t at = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
      auto bytes = format::encode_clip_with_seq_at_epoch(
          bench_key(), kWriter, at, static_cast<std::uint64_t>(i) + 1, "text/plain",
          crypto::as_bytes(text), false, 0, base::system_random());
      (void)folder->put(format::make_clip_name(at, kWriter, base::system_random())->to_filename(),
                        *bytes);
    }
    engine = engine::SyncEngine::new_with_keys(
        std::make_unique<backend::WatchedFolder>(std::move(folder).value()),
        crypto::VaultKeys{bench_key(), 0, {}}, kReader,
        engine::EngineOptions{1 << 20, 100, false, false}, base::system_clock(),
        base::system_random());
    // Raised to the maximum before the first poll so that the budget leaves no clips over;
    // leftovers would be delivered inside the timed loop, which BM_SettledPoll reports as an
    // error.
    engine->set_poll_budget({UINT64_MAX, UINT32_MAX});
    (void)engine->poll();  // settles everything
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Builds a world on the first request for its size and keeps it until the process exits, so all
// three benchmarks measure the same folder and repeated calls by the library do not refill it.
World& world(int clips) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[clips];
  if (!w) w = std::make_unique<World>(clips);
  return *w;
}

void BM_BareReaddir(benchmark::State& state) {
  // Looked up before the loop, so building the folder is not timed.
  const fs::path clips = world(static_cast<int>(state.range(0))).root / "clips";
  for (auto _ : state) {
    std::vector<std::string> names;
    DIR* d = ::opendir(clips.c_str());
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and ".." along with hidden names. Copying each name into a string makes the
      // baseline pay for its allocations too.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(names);
  }
}

// The back end's own listing, to tell the engine's share of a poll from the folder's.
void BM_FolderList(benchmark::State& state) {
  backend::SyncBackend& b = world(static_cast<int>(state.range(0))).engine->backend();
  for (auto _ : state) benchmark::DoNotOptimize(b.list());
}

void BM_SettledPoll(benchmark::State& state) {
  engine::SyncEngine& e = *world(static_cast<int>(state.range(0))).engine;
  for (auto _ : state) {
    auto out = e.poll();
    if (!out || !out->clips.empty()) state.SkipWithError("poll delivered or failed");
    benchmark::DoNotOptimize(out);
  }
}

// The argument becomes part of the run name, as in "BM_BareReaddir/100", which print_ratios looks
// up; the unit must stay milliseconds because the times are printed as ms without conversion.
BENCHMARK(BM_BareReaddir)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderList)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettledPoll)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Time per iteration in the run's own unit. A later run of the same name replaces the earlier
    // one.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nsettled poll / bare readdir (goal <= 2 at 10000):\n");
    for (const char* n : {"100", "1000", "10000", "100000"}) {
      const std::string ours = std::string("BM_SettledPoll/") + n;
      const std::string bare = std::string("BM_BareReaddir/") + n;
      const auto a = times_.find(ours);
      const auto b = times_.find(bare);
      const auto l = times_.find(std::string("BM_FolderList/") + n);
      // A size is left out unless all three benchmarks ran, as under a filter. A poll of 3 ms
      // against a readdir of 2 ms prints 1.50.
      if (a != times_.end() && b != times_.end() && l != times_.end() && b->second > 0) {
        std::printf("  %7s clips  %8.3f ms / %8.3f ms = %5.2f   (folder list alone %5.2f)\n", n,
                    a->second, b->second, a->second / b->second, l->second / b->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills the reporter's times.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
