// Whole runs on real folders, checked against what rsync and unison make of the same trees.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "foldersync/run.hpp"
#include "support/launcher.hpp"
#include "support/run.hpp"
#include "support/sync_trees.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::have_program;
using tolvarine_test::run_program;
using tolvarine_test::TempDir;

void put(const fs::path& root, const std::string& rel, const std::string& bytes) {
  fs::create_directories((root / rel).parent_path());
  tolvarine_test::write_file(root / rel, bytes);
}

void set_mtime(const fs::path& p, std::int64_t sec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string content(char seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 % 97));
  return s;
}

// "digest  ./path" per regular file, sorted byte-wise, unison's own files left out.
std::string manifest(const fs::path& root) {
  auto r =
      run_program({"bash", "-c",
                   "cd \"$1\" && find . -type f ! -path './.unison*' -print0 | LC_ALL=C sort -z "
                   "| xargs -0 -r b3sum",
                   "manifest", root.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

class FolderSyncRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"b3sum", "rsync", "unison"}) {
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    fs::create_directories(temp_ / "unison-home");
  }

  JobConfig job(SyncMode mode, const fs::path& source, const fs::path& destination) {
    fs::create_directories(source);
    fs::create_directories(destination);
    JobConfig j;
    j.name = "job";
    j.source = source;
    j.destination = destination;
    j.mode = mode;
    j.allow_deletes = true;
    j.allow_large_deletes = true;
    return j;
  }

  // One run, carrying the snapshot over to the next as the job's owner would.
  ExecSummary run(const JobConfig& j) {
    auto r = run_sync(j, snapshot_);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    snapshot_ = r->snapshot;
    return r->summary;
  }

  void rsync(const fs::path& source, const fs::path& destination, bool remove) {
    std::vector<std::string> argv{"rsync", "-a"};
    if (remove) argv.push_back("--delete");
    argv.push_back(source.string() + "/");
    argv.push_back(destination.string() + "/");
    auto r = run_program(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void unison(const fs::path& a, const fs::path& b) {
    auto r =
        run_program({"bash", "-c",
                     "HOME=\"$1\" unison \"$2\" \"$3\" -batch -silent -times -perms 0 "
                     "-confirmbigdel=false",
                     "unison", (temp_.path() / "unison-home").string(), a.string(), b.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  TempDir temp_;
  Snapshot snapshot_;
};

TEST_F(FolderSyncRun, MirrorMatchesRsyncFromEmptyAndAfterChanges) {
  const fs::path src = temp_ / "src", ours = temp_ / "ours", theirs = temp_ / "theirs";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  put(src, "a.txt", "alpha");
  put(src, "docs/report.bin", content('r', 2000));
  put(src, "docs/deep/er/note.md", "note");
  put(src, "big.bin", content('b', 17 << 20));  // large enough to take the resumable copy
  put(src, "caf\xe9.txt", "not utf-8 name");
  put(src, "empty", "");
  const JobConfig j = job(SyncMode::Mirror, src, ours);

  auto first = run(j);
  rsync(src, theirs, true);
  EXPECT_EQ(first.applied, 6u);
  EXPECT_EQ(manifest(ours), manifest(theirs));
  EXPECT_EQ(manifest(ours), manifest(src));

  // Edits, a deletion, a new folder and a 2,000-byte rename.
  put(src, "a.txt", "alpha, edited");
  fs::remove(src / "docs/deep/er/note.md");
  put(src, "new/file.txt", "new");
  fs::create_directories(src / "moved");
  fs::rename(src / "docs/report.bin", src / "moved/report.bin");
  auto second = run(j);
  rsync(src, theirs, true);
  EXPECT_EQ(second.renamed, 1u);
  EXPECT_EQ(second.bytes, std::string("alpha, edited").size() + 3);
  EXPECT_EQ(manifest(ours), manifest(theirs));

  // Nothing changed: nothing to do, nothing read again.
  auto third = run(j);
  EXPECT_EQ(third.applied, 0u);
  EXPECT_EQ(third.bytes, 0u);
}

TEST_F(FolderSyncRun, CopyAndMoveKeepWhatTheDestinationHolds) {
  const fs::path src = temp_ / "src", ours = temp_ / "ours", theirs = temp_ / "theirs";
  put(src, "a.txt", "a");
  put(src, "sub/b.txt", "b");
  put(ours, "mine.txt", "kept");
  put(ours, "sub/b.txt", "b");  // already there: nothing to move
  copy_tree(ours, theirs);
  auto copied = run(job(SyncMode::Copy, src, ours));
  rsync(src, theirs, false);
  EXPECT_EQ(copied.applied, 1u);
  EXPECT_EQ(manifest(ours), manifest(theirs));
  // An edit, a new file and a deletion at the source: the copy takes the first two only.
  put(src, "a.txt", "a, edited");
  put(src, "sub/c.txt", "c");
  fs::remove(src / "sub/b.txt");
  copied = run(job(SyncMode::Copy, src, ours));
  rsync(src, theirs, false);
  EXPECT_EQ(copied.applied, 2u);
  EXPECT_EQ(manifest(ours), manifest(theirs));

  const fs::path src2 = temp_ / "src2", dst2 = temp_ / "dst2";
  put(src2, "go.txt", "go");
  put(src2, "stays.txt", "same");
  put(dst2, "stays.txt", "same");
  snapshot_.clear();
  auto moved = run(job(SyncMode::Move, src2, dst2));
  EXPECT_EQ(moved.applied, 1u);
  EXPECT_FALSE(fs::exists(src2 / "go.txt"));
  EXPECT_TRUE(fs::exists(src2 / "stays.txt"));
  EXPECT_EQ(tolvarine_test::read_file(dst2 / "go.txt"), "go");
  // Later arrivals move too, and what the destination already holds is left alone.
  put(src2, "later/one.txt", "one");
  moved = run(job(SyncMode::Move, src2, dst2));
  EXPECT_EQ(moved.applied, 1u);
  EXPECT_FALSE(fs::exists(src2 / "later/one.txt"));
  const fs::path expected = temp_ / "expected";
  put(expected, "go.txt", "go");
  put(expected, "stays.txt", "same");
  put(expected, "later/one.txt", "one");
  EXPECT_EQ(manifest(dst2), manifest(expected));
}

TEST_F(FolderSyncRun, TwoWayMatchesUnisonFromEmptyAndAfterChanges) {
  const fs::path a = temp_ / "a", b = temp_ / "b", ua = temp_ / "ua", ub = temp_ / "ub";
  put(a, "from-a.txt", "a side");
  put(a, "shared/one.txt", "one");
  put(b, "from-b.txt", "b side");
  put(b, "shared/two.txt", "two");
  copy_tree(a, ua);
  copy_tree(b, ub);
  const JobConfig j = job(SyncMode::TwoWay, a, b);

  run(j);
  unison(ua, ub);
  EXPECT_EQ(manifest(a), manifest(ua));
  EXPECT_EQ(manifest(b), manifest(ub));
  EXPECT_EQ(manifest(a), manifest(b));

  // The same changes on both pairs: an edit on each side, a deletion on each side, new files,
  // and a rename of a file big enough to be recognised.
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{ua, ub}}) {
    put(x, "from-a.txt", "a side, edited in a");
    put(y, "shared/two.txt", "two, edited in b");
    fs::remove(x / "shared/one.txt");
    fs::remove(y / "from-b.txt");
    put(y, "new/in-b.txt", "new in b");
    put(x, "renamed/big.bin", content('z', 4096));
  }
  auto second = run(j);
  unison(ua, ub);
  EXPECT_EQ(manifest(a), manifest(ua));
  EXPECT_EQ(manifest(b), manifest(ub));
  EXPECT_GE(second.applied, 5u);

  // Renamed on one side after both agreed on it: the other side renames its copy.
  fs::rename(a / "renamed/big.bin", a / "renamed/big2.bin");
  auto third = run(j);
  EXPECT_EQ(third.renamed, 1u);
  EXPECT_EQ(third.bytes, 0u);
  EXPECT_EQ(manifest(a), manifest(b));
}

TEST_F(FolderSyncRun, TwoWaySnapshotRemembersWhatTheSidesLastAgreedOn) {
  const fs::path a = temp_ / "a", b = temp_ / "b";
  JobConfig j = job(SyncMode::TwoWay, a, b);
  j.allow_deletes = false;
  put(a, "kept.txt", "kept");
  put(a, "a.txt", "AAAA");
  run(j);

  // A deletion the job may not carry out stays undone, and is not undone either: the file does
  // not come back to the side that deleted it.
  fs::remove(a / "kept.txt");
  EXPECT_EQ(run(j).skipped, 1u);
  EXPECT_EQ(run(j).applied, 0u);
  EXPECT_FALSE(fs::exists(a / "kept.txt"));
  EXPECT_TRUE(fs::exists(b / "kept.txt"));

  // A file held back on one side, then edited there only, goes across without a conflict.
  put(a, "held.txt", "first");
  run(j);
  for (const auto& p : {a / "a.txt", b / "a.txt", b / "held.txt", b / "kept.txt"}) {
    set_mtime(p, 1'600'000'000);
  }
  put(a, "held.txt", "second");
  j.stable_seconds = 3600;
  EXPECT_EQ(run(j).skipped, 2u);  // the held file and the kept deletion
  j.stable_seconds = 0;
  set_mtime(a / "held.txt", 1'700'000'000);
  run(j);
  EXPECT_EQ(tolvarine_test::read_file(b / "held.txt"), "second");
  EXPECT_FALSE(fs::exists(a / "held.txt.conflict"));

  // The source's new content has the size and time of the destination's old one: the digest
  // remembered for it must be of what both sides hold now, so that a later edit still counts.
  put(a, "a.txt", "BBBB");
  set_mtime(a / "a.txt", 1'700'000'100);
  set_mtime(b / "a.txt", 1'700'000'100);
  run(j);
  ASSERT_EQ(tolvarine_test::read_file(b / "a.txt"), "BBBB");
  ASSERT_TRUE(snapshot_.contains("a.txt"));
  EXPECT_EQ(snapshot_.at("a.txt").hash, base::blake3("BBBB"));
  put(b, "a.txt", "AAAA");
  run(j);
  EXPECT_EQ(tolvarine_test::read_file(a / "a.txt"), "AAAA");
}

TEST_F(FolderSyncRun, KeepBothNamesEachConflictAndArchivesKeepOldVersions) {
  const fs::path a = temp_ / "a", b = temp_ / "b";
  put(a, "a.txt", "base");
  fs::create_directories(b);
  const JobConfig j = job(SyncMode::TwoWay, a, b);
  run(j);
  for (const char* round : {"1", "2"}) {
    SCOPED_TRACE(round);
    put(a, "a.txt", std::string("source edit ") + round);
    put(b, "a.txt", std::string("destination edit, longer ") + round);
    run(j);
  }
  for (const auto& side : {a, b}) {
    EXPECT_EQ(tolvarine_test::read_file(side / "a.txt"), "source edit 2");
    EXPECT_EQ(tolvarine_test::read_file(side / "a.txt.conflict"), "destination edit, longer 1");
    EXPECT_EQ(tolvarine_test::read_file(side / "a.txt.conflict.2"), "destination edit, longer 2");
  }

  const fs::path src = temp_ / "src", dst = temp_ / "dst";
  JobConfig mirror = job(SyncMode::Mirror, src, dst);
  mirror.allow_deletes = false;
  mirror.archive_folder = "trash";
  snapshot_.clear();
  put(src, "keep.txt", "k");
  put(src, "docs/keep.txt", "k");
  for (const char* version : {"v1", "v2"}) {
    put(src, "docs/a.txt", version);
    run(mirror);
    fs::remove(src / "docs/a.txt");
    run(mirror);
  }
  EXPECT_FALSE(fs::exists(dst / "docs/a.txt"));
  EXPECT_EQ(tolvarine_test::read_file(dst / "trash/docs/a.txt"), "v1");
  EXPECT_EQ(tolvarine_test::read_file(dst / "trash/docs/a.txt.2"), "v2");
}

// Two folders that already hold the same files, copied without their times: the first run
// makes no conflict copy of any of them, only of the one file whose bytes differ, and the
// second run finds nothing to do.
TEST_F(FolderSyncRun, AFirstTwoWayRunOverEqualFilesAtOtherTimesMakesNoConflicts) {
  const fs::path a = temp_ / "a", b = temp_ / "b";
  const JobConfig j = job(SyncMode::TwoWay, a, b);
  const std::map<std::string, std::string> files{{"notes.txt", "the same notes"},
                                                 {"photos/one.jpg", content('p', 70'000)},
                                                 {"photos/two.jpg", content('q', 70'000)},
                                                 {"empty", ""}};
  for (const auto& [rel, bytes] : files) {
    put(a, rel, bytes);
    put(b, rel, bytes);
    set_mtime(a / rel, 1'600'000'000);
    set_mtime(b / rel, 1'700'000'000);
  }
  put(a, "differs.txt", "source");
  put(b, "differs.txt", "target");
  const ExecSummary first = run(j);
  EXPECT_EQ(first.applied, files.size() + 1);
  std::vector<std::string> conflicts;
  for (const auto& side : {a, b}) {
    for (const auto& e : fs::recursive_directory_iterator(side)) {
      if (e.path().native().find(".conflict") != std::string::npos)
        conflicts.push_back(e.path().lexically_relative(temp_.path()).native());
    }
  }
  EXPECT_EQ(conflicts,
            (std::vector<std::string>{"a/differs.txt.conflict", "b/differs.txt.conflict"}));
  for (const auto& [rel, bytes] : files) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(tolvarine_test::read_file(b / rel) == bytes);
    EXPECT_EQ(fs::last_write_time(b / rel), fs::last_write_time(a / rel));
  }
  EXPECT_EQ(manifest(a), manifest(b));
  const ExecSummary second = run(j);
  EXPECT_EQ(second.applied + second.skipped, 0u);
}

// Beyond the hash budget a listing has no digests: a path that would be a conflict is read
// before it is called one, and only such paths are read.
TEST(FolderSyncTwoWayPlan, ReadsTheDigestsAConflictNeedsAndNoOthers) {
  TempDir temp;
  const fs::path a = temp / "a", b = temp / "b";
  put(a, "same.bin", "equal bytes");
  put(b, "same.bin", "equal bytes");
  put(a, "other.bin", "source side");
  put(b, "other.bin", "target side");
  put(a, "sizes.bin", "short");
  put(b, "sizes.bin", "rather longer");
  put(a, "only-here.bin", "new");
  for (const char* rel : {"same.bin", "other.bin", "sizes.bin"}) {
    set_mtime(a / rel, 1'600'000'000);
    set_mtime(b / rel, 1'700'000'000);
  }
  JobConfig j;
  j.name = "job";
  j.source = a;
  j.destination = b;
  j.mode = SyncMode::TwoWay;
  auto source = scan(a, j);
  auto destination = scan(b, j);
  ASSERT_TRUE(source && destination);
  auto steps = plan_two_way_run(j, {}, *source, *destination);
  ASSERT_TRUE(steps) << steps.error();
  std::vector<std::string> described;
  for (const auto& s : *steps) described.push_back(describe(s));
  EXPECT_EQ(described,
            (std::vector<std::string>{"to destination only-here.bin", "conflict other.bin",
                                      "to destination same.bin", "conflict sizes.bin"}));
  const auto hashed = [](const ScanResult& side) {
    std::vector<std::string> out;
    for (const auto& [rel, e] : side.files) {
      if (e.hash) out.push_back(rel);
    }
    return out;
  };
  const std::vector<std::string> read_now{"other.bin", "same.bin"};
  EXPECT_EQ(hashed(*source), read_now);
  EXPECT_EQ(hashed(*destination), read_now);
  EXPECT_EQ(source->files.at("same.bin").hash, base::blake3("equal bytes"));

  // A stop while reading them is a stop, not a failed read.
  auto fresh = scan(a, j);
  auto fresh_destination = scan(b, j);
  ASSERT_TRUE(fresh && fresh_destination);
  auto stopped = plan_two_way_run(j, {}, *fresh, *fresh_destination, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kRunStopped);
}

TEST_F(FolderSyncRun, AnEmptiedOrUnmountedSideTakesNothingAway) {
  const fs::path src = temp_ / "src", dst = temp_ / "dst";
  for (const char* rel : {"a", "b", "c", "d"}) put(src, rel, rel);
  JobConfig mirror = job(SyncMode::Mirror, src, dst);
  mirror.allow_large_deletes = false;
  run(mirror);
  const std::string before = manifest(dst);

  struct Case {
    const char* what;
    std::vector<std::string> remove;
    bool allow_large;
    std::string message;  // empty: the run goes ahead
  };
  const Case cases[] = {
      {"source lists nothing", {"a", "b", "c", "d"}, true, "the source folder lists no files"},
      {"three of four", {"a", "b", "c"}, false, "take 3 of the 4 files away from the destination"},
      {"two of four", {"a", "b"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path s = temp_ / (std::string("s-") + c.what);
    const fs::path d = temp_ / (std::string("d-") + c.what);
    copy_tree(src, s);
    copy_tree(dst, d);
    for (const auto& rel : c.remove) fs::remove(s / rel);
    JobConfig j = mirror;
    j.source = s;
    j.destination = d;
    j.allow_large_deletes = c.allow_large;
    auto r = run_sync(j, snapshot_);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->summary.applied, c.remove.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().user_message().find(c.message), std::string::npos) << r.error();
      EXPECT_EQ(manifest(d), before);
    }
  }

  // A two-way job whose destination is now an empty folder (an unmounted disk): with the old
  // snapshot every source file would look deleted there; it is refused. With the snapshot
  // dropped, as a re-pointed job's is, the files are copied across and nothing is deleted.
  const fs::path a = temp_ / "two-a", b = temp_ / "two-b", empty = temp_ / "two-empty";
  for (const char* rel : {"x", "y"}) put(a, rel, rel);
  fs::create_directories(b);
  fs::create_directories(empty);
  snapshot_.clear();
  JobConfig two = job(SyncMode::TwoWay, a, b);
  run(two);
  JobConfig repointed = two;
  repointed.destination = empty;
  auto refused = run_sync(repointed, snapshot_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().user_message().find("the destination folder lists no files"),
            std::string::npos);
  ASSERT_FALSE(keeps_snapshot(two, repointed));
  auto fresh = run_sync(repointed, {});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(manifest(a), manifest(empty));
  EXPECT_EQ(manifest(a), manifest(b));
}

TEST_F(FolderSyncRun, RenameBeyondTheHashBudgetIsACopyAndADelete) {
  const fs::path src = temp_ / "src", dst = temp_ / "dst";
  put(src, "a.bin", content('q', 3000));
  JobConfig j = job(SyncMode::Mirror, src, dst);
  run(j);
  fs::rename(src / "a.bin", src / "b.bin");
  for (const std::uint64_t budget : {kHashBudget, std::uint64_t{2999}}) {
    SCOPED_TRACE(budget);
    auto s = scan(src, j);
    auto d = scan(dst, j);
    ASSERT_TRUE(s && d);
    ASSERT_TRUE(hash_pass(src, s->files, snapshot_, budget));
    ASSERT_TRUE(hash_pass(dst, d->files, snapshot_, budget));
    const auto steps = plan_with_prev(snapshot_, s->files, s->unstable, d->files, j.mode);
    std::vector<std::string> lines;
    for (const auto& a : steps) lines.push_back(describe(a));
    const std::vector<std::string> renamed{"rename a.bin -> b.bin"};
    const std::vector<std::string> copied{"copy b.bin", "delete a.bin"};
    EXPECT_EQ(lines, budget == kHashBudget ? renamed : copied);
  }
}

// A source rewritten in place by a tool that puts its time back: while it is being copied,
// the copy is not published and the next run copies it whole; between runs, it is hashed
// again instead of taking the digest of the file it was, in both kinds of job.
TEST_F(FolderSyncRun, ASourceRewrittenWithItsTimeRestoredIsCopiedAgain) {
  const fs::path src = temp_ / "src", dst = temp_ / "dst";
  const std::string big = tolvarine_test::pattern(5 * kBlockBytes, 1);
  put(src, "big.bin", big);
  put(src, "small.bin", content('s', 3000));
  const JobConfig j = job(SyncMode::Mirror, src, dst);
  CopyHooks hooks;
  bool rewritten = false;
  hooks.after_block = [&](std::uint64_t blocks) {
    if (blocks != 2 || rewritten) return;
    rewritten = true;
    ASSERT_TRUE(tolvarine_test::rewrite_keeping_time(src / "big.bin", 10, "torn?"));
  };
  auto torn = run_sync(j, snapshot_, hooks);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().user_message(),
            "lan protocol error: folder sync source changed while it was being copied");
  EXPECT_FALSE(tolvarine_test::present(dst / "big.bin"));
  run(j);
  EXPECT_TRUE(tolvarine_test::read_file(dst / "big.bin") ==
              tolvarine_test::read_file(src / "big.bin"));

  ASSERT_TRUE(tolvarine_test::rewrite_keeping_time(src / "small.bin", 100, "between runs"));
  EXPECT_EQ(run(j).applied, 1u);
  EXPECT_TRUE(tolvarine_test::read_file(dst / "small.bin") ==
              tolvarine_test::read_file(src / "small.bin"));
  EXPECT_EQ(run(j).applied, 0u);

  const fs::path a = temp_ / "two-a", b = temp_ / "two-b";
  put(a, "doc.bin", content('d', 3000));
  const JobConfig two = job(SyncMode::TwoWay, a, b);
  snapshot_.clear();
  run(two);
  ASSERT_TRUE(tolvarine_test::rewrite_keeping_time(a / "doc.bin", 0, "edited in place"));
  EXPECT_EQ(run(two).applied, 1u);
  EXPECT_TRUE(tolvarine_test::read_file(b / "doc.bin") == tolvarine_test::read_file(a / "doc.bin"));
  EXPECT_EQ(run(two).applied, 0u);
}

// Regular files below `root` by relative path, with their content; `skip` leaves out a folder.
std::map<std::string, std::string> files_below(const fs::path& root, const std::string& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().native().substr(root.native().size() + 1);
    if (!skip.empty() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(fs::symlink_status(it->path())))
      out[rel] = tolvarine_test::read_file(it->path());
  }
  return out;
}

// A file that becomes a folder, or a folder that becomes a file, on either side: the next run
// removes (or archives) what stands in the way and creates the new kind, and what comes after
// that path is synced too; the run after it has nothing left to do.
TEST_F(FolderSyncRun, APathThatChangesKindIsRemovedThenCreated) {
  struct Case {
    const char* what;
    SyncMode mode;
    bool archive;
    bool in_destination;  // the kind changes on the destination's side (two-way)
    bool to_folder;
  };
  const Case cases[] = {
      {"mirror, file to folder", SyncMode::Mirror, false, false, true},
      {"mirror, folder to file", SyncMode::Mirror, false, false, false},
      {"mirror archiving, file to folder", SyncMode::Mirror, true, false, true},
      {"mirror archiving, folder to file", SyncMode::Mirror, true, false, false},
      {"two-way, file to folder in the source", SyncMode::TwoWay, false, false, true},
      {"two-way, folder to file in the source", SyncMode::TwoWay, false, false, false},
      {"two-way, file to folder in the destination", SyncMode::TwoWay, false, true, true},
      {"two-way, folder to file in the destination", SyncMode::TwoWay, false, true, false},
      {"two-way archiving, folder to file in the destination", SyncMode::TwoWay, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path a = temp_ / std::to_string(++n) / "a", b = temp_ / std::to_string(n) / "b";
    JobConfig j = job(c.mode, a, b);
    if (c.archive) {
      j.archive_folder = "trash";
      j.allow_deletes = false;
    }
    snapshot_.clear();
    if (c.to_folder) {
      put(a, "p", "was a file");
    } else {
      put(a, "p/x.txt", "was in a folder");
      put(a, "p/deeper/y.txt", "deeper");
    }
    put(a, "keep.txt", "kept");
    run(j);
    const fs::path changed = c.in_destination ? b : a;
    if (c.to_folder) {
      fs::remove(changed / "p");
      put(changed, "p/x.txt", "now in a folder");
    } else {
      fs::remove_all(changed / "p");
      put(changed, "p", "now a file");
    }
    put(changed, "q-after.txt", "after");
    const auto second = run(j);
    EXPECT_THAT(second.in_the_way, ::testing::IsEmpty());
    EXPECT_EQ(files_below(a, "trash"), files_below(b, "trash"));
    EXPECT_EQ(tolvarine_test::read_file(a / "q-after.txt"), "after");
    EXPECT_EQ(tolvarine_test::read_file(a / (c.to_folder ? "p/x.txt" : "p")),
              c.to_folder ? "now in a folder" : "now a file");
    if (c.archive) {
      const fs::path kept = (c.in_destination ? a : b) / "trash";
      EXPECT_EQ(tolvarine_test::read_file(kept / (c.to_folder ? "p" : "p/x.txt")),
                c.to_folder ? "was a file" : "was in a folder");
    }
    const auto third = run(j);
    EXPECT_EQ(third.applied, 0u);
    EXPECT_EQ(third.skipped, 0u);
  }
}

// Something that is no job's file where a copy must land (a link, a pipe, a folder holding
// one, a file where a folder must be that the job may not remove) leaves that one copy undone
// and reported, every time, and the rest of the run goes on. Nothing lands beyond a link.
TEST_F(FolderSyncRun, ForeignEntriesInTheWayAreSkippedAndReported) {
  const fs::path src = temp_ / "src", dst = temp_ / "dst", outside = temp_ / "outside";
  put(src, "sub/a.txt", "a");
  put(src, "link.txt", "l");
  put(src, "pipe", "p");
  put(src, "held", "h");
  put(src, "was-a-file/x.txt", "x");
  put(src, "zz-last.txt", "last");
  put(outside, "target.txt", "outside");
  fs::create_directories(dst);
  fs::create_directory_symlink(outside, dst / "sub");
  fs::create_symlink(outside / "target.txt", dst / "link.txt");
  ASSERT_EQ(::mkfifo((dst / "pipe").c_str(), 0600), 0);
  fs::create_directories(dst / "held/deeper");
  fs::create_symlink("nowhere", dst / "held/deeper/dangling");
  put(dst, "was-a-file", "kept: the job may not remove it");
  const std::vector<std::string> in_the_way{"held", "link.txt", "pipe", "sub/a.txt",
                                            "was-a-file/x.txt"};
  JobConfig j = job(SyncMode::Copy, src, dst);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = run_sync(j, {});
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> reported = r->summary.in_the_way;
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, in_the_way);
    EXPECT_EQ(r->summary.skipped, in_the_way.size());
  }
  EXPECT_EQ(tolvarine_test::read_file(dst / "zz-last.txt"), "last");
  EXPECT_EQ(tolvarine_test::read_file(dst / "was-a-file"), "kept: the job may not remove it");
  EXPECT_EQ(tolvarine_test::read_file(outside / "target.txt"), "outside");
  EXPECT_EQ(fs::read_symlink(dst / "link.txt"), outside / "target.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// What a run killed in the middle of its small copies leaves: temporary copies beside their
// targets, on both sides. The next run removes those, and only those: a resumable copy's work,
// names in other forms, folders, links and whatever a link leads to stay.
TEST_F(FolderSyncRun, ARunRemovesTheTemporaryCopiesAKilledRunLeft) {
  const fs::path src = temp_ / "src", dst = temp_ / "dst", outside = temp_ / "outside";
  const std::string id = "0b7e2c3a-9d41-4f6e-8a5b-c1d2e3f4a5b6";
  put(src, "a.txt", "a");
  put(src, "sub/deep/b.bin", "b");
  const std::vector<std::string> leftovers_src{"a.txt.syncing." + id,
                                               "sub/deep/b.bin.syncing." + id};
  const std::vector<std::string> leftovers_dst{"a.txt.syncing." + id,
                                               "sub/deep/b.bin.syncing." + id,
                                               "big.bin.syncing.partial.blocks.syncing." + id};
  for (const auto& rel : leftovers_src) put(src, rel, "half");
  for (const auto& rel : leftovers_dst) put(dst, rel, "half");
  const std::vector<std::string> kept{"big.bin.syncing.partial", "big.bin.syncing.partial.blocks",
                                      "c.txt.syncing.{" + id + "}",
                                      "d.txt.syncing." + std::string("0B7E2C3A") + id.substr(8)};
  for (const auto& rel : kept) put(dst, rel, "kept");
  fs::create_directories(dst / ("folder.syncing." + id));
  put(outside, "f.txt.syncing." + id, "outside");
  put(outside, "target", "outside");
  fs::create_symlink(outside / "target", dst / ("link.syncing." + id));
  fs::create_directory_symlink(outside, dst / "away");

  run(job(SyncMode::Mirror, src, dst));
  std::vector<std::string> left = tolvarine_test::working_files(dst);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  expected.push_back("folder.syncing." + id);
  expected.push_back("link.syncing." + id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_THAT(tolvarine_test::working_files(src), ::testing::IsEmpty());
  EXPECT_EQ(tolvarine_test::read_file(outside / ("f.txt.syncing." + id)), "outside");
  EXPECT_EQ(tolvarine_test::read_file(outside / "target"), "outside");
  EXPECT_EQ(tolvarine_test::read_file(dst / "sub/deep/b.bin"), "b");
}

// The same from a real kill: a run killed while its small copies wait to be named leaves them
// behind, and the next run removes them and finishes the work.
TEST_F(FolderSyncRun, ARunKilledAmongItsSmallCopiesLeavesNothingAfterTheNext) {
  const fs::path src = temp_ / "src", dst = temp_ / "dst";
  for (int i = 0; i < 40; ++i) put(src, "many/f" + std::to_string(i), content('k', 100 + i));
  const JobConfig j = job(SyncMode::Mirror, src, dst);
  auto child = tolvarine_test::Child::fork_run([&] {
    int opened = 0;
    CopyHooks hooks;
    hooks.source_opened = [&] {
      if (++opened == 30) ::kill(::getpid(), SIGKILL);
    };
    static_cast<void>(run_sync(j, {}, hooks));
    return 0;
  });
  ASSERT_TRUE(child) << child.error();
  const tolvarine_test::Ended ended = child.wait();
  ASSERT_EQ(ended.signal(), SIGKILL) << "exit " << ended.code();
  EXPECT_FALSE(tolvarine_test::working_files(dst, "temporary").empty());

  run(j);
  EXPECT_THAT(tolvarine_test::working_files(dst), ::testing::IsEmpty());
  EXPECT_EQ(files_below(dst), files_below(src));
}

// A mirror job of the stop tests, its destination made empty; deletions left at their default.
JobConfig stop_test_job(const fs::path& src, const fs::path& dst) {
  fs::create_directories(dst);
  JobConfig j;
  j.name = "job";
  j.source = src;
  j.destination = dst;
  j.mode = SyncMode::Mirror;
  return j;
}

// A stop asked for in the middle of a large copy ends the run at the next block, keeping the
// copies finished before it and the blocks written; the next run picks up from there. Progress
// counts up to the plan's totals.
TEST(FolderSyncRunStop, StopsBetweenBlocksAndTheNextRunGoesOn) {
  TempDir temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  const std::string big = tolvarine_test::pattern(5 * kBlockBytes + 123, 7);
  put(src, "a1.txt", "one");
  put(src, "a2.txt", "two");
  put(src, "big.bin", big);
  put(src, "z1.txt", "last");
  const JobConfig j = stop_test_job(src, dst);
  const std::uint64_t total = 3 + 3 + big.size() + 4;

  std::vector<RunProgress> seen;
  const RunProgressSink record = [&](const RunProgress& p) { seen.push_back(p); };
  std::uint64_t blocks = 0;
  CopyHooks hooks;
  hooks.after_block = [&](std::uint64_t) { ++blocks; };
  hooks.stop_requested = [&] { return blocks >= 2; };
  auto stopped = run_sync(j, {}, hooks, record);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().user_message(), kRunStopped);
  EXPECT_TRUE(fs::exists(dst / "a1.txt"));
  EXPECT_TRUE(fs::exists(dst / "a2.txt"));
  EXPECT_FALSE(fs::exists(dst / "big.bin"));
  EXPECT_FALSE(fs::exists(dst / "z1.txt"));
  EXPECT_EQ(fs::file_size(dst / "big.bin.syncing.partial"), 2 * kBlockBytes);

  const auto check_progress = [&](std::uint64_t files_total, std::uint64_t bytes_total,
                                  std::uint64_t files_end, std::uint64_t bytes_end) {
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), RunProgress{});
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(seen[i].planned);
      EXPECT_EQ(seen[i].files_total, files_total);
      EXPECT_EQ(seen[i].bytes_total, bytes_total);
      EXPECT_GE(seen[i].files_done, files);
      EXPECT_GE(seen[i].bytes_done, bytes);
      files = seen[i].files_done;
      bytes = seen[i].bytes_done;
    }
    EXPECT_EQ(files, files_end);
    EXPECT_EQ(bytes, bytes_end);
  };
  check_progress(4, total, 2, 6 + 2 * kBlockBytes);

  seen.clear();
  auto resumed = run_sync(j, {}, {}, record);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->summary.resumed_bytes, 2 * kBlockBytes);
  EXPECT_EQ(resumed->summary.applied, 2u);
  EXPECT_TRUE(tolvarine_test::read_file(dst / "big.bin") == big);
  EXPECT_EQ(tolvarine_test::read_file(dst / "z1.txt"), "last");
  EXPECT_TRUE(tolvarine_test::working_files(dst).empty());
  check_progress(2, big.size() + 4, 2, big.size() + 4);
}

// A quit must not wait for a slow drive to be read whole: a stop reaches into the hash pass
// of the first run, in the middle of a file, and nothing is copied.
TEST(FolderSyncRunStop, StopsInTheMiddleOfHashingAFile) {
  TempDir temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  put(src, "big.bin", tolvarine_test::pattern(64 * 1024 * 1024, 5));
  const JobConfig j = stop_test_job(src, dst);
  // Each folder's listing asks once, the hash pass once for the file, then once a megabyte.
  std::atomic<int> asked{0};
  CopyHooks hooks;
  hooks.stop_requested = [&] { return ++asked >= 5; };
  auto stopped = run_sync(j, {}, hooks);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().user_message(), kRunStopped);
  EXPECT_LT(asked.load(), 10);
  EXPECT_TRUE(fs::is_empty(dst));
}

}  // namespace
}  // namespace tolvarine_core::foldersync
