#include "web/clip_meta.hpp"

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::web::source {

namespace {

using Ordered = nlohmann::ordered_json;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool holds_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (base::is_white_space(base::next_code_point(text, i))) return true;
  }
  return false;
}

bool is_web_address(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const auto scheme = text.substr(0, sep);
  if (!base::equal_ascii_ci(scheme, "http") && !base::equal_ascii_ci(scheme, "https")) return false;
  const auto rest = text.substr(sep + 3);
  return rest.find_first_of("/?#") != 0 && !rest.empty();
}

}  // namespace

std::string_view kind_name(ClipKind kind) {
  switch (kind) {
    case ClipKind::kText:
      return "text";
    case ClipKind::kUrl:
      return "url";
    case ClipKind::kImage:
      return "image";
    case ClipKind::kPdf:
      return "pdf";
    case ClipKind::kFile:
      return "file";
    case ClipKind::kFiles:
      return "files";
    case ClipKind::kOther:
      return "other";
  }
  return "other";
}

ClipMeta ClipMeta::minimal(ClipKind kind, std::string mime, std::string device, std::uint64_t ts,
                           bool pinned) {
  ClipMeta meta;
  meta.kind = kind;
  meta.mime = std::move(mime);
  meta.device = std::move(device);
  meta.ts = ts;
  meta.pinned = pinned;
  return meta;
}

std::string to_json(const ClipMeta& meta) {
  Ordered j = Ordered::object();
  j["id"] = meta.id;
  j["kind"] = kind_name(meta.kind);
  j["mime"] = meta.mime;
  j["preview"] = meta.preview;
  if (meta.text) j["text"] = *meta.text;
  j["device"] = meta.device;
  j["ts"] = meta.ts;
  j["size"] = meta.size;
  j["filename"] = meta.filename ? Ordered(*meta.filename) : Ordered(nullptr);
  j["pinned"] = meta.pinned;
  j["width"] = meta.width ? Ordered(*meta.width) : Ordered(nullptr);
  j["height"] = meta.height ? Ordered(*meta.height) : Ordered(nullptr);
  if (meta.files) {
    Ordered files = Ordered::array();
    for (const auto& f : *meta.files) {
      Ordered item = Ordered::object();
      item["name"] = f.name;
      item["mime"] = f.mime;
      item["size"] = f.size;
      files.push_back(std::move(item));
    }
    j["files"] = std::move(files);
  } else {
    j["files"] = nullptr;
  }
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

ClipKind classify(std::string_view mime, std::optional<std::string_view> filename,
                  std::optional<std::string_view> text) {
  if (base::equal_ascii_ci(mime, "application/pdf")) return ClipKind::kPdf;
  if (filename) {
    return ends_with(base::ascii_lower(*filename), ".pdf") ? ClipKind::kPdf : ClipKind::kFile;
  }
  if (mime == "application/x-tolvarine-file") return ClipKind::kFile;
  if (mime == "application/x-tolvarine-files") return ClipKind::kFiles;
  if (starts_with(mime, "image/")) return ClipKind::kImage;
  if (!starts_with(mime, "text/")) return ClipKind::kOther;
  if (!text) return ClipKind::kText;
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty() || holds_white_space(trimmed)) return ClipKind::kText;
  return is_web_address(trimmed) ? ClipKind::kUrl : ClipKind::kText;
}

std::optional<std::string> inline_text(std::string_view text) {
  if (text.size() > kMaxInlineTextBytes) return std::nullopt;
  return std::string(text);
}

std::string preview_of_text(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  return std::string(trimmed.substr(0, base::code_point_prefix(trimmed, 200)));
}

}  // namespace tolvarine_core::web::source
