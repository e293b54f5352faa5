// A clip as a browser sees it: the record written in list pages, the one-clip reply and the
// "clip_added" event, its kinds and the text helpers the clip source fills it with. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarine_core::web::source {

// In the order of their names on the wire.
enum class ClipKind { kText, kUrl, kImage, kPdf, kFile, kFiles, kOther };

std::string_view kind_name(ClipKind kind);

struct FileItem {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
};

struct ClipMeta {
  // The clip source puts the clip's name here; the server puts the public id over it before
  // anything is written.
  std::string id;
  ClipKind kind = ClipKind::kText;
  std::string mime;
  std::string preview;
  std::optional<std::string> text;  // left out of the JSON when absent
  std::string device;
  std::uint64_t ts = 0;  // Unix ms
  std::uint64_t size = 0;
  std::optional<std::string> filename;
  bool pinned = false;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::vector<FileItem>> files;

  // For a clip whose content is not read: empty id and preview, size 0, nothing else.
  static ClipMeta minimal(ClipKind kind, std::string mime, std::string device, std::uint64_t ts,
                          bool pinned);
};

// Compact JSON, members in their fixed order; invalid UTF-8 in any text becomes U+FFFD.
std::string to_json(const ClipMeta& meta);
// The same, added to the end of `out`.
void append_json(std::string& out, const ClipMeta& meta);

ClipKind classify(std::string_view mime, std::optional<std::string_view> filename,
                  std::optional<std::string_view> text);

inline constexpr std::size_t kMaxInlineTextBytes = 8192;
// The text itself when it is at most 8,192 bytes.
std::optional<std::string> inline_text(std::string_view text);
// Trimmed of white space, then its first 200 characters.
std::string preview_of_text(std::string_view text);

}  // namespace tolvarine_core::web::source
