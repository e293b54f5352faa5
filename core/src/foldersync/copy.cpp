// The ledger of a resumable copy, "<name>.syncing.partial.blocks", one compact JSON object:
//
//   key        type              meaning
//   "v"        u32               format version, 1
//   "size"     u64               size in bytes of the source being copied
//   "mtime_ms" u64               the source's modification time, Unix ms (0 before the epoch)
//   "block"    u64               block size, 4194304
//   "hashes"   array of strings  BLAKE3 of each block of the partial file, 64 lower-case hex
//
// Written in that key order; read in any order, unknown keys ignored.
#include "foldersync/copy.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <utility>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "base/strict_json.hpp"
#include "base/uuid.hpp"
#include "foldersync/execute.hpp"
#include "foldersync/scan.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using base::Fd;

constexpr std::string_view kSourceNotRegular = "folder sync source is not a regular file";
constexpr std::string_view kSourceEscaped = "folder sync source escaped its selected root";
constexpr std::string_view kPathEscaped = "folder sync path escaped its selected root";
constexpr std::string_view kSizeFailed = "safe copy size verification failed";
constexpr std::string_view kSourceChanged = "folder sync source changed while it was being copied";
constexpr std::string_view kArchiveNotRegular = "folder sync archive source is not a regular file";
constexpr std::string_view kRenameNotRegular = "folder sync rename source is not a regular file";

// One copy_file_range call may move this much; the kernel caps it anyway.
constexpr std::size_t kRangeBytes = std::size_t{1} << 30;
// The read/write fallback's buffer.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

std::string shown(const fs::path& p) {
  return display_path(p.native());
}

Unexpected<Error> os_error(int err, std::string_view what, const fs::path& p) {
  return fail(Error::io_errno(err, std::string(what) + " " + shown(p)));
}
Unexpected<Error> sentence(std::string_view text) {
  return fail(Case::LanProtocol, std::string(text));
}
Unexpected<Error> name_taken(std::string_view rel) {
  return fail(Case::AlreadyExists, display_path(rel));
}
Unexpected<Error> bad_name() {
  return fail(Case::MalformedClip, "bad file name");
}

// 0, or the errno of the lstat.
int lstat_of(const fs::path& p, struct stat& st) {
  return ::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// 0 with `out` set, or the errno of realpath.
int resolve(const fs::path& p, fs::path& out) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return errno;
  out = real;
  std::free(real);  // NOLINT: realpath's buffer comes from malloc
  return 0;
}

Result<fs::path> resolved(const fs::path& p) {
  fs::path out;
  if (const int err = resolve(p, out); err != 0) return os_error(err, "resolve", p);
  return out;
}

// Both canonical: compared by whole components, so "/a/bc" is not under "/a/b".
bool lies_under(const fs::path& child, const fs::path& root) {
  const std::string& c = child.native();
  const std::string& r = root.native();
  if (r == "/") return true;
  return c == r || (c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/');
}

Result<void> fsync_dir(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno, "open directory", d);
  if (::fsync(fd.get()) != 0) return os_error(errno, "flush directory", d);
  return {};
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The source read again, links followed, must still have the size and time the copy began with.
Result<void> source_unchanged(const fs::path& source, const struct stat& expected) {
  struct stat now {};
  if (::stat(source.c_str(), &now) != 0) return os_error(errno, "stat", source);
  if (now.st_size != expected.st_size || !same_time(now.st_mtim, expected.st_mtim))
    return sentence(kSourceChanged);
  return {};
}

// The file's modification time set to `mtime`, its access time left alone.
Result<void> set_mtime(int fd, const struct timespec& mtime, const fs::path& p) {
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::futimens(fd, times) != 0) return os_error(errno, "set time of", p);
  return {};
}

// A source checked as a regular file but swapped for a FIFO since must not hold the job in
// open(); for a regular file O_NONBLOCK changes nothing.
int open_source(const fs::path& p) {
  return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Copies from the current offsets until `in` ends: 0, or the errno that stopped it.
int copy_content(int in, int out, std::uint64_t& copied) {
  bool ranges = true;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    if (ranges) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kRangeBytes, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return 0;
      const int err = errno;
      if (err == EINTR) continue;
      // Across file systems, or where the kernel or the file system has no in-kernel copy.
      if (err != EXDEV && err != ENOSYS && err != EINVAL && err != EOPNOTSUPP) return err;
      ranges = false;
      buffer.resize(kChunkBytes);
      continue;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const auto got = static_cast<std::size_t>(n);
    if (const int err = base::write_all(out, std::span(buffer.data(), got)); err != 0) return err;
    copied += got;
  }
}

