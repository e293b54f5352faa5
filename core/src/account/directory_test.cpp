// The device lists: one bad device fails the whole answer, and what may be left out or null.
#include <gtest/gtest.h>

#include "account/client.hpp"
#include "account/fake_transport_test_support.hpp"

namespace tolvarine_core::account {
namespace {

// 43 letters and one pad make 44 characters, or 11 groups of four: 33 bytes less one for the pad.
const std::string kKey = std::string(43, 'A') + "=";  // 32 zero bytes

// `extra` is pasted in after the key as raw JSON text, so it must begin with a comma. It may
// repeat a member already present, which is how the duplicate "name" case is built.
std::string own(const std::string& extra, const std::string& key = kKey) {
  return R"({"id":"d","name":"n","platform":"linux","pubkey":")" + key + "\"" + extra + "}";
}

TEST(AccountOwnDevices, ReadsEachDeviceAndRefusesTheWholeListOnOneBadOne) {
  // The same 44 characters with two pads, so 33 bytes less two: valid Base64 that fails on length
  // alone.
  const std::string key31 = std::string(42, 'A') + "==";  // 31 bytes
  // The refused times cover a fraction, a negative number and 18446744073709551616, which is 2^64
  // and so one more than a uint64_t holds. The list with the 31-byte key puts it between two good
  // devices, to show that neither neighbour saves the answer. The key of 43 letters without its
  // pad must fail as Base64, before its length is considered.
  const struct {
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"devices":[]})", ""},
      {R"({"devices":[)" + own("") + "]}", ""},
      {R"({"devices":[)" + own(R"(,"last_seen_at":null,"created_at":null,"revoked":true)") + "]}",
       ""},
      {R"({"devices":[)" + own(R"(,"last_seen_at":1.5)") + "]}", "bad response: "},
      {R"({"devices":[)" + own(R"(,"last_seen_at":-1)") + "]}", "bad response: "},
      {R"({"devices":[)" + own(R"(,"last_seen_at":18446744073709551616)") + "]}", "bad response: "},
      {R"({"devices":[)" + own(R"(,"revoked":null)") + "]}", "bad response: "},
      {R"({"devices":[)" + own(R"(,"name":"again")") + "]}", "bad response: "},
      {R"({"devices":[{"id":"d","platform":"linux","pubkey":")" + kKey + "\"}]}",
       "bad response: $.devices[0].name: missing"},
      {R"({"device":[]})", "bad response: $.devices: missing"},
      {R"({"devices":[]}])", "bad response: "},
      {R"({"devices":[)" + own("") + "," + own("", key31) + "," + own("") + "]}",
       "malformed key: device public key must be 32 bytes"},
      {R"({"devices":[)" + own("", std::string(43, 'A')) + "]}",
       "malformed key: device public key is not valid base64"},
      {R"({"devices":[)" + own("", "not base64!") + "]}",
       "malformed key: device public key is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new client for each case, so no reply or error set by an earlier one carries over.
    FakeClient f;
    f.t().answer(200, c.body);
    const auto r = f.client.own_devices("t");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Stops the test if the call succeeded, since the lines below read r.error().
      ASSERT_FALSE(r);
      // Key errors are compared whole. The others are compared by prefix, because most rows leave
      // out the detail after "bad response: ".
      if (c.error.starts_with("malformed")) {
        EXPECT_EQ(r.error().code(), Case::MalformedKey);
        EXPECT_EQ(r.error().user_message(), c.error);
      } else {
        EXPECT_EQ(r.error().code(), Case::Api);
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error();
      }
    }
  }
}

// The second device has an unknown member with a fraction deep inside it. It must be passed over
// without an error, though a fraction in "last_seen_at" is refused.
TEST(AccountOwnDevices, KeepsEveryFieldAndTheServiceOrder) {
  FakeClient f;
  f.t().answer(200, R"({"devices":[)" + own(R"(,"last_seen_at":17,"created_at":5,"revoked":true)") +
                        R"(,{"id":"e","name":"m","platform":"mac","pubkey":")" + kKey +
                        R"(","unknown":{"deep":[1.5]}}]})");
  const auto r = f.client.own_devices("t");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (OwnDevice{"d", "n", "linux", kKey, 17, 5, true}));
  // The members left out come back as no value for the times and as false for `revoked`.
  EXPECT_EQ((*r)[1], (OwnDevice{"e", "m", "mac", kKey, std::nullopt, std::nullopt, false}));
}

TEST(AccountOwnDevices, ABodyLostMidwayIsAReadFailure) {
  FakeClient f;
  f.t().answer(200, "");
  // Set after answer(), which clears body_error.
  f.t().body_error = "connection reset";
  // The empty body would not parse either, so this text also shows that the lost read is reported
  // before any parsing.
  EXPECT_EQ(f.client.own_devices("t").error().text(), "read body: connection reset");
}

TEST(AccountLookup, TwoFormsTriedInOrder) {
  // The object is left open, so that each row can close it or add members first.
  const std::string dev = R"({"device_id":"d","pubkey":"K","fingerprint":"ab12 cd34")";
  const struct {
    std::string body;
    // No value means that lookup must fail.
    std::optional<LookupOutcome::Kind> kind;
    std::size_t devices;
  } cases[] = {
      {R"({"devices":[]})", LookupOutcome::Kind::Devices, 0},
      {R"({"devices":[)" + dev + "}," + dev + R"(,"online":false}]})", LookupOutcome::Kind::Devices,
       2},
      {R"({"devices":[)" + dev + R"(}],"status":"no_device"})", LookupOutcome::Kind::Devices, 1},
      {R"({"status":"no_device"})", LookupOutcome::Kind::NoDevice, 0},
      {R"({"status":"No_Device"})", LookupOutcome::Kind::Unavailable, 0},
      {R"({"status":"private"})", LookupOutcome::Kind::Unavailable, 0},
      {R"({"devices":[{"device_id":"d","pubkey":"K"}]})", std::nullopt, 0},
      {R"({"devices":[)" + dev + R"(,"online":"yes"}]})", std::nullopt, 0},
      {R"({"status":7})", std::nullopt, 0},
      {R"({})", std::nullopt, 0},
      {R"([])", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(200, c.body);
    const auto r = f.client.lookup("t", "x@y.z");
    // Compares success first, so that a row which wrongly fails or succeeds stops here, before the
    // result or the error is read below.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << (r ? "" : r.error().user_message());
    if (c.kind) {
      EXPECT_EQ(r->kind, *c.kind);
      EXPECT_EQ(r->devices.size(), c.devices);
    } else {
      EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error();
    }
  }
}

TEST(AccountLookup, OnlineNullOrAbsentIsNoValueUnlikeFalse) {
  FakeClient f;
  f.t().answer(200, R"({"devices":[{"device_id":"a","pubkey":"K","fingerprint":"f"},)"
                    R"({"device_id":"b","pubkey":"K","fingerprint":"f","online":null},)"
                    R"({"device_id":"c","pubkey":"K","fingerprint":"f","online":false,)"
                    R"("last_seen_at":9,"created_at":null}]})");
  const auto r = f.client.lookup("t", "x@y.z");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->devices.size(), 3u);
  EXPECT_EQ(r->devices[0].online, std::nullopt);
  EXPECT_EQ(r->devices[1].online, std::nullopt);
  // A false `online` must stay a value, and the null "created_at" becomes none while the 9 beside
  // it is kept.
  EXPECT_EQ(r->devices[2], (DirectoryDevice{"c", "K", "f", false, 9, std::nullopt}));
}

}  // namespace
}  // namespace tolvarine_core::account
