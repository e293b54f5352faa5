// Shared folder specifics on a real file system: what cloud clients and other people can put
// into the folder, and the atomic-write primitives the vault file uses.
#include "sync/watched_folder.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "sync/any_backend.hpp"

namespace tolvarine_core::backend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

constexpr const char* kClip = "42-0a1b2c3d-9f3e.tvr";

FileBytes bytes_of(std::string_view s) { return FileBytes(s.begin(), s.end()); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WatchedFolder, OpenCreatesTheTreeAndCanBeRepeated) {
  TempDir tmp;
  const fs::path root = tmp / "missing" / "root";
  auto folder = WatchedFolder::open(root);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(entries(root), (std::vector<std::string>{"clips", "vv"}));
  EXPECT_EQ(folder->vault_path(), root / "vault.json");
  EXPECT_EQ(folder->legacy_vault_path(), root / "tolvarine" / "vault.json");
  EXPECT_EQ(folder->local_clips_dir(), root / "clips");

  write_file(root / "clips" / kClip, "kept");
  ASSERT_TRUE(WatchedFolder::open(root));
  EXPECT_EQ(read_file(root / "clips" / kClip), "kept");
}

TEST(WatchedFolder, OpenKeepsTheSystemErrorForTheCaller) {
  TempDir tmp;
  write_file(tmp / "file", "not a folder");
  auto folder = WatchedFolder::open(tmp / "file");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), Case::Io);
  EXPECT_EQ(folder.error().io_error().raw_os_error, ENOTDIR);
  EXPECT_EQ(folder.error().io_error().kind, error::IoKind::NotADirectory);
  EXPECT_FALSE(fs::exists(tmp / "file" / "clips"));
}

TEST(WatchedFolder, OpenReadOnlyTouchesNothing) {
  TempDir tmp;
  const WatchedFolder folder = WatchedFolder::open_read_only(tmp / "absent");
  EXPECT_FALSE(fs::exists(tmp / "absent"));
  EXPECT_EQ(folder.clips_dir(), tmp / "absent" / "clips");
}

TEST(WatchedFolder, WriteAtomicIsCreateOnlyAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "vault.json";
  ASSERT_TRUE(WatchedFolder::write_atomic(target, bytes_of("first")));
  auto second = WatchedFolder::write_atomic(target, bytes_of("second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), Case::AlreadyExists);
  EXPECT_EQ(second.error().text(), target.string());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"vault.json"});

  ASSERT_TRUE(WatchedFolder::write_atomic_overwrite(target, bytes_of("third")));
  EXPECT_EQ(read_file(target), "third");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"vault.json"});
}

// A write that fails half-way (here: the file-size limit) must leave the old file as it was and
// no temporary behind, for both kinds of publication.
TEST(WatchedFolder, AFailedWriteKeepsTheOldFileAndCleansUp) {
  TempDir tmp;
  const fs::path target = tmp / "vault.json";
  write_file(target, "old vault");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const FileBytes big(64 * 1024, 'n');
    int code = 0;
    for (auto* write : {&WatchedFolder::write_atomic_overwrite, &WatchedFolder::write_atomic}) {
      auto r = write(target, big);
      code = code * 4 + (r ? 1 : (r.error().code() == Case::Io &&
                                          r.error().io_error().raw_os_error == EFBIG
                                      ? 0
                                      : 2));
    }
    ::_exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "each write should fail with Io EFBIG";
  EXPECT_EQ(read_file(target), "old vault");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"vault.json"});
}

