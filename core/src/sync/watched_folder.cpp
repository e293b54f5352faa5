// Files of the shared folder (all under the root the user chose):
//   clips/<name>                       clip files and markers, written create-only
//   vv/<device id>.vv                  watermark files, replaced by rename
//   vault.json, tolvarine/vault.json   the vault file and its older location: root files
//   outbox/<device id>/...             file offers for one device, beside the clips
//   <dir>/.<target>.<uuid4>.tmp        temporary of an atomic write, beside its target; a crash
//                                      can leave one behind, and listings never show it
//
// The root is opened once, when the back end is made, and everything under it is reached from
// that descriptor one component at a time, none of them followed when it is a symbolic link:
// whoever can write into the folder (a sync client, another person) can swap "clips" for a link
// to any folder of this account, or the root itself for a link elsewhere. Each call (a clip
// reader: its first read) first checks that the root's path still names the folder held: one
// moved away (and perhaps re-created by a cloud client) is where no other device looks, so
// nothing more is written into it.
#include "sync/watched_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::backend {
namespace {

namespace fs = std::filesystem;
using base::Fd;

constexpr std::string_view kOlderVaultFile = "tolvarine/vault.json";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Unexpected<Error> io_fail(int err, const std::string& context) {
  return fail(Error::io_errno(err, context));
}

// ESTALE, not ENOENT: callers take a missing entry for a clip or marker that is gone, which says
// nothing of the folder that holds it.
Unexpected<Error> root_moved(const fs::path& root) {
  return io_fail(ESTALE, "open " + root.string() + ": no longer the sync folder that was opened");
}

Unexpected<Error> link_refused(const std::string& context) {
  return fail(
      Error::io(error::IoError{error::IoKind::InvalidData, ELOOP, context + ": a symbolic link"}));
}

// Like `mkdir -p` on the path the user chose, keeping the errno of the first failure.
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

// The folder `name` directly under `parent`; a symbolic link in its place is refused.
Result<Fd> open_dir_at(int parent, const char* name, const std::string& shown,
                       std::string_view verb = "open ") {
  Fd fd(::openat(parent, name, kDirFlags | O_NOFOLLOW));
  if (fd.valid()) return fd;
  const int err = errno;
  // With O_DIRECTORY a link answers ENOTDIR, like a file would: tell them apart.
  struct stat st {};
  if (err == ELOOP || (err == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode)))
    return link_refused(std::string(verb) + shown);
  return io_fail(err, std::string(verb) + shown);
}

// Makes the folder `name` under `parent` unless it is there; a link or a file in its place
// fails the call.
Result<void> make_dir_at(int parent, const char* name, const std::string& shown) {
  if (::mkdirat(parent, name, 0777) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return io_fail(err, "create " + shown);
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return io_fail(errno, "create " + shown);
  if (S_ISLNK(st.st_mode)) return link_refused("create " + shown);
  if (!S_ISDIR(st.st_mode)) return io_fail(ENOTDIR, "create " + shown);
  return {};
}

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

Result<void> check_target_name(const std::string& file_name) {
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string::npos || !is_valid_utf8(file_name))
    return fail(Case::MalformedClip, "destination has no file name");
  return {};
}

