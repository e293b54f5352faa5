#include "jobs/scheduler.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/stop_signal.hpp"
#include "base/strict_json.hpp"
#include "foldersync/plan.hpp"
#include "foldersync/scan.hpp"

namespace tolvarine_desktop::jobs {
namespace {

namespace log = tolvarine_core::base::log;
namespace fsync = tolvarine_core::foldersync;
using tolvarine_core::Error;
using tolvarine_core::base::Json;
using tolvarine_core::base::RecvStatus;

struct Trigger {
  std::string_view name;
  std::int64_t seconds;
};
constexpr std::array<Trigger, 5> kPeriods{{{"hourly", 3'600},
                                           {"daily", 86'400},
                                           {"every_5_minutes", 300},
                                           {"every_15_minutes", 900},
                                           {"every_30_minutes", 1'800}}};

// Tells the page where a run stands: once at its start, then every `every` from a helper
// thread (a scan or one large file can take long without a step), and once at its end.
class ProgressPump {
 public:
  ProgressPump(std::string job, const RunWorld& world) : on_(world.on_progress) {
    latest_.job = std::move(job);
    if (!on_) return;
    emit();
    auto ticker = tolvarine_core::base::spawn_guarded(
        "foldersync-progress",
        [this, every = world.progress_every](const tolvarine_core::base::StopSignal& stop) {
          while (stop.wait_for(every)) emit();
        });
    // Without its helper the page still hears every start and end.
    if (ticker) ticker_ = std::move(*ticker);
  }
  ProgressPump(const ProgressPump&) = delete;
  ProgressPump& operator=(const ProgressPump&) = delete;
  ~ProgressPump() { finish(); }

  fsync::RunProgressSink sink() {
    return [this](const RunProgress& p) {
      std::lock_guard lock(mu_);
      latest_.progress = p;
    };
  }

  void finish() {
    if (!on_) return;
    if (ticker_) ticker_->stop_and_join();
    ticker_.reset();
    {
      std::lock_guard lock(mu_);
      latest_.running = false;
    }
    emit();
    on_ = nullptr;
  }

 private:
  void emit() {
    RunEvent now;
    {
      std::lock_guard lock(mu_);
      now = latest_;
    }
    std::lock_guard lock(emit_mu_);
    on_(now);
  }

  std::function<void(const RunEvent&)> on_;
  std::mutex mu_;
  RunEvent latest_;
  std::mutex emit_mu_;
  std::optional<tolvarine_core::base::ThreadHandle> ticker_;
};

bool readable_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// What a run did, and what went wrong; the execution's counts survive a failure after it.
struct Outcome {
  std::optional<fsync::ExecSummary> exec;
  std::optional<Error> error;
};

Outcome carry_out(JobStore& store, const JobSpec& spec, const RunWorld& world, ProgressPump& pump) {
  const fsync::JobConfig& job = spec.config;
  Outcome out;
  fsync::CopyHooks hooks = world.hooks;
  hooks.stop_requested = [&world, outer = world.hooks.stop_requested] {
    return (outer && outer()) || (world.stop_requested && world.stop_requested());
  };
  auto run = fsync::run_sync_loading(
      job, [&] { return store.load_state(job.name); }, hooks, pump.sink());
  if (!run) {
    out.error = std::move(run).error();
    return out;
  }
  out.exec = run->summary;
  if (!run->snapshot_changed) return out;
  // A snapshot saved in part would bring back what the user deleted: all of it or the old one.
  if (auto saved = store.save_state(job.name, run->snapshot); !saved) {
    out.error = std::move(saved).error().with_context("save the job's snapshot");
  }
  return out;
}

}  // namespace

std::optional<std::chrono::seconds> trigger_period(const JobSpec& spec) {
  if (spec.trigger == "custom_minutes") {
    const std::uint64_t minutes = spec.custom_minutes == 0 ? 1 : spec.custom_minutes;
    // Beyond any clock: never due again after its first run.
    if (minutes > static_cast<std::uint64_t>(INT64_MAX / 60)) return std::chrono::seconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(minutes) * 60);
  }
  for (const auto& t : kPeriods) {
    if (spec.trigger == t.name) return std::chrono::seconds(t.seconds);
  }
  return std::nullopt;
}

Json RunEvent::to_json() const {
  Json j = Json::object();
  j["job"] = job;
  j["running"] = running;
  j["phase"] = progress.planned ? "copying" : "scanning";
  j["files_done"] = progress.files_done;
  j["files_total"] = progress.files_total;
  j["bytes_done"] = progress.bytes_done;
  j["bytes_total"] = progress.bytes_total;
  return j;
}

RunSummary run_job(JobStore& store, const JobSpec& spec, const RunWorld& world) {
  RunSummary summary;
  summary.job = spec.config.name;
  summary.started_ms = world.clock->now_ms();
  Outcome outcome;
  {
    ProgressPump pump(summary.job, world);
    outcome = carry_out(store, spec, world, pump);
    // The run row is in place before the page hears that the run ended.
    if (outcome.exec) {
      summary.applied = outcome.exec->applied;
      summary.skipped = outcome.exec->skipped;
      summary.renamed = outcome.exec->renamed;
      summary.resumed_bytes = outcome.exec->resumed_bytes;
      if (world.count_usage) world.count_usage(outcome.exec->bytes);
      if (!outcome.exec->in_the_way.empty()) {
        log::log(
            fmt::format("sync job: {} files not copied: something that is no file of the "
                        "job stands where they belong",
                        outcome.exec->in_the_way.size()));
      }
      if (!outcome.exec->changed_since_scan.empty()) {
        log::log(fmt::format("sync job: {} files changed since the scan were left as they are",
                             outcome.exec->changed_since_scan.size()));
      }
    }
    if (outcome.error) summary.error = outcome.error->user_message();
    static_cast<void>(store.record_run(summary));
  }
  log::log(fmt::format("sync job: applied={} skipped={} renamed={} resumed_bytes={} {}",
                       summary.applied, summary.skipped, summary.renamed, summary.resumed_bytes,
                       summary.error.empty() ? "ok" : "failed"));
  return summary;
}

Scheduler::Scheduler(JobStore store, RunWorld world)
    : store_(std::move(store)), world_(std::move(world)) {}

void Scheduler::run(const JobSpec& spec) {
  static_cast<void>(run_job(store_, spec, world_));
  last_run_ms_.insert_or_assign(spec.config.name, world_.clock->now_ms());
}

void Scheduler::run_now(std::string_view name) {
  auto jobs = store_.jobs();
  if (!jobs) return;
  for (const auto& spec : *jobs) {
    if (spec.config.name == name) {
      run(spec);
      return;
    }
  }
}

bool Scheduler::wait_for_folder(const JobSpec& spec, std::string_view side,
                                const std::filesystem::path& folder, bool empty) {
  if (!waiting_.insert(spec.config.name).second) return false;
  RunSummary waits;
  waits.job = spec.config.name;
  waits.started_ms = world_.clock->now_ms();
  const std::string shown = fsync::display_path(folder.native());
  waits.error = empty ? fmt::format(
                            "the {} folder {} lists no files where the last run found some (is its "
                            "drive unmounted?); the job waits for them to come back",
                            side, shown)
                      : fmt::format(
                            "the {} folder {} cannot be reached (is its drive unplugged?); the job "
                            "waits for it to come back",
                            side, shown);
  static_cast<void>(store_.record_run(waits));
  log::log("sync job: waiting for a folder to come back");
  return false;
}

bool Scheduler::changed(const JobSpec& spec) {
  const fsync::JobConfig& job = spec.config;
  const bool two_way = job.mode == fsync::SyncMode::TwoWay;
  // A folder that is not there (an unplugged drive) is nothing to act on, and a run would only
  // fail on it, every pass: the job waits for it. One-way jobs need their destination too.
  if (!readable_dir(job.source)) return wait_for_folder(spec, "source", job.source, false);
  if (!readable_dir(job.destination))
    return wait_for_folder(spec, "destination", job.destination, false);
  // A stop reads as "nothing changed": the loop ends before it would run anything.
  const fsync::StopCheck& stop = world_.stop_requested;
  auto source = fsync::scan(job.source, job, stop);
  if (!source) return false;
  auto stored = store_.load_state(job.name);
  if (!stored) return true;
  // A side that lost every file since the last run is most likely a mount point without its
  // drive: a run would refuse to empty the other side, or fill the mount point. (A move empties
  // its source, and a copy or a mirror that removes nothing takes nothing away.)
  const auto bare = [&](const fsync::ScanResult& side) {
    return side.files.empty() && side.unstable.empty() && !stored->empty();
  };
  const bool mirror_removes =
      job.mode == fsync::SyncMode::Mirror && (job.allow_deletes || job.archive_folder.has_value());
  if ((two_way || mirror_removes) && bare(*source))
    return wait_for_folder(spec, "source", job.source, true);
  auto hashed = fsync::hash_pass(job.source, source->files, *stored, fsync::kHashBudget, stop);
  if (!hashed) return !(stop && stop());
  if (!two_way) {
    waiting_.erase(job.name);
    return fsync::to_snapshot(source->files) != *stored;
  }
  auto destination = fsync::scan(job.destination, job, stop);
  if (!destination) return false;
  if (bare(*destination)) return wait_for_folder(spec, "destination", job.destination, true);
  waiting_.erase(job.name);
  hashed = fsync::hash_pass(job.destination, destination->files, *stored, fsync::kHashBudget, stop);
  if (!hashed) return !(stop && stop());
  const auto steps = fsync::plan_two_way(*stored, source->files, source->unstable,
                                         destination->files, destination->unstable);
  // A job that may neither delete nor archive skips the removals it plans, so they change
  // nothing: counted as changes, they would run the job, and record a run, on every pass.
  const bool removes = job.allow_deletes || job.archive_folder.has_value();
  using Kind = fsync::TwoWayAction::Kind;
  return std::any_of(steps.begin(), steps.end(), [&](const fsync::TwoWayAction& step) {
    return removes || (step.kind != Kind::DeleteDestination && step.kind != Kind::DeleteSource);
  });
}

bool Scheduler::due(const JobSpec& spec) {
  if (!spec.config.enabled) return false;
  if (spec.trigger == "on_change") return changed(spec);
  const auto period = trigger_period(spec);
  if (!period) return false;
  const auto last = last_run_ms_.find(spec.config.name);
  if (last == last_run_ms_.end()) return true;
  const std::uint64_t now = world_.clock->now_ms();
  // A clock set back cannot say how long it has been.
  if (now < last->second) return true;
  const std::uint64_t elapsed = (now - last->second) / 1000;
  return elapsed >= static_cast<std::uint64_t>(period->count());
}

void Scheduler::scheduled_pass() {
  auto jobs = store_.jobs();
  if (!jobs) return;
  for (const auto& spec : *jobs) {
    if (world_.stop_requested && world_.stop_requested()) return;
    if (due(spec)) run(spec);
  }
}

void Scheduler::serve(tolvarine_core::base::Receiver<JobCmd>& requests,
                      std::chrono::milliseconds idle) {
  log::log("folder sync scheduler started");
  const auto stopping = [&] { return world_.stop_requested && world_.stop_requested(); };
  while (!stopping()) {
    auto got = requests.recv_for(idle);
    if (got.status() == RecvStatus::TimedOut) {
      scheduled_pass();
      continue;
    }
    if (!got || got->kind == JobCmd::Kind::Stop || stopping()) return;
    run_now(got->name);
  }
}

Result<void> SchedulerSlot::start(JobStore store, RunWorld world, std::chrono::milliseconds idle) {
  stop();
  auto [tx, rx] = tolvarine_core::base::channel<JobCmd>();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  world.stop_requested = [stopping, outer = std::move(world.stop_requested)] {
    return stopping->load() || (outer && outer());
  };
  TVR_TRY(auto handle, tolvarine_core::base::spawn_guarded(
                           "jobs-scheduler",
                           [scheduler = Scheduler(std::move(store), std::move(world)),
                            rx = std::move(rx), idle]() mutable { scheduler.serve(rx, idle); }));
  {
    std::lock_guard lock(tx_lock_);
    tx_ = std::move(tx);
    stopping_ = std::move(stopping);
  }
  std::lock_guard lock(thread_lock_);
  thread_ = std::move(handle);
  return {};
}

void SchedulerSlot::stop() {
  {
    std::lock_guard lock(tx_lock_);
    if (stopping_) stopping_->store(true);
    if (tx_) static_cast<void>(tx_->send(JobCmd{JobCmd::Kind::Stop, {}}));
    tx_.reset();
    stopping_.reset();
  }
  std::lock_guard lock(thread_lock_);
  if (thread_) thread_->stop_and_join();
  thread_.reset();
}

SchedulerSlot::Sent SchedulerSlot::request_run(std::string name) {
  std::lock_guard lock(tx_lock_);
  if (!tx_) return Sent::NotRunning;
  if (tx_->send(JobCmd{JobCmd::Kind::Run, std::move(name)}) !=
      tolvarine_core::base::SendStatus::Sent)
    return Sent::Closed;
  return Sent::Queued;
}

bool SchedulerSlot::running() const {
  std::lock_guard lock(tx_lock_);
  return tx_.has_value();
}

}  // namespace tolvarine_desktop::jobs
