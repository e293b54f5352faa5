// Runs an outside program for a test (an independent implementation or a real tool) with a
// deadline, feeding stdin and collecting stdout.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolvarine_test {

struct RunResult {
  int exit_code = -1;  // -1 when it was killed at the deadline or could not start
  std::string out;
  std::string err;
};

RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_bytes = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True when `name` is an executable on PATH (or an absolute path that is executable).
bool have_program(const std::string& name);

// The source tree root (from TOLVARINE_SOURCE_DIR, set by ctest).
std::string source_dir();

}  // namespace tolvarine_test
