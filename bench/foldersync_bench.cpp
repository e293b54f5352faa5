// Folder sync against rsync on the same trees in the same run: a tree of many small files and
// one of large files, each mirrored into an empty folder and then re-run with nothing changed.
// Our copies are durable when the run returns; rsync's are in the page cache, so its times are
// shown alone and with the `sync` that makes them durable. Goals: first run no slower than
// `rsync -a --delete` (against rsync plus sync), the unchanged re-run at least 2x faster than
// rsync's (we keep a snapshot, re-stat and compare).
//
//   bench_foldersync [--small N] [--large N] [--large-mib M] [--dir PATH]
// Defaults: 100,000 files of 4 KiB, and 100 files of 64 MiB, under $TMPDIR.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foldersync/run.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace folder = tolvarine_core::foldersync;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Incompressible content without the cost of the system's random source.
void fill(std::vector<char>& buf, std::uint64_t& state) {
  auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
  for (std::size_t i = 0; i < buf.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

void make_tree(const fs::path& root, std::size_t files, std::size_t bytes, std::size_t per_dir) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::vector<char> buf(std::min<std::size_t>(bytes, 4u << 20));
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / per_dir));
    if (i % per_dir == 0) fs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    for (std::size_t done = 0; done < bytes; done += buf.size()) {
      fill(buf, state);
      out.write(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), bytes - done)));
    }
  }
}

void run_program_or_exit(const std::vector<std::string>& argv) {
  const auto r = tolvarine_test::run_program(argv, {}, std::chrono::hours(2));
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(1);
  }
}

void one_tree(const fs::path& base, const char* label, std::size_t files, std::size_t bytes,
              std::size_t per_dir) {
  const fs::path src = base / "src", ours = base / "ours", theirs = base / "theirs";
  fs::remove_all(base);
  fs::create_directories(ours);
  fs::create_directories(theirs);
  std::printf("%s: %zu files of %zu bytes\n", label, files, bytes);
  std::fflush(stdout);
  make_tree(src, files, bytes, per_dir);
  ::sync();

  folder::JobConfig job;
  job.name = "bench";
  job.source = src;
  job.destination = ours;
  job.mode = folder::SyncMode::Mirror;
  job.allow_deletes = true;

  folder::Snapshot snapshot;
  const double ours_first = seconds([&] {
    auto r = folder::run_sync(job, {});
    if (!r) {
      std::fprintf(stderr, "first run: %s\n", r.error().user_message().c_str());
      std::exit(1);
    }
    snapshot = std::move(r->snapshot);
  });
  ::sync();
  const double rsync_first = seconds([&] {
    run_program_or_exit({"rsync", "-a", "--delete", src.string() + "/", theirs.string() + "/"});
  });
  const double rsync_flush = seconds([] { ::sync(); });

  // A tree beyond one pass's hash budget gets its remaining digests over the next runs, so the
  // first re-runs still read; the settled run is the one that only re-stats and compares.
  const auto rerun = [&] {
    auto r = folder::run_sync(job, snapshot);
    if (!r || r->summary.applied != 0) {
      std::fprintf(stderr, "re-run changed something\n");
      std::exit(1);
    }
    snapshot = std::move(r->snapshot);
  };
  const double ours_again = seconds(rerun);
  double ours_settled = ours_again;
  const std::uint64_t tree_bytes = static_cast<std::uint64_t>(files) * bytes;
  for (std::uint64_t hashed = folder::kHashBudget; hashed < tree_bytes;
       hashed += folder::kHashBudget) {
    ours_settled = seconds(rerun);
  }
  const double rsync_again = seconds([&] {
    run_program_or_exit({"rsync", "-a", "--delete", src.string() + "/", theirs.string() + "/"});
  });

  std::printf("  first run:  ours %.2f s, rsync %.2f s (+ sync %.2f s = %.2f s): %.2fx %s\n",
              ours_first, rsync_first, rsync_flush, rsync_first + rsync_flush,
              (rsync_first + rsync_flush) / ours_first,
              ours_first <= rsync_first + rsync_flush ? "(goal met)" : "(goal: >= 1x)");
  std::printf("  no change:  ours %.3f s, rsync %.3f s: %.2fx %s\n", ours_again, rsync_again,
              rsync_again / ours_again,
              rsync_again >= 2 * ours_again ? "(goal met)" : "(goal: >= 2x)");
  if (ours_settled != ours_again) {
    std::printf("  settled:    ours %.3f s once every digest is known: %.2fx %s\n", ours_settled,
                rsync_again / ours_settled,
                rsync_again >= 2 * ours_settled ? "(goal met)" : "(goal: >= 2x)");
  }
  std::fflush(stdout);
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t small = 100'000;
  std::size_t large = 100;
  std::size_t large_mib = 64;
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "tvr-foldersync-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--small")
      small = std::stoul(value);
    else if (flag == "--large")
      large = std::stoul(value);
    else if (flag == "--large-mib")
      large_mib = std::stoul(value);
    else if (flag == "--dir")
      dir = value;
  }
  for (const char* tool : {"rsync"}) {
    if (!tolvarine_test::have_program(tool)) {
      std::fprintf(stderr, "%s is not installed\n", tool);
      return 1;
    }
  }
  if (small > 0) one_tree(dir / "small", "small files", small, 4096, 1000);
  if (large > 0) one_tree(dir / "large", "large files", large, large_mib << 20, 10);
  return 0;
}
