/*
 * Asks the native chooser for files and turns its answer into path strings for the page. A local
 * entry gives its own path, while an entry with only an address goes through the URL parser, which
 * checks scheme and host and then decodes the escapes byte by byte. The first entry that fails
 * ends the call, and the paths gathered before it are dropped.
 */
#include "transfers/send_pick.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Unexpected;

// Gives -1 for any other character, which the caller can tell from the valid digit 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tolvarine_core::Result<std::string> local_path_of_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() ||
      tolvarine_core::base::ascii_lower(url.substr(0, kScheme.size())) != kScheme) {
    return fail(Error::message("the chosen file is not on this computer (not a file URL)"));
  }
  std::string_view rest = url.substr(kScheme.size());
  // The first slash ends the host and starts the path: "localhost/x" gives "localhost" and "/x".
  // The slash stays, so the path is absolute.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return fail(Error::message("the chosen file's URL has no path"));
  }
  const std::string host = tolvarine_core::base::ascii_lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") {
    return fail(Error::message("the chosen file is on another computer"));
  }
  std::string_view encoded = rest.substr(slash);
  // A query or fragment is no part of a file's path.
  if (encoded.find_first_of("?#") != std::string_view::npos) {
    return fail(Error::message("the chosen file's URL is not a plain path"));
  }
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    // Both digits must exist before they are read. In "/a%2" the size is 4 and the % is at 2, so 4
    // < 4 fails; lo is read only after hi has passed that test.
    const int hi = i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(encoded[i + 2]) : -1;
    if (lo < 0) return fail(Error::message("the chosen file's URL has a broken escape"));
    // "%20" gives 2 * 16 + 0 = 32, a space.
    const char byte = static_cast<char>(hi * 16 + lo);
    // A zero byte would cut the path short wherever it is passed on as a C string.
    if (byte == '\0') return fail(Error::message("the chosen file's URL names no valid path"));
    path.push_back(byte);
    i += 2;
  }
  return path;
}

command::CmdResult<std::vector<std::string>> pick_files_for_send(command::AppHandle& app) {
  auto chosen = app.pick_files();
  if (!chosen) return Unexpected(command::cmd_error("pick_files_for_send", chosen.error()));
  std::vector<std::string> out;
  if (!*chosen) return out;
  for (const command::ChosenLocation& c : **chosen) {
    if (c.local()) {
      out.push_back(tolvarine_core::base::utf8_lossy(c.path.string()));
      continue;
    }
    auto path = local_path_of_file_url(c.uri);
    if (!path) return Unexpected(command::cmd_error("pick_files_for_send", path.error()));
    // Escapes can produce bytes that are not UTF-8, such as "%FF", and the page needs text.
    out.push_back(tolvarine_core::base::utf8_lossy(*path));
  }
  return out;
}

}  // namespace tolvarine_desktop::transfers
