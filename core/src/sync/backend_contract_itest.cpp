// The storage contract, one body for both media: a real folder and a real lighttpd WebDAV
// server. Both media end up as files under a local root, which the tests use to plant what
// foreign writers leave and to check what was (not) written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "support/launcher.hpp"
#include "support/lighttpd.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/any_backend.hpp"
#include "sync/media_test_support.hpp"

namespace tolvarine_core::backend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

FileBytes bytes_of(std::string_view s) { return FileBytes(s.begin(), s.end()); }
std::string text_of(const FileBytes& b) { return std::string(b.begin(), b.end()); }

// The counter moves on with each call, so names within one process differ whatever the random part
// turns out to be.
std::string fresh_clip_name() {
  static std::uint64_t ms = 1'700'000'000'000;
  return format::make_clip_name(++ms, "0a1b2c3d", base::system_random())->to_filename();
}

// Gives a file its size without writing data: `ftruncate` extends it with a hole that reads as
// zeros, so files around the clip cap take next to no disk space. A failed assertion here returns
// from this helper only; the calling test goes on.
void make_sparse(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Reads the directory itself rather than asking the back end, so temporaries and foreign files
// show up too. A directory that cannot be opened gives an empty list.
std::vector<std::string> raw_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

struct FolderMedium : testing_media::FolderMediumBase {
  // What a second device (or process) uses: nothing shared with the first handle.
  AnyBackend reopen() const {
    return AnyBackend(WatchedFolder::open_read_only(root()), base::system_clock());
  }
  // A writer killed in the middle of writing a clip: a real process that the kernel ends with
  // SIGXFSZ once its temporary passes a file-size limit, so the kill lands mid-write every time.
  void kill_writer_midway(const std::string& name) const {
    // The limits and the signal must hit a child process, as they would otherwise end the test
    // program itself.
    auto writer = tolvarine_test::Child::fork_run([&] {
      // The limit is 64 KiB and the clip below 1 MiB, so the write has to cross it. The zero core
      // limit keeps this expected death from leaving a core file.
      const rlimit no_core{0, 0}, small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
      AnyBackend b = reopen();
      return b.put(name, FileBytes(1024 * 1024, 'x')) ? 0 : 1;
    });
    ASSERT_TRUE(writer) << writer.error();
    const auto ended = writer.wait();
    // Had the child returned from `put`, with either result, it would have ended without the
    // signal and the set-up would count as failed.
    ASSERT_EQ(ended.signal(), SIGXFSZ) << ended.status;
  }
};

// Offers the same two members as `FolderMedium`, `reopen` and `kill_writer_midway`, because the
// typed tests call them without knowing which medium they run on.
struct DavMedium : testing_media::DavMediumBase {
  AnyBackend reopen() const {
    return AnyBackend(
        webdav::WebDav::connect_read_only(server.url("/sync"), server.user(), server.password()),
        base::system_clock());
  }
  // The server holds an upload until it is complete, so what a killed re-sealer leaves is its
  // finished temporary that was never moved into place.
  void kill_writer_midway(const std::string& name) const {
    AnyBackend b = reopen();
    // Goes through `write_root_file` because `put` refuses a name that is neither a clip nor a
    // marker.
    ASSERT_TRUE(b.write_root_file("clips/.reseal-2b1c8a4e-0f3d-4c57-9e61-5a7b8c9d0e1f.tmp",
                                  bytes_of("half of " + name), RootWrite::Overwrite));
  }
};

// Runs each test once per medium, with a new medium and a new handle each time. Besides `reopen`
// and `kill_writer_midway`, a `Medium` needs `why_not`, `open`, `root` and `shown`; a further
// medium supplies these and joins the `Media` list.
template <class Medium>
class BackendContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // A medium that cannot run on this machine says why, and its tests are skipped rather than
    // failed. The skip returns from here, so `backend_` stays null.
    if (const std::string why = medium_.why_not(); !why.empty()) GTEST_SKIP() << why;
    backend_ = std::make_unique<AnyBackend>(medium_.open(base::system_clock()));
  }
  // Through the interface, as self-healing sees it.
  SyncBackend& backend() { return *backend_; }
  fs::path clips() const { return medium_.root() / "clips"; }
  fs::path vv() const { return medium_.root() / "vv"; }

  // Declared before `backend_`, so that the handle is destroyed first, while the medium it talks
  // to still exists.
  Medium medium_;
  std::unique_ptr<AnyBackend> backend_;
};

using Media = ::testing::Types<FolderMedium, DavMedium>;
// The tests become class templates derived from the fixture, which is why its members are reached
// through `this->`.
TYPED_TEST_SUITE(BackendContract, Media, testing_media::MediumNames<FolderMedium>);

