// Shared folder specifics on a real file system: what cloud clients and other people can put
// into the folder, and the atomic-write primitives the vault file uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.hpp"
#include "support/launcher.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sync/any_backend.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::backend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

constexpr const char* kClip = "42-0a1b2c3d-9f3e.tvr";
constexpr const char* kOther = "43-0a1b2c3d-9f3e.tvr";

FileBytes bytes_of(std::string_view s) {
  return FileBytes(s.begin(), s.end());
}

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
  auto writer = tolvarine_test::Child::fork_run([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const FileBytes big(64 * 1024, 'n');
    int code = 0;
    for (auto* write : {&WatchedFolder::write_atomic_overwrite, &WatchedFolder::write_atomic}) {
      auto r = write(target, big);
      code = code * 4 +
             (r ? 1
                : (r.error().code() == Case::Io && r.error().io_error().raw_os_error == EFBIG ? 0
                                                                                              : 2));
    }
    return code;
  });
  ASSERT_TRUE(writer) << writer.error();
  const auto ended = writer.wait();
  ASSERT_GE(ended.code(), 0) << ended.status;
  EXPECT_EQ(ended.code(), 0) << "each write should fail with Io EFBIG";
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
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(WatchedFolder::write_atomic_overwrite(target, i % 2 ? a : b));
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
      {"FIFO", "1-0a1b2c3d-0002.tvr",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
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
  AnyBackend any(*WatchedFolder::open(tmp.path()), base::system_clock());
  ASSERT_TRUE(any.put(kClip, bytes_of("clip")));
  auto again = any.put(kClip, bytes_of("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), (tmp / "clips" / kClip).string());
  EXPECT_EQ(read_file(tmp / "clips" / kClip), "clip");
  EXPECT_EQ(any.local_clips_dir(), tmp / "clips");
}

// The folder's path taken over while the app runs: moved away with a fresh one made in its place
// (a cloud client re-creating it), moved away with nothing there, or swapped for a link to
// another sync tree. Every call fails as the folder being unavailable, the moved folder and the
// link's target get nothing, and once the folder is back at its path the calls work again.
TEST(WatchedFolder, ARootNoLongerAtItsPathTakesNoCallsUntilItIsBack) {
  const struct {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> put_in_place;
  } cases[] = {
      {"moved away, a new folder made at its path",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "clips");
         fs::create_directories(root / "vv");
       }},
      {"moved away, nothing in its place", [](const fs::path&, const fs::path&) {}},
      {"moved away, a link to another sync tree in its place",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, root);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path root = tmp / "root";
    auto folder = WatchedFolder::open(root);
    ASSERT_TRUE(folder) << folder.error();
    write_file(root / "clips" / kOther, "ours");
    ASSERT_TRUE(folder->put_watermark("0a1b2c3d", bytes_of("old mark")));
    // A whole sync tree, which would take every write if the link were followed.
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere / "clips");
    fs::create_directories(elsewhere / "vv");
    write_file(elsewhere / "clips" / kOther, "theirs");
    const fs::path moved = tmp / "moved";
    fs::rename(root, moved);
    c.put_in_place(root, elsewhere);

    const auto as_void = [](auto r) -> Result<void> {
      if (!r) return fail(std::move(r).error());
      return {};
    };
    const struct {
      const char* call;
      std::function<Result<void>()> run;
    } calls[] = {
        {"put", [&] { return folder->put(kClip, bytes_of("clip")); }},
        {"overwrite_clip", [&] { return folder->overwrite_clip(kOther, bytes_of("resealed")); }},
        {"put_watermark", [&] { return folder->put_watermark("0a1b2c3d", bytes_of("mark")); }},
        {"write a root file",
         [&] {
           return folder->write_root_file("vault.json", bytes_of("v"), RootWrite::Overwrite);
         }},
        {"remove", [&] { return folder->remove(kOther); }},
        {"list", [&] { return as_void(folder->list()); }},
        {"get", [&] { return as_void(folder->get(kOther)); }},
        {"a reader's get", [&] { return as_void(folder->clip_reader()->get(kOther)); }},
        {"list_watermarks", [&] { return as_void(folder->list_watermarks()); }},
        {"read a root file", [&] { return as_void(folder->read_root_file("vault.json", 100)); }},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(call.call);
      auto r = call.run();
      ASSERT_FALSE(r) << "the call went on in a folder that is no longer the sync folder";
      EXPECT_EQ(r.error().code(), Case::Io);
      EXPECT_EQ(r.error().io_error().raw_os_error, ESTALE) << r.error();
      EXPECT_FALSE(r.error().is_transient());
    }
    EXPECT_EQ(entries(moved), (std::vector<std::string>{"clips", "vv"}));
    EXPECT_EQ(entries(moved / "clips"), std::vector<std::string>{kOther});
    EXPECT_EQ(read_file(moved / "clips" / kOther), "ours");
    EXPECT_EQ(read_file(moved / "vv" / "0a1b2c3d.vv"), "old mark");
    EXPECT_EQ(entries(elsewhere), (std::vector<std::string>{"clips", "vv"}));
    EXPECT_EQ(entries(elsewhere / "clips"), std::vector<std::string>{kOther});
    EXPECT_EQ(read_file(elsewhere / "clips" / kOther), "theirs");
    EXPECT_TRUE(entries(elsewhere / "vv").empty());

    fs::remove_all(root);
    fs::rename(moved, root);
    ASSERT_TRUE(folder->put(kClip, bytes_of("clip")));
    auto listed = folder->list();
    ASSERT_TRUE(listed) << listed.error();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{kClip, kOther}));
  }
}

