/*
 * Runs the copy, ledger, archive and rename functions against real files in temporary folders and
 * checks both the result and what is left on disk. Most tests walk a table of rows: each row
 * arranges the files, makes one call, then compares content, times, working files and the error as
 * text. Hooks change the source or ask for a stop at a chosen block, so that races happen at a
 * fixed point. The resumable tests build the partial file and ledger of an earlier attempt by hand
 * and check how many bytes the next one keeps.
 */
#include "foldersync/copy.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "foldersync/execute.hpp"
#include "foldersync/scan.hpp"
#include "support/sync_trees.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using tolvarine_test::pattern;
using tolvarine_test::present;
using tolvarine_test::read_file;
using tolvarine_test::rewrite_keeping_time;
using tolvarine_test::TempDir;
using tolvarine_test::working_files;
using tolvarine_test::write_file;

constexpr std::uint64_t kBlock = kBlockBytes;
// Five blocks are over the 16,777,216 bytes from which a copy is resumable, and leave room to
// stop, damage or keep some of them.
constexpr std::uint64_t kFiveBlocks = 5 * kBlock;  // 20,971,520

// Case and text in one string, such as "AlreadyExists: a.txt", so that a row can state its whole
// error. Rows for system failures give only "Io: " and are matched by their beginning.
std::string what(const Error& e) {
  return std::string(case_name(e.code())) + ": " + e.text();
}

void set_time(const fs::path& p, std::int64_t sec, long nsec) {
  // UTIME_OMIT leaves the access time alone; only the modification time is set.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct timespec time_of(const fs::path& p) {
  struct stat st {};
  // An EXPECT, since the fatal ASSERT forms return without a value and fit only void functions. On
  // failure the zeroed time is returned.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Overwrites bytes of a file in place, keeping its size.
void overwrite_at(const fs::path& p, off_t offset, const std::string& bytes) {
  // Opened without O_TRUNC, so bytes outside the written range stay; the size is kept only while
  // the range lies within the file.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void append(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Everything below `root` by relative path: file content, "-> target" for links, "/" for
// folders.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Cuts the root and the slash after it: with the root "/t/dst", "/t/dst/docs/b.txt" becomes
    // "docs/b.txt".
    const std::string rel = e.path().native().substr(root.native().size() + 1);
    // Asked before `is_directory`, which follows links and would list a link to a folder as a
    // folder. The iterator does not descend into such links either, so a tree never shows what
    // lies behind one.
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).native();
    else if (e.is_directory())
      out[rel] = "/";
    else
      out[rel] = read_file(e.path());
  }
  return out;
}

// Working files a copy leaves beside its target: kind "temporary" for "<name>.syncing.<uuid>",

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `outside` is a sibling of the two synced folders: the place links lead to when a test tries
    // to leave a folder, and where nothing may be written.
    fs::create_directories(src());
    fs::create_directories(dst());
    fs::create_directories(outside());
  }
  fs::path src() const { return dir_ / "src"; }
  fs::path dst() const { return dir_ / "dst"; }
  fs::path outside() const { return dir_ / "outside"; }

  TempDir dir_;
};

TEST_F(CopyTest, CopiesAndUpdatesCarryingTheTimeToTheNanosecond) {
  struct Row {
    const char* name;
    std::string rel;
    std::string previous;  // at the destination before; empty: nothing there
    bool replace;
  };
  const Row rows[] = {
      {"new file", "a.txt", "", false},
      {"into new folders", "docs/sub/b.txt", "", false},
      {"update", "c.txt", "an older and longer version", true},
      {"empty file", "empty.txt", "", false},
  };
  // umask(2) can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string content = row.rel == "empty.txt" ? "" : "content of " + row.rel;
    // Parents are made on the source side only; for "docs/sub/b.txt" the destination folders must
    // come from `safe_copy`.
    fs::create_directories((src() / row.rel).parent_path());
    write_file(src() / row.rel, content);
    ::chmod((src() / row.rel).c_str(), 0600);
    // Set after the content is written, because the write itself would move the time.
    set_time(src() / row.rel, 1'600'000'000, 123'456'789);
    if (!row.previous.empty()) write_file(dst() / row.rel, row.previous);

    auto outcome = safe_copy(src(), dst(), row.rel, row.replace);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (CopyOutcome{content.size(), 0}));
    EXPECT_EQ(read_file(dst() / row.rel), content);
    EXPECT_TRUE(same_time(time_of(dst() / row.rel), time_of(src() / row.rel)));
    struct stat st {};
    ASSERT_EQ(::stat((dst() / row.rel).c_str(), &st), 0);
    // With the usual umask of 022 this is 0644, although the source was made 0600.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the mode of a new file, not the source's";
  }
  EXPECT_THAT(working_files(dst()), ::testing::IsEmpty());
}

