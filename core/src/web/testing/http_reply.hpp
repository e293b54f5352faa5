// Test-only: one HTTP answer as read off a socket, split into status, head and body, for the
// server's tests and benchmarks.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvarine_core::web::testing_support {

struct Reply {
  unsigned status = 0;
  std::string head;  // status line and headers, each ended by CRLF
  std::string body;

  // Everything read up to the close; an answer without a whole head gives status 0.
  static Reply parse(const std::string& all) {
    Reply r;
    const auto end = all.find("\r\n\r\n");
    if (all.size() < 12 || end == std::string::npos) return r;
    r.status = static_cast<unsigned>(std::strtoul(all.c_str() + 9, nullptr, 10));
    r.head = all.substr(0, end + 2);
    r.body = all.substr(end + 4);
    return r;
  }
  // The first value of header `name` (lower case), or empty.
  std::string header(std::string_view name) const {
    const auto at = lower_head().find(key(name));
    if (at == std::string::npos) return {};
    auto start = at + 3 + name.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  std::size_t count_headers(std::string_view name) const {
    const std::string lower = lower_head();
    std::size_t n = 0;
    for (auto at = lower.find(key(name)); at != std::string::npos;
         at = lower.find(key(name), at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  static std::string key(std::string_view name) { return "\r\n" + std::string(name) + ":"; }
  std::string lower_head() const {
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }
};

}  // namespace tolvarine_core::web::testing_support
