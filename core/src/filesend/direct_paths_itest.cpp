// The whole ladder of a transfer across network namespaces this test makes: two devices on one
// LAN win the LAN rung; devices behind two NAT routers that keep ports win the hole punch,
// behind routers that give each socket another port the rendezvous helper, and with UDP
// dropped the relay. Both sides walk their own ladder and name the same transport. Then every
// privacy mode and contact override over the punchable topology: a rung the policy forbids
// sends not one packet.
#include <gtest/gtest.h>

#include "filesend/direct_rungs.hpp"
#include "support/rung_lab.hpp"

namespace tolvarine_core::filesend {
namespace {

using tolvarine_test::NatLab;
using tolvarine_test::RungDevice;

using Both = tolvarine_test::RungLab::Both;

// Each test calls start first, which builds a lab with the chosen router behaviour. Before that
// lab_ and net_ are null, so no other member may be used.
class NatTopology : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT_TRUE return from this function but not from the test that called it.
  // Callers must therefore check IsSkipped() and HasFatalFailure() before they touch the lab.
  void start(NatLab::Nat nat) {
    std::string why;
    if (!tolvarine_test::RungLab::available(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<tolvarine_test::RungLab>(nat);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    net_ = &lab_->net();
  }

  Both transfer(const NatLab::Device& from_at, const RungDevice& from, const NatLab::Device& to_at,
                const RungDevice& to, bool sender_direct, bool receiver_direct) {
    return lab_->transfer(from_at, from, to_at, to, sender_direct, receiver_direct);
  }

  // The rung name is compared as well as the label because Punch and Helper share the label
  // "direct". Without the name, a helper win would pass for a hole punch.
  static void expect_won(const Both& both, RungKind want) {
    for (const auto* s : {&both.sender, &both.receiver}) {
      const char* who = s == &both.sender ? "sender" : "receiver";
      ASSERT_TRUE(s->kind) << who << ": " << s->kind.error() << " " << s->fell;
      EXPECT_EQ(rung_name(*s->kind), rung_name(want)) << who << " " << s->fell;
      EXPECT_EQ(transport_label(*s->kind), transport_label(want)) << who;
      EXPECT_TRUE(s->moved) << who << ": " << s->moved.error();
    }
  }

  std::unique_ptr<tolvarine_test::RungLab> lab_;
  // Borrowed from lab_, which owns the network, so it is valid just as long as lab_ is.
  NatLab* net_ = nullptr;
};

// Both devices sit on the same LAN, so the first rung succeeds: no fallback is counted and no
// packet goes to the helper.
TEST_F(NatTopology, TwoDevicesOnOneLanWinTheLanRung) {
  start(NatLab::Nat::KeepPorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(net_->a(), lab_->ann_a(), net_->a2(), lab_->ann_a2(), true, true);
  expect_won(both, RungKind::Lan);
  EXPECT_EQ(both.sender.fallbacks, 0u);
  EXPECT_EQ(net_->helper_packets(net_->a()), 0u) << "no rung after the LAN one was tried";
}

TEST_F(NatTopology, RoutersThatKeepPortsLetTheHolePunchWin) {
  start(NatLab::Nat::KeepPorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(net_->a(), lab_->ann_a(), net_->b(), lab_->ben_b(), true, true);
  expect_won(both, RungKind::Punch);
  EXPECT_EQ(both.sender.fallbacks, 1u) << "the LAN rung, nobody advertising there";
  // An rtt_ms still at its initial value would mean that the QUIC link never reported a
  // measurement.
  EXPECT_NE(both.sender.rtt_ms, tolvarine_test::RungLab::kUnsetRtt)
      << "a completed QUIC link sets its round trip";
  EXPECT_EQ(net_->helper_packets(net_->a()), 0u);
}

TEST_F(NatTopology, RoutersThatChangePortsLeaveItToTheHelper) {
  start(NatLab::Nat::RewritePorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(net_->a(), lab_->ann_a(), net_->b(), lab_->ben_b(), true, true);
  expect_won(both, RungKind::Helper);
  // The LAN rung and the hole punch failed first. Both routers must then show helper traffic,
  // since each side registers from its own socket.
  EXPECT_EQ(both.sender.fallbacks, 2u);
  EXPECT_GT(net_->helper_packets(net_->a()), 0u);
  EXPECT_GT(net_->helper_packets(net_->b()), 0u);
}

TEST_F(NatTopology, WithoutUdpTheRelayWinsAfterTheRungLimits) {
  start(NatLab::Nat::DropUdp);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(net_->a(), lab_->ann_a(), net_->b(), lab_->ben_b(), true, true);
  expect_won(both, RungKind::Relay);
  // The three fallbacks are LAN, punch and helper, and both sides must go through all of them
  // before they meet at the relay.
  EXPECT_EQ(both.sender.fallbacks, 3u);
  EXPECT_EQ(both.receiver.fallbacks, 3u);
}

// direct is the expected outcome; the other fields are the settings that lead to it.
struct PolicyRow {
  const char* name;
  PrivacyMode mode;
  bool peer_trusted;
  ContactOverride override_for_peer;
  bool same_account;
  bool direct;
};

// NatTopology is already a test fixture, so the parameter comes in through WithParamInterface
// instead of a second Test base.
class Policies : public NatTopology, public ::testing::WithParamInterface<PolicyRow> {};

TEST_P(Policies, DecideWhichRungsAreDialled) {
  const PolicyRow& row = GetParam();
  // With these routers a hole punch can succeed, so a transfer that ends on the relay does so
  // because of the policy and not the network.
  start(NatLab::Nat::KeepPorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const RungDevice& to = row.same_account ? lab_->ann_b() : lab_->ben_b();
  // Both devices hold the same settings, each naming the other party.
  const auto allowed = [&](const RungDevice& me, const RungDevice& other) {
    DirectPolicy policy;
    policy.mode = row.mode;
    if (row.peer_trusted) policy.trusted_contacts = {other.email};
    // Inherit adds no per-contact entry, which leaves the decision to the mode and the trusted
    // list.
    if (row.override_for_peer != ContactOverride::Inherit) {
      policy.per_contact = {{other.email, row.override_for_peer}};
    }
    return direct_rungs_allowed(policy, me.email, other.email);
  };
  // Each side's permission is worked out from its own point of view, with the two parties swapped.
  const Both both = transfer(net_->a(), lab_->ann_a(), net_->b(), to, allowed(lab_->ann_a(), to),
                             allowed(to, lab_->ann_a()));
  expect_won(both, row.direct ? RungKind::Punch : RungKind::Relay);
  // Winning on the relay is not enough for a forbidden row, since a direct rung could have been
  // tried and lost. Both packet counters must be zero on both devices.
  for (const auto* d : {&net_->a(), &net_->b()}) {
    if (row.direct) {
      EXPECT_GT(net_->direct_packets(*d), 0u) << d->netns;
    } else {
      EXPECT_EQ(net_->direct_packets(*d), 0u) << d->netns << " dialled a forbidden rung";
      EXPECT_EQ(net_->helper_packets(*d), 0u) << d->netns << " dialled a forbidden rung";
    }
  }
}

// Some rows set two rules against each other. ForceRelay beats PreferDirect even for a trusted
// contact, AllowDirect lets a stranger through under DirectTrusted, and two devices of one account
// go direct even under RelayDefault.
const PolicyRow kPolicies[] = {
    {"PreferDirect", PrivacyMode::PreferDirect, false, ContactOverride::Inherit, false, true},
    {"TrustedOnlyWithAStranger", PrivacyMode::DirectTrusted, false, ContactOverride::Inherit, false,
     false},
    {"TrustedOnlyWithATrustedContact", PrivacyMode::DirectTrusted, true, ContactOverride::Inherit,
     false, true},
    {"TrustedOnlyButAllowedForThisOne", PrivacyMode::DirectTrusted, false,
     ContactOverride::AllowDirect, false, true},
    {"AskFirst", PrivacyMode::AskFirst, false, ContactOverride::Inherit, false, false},
    {"RelayByDefault", PrivacyMode::RelayDefault, false, ContactOverride::Inherit, false, false},
    {"PreferDirectButForcedRelay", PrivacyMode::PreferDirect, true, ContactOverride::ForceRelay,
     false, false},
    {"RelayByDefaultBetweenOwnDevices", PrivacyMode::RelayDefault, false, ContactOverride::Inherit,
     true, true},
};

// The row name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Policies, ::testing::ValuesIn(kPolicies),
                         [](const ::testing::TestParamInfo<PolicyRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace tolvarine_core::filesend
