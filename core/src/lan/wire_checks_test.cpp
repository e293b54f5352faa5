/*
 * Pins the limits in wire_checks.hpp from both sides: most tables pair a value at a bound with one
 * just past it. Each table row runs through the function under test with a trace naming the row,
 * so a failure shows which case broke. The timestamp cases measure from one fixed clock value,
 * which keeps the results independent of when the tests run.
 */
#include "lan/wire_checks.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::lan {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kClip = "1700000000000-0a1b2c3d-beef.tvr";

// Repeats bytes, so a multi-byte character has to be passed whole to stay valid UTF-8.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LanWireChecks, DeviceIdsAreOneTo64BytesOfTheIdAlphabet) {
  const std::string length_error = "peer announced a device id of {} bytes; 1..=64 required";
  const std::string chars_error =
      "peer announced a device id with characters outside [A-Za-z0-9_-]";
  // The id with a NUL inside is built with an explicit length, since a plain literal would end at
  // the NUL and pass as "a". The last row breaks both rules and must report its length, which
  // fixes the order of the two checks.
  const struct {
    std::string id;
    std::string error;  // empty: accepted
  } rows[] = {
      {std::string(64, 'a'), ""},
      {"Az09-_", ""},
      {"0a1b2c3d", ""},
      {std::string(65, 'a'), "peer announced a device id of 65 bytes; 1..=64 required"},
      {"", "peer announced a device id of 0 bytes; 1..=64 required"},
      {"a.b", chars_error},
      {"a b", chars_error},
      {"a/b", chars_error},
      {"caf\xc3\xa9", chars_error},
      {std::string("a\0b", 3), chars_error},
      {std::string(99, 'a') + " ", "peer announced a device id of 100 bytes; 1..=64 required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto r = check_wire_device_id(row.id);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Case::LanProtocol);
      EXPECT_EQ(r.error().text(), row.error);
    }
  }
  // The mesh id check differs only for the empty id; anything else gets the device id check with
  // the same error text.
  EXPECT_TRUE(check_pair_request_mesh_id(""));
  const auto spaced = check_pair_request_mesh_id("a b");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text(), chars_error);
}

TEST(LanWireChecks, NameBoundsFilterAndCut) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  // Some literals are split because a hex escape takes in every hex digit after it: "\xae"
  // followed directly by "c" would be read as one longer escape. The rows call either function
  // through the pointer, so the limit in characters and the limit in bytes share one table.
  const struct {
    const char* why;
    std::string (*bound)(std::string_view);
    std::string in;
    std::string out;
  } rows[] = {
      {"64 characters, not bytes", bound_wire_peer_name, repeat(e_acute, 100), repeat(e_acute, 64)},
      {"filtered characters go, order stays", bound_wire_peer_name,
       "a\tb\xe2\x80\xae"
       "c\xef\xbb\xbf"
       "d",
       "abcd"},
      {"only controls", bound_wire_peer_name, "\x01\x1f\x7f\xc2\x80\xc2\x9f", ""},
      {"every filtered range", bound_wire_peer_name,
       "\xc2\xad\xd8\x9c\xe1\xa0\x8e\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xa8\xe2\x81\xa0\xe2\x81\xa4"
       "\xe2\x81\xa6\xe2\x81\xaf"
       "x",
       "x"},
      {"neighbours of the ranges pass", bound_wire_peer_name,
       " \xc2\xa0\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xa5\xe2\x81\xb0",
       " \xc2\xa0\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xa5\xe2\x81\xb0"},
      {"filtered do not count", bound_wire_peer_name, repeat("\t", 10) + std::string(70, 'a'),
       std::string(64, 'a')},
      {"63 bytes of letters", bound_pair_request_name, std::string(70, 'a'), std::string(63, 'a')},
      {"two-byte character past 63", bound_pair_request_name, std::string(62, 'a') + e_acute + "b",
       std::string(62, 'a')},
      {"two-byte character ending at 63", bound_pair_request_name, std::string(61, 'a') + e_acute,
       std::string(61, 'a') + e_acute},
      {"pair name filters too", bound_pair_request_name, "a\nb", "ab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(row.bound(row.in), row.out);
  }
}

TEST(LanWireChecks, HostsRankAndCapKeepsTheBestThirtyTwo) {
  // febf::1 and fec0::1 stand on either side of the end of fe80::/10, so only the first ranks as
  // link-local.
  const struct {
    const char* text;
    int rank;
  } ranks[] = {{"192.168.1.4", 0}, {"2001:db8::1", 1}, {"169.254.3.4", 2},
               {"fe80::1", 3},     {"febf::1", 3},     {"fec0::1", 1}};
  for (const auto& row : ranks) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(joiner_seen_host_rank(*IpAddr::parse(row.text)), row.rank);
  }

  // The worst-ranked hosts come first, so that a plain cut at 32 would fail: it would keep all ten
  // link-local ones and lose eight IPv4 ones. Ranking puts the thirty IPv4 hosts in front and
  // leaves two places, which go to the first two link-local hosts in their original order.
  std::vector<IpAddr> forty;
  for (int i = 0; i < 10; ++i) forty.push_back(*IpAddr::parse("fe80::" + std::to_string(i + 1)));
  for (int i = 0; i < 30; ++i) forty.push_back(*IpAddr::parse("10.0.0." + std::to_string(i + 1)));
  const auto capped = cap_joiner_seen_hosts(forty);
  ASSERT_EQ(capped.size(), 32u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(capped[i], forty[10 + i]) << i;
  EXPECT_EQ(capped[30], forty[0]);
  EXPECT_EQ(capped[31], forty[1]);

  // These 32 hosts are out of rank order, ten link-local ones before 22 IPv4 ones, so getting them
  // back unchanged shows that a list exactly at the cap is not sorted.
  const std::vector<IpAddr> thirty_two(forty.begin(), forty.begin() + 32);
  EXPECT_EQ(cap_joiner_seen_hosts(thirty_two), thirty_two);
}

