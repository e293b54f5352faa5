// Helpers for the pairing tests: hex, Debian's python for the independent peers, and a random
// source that hands out scripted bytes. One test thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "support/run.hpp"

namespace tolvarine_core::pairing::testing {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Debian's own interpreter: the python3 first on PATH may not see Debian's modules.
inline constexpr const char* kDebianPython = "/usr/bin/python3";

inline bool debian_python_has(const std::string& module) {
  if (!tolvarine_test::have_program(kDebianPython)) return false;
  return tolvarine_test::run_program({kDebianPython, "-c", "import " + module}).exit_code == 0;
}

// Runs a python script with arguments; its standard output split into lines.
inline std::vector<std::string> python_lines(const std::string& script,
                                             const std::vector<std::string>& args,
                                             std::string& err) {
  std::vector<std::string> argv = {kDebianPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = tolvarine_test::run_program(argv);
  err = run.err;
  std::vector<std::string> lines;
  if (run.exit_code != 0) return lines;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const auto end = run.out.find('\n', start);
    lines.push_back(run.out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Hands out the scripted bytes in order, then fails with `Random` once they run out (a fill is
// never served in part).
class ScriptedRandom final : public base::RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  Result<void> fill(std::span<std::uint8_t> out) override {
    ++draws_;
    if (bytes_.size() < out.size()) return fail(Case::Random, "script ran out");
    std::copy_n(bytes_.begin(), out.size(), out.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return {};
  }

  std::size_t draws() const { return draws_; }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::deque<std::uint8_t> bytes_;
  std::size_t draws_ = 0;
};

}  // namespace tolvarine_core::pairing::testing
