// Small helpers for tests that copy between folders: content that differs from block to block,
// a rewrite that hides behind its old time, whether a name exists (links included), and the
// working files a copy left behind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarine_test {

// Bytes that differ from block to block, so a block in the wrong place shows.
inline std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Rewrites bytes of a file in place and puts its modification time back, as some tools do.
// Waits first until the file system's clock has moved past the file's change time, so that the
// rewrite gets a change time of its own. Returns false when a call failed.
inline bool rewrite_keeping_time(const std::filesystem::path& p, off_t offset,
                                 const std::string& bytes) {
  struct stat before {};
  if (::lstat(p.c_str(), &before) != 0) return false;
  const std::filesystem::path probe = p.parent_path().parent_path() / "clock-probe";
  const int made = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made < 0) return false;
  ::close(made);
  for (;;) {
    struct stat now {};
    if (::utimensat(AT_FDCWD, probe.c_str(), nullptr, 0) != 0 || ::lstat(probe.c_str(), &now) != 0)
      return false;
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      break;
  }
  ::unlink(probe.c_str());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool wrote =
      ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  return wrote && ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

inline bool present(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Paths under `root` of the working files a copy leaves ("<name>.syncing.<...>"); `kind`
// "partial", "ledger" or "temporary" keeps only those.
inline std::vector<std::string> working_files(const std::filesystem::path& root,
                                              std::string_view kind = {}) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().native();
    const auto at = name.find(".syncing.");
    if (at == std::string::npos) continue;
    const std::string tail = name.substr(at + 9);
    const std::string k = tail == "partial"          ? "partial"
                          : tail == "partial.blocks" ? "ledger"
                                                     : "temporary";
    if (kind.empty() || kind == k)
      out.push_back(e.path().native().substr(root.native().size() + 1));
  }
  return out;
}

}  // namespace tolvarine_test
