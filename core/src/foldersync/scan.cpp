#include "foldersync/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/mapped_file.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::foldersync {
namespace {

using base::Fd;

constexpr std::string_view kSyncingSeparator = ".syncing.";
constexpr std::size_t kHashReadBytes = 65'536;
// Smaller files are read: the mapping's set-up pays off only where there is much to copy.
constexpr std::uint64_t kMapHashAtLeast = std::uint64_t{1} << 20;
// A mapped file goes to the hasher, and past a stop check, a megabyte at a time.
constexpr std::size_t kMapHashPiece = std::size_t{1} << 20;

using base::saturating_add;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The textual forms of a UUID: 32 digits plain, hyphenated 8-4-4-4-12, either in braces, or
// with the "urn:uuid:" prefix.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The archive folder as the scan recognises it: one name matches entries of that name at every
// depth; several components match the one root-relative path they spell.
struct ArchiveMatch {
  std::string name;      // one component
  std::string rel_path;  // several components, normalised ("a/./b" and "a//b" read "a/b")
};

ArchiveMatch archive_match(const JobConfig& job) {
  ArchiveMatch m;
  if (!job.archive_folder) return m;
  std::vector<std::string_view> parts;
  std::string_view rest = *job.archive_folder;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() == 1) {
    m.name = std::string(parts[0]);
  } else {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) m.rel_path += '/';
      m.rel_path += parts[i];
    }
  }
  return m;
}

struct Walk {
  const JobConfig& job;
  ArchiveMatch archive;
  FileTime now;
  ScanResult& out;
  const StopCheck& stop;
};

bool stop_now(const StopCheck& stop) {
  return stop && stop();
}

Error stopped() {
  return Error::message(std::string(kRunStopped));
}

bool skipped_name(const Walk& w, std::string_view name, std::string_view rel) {
  for (const auto& pattern : w.job.exclude) {
    if (matches_exclude(pattern, name)) return true;
  }
  if (is_working_file_name(name)) return true;
  if (!w.archive.name.empty() && name == w.archive.name) return true;
  if (!w.archive.rel_path.empty() && rel == w.archive.rel_path) return true;
  return false;
}

Error io_at(int err, std::string_view what, std::string_view rel) {
  return Error::io_errno(
      err, rel.empty() ? std::string(what) : std::string(what) + " " + display_path(rel));
}

// `dir` is an open directory descriptor, consumed.
Result<void> walk(Fd dir, const std::string& prefix, Walk& w) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return fail(io_at(errno, "list", prefix));
  dir.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  const int dfd = ::dirfd(stream);

  for (std::uint32_t seen = 0;; ++seen) {
    if (seen % 256 == 0 && stop_now(w.stop)) return fail(stopped());
    errno = 0;
    const dirent* ent = ::readdir(stream);
    if (ent == nullptr) {
      if (errno != 0) return fail(io_at(errno, "list", prefix));
      return {};
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    if (is_temporary_name(name)) {
      struct stat st {};
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        w.out.leftovers.push_back(std::move(rel));
      continue;
    }
    if (skipped_name(w, name, rel)) continue;
    if (ent->d_type == DT_LNK) continue;

    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(io_at(errno, "read metadata of", rel));
    }
    if (S_ISREG(st.st_mode)) {
      const FileTime modified = file_time_of(st.st_mtim);
      const auto age = w.now - modified;
      const bool future = modified > w.now;
      const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
      if (future || static_cast<std::uint64_t>(whole_seconds) < w.job.stable_seconds) {
        w.out.unstable.push_back(std::move(rel));
      } else {
        const FileId id{
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
        w.out.files.emplace(std::move(rel),
                            FileEntry{static_cast<std::uint64_t>(st.st_size), modified, {}, id});
      }
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: a directory swapped for a link since the stat is not entered.
      Fd sub(::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return fail(io_at(errno, "open", rel));
      TVR_TRY_VOID(walk(std::move(sub), rel, w));
    }
    // Links, pipes, sockets and devices are not the job's files.
  }
}

}  // namespace

std::uint64_t millis_of(FileTime t) {
  const auto ns = t.time_since_epoch().count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000u;
}