// Every refusal leaves the destination as it was, nothing outside the folders, and no
// temporary file; a resumable copy keeps its partial file and ledger for the next attempt.
TEST_F(CopyTest, RefusalsLeaveTheDestinationAsItWas) {
  const auto hooks_none = [] { return CopyHooks{}; };
  struct Row {
    const char* name;
    std::string rel;
    bool replace;
    std::function<void()> arrange;
    // A factory, called after `arrange`, so every row gets fresh hooks that act on files already
    // in place.
    std::function<CopyHooks()> hooks;
    std::string error;  // "<case>: <text>", or its beginning
    // Whether the copy is long enough to leave a partial file and a ledger behind when it is
    // refused.
    bool resumable = false;
  };
  const fs::path a = src() / "a.txt";
  // 1000 bytes take the small path, and "previous" at the destination must survive. The time ends
  // in 1 ns so that a row can move it by a single nanosecond.
  const auto small_source = [&] {
    write_file(a, pattern(1000, 1));
    set_time(a, 1'600'000'000, 1);
    write_file(dst() / "a.txt", "previous");
  };
  const auto large_source = [&] {
    write_file(src() / "big.bin", pattern(kFiveBlocks, 2));
    set_time(src() / "big.bin", 1'600'000'000, 1);
    write_file(dst() / "big.bin", "previous");
  };
  const Row rows[] = {
      {"name taken since the scan", "a.txt", false,
       [&] {
         write_file(a, "mine");
         write_file(dst() / "a.txt", "theirs");
       },
       hooks_none, "AlreadyExists: a.txt"},
      {"source is a link", "link.txt", false,
       [&] {
         write_file(a, "x");
         fs::create_symlink("a.txt", src() / "link.txt");
       },
       hooks_none, "LanProtocol: folder sync source is not a regular file"},
      {"source is a folder", "folder", false, [&] { fs::create_directory(src() / "folder"); },
       hooks_none, "LanProtocol: folder sync source is not a regular file"},
      {"source is a FIFO", "fifo", false,
       [&] { ASSERT_EQ(::mkfifo((src() / "fifo").c_str(), 0600), 0); }, hooks_none,
       "LanProtocol: folder sync source is not a regular file"},
      {"source missing", "missing.txt", false, [] {}, hooks_none, "Io: "},
      {"unsafe path", "../outside/x.txt", false, [] {}, hooks_none,
       "LanProtocol: unsafe folder sync path"},
      {"source reached through a link out of its folder", "away/f.txt", false,
       [&] {
         write_file(outside() / "f.txt", "outside");
         fs::create_directory_symlink(outside(), src() / "away");
       },
       hooks_none, "LanProtocol: folder sync source escaped its selected root"},
      {"destination folder links out of its folder", "out/f.txt", false,
       [&] {
         fs::create_directory(src() / "out");
         write_file(src() / "out/f.txt", "data");
         fs::create_directory_symlink(outside(), dst() / "out");
       },
       hooks_none, "LanProtocol: folder sync path escaped its selected root"},
      {"new folders below a link out of the destination", "out/new/deeper/f.txt", false,
       [&] {
         fs::create_directories(src() / "out/new/deeper");
         write_file(src() / "out/new/deeper/f.txt", "data");
         fs::create_directory_symlink(outside(), dst() / "out");
       },
       hooks_none, "LanProtocol: folder sync path escaped its selected root"},
      {"source grows while copied", "a.txt", true, small_source,
       [&] {
         // `source_opened` runs after the size of 1000 was taken, so the file has 1004 bytes when
         // reading starts and the sizes no longer agree. The empty first member is `after_block`.
         return CopyHooks{{}, [&] { append(a, "more"); }};
       },
       "LanProtocol: safe copy size verification failed"},
      {"source rewritten in place while copied", "a.txt", true, small_source,
       [&] {
         // Same length, so the size check has nothing to find; the time moves from 1 ns to 2 ns,
         // and that alone must be enough to refuse.
         return CopyHooks{{}, [&] {
                            overwrite_at(a, 0, pattern(1000, 9));
                            set_time(a, 1'600'000'000, 2);
                          }};
       },
       "LanProtocol: folder sync source changed while it was being copied"},
      {"source rewritten in place with its time restored while copied", "a.txt", true, small_source,
       [&] {
         // Size and modification time are both as before. The change time still moves with such a
         // write and cannot be set back through utimensat(2).
         return CopyHooks{{}, [&] { ASSERT_TRUE(rewrite_keeping_time(a, 0, pattern(1000, 9))); }};
       },
       "LanProtocol: folder sync source changed while it was being copied"},
      {"large source grows while copied", "big.bin", true, large_source,
       [&] {
         // The fifth block is the last one planned, so the source grows to 20,971,521 bytes only
         // after all its original content was copied.
         return CopyHooks{[&](std::uint64_t blocks) {
                            if (blocks == 5) append(src() / "big.bin", "x");
                          },
                          {}};
       },
       "LanProtocol: safe copy size verification failed", true},
      {"large source rewritten in place while copied", "big.bin", true, large_source,
       [&] {
         // Offset 10 lies in the first block, which is already copied when the ledger lists two.
         // Without the check the target would get old bytes in that block under the new file's
         // time.
         return CopyHooks{[&](std::uint64_t blocks) {
                            if (blocks != 2) return;
                            overwrite_at(src() / "big.bin", 10, "changed");
                            set_time(src() / "big.bin", 1'600'000'000, 2);
                          },
                          {}};
       },
       "LanProtocol: folder sync source changed while it was being copied", true},
      {"large source rewritten in place with its time restored while copied", "big.bin", true,
       large_source,
       [&] {
         return CopyHooks{[&](std::uint64_t blocks) {
                            if (blocks != 2) return;
                            // As in the row before, but with the time put back, so neither size
                            // nor modification time gives the change away.
                            ASSERT_TRUE(rewrite_keeping_time(src() / "big.bin", 10, "changed"));
                          },
                          {}};
       },
       "LanProtocol: folder sync source changed while it was being copied", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share names such as a.txt, so both folders start empty each time. `remove_all` removes
    // links without following them, which leaves `outside` untouched.
    fs::remove_all(src());
    fs::remove_all(dst());
    fs::create_directories(src());
    fs::create_directories(dst());
    row.arrange();
    // Taken after `arrange` and before the copy, so the comparison shows only what the refused
    // copy did.
    const auto before = tree(dst());
    const auto outside_before = tree(outside());

    auto outcome = safe_copy(src(), dst(), row.rel, row.replace, row.hooks());
    ASSERT_FALSE(outcome);
    EXPECT_THAT(what(outcome.error()), StartsWith(row.error));

    EXPECT_THAT(working_files(dst(), "temporary"), ::testing::IsEmpty());
    auto after = tree(dst());
    // The partial file and ledger may stay by design and are counted below; everything else must
    // match the earlier tree exactly.
    for (const auto& w : working_files(dst())) after.erase(w);
    EXPECT_EQ(after, before);
    EXPECT_EQ(tree(outside()), outside_before);
    EXPECT_EQ(working_files(dst(), "partial").size(), row.resumable ? 1u : 0u);
    EXPECT_EQ(working_files(dst(), "ledger").size(), row.resumable ? 1u : 0u);
  }
}

TEST_F(CopyTest, SmallAndResumableCopiesMeetAt16MiB) {
  struct Row {
    std::uint64_t size;
    std::vector<std::uint64_t> ledger_writes;  // after_block's counts
  };
  // One byte under the limit takes the small path and never calls `after_block`; exactly
  // 16,777,216 bytes are four blocks and give the counts 1, 2, 3, 4.
  const Row rows[] = {{16'777'215, {}}, {16'777'216, {1, 2, 3, 4}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string content = pattern(row.size, 3);
    write_file(src() / "f.bin", content);
    // The copy runs without `replace`, so the target left by the row before would make it fail
    // with `AlreadyExists`.
    fs::remove(dst() / "f.bin");
    std::vector<std::uint64_t> seen;
    auto outcome = safe_copy(src(), dst(), "f.bin", false,
                             CopyHooks{[&](std::uint64_t blocks) { seen.push_back(blocks); }, {}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (CopyOutcome{row.size, 0}));
    EXPECT_EQ(seen, row.ledger_writes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of content.
    EXPECT_TRUE(read_file(dst() / "f.bin") == content);
    EXPECT_TRUE(same_time(time_of(dst() / "f.bin"), time_of(src() / "f.bin")));
    EXPECT_THAT(working_files(dst()), ::testing::IsEmpty());
  }
}

// A source of five blocks and the working files an earlier attempt left.
class ResumableCopyTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    content_ = pattern(kFiveBlocks, 4);
    write_file(source(), content_);
    // 1,700,000,000 s and 123,456,789 ns are 1,700,000,000,123 in whole milliseconds, the
    // `mtime_ms` that `ledger_of` writes. The two must change together.
    set_time(source(), 1'700'000'000, 123'456'789);
  }
  fs::path source() const { return src() / "big.bin"; }
  fs::path destination() const { return dst() / "big.bin"; }
  fs::path partial() const { return dst() / "big.bin.syncing.partial"; }
  fs::path ledger() const { return dst() / "big.bin.syncing.partial.blocks"; }

  // Digests are worked out once per test: hashing is the slow part of these tests.
  const std::string& digest_of_block(std::size_t i) {
    // The first lookup inserts an empty string, which marks a digest not yet computed. References
    // into a `std::map` stay valid as more blocks are added, so returning one is fine.
    auto& d = digests_[i];
    if (d.empty()) d = to_hex(base::blake3(std::string_view(content_).substr(i * kBlock, kBlock)));
    return d;
  }
  BlockLedger ledger_of(std::size_t blocks) {
    // The last member, `source`, stays empty, so these ledgers are judged by size and time alone.
    // A stamp could not be written here beforehand, as it holds the inode and change time of the
    // actual file.
    BlockLedger out{1, kFiveBlocks, 1'700'000'000'123, kBlock, {}, {}};
    for (std::size_t i = 0; i < blocks; ++i) out.hashes.push_back(digest_of_block(i));
    return out;
  }

  // The state an earlier attempt left, and what the next attempt must keep of it.
  struct Attempt {
    const char* name;
    std::size_t ledger_blocks;  // digests the ledger lists
    std::size_t partial_bytes;  // leading bytes of the source in the partial file; 0: none
    // Bytes the next attempt must report as kept: always whole blocks, counted from the start of
    // the file.
    std::uint64_t resumed;
    // Index of the block that gets one flipped bit; -1 damages none.
    int damaged_block = -1;
    // Changes the ledger before it is written, for values that are well formed but do not fit.
    // `edit_text` changes the file's text afterwards, for what a `BlockLedger` cannot express.
    std::function<void(BlockLedger&)> edit_ledger = {};
    std::function<void(std::string&)> edit_text = {};
    bool touch_source = false;
  };

  void resume(const Attempt& row) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dst());
    fs::create_directories(dst());
    // Undoes the touch of an earlier row, since the source file is shared by all rows of a test.
    set_time(source(), 1'700'000'000, 123'456'789);
    if (row.partial_bytes > 0) {
      std::string bytes = content_.substr(0, row.partial_bytes);
      if (row.damaged_block >= 0)
        bytes[static_cast<std::size_t>(row.damaged_block) * kBlock + 7] ^= 1;
      // No file at all for 0 bytes, which is the state of a ledger whose partial file is gone.
      write_file(partial(), bytes);
    }
    BlockLedger l = ledger_of(row.ledger_blocks);
    if (row.edit_ledger) row.edit_ledger(l);
    ASSERT_TRUE(write_ledger(ledger(), l));
    if (row.edit_text) {
      std::string text = read_file(ledger());
      row.edit_text(text);
      write_file(ledger(), text);
    }
    // Five seconds later than the ledger says, with the content unchanged: the time alone must
    // make the ledger unfit.
    if (row.touch_source) set_time(source(), 1'700'000'005, 123'456'789);

    std::vector<std::uint64_t> counts;
    std::uint64_t partial_at_first_block = 0;
    CopyHooks hooks{[&](std::uint64_t blocks) {
                      // Taken at the first new block only; later blocks would hide whether the
                      // file was cut back before writing began.
                      if (counts.empty()) partial_at_first_block = fs::file_size(partial());
                      counts.push_back(blocks);
                    },
                    {}};
    auto outcome = safe_copy(src(), dst(), "big.bin", false, hooks);
    ASSERT_TRUE(outcome) << outcome.error();
    // Written and kept bytes add up to the whole file: with 12,582,912 kept, 8,388,608 are
    // written.
    EXPECT_EQ(*outcome, (CopyOutcome{kFiveBlocks - row.resumed, row.resumed}));
    const std::uint64_t kept_blocks = row.resumed / kBlock;
    // For "last block written but not recorded" the disk holds 16,778,216 bytes and three blocks
    // are kept. After the first new block the file must have 16,777,216; the 1000 bytes beyond
    // would still be there had it not been cut.
    if (kept_blocks < 5) {
      // The partial file was cut back to the kept blocks before the first new one.
      EXPECT_EQ(partial_at_first_block, row.resumed + kBlock);
      ASSERT_FALSE(counts.empty());
      // Counts go on from the kept blocks: with the second block damaged one is kept, so the first
      // call reports 2 and the last 5.
      EXPECT_EQ(counts.front(), kept_blocks + 1);
      EXPECT_EQ(counts.back(), 5u);
    } else {
      // With all five blocks verified nothing is written, so the hook is never called and the copy
      // goes straight to taking its name.
      EXPECT_TRUE(counts.empty());
    }
    EXPECT_TRUE(read_file(destination()) == content_);
    EXPECT_TRUE(same_time(time_of(destination()), time_of(source())));
    EXPECT_THAT(working_files(dst()), ::testing::IsEmpty());
  }

  std::string content_;
  std::map<std::size_t, std::string> digests_;
};

TEST_F(ResumableCopyTest, KeepsTheVerifiedBlocksOfAnEarlierAttempt) {
  // Only an unbroken run from the start is kept. When the second block is damaged the intact third
  // one goes too, leaving 4,194,304 bytes. A block needs both its digest and all its bytes: 2
  // blocks and 10 bytes on disk keep two, though three are recorded.
  const Attempt rows[] = {
      {"three recorded blocks", 3, 3 * kBlock, 3 * kBlock},
      {"second block damaged", 3, 3 * kBlock, kBlock, 1},
      {"last block written but not recorded", 3, 4 * kBlock + 1000, 3 * kBlock},
      {"fewer blocks on disk than recorded", 3, 2 * kBlock + 10, 2 * kBlock},
      {"every block recorded", 5, 5 * kBlock, 5 * kBlock},
      {"ledger with keys it does not know",
       3,
       3 * kBlock,
       3 * kBlock,
       -1,
       {},
       [](std::string& t) { t.insert(1, R"("note":"from a later build","ratio":0.5,)"); }},
  };
  for (const auto& row : rows) resume(row);
}

TEST_F(ResumableCopyTest, StartsAfreshWhenTheLedgerNoLongerFits) {
  // The bytes on disk are good in each row that has them, yet nothing is kept, because the ledger
  // cannot vouch for them. The halved text is cut off in the middle and no longer parses; the last
  // row has a valid ledger and no file to go with it.
  const Attempt rows[] = {
      {"source touched since", 3, 3 * kBlock, 0, -1, {}, {}, true},
      {"ledger of version 2", 3, 3 * kBlock, 0, -1, [](BlockLedger& l) { l.v = 2; }},
      {"ledger of 1 MiB blocks", 3, 3 * kBlock, 0, -1, [](BlockLedger& l) { l.block = 1048576; }},
      {"ledger for another size", 3, 3 * kBlock, 0, -1, [](BlockLedger& l) { l.size += 1; }},
      {"ledger that is no JSON",
       3,
       3 * kBlock,
       0,
       -1,
       {},
       [](std::string& t) { t.resize(t.size() / 2); }},
      {"no partial file", 3, 0, 0},
  };
  for (const auto& row : rows) resume(row);
}

// A finished copy whose name was taken keeps all its work; the next attempt reuses it.
TEST_F(ResumableCopyTest, ARefusedClaimLeavesItsWorkForTheNextAttempt) {
  // The name is taken before the copy starts, but the refusal comes at the claim, after all five
  // blocks were written and recorded.
  write_file(destination(), "appeared since the scan");
  auto refused = safe_copy(src(), dst(), "big.bin", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(what(refused.error()), "AlreadyExists: big.bin");
  EXPECT_EQ(read_file(destination()), "appeared since the scan");
  EXPECT_EQ(fs::file_size(partial()), kFiveBlocks);
  ASSERT_TRUE(present(ledger()));

  auto replaced = safe_copy(src(), dst(), "big.bin", true);
  ASSERT_TRUE(replaced) << replaced.error();
  // Nothing written and 20,971,520 bytes kept: the second attempt only verifies the blocks and
  // then replaces the target.
  EXPECT_EQ(*replaced, (CopyOutcome{0, kFiveBlocks}));
  EXPECT_TRUE(read_file(destination()) == content_);
  EXPECT_THAT(working_files(dst()), ::testing::IsEmpty());
}

// Verifying a large partial file reads all of it: a stop that arrives meanwhile ends the copy
// before the next block, neither cutting the partial file back nor rewriting its ledger, and
// the next attempt keeps every block.
TEST_F(ResumableCopyTest, AStopWhileVerifyingEndsBeforeTheNextBlock) {
  // Four recorded blocks and 1000 bytes of an unrecorded tail. The tail is what would vanish if a
  // stopped copy had already cut the file back.
  const std::string on_disk = content_.substr(0, 4 * kBlock + 1000);
  // A stop is asked for before each block verified, so checks 1 to 4 all fall within the four
  // recorded blocks, before anything is written.
  for (int stop_at = 1; stop_at <= 4; ++stop_at) {
    SCOPED_TRACE("stop at check " + std::to_string(stop_at));
    write_file(partial(), on_disk);
    ASSERT_TRUE(write_ledger(ledger(), ledger_of(4)));
    const std::string ledger_text = read_file(ledger());
    int checks = 0;
    int blocks_written = 0;
    CopyHooks hooks;
    hooks.after_block = [&](std::uint64_t) { ++blocks_written; };
    // Stays true once reached, and the count below must equal `stop_at`: after the first yes the
    // copy may not ask again.
    hooks.stop_requested = [&] { return ++checks >= stop_at; };
    auto stopped = safe_copy(src(), dst(), "big.bin", false, hooks);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), kRunStopped);
    EXPECT_EQ(checks, stop_at);
    EXPECT_EQ(blocks_written, 0);
    EXPECT_TRUE(read_file(partial()) == on_disk);
    EXPECT_EQ(read_file(ledger()), ledger_text);
    EXPECT_FALSE(present(destination()));
  }
  auto resumed = safe_copy(src(), dst(), "big.bin", false);
  ASSERT_TRUE(resumed) << resumed.error();
  // Four stops later all four recorded blocks are still good, and only the fifth is written.
  EXPECT_EQ(*resumed, (CopyOutcome{kBlock, 4 * kBlock}));
  EXPECT_TRUE(read_file(destination()) == content_);
}

// Size and time alone do not tell a file rewritten in place by a tool that restores its time:
// the blocks kept from the first attempt would be the old content under the new file's name.
TEST_F(ResumableCopyTest, ASourceRewrittenWithItsTimeRestoredIsCopiedAfresh) {
  CopyHooks stop_after_two;
  std::uint64_t blocks_done = 0;
  stop_after_two.after_block = [&](std::uint64_t blocks) { blocks_done = blocks; };
  // True at the first check after the second block is recorded, so the third is never written and
  // 8,388,608 bytes stay on disk.
  stop_after_two.stop_requested = [&] { return blocks_done >= 2; };
  ASSERT_FALSE(safe_copy(src(), dst(), "big.bin", false, stop_after_two));
  ASSERT_EQ(fs::file_size(partial()), 2 * kBlock);

  const std::string rewritten = pattern(kFiveBlocks, 9);
  {
    // `in` together with `out` opens the existing file without emptying it, so the inode stays the
    // same. The block around it closes the stream, and so writes out its buffer, before the time
    // is set back; a later write would move the time again.
    std::ofstream out(source(), std::ios::binary | std::ios::in | std::ios::out);
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  }
  set_time(source(), 1'700'000'000, 123'456'789);
  auto outcome = safe_copy(src(), dst(), "big.bin", false);
  ASSERT_TRUE(outcome) << outcome.error();
  // Nothing is kept although size and `mtime_ms` fit the ledger. This ledger was written by a real
  // copy, so unlike those of `ledger_of` it can carry the `source` stamp that tells the two
  // contents apart.
  EXPECT_EQ(*outcome, (CopyOutcome{kFiveBlocks, 0}));
  EXPECT_TRUE(read_file(destination()) == rewritten);
}

TEST(CopyLedger, WritesCompactlyInKeyOrderAndReadsBack) {
  TempDir dir;
  const BlockLedger ledger{
      1, 20'971'520, 1'700'000'000'123, kBlock, {std::string(64, 'a'), std::string(64, '0')}, {}};
  ASSERT_TRUE(write_ledger(dir / "f.syncing.partial.blocks", ledger));
  const std::string text = read_file(dir / "f.syncing.partial.blocks");
  // Exact text: no spaces, fixed key order, and no "source" key when the stamp is empty.
  EXPECT_EQ(text, R"({"v":1,"size":20971520,"mtime_ms":1700000000123,"block":4194304,"hashes":[")" +
                      std::string(64, 'a') + R"(",")" + std::string(64, '0') + R"("]})");
  EXPECT_EQ(parse_ledger(text), ledger);
  // One entry in the folder: the temporary file the ledger was written through is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Replaced whole on the next write, the old one gone.
  ASSERT_TRUE(write_ledger(dir / "f.syncing.partial.blocks", BlockLedger{}));
  EXPECT_EQ(read_file(dir / "f.syncing.partial.blocks"),
            R"({"v":1,"size":0,"mtime_ms":0,"block":4194304,"hashes":[]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CopyLedger, ReadsOnlyAWellFormedLedger) {
  // "ab" is no real digest. Parsing asks only that each entry is a string; a wrong one simply
  // fails to match its block later.
  const BlockLedger one{1, 5, 7, kBlock, {"ab"}, {}};
  struct Accepted {
    std::string text;
    BlockLedger ledger;
  };
  // Unknown keys may hold anything, even twice or as a number too large for 64 bits, and keys may
  // come in any order. A "source" that is no string reads as "?", so the ledger parses but fits no
  // file.
  const Accepted accepted[] = {
      {R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})", one},
      {R"({"hashes":["ab"],"block":4194304,"mtime_ms":7,"size":5,"v":1})", one},
      {R"({"x":1.5,"v":1,"size":5,"y":[{"z":null}],"mtime_ms":7,"block":4194304,)"
       R"("hashes":["ab"],"x":-0,"big":123456789012345678901234567890})",
       one},
      // A version or block size of its own parses; it only fails to match.
      {R"({"v":2,"size":5,"mtime_ms":7,"block":1048576,"hashes":[]})",
       BlockLedger{2, 5, 7, 1048576, {}, {}}},
      // The source's stamp; one that is no text can match no file.
      {R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"],"source":"9:7:8"})",
       BlockLedger{1, 5, 7, kBlock, {"ab"}, "9:7:8"}},
      {R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"],"source":9})",
       BlockLedger{1, 5, 7, kBlock, {"ab"}, "?"}},
  };
  for (const auto& row : accepted) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_ledger(row.text), row.ledger);
  }
  // Each text breaks one thing: no object, text after it, a known key missing, repeated or of the
  // wrong type, a number negative or out of range. 4294967296 is one more than the 32 bits of `v`
  // can hold, and 1.0 is refused because it is not written as an integer.
  const std::string refused[] = {
      "",
      "not json",
      "[]",
      R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"]} x)",
      R"({"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":5,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":5,"mtime_ms":7,"hashes":["ab"]})",
      R"({"v":1,"size":5,"mtime_ms":7,"block":4194304})",
      R"({"v":-1,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":4294967296,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1.0,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":-5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":5.5,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":"5","mtime_ms":7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":5,"mtime_ms":null,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":5,"mtime_ms":-7,"block":4194304,"hashes":["ab"]})",
      R"({"v":1,"size":5,"mtime_ms":7,"block":true,"hashes":["ab"]})",
      R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":"ab"})",
      R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":[1]})",
      R"({"v":1,"size":5,"mtime_ms":7,"block":4194304,"hashes":["ab",null]})",
      R"({"v":1,"size":5,"size":6,"mtime_ms":7,"block":4194304,"hashes":["ab"]})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ledger(text), std::nullopt);
  }
}