// Reads until `buffer` is full or the file ends; the count, or the errno.
int fill(int fd, std::vector<std::uint8_t>& buffer, std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// Deletes a working file when the scope ends, unless it was handed on.
class RemoveAtExit {
 public:
  explicit RemoveAtExit(fs::path p) : path_(std::move(p)) {}
  ~RemoveAtExit() { remove_now(); }
  RemoveAtExit(const RemoveAtExit&) = delete;
  RemoveAtExit& operator=(const RemoveAtExit&) = delete;
  void release() { path_.clear(); }
  void remove_now() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fs::path path_;
};

enum class Claimed { Moved, Linked };

// Gives the finished working file `from` the name `to`. With `replace` it is renamed over
// whatever is there. Otherwise the name must still be free: a hard link claims it atomically
// (the caller then removes `from`); where the file system has no hard links, a rename that
// refuses to replace, and where that is missing too, a last check just before a rename.
Result<Claimed> claim(const fs::path& from, const fs::path& to, std::string_view rel,
                      bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, "rename to", to);
    return Claimed::Moved;
  }
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return Claimed::Linked;
  int err = errno;
  if (err == EEXIST) return name_taken(rel);
  if (err != EPERM && err != EOPNOTSUPP) return os_error(err, "link to", to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Claimed::Moved;
  err = errno;
  if (err == EEXIST) return name_taken(rel);
  if (err != EINVAL && err != ENOSYS) return os_error(err, "rename to", to);
  struct stat st {};
  err = lstat_of(to, st);
  if (err == 0) return name_taken(rel);
  if (err != ENOENT) return os_error(err, "stat", to);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, "rename to", to);
  return Claimed::Moved;
}

// The whole small copy: through a temporary sibling that takes the destination's name only
// after it has been checked against the source.
Result<CopyOutcome> small_copy(const fs::path& source, const fs::path& destination,
                               const struct stat& expected, std::string_view rel, bool replace,
                               const CopyHooks& hooks) {
  TVR_TRY(const fs::path temp, unique_sibling(destination));
  Fd in(open_source(source));
  if (!in) return os_error(errno, "open", source);
  Fd out(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!out) return os_error(errno, "create", temp);
  RemoveAtExit cleanup(temp);
  if (hooks.source_opened) hooks.source_opened();

  std::uint64_t copied = 0;
  if (const int err = copy_content(in.get(), out.get(), copied); err != 0)
    return os_error(err, "copy to", temp);
  // The time is set before the flush so that one flush makes content and time durable.
  TVR_TRY_VOID(set_mtime(out.get(), expected.st_mtim, temp));
  if (::fsync(out.get()) != 0) return os_error(errno, "flush", temp);
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return os_error(errno, "stat", temp);
  const auto size = static_cast<std::uint64_t>(expected.st_size);
  if (copied != size || static_cast<std::uint64_t>(written.st_size) != size)
    return sentence(kSizeFailed);
  TVR_TRY_VOID(source_unchanged(source, expected));
  if (out.close() != 0) return os_error(errno, "close", temp);

  TVR_TRY(const Claimed claimed, claim(temp, destination, rel, replace));
  if (claimed == Claimed::Moved) cleanup.release();
  cleanup.remove_now();
  TVR_TRY_VOID(fsync_dir(destination.parent_path()));
  return CopyOutcome{copied, 0};
}

Result<void> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return os_error(errno, "remove", p);
  return {};
}

// The ledger file as far as it can be read; nothing when it cannot.
std::optional<BlockLedger> read_ledger(const fs::path& path, std::uint64_t source_size) {
  // A digest line is 67 bytes ("<64 hex>", with a comma); room for the fixed keys on top.
  const std::uint64_t blocks = source_size / kBlockBytes + 1;
  const auto bound = static_cast<std::size_t>(4096 + blocks * 80);
  auto text = base::read_file_bounded(path, bound, base::Links::Refuse);
  if (!text) return std::nullopt;
  return parse_ledger(*text);
}

bool matches(const BlockLedger& ledger, std::uint64_t size, std::uint64_t mtime_ms) {
  return ledger.v == 1 && ledger.size == size && ledger.mtime_ms == mtime_ms &&
         ledger.block == kBlockBytes;
}

