// Atomic file replacement and owner-only permissions, for every writer of local state.
// Any thread; no shared state. Failures are `Io` errors carrying the operating system's error;
// the caller adds what it was doing with `with_context`.
#pragma once

#include <unistd.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::base {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over to a new owner (fdopendir, for one).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closing reports a deferred write error on some file systems, so writers check it.
  int close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying on EINTR: 0, or the errno of the write that failed.
int write_all(int fd, std::span<const std::uint8_t> bytes);
inline int write_all(int fd, std::string_view bytes) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Where a test makes an atomic write fail: at step k > 0 (1 create, 2 write, 3 fsync, 4 rename,
// 5 directory fsync) the write fails with EIO. Writers of local state take one from their owner.
struct WriteFaults {
  int fail_at_step = 0;
  // For an owner that writes several files per change: only its n-th write of a change fails
  // (1-based); 0 makes every write fail. `at(n)` is what that n-th write passes on.
  int only_write = 0;
  // Called before each step of every write (`at` passes it to all of them), so that a test
  // can hold a write there while other threads go on.
  std::function<void(int step)> before_step = {};
  WriteFaults at(int n) const {
    WriteFaults out;
    if (only_write == 0 || only_write == n) out.fail_at_step = fail_at_step;
    out.before_step = before_step;
    return out;
  }
};
inline constexpr int kAtomicWriteSteps = 5;

// Replaces `path` with `bytes` so that a reader sees either the old or the new content, also
// after a crash: a unique temporary sibling is created with `mode` (0600 unless asked),
// written, fsynced, renamed over `path`, and the directory is fsynced. On a failure before the
// rename the temporary file is removed and `path` is untouched; a failed directory fsync is
// reported although the new content is already in place. `path` must name a file in an
// existing directory; concurrent writers of one path each land whole, in some order.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0600, WriteFaults faults = {});

// `write_file_atomic` in halves, for an owner that writes several files of one change and syncs
// them together: a crash of the process between the halves loses nothing written, a crash of
// the machine may lose what was not yet synced. The steps are those of `write_file_atomic`.
// Writes `bytes` through a unique temporary sibling renamed over `path` (steps 1, 2, 4), or
// with `in_place` straight into `path`, created or truncated 0600 (steps 1, 2).
Result<void> write_file_unsynced(const std::filesystem::path& path, std::string_view bytes,
                                 bool in_place = false, WriteFaults faults = {});
// Makes the contents of each file durable (step 3 of its own faults). The write-back of all of
// them starts before the first is waited for, so that one journal commit can carry them all.
Result<void> sync_files(std::span<const std::filesystem::path> paths,
                        std::span<const WriteFaults> faults = {});
// Makes the entries of a folder (files created, renamed or removed in it) durable (step 5).
Result<void> sync_dir(const std::filesystem::path& dir, WriteFaults faults = {});
// Renames `from` over `to` (step 4).
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         WriteFaults faults = {});

// Whether the last component of a path read may be a symbolic link.
enum class Links { Refuse, Follow };

// Reads a whole regular file of at most `max_bytes` (EFBIG beyond). A directory gives EISDIR;
// a FIFO, socket or device is refused at once (InvalidData, "not a regular file") and never
// waited on; with `Links::Refuse` a symbolic link as the last component is refused too
// (InvalidData, ELOOP). Error texts name no path: the caller's context does.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links = Links::Refuse);

// Ensures `dir` exists as a private directory (0700). Missing parents are created with the
// default mode; an existing entry at `dir` is given mode 0700 whatever it is.
Result<void> harden_dir(const std::filesystem::path& dir);

// Gives an existing file (links followed) mode 0600; a missing file or any error is ignored,
// so a file that cannot be made private stays as it is.
void harden_one(const std::filesystem::path& path);

// `harden_one` on `path` and on its SQLite companions "-journal", "-wal" and "-shm".
void harden_file(const std::filesystem::path& path);

}  // namespace tolvarine_core::base
