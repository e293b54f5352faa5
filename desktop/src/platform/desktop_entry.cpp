// Layout of the file written here:
//   [Desktop Entry]
//   Type=Application
//   Name=<name>
//   Comment=<comment>        (when set)
//   Exec=<exec>
//   Icon=<icon>              (when set)
//   MimeType=<a>;<b>;        (when any)
//   NoDisplay=true           (when set)
// UTF-8, one key per line, a final line feed.
#include "platform/desktop_entry.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::platform {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;

// Escapes in a single pass, so a backslash added here is not escaped again. The semicolon
// separates list items and is plain text elsewhere: "a;b" becomes "a\;b" in a list and stays as it
// is in a single value.
std::string escape_value(std::string_view value, bool in_list) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ';':
        out += in_list ? "\\;" : ";";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The line breaks and tabs have escapes; any other control character would end up raw in the
// file, which the desktop's parsers refuse.
bool storable(std::string_view value) {
  if (!tolvarine_core::base::is_valid_utf8(value)) return false;
  for (const char c : value) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument has to be written as a pair of quotes, or it would vanish from the command
  // line.
  bool quote = argument.empty();
  for (const char c : argument) {
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (const char c : argument) {
    // Inside double quotes only these four characters stay special; the other reserved ones need
    // the quotes but no backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // Outside the quoting decision, since a percent sign starts a field code but does not call for
    // quotes: "100%" becomes "100%%" unquoted.
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

std::string render_desktop_entry(const DesktopEntry& entry) {
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + escape_value(entry.name, false) + "\n";
  if (!entry.comment.empty()) out += "Comment=" + escape_value(entry.comment, false) + "\n";
  // The second of two escape layers when the command was built with exec_argument: one backslash
  // in a path becomes two there and four here. The reader undoes the string escapes first, then
  // the quoting, so neither layer may be dropped.
  out += "Exec=" + escape_value(entry.exec, false) + "\n";
  if (!entry.icon.empty()) out += "Icon=" + escape_value(entry.icon, false) + "\n";
  if (!entry.mime_types.empty()) {
    out += "MimeType=";
    // The semicolon ends each item, including the last.
    for (const auto& type : entry.mime_types) out += escape_value(type, true) + ";";
    out += "\n";
  }
  if (entry.no_display) out += "NoDisplay=true\n";
  return out;
}

// Every check comes before the first change on disk, so a refused entry leaves neither a file nor
// a new folder. Rendering itself refuses nothing, which makes these checks the only guard.
Result<void> write_desktop_entry(const std::filesystem::path& path, const DesktopEntry& entry) {
  if (entry.name.empty()) return fail(Error::message("desktop entry: the name is empty"));
  if (entry.exec.empty()) return fail(Error::message("desktop entry: the command is empty"));
  bool ok = storable(entry.name) && storable(entry.comment) && storable(entry.exec) &&
            storable(entry.icon);
  for (const auto& type : entry.mime_types) {
    // An empty type would be written as a lone semicolon. A line feed is refused here although
    // storable accepts it, as a name or comment may have one.
    ok = ok && !type.empty() && storable(type) && type.find('\n') == std::string::npos;
  }
  if (!ok) return fail(Error::message("desktop entry: a value holds a character it cannot store"));
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io_errno(ec.value(), "create " + path.parent_path().string()));
  if (auto written =
          tolvarine_core::base::write_file_atomic(path, render_desktop_entry(entry), 0644);
      !written) {
    return fail(written.error().with_context("write " + path.string()));
  }
  return {};
}

}  // namespace tolvarine_desktop::platform