// The digests of the partial file's leading blocks that match the ledger, the partial file cut
// back to them; nothing when there is no partial file to verify.
Result<std::optional<std::vector<std::string>>> verify_partial(
    const fs::path& partial, const std::vector<std::string>& hashes, std::uint64_t source_size,
    std::vector<std::uint8_t>& buffer) {
  struct stat st {};
  if (lstat_of(partial, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd in(::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return os_error(errno, "open", partial);
  // No more full blocks than the source has, whatever a ledger claims: more could never pass
  // the final size check, and each later attempt would fail the same way.
  const std::uint64_t most = source_size / kBlockBytes;
  std::vector<std::string> kept;
  for (const std::string& expected : hashes) {
    if (kept.size() >= most) break;
    std::size_t got = 0;
    if (const int err = fill(in.get(), buffer, got); err != 0)
      return os_error(err, "read", partial);
    if (got < buffer.size()) break;
    std::string hex = to_hex(base::blake3(std::span<const std::uint8_t>(buffer)));
    if (hex != expected) break;
    kept.push_back(std::move(hex));
  }
  Fd out(::open(partial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!out) return os_error(errno, "open", partial);
  if (::ftruncate(out.get(), static_cast<off_t>(kept.size() * kBlockBytes)) != 0)
    return os_error(errno, "truncate", partial);
  if (::fsync(out.get()) != 0) return os_error(errno, "flush", partial);
  return std::optional<std::vector<std::string>>(std::move(kept));
}

// Hard-links `file` to `target` or, where the file system has no hard links, renames it there
// without replacing: true when `file` is then gone from its old name, false when it still
// needs deleting. A taken name is `AlreadyExists` (text unused).
Result<bool> claim_archive_name(const fs::path& file, const fs::path& target) {
  if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), 0) == 0) return false;
  int err = errno;
  if (err == EEXIST) return fail(Case::AlreadyExists);
  if (err != EPERM && err != EOPNOTSUPP) return os_error(err, "link to", target);
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  err = errno;
  if (err == EEXIST) return fail(Case::AlreadyExists);
  return os_error(err, "rename to", target);
}

}  // namespace

Result<fs::path> unique_sibling(const fs::path& path) {
  if (!path.has_filename()) return bad_name();
  TVR_TRY(const std::string id, base::uuid_v4(base::system_random()));
  // The raw name bytes: a name that is not UTF-8 keeps its sibling beside it.
  return path.parent_path() / (path.filename().native() + ".syncing." + id);
}

Result<void> ensure_parent_inside(const fs::path& root, const fs::path& path) {
  TVR_TRY(const fs::path real_root, resolved(root));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return bad_name();

  // Judge the nearest ancestor that exists before anything is created below it.
  std::vector<fs::path> missing;
  fs::path existing = parent;
  fs::path real_existing;
  for (;;) {
    const int err = resolve(existing, real_existing);
    if (err == 0) break;
    if (err != ENOENT) return os_error(err, "resolve", existing);
    fs::path up = existing.parent_path();
    if (up.empty()) up = ".";
    if (up == existing) return os_error(err, "resolve", existing);
    missing.push_back(existing);
    existing = std::move(up);
  }
  if (!lies_under(real_existing, real_root)) return sentence(kPathEscaped);

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // An existing entry is judged by the resolution below.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      return os_error(errno, "create directory", *it);
  }
  TVR_TRY(const fs::path real_parent, resolved(parent));
  if (!lies_under(real_parent, real_root)) return sentence(kPathEscaped);
  return {};
}

Result<void> remove_file_durably(const fs::path& path) {
  TVR_TRY_VOID(remove_file(path));
  return fsync_dir(path.parent_path());
}

Result<CopyOutcome> safe_copy(const fs::path& source_root, const fs::path& destination_root,
                              std::string_view rel, bool replace, const CopyHooks& hooks) {
  TVR_TRY(const fs::path r, checked_relative(rel));
  const fs::path source = source_root / r;
  const fs::path destination = destination_root / r;
  struct stat meta {};
  if (const int err = lstat_of(source, meta); err != 0) return os_error(err, "stat", source);
  if (!S_ISREG(meta.st_mode)) return sentence(kSourceNotRegular);
  TVR_TRY(const fs::path real_root, resolved(source_root));
  TVR_TRY(const fs::path real_source, resolved(source));
  if (!lies_under(real_source, real_root)) return sentence(kSourceEscaped);
  TVR_TRY_VOID(ensure_parent_inside(destination_root, destination));
  if (static_cast<std::uint64_t>(meta.st_size) >= kResumableMinBytes)
    return resumable_copy(source, destination, meta, rel, replace, hooks);
  return small_copy(source, destination, meta, rel, replace, hooks);
}

