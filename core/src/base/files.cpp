/*
 * Writes, syncs, reads and restricts local files through direct POSIX calls, and turns a failing
 * errno into an Io error. write_file_atomic runs the whole sequence of temporary file, write,
 * fsync, rename and directory fsync in one call. write_file_unsynced, sync_files, rename_file and
 * sync_dir offer the same steps apart, and their caller has to sync the contents and then the
 * folder to make a change durable. Step numbers in WriteFaults mean the same in all of them. No
 * state outlives a call.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolvarine_core::base {
namespace {

Unexpected<Error> sys_error(int err) {
  return Unexpected<Error>(Error::io_errno(err));
}

// Makes renames and new names in a folder durable, which an fsync of the file alone need not do.
// The parent_path() of a bare name such as "state.json" is empty, so "." is opened for it.
int fsync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // errno is copied into the return value before the destructor of fd closes the descriptor, so
  // that close cannot overwrite it.
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

}  // namespace

// write() may take fewer bytes than asked, so the span is cut by what was taken and the loop goes
// on: 10 bytes with a first write of 4 leave 6. Empty input returns 0 without a system call.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode, WriteFaults faults) {
  // The hook runs before the comparison, so a test sees the failing step as well. Steps count from
  // 1, so the default fail_at_step of 0 matches none.
  const auto injected = [&faults](int step) {
    if (faults.before_step) faults.before_step(step);
    return faults.fail_at_step == step;
  };
  // An empty path or one ending in a slash has no file name; it is turned away before anything is
  // created.
  if (!path.has_filename()) return sys_error(EINVAL);
  // The temporary file goes into the target's own directory because rename() cannot cross file
  // systems.
  const std::filesystem::path dir = path.parent_path();
  // Hidden and unique, so that writers in several threads or processes never share one.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen name over the six X characters, so it needs a writable,
  // NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (injected(1)) return sys_error(EIO);
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // creates the file 0600
  if (fd.get() < 0) return sys_error(errno);
  const std::string tmp(name.data());
  // The argument is evaluated before the body runs, so abandon(errno) keeps the error of the
  // failed call even if unlink changes errno.
  auto abandon = [&](int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return sys_error(err);
  };
  // fchmod ignores the umask, so a mode such as 0644 comes out exact.
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return abandon(errno);
  if (injected(2)) return abandon(EIO);
  if (const int err = write_all(fd.get(), bytes); err != 0) return abandon(err);
  if (injected(3)) return abandon(EIO);
  // The contents must reach the disk before the rename; otherwise a machine crash could leave the
  // new name pointing at data that was never stored.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.close() != 0) return abandon(errno);
  if (injected(4)) return abandon(EIO);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  // From here on the temporary name is gone and the new content is in place, so there is nothing
  // to unlink and the error is returned directly.
  if (injected(5)) return sys_error(EIO);
  if (const int err = fsync_dir(dir); err != 0) return sys_error(err);
  return {};
}

Result<void> write_file_unsynced(const std::filesystem::path& path, std::string_view bytes,
                                 bool in_place, WriteFaults faults) {
  const auto injected = [&faults](int step) {
    if (faults.before_step) faults.before_step(step);
    return faults.fail_at_step == step;
  };
  if (!path.has_filename()) return sys_error(EINVAL);
  if (in_place) {
    if (injected(1)) return sys_error(EIO);
    // Truncates before writing, so a failure after this leaves the file empty or partly written.
    // O_NOFOLLOW makes a symbolic link at `path` an error, and 0600 applies only when the file is
    // created here.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return sys_error(errno);
    if (injected(2)) return sys_error(EIO);
    if (const int err = write_all(fd.get(), bytes); err != 0) return sys_error(err);
    if (fd.close() != 0) return sys_error(errno);
    return {};
  }
  const std::filesystem::path dir = path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (injected(1)) return sys_error(EIO);
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return sys_error(errno);
  const std::string tmp(name.data());
  auto abandon = [&](int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return sys_error(err);
  };
  if (injected(2)) return abandon(EIO);
  if (const int err = write_all(fd.get(), bytes); err != 0) return abandon(err);
  if (fd.close() != 0) return abandon(errno);
  // The number jumps from 2 to 4 because step 3, the fsync, is left to sync_files.
  if (injected(4)) return abandon(EIO);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  return {};
}

Result<void> sync_files(std::span<const std::filesystem::path> paths,
                        std::span<const WriteFaults> faults) {
  // Holds one open descriptor per path until the function returns. If one file cannot be opened,
  // it returns before any fsync.
  std::vector<Fd> fds;
  fds.reserve(paths.size());
  for (const std::filesystem::path& p : paths) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return sys_error(errno);
    // Only a hint: the fsync below is what makes the file durable.
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    fds.push_back(std::move(fd));
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // `faults` may be shorter than `paths`: with three paths and one entry, only the first file
    // can be made to fail.
    const WriteFaults f = i < faults.size() ? faults[i] : WriteFaults{};
    if (f.before_step) f.before_step(3);
    if (f.fail_at_step == 3) return sys_error(EIO);
    if (::fsync(fds[i].get()) != 0) return sys_error(errno);
  }
  return {};
}

Result<void> sync_dir(const std::filesystem::path& dir, WriteFaults faults) {
  if (faults.before_step) faults.before_step(5);
  if (faults.fail_at_step == 5) return sys_error(EIO);
  if (const int err = fsync_dir(dir); err != 0) return sys_error(err);
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         WriteFaults faults) {
  if (faults.before_step) faults.before_step(4);
  if (faults.fail_at_step == 4) return sys_error(EIO);
  // Nothing is synced here; sync_dir on the folder does that.
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_error(errno);
  return {};
}

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links) {
  // O_NONBLOCK so that a FIFO in the way cannot hold the caller in open(); it is then refused
  // as no regular file before anything is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    // With O_NOFOLLOW a link as the last component gives ELOOP. When links are followed, the same
    // errno means too many links and is passed on as it is.
    if (err == ELOOP && links == Links::Refuse)
      return Unexpected<Error>(
          Error::io(error::IoError{error::IoKind::InvalidData, ELOOP, "a symbolic link"}));
    return sys_error(err);
  }
  struct stat st {};
  // Checks the opened descriptor instead of the path, so the file examined is the one read below,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  if (S_ISDIR(st.st_mode)) return sys_error(EISDIR);
  if (!S_ISREG(st.st_mode))
    return Unexpected<Error>(
        Error::io(error::IoError::of(error::IoKind::InvalidData, "not a regular file")));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) break;
    // Counts the bytes read, not the size from fstat, so a file that grows during the read is
    // caught too. With a limit of 5, five bytes pass and a sixth gives EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return sys_error(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> harden_dir(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return sys_error(ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away, never added any; still make the mode exact.
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  // EEXIST stands for any kind of entry, so a regular file at `dir` also gets 0700 and success is
  // returned.
  if (errno != EEXIST) return sys_error(errno);
  if (::chmod(dir.c_str(), 0700) != 0) return sys_error(errno);
  return {};
}

void harden_one(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  ::chmod(path.c_str(), 0600);
}

// The suffix follows the full file name, so "history.db" leads to "history.db-wal". Companions
// that do not exist are skipped by harden_one.
void harden_file(const std::filesystem::path& path) {
  harden_one(path);
  if (!path.has_filename()) return;
  const std::string name = path.filename().string();
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    harden_one(path.parent_path() / (name + suffix));
  }
}

}  // namespace tolvarine_core::base