TYPED_TEST(BackendContract, PutIsCreateOnlyAndKeepsTheExistingEntry) {
  const std::string name = fresh_clip_name();
  ASSERT_TRUE(this->backend().put(name, bytes_of("first")));
  auto again = this->backend().put(name, bytes_of("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Case::AlreadyExists);
  // Only the end of the text is compared, which leaves room for a path in front of the name.
  EXPECT_TRUE(again.error().text().ends_with(name)) << again.error().text();
  auto got = this->backend().get(name);
  ASSERT_TRUE(got) << got.error();
  // The refused second write must not have touched the content either.
  EXPECT_EQ(text_of(*got), "first");

  // Markers are empty entries; they list and read back as zero bytes.
  ASSERT_TRUE(this->backend().put(name + ".del", {}));
  auto marker = this->backend().get(name + ".del");
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_TRUE(marker->empty());
}

TYPED_TEST(BackendContract, ListShowsClipsAndMarkersOnly) {
  // The foreign names below are mostly near misses of this one: a character in front, a suffix
  // behind, or a part left out.
  const std::string clip = "42-0a1b2c3d-9f3e.tvr";
  ASSERT_TRUE(this->backend().put(clip, bytes_of("c")));
  ASSERT_TRUE(this->backend().put(clip + ".pin", {}));
  // What sync clients, people and other features leave in the folder.
  for (const std::string& junk : std::vector<std::string>{
           "." + clip, "~" + clip, clip + ".tmp", "42-0a1b2c3d-9f3e.part", clip + ".icloud",
        clip + ".crdownload", "notes.txt", "abc.del", "42-0a1b2c3d.tvr.pin", "42 (1).tvr",
        "." + clip + ".2b1c8a4e-0f3d-4c57-9e61-5a7b8c9d0e1f.tmp"})
    write_file(this->clips() / junk, "junk");
  // A directory whose name is a valid clip name. The name check alone would let it through, so a
  // listing also has to look at what kind of entry it is.
  fs::create_directory(this->clips() / "43-0a1b2c3d-9f3e.tvr");

  auto listed = this->backend().list();
  ASSERT_TRUE(listed) << listed.error();
  // A multiset ignores the order, which is the medium's own, but still notices an entry listed
  // twice, which a set would hide.
  EXPECT_EQ(std::multiset<std::string>(listed->begin(), listed->end()),
            (std::multiset<std::string>{clip, clip + ".pin"}));
}

TYPED_TEST(BackendContract, EmptyClipsListsNothing) {
  auto listed = this->backend().list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TYPED_TEST(BackendContract, GetIsBoundedAtTheClipCap) {
  // The cap is inclusive: a file of 209,715,200 bytes is read whole, and one of 209,715,201 is
  // refused.
  const std::string at_cap = "1-0a1b2c3d-0001.tvr", over = "1-0a1b2c3d-0002.tvr";
  make_sparse(this->clips() / at_cap, kClipReadCap);
  make_sparse(this->clips() / over, kClipReadCap + 1);

  auto whole = this->backend().get(at_cap);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), kClipReadCap);
  auto refused = this->backend().get(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Case::TooLarge);
  // The error carries the file's full size, not the number of bytes at which reading stopped.
  EXPECT_EQ(refused.error().size(), kClipReadCap + 1);
  EXPECT_EQ(refused.error().cap(), kClipReadCap);
}

TYPED_TEST(BackendContract, GetOfAMissingEntryIsNotFoundAndRemoveIsIdempotent) {
  const std::string name = fresh_clip_name();
  // Removing is judged by its outcome, the entry being gone, so a name that never existed succeeds
  // just as a second removal does.
  EXPECT_TRUE(this->backend().remove(name)) << "never written";
  ASSERT_TRUE(this->backend().put(name, bytes_of("x")));
  ASSERT_TRUE(this->backend().remove(name));
  EXPECT_TRUE(this->backend().remove(name)) << "already gone";
  auto got = this->backend().get(name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Case::NotFound);
  EXPECT_EQ(got.error().text(), name);
}

TYPED_TEST(BackendContract, NamesThatAreNoClipEntriesNeverReachTheMedium) {
  // Serves as bait: from clips/, "../vault.json" leads to exactly this file, so its content at the
  // end shows whether a name got out.
  write_file(this->medium_.root() / "vault.json", "the vault");
  // Covers a way up, a plain foreign name, the empty name, a valid clip name behind a folder, a
  // valid start followed by a way up, and a marker suffix on something that is no clip.
  for (const std::string bad : {"../vault.json", "vault.json", "", "sub/42-0a1b2c3d-9f3e.tvr",
                                "42-0a1b2c3d-9f3e.tvr/../../vault.json", "notes.txt.del"}) {
    SCOPED_TRACE(bad);
    auto p = this->backend().put(bad, bytes_of("evil"));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), Case::MalformedClip);
    auto g = this->backend().get(bad);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().code(), Case::MalformedClip);
    auto r = this->backend().remove(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::MalformedClip);
  }
  EXPECT_EQ(read_file(this->medium_.root() / "vault.json"), "the vault");
  // Nothing may have been created under a refused name inside clips/ either.
  EXPECT_TRUE(raw_names(this->clips()).empty());
}

