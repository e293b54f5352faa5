// What the folder-sync scheduler costs beyond the engine. (1) Idle: 100 jobs with nothing to
// do, one pass every 30 s: the CPU a pass takes, as a share of one core over a minute; goal
// under 0.1 %. Periodic jobs only read the job list; "on_change" jobs scan and compare their
// source each pass. (2) A no-change run of a 100,000-file job through the scheduler's run (the
// snapshot loaded from and kept in "jobs.db", the run recorded) against the engine alone with
// the snapshot in memory; goal within 1.2x.
//
//   bench_foldersync_scheduler [--jobs N] [--files N] [--dir PATH]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "foldersync/run.hpp"
#include "jobs/scheduler.hpp"

namespace {

namespace fs = std::filesystem;
namespace folder = tolvarine_core::foldersync;
namespace jobs = tolvarine_desktop::jobs;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void make_tree(const fs::path& root, std::size_t files, std::size_t bytes, std::size_t per_dir) {
  const std::string content(bytes, 'x');
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / per_dir));
    if (i % per_dir == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << content << i;
  }
}

jobs::JobStore open_store(const fs::path& path) {
  auto store = jobs::JobStore::open(path);
  if (!store) {
    std::fprintf(stderr, "jobs.db: %s\n", store.error().user_message().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

jobs::JobSpec job_between(std::string name, const fs::path& src, const fs::path& dst,
                          std::string trigger) {
  jobs::JobSpec s;
  s.config.name = std::move(name);
  s.config.enabled = true;
  s.config.source = src;
  s.config.destination = dst;
  s.config.mode = folder::SyncMode::Mirror;
  s.trigger = std::move(trigger);
  return s;
}

jobs::RunWorld quiet_world() {
  jobs::RunWorld w;
  w.clock = &tolvarine_core::base::system_clock();
  return w;
}

void idle_jobs(const fs::path& base, std::size_t count, const char* trigger) {
  fs::remove_all(base);
  const fs::path db = base / "jobs.db";
  {
    jobs::JobStore store = open_store(db);
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path src = base / ("src" + std::to_string(i));
      const fs::path dst = base / ("dst" + std::to_string(i));
      make_tree(src, 10, 1024, 10);
      fs::create_directories(dst);
      const auto spec = job_between("job" + std::to_string(i), src, dst, trigger);
      if (!store.upsert_job(spec)) std::exit(1);
      const auto first = jobs::run_job(store, spec, quiet_world());
      if (!first.error.empty()) {
        std::fprintf(stderr, "first run: %s\n", first.error.c_str());
        std::exit(1);
      }
    }
  }
  jobs::Scheduler scheduler(open_store(db), quiet_world());
  // Periodic jobs are idle once run; the first pass runs each, as after a start.
  scheduler.scheduled_pass();
  constexpr int kPasses = 20;
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < kPasses; ++i) scheduler.scheduled_pass();
  const double per_pass = (thread_cpu_seconds() - t0) / kPasses;
  const double passes_per_minute = 60.0 / static_cast<double>(jobs::kIdleWait.count());
  const double share = per_pass * passes_per_minute / 60.0 * 100.0;
  std::printf("  %zu idle \"%s\" jobs: %.2f ms of CPU a pass, %.4f %% of a core %s\n", count,
              trigger, per_pass * 1e3, share, share < 0.1 ? "(goal met)" : "(goal: < 0.1 %)");
  std::fflush(stdout);
  fs::remove_all(base);
}

void no_change_run(const fs::path& base, std::size_t files) {
  fs::remove_all(base);
  const fs::path src = base / "src", dst = base / "dst";
  std::printf("no-change run: %zu files\n", files);
  std::fflush(stdout);
  make_tree(src, files, 4096, 1000);
  fs::create_directories(dst);
  jobs::JobStore store = open_store(base / "jobs.db");
  const auto spec = job_between("big", src, dst, "manual");
  if (!store.upsert_job(spec)) std::exit(1);
  // Twice: the second run settles the digests that the first one's copies left unknown.
  for (int i = 0; i < 2; ++i) {
    const auto r = jobs::run_job(store, spec, quiet_world());
    if (!r.error.empty()) {
      std::fprintf(stderr, "first run: %s\n", r.error.c_str());
      std::exit(1);
    }
  }
  auto snapshot = store.load_state("big");
  if (!snapshot) std::exit(1);

  std::vector<double> ours, engine;
  for (int i = 0; i < 5; ++i) {
    ours.push_back(wall_seconds([&] {
      const auto r = jobs::run_job(store, spec, quiet_world());
      if (!r.error.empty() || r.applied != 0) std::exit(1);
    }));
    engine.push_back(wall_seconds([&] {
      auto r = folder::run_sync(spec.config, *snapshot);
      if (!r || r->summary.applied != 0) std::exit(1);
    }));
  }
  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    loads.push_back(wall_seconds([&] {
      if (!store.load_state("big")) std::exit(1);
    }));
  }
  std::printf("  loading the snapshot of %zu rows: %.3f s\n", snapshot->size(), median(loads));
  const double a = median(ours), b = median(engine);
  std::printf("  through the scheduler %.3f s, engine alone %.3f s: %.2fx %s\n", a, b, a / b,
              a <= 1.2 * b ? "(goal met)" : "(goal: <= 1.2x)");
  std::fflush(stdout);
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 100;
  std::size_t files = 100'000;
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "tvr-foldersync-scheduler-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--jobs")
      count = std::stoul(value);
    else if (flag == "--files")
      files = std::stoul(value);
    else if (flag == "--dir")
      dir = value;
  }
  std::printf("scheduler overhead\n");
  idle_jobs(dir / "idle-periodic", count, "hourly");
  idle_jobs(dir / "idle-on-change", count, "on_change");
  no_change_run(dir / "no-change", files);
  return 0;
}
