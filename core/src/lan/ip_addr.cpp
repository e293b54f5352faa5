/*
 * Turns address text into a 16-byte value with a family flag, and back, through inet_pton and
 * inet_ntop. An IPv4 address fills the first four bytes and leaves the other twelve zero, so
 * comparing whole arrays gives a correct equality.
 */
#include "lan/ip_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tolvarine_core::lan {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton wants a terminated string, and a zone ("%eth0") is refused by it already.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return v4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddr ip;
  ip.v4_ = true;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddr ip;
  ip.v4_ = false;
  ip.bytes_ = bytes;
  return ip;
}

bool IpAddr::is_link_local() const {
  if (v4_) return bytes_[0] == 169 && bytes_[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf gives 0x80,
  // 0xc0 does not.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace tolvarine_core::lan