Result<CopyOutcome> resumable_copy(const fs::path& source, const fs::path& destination,
                                   const struct stat& source_meta, std::string_view rel,
                                   bool replace, const CopyHooks& hooks) {
  if (!destination.has_filename()) return bad_name();
  const std::string name = destination.filename().native();
  const fs::path dir = destination.parent_path();
  const fs::path partial = dir / (name + ".syncing.partial");
  const fs::path ledger_path = dir / (name + ".syncing.partial.blocks");
  const auto size = static_cast<std::uint64_t>(source_meta.st_size);
  const std::uint64_t mtime_ms = millis_of(file_time_of(source_meta.st_mtim));
  // The one buffer of this copy, for verifying and for copying.
  std::vector<std::uint8_t> buffer(kBlockBytes);

  std::optional<std::vector<std::string>> kept;
  if (auto previous = read_ledger(ledger_path, size);
      previous && matches(*previous, size, mtime_ms)) {
    TVR_TRY(kept, verify_partial(partial, previous->hashes, size, buffer));
  }
  if (!kept) {
    ::unlink(partial.c_str());
    ::unlink(ledger_path.c_str());
    kept.emplace();
  }
  const std::uint64_t verified = kept->size() * kBlockBytes;
  BlockLedger ledger{1, size, mtime_ms, kBlockBytes, std::move(*kept)};
  TVR_TRY_VOID(write_ledger(ledger_path, ledger));

  Fd in(open_source(source));
  if (!in) return os_error(errno, "open", source);
  if (verified > 0 && ::lseek(in.get(), static_cast<off_t>(verified), SEEK_SET) < 0)
    return os_error(errno, "seek in", source);
  Fd out(::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return os_error(errno, "open", partial);
  if (hooks.source_opened) hooks.source_opened();

  // Each block is durable before its digest enters the ledger, so a crash loses at most the
  // block in flight. From here on a failure leaves the partial file and ledger for next time.
  std::uint64_t written = 0;
  for (;;) {
    std::size_t got = 0;
    if (const int err = fill(in.get(), buffer, got); err != 0) return os_error(err, "read", source);
    if (got == 0) break;
    const std::span<const std::uint8_t> block(buffer.data(), got);
    if (const int err = base::write_all(out.get(), block); err != 0)
      return os_error(err, "write", partial);
    if (::fsync(out.get()) != 0) return os_error(errno, "flush", partial);
    ledger.hashes.push_back(to_hex(base::blake3(block)));
    TVR_TRY_VOID(write_ledger(ledger_path, ledger));
    written += got;
    if (hooks.after_block) hooks.after_block(ledger.hashes.size());
  }

  struct stat now {};
  if (::fstat(out.get(), &now) != 0) return os_error(errno, "stat", partial);
  if (verified + written != size || static_cast<std::uint64_t>(now.st_size) != size)
    return sentence(kSizeFailed);
  TVR_TRY_VOID(source_unchanged(source, source_meta));
  TVR_TRY_VOID(set_mtime(out.get(), source_meta.st_mtim, partial));
  // The blocks are on disk already; this makes the time durable too.
  if (::fsync(out.get()) != 0) return os_error(errno, "flush", partial);
  if (out.close() != 0) return os_error(errno, "close", partial);

  TVR_TRY(const Claimed claimed, claim(partial, destination, rel, replace));
  if (claimed == Claimed::Linked) TVR_TRY_VOID(remove_file(partial));
  ::unlink(ledger_path.c_str());
  TVR_TRY_VOID(fsync_dir(dir));
  return CopyOutcome{written, verified};
}

Result<void> write_ledger(const fs::path& path, const BlockLedger& ledger) {
  base::Json doc = base::Json::object();
  doc["v"] = ledger.v;
  doc["size"] = ledger.size;
  doc["mtime_ms"] = ledger.mtime_ms;
  doc["block"] = ledger.block;
  doc["hashes"] = ledger.hashes;
  TVR_TRY(const std::string text, base::dump_json(doc));
  TVR_TRY(const fs::path temp, unique_sibling(path));
  Fd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) return os_error(errno, "create", temp);
  RemoveAtExit cleanup(temp);
  if (const int err = base::write_all(fd.get(), text); err != 0)
    return os_error(err, "write", temp);
  if (::fsync(fd.get()) != 0) return os_error(errno, "flush", temp);
  if (fd.close() != 0) return os_error(errno, "close", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return os_error(errno, "rename to", path);
  cleanup.release();
  return {};
}

std::optional<BlockLedger> parse_ledger(std::string_view text) {
  base::StrictJsonOptions options;
  // Unknown keys may hold anything; only the five read here are judged.
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  // The reader bounded the file already.
  options.max_bytes = text.size();
  auto value = base::parse_strict(text, options);
  if (!value) return std::nullopt;
  auto reader = base::ObjectReader::of(*value);
  if (!reader) return std::nullopt;
  auto v = reader->u32("v");
  auto size = reader->u64("size");
  auto mtime_ms = reader->u64("mtime_ms");
  auto block = reader->u64("block");
  auto hashes = reader->array("hashes");
  if (!v || !size || !mtime_ms || !block || !hashes) return std::nullopt;
  BlockLedger out{*v, *size, *mtime_ms, *block, {}};
  out.hashes.reserve((*hashes)->size());
  for (const auto& h : **hashes) {
    if (!h.is_string()) return std::nullopt;
    out.hashes.push_back(h.get<std::string>());
  }
  return out;
}

Result<void> archive_file(const fs::path& root, std::string_view archive_folder,
                          std::string_view rel) {
  TVR_TRY(const fs::path r, checked_relative(rel));
  TVR_TRY(const fs::path archive, checked_relative(archive_folder));
  const fs::path file = root / r;
  struct stat st {};
  if (const int err = lstat_of(file, st); err != 0) return os_error(err, "stat", file);
  if (!S_ISREG(st.st_mode)) return sentence(kArchiveNotRegular);
  // Names are claimed, never overwritten: an archived file stays whatever comes later.
  for (std::uint64_t n = 1;; ++n) {
    TVR_TRY(const fs::path name, checked_relative(archive_name(rel, n)));
    const fs::path target = root / archive / name;
    TVR_TRY_VOID(ensure_parent_inside(root, target));
    auto moved = claim_archive_name(file, target);
    if (!moved) {
      if (moved.error().code() == Case::AlreadyExists) continue;
      return fail(std::move(moved).error());
    }
    if (!*moved) TVR_TRY_VOID(remove_file(file));
    return {};
  }
}

Result<bool> archive_or_remove(const fs::path& root, std::string_view rel, const JobConfig& job) {
  TVR_TRY(const fs::path r, checked_relative(rel));
  if (job.archive_folder) {
    TVR_TRY_VOID(archive_file(root, *job.archive_folder, rel));
    return true;
  }
  if (job.allow_deletes) {
    TVR_TRY_VOID(remove_file(root / r));
    return true;
  }
  return false;
}

Result<void> rename_inside(const fs::path& root, std::string_view from, std::string_view to) {
  TVR_TRY(const fs::path from_rel, checked_relative(from));
  TVR_TRY(const fs::path to_rel, checked_relative(to));
  const fs::path source = root / from_rel;
  const fs::path target = root / to_rel;
  struct stat meta {};
  if (const int err = lstat_of(source, meta); err != 0) return os_error(err, "stat", source);
  if (!S_ISREG(meta.st_mode)) return sentence(kRenameNotRegular);
  TVR_TRY_VOID(ensure_parent_inside(root, target));
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  if (errno == EEXIST) return name_taken(to);

  // Another file system below the folder, or one without a rename that refuses to replace:
  // copy, then claim the name the way a new copy does.
  TVR_TRY(const fs::path temp, unique_sibling(target));
  {
    Fd in(open_source(source));
    if (!in) return os_error(errno, "open", source);
    Fd out(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!out) return os_error(errno, "create", temp);
    RemoveAtExit cleanup(temp);
    if (::fchmod(out.get(), meta.st_mode & 07777) != 0) return os_error(errno, "chmod", temp);
    std::uint64_t copied = 0;
    if (const int err = copy_content(in.get(), out.get(), copied); err != 0)
      return os_error(err, "copy to", temp);
    TVR_TRY_VOID(set_mtime(out.get(), meta.st_mtim, temp));
    if (::fsync(out.get()) != 0) return os_error(errno, "flush", temp);
    struct stat written {};
    if (::fstat(out.get(), &written) != 0) return os_error(errno, "stat", temp);
    if (written.st_size != meta.st_size) return sentence(kSizeFailed);
    if (out.close() != 0) return os_error(errno, "close", temp);
    TVR_TRY(const Claimed claimed, claim(temp, target, to, false));
    if (claimed == Claimed::Moved) cleanup.release();
    cleanup.remove_now();
    TVR_TRY_VOID(fsync_dir(target.parent_path()));
  }
  return remove_file(source);
}

}  // namespace tolvarine_core::foldersync
