#include "foldersync/run.hpp"

#include <fmt/format.h>

#include "base/thread.hpp"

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

// One side's scan and hash pass.
struct Side {
  Result<ScanResult> scanned = ScanResult{};
  Result<std::uint64_t> hashed = std::uint64_t{0};
};

void take_picture(Side& side, const std::filesystem::path& root, const JobConfig& job,
                  const Snapshot& cache) {
  side.scanned = scan(root, job);
  if (side.scanned) side.hashed = hash_pass(root, side.scanned->files, cache, kHashBudget);
}

// Both sides at once: most of a run over an unchanged tree is waiting on the file system for the
// metadata of every file, twice. The errors come in the order of a one-after-the-other run:
// scanning the source, the destination, then hashing them.
struct Pictures {
  ScanResult source;
  ScanResult destination;
};

Result<Pictures> take_pictures(const JobConfig& job, const Snapshot& cache,
                               std::string_view scan_source, std::string_view scan_destination,
                               std::string_view hash_source, std::string_view hash_destination) {
  Side source;
  Side destination;
  {
    auto helper = base::spawn_guarded(
        "foldersync-scan", [&] { take_picture(destination, job.destination, job, cache); });
    take_picture(source, job.source, job, cache);
    if (!helper) take_picture(destination, job.destination, job, cache);
  }  // joins the helper
  const auto failed = [](Error e, std::string_view context) {
    return fail(context.empty() ? std::move(e) : std::move(e).with_context(context));
  };
  if (!source.scanned) return failed(source.scanned.error(), scan_source);
  if (!destination.scanned) return failed(destination.scanned.error(), scan_destination);
  if (!source.hashed) return failed(source.hashed.error(), hash_source);
  if (!destination.hashed) return failed(destination.hashed.error(), hash_destination);
  return Pictures{std::move(*source.scanned), std::move(*destination.scanned)};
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
  TVR_TRY(Pictures pictures, take_pictures(job, previous, "scan source", "scan destination",
                                           "hash source", "hash destination"));
  const ScanResult& source = pictures.source;
  const ScanResult& destination = pictures.destination;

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
  TVR_TRY(const Pictures after, take_pictures(job, merged, "", "", "", ""));
  run.snapshot =
      agreed_snapshot(to_snapshot(after.source.files), to_snapshot(after.destination.files));
  return run;
}

}  // namespace tolvarine_core::foldersync