TYPED_TEST(BackendContract, OverwriteClipReplacesClipsAndRefusesOtherNames) {
  const std::string name = fresh_clip_name();
  ASSERT_TRUE(this->backend().put(name, bytes_of("old key")));
  ASSERT_TRUE(this->backend().overwrite_clip(name, bytes_of("new key")));
  EXPECT_EQ(text_of(*this->backend().get(name)), "new key");

  // The marker name is one that `put` accepts. Replacing is for clip files alone, so the rule here
  // is stricter than the shared name check.
  for (const std::string& bad : std::vector<std::string>{"vault.json", name + ".del", "../" + name}) {
    SCOPED_TRACE(bad);
    auto r = this->backend().overwrite_clip(bad, bytes_of("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::MalformedClip);
    EXPECT_EQ(r.error().text(), kOverwriteNonClip);
  }
  // No temporary of the replacement is left behind.
  EXPECT_EQ(raw_names(this->clips()), std::vector<std::string>{name});
}

TYPED_TEST(BackendContract, WatermarksAreValidatedReplacedAndReadBounded) {
  // Upper case, too short, too long, and a letter that is no hex digit. The last one is exactly
  // eight characters long, so a check of the length alone would let this path through.
  for (const std::string bad : {"0A1B2C3D", "0a1", "0a1b2c3d0", "0a1b2c3g", "../../x1"}) {
    SCOPED_TRACE(bad);
    auto r = this->backend().put_watermark(bad, bytes_of("w"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::MalformedWatermark);
    EXPECT_EQ(r.error().text(), kInvalidDeviceId);
  }
  EXPECT_TRUE(raw_names(this->vv()).empty());

  ASSERT_TRUE(this->backend().put_watermark("0a1b2c3d", bytes_of("old")));
  ASSERT_TRUE(this->backend().put_watermark("0a1b2c3d", bytes_of("new")));
  // Longer than the 65,536 bytes that are read. Unlike a clip past its cap, a long watermark file
  // is not refused: its first 65,536 bytes are returned, as the expected map shows.
  write_file(this->vv() / "ffffffff.vv", std::string(70'000, 'w'));
  // Each name misses the pattern in one way: upper-case digits, something after ".vv", another
  // name altogether, and seven digits instead of eight.
  for (const std::string junk : {"0A1B2C3D.vv", "0a1b2c3d.vv.tmp", "readme.txt", "1234567.vv"})
    write_file(this->vv() / junk, "junk");

  auto marks = this->backend().list_watermarks();
  ASSERT_TRUE(marks) << marks.error();
  std::map<std::string, std::string> got;
  // Keyed by device id, so the order in which the medium lists the files does not matter.
  for (const auto& w : *marks) got[w.device_id] = text_of(w.bytes);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"0a1b2c3d", "new"}, {"ffffffff", std::string(kWatermarkReadCap, 'w')}}));
}

TYPED_TEST(BackendContract, RootFilesAreReadWholeCreatedOnceAndReplaced) {
  const SyncBackend& b = this->backend();
  auto missing = b.read_root_file(kVaultFile, 100);
  // A missing root file is a success without a value, unlike a missing clip, which is `NotFound`.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(b.write_root_file(kVaultFile, bytes_of("first"), RootWrite::CreateOnly));
  auto again = b.write_root_file(kVaultFile, bytes_of("second"), RootWrite::CreateOnly);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Case::AlreadyExists);
  EXPECT_EQ(again.error().text(), this->medium_.shown());
  EXPECT_EQ(b.shown_root_file(kVaultFile), this->medium_.shown());
  EXPECT_EQ(read_file(this->medium_.root() / "vault.json"), "first");

  ASSERT_TRUE(b.write_root_file(kVaultFile, bytes_of("replaced"), RootWrite::Overwrite));
  // "replaced" is eight bytes long, so a cap of 8 still reads it whole. The cap of 7 below must
  // refuse it rather than return "replace".
  auto whole = b.read_root_file(kVaultFile, 8);
  ASSERT_TRUE(whole && whole->has_value()) << (whole ? "missing" : whole.error().user_message());
  EXPECT_EQ(text_of(**whole), "replaced");
  auto over = b.read_root_file(kVaultFile, 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge);
  EXPECT_EQ(over.error().size(), 8u);
  EXPECT_EQ(over.error().cap(), 7u);
  const auto names = raw_names(this->medium_.root());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"clips", "vv", "vault.json"}))
      << "no temporary is left beside the file";
}

