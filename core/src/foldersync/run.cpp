#include "foldersync/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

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
  // Plain sentences: nothing went wrong on a network, and the user reads them as they stand.
  if (other_listed == 0) {
    return fail(Case::Message,
                fmt::format("the {} folder lists no files, so nothing was taken from the {} folder "
                            "(is the {} folder missing or unmounted?)",
                            other, losing, other));
  }
  if (!job.allow_large_deletes && count * 2 > listed) {
    return fail(Case::Message,
                fmt::format("this run would take {} of the {} files away from the {} folder; "
                            "nothing was changed. Allow large deletions for this job to go on",
                            count, listed, losing));
  }
  return {};
}

// One side's scan and hash pass.
struct Side {
  // A side whose thread ended without a word (it threw) must not read as an empty folder.
  Result<ScanResult> scanned = fail(Case::Message, "the folder could not be scanned");
  Result<std::uint64_t> hashed = std::uint64_t{0};
};

// The digests a side's hash pass may reuse, once they are there; null when they never came.
using CacheWait = std::function<const Snapshot*()>;

void take_picture(Side& side, const std::filesystem::path& root, const JobConfig& job,
                  const CacheWait& cache, const StopCheck& stop, Ids ids) {
  side.scanned = scan(root, job, stop);
  if (!side.scanned) return;
  if (const Snapshot* known = cache())
    side.hashed = hash_pass(root, side.scanned->files, *known, kHashBudget, stop, ids);
}

CacheWait ready(const Snapshot& cache) {
  return [&cache] { return &cache; };
}

