/*
 * Serves the page's folder sync requests: `kCommands` ties each command name to a function and the
 * readers for its page arguments. Four of the functions open a store through `jobs_store`, do one
 * store operation and pass its result through `as_command` under their own name. `sync_job_run`
 * touches no store and only asks the scheduler slot. `start_jobs_scheduler` opens a separate store
 * and moves it into that slot, so commands and scheduler meet only in the database file.
 */
#include "jobs/commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::jobs {
namespace {

using command::bind;
using command::CmdResult;
using command::kSync;
using command::Req;
using tolvarine_core::Error;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// The job the page sent, read as strictly as a stored one; a refusal reads like any other
// argument's.
struct SpecArg {
  using type = JobSpec;
  // The repeated-field check comes before `spec` is fetched, so a repeated field is reported even
  // when the value would also fail to parse.
  static Result<JobSpec> read(const command::Args& args) {
    const auto refused = [&](std::string_view reason) {
      return tolvarine_core::fail(Error::message(
          fmt::format("invalid args `spec` for command `{}`: {}", args.command(), reason)));
    };
    // The record's own words, as for a stored job, not the JSON reader's.
    if (args.duplicate_key())
      return refused(fmt::format("duplicate field `{}`", *args.duplicate_key()));
    // A failure here returns the argument reader's own error, without the wording of `refused`.
    TVR_TRY(const Json value, args.get<Json>("spec"));
    auto spec = tolvarine_core::foldersync::job_spec_from_json(value);
    if (!spec) return refused(spec.error().text());
    return spec;
  }
};

// Takes the `Result` itself, so a failed query passes straight through. One item that cannot be
// written fails the whole array.
template <class T>
Result<Json> as_array(Result<std::vector<T>> items) {
  TVR_TRY(const std::vector<T> list, std::move(items));
  // Starting from an array makes an empty list `[]`, not null.
  Json out = Json::array();
  for (const T& item : list) {
    TVR_TRY(Json j, tolvarine_core::foldersync::to_json(item));
    out.push_back(std::move(j));
  }
  return out;
}

constexpr command::CommandEntry kCommands[] = {
    {"sync_jobs_list", kSync, bind<&sync_jobs_list>},
    {"sync_job_upsert", kSync, bind<&sync_job_upsert, SpecArg>},
    {"sync_job_delete", kSync, bind<&sync_job_delete, Req<std::string, "name">>},
    {"sync_job_run", kSync, bind<&sync_job_run, Req<std::string, "name">>},
    {"sync_runs_recent", kSync, bind<&sync_runs_recent>},
};

}  // namespace

CmdResult<JobStore> jobs_store(const settings::AppPaths& paths) {
  const auto path = jobs_db(paths);
  if (!path) return Unexpected(command::cmd_text(std::string(kNoDataDir)));
  auto store = JobStore::open(*path);
  if (!store) return Unexpected(command::cmd_text(store.error().user_message()));
  return std::move(*store);
}

// The store is opened before the slot is touched, so a failure up to there starts nothing. `clock`
// is kept as a pointer and must outlive the runs in the slot.
Result<void> start_jobs_scheduler(SchedulerSlot& slot, const settings::AppPaths& paths,
                                  tolvarine_core::base::Clock& clock,
                                  std::shared_ptr<usage::Recorder> usage,
                                  std::function<std::shared_ptr<command::AppHandle>()> app,
                                  std::chrono::milliseconds idle) {
  const auto path = jobs_db(paths);
  if (!path) return tolvarine_core::fail(Error::message(std::string(kNoDataDir)));
  TVR_TRY(JobStore store, JobStore::open(*path));
  RunWorld world;
  world.clock = &clock;
  world.count_usage = [usage = std::move(usage)](std::uint64_t bytes) {
    if (usage) usage->record("foldersync", "local", "in", bytes);
  };
  world.on_progress = [app = std::move(app)](const RunEvent& event) {
    if (!app) return;
    // The handle is fetched anew for each event, and the local pointer keeps the application alive
    // during the emit.
    if (auto handle = app()) handle->emit("sync-job-progress", event.to_json());
  };
  return slot.start(std::move(store), std::move(world), idle);
}

CmdResult<Json> sync_jobs_list(const settings::AppPaths& paths) {
  TVR_TRY(JobStore store, jobs_store(paths));
  return command::as_command("sync_jobs_list", as_array(store.jobs()));
}

CmdResult<void> sync_job_upsert(const settings::AppPaths& paths, const JobSpec& spec) {
  // An invalid job is refused before the database is opened.
  if (auto valid = tolvarine_core::foldersync::validate_job(spec.config); !valid) {
    return Unexpected(command::cmd_error("sync_job_upsert", valid.error()));
  }
  TVR_TRY(JobStore store, jobs_store(paths));
  return command::as_command("sync_job_upsert", store.upsert_job(spec));
}

CmdResult<void> sync_job_delete(const settings::AppPaths& paths, const std::string& name) {
  TVR_TRY(JobStore store, jobs_store(paths));
  return command::as_command("sync_job_delete", store.delete_job(name));
}

// Success means only that the request was queued; the run's outcome is not known here.
CmdResult<void> sync_job_run(SchedulerSlot& scheduler, const std::string& name) {
  switch (scheduler.request_run(name)) {
    case SchedulerSlot::Sent::Queued:
      return {};
    case SchedulerSlot::Sent::NotRunning:
      return Unexpected(command::cmd_text(std::string(kNotRunning)));
    case SchedulerSlot::Sent::Closed:
      return Unexpected(command::cmd_msg("sync_job_run", std::string(kClosed)));
  }
  return {};
}

CmdResult<Json> sync_runs_recent(const settings::AppPaths& paths) {
  TVR_TRY(JobStore store, jobs_store(paths));
  // The limit applies before unreadable rows are dropped, so the array can be shorter even when
  // more runs are stored.
  return command::as_command("sync_runs_recent", as_array(store.recent_runs(kRecentRunsShown)));
}

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::jobs
