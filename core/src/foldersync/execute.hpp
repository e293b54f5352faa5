// Carrying out a plan on the real folders, step by step, and counting what was done. The first
// failing step ends the execution with its error; earlier steps stay done and the next run plans
// again from fresh scans. A target is replaced only while it is still what the scan saw: one
// edited since is left alone and reported, never overwritten. Empty folders where a file must
// land are removed; anything else in the way (a link, a device, a folder with such things in
// it, a file where a folder must be) leaves that one step undone and reported. Consecutive small
// copies go in batches: each staged beside its target, one flush of the file system for all of
// them, then each named in plan order and, for a move, its source deleted once the names are
// durable. A full batch is finished on a helper thread while the next one is staged; everything
// else happens on the calling thread, which blocks until the execution is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "foldersync/copy.hpp"
#include "foldersync/job.hpp"
#include "foldersync/plan.hpp"
#include "foldersync/scan.hpp"

namespace tolvarine_core::foldersync {

struct ExecSummary {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;  // written now, resumed bytes not included
  std::uint64_t renamed = 0;
  std::uint64_t resumed_bytes = 0;
  // Targets changed between the scan and their step, left as they were (also in `skipped`).
  std::vector<std::string> changed_since_scan;
  // Copies and renames not made because something that is no job's file stands where they must
  // land (a link, a device, a folder holding such things, a file the job may not remove); also
  // in `skipped`. The rest of the run goes on.
  std::vector<std::string> in_the_way;
  bool operator==(const ExecSummary&) const = default;
};

// `destination_at_scan`: the destination listing the plan was made from.
Result<ExecSummary> execute(const JobConfig& job, const std::vector<Action>& plan,
                            const FileMap& destination_at_scan, const CopyHooks& hooks = {});

Result<ExecSummary> execute_two_way(const JobConfig& job, const std::vector<TwoWayAction>& plan,
                                    const FileMap& source_at_scan,
                                    const FileMap& destination_at_scan,
                                    const CopyHooks& hooks = {});

// The name of attempt n of a conflict copy: "a.txt.conflict", "a.txt.conflict.2", ...
std::string conflict_name(std::string_view rel, std::uint64_t attempt);
// The name of attempt n of an archived file: "a.txt", "a.txt.2", ...
std::string archive_name(std::string_view rel, std::uint64_t attempt);

}  // namespace tolvarine_core::foldersync