TEST(UniqueSibling, KeepsTheRawNameAndIsNewEachTime) {
  // The byte e9 followed by a dot is not valid UTF-8. File names are plain bytes on Linux, so the
  // sibling must carry it unchanged.
  const fs::path p = fs::path("/d/sub") / "caf\xe9.txt";
  auto a = unique_sibling(p);
  auto b = unique_sibling(p);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), "/d/sub");
  // The 4 that opens the third group and the 8, 9, a or b that opens the fourth are the version
  // and variant of a random UUID.
  const std::regex form(
      "caf\xe9\\.txt\\.syncing\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
      "[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a->filename().native(), form)) << a->filename().native();
  // The scan must recognise the name as a working file, or a leftover copy would be synced as if
  // it were a user's file.
  EXPECT_TRUE(is_working_file_name(a->filename().native()));

  // A path ending in a slash has an empty file name, so there is nothing to put the suffix on.
  auto none = unique_sibling("/d/sub/");
  ASSERT_FALSE(none);
  EXPECT_EQ(what(none.error()), "MalformedClip: bad file name");
}

TEST_F(CopyTest, ParentsAreCreatedOnlyInsideTheFolder) {
  fs::create_directory(dst() / "real");
  fs::create_directory_symlink(dst() / "real", dst() / "alias");
  fs::create_directory_symlink(outside(), dst() / "away");
  // The link's target does not exist, so its real path cannot be resolved and the failure comes
  // from the system, not from the check on the root.
  fs::create_directory_symlink(outside() / "missing", dst() / "dangling");
  struct Row {
    std::string rel;
    std::string error;  // empty: created
  };
  const Row rows[] = {
      {"a/b/c/f.txt", ""},
      {"f.txt", ""},
      {"alias/new/f.txt", ""},
      {"away/f.txt", "LanProtocol: folder sync path escaped its selected root"},
      {"away/new/f.txt", "LanProtocol: folder sync path escaped its selected root"},
      {"dangling/new/f.txt", "Io: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    auto r = ensure_parent_inside(dst(), dst() / row.rel);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(fs::is_directory((dst() / row.rel).parent_path()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(what(r.error()), StartsWith(row.error));
    }
  }
  // `alias` is a link too, but it resolves inside the folder, so the new directory is made behind
  // it. What counts is where a path really leads, not whether it passes through a link.
  EXPECT_TRUE(fs::is_directory(dst() / "real/new"));
  // Checked after all rows: for "away/new/f.txt" the escape must be found before `new` is created,
  // not only afterwards.
  EXPECT_TRUE(fs::is_empty(outside()));
  // A bare file name has no parent directory to create or prove.
  EXPECT_EQ(what(ensure_parent_inside(dst(), "f.txt").error()), "MalformedClip: bad file name");
}