FileTime file_time_of(const struct timespec& ts) {
  // Clamped to about 146 years either side of the epoch, so that the distance between any two
  // file times fits in nanoseconds; anything later still lies in the future.
  constexpr std::int64_t kLimitSeconds = (std::int64_t{1} << 62) / 1'000'000'000 - 1;
  const std::int64_t sec = std::clamp<std::int64_t>(ts.tv_sec, -kLimitSeconds, kLimitSeconds);
  return FileTime(std::chrono::seconds(sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

bool matches_exclude(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return false;
  if (pattern.front() == '*') return name.ends_with(pattern.substr(1));
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

bool is_working_file_name(std::string_view name) {
  const auto at = name.rfind(kSyncingSeparator);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view tail = name.substr(at + kSyncingSeparator.size());
  return tail == "partial" || tail == "partial.blocks" || is_uuid_text(tail);
}

bool is_temporary_name(std::string_view name) {
  const auto at = name.rfind(kSyncingSeparator);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view tail = name.substr(at + kSyncingSeparator.size());
  if (tail.size() != 36) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t remove_leftovers(const std::filesystem::path& root,
                               const std::vector<std::string>& leftovers) {
  std::uint64_t removed = 0;
  for (const std::string& rel : leftovers) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string_view rest = rel;
    // Down the folders one by one: a folder swapped for a link since the scan is not entered.
    for (auto slash = rest.find('/'); dir && slash != std::string_view::npos;
         slash = rest.find('/')) {
      const std::string part(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      if (part.empty() || part == "." || part == "..") {
        dir = Fd();
        break;
      }
      dir = Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir) continue;
    const std::string name(rest);
    if (!is_temporary_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<ScanResult> scan_at(const std::filesystem::path& root, const JobConfig& job, FileTime now,
                           const StopCheck& stop) {
  ScanResult out;
  Walk w{job, archive_match(job), now, out, stop};
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::io_errno(errno, "open " + base::utf8_lossy(root.string())));
  TVR_TRY_VOID(walk(std::move(dir), std::string(), w));
  return out;
}

Result<ScanResult> scan(const std::filesystem::path& root, const JobConfig& job,
                        const StopCheck& stop) {
  const FileTime now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return scan_at(root, job, now, stop);
}

Result<Digest> hash_file(const std::filesystem::path& path, const StopCheck& stop) {
  // A listed file swapped since the scan for a link, a pipe or a device is not read: a pipe
  // would block the job and /dev/zero never ends.
  const auto not_regular = [] {
    return fail(Error::io(error::IoError::of(error::IoKind::NotFound, "not a regular file")));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ELOOP ? not_regular() : fail(Error::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(Error::io_errno(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Blake3Hasher hasher;
  // A large file is hashed where it lies in the page cache, without read()'s copy out of it.
  // Should it shrink meanwhile (or a page fail), it is read again from the start below, as every
  // file was before; what it grew by is read after the mapping.
  if (static_cast<std::uint64_t>(st.st_size) >= kMapHashAtLeast) {
    const auto mapped = static_cast<std::uint64_t>(st.st_size);
    bool first = true;
    auto take = [&](std::span<const std::uint8_t> piece) {
      if (!first && stop_now(stop)) return false;
      first = false;
      hasher.update(piece);
      return true;
    };
    base::MappedRead r = base::read_mapped(fd.get(), mapped, kMapHashPiece, take);
    if (r == base::MappedRead::kStopped) return fail(stopped());
    // A cut inside the last page reads as zeros, without a fault.
    struct stat after {};
    if (r == base::MappedRead::kDone &&
        (::fstat(fd.get(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) < mapped))
      r = base::MappedRead::kLost;
    if (r == base::MappedRead::kLost) hasher.reset();
    const off_t resume = r == base::MappedRead::kDone ? static_cast<off_t>(mapped) : 0;
    if (::lseek(fd.get(), resume, SEEK_SET) < 0) return fail(Error::io_errno(errno));
  }
  // One buffer per thread: a pass over many small files must not allocate per file.
  thread_local std::vector<std::uint8_t> buffer(kHashReadBytes);
  for (std::uint32_t reads = 1;; ++reads) {
    if (reads % 16 == 0 && stop_now(stop)) return fail(stopped());
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(Error::io_errno(errno));
    if (n == 0) break;
    hasher.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  return hasher.finalize();
}

Result<std::uint64_t> hash_pass(const std::filesystem::path& root, FileMap& files,
                                const Snapshot& previous, std::uint64_t budget,
                                const StopCheck& stop, Ids ids) {
  std::uint64_t total = 0;
  // Both maps are in path order: one walk finds every snapshot entry.
  auto known = previous.begin();
  for (auto& [rel, entry] : files) {
    while (known != previous.end() && known->first < rel) ++known;
    if (known != previous.end() && known->first == rel && known->second.hash &&
        known->second.size == entry.size && known->second.mtime_ms == millis_of(entry.modified) &&
        (ids == Ids::OfAnotherFolder || !known->second.id || known->second.id == entry.id)) {
      entry.hash = known->second.hash;
      continue;
    }
    if (saturating_add(total, entry.size) > budget) continue;
    if (stop_now(stop)) return fail(stopped());
    TVR_TRY(const auto relative, checked_relative(rel));
    auto digest = hash_file(root / relative, stop);
    if (!digest) {
      const Error& e = digest.error();
      if (stop_now(stop)) return fail(stopped());
      if (e.is_transient() || e.is_io(error::IoKind::NotFound) ||
          e.is_io(error::IoKind::PermissionDenied)) {
        continue;
      }
      return fail(e.with_context("hash " + display_path(rel)));
    }
    entry.hash = *digest;
    total = saturating_add(total, entry.size);
  }
  return total;
}

bool differs(const FileEntry& a, const FileEntry& b) {
  if (a.hash && b.hash) return a.size != b.size || *a.hash != *b.hash;
  if (a.size != b.size) return true;
  const auto gap = a.modified > b.modified ? a.modified - b.modified : b.modified - a.modified;
  return gap > std::chrono::seconds(2);
}

Snapshot to_snapshot(const FileMap& files) {
  Snapshot out;
  for (const auto& [rel, entry] : files) {
    out.emplace_hint(out.end(), rel,
                     SnapEntry{entry.size, millis_of(entry.modified), entry.hash, entry.id});
  }
  return out;
}

std::string to_hex(const Digest& digest) {
  return base::hex_encode(digest);
}

Result<std::filesystem::path> checked_relative(std::string_view rel) {
  const auto unsafe = [] { return fail(Case::LanProtocol, "unsafe folder sync path"); };
  if (rel.empty() || rel.front() == '/') return unsafe();
  std::filesystem::path out;
  bool first = true;
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return unsafe();
    if (part == ".") {
      if (first) return unsafe();
    } else if (!part.empty()) {
      out /= std::string(part);
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out.empty()) return unsafe();
  return out;
}

std::string display_path(std::string_view rel) {
  return base::utf8_lossy(rel);
}

}  // namespace tolvarine_core::foldersync
