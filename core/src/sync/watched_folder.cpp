// Files of the shared folder (all under the root the user chose):
//   clips/<name>                       clip files and markers, written create-only
//   vv/<device id>.vv                  watermark files, replaced by rename
//   vault.json, tolvarine/vault.json   the vault file and its older location: root files
//   <dir>/.<target>.<uuid4>.tmp        temporary of an atomic write, beside its target; a crash
//                                      can leave one behind, and listings never show it
#include "foundation/clip_name.hpp"
#include "sync/watched_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOlderVaultFile = "tolvarine/vault.json";

Unexpected<Error> io_fail(int err, const std::string& context) {
  return fail(Error::io_errno(err, context));
}

// Like `mkdir -p`, keeping the errno of the first failure.
Result<void> make_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    if (piece.empty() || piece == "/") continue;
    if (::mkdir(partial.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err != EEXIST) return io_fail(err, "create " + partial.string());
    // Something that is no folder is in the way: say so rather than "exists".
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return io_fail(ENOTDIR, "create " + partial.string());
  }
  return {};
}

using base::Fd;

Result<void> write_all(int fd, const FileBytes& bytes) {
  if (const int err = base::write_all(fd, bytes); err != 0) {
    return fail(Error::io_errno(err, "write temporary file"));
  }
  return {};
}

// Reads until EOF or until more than `cap` bytes arrived. The first read asks for one byte past
// the reported size, so a file that did not grow costs one allocation and one read call.
Result<void> read_bounded(int fd, std::uint64_t cap, std::uint64_t expected, FileBytes& out,
                          std::string_view what) {
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  out.resize(static_cast<std::size_t>(std::min(expected + 1, limit)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled >= limit) break;
      const std::uint64_t grow = std::min<std::uint64_t>(65'536, limit - filled);
      out.resize(filled + static_cast<std::size_t>(grow));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno, "read " + std::string(what)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // A regular file answers short only at its end.
    if (filled < out.size() && filled >= expected) break;
  }
  out.resize(filled);
  return {};
}

enum class Publish { kLink, kRename };

Result<void> publish(const fs::path& target, const FileBytes& bytes, Publish how) {
  if (!target.has_parent_path() || target.parent_path().empty())
    return fail(Case::MalformedClip, "destination has no parent directory");
  const std::string file_name = target.filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." || !is_valid_utf8(file_name))
    return fail(Case::MalformedClip, "destination has no file name");
  TVR_TRY(const std::string uuid, base::uuid_v4());
  const fs::path tmp = target.parent_path() / ("." + file_name + "." + uuid + ".tmp");

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return io_fail(errno, "create " + tmp.string());

  auto finish = [&](Result<void> result) -> Result<void> {
    fd.close();
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0) ::unlink(tmp.c_str());
    return result;
  };

  if (auto w = write_all(fd.get(), bytes); !w) return finish(std::move(w));
  if (::fsync(fd.get()) != 0) return finish(io_fail(errno, "fsync " + tmp.string()));
  if (fd.close() != 0) return finish(io_fail(errno, "close " + tmp.string()));

  if (how == Publish::kRename) {
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      return finish(io_fail(errno, "rename onto " + target.string()));
    return {};
  }
  // A hard link refuses an existing name atomically, which rename would silently replace.
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return finish(fail(Case::AlreadyExists, target.string()));
    return finish(io_fail(err, "link " + target.string()));
  }
  if (::unlink(tmp.c_str()) != 0) return finish(io_fail(errno, "remove " + tmp.string()));
  return {};
}

// Opens an entry of the medium for reading without following a planted symlink and without
// blocking on a FIFO, and insists on a regular file.
Result<int> open_regular(const char* path, bool follow, std::string_view what, struct stat& st) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path, flags);
  if (fd < 0) return io_fail(errno, "read " + std::string(what));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_fail(err, "read " + std::string(what));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return io_fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                   "read " + std::string(what) + ": not a regular file");
  }
  return fd;
}

// Entry names of a folder that are regular files in their own right (a symlink is skipped even
// when it points at one).
Result<std::vector<std::string>> regular_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return io_fail(errno, "read folder " + dir.string());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (!regular || !is_valid_utf8(name) || format::is_ignorable_name(name)) continue;
    names.emplace_back(name);  // one allocation per kept name: a listing may hold thousands
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return io_fail(err, "read folder " + dir.string());
  return names;
}

}  // namespace

WatchedFolder::WatchedFolder(const fs::path& root)
    : clips_dir_(root / "clips"),
      vault_path_(root / "vault.json"),
      legacy_vault_path_(root / kOlderVaultFile),
      vv_dir_(root / "vv") {}

Result<WatchedFolder> WatchedFolder::open(const fs::path& root) {
  WatchedFolder folder(root);
  TVR_TRY_VOID(make_dirs(folder.clips_dir_));
  TVR_TRY_VOID(make_dirs(folder.vv_dir_));
  return folder;
}

WatchedFolder WatchedFolder::open_read_only(const fs::path& root) { return WatchedFolder(root); }

Result<void> WatchedFolder::write_atomic(const fs::path& target, const FileBytes& bytes) {
  return publish(target, bytes, Publish::kLink);
}

Result<void> WatchedFolder::write_atomic_overwrite(const fs::path& target,
                                                   const FileBytes& bytes) {
  return publish(target, bytes, Publish::kRename);
}

