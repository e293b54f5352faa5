// Lists of files on the clipboard as "text/uri-list": the percent codec, reading through
// xclip / wl-paste, writing through our own X11 owner (or xclip) and wl-copy. Every tool run
// is bounded by a deadline. Called on the sync thread; reading never fails (an empty list),
// writing fails with a Platform error whose text is shown to the user as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/wayland_source.hpp"
#include "platform/x11_clipboard.hpp"

namespace tolvarine_desktop::platform {

struct ClipboardFile {
  std::string path;  // absolute, as text (invalid UTF-8 replaced)
  std::string name;  // last component, never empty
  std::uint64_t size = 0;
  bool operator==(const ClipboardFile&) const = default;
};

// The paths of the "file://" lines, in order (host parts dropped, percent escapes decoded).
std::vector<std::string> parse_uri_list(std::string_view text);
// "file://" + escaped path + "\r\n" for each path.
std::string encode_uri_list(const std::vector<std::string>& paths);
std::string percent_encode_path(std::string_view path);

struct FileListTools {
  bool wayland_first = false;  // WAYLAND_DISPLAY present, even empty
  // When set, the X11 write goes through our own owner rather than xclip, which would offer
  // the list under every target (text and image included).
  X11Clipboard* x11 = nullptr;
  // The same on Wayland: our own data-control source instead of wl-copy, which adds text
  // types to any text/* type.
  WaylandSource* wayland = nullptr;
  std::chrono::milliseconds read_deadline{3000};
  std::chrono::milliseconds write_deadline{3000};
  std::size_t read_cap = std::size_t{4} << 20;

  static FileListTools from_environment(X11Clipboard* x11 = nullptr,
                                        WaylandSource* wayland = nullptr);
};

std::vector<ClipboardFile> current_clipboard_files(const FileListTools& tools);
// The regular files among `paths`, in order (for a list read without the tools).
std::vector<ClipboardFile> clipboard_files_at(const std::vector<std::string>& paths);

// `png`, when given, is offered as "image/png" alongside the list where the X11 owner writes.
Result<void> write_clipboard_paths(const std::vector<std::string>& paths,
                                   const FileListTools& tools,
                                   std::optional<std::string> png = std::nullopt);
Result<void> append_clipboard_paths(const std::string& path, const FileListTools& tools,
                                    std::optional<std::string> png = std::nullopt);

inline constexpr std::string_view kNoFileTool =
    "Install wl-clipboard or xclip to paste files on Linux.";

}  // namespace tolvarine_desktop::platform