TEST(ArchiveFile, ClaimsTheNextFreeNameAndNeverOverwrites) {
  for (const std::string archive : {"trash", "old/versions"}) {
    SCOPED_TRACE(archive);
    TempDir root;
    fs::create_directory(root / "docs");
    // The same path is archived three times, and each version must get its own name: a.txt, then
    // a.txt.2, then a.txt.3.
    for (int n = 1; n <= 3; ++n) {
      write_file(root / "docs/a.txt", "version " + std::to_string(n));
      ASSERT_TRUE(archive_file(root.path(), archive, "docs/a.txt"));
      EXPECT_FALSE(present(root / "docs/a.txt"));
    }
    EXPECT_EQ(read_file(root / (archive + "/docs/a.txt")), "version 1");
    EXPECT_EQ(read_file(root / (archive + "/docs/a.txt.2")), "version 2");
    EXPECT_EQ(read_file(root / (archive + "/docs/a.txt.3")), "version 3");
    // A name someone else took is passed over, not overwritten.
    write_file(root / (archive + "/docs/a.txt.4"), "not ours");
    write_file(root / "docs/a.txt", "version 5");
    ASSERT_TRUE(archive_file(root.path(), archive, "docs/a.txt"));
    EXPECT_EQ(read_file(root / (archive + "/docs/a.txt.4")), "not ours");
    // With .4 taken by the foreign file the search goes on to .5.
    EXPECT_EQ(read_file(root / (archive + "/docs/a.txt.5")), "version 5");
  }
}