Result<std::optional<FileBytes>> WatchedFolder::read_bytes_at(const fs::path& path,
                                                              std::uint64_t cap) {
  struct stat st {};
  // Root files are medium input like the clips: a link planted as vault.json could point the
  // reader at any file of this account.
  auto fd = open_regular(path.c_str(), /*follow=*/false, path.string(), st);
  if (!fd) {
    if (fd.error().code() == Case::Io && fd.error().io_error().raw_os_error == ENOENT)
      return std::optional<FileBytes>();
    if (fd.error().code() == Case::Io && fd.error().io_error().raw_os_error == ELOOP)
      return fail(Error::io(error::IoError{error::IoKind::InvalidData, ELOOP,
                                           "read " + path.string() + ": a symbolic link"}));
    return fail(std::move(fd).error());
  }
  Fd owned(*fd);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return fail(Error::too_large(size, cap));
  FileBytes out;
  TVR_TRY_VOID(read_bounded(owned.get(), cap, size, out, path.string()));
  if (out.size() > cap) return fail(Error::too_large(out.size(), cap));
  return std::optional<FileBytes>(std::move(out));
}

fs::path WatchedFolder::root_file(std::string_view rel_path) const {
  return clips_dir_.parent_path() / rel_path;
}

Result<std::optional<FileBytes>> WatchedFolder::read_root_file(std::string_view rel_path,
                                                               std::uint64_t cap) const {
  return read_bytes_at(root_file(rel_path), cap);
}

Result<void> WatchedFolder::write_root_file(std::string_view rel_path, const FileBytes& bytes,
                                            RootWrite how) const {
  const fs::path target = root_file(rel_path);
  return how == RootWrite::CreateOnly ? write_atomic(target, bytes)
                                      : write_atomic_overwrite(target, bytes);
}

std::string WatchedFolder::shown_root_file(std::string_view rel_path) const {
  return root_file(rel_path).string();
}

std::optional<std::string_view> WatchedFolder::older_vault_file() const {
  return kOlderVaultFile;
}

Result<void> WatchedFolder::put(std::string_view name, const FileBytes& bytes) {
  TVR_TRY_VOID(check_entry_name(name));
  return write_atomic(clips_dir_ / std::string(name), bytes);
}

Result<void> WatchedFolder::overwrite_clip(std::string_view name, const FileBytes& bytes) {
  if (!format::parse_filename(name)) return fail(Case::MalformedClip, std::string(kOverwriteNonClip));
  const fs::path target = clips_dir_ / std::string(name);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(Case::NotFound, std::string(name));
  return write_atomic_overwrite(target, bytes);
}

Result<std::vector<std::string>> WatchedFolder::list() {
  TVR_TRY(auto names, regular_entries(clips_dir_));
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (auto& n : names)
    if (is_clip_or_marker_name(n)) kept.push_back(std::move(n));
  return kept;
}

Result<FileBytes> WatchedFolder::get(std::string_view name) {
  TVR_TRY_VOID(check_entry_name(name));
  struct stat st {};
  std::string path = clips_dir_.native();  // one allocation: get is the hot path of a poll
  path.reserve(path.size() + 1 + name.size());
  path.push_back('/');
  path.append(name);
  auto fd = open_regular(path.c_str(), /*follow=*/false, name, st);
  if (!fd) {
    if (fd.error().code() == Case::Io && fd.error().io_error().raw_os_error == ENOENT)
      return fail(Case::NotFound, std::string(name));
    return fail(std::move(fd).error());
  }
  Fd owned(*fd);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kClipReadCap) return fail(Error::too_large(size, kClipReadCap));
  FileBytes out;
  TVR_TRY_VOID(read_bounded(owned.get(), kClipReadCap, size, out, name));
  if (out.size() > kClipReadCap) return fail(Error::too_large(out.size(), kClipReadCap));
  return out;
}

Result<void> WatchedFolder::remove(std::string_view name) {
  TVR_TRY_VOID(check_entry_name(name));
  const fs::path target = clips_dir_ / std::string(name);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return io_fail(errno, "remove clips/" + std::string(name));
  return {};
}

Result<void> WatchedFolder::put_watermark(std::string_view device_id, const FileBytes& bytes) {
  if (!device::is_valid_device_id(device_id))
    return fail(Case::MalformedWatermark, std::string(kInvalidDeviceId));
  return write_atomic_overwrite(vv_dir_ / (std::string(device_id) + ".vv"), bytes);
}

Result<std::vector<Watermark>> WatchedFolder::list_watermarks() {
  TVR_TRY(auto names, regular_entries(vv_dir_));
  std::vector<Watermark> out;
  std::uint64_t held = 0;
  for (const auto& n : names) {
    if (out.size() >= kMaxWatermarkFiles || held >= kMaxWatermarkBytes) break;
    if (!is_watermark_file_name(n)) continue;
    struct stat st {};
    auto fd = open_regular((vv_dir_ / n).c_str(), /*follow=*/false, n, st);
    if (!fd) continue;
    Fd owned(*fd);
    FileBytes bytes;
    const auto expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size),
                                                  kWatermarkReadCap);
    if (!read_bounded(owned.get(), kWatermarkReadCap - 1, expected, bytes, n)) continue;
    held += bytes.size();
    out.push_back(Watermark{n.substr(0, device::kDeviceIdLen), std::move(bytes)});
  }
  return out;
}

}  // namespace tolvarine_core::backend
