// Folder sync in the application: starting the scheduler, and the five commands of the Folder
// sync tab. The commands answer on the delivering
// thread; each opens its own connection to "jobs.db" for the call. None of them tells the
// scheduler of a change: it reads the stored jobs afresh each time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "jobs/job_store.hpp"
#include "jobs/scheduler.hpp"
#include "settings/app_paths.hpp"
#include "usage/recorder.hpp"

namespace tolvarine_desktop::jobs {

inline constexpr std::string_view kNoDataDir = "no data dir";
inline constexpr std::string_view kNotRunning = "scheduler not running";
inline constexpr std::string_view kClosed = "sending on a closed channel";

// The store of the command's own, or the plain-message refusal (context "command").
command::CmdResult<JobStore> jobs_store(const settings::AppPaths& paths);

// Opens the store and starts the thread in `slot`; the failure's text for the caller to log.
// A run counts its bytes into `usage` and tells its progress to the application `app` gives at
// that moment (none: nobody hears it). `idle`: the wait before a scheduled pass.
Result<void> start_jobs_scheduler(SchedulerSlot& slot, const settings::AppPaths& paths,
                                  tolvarine_core::base::Clock& clock,
                                  std::shared_ptr<usage::Recorder> usage,
                                  std::function<std::shared_ptr<command::AppHandle>()> app,
                                  std::chrono::milliseconds idle = kIdleWait);

// An array of jobs in their stored form, by name.
command::CmdResult<tolvarine_core::base::Json> sync_jobs_list(const settings::AppPaths& paths);
command::CmdResult<void> sync_job_upsert(const settings::AppPaths& paths, const JobSpec& spec);
command::CmdResult<void> sync_job_delete(const settings::AppPaths& paths, const std::string& name);
command::CmdResult<void> sync_job_run(SchedulerSlot& scheduler, const std::string& name);
// An array of the newest 50 runs, newest first, those of deleted jobs included.
command::CmdResult<tolvarine_core::base::Json> sync_runs_recent(const settings::AppPaths& paths);

command::CommandList commands();

}  // namespace tolvarine_desktop::jobs