// Publishes `bytes` as `name` in the open folder `dir`; `shown` is the target as errors name it.
Result<void> publish_at(int dir, const std::string& name, const FileBytes& bytes, Publish how,
                        const fs::path& shown) {
  TVR_TRY_VOID(check_target_name(name));
  TVR_TRY(const std::string uuid, base::uuid_v4(base::system_random()));  // a temporary name only
  const std::string tmp = "." + name + "." + uuid + ".tmp";
  const fs::path shown_tmp = shown.parent_path() / tmp;

  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return io_fail(errno, "create " + shown_tmp.string());

  auto finish = [&](Result<void> result) -> Result<void> {
    fd.close();
    struct stat st {};
    if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ::unlinkat(dir, tmp.c_str(), 0);
    return result;
  };

  if (auto w = write_all(fd.get(), bytes); !w) return finish(std::move(w));
  if (::fsync(fd.get()) != 0) return finish(io_fail(errno, "fsync " + shown_tmp.string()));
  if (fd.close() != 0) return finish(io_fail(errno, "close " + shown_tmp.string()));

  if (how == Publish::kRename) {
    // A link in the target's place is replaced itself, never written through.
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
      return finish(io_fail(errno, "rename onto " + shown.string()));
    // The replacement survives a crash only once its folder entry is on disk too.
    if (::fsync(dir) != 0) return io_fail(errno, "fsync " + shown.parent_path().string());
    return {};
  }
  // A hard link refuses an existing name atomically, which rename would silently replace.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) {
    const int err = errno;
    if (err == EEXIST) return finish(fail(Case::AlreadyExists, shown.string()));
    return finish(io_fail(err, "link " + shown.string()));
  }
  if (::unlinkat(dir, tmp.c_str(), 0) != 0)
    return finish(io_fail(errno, "remove " + shown_tmp.string()));
  return {};
}

// Opens an entry of the medium for reading without following a planted symlink and without
// blocking on a FIFO, and insists on a regular file.
Result<Fd> open_regular_at(int dir, const char* name, std::string_view what, struct stat& st) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return io_fail(errno, "read " + std::string(what));
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno, "read " + std::string(what));
  if (!S_ISREG(st.st_mode)) {
    return io_fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                   "read " + std::string(what) + ": not a regular file");
  }
  return fd;
}

// The whole regular file `name` in `dir`: none when it does not exist, `TooLarge` past `cap`.
Result<std::optional<FileBytes>> read_file_at(int dir, const std::string& name, std::uint64_t cap,
                                              const std::string& shown) {
  struct stat st {};
  // Root files are medium input like the clips: a link planted as vault.json could point the
  // reader at any file of this account.
  auto fd = open_regular_at(dir, name.c_str(), shown, st);
  if (!fd) {
    if (fd.error().code() == Case::Io && fd.error().io_error().raw_os_error == ENOENT)
      return std::optional<FileBytes>();
    if (fd.error().code() == Case::Io && fd.error().io_error().raw_os_error == ELOOP)
      return link_refused("read " + shown);
    return fail(std::move(fd).error());
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return fail(Error::too_large(size, cap));
  FileBytes out;
  TVR_TRY_VOID(read_bounded(fd->get(), cap, size, out, shown));
  if (out.size() > cap) return fail(Error::too_large(out.size(), cap));
  return std::optional<FileBytes>(std::move(out));
}

EntryVersion version_of_status(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return EntryVersion{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                      ns(st.st_mtim), ns(st.st_ctim)};
}

// The clip or marker `name` in the open clips folder `clips`; `version`, when given, becomes
// that of the file opened.
Result<FileBytes> get_at(int clips, std::string_view name, EntryVersion* version = nullptr) {
  const std::string n(name);
  struct stat st {};
  auto fd = open_regular_at(clips, n.c_str(), name, st);
  if (!fd) {
    if (fd.error().code() == Case::Io && fd.error().io_error().raw_os_error == ENOENT)
      return fail(Case::NotFound, n);
    return fail(std::move(fd).error());
  }
  if (version) *version = version_of_status(st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kClipReadCap) return fail(Error::too_large(size, kClipReadCap));
  FileBytes out;
  TVR_TRY_VOID(read_bounded(fd->get(), kClipReadCap, size, out, name));
  if (out.size() > kClipReadCap) return fail(Error::too_large(out.size(), kClipReadCap));
  return out;
}

// Reads the entries of the open folder `dir_fd`, which it takes over, and hands to `keep` each
// name that `wanted` accepts and that is a regular file in its own right (a symlink is skipped
// even when it points at one), with its inode number as the listing gave it. Names are judged
// before types: where the file system keeps no entry types every type costs a status query, and a
// folder full of junk must cost its listing alone. An entry whose type cannot be learnt is left
// out; only the folder failing fails.
template <class Wanted, class Keep>
Result<void> scan_regular(Fd dir_fd, const std::string& shown, Wanted&& wanted, Keep&& keep) {
  DIR* d = ::fdopendir(dir_fd.get());
  if (d == nullptr) return io_fail(errno, "read folder " + shown);
  (void)dir_fd.release();
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!is_valid_utf8(name) || format::is_ignorable_name(name) || !wanted(name)) continue;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
    }
    if (!keep(name, ::dirfd(d), static_cast<std::uint64_t>(e->d_ino))) break;
  }
  ::closedir(d);
  if (err != 0) return io_fail(err, "read folder " + shown);
  return {};
}

