// Test fixtures for the clipboard history: sealed-clip bytes with a given header (the body is
// filler, never opened), hex for the sqlite3 command-line tool, a file's mode bits, the
// value of a history result and the descriptors this process holds on a file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace tolvarine_test {

// What this process holds open of `file`: the file at that path, and files deleted from it.
struct Handles {
  int open = 0;
  int deleted = 0;
};
inline Handles handles_on(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const std::string at = (fs::canonical(file.parent_path()) / file.filename()).string();
  Handles out;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target == at) ++out.open;
    if (target == at + " (deleted)") ++out.deleted;
  }
  return out;
}

// The value of `r`; a failed result fails the test (showing the error) and gives T{}. The
// caller's place comes from the builtins: Debian 12's clang has no std::source_location.
template <class T>
T value_of(tolvarine_core::Result<T> r, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
  if (!r) {
    ADD_FAILURE_AT(file, line) << r.error();
    return T{};
  }
  return std::move(r).value();
}

// A clip file as the history stores it: the compact JSON header line, a line feed and `body`
// (at least 16 bytes, so the header parses).
inline std::string clip_bytes(std::uint64_t created_at, const std::string& device_id,
                              const std::string& content_type = "text/plain",
                              const std::string& body = std::string(32, '\x5a')) {
  return "{\"v\":2,\"clip_id\":\"0190a5b4-7c6e-7d21-9f3e-2b6a1c0d4e5f\",\"device_id\":\"" +
         device_id + "\",\"created_at\":" + std::to_string(created_at) +
         ",\"seq\":1,\"content_type\":\"" + content_type +
         "\",\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}\n" + body;
}

inline std::string clip_name(std::uint64_t created_at, const std::string& device_id,
                             const std::string& rand = "9f3e") {
  return std::to_string(created_at) + "-" + device_id + "-" + rand + ".tvr";
}

// X'...' literal for the sqlite3 command-line tool.
inline std::string sql_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "X'";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "'";
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace tolvarine_test
