// Answering a waiting offer, over a real config.json, with the download and the service's
// answer played by stand-ins that record what they were asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/config_file.hpp"
#include "support/fake_clock.hpp"
#include "transfers/respond.hpp"
#include "transfers/transfers_itest_support.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
using tolvarine_core::Result;

class Answers final : public filesend::Signaling {
 public:
  std::vector<std::pair<std::string, bool>> answered;
  bool fail = false;
  Result<std::optional<std::string>> reflexive_ip() override { return std::nullopt; }
  Result<void> offer_respond(std::string_view id, bool accept) override {
    answered.emplace_back(std::string(id), accept);
    if (fail)
      return tolvarine_core::fail(
          tolvarine_core::Error(tolvarine_core::error::Case::Transport, "reset"));
    return {};
  }
  Result<void> send_candidates(std::string_view, const std::vector<filesend::Candidate>&) override {
    return {};
  }
  Result<std::vector<filesend::Candidate>> drain_candidates(std::string_view) override {
    return std::vector<filesend::Candidate>{};
  }
  Result<void> offer_send_multi(std::string_view,
                                const std::vector<tolvarine_core::account::SealedFor>&,
                                std::string_view, std::uint64_t, std::string_view) override {
    return {};
  }
  Result<std::optional<filesend::OfferAnswer>> drain_offer_response(std::string_view) override {
    return std::nullopt;
  }
  Result<std::vector<tolvarine_core::account::PolledMessage>> poll() override {
    return std::vector<tolvarine_core::account::PolledMessage>{};
  }
  Result<std::optional<filesend::HelperTicket>> helper_rendezvous(std::string_view) override {
    return std::nullopt;
  }
};

class Respond : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_.commit([](settings::AppConfig& c) -> Result<void> {
      c.account = settings::AccountLink{"me@example.org", "dev", "https://x.example"};
      return {};
    }));
    std::array<std::uint8_t, 32> key{};
    creds_.set(FilesendCreds{tolvarine_core::base::SecretBytes(std::string_view("tok")),
                             tolvarine_core::crypto::Key(key)});
    pending_.add(offer("t1", "Alice@Example.org"));
    pending_.add(offer("t2", "bob@example.org"));
  }
  static filesend::IncomingOffer offer(std::string id, std::string from) {
    return filesend::IncomingOffer{std::move(id), "acct", std::move(from),
                                   filesend::SealedBlob{{1}}, std::nullopt};
  }
  RespondContext context() {
    return RespondContext{
        pending_,
        creds_,
        settings_,
        list_,
        [this] { ++polls_; },
        [this](const filesend::IncomingOffer& o) -> Result<void> {
          accepted_.push_back(o.transfer_id);
          if (download_fails_) {
            return tolvarine_core::fail(tolvarine_core::Error::message("receive stalled"));
          }
          return {};
        },
        [this]() -> Result<std::shared_ptr<filesend::Signaling>> {
          return std::shared_ptr<filesend::Signaling>(answers_);
        },
        clock_};
  }
  std::vector<std::string> trusted() const { return settings_.snapshot()->trusted_contacts; }
  std::vector<std::string> waiting() const { return testing::waiting_ids(pending_); }

  testing::SettingsHome at_home_;
  settings::SettingsStore& settings_ = at_home_.settings;
  tolvarine_test::FakeClock clock_;
  CredentialsSlot creds_;
  PendingOffers pending_;
  TransferList list_{std::nullopt, std::nullopt, clock_, [](std::string_view) {}};
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
  std::vector<std::string> accepted_;
  int polls_ = 0;
  bool download_fails_ = false;
};

TEST_F(Respond, AnAcceptedOfferIsDownloadedOnceAndItsSenderTrustedWhenAsked) {
  auto ctx = context();
  ASSERT_TRUE(filesend_respond(ctx, "t1", true, true));
  EXPECT_EQ(accepted_, std::vector<std::string>{"t1"});
  EXPECT_EQ(trusted(), std::vector<std::string>{"alice@example.org"});
  EXPECT_EQ(polls_, 1);
  const auto again = filesend_respond(ctx, "t1", true, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no such pending offer");
  EXPECT_EQ(again.error().context, "command");
  pending_.add(offer("t3", "ALICE@example.org"));
  ASSERT_TRUE(filesend_respond(ctx, "t3", true, true));
  EXPECT_EQ(trusted(), std::vector<std::string>{"alice@example.org"}) << "added once";

  download_fails_ = true;
  const auto failed = filesend_respond(ctx, "t2", true, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "receive stalled");
  EXPECT_EQ(failed.error().context, "filesend_respond");
  EXPECT_EQ(trusted().size(), 1u);
  EXPECT_TRUE(waiting().empty());
}

TEST_F(Respond, ADeclineIsToldAndRecordedEvenWhenTheServiceFails) {
  auto ctx = context();
  ASSERT_TRUE(filesend_respond(ctx, "t1", false, true));
  EXPECT_EQ(answers_->answered, (std::vector<std::pair<std::string, bool>>{{"t1", false}}));
  EXPECT_TRUE(trusted().empty()) << "declining trusts nobody";
  EXPECT_EQ(list_.current_status("t1"), "declined");
  answers_->fail = true;
  const auto told = filesend_respond(ctx, "t2", false, false);
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().context, "filesend_respond");
  EXPECT_EQ(list_.current_status("t2"), "declined");
  EXPECT_EQ(list_.snapshot().back().error, "file transfer transport error: reset");
  EXPECT_EQ(polls_, 2);
}

// Without credentials nothing can be answered: the offer stays for an answer after linking.
TEST_F(Respond, WithoutCredentialsTheOfferStaysWaiting) {
  creds_.set(std::nullopt);
  auto ctx = context();
  for (const bool accept : {true, false}) {
    const auto answered = filesend_respond(ctx, "t1", accept, false);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message, kNoDeviceToken);
  }
  EXPECT_EQ(waiting(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(accepted_.empty());
  EXPECT_TRUE(answers_->answered.empty());
  EXPECT_EQ(polls_, 0);
}

TEST(OfferDto, TheManifestGivesTheNameAndSizeWhenItOpens) {
  const filesend::IncomingOffer o{"t", "acct-1", "a@example.org", filesend::SealedBlob{{1}}, "S"};
  filesend::Manifest m;
  m.filename = "x.pdf";
  m.size = 42;
  EXPECT_EQ(
      offer_dto(o, m).dump(),
      R"({"transferId":"t","fromEmail":"a@example.org","fromAccount":"acct-1","sizeBucket":"S","filename":"x.pdf","size":42})");
  EXPECT_EQ(
      offer_dto(o, std::nullopt).dump(),
      R"({"transferId":"t","fromEmail":"a@example.org","fromAccount":"acct-1","sizeBucket":"S","filename":null,"size":null})");
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
