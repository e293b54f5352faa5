// The ledger of a resumable copy, "<name>.syncing.partial.blocks", one compact JSON object:
//
//   key        type              meaning
//   "v"        u32               format version, 1
//   "size"     u64               size in bytes of the source being copied
//   "mtime_ms" u64               the source's modification time, Unix ms (0 before the epoch)
//   "block"    u64               block size, 4194304
//   "hashes"   array of strings  BLAKE3 of each block of the partial file, 64 lower-case hex
//   "source"   string            "<inode>:<mtime ns>:<ctime ns>" of the source; optional
//
// Written in that key order; read in any order, unknown keys ignored. Replaced whole after each
// block but never flushed, like the partial file: after a power cut a digest may name a block
// the disk lost, so a resume hashes every block again before it keeps it.
#include "foldersync/copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// A resumable copy's blocks pass through in pieces this size: small enough to stay in the CPU's
// cache between the read, the hash and the write (measured: a third faster than whole blocks).
constexpr std::size_t kPieceBytes = std::size_t{1} << 17;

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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The source read again, links followed, must still be the file the copy began with: its size
// and time, and its inode and change time, which a tool that restores the time after writing
// in place (or saves a new file under the old name) cannot put back.
Result<void> source_unchanged(const fs::path& source, const struct stat& expected) {
  struct stat now {};
  if (::stat(source.c_str(), &now) != 0) return os_error(errno, "stat", source);
  if (now.st_size != expected.st_size || !same_time(now.st_mtim, expected.st_mtim) ||
      now.st_dev != expected.st_dev || now.st_ino != expected.st_ino ||
      !same_time(now.st_ctim, expected.st_ctim))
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
int fill(int fd, std::span<std::uint8_t> buffer, std::size_t& got) {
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

Result<void> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return os_error(errno, "remove", p);
  return {};
}

// One block read in pieces, each hashed and (with `out`) written while it is still in the
// CPU's cache: the bytes it had (fewer than a block only where `in` ended), or the errno of the
// read or the write that failed.
struct BlockPass {
  std::size_t bytes = 0;
  int read_error = 0;
  int write_error = 0;
};

BlockPass pass_block(int in, std::optional<int> out, std::span<std::uint8_t> buffer,
                     base::Blake3Hasher& hasher) {
  BlockPass pass;
  while (pass.bytes < kBlockBytes) {
    const auto room = buffer.first(std::min<std::size_t>(buffer.size(), kBlockBytes - pass.bytes));
    std::size_t got = 0;
    pass.read_error = fill(in, room, got);
    if (pass.read_error != 0 || got == 0) break;
    const auto bytes = room.first(got);
    hasher.update(bytes);
    if (out) {
      pass.write_error = base::write_all(*out, bytes);
      if (pass.write_error != 0) break;
    }
    pass.bytes += got;
    if (got < room.size()) break;
  }
  return pass;
}

// Deletes a working file when the scope ends, unless it was handed on.
class RemoveAtExit {
 public:
  explicit RemoveAtExit(fs::path p) : path_(std::move(p)) {}
  ~RemoveAtExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveAtExit(const RemoveAtExit&) = delete;
  RemoveAtExit& operator=(const RemoveAtExit&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// What to do where the file system has neither a rename that refuses to replace nor hard
// links: look once more just before a plain rename, or refuse.
enum class Lacking : std::uint8_t { CheckThenRename, Refuse };

// Moves `from` to the name `to` only while that name is free: a rename that refuses to replace
// claims it in one call; where the file system refuses that flag, a hard link claims it and
// `from` is then removed. A taken name is `AlreadyExists` with `rel`.
Result<void> move_to_free_name(const fs::path& from, const fs::path& to, std::string_view rel,
                               Lacking lacking) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EEXIST) return name_taken(rel);
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return os_error(err, "rename to", to);
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return remove_file(from);
  err = errno;
  if (err == EEXIST) return name_taken(rel);
  if ((err != EPERM && err != EOPNOTSUPP) || lacking == Lacking::Refuse)
    return os_error(err, "link to", to);
  struct stat st {};
  err = lstat_of(to, st);
  if (err == 0) return name_taken(rel);
  if (err != ENOENT) return os_error(err, "stat", to);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, "rename to", to);
  return {};
}

