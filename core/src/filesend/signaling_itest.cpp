// Signalling between two devices through the stand-in service on loopback: an offer from one
// account's device answered by the other's, candidates both ways, helper tickets, cancellations,
// a failing poll, the device directory, and one mailbox shared by threads that all poll it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/client.hpp"
#include "base/base64.hpp"
#include "filesend/signaling.hpp"
#include "support/account_standin.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::ApiClient;
using account::LoginStatus;
using account::PolledMessage;
using tolvarine_test::AccountStandin;

std::string key_of(std::uint8_t fill) {
  return base::base64_encode(std::vector<std::uint8_t>(32, fill));
}

std::string transfer_of(const PolledMessage& m) {
  if (!m.body.is_object() || !m.body.contains("transfer_id")) return {};
  const auto& id = m.body["transfer_id"];
  return id.is_string() ? id.get<std::string>() : std::string();
}

class SignalingServiceTest : public ::testing::Test {
 protected:
  struct Device {
    std::string token;
    std::string id;
  };

  void SetUp() override { client_ = ApiClient::open(svc_.base_url()).value(); }

  // A device linked to the account of `email`, made verified on its first device.
  Device device(const std::string& email, std::uint8_t key) {
    if (made_.insert(email).second) svc_.add_verified_account(email, "a password");
    auto login = client_->login(email, "a password");
    EXPECT_TRUE(login && login->status == LoginStatus::Ok);
    auto code = client_->link_start(login->token.view());
    EXPECT_TRUE(code) << code.error();
    auto linked = client_->link_claim(*code, email, "linux", key_of(key));
    EXPECT_TRUE(linked) << linked.error();
    return {std::string(linked->device_token.view()), linked->device_id};
  }
  SharedSignaling signaling(const Device& d) {
    return SharedSignaling(ApiSignaling(*client_, d.token));
  }
  ApiDirectory directory(const Device& d) {
    return ApiDirectory(std::make_shared<const ApiClient>(*client_), d.token);
  }
  // Offers `transfer_id` from `from` to the one device of ben@example.org.
  void offer(SharedSignaling& from, const Device& to, const std::string& transfer_id) {
    const std::vector<account::SealedFor> sealed = {{to.id, "c2VhbGVk"}};
    const auto sent =
        from.offer_send_multi("ben@example.org", sealed, "c2VhbGVk", 1000, transfer_id);
    ASSERT_TRUE(sent) << sent.error();
  }

  AccountStandin svc_;
  std::optional<ApiClient> client_;
  std::set<std::string> made_;
};

TEST_F(SignalingServiceTest, OfferAnswerCandidatesBothWaysAndACancellation) {
  const Device ann = device("ann@example.org", 1);
  const Device ben = device("ben@example.org", 2);
  SharedSignaling ann_sig = signaling(ann);
  SharedSignaling ben_sig = signaling(ben);

  const auto found = directory(ann).lookup("ben@example.org");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->devices.size(), 1u);
  EXPECT_EQ(found->devices[0].device_id, ben.id);
  offer(ann_sig, ben, "t1");
  EXPECT_EQ(ann_sig.drain_offer_response("t1").value(), std::nullopt);

  // The offer reaches the recipient's poll, and nothing else does.
  const auto offers = ben_sig.poll();
  ASSERT_TRUE(offers) << offers.error();
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ((*offers)[0].type, "offer");
  EXPECT_EQ(transfer_of((*offers)[0]), "t1");
  EXPECT_EQ((*offers)[0].body.at("from_email"), "ann@example.org");
  ASSERT_TRUE(ben_sig.offer_respond("t1", true));
  EXPECT_EQ(ann_sig.drain_offer_response("t1").value(), OfferAnswer::Accepted);
  EXPECT_EQ(ann_sig.drain_offer_response("t1").value(), std::nullopt);

  const std::vector<Candidate> from_ann = {{CandidateKind::Host, "192.168.1.10", 40001},
                                           {CandidateKind::Srflx, "203.0.113.10", 50001}};
  const std::vector<Candidate> from_ben = {{CandidateKind::Host, "10.1.2.3", 40002}};
  ASSERT_TRUE(ann_sig.send_candidates("t1", from_ann));
  ASSERT_TRUE(ben_sig.send_candidates("t1", from_ben));
  ASSERT_TRUE(ben_sig.send_candidates("t1", {{CandidateKind::Srflx, "198.51.100.7", 9}}));
  EXPECT_EQ(ben_sig.drain_candidates("t1").value(), from_ann);
  EXPECT_EQ(ann_sig.drain_candidates("t1").value(),
            (std::vector<Candidate>{from_ben[0], {CandidateKind::Srflx, "198.51.100.7", 9}}));
  EXPECT_TRUE(ann_sig.drain_candidates("t1").value().empty());
  EXPECT_TRUE(ben_sig.drain_candidates("t1").value().empty());

  // Both sides of the accepted transfer get a ticket for the helper, in opposite roles.
  const auto ann_ticket = ann_sig.helper_rendezvous("t1");
  ASSERT_TRUE(ann_ticket) << ann_ticket.error();
  ASSERT_TRUE(ann_ticket->has_value());
  EXPECT_EQ((*ann_ticket)->role, HelperTicket::Role::Initiator);
  EXPECT_EQ((*ann_ticket)->host, "127.0.0.1");
  EXPECT_EQ((*ann_ticket)->port, svc_.helper_port());
  EXPECT_FALSE((*ann_ticket)->ticket.empty());
  const auto ben_ticket = ben_sig.helper_rendezvous("t1");
  ASSERT_TRUE(ben_ticket) << ben_ticket.error();
  ASSERT_TRUE(ben_ticket->has_value());
  EXPECT_EQ((*ben_ticket)->role, HelperTicket::Role::Responder);
  EXPECT_NE((*ben_ticket)->ticket, (*ann_ticket)->ticket);

  EXPECT_EQ(ann_sig.reflexive_ip().value(), "127.0.0.1");

  // A second offer the recipient cancels before answering: the sender's wait ends with it,
  // and the cancellation is not handed to the sender's poll as well.
  offer(ann_sig, ben, "t2");
  const auto second = ben_sig.poll();
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(transfer_of((*second)[0]), "t2");
  ASSERT_TRUE(client_->transfer_cancel(ben.token, "t2"));
  EXPECT_EQ(ann_sig.drain_offer_response("t2").value(), OfferAnswer::PeerCancelled);
  EXPECT_TRUE(ann_sig.poll().value().empty());
  // A cancelled transfer has no helper.
  EXPECT_EQ(ann_sig.helper_rendezvous("t2").value(), std::nullopt);

  // The sender calls off the first transfer: the recipient, who waits for no answer, polls it.
  ASSERT_TRUE(client_->transfer_cancel(ann.token, "t1"));
  const auto cancelled = ben_sig.poll();
  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_EQ(cancelled->size(), 1u);
  EXPECT_EQ((*cancelled)[0].type, "transfer_cancelled");
  EXPECT_EQ(transfer_of((*cancelled)[0]), "t1");
}

