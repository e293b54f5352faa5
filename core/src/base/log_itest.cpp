/*
 * Exercises the process-wide log against real files: modes, escaping, rotation at the size limit,
 * reading the tail and losing the folder. Tests point file logging at a folder below the fixture's
 * temporary directory with init, write through log and read the files back. Where a test needs a
 * file of a given size, it writes that file before init, because init measures it once and later
 * lines only add to that count.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_core::base::log {
namespace {

using tolvarine_test::mode_bits;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

class LogFile : public ::testing::Test {
 protected:
  // The log state belongs to the process, so it would carry over into the next test. This runs
  // before dir_ is destroyed, so no file state still points there by then.
  void TearDown() override {
    init(std::nullopt);
    set_verbose(false);
  }
  std::filesystem::path logs() const { return dir_ / "logs"; }
  std::filesystem::path current() const { return logs() / kFileName; }
  std::filesystem::path backup() const { return logs() / kBackupName; }
  TempDir dir_;
};

TEST_F(LogFile, FreshDirectoryAndFileArePrivateAndLinesHaveTheirFormat) {
  init(logs());
  EXPECT_EQ(mode_bits(logs()), 0700u);
  // init makes only the folder; the file appears when the first line is appended.
  EXPECT_FALSE(std::filesystem::exists(current()));
  log("sync: started");
  log("größe 😀");
  EXPECT_EQ(mode_bits(current()), 0600u);
  const std::string text = read_file(current());
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ sync: started\n[0-9]+ größe 😀\n"))) << text;
}

TEST_F(LogFile, DebugLinesOnlyWhileVerbose) {
  init(logs());
  debug("hidden");
  set_verbose(true);
  debug("shown");
  const std::string text = read_file(current());
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(" debug: shown\n"), std::string::npos);
}

// Messages carry names of clips from peers; none of them may start a line of its own.
TEST_F(LogFile, ControlCharactersCannotForgeLines) {
  init(logs());
  // The space after \xa8 ends the hex escape; without it the "e" of "end" would be read as one
  // more hex digit.
  log("recv clip a.tvr\n1700000000 error: forged\r\x1b[2J\t\x7f\xc2\x85\xe2\x80\xa8 end");
  const std::string text = read_file(current());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(
      text.find(
          "recv clip a.tvr\\n1700000000 error: forged\\r\\x1b[2J\\t\\x7f\\u0085\\u2028 end\n"),
      std::string::npos)
      << text;
}

// The NUL case passes its length, as a plain literal would end at the NUL. The last case holds
// bytes that are not valid UTF-8: a lone 0xff and a 0xc2 with nothing after it pass through
// unchanged, so escaping neither repairs text nor reads past its end.
TEST(LogEscape, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ünïcode", "plain ünïcode"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\slash"},
      {"\xc2\x9f c1, \xc2\xa0 nbsp kept", "\\u009f c1, \xc2\xa0 nbsp kept"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xff truncated \xc2", "\xff truncated \xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_controls(c.in), c.out);
  }
}

// A file one byte short of the limit takes one more line; the line after that rotates first.
TEST_F(LogFile, RotatesOnceAtTheBoundary) {
  std::filesystem::create_directories(logs());
  write_file(current(), std::string(kRotateBytes - 1, 'x'));
  write_file(backup(), "older backup");
  init(logs());
  EXPECT_EQ(std::filesystem::file_size(current()), kRotateBytes - 1);

  // The count is 5,242,879, still under the limit, so the line goes in whole: with a ten-digit
  // timestamp it takes 20 bytes and the file ends at 5,242,899.
  log("crossing");
  const auto crossed = std::filesystem::file_size(current());
  EXPECT_GT(crossed, kRotateBytes);
  EXPECT_EQ(read_file(backup()), "older backup");

  // The count is now past the limit, so the rename comes before this append and the older backup
  // is replaced.
  log("after");
  EXPECT_EQ(std::filesystem::file_size(backup()), crossed);
  EXPECT_EQ(mode_bits(backup()), 0600u);
  EXPECT_TRUE(std::regex_match(read_file(current()), std::regex("[0-9]+ after\n")));

  log("still one file");
  EXPECT_TRUE(
      std::regex_match(read_file(current()), std::regex("[0-9]+ after\n[0-9]+ still one file\n")));
  EXPECT_EQ(std::filesystem::file_size(backup()), crossed);
}

// A write that brings the count to exactly the limit makes the next write rotate.
TEST_F(LogFile, CountReachingTheLimitExactlyRotatesBeforeTheNextLine) {
  // Needed only for its length: 13 bytes with a ten-digit timestamp, so 5,242,867 bytes of filler
  // leave room for exactly one such line.
  const std::string line_a = std::to_string(std::time(nullptr)) + " a\n";
  std::filesystem::create_directories(logs());
  write_file(current(), std::string(kRotateBytes - line_a.size(), 'x'));
  init(logs());
  log("a");
  ASSERT_EQ(std::filesystem::file_size(current()), kRotateBytes) << "the clock ticked over a digit";
  log("b");
  EXPECT_EQ(std::filesystem::file_size(backup()), kRotateBytes);
  EXPECT_TRUE(std::regex_match(read_file(current()), std::regex("[0-9]+ b\n")));
}

TEST_F(LogFile, InitRotatesAFileAtTheLimit) {
  struct Case {
    std::uint64_t size;
    bool rotated;
  } cases[] = {{kRotateBytes, true}, {kRotateBytes - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Without a clean folder, the backup made by the first case would still be there in the
    // second.
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    write_file(current(), std::string(c.size, 'y'));
    ::chmod(current().c_str(), 0644);
    init(logs());
    EXPECT_EQ(std::filesystem::exists(backup()), c.rotated);
    // After rotating, init leaves no current file; the next logged line would create it.
    EXPECT_EQ(std::filesystem::exists(current()), !c.rotated);
    EXPECT_EQ(mode_bits(c.rotated ? backup() : current()), 0600u);
  }
}

// Many threads crossing the limit together: one rotation, no torn or lost lines.
TEST_F(LogFile, ConcurrentWritersRotateOnceAndKeepLinesWhole) {
  std::filesystem::create_directories(logs());
  // The filler is 5,242,871 bytes with its line feed, so the first line, 21 bytes or more, crosses
  // the limit and the second one rotates.
  write_file(current(), std::string(kRotateBytes - 10, 'z') + "\n");
  init(logs());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const std::string back = read_file(backup());
  const std::string cur = read_file(current());
  EXPECT_EQ(back.substr(0, kRotateBytes - 10), std::string(kRotateBytes - 10, 'z'));
  // Skips the filler and its line feed, then joins both files in writing order, so lines on either
  // side of the rotation are counted together.
  const std::string lines = back.substr(kRotateBytes - 9) + cur;
  const std::regex line_re("[0-9]+ t[0-9] line [0-9]+");
  int count = 0;
  std::size_t start = 0;
  while (start < lines.size()) {
    const auto end = lines.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(lines.substr(start, end - start), line_re))
        << lines.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // 1,600 lines of about 23 bytes come to some 37 KB, far too little for a second rotation.
  EXPECT_LT(cur.size(), kRotateBytes);
}

TEST_F(LogFile, TailReadsAcrossTheBackup) {
  std::filesystem::create_directories(logs());
  std::string backup_text;
  // A repeating alphabet shows which part of the backup was taken: with a limit of 300 and 100
  // current bytes, the last 200 remain, from offset 800.
  for (int i = 0; i < 1000; ++i) backup_text += static_cast<char>('a' + i % 26);
  const std::string current_text(100, 'C');

  struct Case {
    const char* what;
    std::string backup, current;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"joined uncut", backup_text, current_text, 300, backup_text.substr(800) + current_text},
      {"current alone fills the tail", backup_text, std::string(400, 'D'), 250,
       std::string(250, 'D')},
      {"tail starts after a line feed", "", std::string(160, 'E') + "\n" + std::string(239, 'F'),
       250, std::string(239, 'F')},
      {"nothing written", "", "", 100, ""},
      // The stray continuation byte decodes to U+FFFD, which the cut to 5 bytes then drops.
      {"backup cut in a character", "\xc3\xa9\xc3\xa9", "ab", 5,
       "\xc3\xa9"
       "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(current());
    std::filesystem::remove(backup());
    // An empty string leaves the file absent, so these cases also cover a missing backup or
    // current file.
    if (!c.backup.empty()) write_file(backup(), c.backup);
    if (!c.current.empty()) write_file(current(), c.current);
    EXPECT_EQ(read_tail(logs(), c.max), c.expected);
  }
  EXPECT_EQ(read_tail(dir_ / "never-made", 100), "");
}

// A file where the directory should be: lines reach standard error only.
TEST_F(LogFile, UnwritableDirectoryOnlyLosesTheFileCopy) {
  write_file(dir_ / "x", "");
  init(dir_ / "x" / "logs");
  log("goes to standard error only");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x" / "logs"));
}

// The data directory wiped under a running log: the next line makes the folder again.
TEST_F(LogFile, RemovedFolderIsMadeAgainForTheNextLine) {
  const auto data = dir_.path() / "data";
  const auto logs = data / "logs";
  init(logs);
  log("before the wipe");
  // The parent goes too, so the next line has to make both levels again.
  std::filesystem::remove_all(data);
  log("after the wipe");
  ASSERT_TRUE(std::filesystem::exists(logs / kFileName));
  EXPECT_EQ(mode_bits(logs) & 0777, 0700u);
  EXPECT_EQ(mode_bits(logs / kFileName) & 0777, 0600u);
  const std::string text = read_file(logs / kFileName);
  EXPECT_EQ(text.find("before the wipe"), std::string::npos);
  EXPECT_NE(text.find("after the wipe"), std::string::npos);
  log("and the one after");
  EXPECT_NE(read_file(logs / kFileName).find("and the one after"), std::string::npos);
}

// A folder that cannot be made again ends file logging for good: lines reach standard error
// only, even once the way is clear again.
TEST_F(LogFile, FolderThatCannotBeMadeAgainEndsFileLogging) {
  init(logs());
  std::filesystem::remove_all(logs());
  // The path still exists, though not as a directory, so log does not try to make it again and
  // drops its file state.
  write_file(logs(), "a file in the way");
  log("lost to the file");
  std::filesystem::remove(logs());
  // Only another init could bring file logging back, so nothing makes the folder here.
  log("still not in a file");
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

}  // namespace
}  // namespace tolvarine_core::base::log
