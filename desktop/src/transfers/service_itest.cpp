// The transfers service as two devices run it, each with its own home, keychain and settings,
// linked to accounts on one stand-in service: offers held for the user or taken at once by the
// receiving mode, the files in the download folder, the rows on both sides, a decline, the
// sibling that hears an offer was taken elsewhere, and the poll and supervisor threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "support/account_standin.hpp"
#include "support/wait.hpp"
#include "transfers/service_itest_support.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using testing::Device;
using testing::pattern;

namespace fs = std::filesystem;
namespace account = tolvarine_core::account;
using tolvarine_core::Result;
using tolvarine_core::base::Json;
using tolvarine_test::wait_until;

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.add_verified_account("ann@example.org", "a password");
    svc_.add_verified_account("ben@example.org", "a password");
    ann_ = std::make_unique<Device>(svc_, "ann@example.org", "ann-laptop");
    ben_ = std::make_unique<Device>(svc_, "ben@example.org", "ben-desk");
    // Seen online, so that a send to him is offered rather than queued.
    ASSERT_TRUE(ben_->service().poll_once());
  }

  // Ann's send of `paths` to Ben, on a worker as the command runs it.
  std::future<Result<std::vector<FilesendTransfer>>> send(std::vector<fs::path> paths) {
    SendFiles request;
    request.to_email = "ben@example.org";
    for (const auto& p : paths) request.paths.push_back(p.string());
    return std::async(std::launch::async,
                      [this, request] { return ann_->service().send_files(request); });
  }

  // The id of the first offer Ben holds for his answer; empty when none came.
  std::string held_offer() {
    if (!ben_->poll_until([&] { return !ben_->service().pending().snapshot().empty(); })) return {};
    return ben_->service().pending().snapshot().front().transfer_id;
  }

  tolvarine_test::AccountStandin svc_;
  std::unique_ptr<Device> ann_;
  std::unique_ptr<Device> ben_;
};

TEST_F(TwoDevices, HeldOffersAreAnsweredAndEachFileLandsOnceUnderASafeFreeName) {
  ben_->set_mode(settings::ReceivingMode::AlwaysAsk);
  fs::create_directories(ben_->received());
  tolvarine_test::write_file(ben_->received() / "report.pdf", "already here");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"report.pdf", pattern(5 * 1024 * 1024, 1)},  // two relay chunks
      {"notes\x01\u202e.txt", pattern(1000, 2)},    // a control and a direction character
      {"empty.bin", ""},
  };
  std::vector<fs::path> paths;
  for (const auto& [name, content] : files) paths.push_back(ann_->file(name, content));
  auto sent = send(paths);

  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(ben_->poll_until([&] { return !ben_->service().pending().snapshot().empty(); }));
    const auto offer = ben_->service().pending().snapshot().front();
    EXPECT_EQ(offer.from_email, "ann@example.org");
    auto answered = ben_->service().respond(offer.transfer_id, true, false);
    ASSERT_TRUE(answered) << answered.error().message;
  }
  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);

  const std::vector<std::string> landed = {"report (2).pdf", "notes.txt", "empty.bin"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(landed[i]);
    const auto& mine = (*rows)[i];
    EXPECT_EQ(mine.status, "complete");
    EXPECT_EQ(mine.transport, "relay");
    EXPECT_EQ(mine.bytes, files[i].second.size());
    const auto theirs = ben_->row(mine.transfer_id);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, "complete");
    EXPECT_EQ(theirs->transport, "relay");
    const fs::path saved = ben_->received() / landed[i];
    EXPECT_EQ(theirs->path, saved.string());
    EXPECT_TRUE(tolvarine_test::read_file(saved) == files[i].second) << "the bytes differ";
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(tolvarine_test::read_file(ben_->received() / "report.pdf"), "already here");
  std::size_t in_folder = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ben_->received())) ++in_folder;
  EXPECT_EQ(in_folder, 4u) << "each file once, no partial file left";
  EXPECT_EQ(ben_->notices().front(),
            "Tolvarine file offer: ann@example.org wants to send you a file.");
}