TEST_F(SignalingServiceTest, AFailingPollKeepsWhatEarlierPollsBrought) {
  const Device ann = device("ann@example.org", 1);
  const Device ben = device("ben@example.org", 2);
  SharedSignaling ann_sig = signaling(ann);
  SharedSignaling ben_sig = signaling(ben);
  offer(ann_sig, ben, "t1");
  offer(ann_sig, ben, "t2");

  // The recipient's drain for some other transfer brings both offers into its buffer.
  EXPECT_EQ(ben_sig.drain_offer_response("elsewhere").value(), std::nullopt);
  svc_.force("/poll", 503, R"({"error":"maintenance"})");
  const auto failed = ben_sig.poll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Case::Api);
  EXPECT_EQ(failed.error().text(), "maintenance");
  const auto later = ben_sig.poll();
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->size(), 2u);
  EXPECT_EQ(transfer_of((*later)[0]), "t1");
  EXPECT_EQ(transfer_of((*later)[1]), "t2");

  // An answer waiting in the service is not lost to a failed drain either.
  ASSERT_TRUE(ben_sig.offer_respond("t1", false));
  svc_.force("/poll", 500, "oops", "text/plain");
  EXPECT_EQ(ann_sig.drain_offer_response("t1").error().text(), "http 500");
  EXPECT_EQ(ann_sig.drain_offer_response("t1").value(), OfferAnswer::Declined);

  // Withheld candidates never arrive; the drain just finds none.
  svc_.withhold_candidates(true);
  ASSERT_TRUE(ben_sig.send_candidates("t1", {{CandidateKind::Host, "10.0.0.1", 1}}));
  EXPECT_TRUE(ann_sig.drain_candidates("t1").value().empty());
}

TEST_F(SignalingServiceTest, OwnDevicesLeaveOutTheRevokedOne) {
  const Device laptop = device("ben@example.org", 2);
  const Device old = device("ben@example.org", 3);
  const Device phone = device("ben@example.org", 4);
  const auto all = directory(laptop).own_devices();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);

  ASSERT_TRUE(client_->unlink(old.token));
  // The service still lists the unlinked device, marked revoked.
  const auto raw = client_->own_devices(laptop.token);
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_EQ(raw->size(), 3u);
  std::vector<account::DirectoryDevice> want;
  for (const account::OwnDevice& d : *raw) {
    if (d.id == old.id) {
      EXPECT_TRUE(d.revoked);
      continue;
    }
    want.push_back({d.id, d.pubkey, "", std::nullopt, d.last_seen_at, d.created_at});
  }
  const auto listed = directory(phone).own_devices();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  std::set<std::string> listed_ids;
  for (const auto& d : *listed) listed_ids.insert(d.device_id);
  EXPECT_EQ(listed_ids, (std::set<std::string>{laptop.id, phone.id}));
  // Whatever the phone's own request changed in the last-seen times, the rest is the list.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*listed)[i].device_id, want[i].device_id);
    EXPECT_EQ((*listed)[i].pubkey, want[i].pubkey);
    EXPECT_EQ((*listed)[i].fingerprint, "");
    EXPECT_EQ((*listed)[i].online, std::nullopt);
    EXPECT_EQ((*listed)[i].created_at, want[i].created_at);
  }
  // The revoked device's own token no longer reads the list.
  EXPECT_FALSE(directory(old).own_devices());
}

