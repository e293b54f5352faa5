// Capture-to-delivery latency between two engines, each with its own data dir: A captures and
// publishes, B's poll hands the clip over and its host stores it. Through a temp folder and
// through a real lighttpd WebDAV root on loopback; 200 clips each, p50 and p95.
// B polls back to back (the engines' and the medium's own cost) and on a 50 ms schedule that
// A's captures fall into at random phase; the sync loop's real interval is 2 s, so the printed
// summary sets the measured cost against that interval, where waiting for the next poll
// (uniform over the interval) dominates.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/lighttpd.hpp"
#include "sync/engine.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvarine_core;
using Clock = std::chrono::steady_clock;

// For each medium and poll schedule, run() opens two backends on one shared root and gives each to
// an engine with its own device id and data folder. measure() then sends the clips through one at
// a time: A captures, the benchmark itself puts the bytes on the backend, and B polls and stores
// until that clip's name turns up. The percentiles go into g_results under the run's label.
// print_summary() looks them up by the same label text after all benchmarks have finished, so a
// label must be changed in both places.
constexpr int kClips = 200;
constexpr double kSyncIntervalMs = 2000;

// Both engines are built from this same key.
crypto::Key bench_key() {
  std::array<std::uint8_t, crypto::kKeyLen> b{};
  b.fill(7);
  return crypto::Key(b);
}

// Declared first in run(), so it is destroyed last, after the engines whose data lies inside it.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tvr-latency-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::unique_ptr<engine::SyncEngine> make_engine(std::unique_ptr<backend::SyncBackend> backend,
                                                const char* device, const fs::path& data,
                                                std::string& error) {
  auto e =
      engine::SyncEngine::new_with_keys(std::move(backend), crypto::VaultKeys{bench_key(), 0, {}},
                                        device, engine::EngineOptions{1 << 20, 100, false, false},
                                        base::system_clock(), base::system_random());
  // error is written only on failure and never cleared, so the caller can make both engines and
  // check once. The engine is returned in either case.
  if (auto enabled = e->enable_local_store(data); !enabled) error = enabled.error().text();
  return e;
}

// Takes a copy, so the caller's order stays as it was. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: for 200 values, p = 0.5 gives 99.5 + 0.5 = index 100, and p = 0.95
  // gives 189.05 + 0.5, cut to index 189.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  double p50 = 0;
  double p95 = 0;
};
std::map<std::string, Result> g_results;

// Runs the clips through; empty on success, else what went wrong.
std::string measure(engine::SyncEngine& a, engine::SyncEngine& b, double interval_ms,
                    std::vector<double>& latencies) {
  // The fixed seed gives the folder and the WebDav run the same sequence of delays.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> phase(0, interval_ms);
  // Clip timestamps need time since the epoch; latencies use the steady clock, which a clock
  // adjustment cannot move.
  const auto wall_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const Clock::time_point start = Clock::now();
  const auto interval = std::chrono::duration<double, std::milli>(interval_ms);
  for (int i = 0; i < kClips; ++i) {
    // This random delay ends before t0 is taken, so it sets where in the poll grid the capture
    // falls without counting as latency.
    if (interval_ms > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(rng)));
    }
    const std::string text = "latency probe " + std::to_string(i);
    const Clock::time_point t0 = Clock::now();
    // Adding i keeps timestamps apart when captures share a millisecond: clips 4 and 5 taken at T
    // get T + 4 and T + 5.
    auto out = a.capture_impl("text/plain", crypto::as_bytes(text),
                              wall_ms() + static_cast<std::uint64_t>(i), false);
    if (!out) return "capture: " + out.error().text();
    // c points into out, which must stay alive until the name comparison below.
    const auto* c = std::get_if<engine::Captured>(&*out);
    if (!c) return "capture skipped";
    if (auto put = a.backend().put(c->name, c->bytes); !put) return "put: " + put.error().text();
    for (int polls = 0;; ++polls) {
      // Gives up after 1001 polls without the clip, about 50 s on the 50 ms schedule.
      if (polls > 1000) return "clip never arrived";
      if (interval_ms > 0) {
        // B's polls run on a fixed grid; wait for the next slot.
        const auto since = Clock::now() - start;
        // Slots are counted from start, so delays do not add up: 120 ms in, 120 / 50 = 2.4 is cut
        // to 2 and the wait ends at slot 3, 150 ms. A poll that overruns a slot simply takes the
        // next one.
        const auto slots = std::chrono::duration<double, std::milli>(since) / interval;
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          interval * (static_cast<std::int64_t>(slots) + 1)));
      }
      auto got = b.poll();
      if (!got) return "poll: " + got.error().text();
      bool arrived = false;
      // Every clip in the poll is stored before the loop ends, so the latency includes B's store
      // work and not just the arrival.
      for (const engine::RemoteClip& r : got->clips) {
        (void)b.store_upsert(r.name, r.header.device_id, r.header.created_at, r.header.content_type,
                             r.bytes);
        arrived = arrived || r.name == c->name;
      }
      if (arrived) break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {};
}