// Splits a root-relative path of this system's own into its folders and its file name.
struct RelPath {
  std::vector<std::string> dirs;
  std::string file;
};
Result<RelPath> split_rel(std::string_view rel) {
  RelPath out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    std::string piece(
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (piece.empty() || piece == "." || piece == "..")
      return fail(Case::MalformedClip, "destination has no file name");
    if (slash == std::string_view::npos) {
      out.file = std::move(piece);
      return out;
    }
    out.dirs.push_back(std::move(piece));
    start = slash + 1;
  }
}

// The folder `dirs` names under `root`, walked down one folder at a time, each a real folder,
// never a link.
Result<Fd> open_dirs_at(int root, const std::vector<std::string>& dirs, const std::string& shown,
                        std::string_view verb = "open ") {
  TVR_TRY(Fd held, open_dir_at(root, ".", shown, verb));
  for (const std::string& piece : dirs) {
    TVR_TRY(held, open_dir_at(held.get(), piece.c_str(), shown, verb));
  }
  return held;
}

}  // namespace

WatchedFolder::WatchedFolder(const fs::path& root, std::shared_ptr<const HeldRoot> held)
    : held_(std::move(held)),
      clips_dir_(root / "clips"),
      vault_path_(root / "vault.json"),
      legacy_vault_path_(root / kOlderVaultFile),
      vv_dir_(root / "vv") {}

Result<std::shared_ptr<const WatchedFolder::HeldRoot>> WatchedFolder::hold(const fs::path& root) {
  Fd fd(::open(root.c_str(), kDirFlags));
  if (!fd.valid()) return io_fail(errno, "open " + root.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno, "open " + root.string());
  return std::make_shared<const HeldRoot>(HeldRoot{std::move(fd), st.st_dev, st.st_ino});
}

Result<WatchedFolder> WatchedFolder::open(const fs::path& root) {
  TVR_TRY_VOID(make_dirs(root));
  TVR_TRY(auto held, hold(root));
  WatchedFolder folder(root, held);
  TVR_TRY_VOID(make_dir_at(held->fd.get(), "clips", folder.clips_dir_.string()));
  TVR_TRY_VOID(make_dir_at(held->fd.get(), "vv", folder.vv_dir_.string()));
  return folder;
}

WatchedFolder WatchedFolder::open_read_only(const fs::path& root) {
  // Opening creates nothing; a root that is not there yet is looked for again at each call.
  auto held = hold(root);
  return WatchedFolder(root, held ? std::move(held).value() : nullptr);
}

Result<WatchedFolder::Root> WatchedFolder::root() const {
  const fs::path root = clips_dir_.parent_path();
  if (!held_) {
    Fd fd(::open(root.c_str(), kDirFlags));
    if (!fd.valid()) return io_fail(errno, "open " + root.string());
    const int raw = fd.get();
    return Root{std::move(fd), raw};
  }
  // Looked up as at the start, so a root given through a link is still found through it; a
  // stat is enough to compare, and costs no descriptor on every call.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return root_moved(root);
    return io_fail(err, "open " + root.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_dev != held_->dev || st.st_ino != held_->ino) {
    return root_moved(root);
  }
  // The folder held, never the one just opened: the path may change again meanwhile.
  return Root{{}, held_->fd.get()};
}

