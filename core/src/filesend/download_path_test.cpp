#include "filesend/download_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/sync_trees.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The long names show a limit counted in bytes and cut at a character boundary. é takes two bytes
// in UTF-8, so 300 of them become 100, which is 200 bytes, and 199 letters followed by é lose the
// whole é instead of keeping half of it. The literal with \x7f is split because the c after it
// would be read as another hex digit.
TEST(SanitizeFilename, LeavesOnlyASafeLastComponent) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"dir/", "download"},
      {"...", "download"},
      {"", "download"},
      {".bashrc", "bashrc"},
      {" . .name ", "name"},
      {"\u202Etxt.exe", "txt.exe"},
      {"a\tb\x7f"
       "c\u200Bd\uFEFF.txt",
       "abcd.txt"},
      {"what?*<>|:\".txt", "what?*<>|:\".txt"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"nul", "_nul"},
      {"NUL.tar.gz", "_NUL.tar.gz"},
      {"nullify.txt", "nullify.txt"},
      {"COM10", "COM10"},
      {repeat("\u00e9", 300), repeat("\u00e9", 100)},
      {repeat("a", 199) + "\u00e9", repeat("a", 199)},
      {"bad \xff name", "bad \uFFFD name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_filename(c.in), c.out);
  }
}

// The fixture does not create the folder; a test that needs it there must create it first.
class DownloadPath : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "Downloads"; }
  tolvarine_test::TempDir temp_;
};

// The number goes before the last dot, so archive.tar.gz becomes archive.tar (2).gz and a bare
// trailing dot stays at the end. Counting starts at 2 and passes over taken names: report.pdf and
// report (2).pdf exist, so (3) is proposed.
TEST_F(DownloadPath, ProposesTheFirstFreeNumberedName) {
  fs::create_directories(folder());
  for (const char* existing :
       {"report.pdf", "report (2).pdf", "notes", "archive.tar.gz", "report."})
    write_file(folder() / existing, "there");
  const struct {
    const char* name;
    const char* proposed;
  } cases[] = {
      {"report.pdf", "report (3).pdf"},         {"notes", "notes (2)"},
      {"archive.tar.gz", "archive.tar (2).gz"}, {"report.", "report (2)."},
      {"../../fresh.txt", "fresh.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = safe_download_path(folder(), c.name);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, fs::canonical(folder()) / c.proposed);
  }
}

TEST_F(DownloadPath, AFolderReachedThroughALinkResolvesToItsTarget) {
  fs::create_directories(temp_.path() / "real");
  fs::create_directory_symlink(temp_.path() / "real", temp_.path() / "link");
  // The folder "new" does not exist at this point, so the expected path can resolve only its
  // parent.
  auto p = safe_download_path(temp_.path() / "link" / "new", "a.txt");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, fs::canonical(temp_.path() / "real") / "new" / "a.txt");
}

// However publishing is done, an existing file is never replaced: a hard link, a rename that
// refuses a taken name where links are missing, an exclusive copy where both are.
TEST_F(DownloadPath, PublishesUnderAFreeNameWithoutReplacingAnything) {
  // Builds an operation that touches no file and only reports the given errno.
  const auto no = [](int err) { return [err](const fs::path&, const fs::path&) { return err; }; };
  const struct {
    const char* what;
    PublishOps ops;
  } ways[] = {
      {"hard link", {}},
      {"no hard links (vfat)", {no(EPERM), {}}},
      {"neither links nor a no-replace rename", {no(EPERM), no(EINVAL)}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    // A copy published by the way before would hold report (2).pdf and push this one to (3).
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_file(folder() / "report.pdf", "theirs");
    const fs::path temp = folder() / ".tolvarine-1-2.part";
    write_file(temp, "ours");
    // Sets the mode explicitly, so the permission check on the published file does not depend on
    // the umask.
    ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);
    auto published = commit_temp_download(temp, folder(), "report.pdf", way.ops);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(*published, fs::canonical(folder()) / "report (2).pdf");
    EXPECT_EQ(read_file(*published), "ours");
    EXPECT_EQ(read_file(folder() / "report.pdf"), "theirs");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(fs::status(*published).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(DownloadPath, ATempFileOutsideTheFolderOrAFailedPublishLeavesItWhereItWas) {
  fs::create_directories(folder());
  const fs::path elsewhere = temp_.path() / "other" / "x.part";
  fs::create_directories(elsewhere.parent_path());
  write_file(elsewhere, "ours");
  auto outside = commit_temp_download(elsewhere, folder(), "x.txt");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().user_message(), "download temp file is outside the download folder");
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(read_file(elsewhere), "ours");

  const fs::path temp = folder() / "y.part";
  write_file(temp, "ours");
  PublishOps broken;
  // EIO does not mean that links are missing, so it ends the publish instead of leading to a
  // fallback.
  broken.link = [](const fs::path&, const fs::path&) { return EIO; };
  auto failed = commit_temp_download(temp, folder(), "y.txt", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().user_message(),
            "could not publish completed download: Input/output error");
  EXPECT_EQ(read_file(temp), "ours");
  EXPECT_FALSE(fs::exists(folder() / "y.txt"));
}

}  // namespace
}  // namespace tolvarine_core::filesend
