#include "foldersync/execute.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/files.hpp"
#include "base/thread.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;

Unexpected<Error> os_error(int err, std::string_view what, const fs::path& p) {
  return fail(Error::io_errno(err, std::string(what) + " " + display_path(p.native())));
}

// What stands at a target now, against the listing the plan was made from.
enum class Target : std::uint8_t { Absent, AsScanned, Changed };

Result<Target> target_now(const fs::path& root, const fs::path& r, const std::string& rel,
                          const FileMap& at_scan) {
  const fs::path full = root / r;
  struct stat st {};
  if (::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Target::Absent;
    return os_error(errno, "stat", full);
  }
  const auto it = at_scan.find(rel);
  if (it == at_scan.end() || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != it->second.size ||
      file_time_of(st.st_mtim) != it->second.modified)
    return Target::Changed;
  return Target::AsScanned;
}

// True when the folder `name` in `parent` held folders only, and they and it are gone.
// Nothing is followed: a link inside is something, not nothing.
bool remove_if_only_folders(int parent, const char* name) {
  base::Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return false;
  fd.release();
  bool only_folders = true;
  {
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{stream};
    while (const dirent* ent = ::readdir(stream)) {
      const std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(stream), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode) || !remove_if_only_folders(::dirfd(stream), ent->d_name))
        only_folders = false;
    }
  }
  return only_folders && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
}

// Small copies are staged unflushed and made durable together by one flush of their file
// system. The bounds keep the files and the dirty data one flush stands for modest.
constexpr std::size_t kBatchFiles = 1024;
constexpr std::uint64_t kBatchBytes = 268'435'456;

// What a copy may do to its target's name.
enum class Onto : std::uint8_t {
  FreeName,   // the name must be free
  AsScanned,  // only over the file the scan saw
  Either,     // a free name, or over the file the scan saw
};

bool allowed(Onto onto, Target target) {
  switch (onto) {
    case Onto::FreeName:
      return true;
    case Onto::AsScanned:
      return target == Target::AsScanned;
    case Onto::Either:
      return target != Target::Changed;
  }
  return false;
}

