// One folder sync run without its bookkeeping: validate the job, scan and hash both folders,
// plan, refuse a plan that looks like a missing folder rather than a user's deletions, execute,
// and work out the snapshot the next run compares against. The owner of the job (its store, its
// log, its schedule) wraps this. Blocking, on the job's thread; nothing shared.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "foldersync/copy.hpp"
#include "foldersync/execute.hpp"
#include "foldersync/job.hpp"
#include "foldersync/plan.hpp"
#include "foldersync/scan.hpp"

namespace tolvarine_core::foldersync {

struct SyncRun {
  ExecSummary summary;
  // For the next run. Two-way: the paths both sides agree on after the run, and the last agreed
  // entry of every path on which they still differ (a step held back, skipped or left to the
  // user), so that a skipped deletion is not undone and a held file is no conflict later.
  Snapshot snapshot;
  // Whether `snapshot` differs from the one the run started from: an unchanged tree leaves the
  // same picture, and its owner need not store 100,000 rows again.
  bool snapshot_changed = true;
};

// Where a run stands, for its owner to show.
struct RunProgress {
  bool planned = false;          // false while the folders are scanned and hashed
  std::uint64_t files_done = 0;  // steps of the plan settled, each about one file
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;  // of the bytes the plan's copies move
  std::uint64_t bytes_total = 0;
  bool operator==(const RunProgress&) const = default;
};
using RunProgressSink = std::function<void(const RunProgress&)>;

// Failures carry the step as context ("validate folder sync job", "scan source", "scan
// destination", "hash source", "hash destination"); execution failures come as they are.
// `progress` hears once before the scan, once the plan is made, and then after each step and
// each block of a large copy, on this thread.
Result<SyncRun> run_sync(const JobConfig& job, const Snapshot& previous,
                         const CopyHooks& hooks = {}, const RunProgressSink& progress = {});

// The previous snapshot as its store reads it (a database); read on a thread of its own while
// the folders are scanned. Its failure ends the run as it stands, before any scan's. Whatever
// it reads from (one database connection) is the loader's alone until the run returns.
using SnapshotLoader = std::function<Result<Snapshot>()>;
Result<SyncRun> run_sync_loading(const JobConfig& job, const SnapshotLoader& load_previous,
                                 const CopyHooks& hooks = {}, const RunProgressSink& progress = {});

// Refuses a plan that would take files away from a side while the other side lists none (an
// unmounted or emptied folder), or that would take more than half of a side's files without the
// job's `allow_large_deletes`. Deletions the job does not allow (no archive folder, no
// `allow_deletes`) change nothing and are not counted.
Result<void> check_deletions(const JobConfig& job, const std::vector<Action>& plan,
                             const ScanResult& source, const ScanResult& destination);
Result<void> check_deletions(const JobConfig& job, const std::vector<TwoWayAction>& plan,
                             const ScanResult& source, const ScanResult& destination);

// The two-way plan of a run. A path that would be a conflict while both files have one size is
// first compared by digest, reading the files the hash pass left out (its budget spent): the
// same bytes under two times are no conflict. Fails on a read error other than a file gone or
// locked meanwhile ("hash source", "hash destination"), or on a stop.
Result<std::vector<TwoWayAction>> plan_two_way_run(const JobConfig& job, const Snapshot& previous,
                                                   ScanResult& source, ScanResult& destination,
                                                   const StopCheck& stop = {});

// The paths on which both sides agree after a two-way run: equal sizes, and equal digests when
// both have one, else times at most 2 s apart.
Snapshot agreed_snapshot(const Snapshot& source, const Snapshot& destination);

}  // namespace tolvarine_core::foldersync