// The previous snapshot read on a thread of its own while both folders are scanned: reading
// 100,000 rows takes about as long as listing one side.
class Loading {
 public:
  explicit Loading(const SnapshotLoader& load) {
    auto helper = base::spawn_guarded("foldersync-snapshot", [this, &load] {
      // Done however the loader ends, a throw included: the scans wait for it.
      struct Done {
        Loading& l;
        ~Done() {
          std::lock_guard lock(l.mu_);
          l.done_ = true;
          l.cv_.notify_all();
        }
      } done{*this};
      Result<Snapshot> got = load();
      std::lock_guard lock(mu_);
      loaded_ = std::move(got);
    });
    if (helper) {
      helper_ = std::move(*helper);
    } else {
      loaded_ = load();
      done_ = true;
    }
  }
  // Whatever the loader made of it; a loader that threw leaves the failure below.
  Result<Snapshot>& wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return loaded_;
  }
  CacheWait cache() {
    return [this]() -> const Snapshot* {
      Result<Snapshot>& got = wait();
      return got ? &*got : nullptr;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Result<Snapshot> loaded_ = fail(Case::Message, "the job's snapshot could not be read");
  base::ThreadHandle helper_;  // last: joined before the rest goes
};

// Both sides at once: most of a run over an unchanged tree is waiting on the file system for the
// metadata of every file, twice. The errors come in the order of a one-after-the-other run:
// scanning the source, the destination, then hashing them.
struct Pictures {
  ScanResult source;
  ScanResult destination;
};

Result<Pictures> take_pictures(const JobConfig& job, const CacheWait& source_cache,
                               const CacheWait& destination_cache, std::string_view scan_source,
                               std::string_view scan_destination, std::string_view hash_source,
                               std::string_view hash_destination, const StopCheck& stop) {
  Side source;
  Side destination;
  {
    auto helper = base::spawn_guarded("foldersync-scan", [&] {
      take_picture(destination, job.destination, job, destination_cache, stop,
                   Ids::OfAnotherFolder);
    });
    // The snapshot keeps the source's file ids.
    take_picture(source, job.source, job, source_cache, stop, Ids::OfThisFolder);
    if (!helper)
      take_picture(destination, job.destination, job, destination_cache, stop,
                   Ids::OfAnotherFolder);
  }  // joins the helper
  // A stop on either side ends the run as a stop, whatever the other side found.
  if (stop && stop()) return fail(Error::message(std::string(kRunStopped)));
  const auto failed = [](Error e, std::string_view context) {
    return fail(context.empty() ? std::move(e) : std::move(e).with_context(context));
  };
  if (!source.scanned) return failed(source.scanned.error(), scan_source);
  if (!destination.scanned) return failed(destination.scanned.error(), scan_destination);
  if (!source.hashed) return failed(source.hashed.error(), hash_source);
  if (!destination.hashed) return failed(destination.hashed.error(), hash_destination);
  return Pictures{std::move(*source.scanned), std::move(*destination.scanned)};
}

std::pair<Snapshot, Snapshot> caches_after(const Snapshot& previous, const FileMap& source,
                                           const FileMap& destination,
                                           const std::vector<TwoWayAction>& steps) {
  Snapshot to_source = previous;
  Snapshot to_destination = previous;
  for (auto& [rel, entry] : to_snapshot(source)) to_source.insert_or_assign(rel, entry);
  for (auto& [rel, entry] : to_snapshot(destination)) to_destination.insert_or_assign(rel, entry);
  const auto entry_of = [](const FileMap& side,
                           const std::string& rel) -> std::optional<SnapEntry> {
    const auto it = side.find(rel);
    if (it == side.end()) return std::nullopt;
    // No file id: the file at that path is the one the run just wrote or renamed.
    return SnapEntry{it->second.size, millis_of(it->second.modified), it->second.hash};
  };
  const auto put = [](Snapshot& cache, const std::string& rel, std::optional<SnapEntry> e) {
    if (e) {
      cache.insert_or_assign(rel, *e);
    } else {
      cache.erase(rel);
    }
  };
  using K = TwoWayAction::Kind;
  for (const auto& a : steps) {
    switch (a.kind) {
      case K::ToDestination:
        put(to_destination, a.path, entry_of(source, a.path));
        break;
      case K::ToSource:
        put(to_source, a.path, entry_of(destination, a.path));
        break;
      case K::RenameDestination:
        put(to_destination, a.to, entry_of(destination, a.path));
        break;
      case K::RenameSource:
        put(to_source, a.to, entry_of(source, a.path));
        break;
      case K::Conflict:
        // Whichever version won, and whatever copy was kept, is read again.
        to_source.erase(a.path);
        to_destination.erase(a.path);
        break;
      case K::DeleteDestination:
      case K::DeleteSource:
      case K::Unstable:
        break;
    }
  }
  return {std::move(to_source), std::move(to_destination)};
}

// What both sides agree on now; and where they do not (a step held back, skipped or left for the
// user), what they last agreed on, so that the next run still sees which side changed. A path
// either side still holds, listed or held back, keeps its entry.
Snapshot next_two_way_snapshot(const Snapshot& previous, const ScanResult& source,
                               const ScanResult& destination) {
  Snapshot out = agreed_snapshot(to_snapshot(source.files), to_snapshot(destination.files));
  std::unordered_set<std::string> held(source.unstable.begin(), source.unstable.end());
  held.insert(destination.unstable.begin(), destination.unstable.end());
  for (const auto& [rel, entry] : previous) {
    if (out.contains(rel)) continue;
    if (source.files.contains(rel) || destination.files.contains(rel) || held.contains(rel)) {
      out.emplace(rel, entry);
    }
  }
  return out;
}

std::uint64_t size_in(const FileMap& side, const std::string& rel) {
  const auto it = side.find(rel);
  return it == side.end() ? 0 : it->second.size;
}

std::uint64_t bytes_moved(const std::vector<Action>& plan, const FileMap& source) {
  std::uint64_t total = 0;
  for (const auto& a : plan) {
    if (a.kind == Action::Kind::Copy || a.kind == Action::Kind::Update)
      total += size_in(source, a.path);
  }
  return total;
}

std::uint64_t bytes_moved(const std::vector<TwoWayAction>& plan, const FileMap& source,
                          const FileMap& destination) {
  using K = TwoWayAction::Kind;
  std::uint64_t total = 0;
  for (const auto& a : plan) {
    if (a.kind == K::ToDestination) total += size_in(source, a.path);
    if (a.kind == K::ToSource) total += size_in(destination, a.path);
    // Keeping both copies moves both versions.
    if (a.kind == K::Conflict) total += size_in(source, a.path) + size_in(destination, a.path);
  }
  return total;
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

Result<std::vector<TwoWayAction>> plan_two_way_run(const JobConfig& job, const Snapshot& previous,
                                                   ScanResult& source, ScanResult& destination,
                                                   const StopCheck& stop) {
  auto steps = plan_two_way(previous, source.files, source.unstable, destination.files,
                            destination.unstable);
  FileMap unread_source;
  FileMap unread_destination;
  for (const auto& a : steps) {
    if (a.kind != TwoWayAction::Kind::Conflict) continue;
    const auto s = source.files.find(a.path);
    const auto d = destination.files.find(a.path);
    if (s == source.files.end() || d == destination.files.end() || s->second.size != d->second.size)
      continue;
    if (!s->second.hash) unread_source.insert(*s);
    if (!d->second.hash) unread_destination.insert(*d);
  }
  if (unread_source.empty() && unread_destination.empty()) return steps;
  // Past the budget: a conflict would copy these files whole, twice over.
  const auto read_digests = [&](const std::filesystem::path& root, FileMap& unread, FileMap& listed,
                                std::string_view context) -> Result<void> {
    if (unread.empty()) return {};
    auto hashed = hash_pass(root, unread, {}, UINT64_MAX, stop);
    if (!hashed) {
      if (stop && stop()) return fail(Error::message(std::string(kRunStopped)));
      return fail(std::move(hashed).error().with_context(context));
    }
    for (const auto& [rel, entry] : unread) listed.at(rel).hash = entry.hash;
    return {};
  };
  TVR_TRY_VOID(read_digests(job.source, unread_source, source.files, "hash source"));
  TVR_TRY_VOID(
      read_digests(job.destination, unread_destination, destination.files, "hash destination"));
  return plan_two_way(previous, source.files, source.unstable, destination.files,
                      destination.unstable);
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

namespace {

// One of `given` and `load`.
Result<SyncRun> run_sync_from(const JobConfig& job, const Snapshot* given,
                              const SnapshotLoader* load, const CopyHooks& hooks,
                              const RunProgressSink& progress) {
  if (progress) progress(RunProgress{});
  TVR_TRY_VOID(with_context(validate_job(job), "validate folder sync job"));
  std::optional<Loading> loading;
  if (load) loading.emplace(*load);
  const CacheWait cache = loading ? loading->cache() : ready(*given);
  auto pictures = take_pictures(job, cache, cache, "scan source", "scan destination", "hash source",
                                "hash destination", hooks.stop_requested);
  // The store's failure comes first, as if it had been read before the scans.
  if (loading && !loading->wait()) return fail(loading->wait().error());
  if (!pictures) return fail(std::move(pictures).error());
  const Snapshot& previous = loading ? *loading->wait() : *given;
  const ScanResult& source = pictures->source;
  const ScanResult& destination = pictures->destination;
  // Temporary copies of a run that was killed: nobody else writes them while this job runs.
  remove_leftovers(job.source, source.leftovers);
  remove_leftovers(job.destination, destination.leftovers);

  // The execution counts steps and bytes; the totals come from the plan.
  RunProgress totals{.planned = true};
  CopyHooks watched = hooks;
  const auto watch = [&](std::uint64_t files_total, std::uint64_t bytes_total) {
    totals.files_total = files_total;
    totals.bytes_total = bytes_total;
    if (!progress) return;
    progress(totals);
    watched.progress = [&, outer = hooks.progress](std::uint64_t steps, std::uint64_t bytes) {
      if (outer) outer(steps, bytes);
      RunProgress now = totals;
      now.files_done = steps;
      now.bytes_done = std::min(bytes, totals.bytes_total);
      progress(now);
    };
  };

  SyncRun run;
  if (job.mode != SyncMode::TwoWay) {
    const auto steps =
        plan_with_prev(previous, source.files, source.unstable, destination.files, job.mode);
    TVR_TRY_VOID(check_deletions(job, steps, source, destination));
    watch(steps.size(), bytes_moved(steps, source.files));
    TVR_TRY(run.summary, execute(job, steps, destination.files, watched));
    run.snapshot = to_snapshot(source.files);
    run.snapshot_changed = run.snapshot != previous;
    return run;
  }

  TVR_TRY(const auto steps, plan_two_way_run(job, previous, pictures->source, pictures->destination,
                                             hooks.stop_requested));
  TVR_TRY_VOID(check_deletions(job, steps, source, destination));
  watch(steps.size(), bytes_moved(steps, source.files, destination.files));
  TVR_TRY(run.summary, execute_two_way(job, steps, source.files, destination.files, watched));

  // Digests already known for what each side holds now, so unchanged files are not read again.
  // Each side's own: a path the run wrote takes the entry of the file it copied, never the old
  // one it replaced, which may share its size and time but not its content.
  const auto caches = caches_after(previous, source.files, destination.files, steps);
  TVR_TRY(const Pictures after, take_pictures(job, ready(caches.first), ready(caches.second), "",
                                              "", "", "", hooks.stop_requested));
  run.snapshot = next_two_way_snapshot(previous, after.source, after.destination);
  run.snapshot_changed = run.snapshot != previous;
  return run;
}

}  // namespace

Result<SyncRun> run_sync(const JobConfig& job, const Snapshot& previous, const CopyHooks& hooks,
                         const RunProgressSink& progress) {
  return run_sync_from(job, &previous, nullptr, hooks, progress);
}

Result<SyncRun> run_sync_loading(const JobConfig& job, const SnapshotLoader& load_previous,
                                 const CopyHooks& hooks, const RunProgressSink& progress) {
  return run_sync_from(job, nullptr, &load_previous, hooks, progress);
}

}  // namespace tolvarine_core::foldersync