Result<Fd> WatchedFolder::open_sub(const char* name, const fs::path& shown,
                                   std::string_view verb) const {
  TVR_TRY(const Root r, root());
  return open_dir_at(r.fd, name, shown.string(), verb);
}

Result<void> WatchedFolder::write_atomic(const fs::path& target, const FileBytes& bytes) {
  return publish_path(target, bytes, /*replace=*/false);
}

Result<void> WatchedFolder::write_atomic_overwrite(const fs::path& target, const FileBytes& bytes) {
  return publish_path(target, bytes, /*replace=*/true);
}

Result<void> WatchedFolder::publish_path(const fs::path& target, const FileBytes& bytes,
                                         bool replace) {
  if (!target.has_parent_path() || target.parent_path().empty())
    return fail(Case::MalformedClip, "destination has no parent directory");
  const std::string file_name = target.filename().string();
  TVR_TRY_VOID(check_target_name(file_name));
  Fd dir(::open(target.parent_path().c_str(), kDirFlags));
  if (!dir.valid()) return io_fail(errno, "create " + target.string());
  return publish_at(dir.get(), file_name, bytes, replace ? Publish::kRename : Publish::kLink,
                    target);
}

Result<std::optional<FileBytes>> WatchedFolder::read_bytes_at(const fs::path& path,
                                                              std::uint64_t cap) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd dir(::open(parent.c_str(), kDirFlags));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::optional<FileBytes>();
    return io_fail(errno, "read " + path.string());
  }
  return read_file_at(dir.get(), path.filename().string(), cap, path.string());
}

fs::path WatchedFolder::root_file(std::string_view rel_path) const {
  return clips_dir_.parent_path() / rel_path;
}

Result<std::optional<FileBytes>> WatchedFolder::read_root_file(std::string_view rel_path,
                                                               std::uint64_t cap) const {
  const std::string shown = root_file(rel_path).string();
  TVR_TRY(const RelPath rel, split_rel(rel_path));
  auto r = root();
  if (!r) {
    if (r.error().code() == Case::Io && r.error().io_error().raw_os_error == ENOENT)
      return std::optional<FileBytes>();
    return fail(std::move(r).error());
  }
  auto parent = open_dirs_at(r->fd, rel.dirs, shown);
  if (!parent) {
    if (parent.error().code() == Case::Io && parent.error().io_error().raw_os_error == ENOENT)
      return std::optional<FileBytes>();
    return fail(std::move(parent).error());
  }
  return read_file_at(parent->get(), rel.file, cap, shown);
}

Result<void> WatchedFolder::write_root_file(std::string_view rel_path, const FileBytes& bytes,
                                            RootWrite how) const {
  const fs::path shown = root_file(rel_path);
  TVR_TRY(const RelPath rel, split_rel(rel_path));
  TVR_TRY(Root r, root());
  TVR_TRY(const Fd dir, open_dirs_at(r.fd, rel.dirs, shown.string()));
  return publish_at(dir.get(), rel.file, bytes,
                    how == RootWrite::CreateOnly ? Publish::kLink : Publish::kRename, shown);
}

std::string WatchedFolder::shown_root_file(std::string_view rel_path) const {
  return root_file(rel_path).string();
}

std::optional<std::string_view> WatchedFolder::older_vault_file() const {
  return kOlderVaultFile;
}

Result<void> WatchedFolder::put(std::string_view name, const FileBytes& bytes) {
  TVR_TRY_VOID(check_entry_name(name));
  TVR_TRY(const Fd clips, open_sub("clips", clips_dir_));
  const std::string n(name);
  return publish_at(clips.get(), n, bytes, Publish::kLink, clips_dir_ / n);
}

