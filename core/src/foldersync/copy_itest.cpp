// Copies interrupted the hard way (a killed process) and renames across file systems: both
// need a process of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foldersync/copy.hpp"
#include "foldersync/scan.hpp"
#include "support/launcher.hpp"
#include "support/sync_trees.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::pattern;
using tolvarine_test::present;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::working_files;
using tolvarine_test::write_file;

// How a child ended: "exit N" or "signal N".
std::string how(const tolvarine_test::Ended& ended) {
  // A killed child reports through its signal, so that is asked first; one killed by SIGKILL comes
  // out as "signal 9", whatever its exit code says.
  if (ended.signal() != 0) return "signal " + std::to_string(ended.signal());
  return "exit " + std::to_string(ended.code());
}

TEST(ResumableCopyKilled, ResumesAfterTheLastRecordedBlock) {
  TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "dst");
  // 64 MiB is sixteen blocks, well over the 16 MiB from which `safe_copy` works resumably, so a
  // kill at the third block leaves thirteen for the second attempt.
  constexpr std::uint64_t kSize = 64ull << 20;
  const std::string content = pattern(kSize, 5);
  write_file(dir / "src/big.bin", content);

  // `ready` carries one byte from the child once three blocks are recorded; `hold` carries nothing
  // and only keeps the child blocked inside the hook until it is killed.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  auto child = tolvarine_test::Child::fork_run([&] {
    // Only the copy runs here, and the child never returns into the test framework.
    ::close(ready[0]);
    ::close(hold[1]);
    CopyHooks hooks{[&](std::uint64_t blocks) {
                      if (blocks != 3) return;
                      const char c = 'x';
                      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
                      // Held here until killed; should the parent go away, the pipe ends.
                      char b = 0;
                      // Zero means end of file, which needs every write end closed: the child
                      // closed its own copy of `hold[1]` above, so the parent's exit ends this
                      // loop. An interrupted read returns -1 and is simply tried again.
                      while (::read(hold[0], &b, 1) != 0) {
                      }
                      ::_exit(4);
                    },
                    {}};
    auto r = safe_copy(dir / "src", dir / "dst", "big.bin", false, hooks);
    // Reached only if the hook did not hold the copy; 5 and 6 tell a finished copy from a failed
    // one in the assertion message.
    return r ? 5 : 6;
  });
  ::close(ready[1]);
  ::close(hold[0]);
  ASSERT_TRUE(child) << child.error();
  char c = 0;
  // Blocks until the byte arrives or the child is gone. With the parent's `ready[1]` closed, a
  // child that dies early gives 0 here instead of a hang.
  const ssize_t got = ::read(ready[0], &c, 1);
  // SIGKILL cannot be caught, so no destructor or cleanup of the copy runs and the working files
  // stay just as the third block left them.
  child.signal(SIGKILL, tolvarine_test::Child::Reach::Child);
  const std::string ended = how(child.wait());
  ::close(ready[0]);
  ::close(hold[1]);
  // Checked only after the child was killed and waited for, so a failure here leaves no process
  // behind.
  ASSERT_EQ(got, 1) << "the child ended before its third block: " << ended;
  EXPECT_EQ(ended, "signal " + std::to_string(SIGKILL));
  EXPECT_EQ(fs::file_size(dir / "dst/big.bin.syncing.partial"), 3 * kBlockBytes);
  EXPECT_FALSE(present(dir / "dst/big.bin"));

  auto outcome = safe_copy(dir / "src", dir / "dst", "big.bin", false);
  ASSERT_TRUE(outcome) << outcome.error();
  // Of 67,108,864 bytes the three blocks on disk, 12,582,912 bytes, are verified and kept, and the
  // other 54,525,952 are written now.
  EXPECT_EQ(*outcome, (CopyOutcome{kSize - 12'582'912, 12'582'912}));
  EXPECT_TRUE(read_file(dir / "dst/big.bin") == content);
  EXPECT_TRUE(working_files(dir / "dst").empty());
}