TEST(LanWireChecks, VersionVectorBounds) {
  using version_vector::DeviceProgress;
  using version_vector::VersionVector;
  // The gaps run from 1001 to 5096, which makes 4,096 distinct values in the set.
  std::set<std::uint64_t> gaps_4096;
  for (std::uint64_t g = 1; g <= 4096; ++g) gaps_4096.insert(1000 + g);
  // The keys d0, d1 and so on are distinct, so the vector has exactly as many entries as devices
  // asked for, all with the same progress.
  const auto vector_of = [](std::size_t devices, const DeviceProgress& p) {
    VersionVector vv;
    for (std::size_t i = 0; i < devices; ++i) vv.entries().emplace("d" + std::to_string(i), p);
    return vv;
  };
  auto more_gaps = gaps_4096;
  // This value is not in the set yet, so it makes 4,097 gaps while staying below the counter
  // bound; only the number of gaps can refuse that row.
  more_gaps.insert(999'999);
  const struct {
    const char* why;
    VersionVector vv;
    bool within;
  } rows[] = {
      {"empty", VersionVector{}, true},
      {"64 devices at every bound", vector_of(64, {1'000'000, gaps_4096, 1'000'000}), true},
      {"65 devices", vector_of(65, {1, {}, 1}), false},
      {"highest past", vector_of(1, {1, {}, 1'000'001}), false},
      {"contiguous past", vector_of(1, {1'000'001, {}, 1'000'001}), false},
      {"4,097 gaps", vector_of(1, {1, more_gaps, 1'000'000}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(version_vector_within_bounds(row.vv), row.within);
  }
}

TEST(LanWireChecks, MarkerEventValidity) {
  // The skew is 86,400,000 ms, so with kNow the first refused timestamp is 1,700,086,400,000 and
  // the one before it passes. In the last row, adding the skew to UINT64_MAX - 5 would wrap to
  // 86,399,994 and refuse the event; the saturated limit is UINT64_MAX, which UINT64_MAX - 1 is
  // still below.
  const struct {
    const char* why;
    MarkerEvent event;
    std::uint64_t now;
    bool valid;
  } rows[] = {
      {"pin just inside the skew", {std::string(kClip), "pin", 1'700'086'399'999}, kNow, true},
      {"unpin", {std::string(kClip), "unpin", 1}, kNow, true},
      {"del", {std::string(kClip), "del", kNow}, kNow, true},
      {"ts at the skew", {std::string(kClip), "pin", 1'700'086'400'000}, kNow, false},
      {"ts zero", {std::string(kClip), "pin", 0}, kNow, false},
      {"Pin in capitals", {std::string(kClip), "Pin", 5}, kNow, false},
      {"other kind", {std::string(kClip), "delete", 5}, kNow, false},
      {"name not a clip file", {"notes.txt", "pin", 5}, kNow, false},
      {"now near the top saturates",
       {std::string(kClip), "pin", UINT64_MAX - 1},
       UINT64_MAX - 5,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(marker_event_valid(row.event, row.now), row.valid);
  }
}

TEST(LanWireChecks, ModeEventValidity) {
  // Both lengths are multiples of four, so both blobs are well-formed base64 and only the size
  // bound of 8,192 separates them.
  const std::string blob_8192(8192, 'A');
  const std::string blob_8196(8196, 'A');
  // The short blobs fix the base64 dialect: padding is required, so "QUI=" passes and "QUI" does
  // not, and the URL-safe characters '-' and '_' are refused.
  const struct {
    const char* why;
    ModeEvent event;
    bool valid;
  } rows[] = {
      {"lan_only in range", {"lan_only", kNow, std::nullopt}, true},
      {"folder in range", {"folder", 1'700'086'399'999, std::nullopt}, true},
      {"folder at the skew", {"folder", 1'700'086'400'000, std::nullopt}, false},
      {"ts zero", {"folder", 0, std::nullopt}, false},
      {"LAN_ONLY in capitals", {"LAN_ONLY", kNow, std::nullopt}, false},
      {"other mode", {"cloud", kNow, std::nullopt}, false},
      {"folder with a blob", {"folder", kNow, "QUJD"}, false},
      {"lan_only with an empty blob", {"lan_only", kNow, ""}, false},
      {"webdav without a blob", {"webdav", kNow, std::nullopt}, false},
      {"webdav blob of 8,192", {"webdav", kNow, blob_8192}, true},
      {"webdav blob of 8,196", {"webdav", kNow, blob_8196}, false},
      {"webdav blob without padding", {"webdav", kNow, "QUI"}, false},
      {"webdav blob padded", {"webdav", kNow, "QUI="}, true},
      {"webdav blob not base64", {"webdav", kNow, "QU*D"}, false},
      {"webdav blob url-safe", {"webdav", kNow, "-_-_"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(mode_event_valid(row.event, kNow), row.valid);
  }
}

}  // namespace
}  // namespace tolvarine_core::lan
