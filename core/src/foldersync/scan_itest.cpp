/*
 * Runs the folder scan, the hash pass and the relative path check against real files in a
 * temporary directory. Each scan test lays out files, links or times, scans the tree under a
 * JobConfig and compares the resulting name map with a literal list. The scan fills in names and
 * times; hash_pass then works on that map and adds digests. Where age decides, scan_at gets the
 * clock as an argument, so that limits can be hit to the nanosecond.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "base/blake3.hpp"
#include "foldersync/scan.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

using tolvarine_test::TempDir;
using tolvarine_test::write_file;
namespace fs = std::filesystem;

// Makes the parent directories first, so a test can name a nested file in one call. The one-byte
// default serves tests that look only at names.
void put(const fs::path& root, const std::string& rel, const std::string& bytes = "x") {
  fs::create_directories((root / rel).parent_path());
  write_file(root / rel, bytes);
}

// Splits the nanosecond count into seconds and remainder: 1,799,999,990,000,000,001 becomes
// 1,799,999,990 s and 1 ns. The time must not lie before 1970, where the remainder could be
// negative. A failed assertion leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, FileTime t) {
  const auto ns = t.time_since_epoch().count();
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Keeps the map's own order. The expected lists are written in ascending byte order, "." before
// "A" before "a", and the comparison counts on the map iterating that way.
std::vector<std::string> keys(const FileMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

using Names = std::vector<std::string>;

TEST(FolderSyncScan, ListsRegularFilesAndLeavesOutWhatTheJobDoesNotOwn) {
  TempDir t;
  const fs::path root = t.path();
  // The ".syncing." names probe what counts as a working file: ".partial", ".partial.blocks" or a
  // UUID in hyphenated, braced, URN or plain form at the end, with something before the marker. A
  // bare ".syncing.partial" and "x.syncing.draft" are therefore listed, while a name with two
  // markers is judged by its ending.
  for (const char* rel : {"a.txt",
                          "sub/b.tmp",
                          "sub/deep/c.txt",
                          "build/x.o",
                          "sub/build",
                          "build2",
                          "Thumbs.db",
                          "report.pdf.syncing.partial",
                          "report.pdf.syncing.partial.blocks",
                          "report.pdf.syncing.1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                          "a.syncing.b.syncing.partial",
                          "b.syncing.{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}",
                          "c.syncing.urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                          "d.syncing.1b4e28ba2fa111d2883f0016d3cca427",
                          "e.syncing.1b4e28ba-2fa1-11d2-883f",
                          "x.syncing.draft",
                          ".syncing.partial",
                          "old",
                          "sub/old/kept.txt",
                          "A.TMP"}) {
    put(root, rel);
  }
  // Neither links nor the pipe may show up. Following linkdir would list the files of "sub" a
  // second time under another name.
  fs::create_symlink(root / "a.txt", root / "link.txt");
  fs::create_directory_symlink(root / "sub", root / "linkdir");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  JobConfig job;
  // Patterns match a single name at any depth: "build" drops the directory and also the file
  // "sub/build", but not "build2". Case counts, so "A.TMP" survives "*.tmp", and the empty pattern
  // matches nothing.
  job.exclude = {"*.tmp", "build", "Thumbs*", ""};
  job.archive_folder = "old";
  auto r = scan(root, job);
  ASSERT_TRUE(r) << r.error();
  // Not a whole UUID: a file of the user's.
  EXPECT_EQ(keys(r->files),
            (Names{".syncing.partial", "A.TMP", "a.txt", "build2",
                   "e.syncing.1b4e28ba-2fa1-11d2-883f", "sub/deep/c.txt", "x.syncing.draft"}));
  EXPECT_TRUE(r->unstable.empty());

  // A lone star also takes names with a leading dot, such as ".syncing.partial".
  job.exclude = {"*"};
  auto none = scan(root, job);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
}

TEST(FolderSyncScan, ArchiveFolderOfSeveralComponentsIsOneRootPath) {
  TempDir t;
  for (const char* rel : {"old/versions/a.txt", "old/keep.txt", "x/old/versions/b.txt"}) {
    put(t.path(), rel);
  }
  JobConfig job;
  // Three spellings of one path. Only that path below the root is left out: its sibling
  // "old/keep.txt" and the same components under "x" stay.
  for (const char* archive : {"old/versions", "old/./versions", "old//versions/"}) {
    SCOPED_TRACE(archive);
    job.archive_folder = archive;
    auto r = scan(t.path(), job);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(keys(r->files), (Names{"old/keep.txt", "x/old/versions/b.txt"}));
  }
}

TEST(FolderSyncScan, HoldsBackFilesYoungerThanTheStableTime) {
  TempDir t;
  const FileTime now = FileTime(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool listed;
  };
  // The limit is inclusive: at 10 s a file is listed, one nanosecond less holds it back. A
  // negative age puts the time after "now".
  const Case cases[] = {
      {"exactly", std::chrono::seconds(10), true},
      {"older", std::chrono::seconds(11), true},
      {"a little younger", std::chrono::seconds(10) - std::chrono::nanoseconds(1), false},
      {"future", -std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    put(t.path(), c.name);
    set_mtime(t.path() / c.name, now - c.age);
  }
  JobConfig job;
  job.stable_seconds = 10;
  auto r = scan_at(t.path(), job, now);
  ASSERT_TRUE(r) << r.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r->files.contains(c.name), c.listed);
    // Held-back files are reported, not dropped: each name is in exactly one of the two results.
    EXPECT_EQ(std::find(r->unstable.begin(), r->unstable.end(), c.name) != r->unstable.end(),
              !c.listed);
  }
  // A time in the future is held back even when nothing else is, however far ahead it lies.
  put(t.path(), "far future");
  // Signed 64-bit nanoseconds end near 9,223,372,036 s, in the year 2262, so this time goes to the
  // system call as plain seconds and not through set_mtime.
  const timespec far[2] = {{0, UTIME_OMIT}, {32'503'680'000, 0}};  // the year 3000
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.path() / "far future").c_str(), far, 0), 0);
  // With no waiting time "a little younger" is listed too; only negative ages remain unstable.
  job.stable_seconds = 0;
  auto zero = scan_at(t.path(), job, now);
  ASSERT_TRUE(zero);
  std::sort(zero->unstable.begin(), zero->unstable.end());
  EXPECT_EQ(zero->unstable, (Names{"far future", "future"}));
  EXPECT_EQ(zero->files.at("exactly").modified, now - std::chrono::seconds(10));
}

TEST(FolderSyncScan, NamesThatAreNotUtf8StayByteExact) {
  TempDir t;
  // 0xE9 opens a three-byte UTF-8 sequence, and "." cannot continue it. The map key must keep the
  // raw byte, or hash_pass could not open the file; only display_path puts U+FFFD in its place.
  const std::string raw = "caf\xe9.txt";
  put(t.path(), raw, "bytes");
  auto r = scan(t.path(), JobConfig{});
  ASSERT_TRUE(r);
  ASSERT_EQ(keys(r->files), Names{raw});
  EXPECT_EQ(display_path(raw), "caf\xef\xbf\xbd.txt");
  auto hashed = hash_pass(t.path(), r->files, {}, kHashBudget);
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_EQ(*hashed, 5u);
  EXPECT_EQ(r->files.at(raw).hash, base::blake3("bytes"));
}

TEST(FolderSyncScan, HashPassReusesTheSnapshotAndKeepsToItsBudget) {
  TempDir t;
  put(t.path(), "a.bin", std::string(3000, 'a'));
  put(t.path(), "b.bin", std::string(3000, 'b'));
  put(t.path(), "c.bin", std::string(1000, 'c'));
  put(t.path(), "gone.bin", std::string(10, 'g'));
  auto r = scan(t.path(), JobConfig{});
  ASSERT_TRUE(r);
  // Removed after the scan, so the map still has an entry whose file cannot be opened.
  fs::remove(t.path() / "gone.bin");

  // Budget 4,500: a.bin fits, b.bin would pass it and is left, c.bin still fits; a file that
  // vanished keeps no digest and the pass goes on.
  FileMap files = r->files;
  // Running total: 3,000, then 6,000 would exceed 4,500, then 4,000. The result counts bytes read,
  // so the vanished file adds nothing.
  auto n = hash_pass(t.path(), files, {}, 4500);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4000u);
  EXPECT_TRUE(files.at("a.bin").hash);
  EXPECT_FALSE(files.at("b.bin").hash);
  EXPECT_TRUE(files.at("c.bin").hash);
  EXPECT_FALSE(files.at("gone.bin").hash);

  // From a snapshot that knows the file by size and millisecond time, nothing is read: its
  // digest (deliberately not the content's) is taken as it stands.
  Snapshot previous = to_snapshot(r->files);
  Digest marker{};
  marker.fill(0xab);
  previous.at("b.bin").hash = marker;
  FileMap again = r->files;
  // With a budget of 0 no content can be read, so b.bin's digest can only come from the snapshot.
  // a.bin has none there and stays without.
  auto m = hash_pass(t.path(), again, previous, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 0u);
  EXPECT_EQ(again.at("b.bin").hash, marker);
  EXPECT_FALSE(again.at("a.bin").hash);
}

TEST(FolderSyncScan, UnreadableDirectoryEndsTheScan) {
  TempDir t;
  // A root that does not exist is an error, not an empty listing.
  auto missing = scan(t.path() / "unmounted", JobConfig{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(error::IoKind::NotFound)) << missing.error();
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  put(t.path(), "locked/a.txt");
  fs::permissions(t.path() / "locked", fs::perms::none);
  auto r = scan(t.path(), JobConfig{});
  // Restored before the assertions, which may leave the test early: a directory without
  // permissions cannot be emptied by its owner.
  fs::permissions(t.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(error::IoKind::PermissionDenied)) << r.error();
}

TEST(FolderSyncScan, RelativePathGuard) {
  for (const char* ok : {"a/b", "a/./b", "a//b", "a"}) {
    SCOPED_TRACE(ok);
    auto p = checked_relative(ok);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->is_absolute());
  }
  EXPECT_EQ(checked_relative("a/./b")->native(), "a/b");
  // ".." is refused even where the path would stay inside the root, as in "a/../b". A "." is
  // dropped in the middle but refused at the start.
  for (const char* bad : {"", "/a", "./a", "a/../b", "..", ".", "a/.."}) {
    SCOPED_TRACE(bad);
    auto p = checked_relative(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().user_message(), "lan protocol error: unsafe folder sync path");
  }
}

}  // namespace
}  // namespace tolvarine_core::foldersync
