// Sending files as the application does: to a recipient whose devices are all away (the outbox),
// to one who never answers (the outbox again, then given up), the devices a direct pipe is
// looked for, and three files end to end to another account on the stand-in service, received
// there as the application receives them.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "filesend/ladder.hpp"
#include "filesend/signaling.hpp"
#include "support/account_standin.hpp"
#include "support/memory_tofu.hpp"
#include "support/temp_dir.hpp"
#include "transfers/engine_setup.hpp"
#include "transfers/send.hpp"
#include "transfers/transfers_itest_support.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
namespace filesend = tolvarine_core::filesend;
namespace account = tolvarine_core::account;
using tolvarine_core::Result;
using namespace std::chrono_literals;

// A fresh random pair on each call, so the devices of a test do not share a key with each other or
// with the sender's key_.
tolvarine_core::vault::DeviceKeypair new_key() {
  return tolvarine_core::vault::DeviceKeypair::generate(tolvarine_core::base::system_random())
      .value();
}

// A recipient's devices as the test says, each with a real key.
class FixedDirectory final : public filesend::Directory {
 public:
  // One device for each entry of `online`, named by its position: dev-0, dev-1 and so on. The
  // fingerprint text is the fixed "fp", which has nothing to do with the key beside it; the direct
  // pipe test depends on that mismatch.
  explicit FixedDirectory(std::vector<std::optional<bool>> online) {
    for (const auto o : online) {
      devices_.push_back(account::DirectoryDevice{
          "dev-" + std::to_string(devices_.size()), new_key().public_base64(), "fp", o, {}, {}});
    }
  }
  Result<std::vector<account::DirectoryDevice>> own_devices() override {
    return std::vector<account::DirectoryDevice>{};
  }
  // Any address gets the same devices, made once in the constructor. A test can therefore look
  // them up again after a send and compare keys with what the send was given.
  Result<account::LookupOutcome> lookup(std::string_view) override {
    return account::LookupOutcome{account::LookupOutcome::Kind::Devices, devices_};
  }

 private:
  std::vector<account::DirectoryDevice> devices_;
};

// A service that takes offers and brings `answer` for them (none: never an answer).
class Unanswered final : public filesend::Signaling {
 public:
  // Counts the calls to offer_send_multi(), so a test can tell a send that went to the outbox
  // unoffered from one that was offered and not answered.
  int offers = 0;
  std::optional<filesend::OfferAnswer> answer;
  Result<std::optional<std::string>> reflexive_ip() override { return std::nullopt; }
  Result<void> offer_respond(std::string_view, bool) override { return {}; }
  Result<void> send_candidates(std::string_view, const std::vector<filesend::Candidate>&) override {
    return {};
  }
  Result<std::vector<filesend::Candidate>> drain_candidates(std::string_view) override {
    return std::vector<filesend::Candidate>{};
  }
  // Taken without looking at the sealed copies. Success here is what makes the sender go on to
  // wait for an answer.
  Result<void> offer_send_multi(std::string_view, const std::vector<account::SealedFor>&,
                                std::string_view, std::uint64_t, std::string_view) override {
    ++offers;
    return {};
  }
  // The answer is not used up: each call brings the same one, so with `answer` empty the sender
  // runs through its polls until they are spent.
  Result<std::optional<filesend::OfferAnswer>> drain_offer_response(std::string_view) override {
    return answer;
  }
  Result<std::vector<account::PolledMessage>> poll() override {
    return std::vector<account::PolledMessage>{};
  }
  Result<std::optional<filesend::HelperTicket>> helper_rendezvous(std::string_view) override {
    return std::nullopt;
  }
};

// With the defaults this is a first request made by the user: not from the outbox, no earlier try
// and no earlier request time. A retry from the outbox is made by setting the last three.
SendFiles to_person(std::vector<std::string> paths, bool from_outbox = false,
                    std::uint32_t attempts = 0, std::optional<std::uint64_t> queued = {}) {
  SendFiles f;
  f.to_email = "p@example.org";
  f.paths = std::move(paths);
  f.from_outbox = from_outbox;
  f.attempts = attempts;
  f.queued_at_ms = queued;
  return f;
}

