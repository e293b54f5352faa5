// The whole ladder of a transfer across network namespaces this test makes: two devices on one
// LAN win the LAN rung; devices behind two NAT routers that keep ports win the hole punch,
// behind routers that give each socket another port the rendezvous helper, and with UDP
// dropped the relay. Both sides walk their own ladder and name the same transport. Then every
// privacy mode and contact override over the punchable topology: a rung the policy forbids
// sends not one packet.
#include <gtest/gtest.h>

#include <future>

#include "filesend/direct_rungs.hpp"
#include "support/link_board.hpp"
#include "support/natlab.hpp"
#include "support/netns.hpp"
#include "support/rung_devices.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

using relstats::Counter;
using tolvarine_test::AccountStandin;
using tolvarine_test::BoardDiscovery;
using tolvarine_test::LinkBoard;
using tolvarine_test::NatLab;
using tolvarine_test::RungDevice;

constexpr std::size_t kChunk = 1'000'000;
constexpr int kChunks = 3;
constexpr std::uint64_t kUnsetRtt = 999'999;

// One side of a transfer as its own thread runs it.
struct SideResult {
  Result<RungKind> kind = fail(error::Case::Transport, "not run");
  Result<void> moved = fail(error::Case::Transport, "not run");
  std::uint64_t rtt_ms = kUnsetRtt;
  std::uint64_t fallbacks = 0;
  std::string fell;  // the rungs' errors, for a failure's message
};

// A rung whose failure is written down before the ladder drops it.
class Noting final : public Connector {
 public:
  Noting(std::unique_ptr<Connector> inner, std::string& notes)
      : inner_(std::move(inner)), notes_(notes) {}
  RungKind kind() const override { return inner_->kind(); }
  Result<std::unique_ptr<Transport>> connect() override {
    auto r = inner_->connect();
    if (!r) notes_ += std::string(rung_name(kind())) + ": " + r.error().text() + "; ";
    return r;
  }

 private:
  std::unique_ptr<Connector> inner_;
  std::string& notes_;
};