// "clips", "vv" or the older vault folder replaced by a link to a private folder (~/.ssh, say):
// every call that needs it fails, and the private folder is neither written, emptied nor read.
TEST(WatchedFolder, AFolderOfTheLayoutSwappedForALinkFailsAndIsNeverWrittenThrough) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  auto folder = WatchedFolder::open(root);
  ASSERT_TRUE(folder) << folder.error();
  const fs::path ssh = tmp / "ssh";
  fs::create_directories(ssh);
  write_file(ssh / kClip, "private key");
  write_file(ssh / "0a1b2c3d.vv", "private too");
  write_file(ssh / "vault.json", "{}");
  for (const char* sub : {"clips", "vv"}) {
    fs::remove_all(root / sub);
    fs::create_directory_symlink(ssh, root / sub);
  }
  fs::create_directory_symlink(ssh, root / "tolvarine");

  const auto as_void = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r).error());
    return {};
  };
  const struct {
    const char* call;
    std::function<Result<void>()> run;
  } cases[] = {
      {"put", [&] { return folder->put(kOther, bytes_of("clip")); }},
      {"put of a name there", [&] { return folder->put(kClip, bytes_of("clip")); }},
      {"overwrite_clip", [&] { return folder->overwrite_clip(kClip, bytes_of("clip")); }},
      {"remove", [&] { return folder->remove(kClip); }},
      {"get", [&] { return as_void(folder->get(kClip)); }},
      {"a reader's get", [&] { return as_void(folder->clip_reader()->get(kClip)); }},
      {"list", [&] { return as_void(folder->list()); }},
      {"put_watermark", [&] { return folder->put_watermark("0a1b2c3d", bytes_of("mark")); }},
      {"list_watermarks", [&] { return as_void(folder->list_watermarks()); }},
      {"read the older vault file",
       [&] { return as_void(folder->read_root_file("tolvarine/vault.json", 100)); }},
      {"write into the older vault folder",
       [&] {
         return folder->write_root_file("tolvarine/vault.json", bytes_of("x"),
                                        RootWrite::Overwrite);
       }},
      {"open again", [&] { return as_void(WatchedFolder::open(root)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto r = c.run();
    ASSERT_FALSE(r) << "went through the link";
    EXPECT_EQ(r.error().code(), Case::Io);
    EXPECT_EQ(r.error().io_error().raw_os_error, ELOOP) << r.error();
  }
  EXPECT_EQ(entries(ssh), (std::vector<std::string>{"0a1b2c3d.vv", kClip, "vault.json"}));
  EXPECT_EQ(read_file(ssh / kClip), "private key");
  EXPECT_EQ(read_file(ssh / "0a1b2c3d.vv"), "private too");
  EXPECT_EQ(read_file(ssh / "vault.json"), "{}");
}

// A poll's reads come from the clips folder as it was when they began, however it is swapped
// meanwhile, never through a link put in its place; the next poll's reader looks again and
// refuses the link, or the root moved away.
TEST(WatchedFolder, AReaderHoldsItsClipsFolderAndTheNextOneLooksAgain) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  auto folder = WatchedFolder::open(root);
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(folder->put(kClip, bytes_of("clip")));
  const fs::path ssh = tmp / "ssh";
  fs::create_directories(ssh);
  write_file(ssh / kOther, "private key");

  const auto reader = folder->clip_reader();
  auto first = reader->get(kClip);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, bytes_of("clip"));
  fs::rename(root / "clips", root / "old-clips");
  fs::create_directory_symlink(ssh, root / "clips");
  auto again = reader->get(kClip);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, bytes_of("clip"));
  auto other = reader->get(kOther);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Case::NotFound) << other.error();

  auto next = folder->clip_reader()->get(kClip);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code(), Case::Io);
  EXPECT_EQ(next.error().io_error().raw_os_error, ELOOP) << next.error();

  fs::remove(root / "clips");
  fs::rename(root / "old-clips", root / "clips");
  const auto held = folder->clip_reader();
  ASSERT_TRUE(held->get(kClip));
  fs::rename(root, tmp / "moved");
  EXPECT_TRUE(held->get(kClip)) << "the reader made before the move reads on";
  auto moved = folder->clip_reader()->get(kClip);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().io_error().raw_os_error, ESTALE) << moved.error();
  EXPECT_EQ(read_file(ssh / kOther), "private key");
}

