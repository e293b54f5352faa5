// What the build steps that compile files into C++ sources share: reading a file whole, a
// string literal of any bytes, and writing the output only when its text changes (so an
// unchanged input rebuilds nothing).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace tolvarine_tools {

inline bool read_whole(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return !in.bad();
}

// Printable ASCII as it stands, the rest as three-digit octal escapes (never greedy, unlike
// hex); with `wrap` above 0 broken into lines after that many bytes or a line feed.
inline std::string cpp_literal(std::string_view bytes, std::size_t wrap = 0) {
  std::string out = "\"";
  std::size_t line = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += ch;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
    if (wrap > 0 && (++line >= wrap || c == '\n')) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  return out + '"';
}

// 0 when `output` holds `text` afterwards; else 1, with a line naming `tool` on stderr.
inline int write_if_changed(const std::filesystem::path& output, const std::string& text,
                            std::string_view tool) {
  std::string old;
  if (read_whole(output, old) && old == text) return 0;
  std::filesystem::create_directories(output.parent_path());
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::cerr << tool << ": cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tolvarine_tools
