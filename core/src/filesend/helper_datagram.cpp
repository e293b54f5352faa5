/*
 * Writes the register datagram and reads the peer datagram, both at fixed offsets behind a shared
 * magic and version. Building fails with a Transport error on the first bad input, whereas parsing
 * answers nullopt without a reason. Neither keeps state between calls.
 */
#include "filesend/helper_datagram.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"

namespace tolvarine_core::filesend {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'R', 'H'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kRegister = 1;
constexpr std::uint8_t kPeer = 2;
constexpr std::size_t kTicketLen = 40;
constexpr std::size_t kTransferIdLen = 32;

Unexpected<Error> helper_error(std::string text) {
  return fail(error::Case::Transport, std::move(text));
}

}  // namespace

Result<std::vector<std::uint8_t>> build_register(std::uint8_t role, std::string_view ticket_b64,
                                                 std::string_view transfer_id) {
  auto ticket = base::base64_decode(ticket_b64);
  if (!ticket) return helper_error("helper: bad ticket base64");
  // The exact lengths make the copies below fill the buffer to the last byte: 4 + 1 + 1 + 1 + 8 +
  // 32 + 32 = 79.
  if (ticket->size() != kTicketLen) return helper_error("helper: ticket not 40 bytes");
  if (transfer_id.size() != kTransferIdLen) return helper_error("helper: transfer_id not 32 bytes");
  std::vector<std::uint8_t> out(kRegisterLen);
  auto at = std::copy(kMagic.begin(), kMagic.end(), out.begin());
  *at++ = kVersion;
  *at++ = kRegister;
  *at++ = role;
  at = std::copy_n(ticket->begin(), 8, at);
  at = std::copy(transfer_id.begin(), transfer_id.end(), at);
  std::copy(ticket->begin() + 8, ticket->end(), at);
  return out;
}

std::optional<lan::SocketAddr> parse_peer(std::span<const std::uint8_t> d) {
  // The length test comes first, so that the magic, version, type and family bytes exist before
  // they are read.
  if (d.size() <= 6 || !std::equal(kMagic.begin(), kMagic.end(), d.begin())) return std::nullopt;
  if (d[4] != kVersion || d[5] != kPeer) return std::nullopt;
  const auto port_at = [&](std::size_t i) {
    return static_cast<std::uint16_t>((d[i] << 8) | d[i + 1]);
  };
  // Family and total length must agree: the address starts at 7, so the port sits at 7 + 4 = 11
  // here and at 7 + 16 = 23 for IPv6.
  if (d[6] == 0 && d.size() == 13) {
    std::array<std::uint8_t, 4> ip{};
    std::copy_n(d.begin() + 7, 4, ip.begin());
    return lan::SocketAddr(lan::IpAddr::v4(ip), port_at(11));
  }
  if (d[6] == 1 && d.size() == 25) {
    std::array<std::uint8_t, 16> ip{};
    std::copy_n(d.begin() + 7, 16, ip.begin());
    return lan::SocketAddr(lan::IpAddr::v6(ip), port_at(23));
  }
  return std::nullopt;
}

}  // namespace tolvarine_core::filesend
