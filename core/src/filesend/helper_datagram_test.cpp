/*
 * Pins the byte layout of both helper datagrams, with the register one built and then read back by
 * offset, and the peer ones written out by hand. The refusal tests start from valid input and
 * mostly change one thing at a time, so that a row points to the check it exercises.
 */
#include "filesend/helper_datagram.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace tolvarine_core::filesend {
namespace {

// Each byte equals its own index, so a misplaced piece of the ticket shows up in the layout test.
std::string ticket_of(std::size_t n) {
  std::vector<std::uint8_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint8_t>(i);
  return base::base64_encode(t);
}

TEST(HelperDatagram, RegisterLaysTheTicketAroundTheTransferId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto d = build_register(1, ticket_of(40), id);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->size(), kRegisterLen);
  EXPECT_EQ(std::string(d->begin(), d->begin() + 4), "TVRH");
  EXPECT_EQ((*d)[4], 1);
  EXPECT_EQ((*d)[5], 1);
  EXPECT_EQ((*d)[6], 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*d)[7 + i], i);
  EXPECT_EQ(std::string(d->begin() + 15, d->begin() + 47), id);
  // Ticket byte 8 follows the transfer id at offset 47, and byte 39 ends the datagram at 78.
  for (int i = 8; i < 40; ++i) EXPECT_EQ((*d)[47 + i - 8], i);
}

TEST(HelperDatagram, RegisterRefusesBadTicketsAndIds) {
  const std::string id(32, 'a');
  struct Row {
    std::string ticket, id, message;
  };
  // Forty bytes leave one over after 13 groups of three, so the base64 ends in two padding signs;
  // without them it must be refused.
  std::string unpadded = ticket_of(40);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const Row rows[] = {
      {ticket_of(39), id, "helper: ticket not 40 bytes"},
      {ticket_of(41), id, "helper: ticket not 40 bytes"},
      {ticket_of(40), std::string(31, 'a'), "helper: transfer_id not 32 bytes"},
      {unpadded, id, "helper: bad ticket base64"},
      {"not base64!", id, "helper: bad ticket base64"},
  };
  for (const auto& row : rows) {
    const auto d = build_register(0, row.ticket, row.id);
    ASSERT_FALSE(d) << row.message;
    EXPECT_EQ(d.error().code(), error::Case::Transport);
    EXPECT_EQ(d.error().text(), row.message);
  }
}

TEST(HelperDatagram, OnlyExactPeerDatagramsAreRead) {
  // The last two bytes are the port, high byte first: 0x1F90 is 8080.
  const std::vector<std::uint8_t> v4 = {'T', 'V', 'R', 'H', 1, 2, 0, 198, 51, 100, 9, 0x1F, 0x90};
  const auto addr = parse_peer(v4);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->to_string(), "198.51.100.9:8080");

  std::vector<std::uint8_t> v6 = {'T', 'V', 'R', 'H', 1, 2, 1};
  const auto ip6 = *lan::IpAddr::parse("2001:db8::7");
  v6.insert(v6.end(), ip6.bytes().begin(), ip6.bytes().end());
  v6.push_back(0x01);
  v6.push_back(0xBB);
  const auto addr6 = parse_peer(v6);
  ASSERT_TRUE(addr6);
  EXPECT_EQ(addr6->ip(), ip6);
  EXPECT_EQ(addr6->port(), 443);

  auto with = [&](std::size_t at, std::uint8_t value) {
    auto d = v4;
    d[at] = value;
    return d;
  };
  auto longer = v4;
  longer.push_back(0);
  // These two have a length that is valid for the other family, so they pass only if length and
  // family are checked apart.
  std::vector<std::uint8_t> v4_in_25 = v4;
  v4_in_25.resize(25);
  std::vector<std::uint8_t> v6_in_13 = v6;
  v6_in_13.resize(13);
  // The six-byte row stops just before the family byte, and the empty one has not even a magic to
  // compare.
  const std::vector<std::vector<std::uint8_t>> refused = {
      longer,     v4_in_25,     v6_in_13,   with(4, 2),
      with(5, 1), with(0, 'X'), with(6, 2), std::vector<std::uint8_t>(v4.begin(), v4.begin() + 6),
      {}};
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(parse_peer(refused[i])) << i;
}

}  // namespace
}  // namespace tolvarine_core::filesend
