// One poll's messages against the receiving mode and the lists they change, over a real
// config.json; downloads, notices and the window are recorded, not run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "transfers/poll_handling.hpp"
#include "transfers/transfers_itest_support.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
using tolvarine_core::Result;
using Kind = filesend::IncomingControl::Kind;

// Address and account are set apart because trust is matched on the first and blocking on the
// second.
filesend::IncomingOffer offer(std::string id, std::string from, std::string account = "acct") {
  return filesend::IncomingOffer{std::move(id), std::move(account), std::move(from),
                                 filesend::SealedBlob{{1}}, std::nullopt};
}

// Runs `handle_polled` on real settings, list, pending offers and cancel flags, and swaps the
// outward callbacks for ones that write to vectors and a counter. The test reads those afterwards
// to see what was started, cleaned, announced or told to the window.
class PollHandling : public ::testing::Test {
 protected:
  // The contacts are the same for every mode, so a different outcome can come only from the mode.
  // Calling it again replaces the earlier choice.
  void configure(settings::ReceivingMode mode) {
    ASSERT_TRUE(settings_.commit([&](settings::AppConfig& c) -> Result<void> {
      c.receiving_mode = mode;
      c.trusted_contacts = {"friend@example.org"};
      c.blocked_contacts = {"acct-blocked"};
      return {};
    }));
  }
  // The initialisers follow the field order of `PollContext`, and several callbacks have similar
  // signatures, so a reordered field there needs the same change here. The context refers to the
  // fixture's members and must not outlive it.
  PollContext context() {
    return PollContext{settings_,
                       list_,
                       pending_,
                       cancels_,
                       [this](const std::string& id) { cleaned_.push_back(id); },
                       [this](filesend::IncomingOffer o) {
                         // The id is recorded before the answer is given, so a refused start still
                         // shows up in `started_`.
                         started_.push_back(o.transfer_id);
                         return workers_start_;
                       },
                       [this](std::string_view t, std::string_view b) {
                         notices_.push_back(std::string(t) + ": " + std::string(b));
                       },
                       [this] { ++shown_; },
                       [this](const std::string& id) { revoked_.push_back(id); },
                       [this](std::string_view l) { logs_.emplace_back(l); }};
  }
  std::vector<std::string> waiting() const { return testing::waiting_ids(pending_); }

  // Members are built in the order declared: `at_home_` must come before the reference bound to
  // its settings, and `clock_` before the list that is given it.
  testing::SettingsHome at_home_;
  settings::SettingsStore& settings_ = at_home_.settings;
  tolvarine_test::FakeClock clock_;
  TransferList list_{std::nullopt, std::nullopt, clock_, [](std::string_view) {}};
  PendingOffers pending_;
  CancelFlags cancels_;
  bool workers_start_ = true;
  std::vector<std::string> started_, cleaned_, notices_, revoked_, logs_;
  int shown_ = 0;
};