void run(benchmark::State& state, const char* label, bool dav, double interval_ms) {
  for (auto _ : state) {
    TempRoot tmp;
    // Outlives the backends and engines declared below it, so the server is still up while they
    // are destroyed.
    std::optional<tolvarine_test::Lighttpd> server;
    std::unique_ptr<backend::SyncBackend> ba;
    std::unique_ptr<backend::SyncBackend> bb;
    if (dav) {
      server.emplace();
      if (!server->ok()) {
        state.SkipWithError(("lighttpd: " + server->error()).c_str());
        return;
      }
      // Each engine gets a connection of its own to the same URL; sharing that root is what lets B
      // see A's clips.
      for (auto* slot : {&ba, &bb}) {
        auto d = webdav::WebDav::open(server->url("/sync"), server->user(), server->password());
        if (!d) {
          state.SkipWithError(d.error().text().c_str());
          return;
        }
        *slot = std::make_unique<webdav::WebDav>(std::move(d).value());
      }
    } else {
      for (auto* slot : {&ba, &bb}) {
        auto f = backend::WatchedFolder::open(tmp.path / "root");
        if (!f) {
          state.SkipWithError(f.error().text().c_str());
          return;
        }
        *slot = std::make_unique<backend::WatchedFolder>(std::move(f).value());
      }
    }
    std::string error;
    auto a = make_engine(std::move(ba), "0a0a0a0a", tmp.path / "a", error);
    auto b = make_engine(std::move(bb), "0b0b0b0b", tmp.path / "b", error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<double> latencies;
    const Clock::time_point t = Clock::now();
    if (auto failed = measure(*a, *b, interval_ms, latencies); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    // Manual timing needs this call in each iteration. It covers all the clips, including the
    // random delays, but not the server and engine setup.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    const Result r{percentile(latencies, 0.50), percentile(latencies, 0.95)};
    state.counters["p50_ms"] = r.p50;
    state.counters["p95_ms"] = r.p95;
    // Reached only when every clip arrived, so a failed run has no entry and the summary leaves it
    // out.
    g_results[label] = r;
  }
}

void BM_FolderBackToBack(benchmark::State& s) {
  run(s, "Folder, polls back to back", false, 0);
}
void BM_FolderEvery50ms(benchmark::State& s) {
  run(s, "Folder, a poll every 50 ms", false, 50);
}
void BM_WebDavBackToBack(benchmark::State& s) {
  run(s, "WebDav, polls back to back", true, 0);
}
void BM_WebDavEvery50ms(benchmark::State& s) {
  run(s, "WebDav, a poll every 50 ms", true, 50);
}

// One iteration is already a full pass over all the clips, and the percentiles come from inside
// it.
BENCHMARK(BM_FolderBackToBack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderEvery50ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebDavBackToBack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebDavEvery50ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  std::printf("\ncapture-to-delivery over %d clips (ms):\n", kClips);
  for (const auto& [name, r] : g_results) {
    std::printf("  %-36s p50 %8.2f  p95 %8.2f\n", name.c_str(), r.p50, r.p95);
  }
  std::printf(
      "\nagainst the %.0f ms poll interval (a capture waits uniformly for the next poll):\n",
      kSyncIntervalMs);
  // Only the back-to-back figures are used, since the 50 ms ones already contain waiting time.
  for (const char* medium : {"Folder", "WebDav"}) {
    const auto own = g_results.find(std::string(medium) + ", polls back to back");
    if (own == g_results.end()) continue;
    // A uniform wait has its median at half the interval and its p95 at 95% of it; the measured
    // cost is added on top. With an own p50 of 4 ms and p95 of 10 ms this prints 0.5% of the
    // interval, 1004 ms and 1910 ms.
    std::printf(
        "  %-6s own cost p95 %.2f ms = %.3f%% of the interval; expected p50 %.0f ms, p95 %.0f ms\n",
        medium, own->second.p95, 100 * own->second.p95 / kSyncIntervalMs,
        0.50 * kSyncIntervalMs + own->second.p50, 0.95 * kSyncIntervalMs + own->second.p95);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
