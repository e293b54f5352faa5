#include "foldersync/run.hpp"

#include <fmt/format.h>

namespace tolvarine_core::foldersync {
namespace {

bool removes(const JobConfig& job) {
  return job.archive_folder.has_value() || job.allow_deletes;
}

// `losing` names the side that would lose `count` of its `listed` files because the other side,
// which lists `other_listed`, no longer has them.
Result<void> check_side(const JobConfig& job, std::string_view losing, std::string_view other,
                        std::uint64_t count, std::uint64_t listed, std::uint64_t other_listed) {
  if (count == 0 || !removes(job)) return {};
  if (other_listed == 0) {
    return fail(Case::LanProtocol,
                fmt::format("the {} folder lists no files, so nothing was taken from the {} folder "
                            "(is the {} folder missing or unmounted?)",
                            other, losing, other));
  }
  if (!job.allow_large_deletes && count * 2 > listed) {
    return fail(Case::LanProtocol,
                fmt::format("this run would take {} of the {} files away from the {} folder; "
                            "nothing was changed. Allow large deletions for this job to go on",
                            count, listed, losing));
  }
  return {};
}

Result<std::uint64_t> hashed(const std::filesystem::path& root, FileMap& files,
                             const Snapshot& cache, std::string_view context) {
  return with_context(hash_pass(root, files, cache, kHashBudget), context);
}

}  // namespace

Result<void> check_deletions(const JobConfig& job, const std::vector<Action>& plan,
                             const ScanResult& source, const ScanResult& destination) {
  std::uint64_t deletes = 0;
  for (const auto& a : plan) deletes += a.kind == Action::Kind::Delete ? 1 : 0;
  return check_side(job, "destination", "source", deletes, destination.files.size(),
                    source.files.size());
}

Result<void> check_deletions(const JobConfig& job, const std::vector<TwoWayAction>& plan,
                             const ScanResult& source, const ScanResult& destination) {
  std::uint64_t from_destination = 0;
  std::uint64_t from_source = 0;
  for (const auto& a : plan) {
    from_destination += a.kind == TwoWayAction::Kind::DeleteDestination ? 1 : 0;
    from_source += a.kind == TwoWayAction::Kind::DeleteSource ? 1 : 0;
  }
  TVR_TRY_VOID(check_side(job, "destination", "source", from_destination, destination.files.size(),
                          source.files.size()));
  return check_side(job, "source", "destination", from_source, source.files.size(),
                    destination.files.size());
}

Snapshot agreed_snapshot(const Snapshot& source, const Snapshot& destination) {
  Snapshot out;
  for (const auto& [rel, s] : source) {
    const auto it = destination.find(rel);
    if (it == destination.end()) continue;
    const SnapEntry& d = it->second;
    if (s.size != d.size) continue;
    if (s.hash && d.hash) {
      if (*s.hash != *d.hash) continue;
    } else {
      const auto gap = s.mtime_ms > d.mtime_ms ? s.mtime_ms - d.mtime_ms : d.mtime_ms - s.mtime_ms;
      if (gap > 2000) continue;
    }
    out.emplace_hint(out.end(), rel, s);
  }
  return out;
}

Result<SyncRun> run_sync(const JobConfig& job, const Snapshot& previous, const CopyHooks& hooks) {
  TVR_TRY_VOID(with_context(validate_job(job), "validate folder sync job"));
  TVR_TRY(ScanResult source, with_context(scan(job.source, job), "scan source"));
  TVR_TRY(ScanResult destination, with_context(scan(job.destination, job), "scan destination"));
  TVR_TRY_VOID(hashed(job.source, source.files, previous, "hash source"));
  TVR_TRY_VOID(hashed(job.destination, destination.files, previous, "hash destination"));

  SyncRun run;
  if (job.mode != SyncMode::TwoWay) {
    const auto steps =
        plan_with_prev(previous, source.files, source.unstable, destination.files, job.mode);
    TVR_TRY_VOID(check_deletions(job, steps, source, destination));
    TVR_TRY(run.summary, execute(job, steps, destination.files, hooks));
    run.snapshot = to_snapshot(source.files);
    return run;
  }

  const auto steps = plan_two_way(previous, source.files, source.unstable, destination.files,
                                  destination.unstable);
  TVR_TRY_VOID(check_deletions(job, steps, source, destination));
  TVR_TRY(run.summary, execute_two_way(job, steps, source.files, destination.files, hooks));

  // What both sides hold now, with the digests already known wherever a file is unchanged.
  Snapshot merged = previous;
  for (const auto* side : {&source.files, &destination.files}) {
    for (auto& [rel, entry] : to_snapshot(*side)) merged.insert_or_assign(rel, entry);
  }
  TVR_TRY(ScanResult source_after, scan(job.source, job));
  TVR_TRY(ScanResult destination_after, scan(job.destination, job));
  TVR_TRY_VOID(hash_pass(job.source, source_after.files, merged, kHashBudget));
  TVR_TRY_VOID(hash_pass(job.destination, destination_after.files, merged, kHashBudget));
  run.snapshot =
      agreed_snapshot(to_snapshot(source_after.files), to_snapshot(destination_after.files));
  return run;
}

}  // namespace tolvarine_core::foldersync