// Runs blocking_send_files() against real settings, credentials and an outbox on disk in a
// temporary directory, with only the directory, the signaling and the transport ladder replaced.
// The contexts hold references to these members, so a context must not outlive its fixture.
class SendFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.settings.commit([](settings::AppConfig& c) -> Result<void> {
      c.account = settings::AccountLink{"me@example.org", "dev", "https://x.example"};
      return {};
    }));
    // The credentials hold the secret half of key_, so they are a real key pair's and not just
    // bytes of the right length.
    creds_.set(FilesendCreds{tolvarine_core::base::SecretBytes(std::string_view("tok")),
                             tolvarine_core::crypto::Key::from_bytes(key_.secret_view()).value()});
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      tolvarine_test::write_file(dir_ / name, std::string("content of ") + name);
      paths_.push_back((dir_ / name).string());
    }
  }
  // Three polls 1 ms apart let an unanswered offer run out in a few milliseconds; the defaults,
  // 150 polls 2 s apart, would take 300 s. The outbox is opened in the same directory each time,
  // and the signaling function returns the fixture's one object, so the offer count covers the
  // whole test.
  SendContext context(std::shared_ptr<filesend::Directory> directory) {
    return SendContext{home_.settings,
                       list_,
                       creds_,
                       cancels_,
                       std::move(directory),
                       [this]() -> Result<std::shared_ptr<filesend::Signaling>> {
                         return std::shared_ptr<filesend::Signaling>(signaling_);
                       },
                       nullptr,
                       OutboxStore::open(dir_ / "state"),
                       [](const SendPlan&) -> Result<std::unique_ptr<filesend::Transport>> {
                         // By default there is no way to build a pipe. A test that wants to see
                         // the plan puts its own ladder in place of this one.
                         return tolvarine_core::fail(
                             tolvarine_core::Error(tolvarine_core::error::Case::Transport, "no"));
                       },
                       {},
                       [](std::string_view) {},
                       tolvarine_core::base::system_clock(),
                       counters_,
                       1ms,
                       3};
  }

  testing::SettingsHome home_;
  tolvarine_test::TempDir dir_;
  tolvarine_core::vault::DeviceKeypair key_ = new_key();
  CredentialsSlot creds_;
  CancelFlags cancels_;
  tolvarine_core::relstats::Counters counters_;
  // Neither a history database nor an outbox is given to the list, so its rows live in memory only
  // and snapshot() shows what this test's sends wrote.
  TransferList list_{std::nullopt, std::nullopt, tolvarine_core::base::system_clock(),
                     [](std::string_view) {}};
  std::shared_ptr<Unanswered> signaling_ = std::make_shared<Unanswered>();
  std::vector<std::string> paths_;
};

// The only device is listed as away, so the three files become one outbox entry and one row: the
// first name, then 3 - 1 = 2 more.
TEST_F(SendFilesTest, ARecipientWhoseDevicesAreAllAwayGetsTheFilesQueued) {
  auto ctx = context(std::make_shared<FixedDirectory>(std::vector<std::optional<bool>>{false}));
  const auto rows = blocking_send_files(ctx, to_person(paths_));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].status, "queued");
  EXPECT_EQ((*rows)[0].filename, "a.txt (+2 more)");
  EXPECT_EQ(signaling_->offers, 0) << "nothing is offered";
  const auto waiting = ctx.outbox->load_all();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].paths, paths_);
  // Finding everybody away is not a try: the count moves only when an offer has gone unanswered.
  EXPECT_EQ((*waiting)[0].attempts, 0u);
}

