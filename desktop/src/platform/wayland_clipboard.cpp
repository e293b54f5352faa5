#include "platform/wayland_clipboard.hpp"

#include <string_view>

#include "platform/tool_run.hpp"

namespace tolvarine_desktop::platform {

namespace {

constexpr std::size_t kStderrCap = 4096;

// wl-paste exits with 1 both when there is nothing to hand over and when it failed; only what
// it says on stderr tells them apart (as wl-clipboard 2.1 words it).
bool offers_nothing(const ToolOutcome& out) {
  if (!out.exited || out.exit_code == 0) return false;
  const std::string_view said = out.err;
  return said.starts_with("No selection") || said.starts_with("No suitable type of content");
}

ToolRun paste(std::vector<std::string> argv, std::chrono::milliseconds deadline, std::size_t cap) {
  ToolRun r;
  r.argv = std::move(argv);
  r.deadline = deadline;
  r.stdout_cap = cap;
  r.stderr_cap = kStderrCap;
  return r;
}

}  // namespace

Result<void> WaylandClipboard::write(const std::string& mime, const std::string& bytes) const {
  ToolRun r;
  r.argv = {"wl-copy", "--type", mime};
  r.stdin_bytes = bytes;
  r.capture_stdout = false;
  r.deadline = write_deadline;
  // No stderr pipe: the server wl-copy forks would inherit it and die writing to it later.
  return tool_result(r, run_tool(r));
}

Result<void> WaylandClipboard::write_text(const std::string& utf8) const {
  return write("text/plain;charset=utf-8", utf8);
}

Result<void> WaylandClipboard::write_png(const std::string& png) const {
  return write("image/png", png);
}

Result<std::optional<std::string>> WaylandClipboard::read(const std::string& mime) const {
  const ToolRun r = paste({"wl-paste", "--no-newline", "--type", mime}, read_deadline, read_cap);
  ToolOutcome out = run_tool(r);
  if (offers_nothing(out)) return std::optional<std::string>();
  TVR_TRY_VOID(tool_result(r, out));
  return std::optional<std::string>(std::move(out.out));
}

Result<std::optional<std::string>> WaylandClipboard::read_text() const {
  TVR_TRY(const auto types, targets());
  if (!types) return std::optional<std::string>();
  // Ask only for a text type that is offered: wl-paste would otherwise hand over whatever it
  // finds (a file list or an image) under a text name.
  for (const char* t : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
    for (const auto& have : *types)
      if (have == t) return read(t);
  }
  return std::optional<std::string>();
}

Result<std::optional<std::vector<std::string>>> WaylandClipboard::targets(
    std::chrono::milliseconds deadline) const {
  const ToolRun r = paste({"wl-paste", "--list-types"}, deadline, 65536);
  const ToolOutcome out = run_tool(r);
  if (offers_nothing(out)) return std::optional<std::vector<std::string>>();
  TVR_TRY_VOID(tool_result(r, out));
  std::vector<std::string> types;
  std::size_t start = 0;
  while (start < out.out.size()) {
    auto nl = out.out.find('\n', start);
    if (nl == std::string::npos) nl = out.out.size();
    std::string line = out.out.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) types.push_back(std::move(line));
    start = nl + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(types));
}

}  // namespace tolvarine_desktop::platform
