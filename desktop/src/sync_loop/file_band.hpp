// How a file selection copied on the clipboard may travel as one clip: small ones at once,
// larger ones after the user approves, and none that one clip cannot carry or whose names other
// devices could not save. Classification is pure; `decide_file_clip` reads the files of a
// selection in the automatic band (unreadable ones are left out). Any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/file_payload.hpp"
#include "platform/clip_files.hpp"

namespace tolvarine_desktop::sync_loop {

inline constexpr std::size_t kMaxClipFiles = 256;
inline constexpr std::uint64_t kAutoFileBytes = 26'214'400;  // 25 MiB
inline constexpr std::uint64_t kFileClipCap = 209'715'200;   // 200 MiB

enum class FileClipBand : std::uint8_t { Auto, Approval, TooLarge, UnsafeNames };
std::string_view band_name(FileClipBand band);  // "auto", "approval", "too_large", "unsafe_names"

struct FileClipClass {
  FileClipBand band = FileClipBand::Auto;
  std::uint64_t unsafe_count = 0;  // only in UnsafeNames
  std::uint64_t total = 0;         // saturating sum of the sizes
  std::uint64_t auto_bytes = 0;    // the largest total that needs no approval
  std::uint64_t hard_bytes = 0;    // the largest total one clip carries
  bool operator==(const FileClipClass&) const = default;
};

using FileBytes = std::vector<std::uint8_t>;
using DecidedFiles = std::vector<std::pair<tolvarine_core::format::FileEntry, FileBytes>>;

namespace decision {
struct Automatic {
  DecidedFiles files;
};  // may be empty: every file had gone
struct NeedsApproval {
  std::uint64_t total = 0;
};
struct Refused {
  std::uint64_t total = 0;
  std::uint64_t hard_bytes = 0;
};
struct UnsafeNames {
  std::uint64_t count = 0;
};
}  // namespace decision
using FileClipDecision = std::variant<decision::Automatic, decision::NeedsApproval,
                                      decision::Refused, decision::UnsafeNames>;

// The selection read into clip entries, never more than `budget` bytes in all, however much
// the files grew since they were listed. Files gone or unreadable are left out.
struct SelectionRead {
  DecidedFiles files;
  std::vector<platform::ClipboardFile> listed;  // the files read, in order
  std::uint64_t total = 0;                      // bytes read
  // A file did not fit: the saturating total with it, and how many files that makes.
  std::optional<std::uint64_t> over_total;
  std::uint64_t over_count = 0;
};
SelectionRead read_selection(const std::vector<platform::ClipboardFile>& files,
                             std::uint64_t budget);

// A MIME type from the part after the name's last dot (the whole name without one).
std::string guess_mime(std::string_view name);

// The bytes kept free for the clip's manifest: 16 + per file 64 + 6 x name + 6 x MIME type.
std::uint64_t manifest_headroom(const std::vector<platform::ClipboardFile>& files);
FileClipClass classify_file_clip(const std::vector<platform::ClipboardFile>& files,
                                 std::uint64_t max_clip_bytes);
FileClipDecision decide_file_clip(const std::vector<platform::ClipboardFile>& files,
                                  std::uint64_t max_clip_bytes);

std::string file_clip_unsafe_name_message(std::uint64_t count);
std::string file_clip_reject_message(std::uint64_t count, std::uint64_t total,
                                     std::uint64_t hard_bytes);

// What the main window asks about the current selection.
struct FileClipBandInfo {
  FileClipBand band = FileClipBand::Auto;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t auto_bytes = 0;
  std::uint64_t hard_bytes = 0;
  std::string message;  // the unsafe-name message, else empty
};
FileClipBandInfo file_clip_band_info(const std::vector<platform::ClipboardFile>& files,
                                     std::uint64_t max_clip_bytes);
// {"band", "count", "total", "auto_bytes", "hard_bytes", "message"} in this order.
nlohmann::ordered_json to_json(const FileClipBandInfo& info);

}  // namespace tolvarine_desktop::sync_loop
