// Writing an incoming file into a real folder: the names it takes, and what a failure leaves.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lan_files/lan_files_test_support.hpp"
#include "lan_files/save.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

namespace fs = std::filesystem;
using testing::entries_of;
using testing::memory_offer;
using testing::pattern;
using testing::spooled_offer;

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string text = tolvarine_test::read_file(p);
  return {text.begin(), text.end()};
}

// The temporary name also starts with a dot, but extension() goes by the last one:
// ".tolvarine-12-34.part" gives ".part".
bool has_part_file(const fs::path& dir) {
  for (const auto& e : entries_of(dir)) {
    if (e.extension() == ".part") return true;
  }
  return false;
}

// Two saves go into a folder that already holds report.pdf and one into a folder not yet there, to
// show both the numbering and the making of folders.
TEST(StreamIncomingLanFile, ATakenNameGetsTheNextNumberAndNothingIsReplaced) {
  tolvarine_test::TempDir dir;
  const fs::path folder = dir / "Downloads/new";  // made with its parent
  fs::create_directories(folder);
  tolvarine_test::write_file(folder / "report.pdf", "mine");
  const auto first = pattern(5'000);
  const auto second = pattern(3);

  auto saved = stream_incoming_lan_file(folder, "report.pdf",
                                        spooled_offer(dir / "spool", "t1", "report.pdf", first));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->path, folder / "report (1).pdf");
  EXPECT_EQ(saved->bytes, 5'000u);
  EXPECT_EQ(bytes_of(saved->path), first);

  // Neither Fresh nor deeper exists yet, so the save has to make both levels.
  auto again = stream_incoming_lan_file(fs::path(dir / "Fresh/deeper"), "..\\evil/report.pdf",
                                        memory_offer("t2", "report.pdf", second));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, dir / "Fresh/deeper/report.pdf");  // the last component only

  // The name comes from the argument, not from the offer's "x". With report.pdf and report (1).pdf
  // taken, the next free number is 2.
  auto third = stream_incoming_lan_file(folder, "report.pdf", memory_offer("t3", "x", second));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->path, folder / "report (2).pdf");
  EXPECT_EQ(tolvarine_test::read_file(folder / "report.pdf"), "mine");
  EXPECT_FALSE(has_part_file(folder));
  // The file that was there and the two saved beside it; the other save went to Fresh/deeper.
  EXPECT_EQ(entries_of(folder).size(), 3u);
}

TEST(StreamIncomingLanFile, AFailedSaveLeavesNoFileBehind) {
  struct Row {
    const char* what;
    std::string name;
    // A function rather than a ready offer, because a spool needs the temporary folder that each
    // row gets for itself.
    std::function<tolvarine_core::filesend::LanFileOffer(const fs::path& dir)> offer;
    std::string message;
  };
  const Row rows[] = {
      {"a name that is only dots", "..",
       [](const fs::path&) { return memory_offer("t", "..", pattern(4)); },
       "received file has an unsafe filename"},
      {"a name with a control character", "a\nb.txt",
       [](const fs::path&) { return memory_offer("t", "a\nb.txt", pattern(4)); },
       "received file has an unsafe filename"},
      {"a spool changed on disk", "scan.tiff",
       [](const fs::path& dir) {
         auto offer = spooled_offer(dir / "spool", "t", "scan.tiff", pattern(3'000));
         const auto& spool = std::get<tolvarine_core::filesend::SealedSpool>(offer.data);
         std::fstream f(spool.path(), std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one byte and keeps the length, so the size alone cannot give the change
         // away. The stream is closed when the lambda returns, before the save reads the spool.
         f.seekp(1'500);
         f.put('\x7f');
         return offer;
       },
       "file transfer chunk authentication failed (wrong key or tampered data)"},
      {"a spool cut short", "scan.tiff",
       [](const fs::path& dir) {
         auto offer = spooled_offer(dir / "spool", "t", "scan.tiff", pattern(3'000));
         // The offer still promises 3'000 bytes while the spool is cut to 1'100. The row's empty
         // message means that only the failure is checked, not its text.
         fs::resize_file(std::get<tolvarine_core::filesend::SealedSpool>(offer.data).path(), 1'100);
         return offer;
       },
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    tolvarine_test::TempDir dir;
    const fs::path folder = dir / "Downloads";
    // Made beforehand so that it can be listed afterwards: a refused name returns before the save
    // would make it. The spool lies beside this folder, so it does not count as a leftover.
    fs::create_directories(folder);
    const auto saved = stream_incoming_lan_file(folder, r.name, r.offer(dir.path()));
    ASSERT_FALSE(saved);
    if (!r.message.empty()) {
      EXPECT_EQ(saved.error().user_message(), r.message);
    }
    EXPECT_TRUE(entries_of(folder).empty()) << "a save that failed left a file";
  }

  // A save folder that cannot be made.
  tolvarine_test::TempDir dir;
  // A plain file stands where a parent folder is needed, so making the folder fails before a
  // temporary file is opened.
  tolvarine_test::write_file(dir / "taken", "a file, not a folder");
  const auto saved = stream_incoming_lan_file(dir / "taken/Downloads", "a.txt",
                                              memory_offer("t", "a", pattern(2)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), tolvarine_core::Case::Io);
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
