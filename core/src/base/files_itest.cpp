/*
 * Runs the file helpers against real temporary directories and judges them from outside, by
 * content, mode bits, directory listing and operating system error. Each test works in a TempDir
 * of its own, and the listing after a write shows whether a temporary file was left behind. Two
 * tests need care with timing: one races writers against a reader, the other reads on a worker
 * with a deadline because a FIFO could block it. The umask, which one test changes, belongs to the
 * whole process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_core::base {
namespace {

using tolvarine_test::mode_bits;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

// Sorted because directory iteration has no fixed order. Hidden files are listed too, so a
// leftover ".state.json.tmp-" file would show up in the comparison.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

int os_error(const Error& e) {
  // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
  // returns int.
  EXPECT_EQ(e.code(), Case::Io);
  return e.io_error().raw_os_error;
}

class AtomicWrite : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so the directory is not shared between them.
  TempDir dir_;
};

TEST_F(AtomicWrite, ReplacesContentPrivatelyAndLeavesNoTemporary) {
  const auto path = dir_ / "state.json";
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(path, "new content"));
  EXPECT_EQ(read_file(path), "new content");
  // The old file had 0644. The result is 0600 because the temporary file, with its own mode, takes
  // the place of the old one.
  EXPECT_EQ(mode_bits(path), 0600u);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(write_file_atomic(dir_ / "shared.txt", "x", 0644));
  EXPECT_EQ(mode_bits(dir_ / "shared.txt"), 0644u);
}

// Each step that can fail before the rename leaves the old file and no temporary behind; a
// failure after it is still reported.
TEST_F(AtomicWrite, FailureAtEveryStepKeepsOldFileAndIsReported) {
  const auto path = dir_ / "state.json";
  for (int step = 1; step <= kAtomicWriteSteps; ++step) {
    SCOPED_TRACE(step);
    write_file(path, "old");
    // Only the first member, fail_at_step, is set; only_write stays 0 and there is no hook.
    const auto r = write_file_atomic(path, "new", 0600, WriteFaults{step});
    ASSERT_FALSE(r);
    EXPECT_EQ(os_error(r.error()), EIO);
    // Steps 1 to 4 fail before the rename has happened, so the old content stays. Step 5, the
    // directory fsync, comes after it, so the new content is there although an error is returned.
    EXPECT_EQ(read_file(path), step < 5 ? "old" : "new");
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"state.json"});
  }
}

TEST_F(AtomicWrite, BadTargetsFailWithoutCreatingAnything) {
  const auto r = write_file_atomic(dir_ / "absent" / "f", "x");
  ASSERT_FALSE(r);
  // The missing parent is not created, so making the temporary file inside it fails with ENOENT.
  EXPECT_EQ(os_error(r.error()), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));

  // Appending an empty path adds a trailing separator, which leaves the path without a file name.
  const auto no_name = write_file_atomic(dir_.path() / "", "x");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(os_error(no_name.error()), EINVAL);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Readers racing with many writers only ever see one writer's whole content.
TEST_F(AtomicWrite, ConcurrentWritersNeverExposeAPartialFile) {
  const auto path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, std::string(4096, 'a')));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each writer has its own letter and length: writer 0 writes 4096 times 'b', writer 3 writes
      // 7096 times 'e'. A mixture of two writers or a cut file can then be told from a whole one.
      const std::string body(4096 + static_cast<std::size_t>(t) * 1000, static_cast<char>('b' + t));
      for (int i = 0; i < 50; ++i) {
        if (!write_file_atomic(path, body)) failures++;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      const std::string s = read_file(path);
      if (s.empty()) continue;
      // Whole means one repeated letter with the length that belongs to it, so text starting with
      // 'c' must be 5096 bytes long. 'a' is the initial content, written before the threads start.
      const bool whole =
          s.size() >= 4096 && s.find_first_not_of(s[0]) == std::string::npos &&
          (s[0] == 'a' || s.size() == 4096 + static_cast<std::size_t>(s[0] - 'b') * 1000);
      if (!whole) failures++;
    }
  });
  for (auto& w : writers) w.join();
  // Set only after the writers have been joined, so the reader keeps checking for as long as they
  // write.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"state.json"});
}

// Reads on a worker so that a FIFO that blocks open() fails the test instead of hanging it;
// opening the write end releases a reader that is stuck.
Result<std::string> read_with_deadline(const std::filesystem::path& path, std::size_t max,
                                       Links links, const std::filesystem::path& fifo) {
  // The lambda captures by reference, which holds because both ways out call get() and so wait for
  // the worker before the arguments go away.
  auto pending = std::async(std::launch::async, [&] { return read_file_bounded(path, max, links); });
  if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return pending.get();
  ADD_FAILURE() << "read of " << path << " still blocked after 5 s";
  // O_NONBLOCK makes this open fail at once if no reader is waiting on the FIFO, instead of
  // blocking the test as well. The descriptor stays open until the worker has finished.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  auto r = pending.get();
  if (w >= 0) ::close(w);
  return r;
}

TEST(ReadFileBounded, ErrorsAndLimit) {
  TempDir dir;
  // Five bytes, so that the limits 5 and 4 in the table fall on either side of the boundary.
  write_file(dir / "f", "12345");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  // The target does not exist yet; a symbolic link may be created before what it points to.
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::size_t max;
    Links links;
    int expected;  // 0 for success, -1 for no regular file
  } cases[] = {
      {"f", 5, Links::Refuse, 0},
      {"f", 4, Links::Refuse, EFBIG},
      {"d", 100, Links::Refuse, EISDIR},
      {"missing", 100, Links::Refuse, ENOENT},
      {"link", 100, Links::Follow, 0},
      {"link", 100, Links::Refuse, ELOOP},
      {"fifo", 100, Links::Refuse, -1},
      {"fifo", 100, Links::Follow, -1},
      {"link-to-fifo", 100, Links::Follow, -1},
      {"/dev/null", 100, Links::Follow, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max) +
                 (c.links == Links::Follow ? " following links" : ""));
    // Joining an absolute path replaces the left side, so the "/dev/null" row reads the real
    // device and not an entry in `dir`.
    const auto r = read_with_deadline(dir / c.name, c.max, c.links, dir / "fifo");
    if (c.expected == 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "12345");
    } else if (c.expected < 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_io(tolvarine_core::error::IoKind::InvalidData)) << r.error();
      // No system call fails for these rows, so there is no errno to compare and the text is
      // checked instead.
      EXPECT_EQ(r.error().io_error().text, "not a regular file");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(os_error(r.error()), c.expected);
    }
  }
}

TEST(HardenDir, ExistingDirectoryNarrowedParentUntouched) {
  TempDir dir;
  const auto parent = dir / "p";
  const auto target = parent / "logs";
  std::filesystem::create_directories(target);
  ::chmod(parent.c_str(), 0755);
  ::chmod(target.c_str(), 0755);
  ASSERT_TRUE(harden_dir(target));
  EXPECT_EQ(mode_bits(target), 0700u);
  // Creating missing parents leaves the mode of an existing one alone.
  EXPECT_EQ(mode_bits(parent), 0755u);
}

TEST(HardenDir, MissingParentsGetDefaultModeLastComponentPrivate) {
  TempDir dir;
  // Fixed at 022 so that the default directory mode 0777 comes out as 0755 whatever the
  // environment sets.
  const mode_t old = ::umask(022);
  const auto target = dir / "a" / "b" / "c";
  // The result is kept and asserted only after the umask is restored, since a failed ASSERT would
  // leave the test early and pass the changed umask on to later tests.
  const auto r = harden_dir(target);
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_bits(dir / "a"), 0755u);
  EXPECT_EQ(mode_bits(dir / "a" / "b"), 0755u);
  EXPECT_EQ(mode_bits(target), 0700u);
}

TEST(HardenDir, FileInTheWayIsNarrowedAndReportedAsDone) {
  TempDir dir;
  write_file(dir / "x", "");
  // Success from harden_dir means the mode was set, not that a directory is there. A caller that
  // needs a directory finds out only when using it.
  ASSERT_TRUE(harden_dir(dir / "x"));
  EXPECT_EQ(mode_bits(dir / "x"), 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "x"));
}

TEST(HardenFile, NarrowsTheFileAndOnlyExistingCompanions) {
  TempDir dir;
  // "other.db" is the control that must keep 0644, and the "-journal" and "-shm" companions are
  // left out to show that harden_file does not create them.
  for (const char* name : {"history.db", "history.db-wal", "other.db"}) {
    write_file(dir / name, "");
    ::chmod((dir / name).c_str(), 0644);
  }
  harden_file(dir / "history.db");
  EXPECT_EQ(mode_bits(dir / "history.db"), 0600u);
  EXPECT_EQ(mode_bits(dir / "history.db-wal"), 0600u);
  EXPECT_EQ(mode_bits(dir / "other.db"), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db-journal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db-shm"));

  harden_file(dir / "absent.db");  // nothing to do, nothing reported
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

}  // namespace
}  // namespace tolvarine_core::base
