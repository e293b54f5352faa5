// Bounded runs of outside clipboard tools (xclip, wl-paste, wl-copy): fixed argument lists, no
// shell, inherited environment, a deadline after which the tool is killed and reaped, and output
// drained while it runs and capped. Any thread; never throws; a tool that never exits costs the
// caller at most the deadline plus the kill. `tool_result` turns an outcome into the one error a
// caller passes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

struct ToolRun {
  std::vector<std::string> argv;           // argv[0] is looked up on PATH
  std::optional<std::string> stdin_bytes;  // nothing: stdin is /dev/null
  bool capture_stdout = true;              // false: stdout goes to /dev/null
  std::chrono::milliseconds deadline{750};
  std::size_t stdout_cap = 65536;  // bytes kept; the rest is drained and dropped
  // Bytes of stderr kept in `err`, for tools that say there why they failed; 0: /dev/null.
  std::size_t stderr_cap = 0;
  // Whether to wait for stdout to close before calling the run finished. Tools that fork a
  // server (xclip -i, wl-copy) hand their pipes to the child, so only readers set this.
  bool wait_for_eof = true;
};

struct ToolOutcome {
  bool started = false;
  int start_errno = 0;          // why it did not start
  bool timed_out = false;       // killed at the deadline
  bool exited = false;          // exited on its own (see exit_code)
  int exit_code = -1;           // valid when exited; a signal death leaves -1
  bool input_failed = false;    // stdin could not be written in full
  bool truncated = false;       // stdout went over the cap
  std::uint64_t out_bytes = 0;  // all the tool wrote to stdout, kept or not
  std::string out;
  std::string err;  // the start of stderr, when asked for

  bool ok() const { return started && exited && !timed_out && exit_code == 0 && !input_failed; }
};

ToolOutcome run_tool(const ToolRun& run);

// Success when the tool exited with 0, took all its input and its output fitted the cap.
// Otherwise: Io TimedOut ("<tool> did not finish in time"), TooLarge (all the bytes it wrote,
// the cap), or Platform: "<tool> is not installed", "<tool> could not be started: ...",
// "<tool> did not take its input", "<tool> failed" (with the first line of its stderr when kept).
Result<void> tool_result(const ToolRun& run, const ToolOutcome& out);

}  // namespace tolvarine_desktop::platform