// The only other copy of a moved file goes only while it is still the file that was copied;
// one edited or replaced since stays for the next run. True when it was removed.
Result<bool> remove_moved_source(const PreparedCopy& copied) {
  const fs::path& source = copied.source;
  const struct stat& then = copied.source_meta;
  struct stat now {};
  if (::fstatat(AT_FDCWD, source.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error(errno, "stat", source);
  }
  if (!S_ISREG(now.st_mode) || now.st_dev != then.st_dev || now.st_ino != then.st_ino ||
      now.st_size != then.st_size || now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != then.st_mtim.tv_nsec)
    return false;
  if (::unlink(source.c_str()) != 0) return os_error(errno, "remove", source);
  return true;
}

class Execution {
  // A step of the batch: a staged copy waiting for its claim, or a target found changed before
  // anything was copied (kept so that reports stay in plan order).
  struct Pending {
    std::string rel;
    fs::path r;
    const fs::path* to_root;
    const FileMap* to_at_scan;
    Onto onto;
    bool move;
    std::optional<StagedCopy> staged;
  };

  // What finishing a batch did, kept apart from the summary because it may happen on a helper
  // thread; the execution's thread adds it in.
  struct Finished {
    std::uint64_t applied = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> changed_since_scan;
    // Stays a failure should the helper end without a word (it threw).
    Result<void> outcome = fail(Case::Message, "a batch of copies could not be finished");
  };

  // A full batch finished on a helper thread while the next one is staged.
  struct Finishing {
    std::vector<Pending> batch;
    Finished done;
    base::ThreadHandle helper;  // joined first when this goes, before the batch
  };

 public:
  Execution(const JobConfig& job, const CopyHooks& hooks) : job_(job), hooks_(hooks) {
    // Each block of a large copy is progress too: one file may take minutes.
    hooks_.after_block = [this, outer = hooks.after_block](std::uint64_t blocks) {
      if (outer) outer(blocks);
      report(std::min(blocks * kBlockBytes, large_copy_size_));
    };
  }

  ExecSummary&& summary() && { return std::move(summary_); }

  bool stop_requested() const { return hooks_.stop_requested && hooks_.stop_requested(); }

  // One step of the plan is done with.
  void stepped() {
    ++steps_done_;
    report(0);
  }

  Result<void> one_way(const Action& step, const FileMap& destination_at_scan) {
    switch (step.kind) {
      case Action::Kind::Copy:
      case Action::Kind::Update:
        return copy(job_.source, job_.destination, step.path, destination_at_scan,
                    step.kind == Action::Kind::Update ? Onto::AsScanned : Onto::FreeName,
                    job_.mode == SyncMode::Move);
      case Action::Kind::Delete:
        TVR_TRY_VOID(finish_batch());
        return take_away(job_.destination, step.path, destination_at_scan);
      case Action::Kind::Skip:
        ++summary_.skipped;
        return {};
      case Action::Kind::Rename:
        TVR_TRY_VOID(finish_batch());
        return rename(job_.destination, step);
    }
    return {};
  }

  Result<void> two_way(const TwoWayAction& step, const FileMap& source_at_scan,
                       const FileMap& destination_at_scan) {
    using K = TwoWayAction::Kind;
    switch (step.kind) {
      case K::ToDestination:
        return send(job_.source, job_.destination, step.path, destination_at_scan);
      case K::ToSource:
        return send(job_.destination, job_.source, step.path, source_at_scan);
      case K::DeleteDestination:
        TVR_TRY_VOID(finish_batch());
        return take_away(job_.destination, step.path, destination_at_scan);
      case K::DeleteSource:
        TVR_TRY_VOID(finish_batch());
        return take_away(job_.source, step.path, source_at_scan);
      case K::Unstable:
        ++summary_.skipped;
        return {};
      case K::RenameDestination:
        TVR_TRY_VOID(finish_batch());
        return rename(job_.destination, step);
      case K::RenameSource:
        TVR_TRY_VOID(finish_batch());
        return rename(job_.source, step);
      case K::Conflict:
        return conflict(step.path, source_at_scan, destination_at_scan);
    }
    return {};
  }

  // Ends a step: a failed one still lets the steps before it that wait in the batch finish,
  // and the first failure in plan order is the one reported.
  Result<void> settle(Result<void> step) {
    if (!step) TVR_TRY_VOID(finish_batch());
    if (step) stepped();
    return step;
  }

  // The copies already staged are finished first: they are written and cheap to keep.
  Result<void> stop_if_requested() {
    if (!stop_requested()) return {};
    TVR_TRY_VOID(finish_batch());
    return fail(Error::message(std::string(kRunStopped)));
  }

  // Every step staged so far finished, in plan order: the batch on the helper first, then the
  // one being filled.
  Result<void> finish_batch() {
    TVR_TRY_VOID(wait_for_helper());
    if (batch_.empty()) return {};
    Finished done = finish(batch_);
    add(done);
    batch_.clear();
    batch_bytes_ = 0;
    return std::move(done.outcome);
  }

 private:
  // Flushes the staged copies, names them in plan order, makes the names durable and, for a
  // move, only then deletes their sources. A claim that fails ends the batch there: the copies
  // before it stay done; the later ones' temporary files go with the batch. Reads the execution,
  // never changes it: it may run on the helper thread.
  Finished finish(std::vector<Pending>& batch) const {
    Finished done;
    done.outcome = finish_steps(batch, done);
    return done;
  }
  Result<void> finish_steps(std::vector<Pending>& batch, Finished& done) const {
    std::set<dev_t> flushed;
    for (const Pending& p : batch) {
      if (p.staged && flushed.insert(p.staged->device()).second)
        TVR_TRY_VOID(flush_file_system(p.staged->temp().parent_path(), hooks_));
    }
    Result<void> claims;
    std::set<std::string> claimed_dirs;
    std::vector<const PreparedCopy*> to_remove;
    for (Pending& p : batch) {
      auto claimed = claim(p, done);
      if (!claimed) {
        claims = fail(std::move(claimed).error());
        break;
      }
      if (!*claimed) continue;
      const PreparedCopy& copied = p.staged->prepared();
      claimed_dirs.insert(copied.destination.parent_path().native());
      if (p.move) to_remove.push_back(&copied);
    }
    // The copies' names are durable before the only other copy of a moved file goes.
    for (const std::string& dir : claimed_dirs) TVR_TRY_VOID(flush_claims(dir));
    std::set<std::string> source_dirs;
    for (const PreparedCopy* copied : to_remove) {
      TVR_TRY(const bool removed, remove_moved_source(*copied));
      if (removed) source_dirs.insert(copied->source.parent_path().native());
    }
    for (const std::string& dir : source_dirs) TVR_TRY_VOID(flush_directory(dir));
    return claims;
  }

  Result<void> flush_claims(const fs::path& dir) const {
    if (hooks_.sync_directory) {
      if (const int err = hooks_.sync_directory(dir); err != 0) return os_error(err, "flush", dir);
    }
    return flush_directory(dir);
  }

  // Hands the full batch to a helper thread, after the one before it is done; without a
  // thread, finishes it here.
  Result<void> seal() {
    TVR_TRY_VOID(wait_for_helper());
    auto sealed = std::make_unique<Finishing>();
    sealed->batch = std::exchange(batch_, {});
    batch_bytes_ = 0;
    Finishing& f = *sealed;
    auto helper = base::spawn_guarded("foldersync-batch", [this, &f] { f.done = finish(f.batch); });
    if (helper) {
      f.helper = std::move(*helper);
    } else {
      f.done = finish(f.batch);
    }
    finishing_ = std::move(sealed);
    if (!helper) return wait_for_helper();
    return {};
  }

  // The batch on the helper done and counted. When it failed, the steps staged after it go too.
  Result<void> wait_for_helper() {
    if (!finishing_) return {};
    finishing_->helper.join();
    add(finishing_->done);
    Result<void> outcome = std::move(finishing_->done.outcome);
    finishing_.reset();
    if (!outcome) {
      batch_.clear();
      batch_bytes_ = 0;
    }
    return outcome;
  }

  void add(Finished& done) {
    summary_.applied += done.applied;
    summary_.skipped += done.changed_since_scan.size();
    summary_.bytes += done.bytes;
    for (std::string& rel : done.changed_since_scan)
      summary_.changed_since_scan.push_back(std::move(rel));
  }

  void in_the_way(const std::string& rel) {
    ++summary_.skipped;
    summary_.in_the_way.push_back(rel);
  }

  // Whether a file may land at `r` in `root`: each folder on the way is a folder (or not there
  // yet), and at `r` itself stands nothing, a file (judged by the step), or folders only, which
  // go. A link on the way is in the way: the scans never follow one, so what lands beyond it
  // would never be seen again.
  Result<bool> clear_landing(const fs::path& root, const fs::path& r) {
    const fs::path full = root / r;
    if (!proofs_.proven(root, full.parent_path())) {
      fs::path at = root;
      for (const auto& part : r.parent_path()) {
        at /= part;
        struct stat st {};
        if (::fstatat(AT_FDCWD, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return true;
          return os_error(errno, "stat", at);
        }
        if (!S_ISDIR(st.st_mode)) return false;
      }
    }
    struct stat st {};
    if (::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      return os_error(errno, "stat", full);
    }
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    base::Fd parent(::open(full.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return os_error(errno, "open", full.parent_path());
    return remove_if_only_folders(parent.get(), full.filename().c_str());
  }

  void changed_since_scan(const std::string& rel) {
    ++summary_.skipped;
    summary_.changed_since_scan.push_back(rel);
  }
  void add(const CopyOutcome& outcome) {
    summary_.bytes += outcome.bytes;
    summary_.resumed_bytes += outcome.resumed_bytes;
    bytes_done_ += outcome.bytes + outcome.resumed_bytes;
  }

  // `in_flight`: bytes of a large copy still under way.
  void report(std::uint64_t in_flight) const {
    if (hooks_.progress) hooks_.progress(steps_done_, bytes_done_ + in_flight);
  }

  // A copy from `from_root` to `to_root` under `onto`'s rule, with its source deleted after it
  // for a move. Small ones join the batch; a resumable one is done alone, after the batch.
  Result<void> copy(const fs::path& from_root, const fs::path& to_root, const std::string& rel,
                    const FileMap& to_at_scan, Onto onto, bool move) {
    TVR_TRY(fs::path r, checked_relative(rel));
    TVR_TRY(const bool clear, clear_landing(to_root, r));
    if (!clear) {
      in_the_way(rel);
      return {};
    }
    Target target = Target::Absent;
    if (onto != Onto::FreeName) {
      TVR_TRY(target, target_now(to_root, r, rel, to_at_scan));
      if (!allowed(onto, target)) {
        batch_.push_back(Pending{rel, std::move(r), &to_root, &to_at_scan, onto, move, {}});
        return {};
      }
    }
    TVR_TRY(PreparedCopy prepared, prepare_copy(from_root, to_root, rel, &proofs_));
    if (prepared.resumable()) {
      TVR_TRY_VOID(finish_batch());
      large_copy_size_ = static_cast<std::uint64_t>(prepared.source_meta.st_size);
      const bool replace = target == Target::AsScanned;
      // Judged again at the end, as a staged copy is at its claim: the copy took a while.
      MayClaim may_claim;
      if (onto != Onto::FreeName) {
        may_claim = [&]() -> Result<bool> {
          TVR_TRY(const Target now, target_now(to_root, r, rel, to_at_scan));
          return now == (replace ? Target::AsScanned : Target::Absent);
        };
      }
      TVR_TRY(const CopyOutcome outcome,
              resumable_copy(prepared.source, prepared.destination, prepared.source_meta, rel,
                             replace, hooks_, may_claim));
      if (!outcome.claimed) {
        add(outcome);
        changed_since_scan(rel);
        return {};
      }
      // The copy's directory is flushed before it returns, so the copy is durable before the
      // only other one goes.
      if (move) {
        TVR_TRY(const bool removed, remove_moved_source(prepared));
        if (removed) TVR_TRY_VOID(flush_directory(prepared.source.parent_path()));
      }
      ++summary_.applied;
      add(outcome);
      return {};
    }
    TVR_TRY(StagedCopy staged, stage_copy(std::move(prepared), Flush::Later, hooks_));
    batch_bytes_ += staged.bytes();
    bytes_done_ += staged.bytes();
    batch_.push_back(
        Pending{rel, std::move(r), &to_root, &to_at_scan, onto, move, std::move(staged)});
    if (batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) return seal();
    return {};
  }

  // Names a durable staged copy once its target is checked again: true when it was claimed,
  // false when the target changed since the scan and was left alone.
  Result<bool> claim(Pending& p, Finished& done) const {
    if (!p.staged) {
      done.changed_since_scan.push_back(p.rel);
      return false;
    }
    Target target = Target::Absent;
    if (p.onto != Onto::FreeName) {
      TVR_TRY(target, target_now(*p.to_root, p.r, p.rel, *p.to_at_scan));
      if (!allowed(p.onto, target)) {
        done.changed_since_scan.push_back(p.rel);
        return false;
      }
    }
    TVR_TRY_VOID(claim_staged(*p.staged, p.rel, target == Target::AsScanned));
    ++done.applied;
    done.bytes += p.staged->bytes();
    return true;
  }

  // A copy onto a target that is absent, or still what the scan saw; any other is left alone.
  Result<void> send(const fs::path& from_root, const fs::path& to_root, const std::string& rel,
                    const FileMap& to_at_scan) {
    return copy(from_root, to_root, rel, to_at_scan, Onto::Either, false);
  }

  // A file edited after the scan is never archived away or deleted.
  Result<void> take_away(const fs::path& root, const std::string& rel, const FileMap& at_scan) {
    TVR_TRY(const fs::path r, checked_relative(rel));
    if (!job_.archive_folder && !job_.allow_deletes) {
      ++summary_.skipped;
      return {};
    }
    TVR_TRY(const Target target, target_now(root, r, rel, at_scan));
    if (target != Target::AsScanned) {
      changed_since_scan(rel);
      return {};
    }
    TVR_TRY(const bool done, archive_or_remove(root, rel, job_));
    ++(done ? summary_.applied : summary_.skipped);
    return {};
  }

  template <class Step>
  Result<void> rename(const fs::path& root, const Step& step) {
    TVR_TRY(const fs::path to, checked_relative(step.to));
    TVR_TRY(const bool clear, clear_landing(root, to));
    if (!clear) {
      in_the_way(step.to);
      return {};
    }
    TVR_TRY_VOID(rename_inside(root, step.path, step.to));
    ++summary_.applied;
    ++summary_.renamed;
    return {};
  }

  Result<void> conflict(const std::string& rel, const FileMap& source_at_scan,
                        const FileMap& destination_at_scan) {
    TVR_TRY(const fs::path r, checked_relative(rel));
    const fs::path source = job_.source / r;
    const fs::path destination = job_.destination / r;
    struct stat source_meta {};
    struct stat destination_meta {};
    if (::stat(source.c_str(), &source_meta) != 0) return os_error(errno, "stat", source);
    if (::stat(destination.c_str(), &destination_meta) != 0)
      return os_error(errno, "stat", destination);
    const auto source_wins = [&] {
      return send(job_.source, job_.destination, rel, destination_at_scan);
    };
    const auto destination_wins = [&] {
      return send(job_.destination, job_.source, rel, source_at_scan);
    };
    switch (job_.conflicts) {
      case ConflictBehavior::SourceWins:
        return source_wins();
      case ConflictBehavior::DestinationWins:
        return destination_wins();
      case ConflictBehavior::NewestWins:
        // Ties go to the source.
        return later(destination_meta.st_mtim, source_meta.st_mtim) ? destination_wins()
                                                                    : source_wins();
      case ConflictBehavior::KeepBoth:
        TVR_TRY_VOID(finish_batch());
        return keep_both(rel, r, destination_at_scan);
      case ConflictBehavior::AskUser:
        ++summary_.skipped;
        return {};
    }
    return {};
  }

  // The destination's version moves to the first conflict name free on both sides, then the
  // source's version takes its place.
  Result<void> keep_both(const std::string& rel, const fs::path& r,
                         const FileMap& destination_at_scan) {
    TVR_TRY(const Target target, target_now(job_.destination, r, rel, destination_at_scan));
    if (target != Target::AsScanned) {
      changed_since_scan(rel);
      return {};
    }
    const fs::path kept = job_.destination / r;
    // Both copies below count whole blocks as they go.
    large_copy_size_ = UINT64_MAX;
    for (std::uint64_t n = 1;; ++n) {
      const std::string name = conflict_name(rel, n);
      TVR_TRY(const fs::path conflict_rel, checked_relative(name));
      struct stat st {};
      if (::fstatat(AT_FDCWD, (job_.source / conflict_rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      const fs::path link = job_.destination / conflict_rel;
      TVR_TRY_VOID(ensure_parent_inside(job_.destination, link));
      if (::linkat(AT_FDCWD, kept.c_str(), AT_FDCWD, link.c_str(), 0) != 0) {
        if (errno == EEXIST) continue;
        return os_error(errno, "link to", link);
      }
      auto copied = safe_copy(job_.destination, job_.source, name, false, hooks_);
      if (!copied) {
        ::unlink(link.c_str());
        if (copied.error().code() == Case::AlreadyExists) continue;
        return fail(std::move(copied).error());
      }
      if (::unlink(kept.c_str()) != 0) return os_error(errno, "remove", kept);
      add(*copied);
      break;
    }
    // The name was freed just now: a file that took it since is not overwritten.
    TVR_TRY(const CopyOutcome outcome,
            safe_copy(job_.source, job_.destination, rel, false, hooks_));
    add(outcome);
    ++summary_.applied;
    return {};
  }

  const JobConfig& job_;
  CopyHooks hooks_;
  ExecSummary summary_;
  std::uint64_t steps_done_ = 0;
  std::uint64_t bytes_done_ = 0;  // staged or copied, whether or not claimed yet
  std::uint64_t large_copy_size_ = 0;
  InsideProofs proofs_;
  std::vector<Pending> batch_;
  std::uint64_t batch_bytes_ = 0;
  // Last: it goes first, joining the helper before anything the helper reads.
  std::unique_ptr<Finishing> finishing_;
};

}  // namespace

std::string archive_name(std::string_view rel, std::uint64_t attempt) {
  std::string out(rel);
  if (attempt > 1) out += "." + std::to_string(attempt);
  return out;
}

std::string conflict_name(std::string_view rel, std::uint64_t attempt) {
  std::string out = std::string(rel) + ".conflict";
  if (attempt > 1) out += "." + std::to_string(attempt);
  return out;
}

Result<ExecSummary> execute(const JobConfig& job, const std::vector<Action>& plan,
                            const FileMap& destination_at_scan, const CopyHooks& hooks) {
  TVR_TRY_VOID(validate_job(job));
  Execution run(job, hooks);
  for (const Action& step : plan) {
    TVR_TRY_VOID(run.stop_if_requested());
    TVR_TRY_VOID(run.settle(run.one_way(step, destination_at_scan)));
  }
  TVR_TRY_VOID(run.finish_batch());
  return std::move(run).summary();
}

Result<ExecSummary> execute_two_way(const JobConfig& job, const std::vector<TwoWayAction>& plan,
                                    const FileMap& source_at_scan,
                                    const FileMap& destination_at_scan, const CopyHooks& hooks) {
  TVR_TRY_VOID(validate_job(job));
  Execution run(job, hooks);
  for (const TwoWayAction& step : plan) {
    TVR_TRY_VOID(run.stop_if_requested());
    TVR_TRY_VOID(run.settle(run.two_way(step, source_at_scan, destination_at_scan)));
  }
  TVR_TRY_VOID(run.finish_batch());
  return std::move(run).summary();
}

}  // namespace tolvarine_core::foldersync
