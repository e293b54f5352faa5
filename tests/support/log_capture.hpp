// The process log sent to a directory of the test while the fixture lives, so a test can look
// for a line or count how often it was written. One at a time per process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_test {

class LogCapture {
 public:
  LogCapture() { tolvarine_core::base::log::init(dir_.path()); }
  ~LogCapture() { tolvarine_core::base::log::init(std::nullopt); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return tolvarine_core::base::log::read_tail(dir_.path(), 1 << 20); }
  // Where the log ends now, so a case can read only the lines it produced itself.
  std::size_t mark() const { return text().size(); }
  std::string since(std::size_t mark) const {
    const std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }
  std::size_t count(std::string_view line) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace tolvarine_test
