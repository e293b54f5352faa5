// The spool folder of LAN file offers on a real file system: where it is, how it is made
// private, and what the start-up sweep removes and what it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "transfers/spool.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::mode_bits;
using tolvarine_test::write_file;

constexpr const char* kSpoolName = "tvr-spool-0f8fad5b-d9cb-469f-a165-70867728950e.spool";

class Spool : public ::testing::Test {
 protected:
  fs::path folder() const { return paths_.data_home.value() / "tolvarine" / "spool"; }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir home_;
  settings::AppPaths paths_ = settings::AppPaths::below_home(home_.path());
};

TEST_F(Spool, TheSweepRemovesOnlyRegularFilesNamedAsSpools) {
  fs::create_directories(folder());
  write_file(folder() / kSpoolName, "0123456789");
  write_file(folder() / "tvr-spool-x.spool", "not a uuid");
  write_file(folder() / "notes.txt", "other");
  fs::create_directory(folder() / "tvr-spool-1b4e28ba-2fa1-11d2-883f-0016d3cca427.spool");
  // A link named as a spool is never followed to what it points at.
  write_file(home_.path() / "keep.bin", "elsewhere");
  fs::create_symlink(home_.path() / "keep.bin",
                     folder() / "tvr-spool-6ba7b810-9dad-11d1-80b4-00c04fd430c8.spool");
  write_file(folder() / "tvr-spool-0F8FAD5B-D9CB-469F-A165-70867728950E.spool", "");

  const auto mark = log_.mark();
  const spool::Swept swept = spool::sweep(paths_);
  // Upper-case hexadecimal is a UUID too; its spool was empty.
  EXPECT_EQ(swept, (spool::Swept{2, 10}));
  EXPECT_FALSE(fs::exists(folder() / kSpoolName));
  EXPECT_TRUE(fs::exists(folder() / "tvr-spool-x.spool"));
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(folder() / "tvr-spool-1b4e28ba-2fa1-11d2-883f-0016d3cca427.spool"));
  EXPECT_TRUE(fs::is_symlink(folder() / "tvr-spool-6ba7b810-9dad-11d1-80b4-00c04fd430c8.spool"));
  EXPECT_EQ(tolvarine_test::read_file(home_.path() / "keep.bin"), "elsewhere");
  EXPECT_NE(log_.since(mark).find("swept 2 stranded file-send spool file(s), 10 bytes"),
            std::string::npos);

  // Nothing left to sweep: nothing is logged.
  const auto again = log_.mark();
  EXPECT_EQ(spool::sweep(paths_), (spool::Swept{0, 0}));
  EXPECT_EQ(log_.since(again).find("swept"), std::string::npos);
}

TEST_F(Spool, AMissingFolderIsSweptAsEmptyAndMadePrivateOnlyWhenAskedFor) {
  ASSERT_EQ(spool::root(paths_), folder());
  const auto mark = log_.mark();
  EXPECT_EQ(spool::sweep(paths_), (spool::Swept{0, 0}));
  EXPECT_FALSE(fs::exists(folder())) << "the sweep never creates the folder";
  EXPECT_EQ(log_.since(mark).find("swept"), std::string::npos);

  EXPECT_EQ(spool::dir(paths_), folder());
  EXPECT_EQ(mode_bits(folder()), 0700u);
}

TEST_F(Spool, AnOpenFolderIsMadePrivateAgain) {
  fs::create_directories(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  EXPECT_EQ(spool::dir(paths_), folder());
  EXPECT_EQ(mode_bits(folder()), 0700u);
}

TEST_F(Spool, WithoutALocalDataFolderThereIsNone) {
  settings::AppPaths none;
  EXPECT_EQ(spool::root(none), std::nullopt);
  EXPECT_EQ(spool::dir(none), std::nullopt);
  EXPECT_EQ(spool::sweep(none), (spool::Swept{0, 0}));
}

TEST_F(Spool, AFolderThatCannotBeMadeIsLoggedAndNone) {
  // A file where the application's data folder should be.
  fs::create_directories(paths_.data_home.value());
  write_file(paths_.data_home.value() / "tolvarine", "in the way");
  const auto mark = log_.mark();
  EXPECT_EQ(spool::dir(paths_), std::nullopt);
  const std::string logged = log_.since(mark);
  EXPECT_NE(logged.find("warn: spool directory unavailable ("), std::string::npos) << logged;
  EXPECT_NE(logged.find("); large file offers will be refused"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