// One mailbox, three consumers on three threads at once while the peer keeps sending: every
// answer, candidate list and cancellation reaches the consumer it is for, once.
TEST_F(SignalingServiceTest, ThreadsSharingTheMailboxLoseNothingAndGetNothingTwice) {
  const Device ann = device("ann@example.org", 1);
  const Device ben = device("ben@example.org", 2);
  SharedSignaling ann_sig = signaling(ann);
  SharedSignaling ben_sig = signaling(ben);
  constexpr int kTransfers = 12;
  const auto answered = [](int i) { return "a" + std::to_string(i); };
  const auto called_off = [](int i) { return "c" + std::to_string(i); };
  for (int i = 0; i < kTransfers; ++i) {
    offer(ann_sig, ben, answered(i));
    offer(ann_sig, ben, called_off(i));
  }
  ASSERT_EQ(ben_sig.poll().value().size(), 2u * kTransfers);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<bool> drains_done{false};

  std::vector<std::optional<OfferAnswer>> answers(kTransfers);
  std::thread answer_thread([&, sig = ann_sig]() mutable {
    for (int i = 0; i < kTransfers && in_time(); ++i) {
      while (in_time()) {
        const auto r = sig.drain_offer_response(answered(i));
        ASSERT_TRUE(r) << r.error();
        if (r->has_value()) {
          answers[static_cast<std::size_t>(i)] = **r;
          break;
        }
      }
    }
  });
  std::vector<std::vector<Candidate>> candidates(kTransfers);
  std::thread candidate_thread([&, sig = ann_sig]() mutable {
    for (int i = 0; i < kTransfers && in_time(); ++i) {
      auto& got = candidates[static_cast<std::size_t>(i)];
      while (got.empty() && in_time()) {
        const auto r = sig.drain_candidates(answered(i));
        ASSERT_TRUE(r) << r.error();
        got.insert(got.end(), r->begin(), r->end());
      }
    }
  });
  std::vector<PolledMessage> polled;
  std::thread poll_thread([&, sig = ann_sig]() mutable {
    // Past the last cancellation, and on until the drains are over, so that a message handed
    // out twice would show.
    while (in_time() && !(drains_done && polled.size() >= static_cast<std::size_t>(kTransfers))) {
      auto r = sig.poll();
      ASSERT_TRUE(r) << r.error();
      polled.insert(polled.end(), r->begin(), r->end());
    }
  });

  for (int i = 0; i < kTransfers; ++i) {
    const auto port = static_cast<std::uint16_t>(1000 + i);
    EXPECT_TRUE(ben_sig.offer_respond(answered(i), i % 2 == 0));
    EXPECT_TRUE(ben_sig.send_candidates(answered(i), {{CandidateKind::Host, "10.0.0.2", port}}));
    EXPECT_TRUE(client_->transfer_cancel(ben.token, called_off(i)));
  }
  answer_thread.join();
  candidate_thread.join();
  drains_done = true;
  poll_thread.join();
  ASSERT_TRUE(in_time()) << "the consumers did not finish in time";

  for (int i = 0; i < kTransfers; ++i) {
    SCOPED_TRACE(answered(i));
    EXPECT_EQ(answers[static_cast<std::size_t>(i)],
              i % 2 == 0 ? OfferAnswer::Accepted : OfferAnswer::Declined);
    EXPECT_EQ(candidates[static_cast<std::size_t>(i)],
              (std::vector<Candidate>{
                  {CandidateKind::Host, "10.0.0.2", static_cast<std::uint16_t>(1000 + i)}}));
  }
  ASSERT_EQ(polled.size(), static_cast<std::size_t>(kTransfers));
  for (int i = 0; i < kTransfers; ++i) {
    const PolledMessage& m = polled[static_cast<std::size_t>(i)];
    EXPECT_EQ(m.type, "transfer_cancelled");
    EXPECT_EQ(transfer_of(m), called_off(i));
  }
  // Nothing is left over for anyone.
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(ann_sig.drain_offer_response(answered(i)).value(), std::nullopt);
    EXPECT_TRUE(ann_sig.drain_candidates(answered(i)).value().empty());
  }
  EXPECT_TRUE(ann_sig.poll().value().empty());
}

}  // namespace
}  // namespace tolvarine_core::filesend
