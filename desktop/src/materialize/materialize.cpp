/*
 * Writes received files and images into one private folder and later clears old ones out of it.
 * Both materialize calls get the folder from dir(), pick a free name and pass it to
 * write_new_file, which creates the file and fills it. sweep goes through the same folder and
 * deletes regular files by modification time.
 */
#include "materialize/materialize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "materialize/safe_names.hpp"

namespace tolvarine_desktop::materialize {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
namespace fs = std::filesystem;

namespace {

Result<void> write_new_file(const fs::path& p, std::string_view bytes) {
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so a name
  // taken since it was chosen gives an error and no overwrite.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::io_errno(errno, "create " + p.string()));
  const auto failed = [&](const char* step) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return fail(Error::io_errno(e, step + p.string()));
  };
  // The umask can only take bits away; make the mode exact.
  if (fchmod(fd, 0600) != 0) return failed("chmod ");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part: if 6 of 10 bytes go out, the next round starts at offset 6 with
    // 4 left.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write ");
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts as a write error.
  if (::close(fd) != 0) return fail(Error::io_errno(errno, "write " + p.string()));
  return {};
}

}  // namespace

Result<void> create_private_dir(const fs::path& dir) {
  // The root is its own parent and a bare relative name has none; neither has a parent to create.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(Error::io_errno(ec.value(), "create " + dir.parent_path().string()));
  }
  // mkdir sets the mode as it creates the folder, so the folder is at no moment open to other
  // users.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have narrowed it further than asked.
    if (::chmod(dir.c_str(), 0700) != 0)
      return fail(Error::io_errno(errno, "chmod " + dir.string()));
    return {};
  }
  if (errno != EEXIST) return fail(Error::io_errno(errno, "create " + dir.string()));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::io_errno(errno, "chmod " + dir.string()));
  return {};
}

std::optional<fs::path> Materializer::dir() const {
  if (!data_dir_) return std::nullopt;
  fs::path d = *data_dir_ / "tolvarine" / "materialized";
  // The folder is prepared again on each call, so one deleted in the meantime comes back. The
  // error's text is dropped here and callers see only that there is no folder.
  if (!create_private_dir(d)) return std::nullopt;
  return d;
}

Result<std::vector<fs::path>> Materializer::materialize(std::span<const NamedBytes> entries) const {
  const auto folder = dir();
  if (!folder) return fail(Case::Platform, "No place to write files on this system.");
  TVR_TRY_VOID(create_private_dir(*folder));
  std::vector<fs::path> paths;
  for (const auto& e : entries) {
    const auto name = safe_basename(e.name);
    if (!name) return fail(Case::Platform, "a file in this clip has an unsafe name");
    // Chosen after the previous entry is written, so a set that holds one name twice already has
    // the first file on disk.
    fs::path p = non_colliding_path(*folder, *name);
    TVR_TRY_VOID(write_new_file(p, e.bytes));
    paths.push_back(std::move(p));
  }
  return paths;
}

Result<fs::path> Materializer::materialize_png(std::string_view png) const {
  const auto folder = dir();
  if (!folder) return fail(Case::Platform, "No place to write the image on this system.");
  TVR_TRY_VOID(create_private_dir(*folder));
  fs::path p = non_colliding_path(*folder, kScreenshotName);
  TVR_TRY_VOID(write_new_file(p, png));
  return p;
}

std::size_t Materializer::sweep(std::chrono::seconds max_age,
                                std::chrono::system_clock::time_point now) const {
  const auto folder = dir();
  if (!folder) return 0;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return 0;
  // The cut-off is worked out in whole nanoseconds since the epoch; an age reaching before
  // the epoch has no cut-off, and nothing is removed.
  const long long now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Comparing in seconds keeps the multiplication below from overflowing. With now at 1000 s, an
  // age of 900 gives a cut-off at 100 s, while an age of 1001 returns 0.
  if (max_age.count() < 0 || max_age.count() > now_ns / 1'000'000'000LL) return 0;
  const long long cutoff_ns = now_ns - static_cast<long long>(max_age.count()) * 1'000'000'000LL;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    const fs::path p = it->path();
    // lstat looks at a link itself and not its target, so links are skipped, as are subfolders.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    // A file stamped exactly at the cut-off stays, and one that unlink could not remove is not
    // counted.
    if (mtime_ns < cutoff_ns && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

void keep_clips_local(const fs::path& folder) {
  std::error_code ec;
  // ec is tested before each step, so a folder that cannot be opened ends the loop at once.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    if (ext == ".tvr" || ext == ".del") {
      // Nothing to ask of the system here.
    }
  }
}

}  // namespace tolvarine_desktop::materialize
