// What junk in the shared folder costs a poll: 5,000 files of another device's clip names that
// never open (half with a header that is not one, half with a header naming another clip)
// beside 20 real clips, against the same polls over the 20 real clips alone, in the same run.
// Goal: within 2x of the clean poll from the second poll on. A third world of 5,000 files still
// arriving (no header line yet) shows the back-off's share: those are read again for their
// first 60 failed polls, as much as the read budget allows. Temporary folders only.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "sync/engine.hpp"
#include "sync/watched_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvarine_core;

constexpr const char* kReader = "0a0a0a0a";
constexpr const char* kWriter = "0b0b0b0b";
constexpr std::uint64_t kT = 1'700'000'000'000ull;
constexpr int kJunk = 5'000;
constexpr int kReal = 20;
constexpr int kPolls = 40;

crypto::Key bench_key() {
  std::array<std::uint8_t, crypto::kKeyLen> b{};
  b.fill(1);
  return crypto::Key(b);
}

enum class Junk { None, NeverOpens, StillArriving };

struct World {
  fs::path root;
  std::unique_ptr<engine::SyncEngine> engine;

  explicit World(Junk junk) {
    std::string tmpl = (fs::temp_directory_path() / "tvr-hostile-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    auto folder = backend::WatchedFolder::open(root);
    auto sealed = [](std::uint64_t header_at, std::uint64_t seq) {
      return *format::encode_clip_with_seq_at_epoch(bench_key(), kWriter, header_at, seq,
                                                    "text/plain", crypto::as_bytes("a short clip"),
                                                    false, 0, base::system_random());
    };
    for (int i = 0; junk != Junk::None && i < kJunk; ++i) {
      const std::uint64_t at = kT + static_cast<std::uint64_t>(i);
      const std::string name =
          format::make_clip_name(at, kWriter, base::system_random())->to_filename();
      backend::FileBytes bytes;
      if (junk == Junk::StillArriving) {
        const std::string part = "{\"v\":2,\"clip_id\":";
        bytes.assign(part.begin(), part.end());
      } else if (i % 2 == 0) {
        const std::string bad = "not a header\n0123456789abcdef0123456789abcdef";
        bytes.assign(bad.begin(), bad.end());
      } else {
        bytes = sealed(at + 1'000'000, 1);
      }
      (void)folder->put(name, bytes);
    }
    for (int i = 0; i < kReal; ++i) {
      const std::uint64_t at = kT + 10'000'000 + static_cast<std::uint64_t>(i);
      (void)folder->put(format::make_clip_name(at, kWriter, base::system_random())->to_filename(),
                        sealed(at, static_cast<std::uint64_t>(i) + 1));
    }
    engine = engine::SyncEngine::new_with_keys(
        std::make_unique<backend::WatchedFolder>(std::move(folder).value()),
        crypto::VaultKeys{bench_key(), 0, {}}, kReader,
        engine::EngineOptions{1 << 20, 100, false, false}, base::system_clock(),
        base::system_random());
    engine->set_error_recorder([](std::string_view, std::string_view) {});
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One poll's wall time in ms; counts what it delivered.
  double poll(std::size_t& delivered) {
    const auto start = std::chrono::steady_clock::now();
    auto out = engine->poll();
    const auto end = std::chrono::steady_clock::now();
    if (out) delivered += out->clips.size();
    benchmark::DoNotOptimize(out);
    return std::chrono::duration<double, std::milli>(end - start).count();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World clean(Junk::None);
  World junk(Junk::NeverOpens);
  World arriving(Junk::StillArriving);
  std::size_t got_clean = 0, got_junk = 0, got_arriving = 0;
  std::vector<double> t_clean, t_junk, t_arriving;
  // Interleaved, so that drift in the machine's speed touches all three alike.
  for (int i = 0; i < kPolls; ++i) {
    t_clean.push_back(clean.poll(got_clean));
    t_junk.push_back(junk.poll(got_junk));
    t_arriving.push_back(arriving.poll(got_arriving));
  }
  std::printf("poll   clean ms   never-opening junk ms (ratio)   still-arriving junk ms (ratio)\n");
  for (int i = 0; i < kPolls; ++i) {
    std::printf("%4d %10.3f %14.3f (%6.2f) %20.3f (%6.2f)\n", i + 1, t_clean[i], t_junk[i],
                t_junk[i] / t_clean[i], t_arriving[i], t_arriving[i] / t_clean[i]);
  }
  auto from = [](const std::vector<double>& v, int first) {
    return std::vector<double>(v.begin() + first - 1, v.end());
  };
  const double clean_med = median(from(t_clean, 2));
  const double junk_med = median(from(t_junk, 2));
  double worst = 0;
  int worst_at = 0;
  for (int i = 1; i < kPolls; ++i) {
    if (t_junk[i] / t_clean[i] > worst) {
      worst = t_junk[i] / t_clean[i];
      worst_at = i + 1;
    }
  }
  const int settled_from = kJunk / 256 + 2;  // every junk file has been read once
  std::printf(
      "\ndelivered: clean %zu, beside never-opening junk %zu, beside arriving junk %zu"
      " (of %d)\n",
      got_clean, got_junk, got_arriving, kReal);
  std::printf(
      "never-opening junk / clean, polls 2-%d: median %.3f / %.3f ms = %.2f, worst %.2f"
      " (poll %d) (goal <= 2)\n",
      kPolls, junk_med, clean_med, junk_med / clean_med, worst, worst_at);
  std::printf("  once every junk file was read once (polls %d-%d): median ratio %.2f\n",
              settled_from, kPolls,
              median(from(t_junk, settled_from)) / median(from(t_clean, settled_from)));
  std::printf("still-arriving junk / clean, polls 2-%d: median ratio %.2f\n", kPolls,
              median(from(t_arriving, 2)) / clean_med);
  // The medium's own share: listing 5,020 entries, which no engine can skip.
  std::vector<double> t_list;
  for (int i = 0; i < kPolls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto names = junk.engine->backend().list();
    benchmark::DoNotOptimize(names);
    t_list.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::printf(
      "  the folder's listing alone beside the junk: median %.3f ms (%.2f of a clean poll)\n",
      median(t_list), median(t_list) / clean_med);
  // The floor: no engine lists 5,020 names for less than the system's bare readdir of them.
  std::vector<double> t_bare;
  const fs::path junk_clips = junk.root / "clips";
  for (int i = 0; i < kPolls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    DIR* d = ::opendir(junk_clips.c_str());
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    benchmark::DoNotOptimize(n);
    t_bare.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double floor = (clean_med + median(t_bare)) / clean_med;
  std::printf(
      "  a bare readdir of the junk folder: median %.3f ms; floor (a clean poll plus it) %.2f\n",
      median(t_bare), floor);
  std::printf(
      "poll beside 5,000 junk names / clean poll, polls 2-%d: %.2f (goal <= 2: %s; floor %.2f)\n",
      kPolls, junk_med / clean_med, junk_med / clean_med <= 2 ? "met" : "NOT met", floor);
  // Every poll also replaces this device's watermark file; what that costs depends on the file
  // system around the folder, not on the engine.
  auto watermark_write = [](World& w) {
    std::vector<double> t;
    const backend::FileBytes mark(600, 'w');
    for (int i = 0; i < kPolls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      (void)w.engine->backend().put_watermark(kReader, mark);
      t.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    return median(t);
  };
  const double mark_clean = watermark_write(clean);
  const double mark_junk = watermark_write(junk);
  std::printf(
      "  the watermark write alone: median %.3f ms in the clean folder, %.3f ms beside the junk\n",
      mark_clean, mark_junk);
  std::printf(
      "  the engine's own work beside the junk (poll less listing and watermark write): "
      "%.3f ms against %.3f ms clean, ratio %.2f\n",
      junk_med - median(t_list) - mark_junk, clean_med - mark_clean,
      (junk_med - median(t_list) - mark_junk) / (clean_med - mark_clean));
  benchmark::Shutdown();
  return 0;
}
