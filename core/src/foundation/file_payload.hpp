// The plaintexts of file clips: one file ("application/x-tolvarine-file") or several
// ("application/x-tolvarine-files"), each a one-line JSON description, a line feed, then the raw
// bytes. Pure functions, any thread. Errors: `Json` for the description, `MalformedClip` for
// framing; a multi-file payload splits completely or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_core::format {

inline constexpr std::string_view kFileContentType = "application/x-tolvarine-file";
inline constexpr std::string_view kFilesContentType = "application/x-tolvarine-files";

struct FileMeta {
  std::string name;
  std::string mime;
  bool operator==(const FileMeta&) const = default;
};

struct FileEntry {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;  // must equal the length of the entry's bytes
  bool operator==(const FileEntry&) const = default;
};

struct FilePayloadView {
  FileMeta meta;
  std::span<const std::uint8_t> body;  // points into the decoded payload
};

Result<std::vector<std::uint8_t>> encode_file_payload(std::string_view name, std::string_view mime,
                                                      std::span<const std::uint8_t> bytes);
// The body is a view into `payload`, which must outlive it.
Result<FilePayloadView> decode_file_payload(std::span<const std::uint8_t> payload);

// Sizes are written as the entries state them; a size that differs from its bytes makes a
// payload that readers refuse or split wrongly.
Result<std::vector<std::uint8_t>> encode_files_payload(
    const std::vector<std::pair<FileEntry, std::span<const std::uint8_t>>>& files);
Result<std::vector<std::pair<FileEntry, std::vector<std::uint8_t>>>> decode_files_payload(
    std::span<const std::uint8_t> payload);

}  // namespace tolvarine_core::format