// A file system that keeps no entry types, so that each entry's type is asked of its inode, with
// an entry whose inode is gone: its status query fails, for root too. Skipped where loop mounts
// are not allowed.
class TypelessFileSystem {
 public:
  explicit TypelessFileSystem(const fs::path& dir) : image_(dir / "fs.img"), mnt_(dir / "mnt") {
    using tolvarine_test::run_program;
    fs::create_directories(mnt_);
    if (::geteuid() != 0 || !tolvarine_test::have_program("mkfs.ext4") ||
        !tolvarine_test::have_program("debugfs"))
      return;
    if (run_program({"truncate", "-s", "16M", image_}).exit_code != 0) return;
    if (run_program({"mkfs.ext4", "-q", "-F", "-O", "^filetype,^has_journal", image_}).exit_code !=
        0)
      return;
    ok_ = mount();
  }
  ~TypelessFileSystem() {
    if (mounted_) (void)tolvarine_test::run_program({"umount", mnt_});
  }
  bool ok() const { return ok_; }
  const fs::path& root() const { return mnt_; }
  // Entries at `rels` (from the file system's root) naming an inode that was never used.
  bool plant_dangling(const std::vector<std::string>& rels) {
    if (!unmount()) return false;
    std::string script;
    for (const std::string& rel : rels) script += "ln <100> /" + rel + "\n";
    write_file(image_.parent_path() / "debugfs.cmd", script);
    const auto r = tolvarine_test::run_program(
        {"debugfs", "-w", "-f", image_.parent_path() / "debugfs.cmd", image_});
    return r.exit_code == 0 && mount();
  }
  // How often the file system met a missing inode: at most once per status query of such an
  // entry, never more (it may count fewer when it rate-limits its reports).
  long damaged_inode_reads() const {
    const auto src = tolvarine_test::run_program({"findmnt", "-n", "-o", "SOURCE", mnt_});
    const std::string dev = fs::path(src.out.substr(0, src.out.find('\n'))).filename();
    return std::stol(read_file(fs::path("/sys/fs/ext4") / dev / "errors_count"));
  }

 private:
  bool mount() {
    mounted_ = tolvarine_test::run_program({"mount", "-o", "loop,errors=continue", image_, mnt_})
                   .exit_code == 0;
    return mounted_;
  }
  bool unmount() {
    if (mounted_ && tolvarine_test::run_program({"umount", mnt_}).exit_code != 0) return false;
    mounted_ = false;
    return true;
  }
  fs::path image_, mnt_;
  bool mounted_ = false;
  bool ok_ = false;
};

// Where entries carry no type, each listed entry would cost a status query of its inode: one
// whose query fails is left out, and names that are no clip, marker or watermark are never
// queried at all, so that a folder full of junk costs its listing alone.
TEST(WatchedFolder, EntriesWithoutATypeAreQueriedOnlyWhenTheirNameCountsAndLeftOutWhenUnreadable) {
  TempDir tmp;
  TypelessFileSystem disk(tmp.path());
  if (!disk.ok()) GTEST_SKIP() << "no loop mount here";
  const fs::path root = disk.root() / "root";
  {
    auto folder = WatchedFolder::open(root);
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_TRUE(folder->put(kClip, bytes_of("clip")));
    ASSERT_TRUE(folder->put_watermark("0a1b2c3d", bytes_of("mark")));
  }
  constexpr int kJunk = 500;
  std::vector<std::string> dangling = {std::string("root/clips/") + kOther, "root/vv/1a1b2c3d.vv"};
  for (int i = 0; i < kJunk; ++i) {
    const std::string n = std::to_string(i);
    dangling.push_back("root/clips/notes-" + n + ".txt");
    dangling.push_back("root/clips/42-0a1b2c3d-9f3e (" + n + ").tvr");
    dangling.push_back("root/vv/readme-" + n + ".vv");
  }
  ASSERT_TRUE(disk.plant_dangling(dangling));
  struct stat st {};
  ASSERT_NE(::lstat((root / "clips" / kOther).c_str(), &st), 0) << "the entry is readable";

  auto folder = WatchedFolder::open(root);
  ASSERT_TRUE(folder) << folder.error();
  const long before = disk.damaged_inode_reads();
  auto listed = folder->list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, std::vector<std::string>{kClip});
  auto marks = folder->list_watermarks();
  ASSERT_TRUE(marks) << marks.error();
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].device_id, "0a1b2c3d");
  // The clip-named and the watermark-named entry, nothing of the junk.
  EXPECT_LE(disk.damaged_inode_reads() - before, 2);
}

}  // namespace
}  // namespace tolvarine_core::backend