// Each of several processes tries to create the same entry at the same moment.
using Create = std::function<Result<void>(AnyBackend&, const FileBytes&)>;

// Forks the writers, lets them wait on one pipe and releases them together by closing its write
// end. Each reports through its exit code how its attempt ended. They are processes with handles
// of their own, so no lock or state within a handle can settle the race; the medium has to.
template <class Medium>
void race_to_create(const Medium& medium, const Create& create, const fs::path& target) {
  constexpr int kWriters = 4;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<tolvarine_test::Child> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The child first closes its copy of the write end. A read sees the end of the pipe only once
    // no process holds that end open, so a copy kept here would leave the writers waiting for
    // ever.
    writers.push_back(tolvarine_test::Child::fork_run([&, i] {
      ::close(gate[1]);
      // Opened before the wait, so that the time this takes does not spread the writers out.
      AnyBackend b = medium.reopen();
      char c;
      // No byte is ever sent. The release shows as a read of 0 bytes, and only a negative result
      // is a failure.
      if (::read(gate[0], &c, 1) < 0) return 2;  // released when the parent closes its end
      auto r = create(b, bytes_of("writer " + std::to_string(i) + std::string(4096, '.')));
      return r ? 0 : (r.error().code() == Case::AlreadyExists ? 1 : 2);
    }));
    ASSERT_TRUE(writers.back()) << writers.back().error();
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::multiset<int> outcomes;
  for (auto& writer : writers) outcomes.insert(writer.wait().code());
  // One winner and three losers, written out for four writers: a change of `kWriters` has to
  // change this set as well.
  EXPECT_EQ(outcomes, (std::multiset<int>{0, 1, 1, 1})) << "0 won, 1 AlreadyExists, 2 failed";
  const std::string content = read_file(target);
  // The prefix has 7 characters, the writer's number 1 and the filler 4096, so a whole file is
  // 4104 bytes. A file caught half written would be shorter. The sum holds while the numbers have
  // one digit.
  EXPECT_TRUE(content.starts_with("writer ") && content.size() == 7 + 1 + 4096) << content.size();
}

TYPED_TEST(BackendContract, ProcessesRacingForOneClipNameGetOneWinner) {
  // One round could come out right by luck of timing, so the race is run several times, each with
  // a new name.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fresh_clip_name();
    race_to_create(
        this->medium_, [&](AnyBackend& b, const FileBytes& bytes) { return b.put(name, bytes); },
        this->clips() / name);
  }
}

TYPED_TEST(BackendContract, ProcessesRacingForTheVaultFileGetOneWinner) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    // The vault file has one fixed name, so the last winner's file must go before the next round,
    // or nobody could win. In the first round there is none, which `remove` does not treat as an
    // error.
    fs::remove(this->medium_.root() / "vault.json", ec);
    race_to_create(
        this->medium_,
        [](AnyBackend& b, const FileBytes& bytes) {
          return b.write_root_file(kVaultFile, bytes, RootWrite::CreateOnly);
        },
        this->medium_.root() / "vault.json");
  }
}

TYPED_TEST(BackendContract, WhatAKilledWriterLeavesIsNeverListed) {
  const std::string name = fresh_clip_name();
  this->medium_.kill_writer_midway(name);
  std::vector<std::string> leftovers;
  for (const auto& n : raw_names(this->clips()))
    if (n.ends_with(".tmp")) leftovers.push_back(n);
  // Guards the test itself: without a leftover on the disk, the empty listing below would prove
  // nothing.
  ASSERT_FALSE(leftovers.empty());

  auto listed = this->backend().list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  // The name itself was never published, so it can still be written.
  ASSERT_TRUE(this->backend().put(name, bytes_of("whole")));
  // The clip now stands beside the leftovers, and the listing must show it and still leave them
  // out.
  EXPECT_EQ(*this->backend().list(), std::vector<std::string>{name});
  // Removing stray temporaries is not this back end's business: they stay as they were.
  for (const auto& n : leftovers) EXPECT_TRUE(fs::exists(this->clips() / n)) << n;
}

}  // namespace
}  // namespace tolvarine_core::backend