// Gives the finished working file `from` the name `to`: with `replace` renamed over whatever
// is there, otherwise only while the name is free.
Result<void> claim(const fs::path& from, const fs::path& to, std::string_view rel, bool replace) {
  if (!replace) return move_to_free_name(from, to, rel, Lacking::CheckThenRename);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, "rename to", to);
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

std::string source_stamp(const struct stat& st) {
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return fmt::format("{}:{}:{}", static_cast<std::uint64_t>(st.st_ino), ns(st.st_mtim),
                     ns(st.st_ctim));
}

bool matches(const BlockLedger& ledger, std::uint64_t size, std::uint64_t mtime_ms,
             std::string_view stamp) {
  return ledger.v == 1 && ledger.size == size && ledger.mtime_ms == mtime_ms &&
         ledger.block == kBlockBytes && (ledger.source.empty() || ledger.source == stamp);
}

// The digests of the partial file's leading blocks that match the ledger, the partial file cut
// back to them; nothing when there is no partial file to verify. A stop ends it before the next
// block with the partial file and ledger as they were: on a slow disk the whole file takes
// minutes to read.
Result<std::optional<std::vector<std::string>>> verify_partial(
    const fs::path& partial, const std::vector<std::string>& hashes, std::uint64_t source_size,
    std::span<std::uint8_t> buffer, const CopyHooks& hooks) {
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
    if (hooks.stop_requested && hooks.stop_requested())
      return fail(Error::message(std::string(kRunStopped)));
    base::Blake3Hasher hasher;
    const BlockPass pass = pass_block(in.get(), std::nullopt, buffer, hasher);
    if (pass.read_error != 0) return os_error(pass.read_error, "read", partial);
    if (pass.bytes < kBlockBytes) break;
    std::string hex = to_hex(hasher.finalize());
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

// Whether a folder on the way from `base` to `name` is no folder (it is left as it is).
bool blocked_on_the_way(const fs::path& base, const fs::path& name) {
  fs::path at = base;
  for (const auto& part : name.parent_path()) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> unique_sibling(const fs::path& path) {
  if (!path.has_filename()) return bad_name();
  TVR_TRY(const std::string id, base::uuid_v4(base::system_random()));
  // The raw name bytes: a name that is not UTF-8 keeps its sibling beside it.
  return path.parent_path() / (path.filename().native() + ".syncing." + id);
}

Result<fs::path> InsideProofs::real_root(const fs::path& root) {
  if (const auto it = roots_.find(root.native()); it != roots_.end()) return it->second;
  TVR_TRY(fs::path real, resolved(root));
  return roots_.emplace(root.native(), std::move(real)).first->second;
}

bool InsideProofs::proven(const fs::path& root, const fs::path& dir) const {
  const auto in_root = dirs_.find(root.native());
  if (in_root == dirs_.end()) return false;
  const auto it = in_root->second.find(dir.native());
  if (it == in_root->second.end()) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == it->second.dev &&
         st.st_ino == it->second.ino;
}

void InsideProofs::prove(const fs::path& root, const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    dirs_[root.native()].insert_or_assign(dir.native(), Id{st.st_dev, st.st_ino});
}

Result<void> ensure_parent_inside(const fs::path& root, const fs::path& path,
                                  InsideProofs* proofs) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return bad_name();
  if (proofs != nullptr && proofs->proven(root, parent)) return {};
  TVR_TRY(const fs::path real_root, proofs != nullptr ? proofs->real_root(root) : resolved(root));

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
  if (proofs != nullptr) proofs->prove(root, parent);
  return {};
}

Result<void> flush_directory(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno, "open directory", d);
  if (::fsync(fd.get()) != 0) return os_error(errno, "flush directory", d);
  return {};
}

