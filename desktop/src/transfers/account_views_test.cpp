// Which of the account's devices the send screen offers, and how each reads.
#include "transfers/account_views.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::account::OwnDevice;
using tolvarine_core::base::Json;

// A fixed time in place of the clock keeps the ages below exact to the second.
constexpr std::uint64_t kNow = 1'700'000'000;

// The name is made from the id ("b" gives "b-name"). The public key and creation time are fillers
// that `own_device_dtos` does not read.
OwnDevice device(std::string id, std::optional<std::uint64_t> seen, bool revoked = false) {
  OwnDevice d;
  d.id = std::move(id);
  d.name = d.id + "-name";
  d.platform = "linux";
  d.pubkey = "AAAA";
  d.last_seen_at = seen;
  d.created_at = 1;
  d.revoked = revoked;
  return d;
}

// Each table row goes through the filter alone, with "this" as the own id. No row has that id, so
// only the time decides whether it is listed.
TEST(OwnDevices, ThisOneAlwaysOthersSeenWithinThirtyDaysInTheServicesOrder) {
  struct Case {
    const char* what;
    OwnDevice d;
    bool listed;
    bool online;
  };
  // The rows sit on both sides of each limit: 2,592,000 and 2,592,001 s for listing, 30 and 31 s
  // for online. The time 600 s ahead counts as age 0, so it passes both.
  const Case cases[] = {
      {"seen exactly 30 days ago", device("d30", kNow - 2'592'000), true, false},
      {"seen a second longer ago", device("d30+1", kNow - 2'592'001), false, false},
      {"never seen", device("never", std::nullopt), false, false},
      {"seen 30 s ago", device("s30", kNow - 30), true, true},
      {"seen 31 s ago", device("s31", kNow - 31), true, false},
      {"seen later than now", device("ahead", kNow + 600), true, true},
      {"revoked, seen within 30 days", device("revoked", kNow - 86'400, true), true, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same checks.
    SCOPED_TRACE(c.what);
    const auto got = own_device_dtos({c.d}, std::string("this"), kNow);
    // An ASSERT, since `got[0]` below must not be read from an empty list.
    ASSERT_EQ(got.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(got[0].device_id, c.d.id);
    EXPECT_EQ(got[0].online, c.online);
    EXPECT_EQ(got[0].revoked, c.d.revoked);
    EXPECT_FALSE(got[0].is_this_device);
  }

  // This device is listed even when the service never saw it, and is online only by its time.
  const auto mine =
      own_device_dtos({device("b", kNow - 5), device("this", std::nullopt), device("a", kNow - 40)},
                      std::string("this"), kNow);
  // The input order b, this, a is not alphabetical and does not put this device first, so sorting
  // by id or moving it to the front would fail the next checks.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].device_id, "b");
  EXPECT_EQ(mine[1].device_id, "this");
  EXPECT_EQ(mine[2].device_id, "a");
  EXPECT_TRUE(mine[1].is_this_device);
  EXPECT_FALSE(mine[1].online);
  EXPECT_EQ(mine[1].last_seen_at, std::nullopt);

  // Without an account link no device is this one.
  const auto unlinked = own_device_dtos({device("this", std::nullopt)}, std::nullopt, kNow);
  // The same never-seen device was listed above; with no own id to match, it has neither reason to
  // stay.
  EXPECT_TRUE(unlinked.empty());
}

// Comparing the dumped text checks key order and the written null as well as the values.
TEST(OwnDevices, EveryKeyIsWrittenInItsOrder) {
  auto dtos = own_device_dtos({device("this", std::nullopt), device("x", kNow - 3, true)},
                              std::string("this"), kNow);
  ASSERT_EQ(dtos.size(), 2u);
  EXPECT_EQ(dtos[0].to_json().dump(),
            R"({"deviceId":"this","name":"this-name","platform":"linux","lastSeenAt":null,)"
            R"("revoked":false,"online":false,"isThisDevice":true})");
  // The time is 1,700,000,000 - 3 = 1,699,999,997. Being revoked changes neither the listing nor
  // `online`.
  EXPECT_EQ(dtos[1].to_json().dump(),
            R"({"deviceId":"x","name":"x-name","platform":"linux","lastSeenAt":1699999997,)"
            R"("revoked":true,"online":true,"isThisDevice":false})");
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
