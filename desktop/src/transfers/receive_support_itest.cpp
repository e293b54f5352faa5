// The pins of peer keys on a real config.json and the receive checkpoint over a real resume
// folder and transfers.db.
#include <gtest/gtest.h>

#include <string>

#include "settings/config_file.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "transfers/receive_support.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;

// The first half pins through a working store and reads the file back; the second does the same
// with a store whose save fails.
TEST(ConfigTofu, APinIsSavedWithTheSettingsAndAFailedSaveKeepsNone) {
  tolvarine_test::TempHome home;
  const auto paths = settings::AppPaths::below_home(home.home());
  settings::SettingsStore store(paths, settings::AppConfig{});
  ConfigTofuStore tofu(store);
  // The star opens the Result; the nullopt inside it means the device has no pin yet.
  EXPECT_EQ(*tofu.get_pinned("dev-1"), std::nullopt);
  ASSERT_TRUE(tofu.pin("dev-1", "a2V5LW9uZQ=="));
  EXPECT_EQ(*tofu.get_pinned("dev-1"), "a2V5LW9uZQ==");
  const auto reread = settings::load_or_create(paths, tolvarine_core::base::system_random());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->filesend_pinned_keys.at("dev-1"), "a2V5LW9uZQ==");

  // The last argument takes the place of the function that writes the settings, so each commit on
  // this store ends in "disk full".
  settings::SettingsStore failing(
      paths, settings::AppConfig{}, {},
      [](const settings::AppConfig&, tolvarine_core::base::WriteFaults) {
        return tolvarine_core::Result<void>(
            tolvarine_core::fail(tolvarine_core::Error::message("disk full")));
      });
  ConfigTofuStore refused(failing);
  const auto pinned = refused.pin("dev-2", "a2V5LXR3bw==");
  ASSERT_FALSE(pinned);
  // The text is built in layers: "api: " from the error's case, "save pinned key: " from pin, and
  // the store's own message last.
  EXPECT_EQ(pinned.error().user_message(), "api: save pinned key: disk full");
  // The failed commit must not leave the key in memory, or the device would count as pinned until
  // a restart and be unknown after it.
  EXPECT_EQ(*refused.get_pinned("dev-2"), std::nullopt);
}

// Gives each test a fresh folder holding both the resume records and transfers.db, with one log
// shared by the list and the checkpoints.
class ReceiveCheckpointTest : public ::testing::Test {
 protected:
  // The key is the same on each call. The store is moved into a shared_ptr because the checkpoint
  // callback shares ownership of it.
  std::shared_ptr<filesend::ResumeStore> resume_store() {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto store = filesend::ResumeStore::open(dir_ / "state", tolvarine_core::crypto::Key(key),
                                             tolvarine_core::base::system_random());
    EXPECT_TRUE(store) << store.error();
    return std::make_shared<filesend::ResumeStore>(std::move(*store));
  }
  // The tests put this row in the list first, so that a checkpoint for `id` has a row whose
  // progress it can move.
  FilesendTransfer receiving(const std::string& id) {
    FilesendTransfer t;
    t.transfer_id = id;
    t.direction = std::string(kReceive);
    t.peer_email = "from@example.org";
    t.status = std::string(kReceiving);
    return t;
  }
  tolvarine_test::TempDir dir_;
  tolvarine_test::FakeClock clock_;
  std::vector<std::string> logs_;
  // Declared last because it uses the folder and the clock when it is built, and its log callback
  // writes to `logs_`. It is also destroyed first, while those still exist.
  TransferList list_{dir_ / "transfers.db", std::nullopt, clock_,
                     [this](std::string_view l) { logs_.emplace_back(l); }};
};

TEST_F(ReceiveCheckpointTest, AFreshReceiveStoresItsRecordAndProgress) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  list_.upsert(receiving(id));
  auto store = resume_store();
  auto expected = std::make_shared<std::atomic<std::uint64_t>>(9'000);
  auto saved = std::make_shared<std::atomic<bool>>(false);
  filesend::IncomingOffer offer{id, "acct-1", "from@example.org",
                                filesend::SealedBlob{{1, 2, 3, 4}}, std::nullopt};
  const auto checkpoint = make_receive_persist(
      list_, id, store,
      FreshReceive{
          offer,
          [this] { return std::optional<std::filesystem::path>(dir_ / ".tolvarine-1-2.part"); },
          55},
      expected, saved, [this](std::string_view l) { logs_.emplace_back(l); });
  // Next chunk 2 with 4096 bytes done: the row must show 4096 of the 9000 in `expected`, and the
  // record must hold the 2 and the 4096.
  checkpoint(2, 4'096);
  EXPECT_EQ(list_.snapshot().front().progress_sent, 4'096u);
  EXPECT_EQ(list_.snapshot().front().progress_total, 9'000u);
  EXPECT_TRUE(saved->load());
  const auto record = store->load_receiver(id);
  // The first test is that loading worked, the second that a record was found.
  ASSERT_TRUE(record && *record);
  // The 55 is the start time given to FreshReceive, and the 2 and 4096 are the checkpoint's
  // arguments. The leading 1 is not set by make_receive_persist.
  EXPECT_EQ(**record,
            (filesend::ReceiverResume{1, id, offer.sealed_manifest.to_base64(), "from@example.org",
                                      2, (dir_ / ".tolvarine-1-2.part").string(), 4'096, 55}));

  // Continued from that record: only the chunk and byte counts move on.
  const auto resumed = make_receive_persist(list_, id, store, **record, expected, saved,
                                            [this](std::string_view l) { logs_.emplace_back(l); });
  resumed(3, 8'192);
  auto later = **store->load_receiver(id);
  EXPECT_EQ(later.next_seq, 3u);
  EXPECT_EQ(later.bytes_done, 8'192u);
  // The start time comes from the record passed in, not from the moment of continuing.
  EXPECT_EQ(later.started_at_ms, 55u);
  // Covers both checkpoints, since a failed save would have left a line here.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ReceiveCheckpointTest, WithoutAResumeStoreOnlyProgressMoves) {
  list_.upsert(receiving("t1"));
  auto saved = std::make_shared<std::atomic<bool>>(false);
  // Store, expected size and log function are all empty. That works because the callback returns
  // after the progress update; calling an empty std::function would throw.
  const auto checkpoint =
      make_receive_persist(list_, "t1", nullptr, FreshReceive{{}, {}, 1}, nullptr, saved, {});
  checkpoint(1, 10);
  EXPECT_EQ(list_.snapshot().front().progress_sent, 10u);
  // The receive is fresh and the flag is given, yet it stays false: it reports a stored record,
  // not a checkpoint that ran.
  EXPECT_FALSE(saved->load());
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