Result<void> flush_file_system(const fs::path& path, const CopyHooks& hooks) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno, "open directory", path);
  const int err = hooks.sync_file_system    ? hooks.sync_file_system(fd.get())
                  : ::syncfs(fd.get()) == 0 ? 0
                                            : errno;
  if (err != 0) return os_error(err, "flush the file system of", path);
  return {};
}

Result<PreparedCopy> prepare_copy(const fs::path& source_root, const fs::path& destination_root,
                                  std::string_view rel, InsideProofs* proofs) {
  TVR_TRY(const fs::path r, checked_relative(rel));
  PreparedCopy out{source_root / r, destination_root / r, {}};
  if (const int err = lstat_of(out.source, out.source_meta); err != 0)
    return os_error(err, "stat", out.source);
  if (!S_ISREG(out.source_meta.st_mode)) return sentence(kSourceNotRegular);
  // A regular file, not a link: it lies wherever its folder does.
  const fs::path source_dir = out.source.parent_path();
  if (proofs == nullptr || !proofs->proven(source_root, source_dir)) {
    TVR_TRY(const fs::path real_root,
            proofs != nullptr ? proofs->real_root(source_root) : resolved(source_root));
    TVR_TRY(const fs::path real_source, resolved(out.source));
    if (!lies_under(real_source, real_root)) return sentence(kSourceEscaped);
    if (proofs != nullptr) proofs->prove(source_root, source_dir);
  }
  TVR_TRY_VOID(ensure_parent_inside(destination_root, out.destination, proofs));
  return out;
}

