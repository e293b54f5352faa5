#include "platform/wayland_clipboard.hpp"

#include "platform/tool_run.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::base::Expected;
using tolvarine_core::base::Unexpected;

Expected<void, std::string> WaylandClipboard::write(const std::string& mime,
                                                    const std::string& bytes) const {
  ToolRun r;
  r.argv = {"wl-copy", "--type", mime};
  r.stdin_bytes = bytes;
  r.capture_stdout = false;
  r.deadline = write_deadline;
  const ToolOutcome out = run_tool(r);
  if (!out.started) return Unexpected(std::string("wl-copy is not installed"));
  if (out.timed_out) return Unexpected(std::string("wl-copy did not finish in time"));
  if (!out.ok()) return Unexpected(std::string("wl-copy failed"));
  return {};
}

Expected<void, std::string> WaylandClipboard::write_text(const std::string& utf8) const {
  return write("text/plain;charset=utf-8", utf8);
}

Expected<void, std::string> WaylandClipboard::write_png(const std::string& png) const {
  return write("image/png", png);
}

std::optional<std::string> WaylandClipboard::read(const std::string& mime) const {
  ToolRun r;
  r.argv = {"wl-paste", "--no-newline", "--type", mime};
  r.deadline = read_deadline;
  r.stdout_cap = read_cap;
  ToolOutcome out = run_tool(r);
  if (!out.ok() || out.truncated) return std::nullopt;
  return std::move(out.out);
}

std::optional<std::string> WaylandClipboard::read_text() const {
  const auto types = targets();
  if (!types) return std::nullopt;
  // Ask only for a text type that is offered: wl-paste would otherwise hand over whatever it
  // finds (a file list or an image) under a text name.
  for (const char* t : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
    for (const auto& have : *types)
      if (have == t) return read(t);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> WaylandClipboard::targets(
    std::chrono::milliseconds deadline) const {
  ToolRun r;
  r.argv = {"wl-paste", "--list-types"};
  r.deadline = deadline;
  r.stdout_cap = 65536;
  const ToolOutcome out = run_tool(r);
  if (!out.ok()) return std::nullopt;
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
  return types;
}

}  // namespace tolvarine_desktop::platform
