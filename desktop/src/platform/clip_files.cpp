// text/uri-list as exchanged with the clipboard tools:
//   one entry per line: "file://" [host] "/" path-with-%XX-escapes CRLF
//   lines starting with "#" are comments; on reading, other schemes and bare text are skipped.
#include "platform/clip_files.hpp"

#include <sys/stat.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/clip_backend.hpp"
#include "platform/tool_run.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Case;
using tolvarine_core::fail;

namespace {

// Comparing characters directly avoids std::isspace, which depends on the locale and has no
// defined result for the negative char values that UTF-8 bytes can have.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The result is a view into the caller's buffer and is valid only as long as that buffer;
// whitespace inside the text stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is not a hex digit, because 0 is a real value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cannot fail: an escape that is cut short or has a non-hex digit stays as literal text, so
// "/bad%zz/%4" comes back unchanged. The result is raw bytes and may be invalid UTF-8, which
// parse_uri_list repairs afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" at i = 0 passes (2 < 3), "%4" does not (2 < 2).
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own ++i then steps past the last one.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// '/' is kept so that the path's separators stay readable as such. Bytes from 0x80 up match none
// of the ranges, so non-ASCII text is escaped byte by byte.
bool keep_unescaped(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '(' || c == ')';
}

// stat follows symbolic links, so a link to a regular file is accepted with the size of its
// target. Directories, devices and paths that cannot be examined give nothing.
std::optional<ClipboardFile> regular_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // Keeps the promise that ClipboardFile::name is never empty, which a path ending in '/' would
  // break.
  if (last.empty()) return std::nullopt;
  return ClipboardFile{path, tolvarine_core::base::utf8_lossy(last),
                       static_cast<std::uint64_t>(st.st_size)};
}

ToolRun reader(std::vector<std::string> argv, const FileListTools& tools) {
  ToolRun r;
  r.argv = std::move(argv);
  r.deadline = tools.read_deadline;
  r.stdout_cap = tools.read_cap;
  return r;
}

// One writer's attempt; a failure only passes the turn to the next, so it goes to the debug log.
bool written(const Result<void>& r) {
  if (!r)
    tolvarine_core::base::log::debug("clipboard: file list not written: " +
                                     r.error().user_message());
  return r.has_value();
}

// Expects paths already checked by the public writers. The cause of each failed attempt goes only
// to the log; the caller gets kNoFileTool when neither writer succeeds.
Result<void> write_paths_impl(const std::vector<std::string>& paths, const FileListTools& tools,
                              std::optional<std::string> png) {
  const std::string list = encode_uri_list(paths);
  const auto run_writer = [&](std::vector<std::string> argv) {
    ToolRun r;
    r.argv = std::move(argv);
    r.stdin_bytes = list;
    r.capture_stdout = false;
    r.deadline = tools.write_deadline;
    return tool_result(r, run_tool(r));
  };
  // A supplied owner replaces its command-line tool: if its write fails, the turn passes to the
  // other display system, not to xclip. Only the owners receive `png`; the tools are told a single
  // type.
  const auto try_x11 = [&] {
    if (tools.x11 != nullptr) return written(tools.x11->write_uri_list(list, png));
    return written(run_writer({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"}));
  };
  const auto try_wayland = [&] {
    if (tools.wayland != nullptr) return written(tools.wayland->own(uri_list_offers(list, png)));
    return written(run_writer({"wl-copy", "--type", "text/uri-list"}));
  };
  // Short-circuiting starts the second writer only after the first has failed, so a successful
  // write is not followed by another.
  const bool done =
      tools.wayland_first ? (try_wayland() || try_x11()) : (try_x11() || try_wayland());
  if (!done) return fail(Case::Platform, std::string(kNoFileTool));
  return {};
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  // Must outlive the loop, since `rest` and `line` are views into it.
  const std::string as_text = tolvarine_core::base::utf8_lossy(text);
  std::string_view rest = as_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline `nl` is npos and substr takes everything left, so an unterminated last
    // line still counts.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kPrefix = "file://";
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    line.remove_prefix(kPrefix.size());
    // Cutting at the first slash drops the host: "localhost/etc/x" becomes "/etc/x". The slash
    // itself is kept, so the results are absolute paths.
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    std::string path = tolvarine_core::base::utf8_lossy(percent_decode(line.substr(slash)));
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

// Invalid UTF-8 is replaced before escaping, so a lone 0xFF byte is written as "%EF%BF%BD" and
// does not decode back to the original byte.
std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = tolvarine_core::base::utf8_lossy(path);
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (const char ch : text) {
    // The shift and mask below need an unsigned value; a negative char would index outside kHex. A
    // space, 0x20, gives digits 2 and 0.
    const auto c = static_cast<unsigned char>(ch);
    if (keep_unescaped(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encode_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    out += percent_encode_path(p);
    out += "\r\n";
  }
  return out;
}

// The pointers are stored as given and not owned, so both objects must outlive the use of the
// returned value.
FileListTools FileListTools::from_environment(X11Clipboard* x11, WaylandSource* wayland) {
  FileListTools t;
  t.wayland = wayland;
  t.wayland_first = env_value("WAYLAND_DISPLAY").has_value();
  t.x11 = x11;
  return t;
}

// The tools run one after the other, each with its own read_deadline, so two hung tools can take
// about twice that long.
std::vector<ClipboardFile> current_clipboard_files(const FileListTools& tools) {
  std::vector<ToolRun> candidates;
  auto xclip = reader({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}, tools);
  auto wl = reader({"wl-paste", "--no-newline", "--type", "text/uri-list"}, tools);
  if (tools.wayland_first) {
    candidates = {wl, xclip};
  } else {
    candidates = {xclip, wl};
  }
  for (const auto& c : candidates) {
    const ToolOutcome out = run_tool(c);
    // A cut-off list would name the wrong files; treat it like a failed tool.
    if (!out.ok() || out.truncated) continue;
    const auto paths = parse_uri_list(out.out);
    // Output without any file path, such as plain text, leaves the decision to the next tool.
    if (paths.empty()) continue;
    return clipboard_files_at(paths);
  }
  return {};
}

std::vector<ClipboardFile> clipboard_files_at(const std::vector<std::string>& paths) {
  std::vector<ClipboardFile> files;
  for (const auto& p : paths) {
    if (auto f = regular_file(p)) files.push_back(std::move(*f));
  }
  return files;
}

// One bad path rejects the whole list before any writer runs, so the clipboard is not touched.
Result<void> write_clipboard_paths(const std::vector<std::string>& paths,
                                   const FileListTools& tools, std::optional<std::string> png) {
  if (paths.empty()) return fail(Case::Platform, "Nothing to put on the clipboard.");
  for (const auto& p : paths) {
    // The empty test must come first, as front() on an empty string is undefined.
    if (p.empty() || p.front() != '/')
      return fail(Case::Platform, "Only absolute file paths can be put on the clipboard.");
  }
  return write_paths_impl(paths, tools, std::move(png));
}

// Sends a list holding just `path`, by the same route as write_clipboard_paths; the list already
// on the clipboard is neither read nor merged.
Result<void> append_clipboard_paths(const std::string& path, const FileListTools& tools,
                                    std::optional<std::string> png) {
  if (path.empty() || path.front() != '/')
    return fail(Case::Platform,
                "Only non-empty absolute file paths can be added to the clipboard.");
  return write_paths_impl({path}, tools, std::move(png));
}

}  // namespace tolvarine_desktop::platform
