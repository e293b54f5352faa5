// The history database at 1,000, 10,000 and 100,000 rows (one clip in ten an image): inserting,
// keyset pages, a prune pass and the total-bytes query. Printed at the end: a page at 100,000
// rows against the same page at 1,000 (goal: within 1.5x, since a keyset page is one index range
// whatever the table size), and the cost of each row a prune pass removes (goal: flat).
//
// The files live on /dev/shm when it exists: the store commits every statement on its own, and
// the point here is the query plans, not the disk's sync latency.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "history/history_store.hpp"

namespace {

namespace fs = std::filesystem;
using tolvarine_desktop::history::HistoryStore;
using tolvarine_desktop::history::LocalOnlyRegistry;
using tolvarine_desktop::history::PageCursor;
using tolvarine_desktop::history::PruneBounds;

constexpr std::int64_t kBaseTs = 1'700'000'000'000;
constexpr std::int64_t kSizes[] = {1'000, 10'000, 100'000};
constexpr std::uint64_t kPageSize = 50;
constexpr std::int64_t kFewPruned = 100;
constexpr std::int64_t kManyPruned = 1000;

std::string clip(std::int64_t i) {
  const bool image = i % 10 == 0;
  std::string header =
      "{\"v\":2,\"clip_id\":\"0190a5b4-7c6e-7d21-9f3e-2b6a1c0d4e5f\",\"device_id\":"
      "\"0a1b2c3d\",\"created_at\":" +
      std::to_string(kBaseTs + i) + ",\"seq\":" + std::to_string(i) + ",\"content_type\":\"" +
      (image ? "image/png" : "text/plain") + "\",\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}\n";
  return header + std::string(image ? 4096 : 256, static_cast<char>('a' + i % 26));
}

std::string name_of(std::int64_t i) {
  return std::to_string(kBaseTs + i) + "-0a1b2c3d-" + std::to_string(1000 + i % 9000) + ".tvr";
}

fs::path work_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("tolvarine-history-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A failure here would time something other than the plan: stop at once.
template <class T>
T must(tolvarine_core::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().user_message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

LocalOnlyRegistry& registry() {
  static LocalOnlyRegistry r;
  return r;
}

void insert_rows(HistoryStore& store, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) {
    const std::string name = name_of(i), raw = clip(i);
    must(store.insert_flagged({.name = name, .ts = kBaseTs + i, .raw = raw}), "insert");
  }
}

// One database per size, filled once and shared by the benchmarks of that size.
HistoryStore& store_with(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<HistoryStore>> stores;
  auto& slot = stores[rows];
  if (!slot) {
    slot = std::make_unique<HistoryStore>(
        must(HistoryStore::open(work_dir() / ("rows-" + std::to_string(rows) + ".db"), registry()),
             "open"));
    insert_rows(*slot, 0, rows);
  }
  return *slot;
}

void BM_Insert100k(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path path = work_dir() / "insert.db";
    fs::remove(path);
    HistoryStore store = must(HistoryStore::open(path, registry()), "open");
    insert_rows(store, 0, 100'000);
    benchmark::DoNotOptimize(must(store.total_bytes(), "total bytes"));
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_Insert100k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PageFirst(benchmark::State& state) {
  auto& store = store_with(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(store.page_before(std::nullopt, kPageSize), "page"));
  }
}

// A page from the middle of the table: the keyset cursor seeks, it does not skip.
void BM_PageMiddle(benchmark::State& state) {
  auto& store = store_with(state.range(0));
  const std::int64_t mid = state.range(0) / 2;
  const PageCursor cursor{kBaseTs + mid, name_of(mid)};
  for (auto _ : state) benchmark::DoNotOptimize(must(store.page_before(cursor, kPageSize), "page"));
}

void BM_TotalBytes(benchmark::State& state) {
  auto& store = store_with(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(must(store.total_bytes(), "total bytes"));
}

// A pass that removes the k oldest rows; they are put back, untimed, before the next pass.
void BM_PruneRemoving(benchmark::State& state) {
  auto& store = store_with(state.range(0));
  const std::int64_t k = state.range(1);
  const PruneBounds bounds{static_cast<std::uint64_t>(state.range(0) - k),
                           0,
                           0,
                           UINT64_MAX / 2,
                           0,
                           static_cast<std::uint64_t>(kBaseTs)};
  for (auto _ : state) {
    auto removed = must(store.prune_bounded(bounds), "prune").deleted;
    if (static_cast<std::int64_t>(removed.size()) != k) std::abort();
    state.PauseTiming();
    insert_rows(store, 0, k);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k);
}

// A pass that removes nothing: the cost of the metadata scan alone.
void BM_PruneNothing(benchmark::State& state) {
  auto& store = store_with(state.range(0));
  const PruneBounds bounds{UINT64_MAX, 0, 0, 0, 0, static_cast<std::uint64_t>(kBaseTs)};
  for (auto _ : state) benchmark::DoNotOptimize(must(store.prune_bounded(bounds), "prune"));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto n : kSizes) b->Arg(n);
}
BENCHMARK(BM_PageFirst)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageMiddle)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TotalBytes)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PruneNothing)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneRemoving)
    ->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2]}, {kFewPruned, kManyPruned}})
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time (ns) so the ratios can be printed after the tables.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                  benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                  benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void ratio_line(const RatioReporter& rep, const char* what, const std::string& a,
                const std::string& b, double goal) {
  const double ta = rep.ns(a), tb = rep.ns(b);
  if (ta <= 0 || tb <= 0) return;
  const double r = ta / tb;
  std::printf("%-48s %8.2fx  (goal <= %.1fx: %s)\n", what, r, goal, r <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  std::printf("\n");
  ratio_line(rep, "first page, 100,000 rows vs 1,000", "BM_PageFirst/100000", "BM_PageFirst/1000",
             1.5);
  ratio_line(rep, "middle page, 100,000 rows vs 1,000", "BM_PageMiddle/100000",
             "BM_PageMiddle/1000", 1.5);
  // A pass is one metadata scan of every row plus one keyed delete per doomed row. The
  // marginal cost of a removed row (1,000 removals against 100 at the same size) must not grow
  // with the table.
  double per_row[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::string n = "/" + std::to_string(kSizes[i]);
    const double few = rep.ns("BM_PruneRemoving" + n + "/" + std::to_string(kFewPruned));
    const double many = rep.ns("BM_PruneRemoving" + n + "/" + std::to_string(kManyPruned));
    const double scan = rep.ns("BM_PruneNothing" + n);
    if (few <= 0 || many <= 0) continue;
    per_row[i] = (many - few) / static_cast<double>(kManyPruned - kFewPruned);
    std::printf("prune at %7lld rows: %8.2f us per removed row; scan alone %9.1f us\n",
                static_cast<long long>(kSizes[i]), per_row[i] / 1000.0, scan / 1000.0);
  }
  if (per_row[0] > 0 && per_row[2] > 0) {
    const double r = per_row[2] / per_row[0];
    std::printf("%-48s %8.2fx  (goal <= 1.5x: %s)\n", "cost per removed row, 100,000 vs 1,000", r,
                r <= 1.5 ? "met" : "MISSED");
  }
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