Result<void> WatchedFolder::overwrite_clip(std::string_view name, const FileBytes& bytes) {
  if (!format::parse_filename(name))
    return fail(Case::MalformedClip, std::string(kOverwriteNonClip));
  TVR_TRY(const Fd clips, open_sub("clips", clips_dir_));
  const std::string n(name);
  struct stat st {};
  if (::fstatat(clips.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Case::NotFound, n);
  if (S_ISLNK(st.st_mode)) return link_refused("overwrite clips/" + n);
  return publish_at(clips.get(), n, bytes, Publish::kRename, clips_dir_ / n);
}

Result<std::vector<std::string>> WatchedFolder::list() {
  ClipListing listing;
  TVR_TRY_VOID(list_entries(listing));
  return std::move(listing.names);
}

Result<void> WatchedFolder::list_entries(ClipListing& listing) {
  TVR_TRY(Fd clips, open_sub("clips", clips_dir_, "read folder "));
  // Written over the names already held: a folder of thousands costs no allocation per name.
  std::size_t kept = 0;
  auto result = scan_regular(std::move(clips), clips_dir_.string(), is_clip_or_marker_name,
                             [&](std::string_view n, int, std::uint64_t inode) {
                               if (kept < listing.names.size()) {
                                 listing.names[kept].assign(n);
                               } else {
                                 listing.names.emplace_back(n);
                               }
                               if (kept < listing.inodes.size()) {
                                 listing.inodes[kept] = inode;
                               } else {
                                 listing.inodes.push_back(inode);
                               }
                               ++kept;
                               return true;
                             });
  listing.names.resize(kept);
  listing.inodes.resize(kept);
  return result;
}

Result<FileBytes> WatchedFolder::get(std::string_view name) {
  TVR_TRY_VOID(check_entry_name(name));
  TVR_TRY(const Fd clips, open_sub("clips", clips_dir_));
  return get_at(clips.get(), name);
}

// The root checked and "clips" opened at the first read, once for all the reads that follow;
// a failure then is the answer to every read.
class WatchedFolder::HeldClips final : public ClipReader {
 public:
  explicit HeldClips(const WatchedFolder& folder) : folder_(folder) {}
  Result<FileBytes> get(std::string_view name) override {
    TVR_TRY(const int dir, clips(name));
    return get_at(dir, name);
  }
  Result<FileBytes> get_versioned(std::string_view name, EntryVersion& read) override {
    read = {};
    TVR_TRY(const int dir, clips(name));
    return get_at(dir, name, &read);
  }
  Result<std::optional<EntryVersion>> version_of(std::string_view name) override {
    TVR_TRY(const int dir, clips(name));
    const std::string n(name);
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return fail(Case::NotFound, n);
      return io_fail(errno, "read clips/" + n);
    }
    return std::optional<EntryVersion>(version_of_status(st));
  }

 private:
  // The folder the reads come from, once `name` is known to be one of its entries'.
  Result<int> clips(std::string_view name) {
    TVR_TRY_VOID(check_entry_name(name));
    if (!clips_) clips_ = folder_.open_sub("clips", folder_.clips_dir_);
    if (!*clips_) return fail(clips_->error());
    return (*clips_)->get();
  }

  const WatchedFolder& folder_;
  std::optional<Result<Fd>> clips_;
};

std::unique_ptr<ClipReader> WatchedFolder::clip_reader() {
  return std::make_unique<HeldClips>(*this);
}

Result<void> WatchedFolder::remove(std::string_view name) {
  TVR_TRY_VOID(check_entry_name(name));
  TVR_TRY(const Fd clips, open_sub("clips", clips_dir_));
  const std::string n(name);
  if (::unlinkat(clips.get(), n.c_str(), 0) != 0 && errno != ENOENT)
    return io_fail(errno, "remove clips/" + n);
  return {};
}

Result<void> WatchedFolder::put_watermark(std::string_view device_id, const FileBytes& bytes) {
  if (!device::is_valid_device_id(device_id))
    return fail(Case::MalformedWatermark, std::string(kInvalidDeviceId));
  TVR_TRY(const Fd vv, open_sub("vv", vv_dir_));
  const std::string n = std::string(device_id) + ".vv";
  return publish_at(vv.get(), n, bytes, Publish::kRename, vv_dir_ / n);
}

