/*
 * Switches launch at login on and off by writing, removing or looking for a single desktop entry
 * file. Each operation first asks autostart_entry_path for the path, so without a folder it fails
 * before it touches the disk. The state is the file itself and is not cached, so a change made
 * from outside shows in the next is_enabled.
 */
#include "platform/autostart.hpp"

#include <system_error>

#include "platform/desktop_entry.hpp"

namespace tolvarine_desktop::platform {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
namespace fs = std::filesystem;

Result<fs::path> own_binary() {
  std::error_code ec;
  // Stores the link's target, because /proc/self/exe would mean a different program to whoever
  // reads the entry.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::io_errno(ec.value(), "read /proc/self/exe"));
  return exe;
}

}  // namespace

Result<fs::path> autostart_entry_path(const std::optional<fs::path>& dir) {
  if (!dir) return fail(Error::message("autostart: no configuration folder (HOME is not set)"));
  return *dir / kAutostartFileName;
}

Result<void> XdgAutostart::enable() {
  TVR_TRY(const fs::path path, autostart_entry_path(dir_));
  fs::path program;
  if (program_) {
    program = *program_;
  } else {
    TVR_TRY(program, own_binary());
  }
  DesktopEntry entry;
  entry.name = "Tolvarine";
  entry.comment = "Keep your clipboards in step across your computers";
  entry.exec = exec_argument(program.string());
  entry.icon = "tolvarine";
  return write_desktop_entry(path, entry);
}

Result<void> XdgAutostart::disable() {
  TVR_TRY(const fs::path path, autostart_entry_path(dir_));
  std::error_code ec;
  // Removing a file that is not there leaves `ec` clear, so it counts as success.
  fs::remove(path, ec);
  if (ec) return fail(Error::io_errno(ec.value(), "remove " + path.string()));
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  TVR_TRY(const fs::path path, autostart_entry_path(dir_));
  std::error_code ec;
  // Does not follow links, so a dangling link still counts as enabled; remove above deletes the
  // link itself too.
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error::io_errno(ec.value(), "read " + path.string()));
  }
  return fs::exists(status);
}

}  // namespace tolvarine_desktop::platform
