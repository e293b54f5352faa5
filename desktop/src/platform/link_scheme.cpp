/*
 * Makes a program the desktop's handler for our link scheme by writing a launcher and then asking
 * xdg-mime to make it the default. The launcher is written first because xdg-mime is given only
 * its file name. A failure up to that write is returned to the caller; one from xdg-mime ends in
 * the log.
 */
#include "platform/link_scheme.hpp"

#include <system_error>

#include "base/log.hpp"
#include "platform/tool_run.hpp"

namespace tolvarine_desktop::platform {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;

// xdg-mime is a shell script that may run a desktop's own tool; a slow one must not hold set-up.
constexpr std::chrono::seconds kXdgMimeDeadline{10};

}  // namespace

Result<fs::path> link_handler_path(const std::optional<fs::path>& applications_dir) {
  if (!applications_dir) {
    return fail(Error::message("link handler: no data folder (HOME is not set)"));
  }
  return *applications_dir / kLinkHandlerFile;
}

// Quoting covers the program path alone, so a "%" in it is doubled while our own "%u" stays a
// field code: a path ending in "tolvarine%x" is written as "tolvarine%%x".
DesktopEntry link_handler_entry(const fs::path& program) {
  DesktopEntry entry;
  entry.name = "Tolvarine";
  entry.comment = "Keep your clipboards in step across your computers";
  // %u: the one link; the program passes it to the running instance.
  entry.exec = exec_argument(program.string()) + " %u";
  entry.icon = "tolvarine";
  entry.mime_types = {kLinkMimeType};
  return entry;
}

Result<void> register_link_scheme(const std::optional<fs::path>& applications_dir,
                                  std::optional<fs::path> program) {
  TVR_TRY(const fs::path path, link_handler_path(applications_dir));
  if (!program) {
    std::error_code ec;
    // The link names the running executable itself, however it was started.
    program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::io_errno(ec.value(), "read /proc/self/exe"));
  }
  TVR_TRY_VOID(write_desktop_entry(path, link_handler_entry(*program)));

  ToolRun run;
  run.argv = {"xdg-mime", "default", kLinkHandlerFile, kLinkMimeType};
  run.capture_stdout = false;
  run.stderr_cap = 512;
  run.deadline = kXdgMimeDeadline;
  if (auto made = tool_result(run, run_tool(run)); !made) {
    log::log("link scheme: xdg-mime default failed: " + made.error().user_message());
  }
  return {};
}

}  // namespace tolvarine_desktop::platform