Result<std::vector<Watermark>> WatchedFolder::list_watermarks() {
  TVR_TRY(Fd vv, open_sub("vv", vv_dir_, "read folder "));
  std::vector<Watermark> out;
  std::uint64_t held = 0;
  const auto read_one = [&](std::string_view n, int dir, std::uint64_t) {
    const std::string name(n);
    struct stat st {};
    auto fd = open_regular_at(dir, name.c_str(), name, st);
    if (!fd) return true;
    FileBytes bytes;
    const auto expected =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kWatermarkReadCap);
    if (!read_bounded(fd->get(), kWatermarkReadCap - 1, expected, bytes, name)) return true;
    held += bytes.size();
    out.push_back(Watermark{name.substr(0, device::kDeviceIdLen), std::move(bytes)});
    return out.size() < kMaxWatermarkFiles && held < kMaxWatermarkBytes;
  };
  TVR_TRY_VOID(scan_regular(std::move(vv), vv_dir_.string(), is_watermark_file_name, read_one));
  return out;
}

}  // namespace tolvarine_core::backend

namespace tolvarine_core::backend {
namespace {

// The folders of a root-relative folder path, outermost first.
Result<std::vector<std::string>> split_rel_dir(std::string_view rel_dir) {
  TVR_TRY(RelPath rel, split_rel(rel_dir));
  rel.dirs.push_back(std::move(rel.file));
  return std::move(rel.dirs);
}

bool is_enoent(const Error& e) {
  return e.code() == Case::Io && e.io_error().raw_os_error == ENOENT;
}

}  // namespace

Result<void> WatchedFolder::make_root_dirs(std::string_view rel_dir) const {
  TVR_TRY(const auto dirs, split_rel_dir(rel_dir));
  TVR_TRY(Root r, root());
  Fd held;
  int dir = r.fd;
  fs::path shown = clips_dir_.parent_path();
  for (const std::string& piece : dirs) {
    shown /= piece;
    TVR_TRY_VOID(make_dir_at(dir, piece.c_str(), shown.string()));
    TVR_TRY(held, open_dir_at(dir, piece.c_str(), shown.string()));
    dir = held.get();
  }
  return {};
}

Result<void> WatchedFolder::scan_root_folder(
    std::string_view rel_dir, const std::function<bool(std::string_view)>& wanted,
    const std::function<bool(const FolderEntry&)>& visit) const {
  TVR_TRY(const auto dirs, split_rel_dir(rel_dir));
  const fs::path shown = root_file(rel_dir);
  auto r = root();
  if (!r) {
    if (is_enoent(r.error())) return {};
    return fail(std::move(r).error());
  }
  auto held = open_dirs_at(r->fd, dirs, shown.string(), "read folder ");
  if (!held) {
    if (is_enoent(held.error())) return {};
    return fail(std::move(held).error());
  }
  return scan_regular(std::move(held).value(), shown.string(), wanted,
                      [&](std::string_view name, int d, std::uint64_t) {
                        return visit(FolderEntry(d, name, shown));
                      });
}

Result<void> WatchedFolder::remove_root_file(std::string_view rel_path) const {
  const fs::path shown = root_file(rel_path);
  TVR_TRY(const RelPath rel, split_rel(rel_path));
  TVR_TRY(Root r, root());
  TVR_TRY(const Fd dir, open_dirs_at(r.fd, rel.dirs, shown.string()));
  if (::unlinkat(dir.get(), rel.file.c_str(), 0) != 0 && errno != ENOENT)
    return io_fail(errno, "remove " + shown.string());
  return {};
}

Result<std::uint64_t> WatchedFolder::FolderEntry::size() const {
  const std::string n(name_);
  struct stat st {};
  if (::fstatat(dir_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return io_fail(errno, "read " + (shown_ / n).string());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileBytes> WatchedFolder::FolderEntry::read(std::uint64_t cap) const {
  const std::string n(name_);
  TVR_TRY(auto bytes, read_file_at(dir_, n, cap, (shown_ / n).string()));
  if (!bytes) return fail(Case::NotFound, (shown_ / n).string());
  return std::move(*bytes);
}

}  // namespace tolvarine_core::backend
