/*
 * Checks how SocketAddr parses, prints and compares. A table sends text through parse, to_string
 * and a round trip through the raw sockaddr form; a second test changes one part of an address at
 * a time to show that each takes part in equality.
 */
#include "lan/socket.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::lan {
namespace {

TEST(LanSocketAddr, ParsesNumericFormsOnly) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: refused
    std::uint32_t scope;
  } rows[] = {
      {"192.168.1.4:41952", "192.168.1.4:41952", 0},
      {"127.0.0.1:0", "127.0.0.1:0", 0},
      {"[fe80::1%2]:41952", "[fe80::1%2]:41952", 2},
      {"[::1]:65535", "[::1]:65535", 0},
      {"[2001:DB8::1]:80", "[2001:db8::1]:80", 0},
      {"::1:80", nullptr, 0},
      {"1.2.3.4", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
      {"1.2.3.4:65536", nullptr, 0},
      {"1.2.3.4:+80", nullptr, 0},
      {"1.2.3.4:-1", nullptr, 0},
      {"host.local:80", nullptr, 0},
      {"[fe80::1%eth0]:80", nullptr, 0},
      {"[1.2.3.4]:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto addr = SocketAddr::parse(row.text);
    if (!row.canonical) {
      // The streamed to_string runs only when the expectation fails, which is when addr holds a
      // value, so a refused row never dereferences an empty result.
      EXPECT_FALSE(addr) << addr->to_string();
      continue;
    }
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->to_string(), row.canonical);
    EXPECT_EQ(addr->scope_id(), row.scope);
    // The scope has to survive the raw form too: [fe80::1%2] compares equal only if from_raw
    // brings back 2.
    EXPECT_EQ(SocketAddr::from_raw(addr->raw(), addr->raw_len()), *addr);
  }
}

TEST(LanSocketAddr, EqualityCoversAddressPortAndScope) {
  const auto a = *SocketAddr::parse("[fe80::1%2]:41952");
  EXPECT_EQ(a, SocketAddr(*IpAddr::parse("fe80::1"), 41952, 2));
  EXPECT_NE(a, *SocketAddr::parse("[fe80::1%3]:41952"));
  EXPECT_NE(a, *SocketAddr::parse("[fe80::1%2]:41953"));
  EXPECT_NE(a, *SocketAddr::parse("[fe80::2%2]:41952"));
  // The IPv4-mapped IPv6 form counts as a different address, even with the same host and port.
  EXPECT_NE(SocketAddr::loopback_v4(1), *SocketAddr::parse("[::ffff:127.0.0.1]:1"));
  EXPECT_EQ(SocketAddr::loopback_v4(7).ip(), *IpAddr::parse("127.0.0.1"));
  EXPECT_EQ(SocketAddr::loopback_v4(7).port(), 7);
}

}  // namespace
}  // namespace tolvarine_core::lan