TEST_F(TwoDevices, ATrustedSenderIsTakenAtOnceAndTheSiblingHearsTheOfferIsGone) {
  // Ben's second device holds every offer; his first takes Ann's at once.
  Device sibling(svc_, "ben@example.org", "ben-phone");
  sibling.set_mode(settings::ReceivingMode::AlwaysAsk);
  ASSERT_TRUE(ben_->settings().commit([](settings::AppConfig& c) -> Result<void> {
    c.trusted_contacts = {"ann@example.org"};
    return {};
  }));
  const std::string content = pattern(70'000, 3);
  auto sent = send({ann_->file("photo.jpg", content)});

  ASSERT_TRUE(sibling.poll_until([&] { return !sibling.service().pending().snapshot().empty(); }));
  const std::string id = sibling.service().pending().snapshot().front().transfer_id;
  ASSERT_TRUE(ben_->poll_until([&] {
    const auto row = ben_->row(id);
    return row && row->status == "complete";
  }));
  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->at(0).status, "complete");
  EXPECT_EQ(tolvarine_test::read_file(ben_->received() / "photo.jpg"), content);

  ASSERT_TRUE(sibling.poll_until([&] { return sibling.service().pending().snapshot().empty(); }));
  EXPECT_EQ(sibling.events(),
            std::vector<std::string>{"filesend-offer-revoked {\"transferId\":\"" + id + "\"}"});
  EXPECT_FALSE(sibling.row(id)) << "nothing was received there";
}

TEST_F(TwoDevices, ADeclineEndsBothSides) {
  ben_->set_mode(settings::ReceivingMode::AlwaysAsk);
  auto sent = send({ann_->file("plan.txt", "the plan")});
  const std::string id = held_offer();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ben_->service().respond(id, false, false));

  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->at(0).status, "error");
  EXPECT_EQ(rows->at(0).error, "recipient declined the file offer");
  EXPECT_EQ(ben_->row(id)->status, "declined");
  EXPECT_FALSE(fs::exists(ben_->received() / "plan.txt"));
}

TEST_F(TwoDevices, WithNotificationsOffNeitherTheOfferNorTheFileIsAnnounced) {
  ben_->set_mode(settings::ReceivingMode::AlwaysAsk);
  ASSERT_TRUE(ben_->settings().commit([](settings::AppConfig& c) -> Result<void> {
    c.notifications = false;
    return {};
  }));
  auto sent = send({ann_->file("plan.txt", "the plan")});
  const std::string id = held_offer();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ben_->service().respond(id, true, false));
  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->at(0).status, "complete");
  ASSERT_TRUE(ben_->poll_until([&] {
    const auto row = ben_->row(id);
    return row && row->status == "complete";
  }));
  EXPECT_EQ(tolvarine_test::read_file(ben_->received() / "plan.txt"), "the plan");
  EXPECT_EQ(ben_->notices(), std::vector<std::string>{});
}

TEST_F(TwoDevices, TheRunningServicePollsByItselfAndARequestCutsTheWaitShort) {
  ASSERT_TRUE(ben_->settings().commit([](settings::AppConfig& c) -> Result<void> {
    c.receiving_mode = settings::ReceivingMode::AutoAcceptAnyVerified;
    return {};
  }));
  ASSERT_TRUE(ben_->service().start());
  auto sent = send({ann_->file("a.txt", "hello")});
  // The first poll waits about 5 s; asking for one starts it at once.
  ASSERT_TRUE(wait_until([&] {
    ben_->service().poll_now();
    return fs::exists(ben_->received() / "a.txt");
  })) << Json(ann_->service().list().snapshot()).dump();
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(ben_->service().poll_status().failed_attempts, 0u);
  ben_->service().stop();
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
