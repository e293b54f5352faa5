// Folder sync in the application: starting and stopping the scheduler with the application
// state, and the five commands of the Folder sync tab. The commands answer on the delivering
// thread; each opens its own connection to "jobs.db" for the call. None of them tells the
// scheduler of a change: it reads the stored jobs afresh each time.
#pragma once

#include <string>

#include "app/app_state.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "foldersync/job_store.hpp"
#include "foldersync/scheduler.hpp"

namespace tolvarine_desktop::syncjobs {

inline constexpr std::string_view kNoDataDir = "no data dir";
inline constexpr std::string_view kNotRunning = "scheduler not running";
inline constexpr std::string_view kClosed = "sending on a closed channel";

// The store of the command's own, or the plain-message refusal (context "command").
command::CmdResult<JobStore> jobs_store(const settings::AppPaths& paths);

// Opens the store and starts the thread; the failure's text for the caller to log. `idle`:
// the wait before a scheduled pass.
Result<void> start_jobs_scheduler(app::AppState& state, std::chrono::milliseconds idle = kIdleWait);
void stop_jobs_scheduler(app::AppState& state);

// An array of jobs in their stored form, by name.
command::CmdResult<tolvarine_core::base::Json> sync_jobs_list(const settings::AppPaths& paths);
command::CmdResult<void> sync_job_upsert(const settings::AppPaths& paths, const JobSpec& spec);
command::CmdResult<void> sync_job_delete(const settings::AppPaths& paths, const std::string& name);
command::CmdResult<void> sync_job_run(app::AppState& state, const std::string& name);
// An array of the newest 50 runs, newest first, those of deleted jobs included.
command::CmdResult<tolvarine_core::base::Json> sync_runs_recent(const settings::AppPaths& paths);

command::CommandList commands();

}  // namespace tolvarine_desktop::syncjobs
