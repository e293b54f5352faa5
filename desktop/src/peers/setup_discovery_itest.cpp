// First-run discovery against real avahi-daemons, one per network namespace of a private lab:
// the setup-waiting advert between two waiting devices, and the setup browser over the mesh
// adverts of a vault's devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "peers/discovery_commands.hpp"
#include "peers/discovery_itest_support.hpp"
#include "peers/setup_discovery.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::peers {
namespace {

using namespace std::chrono_literals;
using itest::kHeard;
using tolvarine_test::FakeClock;
using tolvarine_test::LogCapture;
using tolvarine_test::wait_until;

using SetupDiscoveryLab = itest::DiscoveryLab;

// Compares only the printed address and ignores the scope it was heard with; a record without
// addresses gives false.
bool has_ip(const mdns::Resolved& r, const std::string& ip) {
  return std::any_of(r.addrs.begin(), r.addrs.end(),
                     [&](const mdns::ScopedAddr& a) { return a.ip.to_string() == ip; });
}

TEST_F(SetupDiscoveryLab, TwoWaitingDevicesSeeEachOtherAndOneAloneSeesNoOne) {
  // A failed ASSERT inside make_lab returns only from make_lab itself, so this wrapper is what
  // ends the test when the lab could not be built.
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  // This watch starts before the first advert and is kept for the whole test; both await_resolved
  // calls below read from it.
  auto seen = watch(0, kSetupServiceType);
  ASSERT_TRUE(seen);
  auto a = SetupWaitingAdvert::start(responders(0), tolvarine_core::base::system_random());
  ASSERT_TRUE(a) << a.error();
  const std::string ia = (*a)->instance();
  // 32 lower-case hex digits, the text of 16 bytes.
  EXPECT_EQ(ia.size(), 32u);
  EXPECT_TRUE(std::all_of(ia.begin(), ia.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << ia;
  // Its own daemon reports it, and still it never counts.
  auto own = await_resolved(*seen, [&](const mdns::Resolved& r) { return r.instance == ia; });
  ASSERT_TRUE(own) << seen_;
  EXPECT_EQ(own->port, 0);
  EXPECT_TRUE(own->txt.empty());
  // The record resolved above shows that the daemon already knows the advert. A false here
  // therefore comes from leaving out `ia`, not from asking too early.
  EXPECT_FALSE(setup_waiting_present_blocking(responders(0), ia, kSetupWaitingWatch));

  auto b = SetupWaitingAdvert::start(responders(1), tolvarine_core::base::system_random());
  ASSERT_TRUE(b) << b.error();
  const std::string ib = (*b)->instance();
  EXPECT_NE(ib, ia);
  // One call watches for kSetupWaitingWatch and then gives its answer, which may be before the
  // other node's advert has crossed the lab. The outer wait repeats whole watches until kHeard has
  // passed.
  EXPECT_TRUE(wait_until(
      [&] { return setup_waiting_present_blocking(responders(0), ia, kSetupWaitingWatch); },
      kHeard));
  EXPECT_TRUE(wait_until(
      [&] { return setup_waiting_present_blocking(responders(1), ib, kSetupWaitingWatch); },
      kHeard));
  // Each under its own host: two devices waiting at once claim no name between them.
  EXPECT_TRUE(await_resolved(*seen, [&](const mdns::Resolved& r) {
    // Both halves are needed: node 1's address must be there and node 0's must not, or the record
    // could be a mix of the two hosts.
    return r.instance == ib && has_ip(r, node(1).ip()) && !has_ip(r, node(0).ip());
  })) << seen_;

  // Resets the pointer held in the result, which drops the advert. Device 0 must then go back to
  // seeing no one, although its own advert is still up.
  b->reset();
  EXPECT_TRUE(wait_until(
      [&] { return !setup_waiting_present_blocking(responders(0), ia, kSetupWaitingWatch); },
      kHeard));
}

mdns::Service member(const std::string& instance, std::uint16_t port,
                     std::vector<mdns::TxtProperty> txt) {
  return mdns::Service{std::string(kMeshServiceType), instance, port, std::move(txt)};
}

// The TXT record of an ordinary member. The case without an id writes its own list instead,
// because this one puts the key in even when `id` is empty.
std::vector<mdns::TxtProperty> member_txt(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"v", "1"}};
}

// Writes the rows in snapshot order as "name/id " with a space after each one, so that a single
// string comparison checks names, ids, order and number of rows.
std::string ids(const std::vector<FoundDevice>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.name + "/" + r.id + " ";
  return out;
}

TEST_F(SetupDiscoveryLab, TheSetupBrowserListsOtherMembersSortedAndFollowsThem) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  LogCapture logs;
  FakeClock clock;
  // The id given here is the one that the first member below publishes, which makes that member
  // "this device itself".
  auto browser = SetupBrowser::start(responders(1), "a1a1a1a1", clock);
  ASSERT_TRUE(browser) << browser.error();
  auto seen = watch(1, kMeshServiceType);
  auto members = responder_on(0);
  ASSERT_TRUE(seen && members);

