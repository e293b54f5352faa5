// For the clipboard integration tests only: the outside tools (xclip, wl-copy, wl-paste) that
// play the other application, and files whose names need quoting in a URI list.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool_run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform::itest {

// Only a hung tool meets it: tens of megabytes through a sanitized owner on a loaded machine take
// far longer than on an idle one.
inline constexpr std::chrono::seconds kToolDeadline{90};

// What a reading tool printed, or nothing when it failed; room for the large images we copy.
inline std::optional<std::string> tool_output(std::vector<std::string> argv) {
  ToolRun r;
  r.argv = std::move(argv);
  r.deadline = kToolDeadline;
  r.stdout_cap = std::size_t{64} << 20;
  auto out = run_tool(r);
  if (!out.ok()) return std::nullopt;
  return std::move(out.out);
}

// Feeds `bytes` to a writing tool; true when it took them.
inline bool tool_input(std::vector<std::string> argv, const std::string& bytes) {
  ToolRun r;
  r.argv = std::move(argv);
  r.stdin_bytes = bytes;
  r.capture_stdout = false;
  r.deadline = kToolDeadline;
  return run_tool(r).ok();
}

// A space, a percent sign, parentheses and non-ASCII: each must survive URI-list encoding.
inline const std::vector<std::string>& awkward_names() {
  static const std::vector<std::string> names = {"with space.txt", "100%.dat", "paren (1).txt",
                                                 "caf\xC3\xA9 \xE6\x97\xA5.md"};
  return names;
}

// Creates each of `names` in `dir` (holding its own name) and gives their paths in order.
inline std::vector<std::string> make_files(const tolvarine_test::TempDir& dir,
                                           const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const auto& n : names) {
    tolvarine_test::write_file(dir / n, n);
    paths.push_back((dir / n).string());
  }
  return paths;
}

}  // namespace tolvarine_desktop::platform::itest
