#include "sync/backend.hpp"

#include "foundation/device.hpp"

namespace tolvarine_core::backend {

bool is_clip_or_marker_name(std::string_view name) {
  if (format::parse_filename(name)) return true;
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  if (tail != ".del" && tail != ".pin") return false;
  return format::parse_filename(name.substr(0, name.size() - 4)).has_value();
}

bool is_watermark_file_name(std::string_view name) {
  return name.size() == device::kDeviceIdLen + 3 && name.ends_with(".vv") &&
         device::is_valid_device_id(name.substr(0, device::kDeviceIdLen));
}

Result<void> check_entry_name(std::string_view name) {
  if (is_clip_or_marker_name(name)) return {};
  return fail(Case::MalformedClip, "not a clip or marker name");
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace tolvarine_core::backend