TEST_F(PollHandling, TheReceivingModeDecidesWhichOffersAreTakenAtOnce) {
  struct Case {
    settings::ReceivingMode mode;
    std::vector<std::string> at_once;
    std::vector<std::string> kept;
  };
  using M = settings::ReceivingMode;
  const Case cases[] = {
      {M::PromptWithTrustedAutoAccept, {"from-friend"}, {"from-stranger"}},
      {M::AlwaysAsk, {}, {"from-friend", "from-stranger"}},
      {M::AutoAcceptAnyVerified, {"from-friend", "from-stranger"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    configure(c.mode);
    started_.clear();
    notices_.clear();
    // The same ids come round for each mode. Left waiting from the AlwaysAsk round, "from-friend"
    // would be skipped as already known in the next one and never reach the accept.
    pending_.update([](auto& list) { list.clear(); });
    auto ctx = context();
    // The third offer belongs in neither list in any mode: its account is blocked, which even
    // AutoAcceptAnyVerified does not override.
    handle_polled(
        ctx, {},
        {offer("from-friend", "Friend@Example.org"), offer("from-stranger", "stranger@example.org"),
         offer("from-blocked", "x@example.org", "acct-blocked")});
    EXPECT_EQ(started_, c.at_once);
    EXPECT_EQ(waiting(), c.kept);
    EXPECT_EQ(notices_.size(), c.kept.size());
    EXPECT_NE(std::find(logs_.begin(), logs_.end(),
                        "filesend: dropped offer from blocked sender acct-blocked"),
              logs_.end());
  }
  // The last round accepted both offers at once, so no notice was left. The next poll therefore
  // yields exactly one, and its full text can be compared.
  EXPECT_EQ(notices_, std::vector<std::string>{});
  configure(M::AlwaysAsk);
  auto ctx = context();
  handle_polled(ctx, {}, {offer("again", "stranger@example.org")});
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Tolvarine file offer: stranger@example.org wants to send you a file."});
  EXPECT_GE(shown_, 1);
}

TEST_F(PollHandling, AnOfferNoWorkerCouldTakeWaitsForTheUser) {
  configure(settings::ReceivingMode::AutoAcceptAnyVerified);
  // The mode accepts the offer but the start callback now answers false, which must not lose it.
  workers_start_ = false;
  auto ctx = context();
  handle_polled(ctx, {}, {offer("t", "a@example.org")});
  // The id appears in both lists: the start was tried first, and its refusal let the offer fall
  // through to the user.
  EXPECT_EQ(started_, std::vector<std::string>{"t"});
  EXPECT_EQ(waiting(), std::vector<std::string>{"t"});
}

TEST_F(PollHandling, CancelsFromTheOtherSideStopOrCleanUpAndRevocationsAreTold) {
  configure(settings::ReceivingMode::AlwaysAsk);
  FilesendTransfer in;
  in.transfer_id = "recv";
  in.direction = std::string(kReceive);
  in.status = std::string(kReceiving);
  list_.upsert(in);
  FilesendTransfer out = in;
  out.transfer_id = "send";
  out.direction = std::string(kSend);
  out.status = std::string(kInterrupted);
  list_.upsert(out);
  // Enlisting stands in for a running worker. Only "recv" has a flag, so its cancellation raises
  // that flag, while "send" has nothing running and goes to the cleanup instead.
  const auto flag = cancels_.enlist("recv");
  pending_.add(offer("waiting", "a@example.org"));
  auto ctx = context();
  // Covers four paths in one poll: a cancelled transfer that runs, one that does not, a revoked
  // offer already waiting, and one that arrives together with its revocation.
  handle_polled(ctx,
                {{Kind::TransferCancelled, "recv"},
                 {Kind::TransferCancelled, "send"},
                 {Kind::OfferRevoked, "waiting"},
                 {Kind::OfferRevoked, "new-and-revoked"}},
                {offer("new-and-revoked", "a@example.org")});
  // The status names the peer's role, so it is the opposite of this device's: a receive is
  // cancelled by the sender and a send by the receiver.
  EXPECT_EQ(list_.current_status("recv"), "cancelled_by_sender");
  EXPECT_EQ(list_.current_status("send"), "cancelled_by_receiver");
  EXPECT_TRUE(flag->load()) << "the running receive stops";
  EXPECT_EQ(cleaned_, std::vector<std::string>{"send"}) << "what waits to resume goes";
  // "new-and-revoked" is missing here because it never waited, so the window has nothing to take
  // back.
  EXPECT_EQ(revoked_, std::vector<std::string>{"waiting"});
  EXPECT_TRUE(waiting().empty());
  EXPECT_TRUE(notices_.empty()) << "a revoked offer is never shown";
}

// The service repeats what it is not sure arrived: an offer that already waits, or one given
// twice in one poll, is listed once and announced once.
TEST_F(PollHandling, AnOfferDeliveredAgainIsListedAndAnnouncedOnce) {
  configure(settings::ReceivingMode::AlwaysAsk);
  auto ctx = context();
  // Both forms of repetition are covered: twice within one poll, where the first copy is already
  // listed when the second is checked, and again in a later poll beside a new offer.
  handle_polled(ctx, {}, {offer("t1", "a@example.org"), offer("t1", "a@example.org")});
  handle_polled(ctx, {}, {offer("t1", "a@example.org"), offer("t2", "b@example.org")});
  EXPECT_EQ(waiting(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "Tolvarine file offer: a@example.org wants to send you a file.",
                          "Tolvarine file offer: b@example.org wants to send you a file."}));
  // One for "t1" and one for "t2": the window is opened per offer listed, not per offer delivered.
  EXPECT_EQ(shown_, 2);
  // The pending list refuses a known id by itself too, apart from the check `handle_polled` makes
  // first.
  EXPECT_FALSE(pending_.add(offer("t2", "b@example.org")));
  EXPECT_EQ(waiting(), (std::vector<std::string>{"t1", "t2"}));
}

// An id no command could name (and no resume record or outbox entry could hold) is no offer
// this device can answer, cancel or resume: it is dropped, whatever the receiving mode.
TEST_F(PollHandling, AnOfferWhoseIdCouldNameAnotherFileIsDropped) {
  // These two modes lead to the two places an offer could end up, the waiting list and a started
  // download, so a bad id has to be stopped before either.
  for (const auto mode :
       {settings::ReceivingMode::AlwaysAsk, settings::ReceivingMode::AutoAcceptAnyVerified}) {
    configure(mode);
    // Cleared for each mode so that the count of 4 below belongs to this round alone.
    logs_.clear();
    auto ctx = context();
    // One id with a path separator, one that is a directory name, one of 65 characters, a single
    // one beyond the 64 an outbox id may have, and an empty one.
    handle_polled(ctx, {},
                  {offer("a/b", "a@example.org"), offer(".", "a@example.org"),
                   offer(std::string(65, 'x'), "a@example.org"), offer("", "a@example.org")});
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                         "filesend: dropped an offer whose transfer id is not usable"),
              4);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
