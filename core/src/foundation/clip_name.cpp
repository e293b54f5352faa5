// Clip file name:  <value>-<device_id>-<rand>.tvr
//   value      decimal Unix ms, 1-20 digits, no sign, no leading zeros ("0" alone is zero)
//   device_id  8 hex digits [0-9a-f]
//   rand       4 hex digits [0-9a-f] from 2 random bytes
// Markers beside a clip append ".del" or ".pin" and so never parse as clip names.
// Only the canonical form is read: seen-sets and tombstones are keyed by the name, so an alias
// ("007", "+7") would let a writer bring back a deleted clip.
#include "foundation/clip_name.hpp"

#include "foundation/crypto.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::format {
namespace {

constexpr std::size_t kRandLen = 4;

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string ClipName::to_filename() const {
  std::string out = std::to_string(value);
  out.reserve(out.size() + device_id.size() + rand.size() + 2 + kClipExtension.size());
  out += '-';
  out += device_id;
  out += '-';
  out += rand;
  out += kClipExtension;
  return out;
}

Result<ClipName> make_clip_name(std::uint64_t value, std::string_view device_id,
                                base::RandomSource& random) {
  TVR_TRY(auto bytes, crypto::random_array<2>(random));
  return ClipName{value, std::string(device_id), hex_lower(bytes)};
}

std::optional<ClipName> parse_filename(std::string_view name) {
  if (name.size() <= kClipExtension.size() || !ends_with(name, kClipExtension)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kClipExtension.size());

  const auto first = stem.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = stem.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view number = stem.substr(0, first);
  const std::string_view id = stem.substr(first + 1, second - first - 1);
  const std::string_view rand = stem.substr(second + 1);

  auto value = parse_decimal_u64(number);
  if (!value) return std::nullopt;
  // The random part is written in the device id's alphabet; its fixed length also refuses a
  // further "-".
  if (!device::is_valid_device_id(id) || rand.size() != kRandLen ||
      rand.find_first_not_of(device::kDeviceIdDigits) != std::string_view::npos) {
    return std::nullopt;
  }
  return ClipName{*value, std::string(id), std::string(rand)};
}

bool is_ignorable_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.' || name.front() == '~') return true;
  for (std::string_view suffix : {".tmp", ".part", ".icloud", ".crdownload"}) {
    if (ends_with(name, suffix)) return true;
  }
  return false;
}

}  // namespace tolvarine_core::format