class NatTopology : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tolvarine_test::TempDir();
    const auto at = [](const char* name) { return (*certs_ / name).string(); };
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
         "/CN=rung test ca"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", at("service.key"), "-out", at("service.csr"), "-subj",
         std::string("/CN=") + NatLab::kServiceIp},
        {"bash", "-c", std::string("printf 'subjectAltName=IP:") + NatLab::kServiceIp +
                           "\\n' > \"$1\"",
         "ext", at("ext.cnf")},
        {"openssl", "x509", "-req", "-in", at("service.csr"), "-CA", at("ca.pem"), "-CAkey",
         at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("ext.cnf"), "-out",
         at("service.pem")},
    };
    for (const auto& argv : steps) {
      const auto made = tolvarine_test::run_program(argv);
      ASSERT_EQ(made.exit_code, 0) << argv[1] << ": " << made.err;
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void start(NatLab::Nat nat) {
    std::string why;
    if (!tolvarine_test::NetLab::available(why)) GTEST_SKIP() << why;
    if (!tolvarine_test::have_program("nft")) GTEST_SKIP() << "nftables (nft) is not installed";
    lab_ = std::make_unique<NatLab>(nat);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    // The service and its helper live on the wan; so do the set-up's own requests.
    std::thread([&] {
      ASSERT_TRUE(NatLab::enter(lab_->wan()));
      svc_ = std::make_unique<AccountStandin>(
          tolvarine_test::StandinOptions{.tls_cert_pem = (*certs_ / "service.pem").string(),
                                         .tls_key_pem = (*certs_ / "service.key").string(),
                                         .host = NatLab::kServiceIp});
      const auto c = client();
      ann_a_ = tolvarine_test::link_rung_device(*svc_, c, "ann@example.org", true);
      ann_a2_ = tolvarine_test::link_rung_device(*svc_, c, "ann@example.org", false);
      ann_b_ = tolvarine_test::link_rung_device(*svc_, c, "ann@example.org", false);
      ben_b_ = tolvarine_test::link_rung_device(*svc_, c, "ben@example.org", true);
    }).join();
    ASSERT_TRUE(svc_);
    for (const auto* d : {&ann_a_, &ann_a2_, &ann_b_, &ben_b_}) ASSERT_FALSE(d->token.empty());
  }

  // A client made, and used, in the namespace of the thread that calls this.
  account::ApiClient client() const {
    return account::ApiClient::open(svc_->base_url(), options()).value();
  }
  account::TransportOptions options() const {
    return account::TransportOptions{.ca_file = (*certs_ / "ca.pem").string()};
  }

  std::string accepted(const RungDevice& from, const RungDevice& to) {
    std::string id;
    std::thread([&] {
      if (NatLab::enter(lab_->wan())) id = tolvarine_test::accepted_transfer(client(), from, to);
    }).join();
    return id;
  }

  const std::shared_ptr<LinkBoard>& board_of(const NatLab::Device& where) {
    return &where == &lab_->b() ? site_b_ : site_a_;
  }

  // One side's whole ladder, in its namespace, then the chunks over whatever it won.
  SideResult side(const NatLab::Device& where, const RungDevice& me, const RungDevice& peer,
                  const std::string& transfer, bool sending, bool direct) {
    SideResult r;
    if (!NatLab::enter(where.netns)) {
      r.kind = fail(error::Case::Transport, "cannot enter " + where.netns);
      return r;
    }
    const auto c = client();
    relstats::Counters counters;
    counters.set(Counter::quic_rtt_ms_last, kUnsetRtt);
    LadderCommon common(SharedSignaling(ApiSignaling(c, me.token)));
    common.transfer_id = transfer;
    common.relay_base = svc_->base_url();
    common.relay_token = me.token;
    common.relay_options = options();
    common.local_private = me.secret;
    common.lan = std::make_shared<BoardDiscovery>(board_of(where), where.ip, me.pub, peer.pub);
    common.punch.quic.counters = &counters;
    common.helper.quic.counters = &counters;
    std::unique_ptr<Transport> transport;
    if (sending) {
      std::vector<std::unique_ptr<Connector>> rungs;
      for (auto& rung : send_ladder(common, direct ? std::optional(peer.pub) : std::nullopt)) {
        rungs.push_back(std::make_unique<Noting>(std::move(rung), r.fell));
      }
      auto up = establish(std::move(rungs), counters);
      if (!up) {
        r.kind = fail(up.error());
        return r;
      }
      r.kind = up->kind;
      transport = std::move(up->transport);
      r.moved = tolvarine_test::put_test_chunks(*transport, kChunks, kChunk);
    } else {
      const std::vector<noise::PublicKey> allowed =
          direct ? std::vector<noise::PublicKey>{peer.pub} : std::vector<noise::PublicKey>{};
      auto got = receive_ladder(common, allowed, [&](RungKind kind, const Error& e) {
        counters.add(Counter::xfer_rung_fallbacks);
        r.fell += std::string(rung_name(kind)) + ": " + e.text() + "; ";
      });
      if (!got) {
        r.kind = fail(got.error());
        return r;
      }
      r.kind = got->kind;
      transport = std::move(got->transport);
      r.moved = tolvarine_test::get_test_chunks(*transport, kChunks, kChunk);
    }
    r.rtt_ms = counters.value(Counter::quic_rtt_ms_last);
    r.fallbacks = counters.value(Counter::xfer_rung_fallbacks);
    return r;
  }

  struct Both {
    SideResult sender, receiver;
  };
  Both transfer(const NatLab::Device& from_at, const RungDevice& from,
                const NatLab::Device& to_at, const RungDevice& to, bool sender_direct,
                bool receiver_direct) {
    const std::string id = accepted(from, to);
    EXPECT_EQ(id.size(), 32u);
    auto receiving = std::async(std::launch::async, [&] {
      return side(to_at, to, from, id, false, receiver_direct);
    });
    Both both;
    both.sender = std::async(std::launch::async, [&] {
                    return side(from_at, from, to, id, true, sender_direct);
                  }).get();
    both.receiver = receiving.get();
    return both;
  }

  static void expect_won(const Both& both, RungKind want) {
    for (const auto* s : {&both.sender, &both.receiver}) {
      const char* who = s == &both.sender ? "sender" : "receiver";
      ASSERT_TRUE(s->kind) << who << ": " << s->kind.error();
      EXPECT_EQ(rung_name(*s->kind), rung_name(want)) << who << " " << s->fell;
      EXPECT_EQ(transport_label(*s->kind), transport_label(want)) << who;
      EXPECT_TRUE(s->moved) << who << ": " << s->moved.error();
    }
  }

  static tolvarine_test::TempDir* certs_;
  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<AccountStandin> svc_;
  std::shared_ptr<LinkBoard> site_a_ = std::make_shared<LinkBoard>();
  std::shared_ptr<LinkBoard> site_b_ = std::make_shared<LinkBoard>();
  RungDevice ann_a_, ann_a2_, ann_b_, ben_b_;
};

tolvarine_test::TempDir* NatTopology::certs_ = nullptr;