// A path archived as a file and later as a folder: the file in the archive stays, and the
// folder's files go under the top folder's next name.
TEST(ArchiveFile, AFileInTheArchiveWhereAFolderMustBeTakesTheNextTopName) {
  TempDir root;
  write_file(root / "docs", "a file first");
  ASSERT_TRUE(archive_file(root.path(), "trash", "docs"));
  fs::create_directory(root / "docs");
  write_file(root / "docs/a.txt", "then a folder");
  // trash/docs is a file, so trash/docs/a.txt cannot exist. The number goes to the top folder
  // instead, which gives trash/docs.2/a.txt.
  ASSERT_TRUE(archive_file(root.path(), "trash", "docs/a.txt"));
  write_file(root / "docs/a.txt", "again");
  // On the next round docs.2 is taken as well, so the file goes to docs.3 and not to a second name
  // within docs.2.
  ASSERT_TRUE(archive_file(root.path(), "trash", "docs/a.txt"));
  EXPECT_EQ(read_file(root / "trash/docs"), "a file first");
  EXPECT_EQ(read_file(root / "trash/docs.2/a.txt"), "then a folder");
  EXPECT_EQ(read_file(root / "trash/docs.3/a.txt"), "again");
}

TEST(ArchiveFile, RefusesWhatIsNoRegularFile) {
  TempDir root;
  write_file(root / "a.txt", "x");
  fs::create_symlink("a.txt", root / "link.txt");
  fs::create_directory(root / "folder");
  struct Row {
    std::string rel;
    std::string archive;
    std::string error;
  };
  // Both the relative path and the archive folder are checked for leaving the root; in the last
  // row the source itself is perfectly good.
  const Row rows[] = {
      {"link.txt", "trash", "LanProtocol: folder sync archive source is not a regular file"},
      {"folder", "trash", "LanProtocol: folder sync archive source is not a regular file"},
      {"missing.txt", "trash", "Io: "},
      {"../a.txt", "trash", "LanProtocol: unsafe folder sync path"},
      {"a.txt", "../trash", "LanProtocol: unsafe folder sync path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel + " into " + row.archive);
    auto r = archive_file(root.path(), row.archive, row.rel);
    ASSERT_FALSE(r);
    EXPECT_THAT(what(r.error()), StartsWith(row.error));
  }
  // Every refusal must come before the archive folder is made, so a failed call leaves no empty
  // folder behind.
  EXPECT_FALSE(present(root / "trash"));
  EXPECT_EQ(read_file(root / "a.txt"), "x");
}

TEST(ArchiveOrRemove, ArchivesBeforeItDeletesAndOtherwiseKeeps) {
  struct Row {
    const char* name;
    std::optional<std::string> archive;
    bool allow_deletes;
    bool acted;
    bool archived;
  };
  // The archive wins when both are allowed: the second row must keep the file in trash. With
  // neither, the call succeeds with false and the file stays.
  const Row rows[] = {
      {"archive folder", "trash", false, true, true},
      {"archive folder and deletes", "trash", true, true, true},
      {"deletes", std::nullopt, true, true, false},
      {"neither", std::nullopt, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    write_file(root / "a.txt", "x");
    JobConfig job;
    job.archive_folder = row.archive;
    job.allow_deletes = row.allow_deletes;
    auto r = archive_or_remove(root.path(), "a.txt", job);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, row.acted);
    EXPECT_EQ(present(root / "a.txt"), !row.acted);
    // For "deletes" the file is gone from both places; only rows with an archive folder may find
    // it under trash.
    EXPECT_EQ(present(root / "trash/a.txt"), row.archived);
  }
}

TEST(RenameInside, MovesWithinTheFolderAndNeverReplaces) {
  struct Row {
    std::string to;
    std::string error;  // empty: renamed
  };
  const Row rows[] = {
      {"b.txt", ""},
      {"new/sub/b.txt", ""},
      {"taken.txt", "AlreadyExists: taken.txt"},
      {"away/b.txt", "LanProtocol: folder sync path escaped its selected root"},
      {"../b.txt", "LanProtocol: unsafe folder sync path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.to);
    // `outside` is a sibling of `root` here, so one temporary folder holds both the job's folder
    // and the place the `away` link escapes to.
    TempDir top;
    const fs::path root = top / "root";
    fs::create_directories(root);
    fs::create_directories(top / "outside");
    fs::create_directory_symlink(top / "outside", root / "away");
    write_file(root / "a.txt", "moving");
    set_time(root / "a.txt", 1'600'000'000, 42);
    write_file(root / "taken.txt", "already here");

    auto r = rename_inside(root, "a.txt", row.to);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(present(root / "a.txt"));
      EXPECT_EQ(read_file(root / row.to), "moving");
      // The time must survive to the nanosecond, since a moved file with a new time would look
      // changed to the next scan.
      EXPECT_EQ(time_of(root / row.to).tv_nsec, 42);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(what(r.error()), StartsWith(row.error));
      EXPECT_EQ(read_file(root / "a.txt"), "moving");
      // Holds for the row through `away` above all: neither the file nor a temporary copy may
      // appear behind the link.
      EXPECT_TRUE(fs::is_empty(top / "outside"));
    }
    EXPECT_EQ(read_file(root / "taken.txt"), "already here");
  }
}

TEST(RenameInside, RefusesWhatIsNoRegularFile) {
  TempDir root;
  write_file(root / "a.txt", "x");
  fs::create_symlink("a.txt", root / "link.txt");
  fs::create_directory(root / "folder");
  for (const std::string from : {"link.txt", "folder"}) {
    SCOPED_TRACE(from);
    auto r = rename_inside(root.path(), from, "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(what(r.error()), "LanProtocol: folder sync rename source is not a regular file");
  }
  // Both rows aim at the same free name, so one check after the loop shows that neither refusal
  // created it.
  EXPECT_FALSE(present(root / "b"));
}

}  // namespace
}  // namespace tolvarine_core::foldersync