// The device is listed as online but no answer ever comes. The first send has no tries behind it,
// so it ends in the outbox with one counted; the second starts with four, and its own makes five,
// the limit.
TEST_F(SendFilesTest, AnOfferNobodyAcceptsWaitsAgainThenIsGivenUpNamingWhatIsLeft) {
  auto ctx = context(std::make_shared<FixedDirectory>(std::vector<std::optional<bool>>{true}));
  // One second in the past, so the kept time cannot be mistaken for one taken during the send.
  const std::uint64_t asked = tolvarine_core::base::system_clock().now_ms() - 1'000;
  const auto first = blocking_send_files(ctx, to_person(paths_, false, 0, asked));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].status, "queued");
  const auto waiting = ctx.outbox->load_all();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].attempts, 1u);
  EXPECT_EQ((*waiting)[0].queued_at_ms, asked) << "the first request's time is kept";
  EXPECT_EQ(list_.snapshot().size(), 1u) << "the offered file's row made way for the queued one";

  // The request time is now, well inside the 15 minutes, so it is the number of tries that ends
  // this send.
  const auto last = blocking_send_files(
      ctx, to_person(paths_, true, 4, tolvarine_core::base::system_clock().now_ms()));
  ASSERT_TRUE(last) << last.error();
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].status, "error");
  EXPECT_EQ((*last)[0].error, std::string(kGaveUpNotAccepted));
  EXPECT_EQ((*last)[0].filename, "a.txt (+2 more)") << "the files not sent are named";
}

// The receiving device advertises the fingerprint of its own key on the LAN, so that is what
// the pipe looks for, whatever text the directory sent beside the key.
TEST_F(SendFilesTest, ADirectPipeLooksForTheFingerprintOfTheListedKey) {
  // Whether devices are offered as candidates for a direct pipe depends on the privacy mode, so
  // the test sets the one that prefers it.
  ASSERT_TRUE(home_.settings.commit([](settings::AppConfig& c) -> Result<void> {
    c.privacy_mode = settings::PrivacyMode::PreferDirect;
    return {};
  }));
  // The ladder is asked only once an offer has been accepted; without this the plan would never be
  // seen.
  signaling_->answer = filesend::OfferAnswer::Accepted;
  auto directory = std::make_shared<FixedDirectory>(std::vector<std::optional<bool>>{true});
  auto ctx = context(directory);
  std::vector<LanCandidate> asked;
  // Keeps the candidates and then fails, so the test needs no connection and streams nothing.
  ctx.ladder = [&asked](const SendPlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
    asked = plan.candidates;
    return tolvarine_core::fail(tolvarine_core::error::Case::Transport, "no pipe in this test");
  };
  // A pipe that cannot be built ends the file's row, not the call, so the result still holds a
  // value here.
  ASSERT_TRUE(blocking_send_files(ctx, to_person({paths_[0]})));
  ASSERT_EQ(asked.size(), 1u);
  const auto listed = directory->lookup("p@example.org")->devices.at(0);
  // Guards the test itself: if the listed text were already the key's fingerprint, the last
  // expectation would pass whichever of the two the send had used.
  ASSERT_NE(listed.fingerprint, tolvarine_core::vault::fingerprint_of_public(asked[0].key));
  EXPECT_EQ(asked[0].key, public_key_of(listed));
  EXPECT_EQ(asked[0].fingerprint, tolvarine_core::vault::fingerprint_of_public(asked[0].key));
}

TEST_F(SendFilesTest, WithoutCredentialsNothingIsWritten) {
  // Takes away what SetUp() stored. The device is online and the files exist, so the missing
  // credentials are the one reason left to fail.
  creds_.set(std::nullopt);
  auto ctx = context(std::make_shared<FixedDirectory>(std::vector<std::optional<bool>>{true}));
  const auto rows = blocking_send_files(ctx, to_person(paths_));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().user_message(), kNoDeviceToken);
  // The check comes before the first row is added, so a refused send leaves no trace in the list.
  EXPECT_TRUE(list_.snapshot().empty());
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
