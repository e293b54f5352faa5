/*
 * Decides whether the clipboard carries a password manager's marker by asking xclip or wl-paste
 * for the list of offered types, not for the content. The backend and a search of PATH first
 * settle which tool applies, and that choice is kept for the life of the process. The probe then
 * runs the tool once and has its output searched line by line. The search has three outcomes, and
 * the probe reduces them to yes or no, with an unreadable answer counting as yes.
 */
#include "platform/clip_sensitive.hpp"

#include <sys/stat.h>

#include "base/utf8.hpp"
#include "platform/tool_run.hpp"

namespace tolvarine_desktop::platform {
namespace {

constexpr std::string_view kMarkers[] = {"x-kde-passwordManagerHint",
                                         "x-special/clipboards-manager-ignore"};
constexpr std::size_t kProbeOutputCap = 65536;

bool is_space(char c) {
  // '\t' to '\r' are the codes 9 to 13: tab, newline, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range in the loop below, which counts only to the size of `a`.
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string_view detection_label(Detection d) {
  switch (d) {
    case Detection::Native:
      return "native";
    case Detection::X11:
      return "x11";
    case Detection::Wayland:
      return "wayland";
    case Detection::NoXclip:
      return "no_xclip";
    case Detection::NoWlPaste:
      return "no_wl_paste";
    case Detection::NoClipboard:
      return "no_clipboard";
    case Detection::Unsupported:
      return "unsupported";
  }
  return "unsupported";
}

bool detection_unavailable(Detection d) {
  // Depends on the numbering in the enum: a new value for a working probe must stay below 3.
  return static_cast<int>(d) >= 3;
}

// Empty PATH entries are skipped, although a shell would read them as the current directory.
bool tool_on_path(std::string_view path_var, std::string_view name) {
  std::size_t start = 0;
  // Ends because `start` moves past the separator: for "/bin" `end` is 4, `start` becomes 5, and 5
  // <= 4 fails.
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view dir = path_var.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string full(dir);
    if (full.back() != '/') full += '/';
    full += name;
    struct stat st {};
    // Any one execute bit is enough; whether this user may run the file is not checked.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
      return true;
  }
  return false;
}

// Without PATH no tool can be found, so the X11 and Wayland backends report theirs as missing;
// Native and None do not depend on it.
Detection choose_detection(ClipboardBackend backend, const std::optional<std::string>& path_var) {
  if (!path_var) {
    switch (backend) {
      case ClipboardBackend::Native:
        return Detection::Native;
      case ClipboardBackend::WaylandDataControl:
        return Detection::NoWlPaste;
      case ClipboardBackend::X11:
        return Detection::NoXclip;
      case ClipboardBackend::None:
        return Detection::NoClipboard;
    }
  }
  const bool xclip = tool_on_path(*path_var, "xclip");
  const bool wl_paste = tool_on_path(*path_var, "wl-paste");
  switch (backend) {
    case ClipboardBackend::Native:
      return Detection::Native;
    case ClipboardBackend::WaylandDataControl:
      return wl_paste ? Detection::Wayland : Detection::NoWlPaste;
    case ClipboardBackend::X11:
      return xclip ? Detection::X11 : Detection::NoXclip;
    case ClipboardBackend::None:
      return Detection::NoClipboard;
  }
  return Detection::NoClipboard;
}

Detection detection() {
  // Initialised once, even with several threads calling; later changes to PATH go unnoticed.
  static const Detection value = choose_detection(backend(), env_value("PATH"));
  return value;
}

// Blank or non-UTF-8 output gives nothing rather than false, so that the caller can tell "no
// marker" from "no answer". A marker must fill its whole line, apart from case and surrounding
// whitespace.
std::optional<bool> targets_carry_marker(std::string_view output) {
  if (!tolvarine_core::base::is_valid_utf8(output) || trim(output).empty()) return std::nullopt;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = trim(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    for (auto m : kMarkers)
      if (equals_nocase(line, m)) return true;
  }
  return false;
}

bool clipboard_is_sensitive(const SensitiveProbe& probe) {
  ToolRun run;
  if (probe.detection == Detection::X11) {
    run.argv = {"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"};
  } else if (probe.detection == Detection::Wayland) {
    run.argv = {"wl-paste", "--list-types"};
  } else {
    return false;
  }
  run.deadline = probe.deadline;
  run.stdout_cap = kProbeOutputCap;
  const ToolOutcome out = run_tool(run);
  // Must precede the unreadable case below, or a tool that cannot start would make each clip count
  // as sensitive.
  if (!out.started) return false;
  std::optional<bool> marked;
  if (out.ok()) marked = targets_carry_marker(out.out);
  if (marked) return *marked;
  // Calling an empty std::function would throw.
  if (probe.log) probe.log(kUnreadableLine);
  return true;
}

bool clipboard_is_sensitive(const std::function<void(std::string_view)>& log) {
  return clipboard_is_sensitive(SensitiveProbe{detection(), std::chrono::milliseconds(750), log});
}

}  // namespace tolvarine_desktop::platform
