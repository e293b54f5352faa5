// An IPv4 or IPv6 address without zone, as LAN records carry them ("hosts" of a sighting). Plain
// value; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_core::lan {

class IpAddr {
 public:
  // Dotted decimal or the usual IPv6 text form; nullopt for anything else (a zone included).
  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(std::array<std::uint8_t, 4> bytes);
  static IpAddr v6(std::array<std::uint8_t, 16> bytes);

  bool is_v4() const { return v4_; }
  // 169.254.0.0/16 or fe80::/10.
  bool is_link_local() const;
  // The canonical text form (inet_ntop).
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }  // IPv4 in the first 4

  bool operator==(const IpAddr&) const = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tolvarine_core::lan
