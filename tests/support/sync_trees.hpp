// Small helpers for tests that copy between folders: content that differs from block to block,
// whether a name exists (links included), and the working files a copy left behind.
#pragma once

#include <sys/stat.h>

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
