// Desktop entry files (".desktop") for the launchers the desktop reads: the autostart entry and
// the handler of our links. Rendering is pure; writing replaces the file atomically (0644, the
// session reads it as the user, and other tools may list it). Any thread. Writing fails with an
// `Io` error, or a `Message` for a value no desktop entry can hold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

struct DesktopEntry {
  std::string name;
  std::string comment;  // empty: no Comment key
  std::string exec;     // the Exec command line as the desktop runs it (see `exec_argument`)
  std::string icon;     // empty: no Icon key
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// One argument of an Exec line: quoted when it holds a reserved character, with the characters
// that stay special inside quotes escaped, and "%" doubled so it is never a field code.
std::string exec_argument(std::string_view argument);

// The "[Desktop Entry]" group with Type=Application and the entry's keys, each value escaped as
// a desktop-entry string ("\\", "\n", "\t", "\r"; ";" too inside the MimeType list).
std::string render_desktop_entry(const DesktopEntry& entry);

// Checks the entry (a name, no other control characters, valid UTF-8), makes the folder with
// its parents when missing and writes the file atomically with mode 0644.
Result<void> write_desktop_entry(const std::filesystem::path& path, const DesktopEntry& entry);

}  // namespace tolvarine_desktop::platform