// Text of what went wrong in the child, empty when all went as expected.
std::string rename_across_mounts(const fs::path& root) {
  std::string out;
  // `mnt/sub` does not exist yet and lies on the tmpfs. rename(2) refuses to cross mounts with
  // EXDEV, so the content has to travel as a copy, with the source removed afterwards.
  auto moved = rename_inside(root, "a.txt", "mnt/sub/b.txt");
  if (!moved) return "rename: " + moved.error().user_message();
  if (present(root / "a.txt")) out += "a.txt is still there; ";
  if (read_file(root / "mnt/sub/b.txt") != "moving across") out += "b.txt has other content; ";
  struct stat st {};
  ::stat((root / "mnt/sub/b.txt").c_str(), &st);
  // A move keeps the file's own mode and time, unlike `safe_copy`, whose target gets the mode of a
  // new file.
  if ((st.st_mode & 07777) != 0640) out += "mode not kept; ";
  if (st.st_mtim.tv_sec != 1'600'000'000 || st.st_mtim.tv_nsec != 987) out += "time not kept; ";

  auto refused = rename_inside(root, "c.txt", "mnt/taken.txt");
  if (refused) {
    out += "rename onto a taken name succeeded; ";
  } else if (refused.error().code() != Case::AlreadyExists ||
             refused.error().text() != "mnt/taken.txt") {
    out += "refused with " + refused.error().user_message() + "; ";
  }
  if (read_file(root / "c.txt") != "stays") out += "c.txt changed; ";
  if (read_file(root / "mnt/taken.txt") != "already here") out += "taken.txt changed; ";
  if (!working_files(root / "mnt").empty()) out += "a temporary file remains; ";
  return out;
}

bool write_text(const char* path, const std::string& text) {
  // No O_CREAT, since the /proc entries exist already, and the text goes out in a single write
  // because the kernel takes an id map only as one whole write.
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A folder with another file system mounted below it: a tmpfs in the child's own user and
// mount namespaces, so no privilege is needed and nothing outlives the child.
TEST(RenameInside, CopiesAcrossFileSystemsAndStillNeverReplaces) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "mnt");
  write_file(root / "a.txt", "moving across");
  ::chmod((root / "a.txt").c_str(), 0640);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 987}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);
  write_file(root / "c.txt", "stays");
  // Read before the child unshares: inside a new user namespace without a map, getuid(2) would
  // return the overflow id instead of the real one.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  constexpr int kNoNamespace = 77;
  auto child = tolvarine_test::Child::fork_run([&] {
    ::close(report[0]);
    // The new user namespace gives the child the capabilities that mounting in its new mount
    // namespace needs.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoNamespace;
    // An unprivileged process may write `gid_map` only after `setgroups` is denied, so the order
    // counts. A uid of 1000 gives the map "0 1000 1": root inside stands for that one user
    // outside.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return kNoNamespace;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tvr-test", (root / "mnt").c_str(), "tmpfs", 0, "size=16m") != 0)
      return kNoNamespace;
    // Written after the mount, which hides whatever the directory held before; the file must be on
    // the tmpfs.
    write_file(root / "mnt/taken.txt", "already here");
    const std::string failures = rename_across_mounts(root);
    const bool sent = ::write(report[1], failures.data(), failures.size()) ==
                      static_cast<ssize_t>(failures.size());
    return sent && failures.empty() ? 0 : 1;
  });
  ::close(report[1]);
  ASSERT_TRUE(child) << child.error();
  std::string failures;
  char buf[512];
  // Read to end of file before waiting, so the child can never block on a full pipe while the
  // parent waits for its exit. The end comes because the parent closed its own write end.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    failures.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  const std::string ended = how(child.wait());
  // Only 77 skips: it stands for a refused namespace, map or mount, while a failed expectation in
  // the child exits with 1.
  if (ended == "exit 77") GTEST_SKIP() << "no user and mount namespaces here";
  EXPECT_EQ(failures, "");
  EXPECT_EQ(ended, "exit 0");
  EXPECT_FALSE(present(root / "a.txt"));
  EXPECT_EQ(read_file(root / "c.txt"), "stays");
}

}  // namespace
}  // namespace tolvarine_core::foldersync
