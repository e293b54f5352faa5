// "jobs.db", where folder sync remembers its jobs, each job's snapshot (the files the last
// successful run left both sides agreeing on) and the runs. One connection per `JobStore`, used
// by one thread at a time: the scheduler keeps one, each command opens its own; SQLite's locks
// (5 s busy wait) order them. Failures are the database's or the JSON reader's own messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "foldersync/job.hpp"
#include "foldersync/scan.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::jobs {

using tolvarine_core::Result;
using tolvarine_core::foldersync::JobSpec;
using tolvarine_core::foldersync::RunSummary;
using tolvarine_core::foldersync::Snapshot;

// The local data directory's "jobs.db"; none when the platform names no such directory.
std::optional<std::filesystem::path> jobs_db(const settings::AppPaths& paths);

class JobStore {
 public:
  // Creates the file (0600, in a 0700 folder) and its tables, and adds the columns older files
  // lack.
  static Result<JobStore> open(const std::filesystem::path& path);

  // Every job, by name byte-wise; one unreadable row fails the whole list.
  Result<std::vector<JobSpec>> jobs();
  // Adds the job or replaces the one of the same name. A job pointed at other folders, or given
  // another mode, loses its snapshot: compared with new folders, the old one would make every
  // unchanged file look deleted.
  Result<void> upsert_job(const JobSpec& spec);
  // The job's row, then its snapshot; its runs stay. An unknown name is no error.
  Result<void> delete_job(std::string_view name);

  Result<Snapshot> load_state(std::string_view job);
  // Replaces the job's snapshot as a whole, in one transaction: on failure the previous one
  // stays, never a half-written one that would bring deleted files back.
  Result<void> save_state(std::string_view job, const Snapshot& snapshot);

  Result<void> record_run(const RunSummary& run);
  // Newest first; unreadable rows are left out.
  Result<std::vector<RunSummary>> recent_runs(std::uint64_t limit);

  // Adds `column` to `table` unless it has one of that exact name. The names are the program's.
  static Result<void> add_column(db::Database& db, std::string_view table, std::string_view column,
                                 std::string_view declaration);

  db::Database& database() { return db_; }

 private:
  explicit JobStore(db::Database db) : db_(std::move(db)) {}
  db::Database db_;
};

}  // namespace tolvarine_desktop::jobs
