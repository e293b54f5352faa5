// Bounded runs of outside clipboard tools (xclip, wl-paste, wl-copy): fixed argument lists, no
// shell, inherited environment, a deadline after which the tool is killed and reaped, and output
// drained while it runs and capped. Any thread; never throws; a tool that never exits costs the
// caller at most the deadline plus the kill.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolvarine_desktop::platform {

struct ToolRun {
  std::vector<std::string> argv;           // argv[0] is looked up on PATH
  std::optional<std::string> stdin_bytes;  // nothing: stdin is /dev/null
  bool capture_stdout = true;              // false: stdout goes to /dev/null
  std::chrono::milliseconds deadline{750};
  std::size_t stdout_cap = 65536;  // bytes kept; the rest is drained and dropped
  // Whether to wait for stdout to close before calling the run finished. Tools that fork a
  // server (xclip -i, wl-copy) hand their pipes to the child, so only readers set this.
  bool wait_for_eof = true;
};

struct ToolOutcome {
  bool started = false;
  bool timed_out = false;     // killed at the deadline
  bool exited = false;        // exited on its own (see exit_code)
  int exit_code = -1;         // valid when exited; a signal death leaves -1
  bool input_failed = false;  // stdin could not be written in full
  bool truncated = false;     // stdout went over the cap
  std::string out;

  bool ok() const { return started && exited && !timed_out && exit_code == 0 && !input_failed; }
};

ToolOutcome run_tool(const ToolRun& run);

}  // namespace tolvarine_desktop::platform