TEST_F(NatTopology, TwoDevicesOnOneLanWinTheLanRung) {
  start(NatLab::Nat::KeepPorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(lab_->a(), ann_a_, lab_->a2(), ann_a2_, true, true);
  expect_won(both, RungKind::Lan);
  EXPECT_EQ(both.sender.fallbacks, 0u);
  EXPECT_EQ(lab_->helper_packets(lab_->a()), 0u) << "no rung after the LAN one was tried";
}

TEST_F(NatTopology, RoutersThatKeepPortsLetTheHolePunchWin) {
  start(NatLab::Nat::KeepPorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(lab_->a(), ann_a_, lab_->b(), ben_b_, true, true);
  expect_won(both, RungKind::Punch);
  EXPECT_EQ(both.sender.fallbacks, 1u) << "the LAN rung, nobody advertising there";
  EXPECT_NE(both.sender.rtt_ms, kUnsetRtt) << "a completed QUIC link sets its round trip";
  EXPECT_EQ(lab_->helper_packets(lab_->a()), 0u);
}

TEST_F(NatTopology, RoutersThatChangePortsLeaveItToTheHelper) {
  start(NatLab::Nat::RewritePorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(lab_->a(), ann_a_, lab_->b(), ben_b_, true, true);
  expect_won(both, RungKind::Helper);
  EXPECT_EQ(both.sender.fallbacks, 2u);
  EXPECT_GT(lab_->helper_packets(lab_->a()), 0u);
  EXPECT_GT(lab_->helper_packets(lab_->b()), 0u);
}

TEST_F(NatTopology, WithoutUdpTheRelayWinsAfterTheRungLimits) {
  start(NatLab::Nat::DropUdp);
  if (IsSkipped() || HasFatalFailure()) return;
  const Both both = transfer(lab_->a(), ann_a_, lab_->b(), ben_b_, true, true);
  expect_won(both, RungKind::Relay);
  EXPECT_EQ(both.sender.fallbacks, 3u);
  EXPECT_EQ(both.receiver.fallbacks, 3u);
}

struct PolicyRow {
  const char* name;
  PrivacyMode mode;
  bool peer_trusted;
  ContactOverride override_for_peer;
  bool same_account;
  bool direct;
};

class Policies : public NatTopology, public ::testing::WithParamInterface<PolicyRow> {};

TEST_P(Policies, DecideWhichRungsAreDialled) {
  const PolicyRow& row = GetParam();
  start(NatLab::Nat::KeepPorts);
  if (IsSkipped() || HasFatalFailure()) return;
  const RungDevice& to = row.same_account ? ann_b_ : ben_b_;
  // Both devices hold the same settings, each naming the other party.
  const auto allowed = [&](const RungDevice& me, const RungDevice& other) {
    DirectPolicy policy;
    policy.mode = row.mode;
    if (row.peer_trusted) policy.trusted_contacts = {other.email};
    if (row.override_for_peer != ContactOverride::Inherit) {
      policy.per_contact = {{other.email, row.override_for_peer}};
    }
    return direct_rungs_allowed(policy, me.email, other.email);
  };
  const Both both =
      transfer(lab_->a(), ann_a_, lab_->b(), to, allowed(ann_a_, to), allowed(to, ann_a_));
  expect_won(both, row.direct ? RungKind::Punch : RungKind::Relay);
  for (const auto* d : {&lab_->a(), &lab_->b()}) {
    if (row.direct) {
      EXPECT_GT(lab_->direct_packets(*d), 0u) << d->netns;
    } else {
      EXPECT_EQ(lab_->direct_packets(*d), 0u) << d->netns << " dialled a forbidden rung";
      EXPECT_EQ(lab_->helper_packets(*d), 0u) << d->netns << " dialled a forbidden rung";
    }
  }
}

const PolicyRow kPolicies[] = {
    {"PreferDirect", PrivacyMode::PreferDirect, false, ContactOverride::Inherit, false, true},
    {"TrustedOnlyWithAStranger", PrivacyMode::DirectTrusted, false, ContactOverride::Inherit,
     false, false},
    {"TrustedOnlyWithATrustedContact", PrivacyMode::DirectTrusted, true,
     ContactOverride::Inherit, false, true},
    {"TrustedOnlyButAllowedForThisOne", PrivacyMode::DirectTrusted, false,
     ContactOverride::AllowDirect, false, true},
    {"AskFirst", PrivacyMode::AskFirst, false, ContactOverride::Inherit, false, false},
    {"RelayByDefault", PrivacyMode::RelayDefault, false, ContactOverride::Inherit, false, false},
    {"PreferDirectButForcedRelay", PrivacyMode::PreferDirect, true, ContactOverride::ForceRelay,
     false, false},
    {"RelayByDefaultBetweenOwnDevices", PrivacyMode::RelayDefault, false,
     ContactOverride::Inherit, true, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, Policies, ::testing::ValuesIn(kPolicies),
                         [](const ::testing::TestParamInfo<PolicyRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvarine_core::filesend