StagedCopy::~StagedCopy() {
  remove();
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : prepared_(std::move(other.prepared_)),
      temp_(std::exchange(other.temp_, {})),
      bytes_(other.bytes_),
      device_(other.device_) {}

StagedCopy& StagedCopy::operator=(StagedCopy&& other) noexcept {
  if (this != &other) {
    remove();
    prepared_ = std::move(other.prepared_);
    temp_ = std::exchange(other.temp_, {});
    bytes_ = other.bytes_;
    device_ = other.device_;
  }
  return *this;
}

void StagedCopy::remove() noexcept {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<StagedCopy> stage_copy(PreparedCopy prepared, Flush flush, const CopyHooks& hooks) {
  TVR_TRY(fs::path temp_name, unique_sibling(prepared.destination));
  Fd in(open_source(prepared.source));
  if (!in) return os_error(errno, "open", prepared.source);
  Fd out(::open(temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!out) return os_error(errno, "create", temp_name);
  StagedCopy staged;
  staged.prepared_ = std::move(prepared);
  staged.temp_ = std::move(temp_name);
  const fs::path& source = staged.prepared_.source;
  const struct stat& expected = staged.prepared_.source_meta;
  const fs::path& temp = staged.temp_;
  if (hooks.source_opened) hooks.source_opened();

  std::uint64_t copied = 0;
  if (const int err = copy_content(in.get(), out.get(), copied); err != 0)
    return os_error(err, "copy to", temp);
  // The time is set before any flush so that one flush makes content and time durable.
  TVR_TRY_VOID(set_mtime(out.get(), expected.st_mtim, temp));
  if (flush == Flush::Now && ::fsync(out.get()) != 0) return os_error(errno, "flush", temp);
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return os_error(errno, "stat", temp);
  const auto size = static_cast<std::uint64_t>(expected.st_size);
  if (copied != size || static_cast<std::uint64_t>(written.st_size) != size)
    return sentence(kSizeFailed);
  TVR_TRY_VOID(source_unchanged(source, expected));
  if (out.close() != 0) return os_error(errno, "close", temp);
  staged.bytes_ = copied;
  staged.device_ = written.st_dev;
  return staged;
}

Result<void> claim_staged(StagedCopy& staged, std::string_view rel, bool replace) {
  TVR_TRY_VOID(claim(staged.temp_, staged.prepared_.destination, rel, replace));
  staged.temp_.clear();
  return {};
}

Result<CopyOutcome> safe_copy(const fs::path& source_root, const fs::path& destination_root,
                              std::string_view rel, bool replace, const CopyHooks& hooks) {
  TVR_TRY(PreparedCopy prepared, prepare_copy(source_root, destination_root, rel));
  if (prepared.resumable()) {
    return resumable_copy(prepared.source, prepared.destination, prepared.source_meta, rel, replace,
                          hooks);
  }
  TVR_TRY(StagedCopy staged, stage_copy(std::move(prepared), Flush::Now, hooks));
  TVR_TRY_VOID(claim_staged(staged, rel, replace));
  TVR_TRY_VOID(flush_directory(staged.prepared().destination.parent_path()));
  return CopyOutcome{staged.bytes(), 0};
}

Result<CopyOutcome> resumable_copy(const fs::path& source, const fs::path& destination,
                                   const struct stat& source_meta, std::string_view rel,
                                   bool replace, const CopyHooks& hooks,
                                   const MayClaim& may_claim) {
  if (!destination.has_filename()) return bad_name();
  const std::string name = destination.filename().native();
  const fs::path dir = destination.parent_path();
  const fs::path partial = dir / (name + ".syncing.partial");
  const fs::path ledger_path = dir / (name + ".syncing.partial.blocks");
  const auto size = static_cast<std::uint64_t>(source_meta.st_size);
  const std::uint64_t mtime_ms = millis_of(file_time_of(source_meta.st_mtim));
  const std::string stamp = source_stamp(source_meta);
  // The one buffer of this copy, for verifying and for copying.
  std::vector<std::uint8_t> buffer(kPieceBytes);

  std::optional<std::vector<std::string>> kept;
  if (auto previous = read_ledger(ledger_path, size);
      previous && matches(*previous, size, mtime_ms, stamp)) {
    TVR_TRY(kept, verify_partial(partial, previous->hashes, size, buffer, hooks));
  }
  if (!kept) {
    ::unlink(partial.c_str());
    ::unlink(ledger_path.c_str());
    kept.emplace();
  }
  const std::uint64_t verified = kept->size() * kBlockBytes;
  BlockLedger ledger{1, size, mtime_ms, kBlockBytes, std::move(*kept), stamp};
  TVR_TRY_VOID(write_ledger(ledger_path, ledger));

  Fd in(open_source(source));
  if (!in) return os_error(errno, "open", source);
  if (verified > 0 && ::lseek(in.get(), static_cast<off_t>(verified), SEEK_SET) < 0)
    return os_error(errno, "seek in", source);
  Fd out(::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return os_error(errno, "open", partial);
  if (hooks.source_opened) hooks.source_opened();

  // Nothing is flushed per block: the ledger may outlive a block a power cut takes, and the
  // next attempt re-hashes every block it keeps, so such a block is simply copied again. From
  // here on a failure leaves the partial file and ledger for next time.
  std::uint64_t written = 0;
  for (;;) {
    if (hooks.stop_requested && hooks.stop_requested())
      return fail(Error::message(std::string(kRunStopped)));
    base::Blake3Hasher hasher;
    const BlockPass pass = pass_block(in.get(), out.get(), buffer, hasher);
    if (pass.read_error != 0) return os_error(pass.read_error, "read", source);
    if (pass.write_error != 0) return os_error(pass.write_error, "write", partial);
    if (pass.bytes == 0) break;
    // Writeback of the block starts now, so the one flush before the claim waits for little;
    // whatever goes wrong with it shows in that flush.
    ::sync_file_range(out.get(), static_cast<off_t>(verified + written),
                      static_cast<off_t>(pass.bytes), SYNC_FILE_RANGE_WRITE);
    ledger.hashes.push_back(to_hex(hasher.finalize()));
    TVR_TRY_VOID(write_ledger(ledger_path, ledger));
    written += pass.bytes;
    if (hooks.after_block) hooks.after_block(ledger.hashes.size());
  }

  struct stat now {};
  if (::fstat(out.get(), &now) != 0) return os_error(errno, "stat", partial);
  if (verified + written != size || static_cast<std::uint64_t>(now.st_size) != size)
    return sentence(kSizeFailed);
  TVR_TRY_VOID(source_unchanged(source, source_meta));
  TVR_TRY_VOID(set_mtime(out.get(), source_meta.st_mtim, partial));
  // The one flush of the copy: every block and the time, before the name is taken.
  if (::fsync(out.get()) != 0) return os_error(errno, "flush", partial);
  if (out.close() != 0) return os_error(errno, "close", partial);

  // Minutes may have passed since the target was judged: an edit made meanwhile is not lost.
  if (may_claim) {
    TVR_TRY(const bool may, may_claim());
    if (!may) return CopyOutcome{written, verified, false};
  }
  TVR_TRY_VOID(claim(partial, destination, rel, replace));
  ::unlink(ledger_path.c_str());
  TVR_TRY_VOID(flush_directory(dir));
  return CopyOutcome{written, verified};
}

Result<void> write_ledger(const fs::path& path, const BlockLedger& ledger) {
  base::Json doc = base::Json::object();
  doc["v"] = ledger.v;
  doc["size"] = ledger.size;
  doc["mtime_ms"] = ledger.mtime_ms;
  doc["block"] = ledger.block;
  doc["hashes"] = ledger.hashes;
  if (!ledger.source.empty()) doc["source"] = ledger.source;
  TVR_TRY(const std::string text, base::dump_json(doc));
  TVR_TRY(const fs::path temp, unique_sibling(path));
  Fd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) return os_error(errno, "create", temp);
  RemoveAtExit cleanup(temp);
  if (const int err = base::write_all(fd.get(), text); err != 0)
    return os_error(err, "write", temp);
  // Not flushed: after a power cut it may be older, empty or gone, and a resume keeps no block
  // it has not hashed again.
  if (fd.close() != 0) return os_error(errno, "close", temp);
  // An older ledger is swapped out where the file system can, then deleted under the temporary
  // name: ext4 writes a file renamed over another out at once, which behind the partial file's
  // writeback stalls every block. Swapped, a ledger that lives for one block seldom reaches the
  // disk at all.
  struct stat old {};
  if (lstat_of(path, old) == 0 && S_ISREG(old.st_mode) &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    return {};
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
  BlockLedger out{*v, *size, *mtime_ms, *block, {}, {}};
  if (reader->has("source")) {
    // A stamp that is no text matches no file: nothing is resumed from it.
    auto source = reader->string("source");
    out.source = source ? *source : std::string("?");
  }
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
    TVR_TRY(fs::path name, checked_relative(archive_name(rel, n)));
    if (blocked_on_the_way(root / archive, name)) {
      // An archived file stands where this path has a folder now (the path changed kind): the
      // attempt number goes on the top folder instead, "docs.2/a.txt".
      const auto slash = rel.find('/');
      if (n == 1 || slash == std::string_view::npos) continue;
      TVR_TRY(name, checked_relative(std::string(rel.substr(0, slash)) + "." + std::to_string(n) +
                                     std::string(rel.substr(slash))));
      if (blocked_on_the_way(root / archive, name)) continue;
    }
    const fs::path target = root / archive / name;
    TVR_TRY_VOID(ensure_parent_inside(root, target));
    auto moved = move_to_free_name(file, target, rel, Lacking::Refuse);
    if (!moved) {
      if (moved.error().code() == Case::AlreadyExists) continue;
      return fail(std::move(moved).error());
    }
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
    TVR_TRY_VOID(claim(temp, target, to, false));
    cleanup.release();
    TVR_TRY_VOID(flush_directory(target.parent_path()));
  }
  return remove_file(source);
}

}  // namespace tolvarine_core::foldersync