  // This device itself, a member without an id or with an empty one, one on port 0: none of
  // them is a row. The daemon of node 1 has heard them all before the last one comes.
  for (const auto& s : {member("a1a1a1a1", 41001, member_txt("a1a1a1a1", "Me")),
                        member("noid0000", 41002, {{"name", "NoId"}}),
                        member("empty000", 41003, member_txt("", "Empty")),
                        member("zero0000", 0, member_txt("zero0000", "Zero")),
                        member("bbbbbbbb", 41005, member_txt("bbbbbbbb", "Desk")),
                        member("aaaaaaaa", 41006, member_txt("aaaaaaaa", "Desk"))}) {
    ASSERT_TRUE(members->publish(s));
  }
  // This handle is kept because the later update_txt and unpublish need it; the members published
  // in the loop stay as they are until the end.
  auto attic = members->publish(member("cccccccc", 41007, member_txt("cccccccc", "Attic")));
  ASSERT_TRUE(attic);
  // Without this wait, a list with the right rows could merely mean that the members to be left
  // out were still on their way.
  ASSERT_TRUE(await_all(
      *seen, {"a1a1a1a1", "noid0000", "empty000", "zero0000", "bbbbbbbb", "aaaaaaaa", "cccccccc"}))
      << seen_;
  ASSERT_TRUE(members->publish(member("dddddddd", 41008, member_txt("dddddddd", "Zed"))));

  const std::string ip = node(0).ip();
  const auto all_addresses = host_addresses(0);
  // Eight members are published and four of them must be left out, so four rows are expected.
  // Checking the hosts as well waits for addresses that arrive after a row first appears.
  const auto settled = [&](std::size_t n) {
    const auto rows = (*browser)->snapshot();
    return rows.size() == n && std::all_of(rows.begin(), rows.end(),
                                           [&](const auto& r) { return r.hosts == all_addresses; });
  };
  // Once every address is in, a new name alone cannot come with new hosts.
  ASSERT_TRUE(wait_until([&] { return settled(4); }, kHeard)) << ids((*browser)->snapshot());
  auto rows = (*browser)->snapshot();
  // Rows are sorted by name and then by id: the two named Desk were published with bbbbbbbb first,
  // yet aaaaaaaa stands before it.
  EXPECT_EQ(ids(rows), "Attic/cccccccc Desk/aaaaaaaa Desk/bbbbbbbb Zed/dddddddd ");
  EXPECT_EQ(rows[0].port, 41007);
  // At least one line rather than exactly one, because addresses that arrive in several steps may
  // be told more than once.
  EXPECT_GE(logs.count("pair: found existing device Attic (cccccccc) at " + ip), 1u) << logs.text();

  // A new name alone replaces the row silently; new addresses are told.
  ASSERT_TRUE(members->update_txt(*attic, member_txt("cccccccc", "Attic 2")));
  ASSERT_TRUE(wait_until([&] { return (*browser)->snapshot().front().name == "Attic 2"; }, kHeard));
  // The renamed row is already in the snapshot at this point, so the count is taken after the
  // change was handled.
  EXPECT_EQ(logs.count("pair: found existing device Attic 2"), 0u) << logs.text();
  // The rename before this step makes the log check below sharp: a line with "Attic 2" in it can
  // only stem from the new address.
  const std::string second = lab_->address(100);
  ASSERT_TRUE(node(0).add_address(second)) << node(0).error();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto hosts = (*browser)->snapshot().front().hosts;
        return std::find(hosts.begin(), hosts.end(), second) != hosts.end();
      },
      kHeard));
  // Waits for the log line separately, so the test does not depend on whether the row or the line
  // comes first.
  EXPECT_TRUE(wait_until(
      [&] { return logs.count("pair: found existing device Attic 2 (cccccccc) at ") >= 1; }, 5s))
      << logs.text();

  members->unpublish(*attic);
  // With Attic gone, Desk/aaaaaaaa is next in the sort order. Calling front() is valid because
  // three rows remain.
  EXPECT_TRUE(wait_until([&] { return (*browser)->snapshot().front().id == "aaaaaaaa"; }, kHeard))
      << ids((*browser)->snapshot());

  // The same 15 s that make the next test report silence; here the events heard before must
  // prevent that.
  clock.advance(15s);
  EXPECT_FALSE((*browser)->no_discovery()) << "events were heard";
  EXPECT_TRUE((*browser)->alive());
}

TEST_F(SetupDiscoveryLab, NoDiscoveryOnlyAfter15sInWhichNothingWasHeard) {
  ASSERT_NO_FATAL_FAILURE(make_lab(1, {0}));
  LogCapture logs;
  FakeClock clock;
  auto browser = SetupBrowser::start(responders(0), "a1a1a1a1", clock);
  ASSERT_TRUE(browser) << browser.error();

  // 14,999 ms is still too early and 1 ms more makes exactly 15,000 ms, so the limit itself counts
  // as reached. The fake clock makes this exact without waiting.
  clock.advance(14'999ms);
  EXPECT_FALSE((*browser)->no_discovery());
  clock.advance(1ms);
  EXPECT_TRUE((*browser)->no_discovery());
  EXPECT_TRUE((*browser)->no_discovery());
  // no_discovery() answered true twice above, but the line may be logged only once.
  EXPECT_EQ(logs.count("pair: no discovery packets received in 15 s"), 1u) << logs.text();

  // A stopped daemon is a different state from a silent network: it shows in alive(), which is
  // polled because the loss is noticed some time after the stop.
  ASSERT_TRUE(node(0).stop_avahi()) << node(0).error();
  EXPECT_TRUE(wait_until([&] { return !(*browser)->alive(); }, kHeard));
}

}  // namespace
}  // namespace tolvarine_desktop::peers
