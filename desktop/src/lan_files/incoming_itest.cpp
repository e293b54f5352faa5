// The incoming files of one device through its service: folder offers in a real sync folder,
// the polls that stash them, and what saves and declines leave of the stash and the folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesend/folder_offer.hpp"
#include "lan_files/lan_files_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

namespace fs = std::filesystem;
namespace filesend = tolvarine_core::filesend;
using testing::entries_of;
using testing::pattern;

constexpr const char* kDesk = "0000000d";
constexpr const char* kLaptop = "0000000c";

std::vector<std::string> ids(const std::vector<IncomingLanFileRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.transfer_id);
  return out;
}

class IncomingFiles : public ::testing::Test {
 protected:
  IncomingFiles() : desk_(dir_ / "home", desk_options(true)) {}

  testing::ServiceOptions desk_options(bool with_key) const {
    testing::ServiceOptions o;
    o.device_id = kDesk;
    o.device_name = "Desk";
    o.sync_root = dir_ / "sync";
    o.save_dir = dir_ / "Downloads";
    o.with_key = with_key;
    return o;
  }

  // What the laptop leaves in the sync folder for the desk: its transfer id.
  std::string offer_from_laptop(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto id =
        filesend::write_folder_offer(dir_ / "sync", kDesk, kLaptop, "Laptop", testing::vault_key(),
                                     filesend::FolderOfferFile{name, "text/plain", bytes});
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  std::vector<std::string> outbox_names() const {
    std::vector<std::string> out;
    for (const auto& p : entries_of(dir_ / "sync/outbox" / kDesk)) out.push_back(p.filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool retired(const std::vector<std::string>& names) {
    return names.size() == 1 && names[0].ends_with(".tvrfile.del");
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir dir_;
  testing::ServiceDevice desk_;
};

TEST_F(IncomingFiles, AFolderOfferIsStashedOnceAndRetiredBySavingIt) {
  const std::string id = offer_from_laptop("notes.txt", pattern(700));
  const auto rows = desk_.service.poll_incoming_lan_files();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (IncomingLanFileRow{id, "notes.txt", "text/plain", 700, "Laptop"}));
  // Listed again by every poll, stashed once.
  EXPECT_EQ(desk_.service.poll_incoming_lan_files(), rows);

  const auto saved = desk_.service.save_incoming_lan_file(id);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (dir_ / "Downloads/notes.txt").string());
  const auto sent = pattern(700);
  EXPECT_EQ(tolvarine_test::read_file(*saved), std::string(sent.begin(), sent.end()));
  EXPECT_TRUE(retired(outbox_names()));
  EXPECT_TRUE(desk_.service.poll_incoming_lan_files().empty());
  EXPECT_EQ(log_.count("lan file-send: saved incoming file (700 bytes)"), 1u);
  EXPECT_EQ(log_.text().find("notes.txt"), std::string::npos) << "the name reached the log";
}

TEST_F(IncomingFiles, DecliningRetiresAFolderOfferButNeverTouchesTheFolderForAMeshFile) {
  const std::string from_folder = offer_from_laptop("a.txt", pattern(5));
  desk_.service.poll_incoming_lan_files();
  ASSERT_EQ(desk_.service.stash()
                .admit(incoming_of(
                    testing::spooled_offer(dir_ / "spool", "mesh-1", "b.bin", pattern(2'000)),
                    IncomingLanFileSource::Mesh))
                .outcome,
            LanFileStash::Admitted::Taken);

  desk_.service.decline_incoming_lan_file("mesh-1");
  EXPECT_TRUE(entries_of(dir_ / "spool").empty()) << "a declined spool stayed on disk";
  EXPECT_EQ(outbox_names().size(), 1u);
  EXPECT_FALSE(retired(outbox_names()));

  desk_.service.decline_incoming_lan_file(from_folder);
  EXPECT_TRUE(retired(outbox_names()));
  EXPECT_TRUE(desk_.service.poll_incoming_lan_files().empty());
  desk_.service.decline_incoming_lan_file(from_folder);  // again, and never known: no error
  desk_.service.decline_incoming_lan_file("never-there");
  EXPECT_FALSE(fs::exists(dir_ / "Downloads"));
}

// A poll reads the folder first and stashes what it read afterwards; an answer given in
// between marks the offer handled in the folder, and the poll must not bring it back.
TEST_F(IncomingFiles, AnOfferAnsweredWhileAPollReadTheFolderStaysAnswered) {
  const std::string declined = offer_from_laptop("a.txt", pattern(5));
  const std::string saved = offer_from_laptop("b.txt", pattern(6));
  ASSERT_EQ(desk_.service.poll_incoming_lan_files().size(), 2u);

  auto read = filesend::list_folder_offers(dir_ / "sync", kDesk, testing::vault_key());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  desk_.service.decline_incoming_lan_file(declined);
  ASSERT_TRUE(desk_.service.save_incoming_lan_file(saved));
  for (auto& offer : *read) {
    SCOPED_TRACE(offer.transfer_id);
    EXPECT_EQ(desk_.service.stash()
                  .admit(incoming_of(std::move(offer), IncomingLanFileSource::Folder))
                  .outcome,
              LanFileStash::Admitted::AlreadyHeld);
  }
  EXPECT_TRUE(desk_.service.poll_incoming_lan_files().empty());
  EXPECT_EQ(entries_of(dir_ / "Downloads").size(), 1u);
}

// Nothing is lost to a save that cannot finish: the entry stays in its place until it is
// saved or declined.
TEST_F(IncomingFiles, ASaveThatCannotFinishKeepsTheEntry) {
  desk_.set_save_dir(std::nullopt);  // and no downloads folder in this home
  const std::string first = offer_from_laptop("first.txt", pattern(10));
  const std::string second = offer_from_laptop("second.txt", pattern(20));
  const auto before = ids(desk_.service.poll_incoming_lan_files());
  ASSERT_EQ(before.size(), 2u);

  auto refused = desk_.service.save_incoming_lan_file(first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No save folder is configured.");
  EXPECT_EQ(refused.error().context, "command");
  EXPECT_EQ(ids(desk_.service.poll_incoming_lan_files()), before);

  // A save folder that cannot be made: the write fails, the entry goes back to its place.
  tolvarine_test::write_file(dir_ / "blocked", "a file");
  desk_.set_save_dir(dir_ / "blocked/Downloads");
  refused = desk_.service.save_incoming_lan_file(first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context, "save_incoming_lan_file");
  EXPECT_EQ(ids(desk_.service.poll_incoming_lan_files()), before);
  EXPECT_EQ(outbox_names().size(), 2u) << "a folder offer was retired by a failed save";

  desk_.set_save_dir(dir_ / "Downloads");
  const auto saved = desk_.service.save_incoming_lan_file(first);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(tolvarine_test::read_file(*saved).size(), 10u);
  EXPECT_EQ(ids(desk_.service.poll_incoming_lan_files()), std::vector<std::string>{second});

  const auto twice = desk_.service.save_incoming_lan_file(first);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "No such incoming file transfer.");
  EXPECT_EQ(twice.error().context, "command");
}

TEST_F(IncomingFiles, ATamperedSpoolFailsToSaveEachTimeUntilDeclined) {
  auto offer = testing::spooled_offer(dir_ / "spool", "mesh-2", "scan.tiff", pattern(3'000));
  const fs::path spool = std::get<filesend::SealedSpool>(offer.data).path();
  desk_.service.stash().admit(incoming_of(std::move(offer), IncomingLanFileSource::Mesh));
  fs::resize_file(spool, 1'500);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto saved = desk_.service.save_incoming_lan_file("mesh-2");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().context, "save_incoming_lan_file");
    EXPECT_EQ(ids(desk_.service.poll_incoming_lan_files()), std::vector<std::string>{"mesh-2"});
    EXPECT_TRUE(entries_of(dir_ / "Downloads").empty());
  }
  desk_.service.decline_incoming_lan_file("mesh-2");
  EXPECT_FALSE(fs::exists(spool));
}

// A refused folder offer stays in the folder, to be offered again once there is room.
TEST_F(IncomingFiles, APollRefusesWhatPassesTheLimitsAndSaysSo) {
  for (int i = 0; i < 32; ++i) {
    desk_.service.stash().admit(incoming_of(
        testing::memory_offer_claiming("m" + std::to_string(i), 1), IncomingLanFileSource::Mesh));
  }
  const std::string id = offer_from_laptop("late.txt", pattern(3));
  EXPECT_EQ(desk_.service.poll_incoming_lan_files().size(), 32u);
  const auto events = desk_.events.payloads();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"direction":"receive","id":")" + id +
                                  R"(","kind":"error","name":"","fromName":"","done":0,)"
                                  R"("total":0,"message":"too many pending offers"})");
  EXPECT_EQ(log_.count("lan file-send: incoming offer refused"), 0u) << "only mesh arrivals log";

  desk_.service.decline_incoming_lan_file("m0");
  const auto rows = desk_.service.poll_incoming_lan_files();
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows.back().transfer_id, id);
}

// Without the engine's key the folder is not read; the stash is still answered.
TEST_F(IncomingFiles, WithoutTheVaultKeyOnlyTheStashIsListed) {
  testing::ServiceDevice locked(dir_ / "home2", desk_options(false));
  offer_from_laptop("a.txt", pattern(3));
  EXPECT_TRUE(locked.service.poll_incoming_lan_files().empty());
  EXPECT_TRUE(locked.events.payloads().empty());
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
