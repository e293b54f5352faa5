#include "foldersync/execute.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <tuple>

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

bool later(const struct timespec& a, const struct timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
}

class Execution {
 public:
  Execution(const JobConfig& job, const CopyHooks& hooks) : job_(job), hooks_(hooks) {}

  ExecSummary&& summary() && { return std::move(summary_); }

  Result<void> one_way(const Action& step, const FileMap& destination_at_scan) {
    switch (step.kind) {
      case Action::Kind::Copy:
      case Action::Kind::Update:
        return copy_one_way(step, destination_at_scan);
      case Action::Kind::Delete:
        return take_away(job_.destination, step.path, destination_at_scan);
      case Action::Kind::Skip:
        ++summary_.skipped;
        return {};
      case Action::Kind::Rename:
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
        return take_away(job_.destination, step.path, destination_at_scan);
      case K::DeleteSource:
        return take_away(job_.source, step.path, source_at_scan);
      case K::Unstable:
        ++summary_.skipped;
        return {};
      case K::RenameDestination:
        return rename(job_.destination, step);
      case K::RenameSource:
        return rename(job_.source, step);
      case K::Conflict:
        return conflict(step.path, source_at_scan, destination_at_scan);
    }
    return {};
  }

 private:
  void changed_since_scan(const std::string& rel) {
    ++summary_.skipped;
    summary_.changed_since_scan.push_back(rel);
  }
  void add(const CopyOutcome& outcome) {
    summary_.bytes += outcome.bytes;
    summary_.resumed_bytes += outcome.resumed_bytes;
  }

  Result<void> copy_one_way(const Action& step, const FileMap& destination_at_scan) {
    TVR_TRY(const fs::path r, checked_relative(step.path));
    const bool replace = step.kind == Action::Kind::Update;
    if (replace) {
      TVR_TRY(const Target target, target_now(job_.destination, r, step.path, destination_at_scan));
      if (target != Target::AsScanned) {
        changed_since_scan(step.path);
        return {};
      }
    }
    TVR_TRY(const CopyOutcome outcome,
            safe_copy(job_.source, job_.destination, step.path, replace, hooks_));
    // The copy's directory is flushed before it returns, so the copy is durable before the
    // only other one goes.
    if (job_.mode == SyncMode::Move) TVR_TRY_VOID(remove_file_durably(job_.source / r));
    ++summary_.applied;
    add(outcome);
    return {};
  }

  // A copy onto a target that is absent, or still what the scan saw; any other is left alone.
  Result<void> send(const fs::path& from_root, const fs::path& to_root, const std::string& rel,
                    const FileMap& to_at_scan) {
    TVR_TRY(const fs::path r, checked_relative(rel));
    TVR_TRY(const Target target, target_now(to_root, r, rel, to_at_scan));
    if (target == Target::Changed) {
      changed_since_scan(rel);
      return {};
    }
    TVR_TRY(const CopyOutcome outcome,
            safe_copy(from_root, to_root, rel, target == Target::AsScanned, hooks_));
    ++summary_.applied;
    add(outcome);
    return {};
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
  const CopyHooks& hooks_;
  ExecSummary summary_;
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
  for (const Action& step : plan) TVR_TRY_VOID(run.one_way(step, destination_at_scan));
  return std::move(run).summary();
}

Result<ExecSummary> execute_two_way(const JobConfig& job, const std::vector<TwoWayAction>& plan,
                                    const FileMap& source_at_scan,
                                    const FileMap& destination_at_scan, const CopyHooks& hooks) {
  TVR_TRY_VOID(validate_job(job));
  Execution run(job, hooks);
  for (const TwoWayAction& step : plan)
    TVR_TRY_VOID(run.two_way(step, source_at_scan, destination_at_scan));
  return std::move(run).summary();
}

}  // namespace tolvarine_core::foldersync
