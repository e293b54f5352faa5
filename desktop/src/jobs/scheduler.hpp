// Folder sync on its own thread: the scheduler wakes after every 30 s without a request, runs the
// stored jobs that are due one after another, and runs a job at once when asked. `run_job` is one
// run from start to end: validate, scan, plan, execute, keep the snapshot, record the run. The
// thread owns its own `JobStore`; the slot in the application state holds its sender and its
// handle, and a stop cuts a run short at its next step or block, so a reset or a quit never waits
// out a large copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/thread.hpp"
#include "foldersync/copy.hpp"
#include "foldersync/run.hpp"
#include "jobs/job_store.hpp"

namespace tolvarine_desktop::jobs {

using tolvarine_core::foldersync::RunProgress;

struct JobCmd {
  enum class Kind : std::uint8_t { Run, Stop };
  Kind kind = Kind::Run;
  std::string name;  // Run: the job's name, byte for byte
};

inline constexpr std::chrono::seconds kIdleWait{30};
inline constexpr std::uint64_t kRecentRunsShown = 50;
// The page hears a running job at least this often, even while a scan or one large file takes
// its time.
inline constexpr std::chrono::milliseconds kProgressEvery{500};

// The period of a job's trigger; none for "manual", "on_change" and any name not known here.
std::optional<std::chrono::seconds> trigger_period(const JobSpec& spec);

// Where a job's run stands, as the page hears it ("sync-job-progress").
struct RunEvent {
  std::string job;
  bool running = true;
  RunProgress progress;
  // {"job", "running", "phase" ("scanning" | "copying"), "files_done", "files_total",
  // "bytes_done", "bytes_total"}
  tolvarine_core::base::Json to_json() const;
};

struct RunWorld {
  tolvarine_core::base::Clock* clock = nullptr;  // outlives the runs
  // The bytes a finished run wrote, for the usage figures; empty: not counted.
  std::function<void(std::uint64_t bytes)> count_usage;
  // Hears a run's start, its progress at least every `kProgressEvery`, and its end. Called from
  // the run's thread and a helper of its own, never both at once.
  std::function<void(const RunEvent&)> on_progress;
  // True once runs should end at their next step or block.
  std::function<bool()> stop_requested;
  // Where tests look into the copies.
  tolvarine_core::foldersync::CopyHooks hooks;
  std::chrono::milliseconds progress_every = kProgressEvery;
};

// Never fails as a call: a failure is the summary's `error`, the run is recorded either way.
RunSummary run_job(JobStore& store, const JobSpec& spec, const RunWorld& world);

// The scheduler's decisions, apart from its thread.
class Scheduler {
 public:
  Scheduler(JobStore store, RunWorld world);

  // Runs the first job of that name, enabled or not; an unknown name does nothing.
  void run_now(std::string_view name);
  // Runs every enabled job that is due, in name order; an unreadable job list skips the pass.
  void scheduled_pass();
  // Whether the job is due now (the change test of "on_change" scans and hashes). An
  // "on_change" job whose folder is gone (an unplugged drive), or lists nothing where the last
  // run found files (a drive unmounted from its mount point), is not due: it waits for the
  // folder, and the runs list says so once each time that happens.
  bool due(const JobSpec& spec);

  // Serves requests until a stop, the last sender going or `stop_requested`; a pass after
  // every `idle` without a request.
  void serve(tolvarine_core::base::Receiver<JobCmd>& requests,
             std::chrono::milliseconds idle = kIdleWait);

 private:
  bool changed(const JobSpec& spec);
  void run(const JobSpec& spec);
  // Not due: the job waits for a folder. Recorded as a failed run the first time only.
  bool wait_for_folder(const JobSpec& spec, std::string_view side,
                       const std::filesystem::path& folder, bool empty);

  JobStore store_;
  RunWorld world_;
  // When each job's last run in this process ended, by the wall clock.
  std::map<std::string, std::uint64_t, std::less<>> last_run_ms_;
  // The "on_change" jobs waiting for a folder, their wait already in the runs list.
  std::set<std::string, std::less<>> waiting_;
};

// The running scheduler of the application: its sender and its thread, each behind its own
// lock, never both held. Destroying it stops the scheduler.
class SchedulerSlot {
 public:
  SchedulerSlot() = default;
  SchedulerSlot(const SchedulerSlot&) = delete;
  SchedulerSlot& operator=(const SchedulerSlot&) = delete;
  ~SchedulerSlot() { stop(); }

  // Starts the thread on `store`; a scheduler still running is stopped first. The world's stop
  // test is the slot's. Fails when no thread can be made.
  Result<void> start(JobStore store, RunWorld world, std::chrono::milliseconds idle = kIdleWait);
  // Asks the thread to end, cuts a run short and waits for the thread; nothing when stopped.
  void stop();

  enum class Sent : std::uint8_t { Queued, NotRunning, Closed };
  Sent request_run(std::string name);
  bool running() const;

 private:
  mutable std::mutex tx_lock_;
  std::optional<tolvarine_core::base::Sender<JobCmd>> tx_;
  std::shared_ptr<std::atomic<bool>> stopping_;  // with the sender, under its lock
  std::mutex thread_lock_;
  std::optional<tolvarine_core::base::ThreadHandle> thread_;
};

}  // namespace tolvarine_desktop::jobs
