/*
 * Runs `validate_job` against real folders in a temporary directory and checks acceptance, the
 * start of the message and the kind of error. Fixed cases and one generated case per archive
 * folder spelling go through a single loop. The tree is built once, before the loop, and the cases
 * share it.
 */
#include <gtest/gtest.h>

#include "foldersync/job.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::TempDir;

TEST(FolderSyncValidate, ChecksInOrderAndComparesResolvedPaths) {
  TempDir t;
  const fs::path root = t.path();
  // `data/ab` shares its first letters with `data/a` without lying inside it, while
  // `data/a/backup` does lie inside; together they tell a path test from a bare prefix test.
  for (const char* d : {"data/a/backup", "data/ab", "other"}) fs::create_directories(root / d);
  tolvarine_test::write_file(root / "file", "x");
  // Reaches `data/a` from outside, so `other/into_a/backup` shows its overlap only once resolved.
  fs::create_directory_symlink(root / "data/a", root / "other/into_a");

  struct Case {
    const char* what;
    std::string name, source, destination;
    std::optional<std::string> archive;
    std::string message;  // empty: accepted
  };
  const std::string a = (root / "data/a").string();
  const std::string ab = (root / "data/ab").string();
  const Case cases[] = {
      {"blank name before any folder",
       "   ",
       "/nonexistent",
       "/nonexistent",
       {},
       "lan protocol error: folder sync job needs a name"},
      {"name with spaces around", " x ", a, ab, {}, ""},
      {"a/ab is no overlap", "x", a, ab, {}, ""},
      {"missing source", "x", (root / "nope").string(), ab, {}, "io error:"},
      {"source is a file",
       "x",
       (root / "file").string(),
       ab,
       {},
       "lan protocol error: folder sync source and destination must be directories"},
      {"destination inside source",
       "x",
       a,
       (root / "data/a/backup").string(),
       {},
       "lan protocol error: folder sync source and destination must not overlap"},
      {"source inside destination",
       "x",
       (root / "data/a/backup").string(),
       a,
       {},
       "lan protocol error: folder sync source and destination must not overlap"},
      {"same folder spelled twice",
       "x",
       a,
       (root / "data/./a").string(),
       {},
       "lan protocol error: folder sync source and destination must not overlap"},
      {"destination through a link into the source",
       "x",
       a,
       (root / "other/into_a/backup").string(),
       {},
       "lan protocol error: folder sync source and destination must not overlap"},
  };
  const std::string bad_archive =
      "lan protocol error: folder sync archive folder must be a safe relative path";
  // The generated cases use the valid pair `a` and `ab`, which leaves the archive folder as the
  // sole possible reason for refusal.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const char* ok : {"Archive", "old/versions", "a/./b", "a//b"}) {
    all.push_back({ok, "x", a, ab, std::string(ok), ""});
  }
  for (const char* bad : {"", "./archive", "../archive", "a/../b", "/tmp/archive", "../x"}) {
    all.push_back({bad, "x", a, ab, std::string(bad), bad_archive});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.what);
    JobConfig job;
    job.name = c.name;
    job.source = c.source;
    job.destination = c.destination;
    job.archive_folder = c.archive;
    auto r = validate_job(job);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // `rfind` from position 0 can match only at the start, which makes this a prefix test. The
      // missing source therefore needs just "io error:", whatever the system says after it.
      EXPECT_EQ(r.error().user_message().rfind(c.message, 0), 0u) << r.error();
      // The user's form is at fault: shown as such, and never retried.
      if (r.error().code() == tolvarine_core::Case::LanProtocol) {
        EXPECT_EQ(r.error().kind(), tolvarine_core::ErrorKind::Validation);
        EXPECT_FALSE(r.error().retryable());
      }
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::foldersync