TEST(WatchedFolder, AtomicWritesRefuseTargetsWithoutAName) {
  TempDir tmp;
  const struct {
    fs::path target;
    const char* detail;
  } cases[] = {
      {"", "destination has no parent directory"},
      {"vault.json", "destination has no parent directory"},
      {tmp / "sub" / "", "destination has no file name"},
      {tmp / "..", "destination has no file name"},
      {tmp / "bad\xff.json", "destination has no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    for (auto* write : {&WatchedFolder::write_atomic, &WatchedFolder::write_atomic_overwrite}) {
      auto r = write(c.target, bytes_of("x"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Case::MalformedClip);
      EXPECT_EQ(r.error().text(), c.detail);
    }
  }
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(WatchedFolder, AReaderDuringAnOverwriteSeesOldOrNewNeverAMix) {
  TempDir tmp;
  const fs::path target = tmp / "vv.bin";
  const FileBytes a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(WatchedFolder::write_atomic_overwrite(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto got = WatchedFolder::read_bytes_at(target);
      if (!got || !*got) continue;
      const FileBytes& bytes = **got;
      ++reads;
      if (bytes.size() != a.size() || (bytes != a && bytes != b)) ++mixed;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(WatchedFolder::write_atomic_overwrite(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

TEST(WatchedFolder, ReadBytesAtIsWholeMissingOrBounded) {
  TempDir tmp;
  auto missing = WatchedFolder::read_bytes_at(tmp / "vault.json");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  write_file(tmp / "vault.json", std::string(1001, 'v'));
  auto whole = WatchedFolder::read_bytes_at(tmp / "vault.json");
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ((*whole)->size(), 1001u);
  auto bounded = WatchedFolder::read_bytes_at(tmp / "vault.json", 1000);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().code(), Case::TooLarge);
  EXPECT_EQ(bounded.error().size(), 1001u);

  // A FIFO planted as the vault file must not hang the caller.
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  auto fifo = WatchedFolder::read_bytes_at(tmp / "fifo.json");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code(), Case::Io);
}

TEST(WatchedFolder, ReadBytesAtRefusesALinkedVaultFile) {
  TempDir tmp;
  write_file(tmp / "secret.txt", "outside the sync root");
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  const struct {
    const char* label;
    fs::path target;
  } cases[] = {
      {"link to a file outside the root", tmp / "secret.txt"},
      {"dangling link", tmp / "gone.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root / "vault.json");
    fs::create_symlink(c.target, root / "vault.json");
    auto got = WatchedFolder::read_bytes_at(root / "vault.json");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Case::Io);
    EXPECT_EQ(got.error().io_error().raw_os_error, ELOOP);
    EXPECT_NE(got.error().user_message().find("symbolic link"), std::string::npos)
        << got.error().user_message();
  }
}

TEST(WatchedFolder, EntriesNamedLikeClipsThatAreNoFilesAreNeitherListedNorRead) {
  TempDir tmp;
  auto folder = WatchedFolder::open(tmp / "root");
  ASSERT_TRUE(folder);
  const fs::path clips = folder->clips_dir();
  write_file(tmp / "secret.txt", "outside the sync root");
  const struct {
    const char* label;
    std::string name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"symlink to a file outside", "1-0a1b2c3d-0001.tvr",
       [&](const fs::path& p) { fs::create_symlink(tmp / "secret.txt", p); }},
      {"FIFO", "1-0a1b2c3d-0002.tvr", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", "1-0a1b2c3d-0003.tvr", [](const fs::path& p) { fs::create_directory(p); }},
      {"symlinked marker", "1-0a1b2c3d-0004.tvr.del",
       [&](const fs::path& p) { fs::create_symlink(tmp / "secret.txt", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant(clips / c.name);
    auto got = folder->get(c.name);
    ASSERT_FALSE(got) << "read through a " << c.label;
    EXPECT_EQ(got.error().code(), Case::Io);
  }
  auto listed = folder->list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());

  // Symlinks and FIFOs among the watermarks are skipped the same way.
  fs::create_symlink(tmp / "secret.txt", folder->vv_dir() / "0a1b2c3d.vv");
  ASSERT_EQ(::mkfifo((folder->vv_dir() / "1a1b2c3d.vv").c_str(), 0600), 0);
  auto marks = folder->list_watermarks();
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_TRUE(marks->empty());
}

TEST(WatchedFolder, OverwriteClipOfAMissingClipCreatesNothing) {
  TempDir tmp;
  auto folder = WatchedFolder::open(tmp.path());
  ASSERT_TRUE(folder);
  auto r = folder->overwrite_clip(kClip, bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::NotFound);
  EXPECT_EQ(r.error().text(), kClip);
  EXPECT_TRUE(entries(folder->clips_dir()).empty());
}

TEST(WatchedFolder, PutThroughAnyBackendWritesIntoClips) {
  TempDir tmp;
  AnyBackend any = *WatchedFolder::open(tmp.path());
  ASSERT_TRUE(any.put(kClip, bytes_of("clip")));
  auto again = any.put(kClip, bytes_of("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), (tmp / "clips" / kClip).string());
  EXPECT_EQ(read_file(tmp / "clips" / kClip), "clip");
  EXPECT_EQ(any.local_clips_dir(), tmp / "clips");
}

}  // namespace
}  // namespace tolvarine_core::backend
