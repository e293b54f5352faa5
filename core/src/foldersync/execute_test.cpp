/*
 * Runs execute and execute_two_way on real temporary folders and compares their ExecSummary, or
 * their error, and the files left on both sides. The usual path is that put writes files with
 * fixed times, listing takes the FileMap that stands for the scan, the test may then disturb a
 * folder, and a plan written by hand is carried out. That order carries meaning: what is put
 * before the listing was seen by the scan, what comes after it is the user's change. Changes in
 * the middle of a run need no timing, because CopyHooks callbacks count their calls and act on a
 * chosen one. Tables of cases share the fixture's two folders, so each row starts with reset.
 */
#include "foldersync/execute.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "support/sync_trees.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tolvarine_test::present;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::working_files;
using tolvarine_test::write_file;
using K = Action::Kind;
using T = TwoWayAction::Kind;

// A whole second, so a file put with the default nanoseconds has no fraction in its time. Tests
// mark a file as changed by adding seconds, or a single nanosecond, to it.
constexpr std::int64_t kT0 = 1'600'000'000;

// Joins the error's case and its text, so one comparison covers both, as in "AlreadyExists:
// a.txt". Where the text goes on with paths or system wording, tests match only its beginning.
std::string what(const Error& e) {
  return std::string(case_name(e.code())) + ": " + e.text();
}

// Sets the time of the name itself, even if it is a link, and leaves the access time alone through
// UTIME_OMIT. The function must return void because ASSERT_EQ returns from it on failure; that
// leaves this helper, while the calling test goes on.
void set_time(const fs::path& p, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Creates or replaces one file together with the folders above it. Used again on the same path
// with another time, it plays the user's edit.
void put(const fs::path& root, const std::string& rel, const std::string& content,
         std::int64_t sec = kT0, long nsec = 0) {
  fs::create_directories((root / rel).parent_path());
  write_file(root / rel, content);
  // Comes last, since writing the content sets the modification time to the present.
  set_time(root / rel, sec, nsec);
}

// The regular files below `root` as a scan lists them (links never followed).
FileMap listing(const fs::path& root) {
  // Builds the map with the two values target_now compares, size and modification time, and leaves
  // the third field of each entry empty. A target put before this call and not touched since is
  // therefore judged AsScanned.
  FileMap out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // The iterator does not descend into linked folders, and lstat shows a link as a link, so
    // links, folders and FIFOs are all left out.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Cuts the root and the slash after it: below "/t/dst", "/t/dst/docs/a.txt" is cut at 7 and
    // gives "docs/a.txt". A root with a slash at its end would cost each name its first letter.
    out[e.path().native().substr(root.native().size() + 1)] =
        FileEntry{static_cast<std::uint64_t>(st.st_size), file_time_of(st.st_mtim), {}};
  }
  return out;
}

// Relative path -> content of every regular file below `root`.
std::map<std::string, std::string> contents(const fs::path& root) {
  // Goes through listing, so empty folders and links never show up in a comparison. Temporary
  // files do, which makes a comparison with the full expected map also a check that none were left
  // behind.
  std::map<std::string, std::string> out;
  for (const auto& [rel, entry] : listing(root)) out[rel] = read_file(root / rel);
  return out;
}

// Fixes the resumed bytes at 0 and the in_the_way list at empty, so comparing with it also checks
// those two. Names given in `changed` are not added to `skipped`; the caller has to count them
// there too.
ExecSummary counts(std::uint64_t applied, std::uint64_t skipped, std::uint64_t bytes,
                   std::uint64_t renamed = 0, std::vector<std::string> changed = {}) {
  return ExecSummary{applied, skipped, bytes, renamed, 0, std::move(changed), {}};
}

// Gives each test a source and a destination folder side by side in one temporary folder. They
// must not lie inside each other, or validate_job refuses the job before any step.
class ExecuteTest : public ::testing::Test {
 protected:
  // Called by the test framework before each test, and again by reset.
  void SetUp() override {
    fs::create_directories(src());
    fs::create_directories(dst());
  }
  fs::path src() const { return dir_ / "src"; }
  fs::path dst() const { return dir_ / "dst"; }
  // A valid job between the two folders. Archiving, deleting and the conflict behaviour keep
  // JobConfig's own defaults, so a test that depends on one of them sets it.
  JobConfig job(SyncMode mode = SyncMode::Copy) const {
    JobConfig j;
    j.name = "backup";
    j.enabled = true;
    j.source = src();
    j.destination = dst();
    j.mode = mode;
    return j;
  }
  // A fresh pair of folders for the next case of a table.
  void reset() {
    // Removes both trees whole, so partial files and archive folders left by one row can't be
    // taken up or counted in the next. Anything a test made beside the two folders stays.
    fs::remove_all(src());
    fs::remove_all(dst());
    SetUp();
  }

  TempDir dir_;
};

TEST_F(ExecuteTest, CarriesOutEachKindOfStepAndCountsIt) {
  // The 77 nanoseconds make the later comparison of listings fail if a copy carried whole seconds
  // only.
  put(src(), "new.txt", "new content", kT0, 77);
  put(src(), "docs/deep.txt", "deep");
  put(src(), "changed.txt", "changed version");
  put(dst(), "changed.txt", "old");
  put(dst(), "gone.txt", "bye");
  put(dst(), "old.bin", "renamed content");
  JobConfig j = job();
  // Without this, and with no archive folder, take_away counts the delete as skipped and the file
  // stays.
  j.allow_deletes = true;
  const std::vector<Action> plan = {
      {K::Copy, "new.txt", ""},       {K::Copy, "docs/deep.txt", ""},
      {K::Update, "changed.txt", ""}, {K::Delete, "gone.txt", ""},
      {K::Skip, "same.txt", ""},      {K::Rename, "old.bin", "moved/new.bin"},
  };
  const auto source_before = contents(src());

  auto summary = execute(j, plan, listing(dst()));
  ASSERT_TRUE(summary) << summary.error();
  // Applied is 5: two copies, the update, the delete and the rename, which is counted a second
  // time under renamed. The bytes are the three written files, 11 + 4 + 15; the rename and the
  // delete write none.
  EXPECT_EQ(*summary, counts(5, 1, 11 + 4 + 15, 1));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"changed.txt", "changed version"},
                                 {"docs/deep.txt", "deep"},
                                 {"moved/new.bin", "renamed content"},
                                 {"new.txt", "new content"},
                             }));
  EXPECT_EQ(listing(dst())["new.txt"], listing(src())["new.txt"]) << "size and time carried";
  EXPECT_EQ(contents(src()), source_before);
}

TEST_F(ExecuteTest, DeletionArchivesFirstDeletesIfAllowedAndOtherwiseKeeps) {
  struct Row {
    const char* name;
    std::optional<std::string> archive;
    bool allow_deletes;
    std::map<std::string, std::string> after;
    ExecSummary summary;
  };
  // When both ways are open, as in the second row, the archive folder wins over deleting. The file
  // keeps its relative path below that folder. With neither, the step is skipped before its target
  // is even looked at, so it is not reported as changed.
  const Row rows[] = {
      {"archive folder", "trash", false, {{"trash/docs/a.txt", "x"}}, counts(1, 0, 0)},
      {"nested archive folder and deletes",
       "old/versions",
       true,
       {{"old/versions/docs/a.txt", "x"}},
       counts(1, 0, 0)},
      {"deletes", std::nullopt, true, {}, counts(1, 0, 0)},
      {"neither", std::nullopt, false, {{"docs/a.txt", "x"}}, counts(0, 1, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    put(dst(), "docs/a.txt", "x");
    JobConfig j = job(SyncMode::Mirror);
    j.archive_folder = row.archive;
    j.allow_deletes = row.allow_deletes;
    auto summary = execute(j, {{K::Delete, "docs/a.txt", ""}}, listing(dst()));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, row.summary);
    EXPECT_EQ(contents(dst()), row.after);
  }
}

TEST_F(ExecuteTest, MoveLeavesOnlyWhatWasNotCopiedInTheSource) {
  put(src(), "a.txt", "copied");
  put(src(), "sub/b.txt", "updated");
  put(dst(), "sub/b.txt", "older");
  put(src(), "same.txt", "identical");
  put(dst(), "same.txt", "identical");
  put(src(), "unstable.txt", "still being written");
  put(src(), "edited.txt", "not moved");
  put(dst(), "edited.txt", "older");
  // Taken before edited.txt is edited below, so the update finds another size and time than the
  // scan did. It must stay above that edit for the test to mean anything.
  const FileMap at_scan = listing(dst());
  put(dst(), "edited.txt", "edited since the scan", kT0 + 1);
  // same.txt and unstable.txt have no step here. A move deletes the sources of the copies it made
  // and looks at nothing else, so both stay in the source.
  const std::vector<Action> plan = {
      {K::Copy, "a.txt", ""}, {K::Update, "sub/b.txt", ""}, {K::Update, "edited.txt", ""}};
  auto summary = execute(job(SyncMode::Move), plan, at_scan);
  ASSERT_TRUE(summary) << summary.error();
  // Two files applied, "copied" with 6 bytes and "updated" with 7. The edited target counts as
  // skipped, and its source stays because no copy of it was named.
  EXPECT_EQ(*summary, counts(2, 1, 6 + 7, 0, {"edited.txt"}));
  EXPECT_EQ(contents(src()), (std::map<std::string, std::string>{
                                 {"edited.txt", "not moved"},
                                 {"same.txt", "identical"},
                                 {"unstable.txt", "still being written"},
                             }));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"a.txt", "copied"},
                                 {"edited.txt", "edited since the scan"},
                                 {"same.txt", "identical"},
                                 {"sub/b.txt", "updated"},
                             }));
}

// Resumed bytes are counted apart from the bytes written now.
TEST_F(ExecuteTest, CountsResumedBytesApartFromBytesWritten) {
  // The least size this test needs for a copy that can be resumed; a smaller file would join the
  // batch and never look at a partial file.
  const std::string content(kResumableMinBytes, 'r');
  put(src(), "big.bin", content);
  const std::string_view first_block = std::string_view(content).substr(0, kBlockBytes);
  write_file(dst() / "big.bin.syncing.partial", std::string(first_block));
  // Sets up by hand what an interrupted run leaves: a partial file with one block and a ledger
  // beside it with that block's hash. The ledger also holds the source's size and time, kT0 times
  // 1000 here, and they have to agree with the file put above for the block to be taken over.
  ASSERT_TRUE(write_ledger(dst() / "big.bin.syncing.partial.blocks",
                           BlockLedger{1,
                                       kResumableMinBytes,
                                       std::uint64_t{kT0} * 1000,
                                       kBlockBytes,
                                       {to_hex(base::blake3(first_block))},
                                       {}}));
  put(src(), "small.txt", "12345");
  const std::vector<Action> plan = {{K::Copy, "big.bin", ""}, {K::Copy, "small.txt", ""}};
  // An empty listing is enough for Copy steps. Their target must be a free name, so the listing is
  // never consulted.
  auto summary = execute(job(), plan, FileMap{});
  ASSERT_TRUE(summary) << summary.error();
  // The large file counts its size less one block as written and that block as resumed; the 5
  // bytes of small.txt are added to the written ones.
  EXPECT_EQ(*summary,
            (ExecSummary{2, 0, kResumableMinBytes - kBlockBytes + 5, 0, kBlockBytes, {}, {}}));
  // Compared as a plain truth value, so a mismatch does not print both large contents.
  EXPECT_TRUE(read_file(dst() / "big.bin") == content);
}

// What the user did to the destination after the scan wins over the plan.
TEST_F(ExecuteTest, LeavesTargetsChangedSinceTheScan) {
  for (const char* rel : {"edited.txt", "touched.txt", "deleted.txt", "vanished.txt", "kept.txt"})
    put(src(), rel, std::string("new ") + rel);
  put(dst(), "edited.txt", "old");
  put(dst(), "touched.txt", "old");
  put(dst(), "deleted.txt", "old");
  put(dst(), "vanished.txt", "old");
  put(dst(), "kept.txt", "old");
  // The line between scan and user: the five changes below come after it, each to a different
  // name, and kept.txt alone stays as listed.
  const FileMap at_scan = listing(dst());
  put(dst(), "edited.txt", "edited by the user", kT0 + 60);
  set_time(dst() / "touched.txt", kT0, 1);  // one nanosecond later, same size
  // The same length as "old", so only the time tells that the file was changed.
  put(dst(), "deleted.txt", "new", kT0 + 60);
  // An update may land only on the file the scan saw, so a vanished target is left absent instead
  // of being made again. A two-way copy would accept the free name.
  fs::remove(dst() / "vanished.txt");
  // Not in the listing at all, which target_now judges as Changed, like an edit.
  put(dst(), "appeared.txt", "made after the scan");
  JobConfig j = job(SyncMode::Mirror);
  j.allow_deletes = true;
  const std::vector<Action> plan = {
      {K::Update, "edited.txt", ""},   {K::Update, "touched.txt", ""},
      {K::Delete, "deleted.txt", ""},  {K::Update, "vanished.txt", ""},
      {K::Update, "appeared.txt", ""}, {K::Update, "kept.txt", ""},
  };
  auto summary = execute(j, plan, at_scan);
  ASSERT_TRUE(summary) << summary.error();
  // Only "new kept.txt" is written, 12 bytes. The names come in plan order although they are
  // recorded in two ways: changed updates wait in the batch as steps without a copy, while the
  // delete reports at once, and it finishes the batch first so that the earlier ones are recorded
  // before it.
  EXPECT_EQ(*summary,
            counts(1, 5, 12, 0,
                   {"edited.txt", "touched.txt", "deleted.txt", "vanished.txt", "appeared.txt"}));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"appeared.txt", "made after the scan"},
                                 {"deleted.txt", "new"},
                                 {"edited.txt", "edited by the user"},
                                 {"kept.txt", "new kept.txt"},
                                 {"touched.txt", "old"},
                             }));
}

// A large copy takes minutes: the target is judged again right before the copy takes its
// name, so an edit the user made meanwhile stays, and the finished copy waits beside it.
// A moved file's source goes only once its copy's name is durable: a failed flush of the
// destination folder keeps both.
TEST_F(ExecuteTest, AMoveKeepsItsSourcesWhenTheirCopiesCannotBeMadeDurable) {
  put(src(), "a.txt", "one");
  put(src(), "sub/b.txt", "two");
  CopyHooks hooks;
  // Called once for each folder that got a new name, after the names are given. A value other than
  // 0 becomes the run's Io error.
  hooks.sync_directory = [&](const fs::path& dir) { return dir == dst() / "sub" ? EIO : 0; };
  auto summary = execute(job(SyncMode::Move), {{K::Copy, "a.txt", ""}, {K::Copy, "sub/b.txt", ""}},
                         listing(dst()), hooks);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code(), Case::Io);
  // Stays although its own folder was flushed: no source is deleted until the folders of the whole
  // batch are durable.
  EXPECT_EQ(read_file(src() / "a.txt"), "one");
  EXPECT_EQ(read_file(src() / "sub/b.txt"), "two");
  // The copy already has its name, because naming comes before the flush that failed.
  EXPECT_EQ(read_file(dst() / "sub/b.txt"), "two");
}

TEST_F(ExecuteTest, ALargeTargetEditedDuringItsCopyIsLeftAndReported) {
  // Large enough for the resumable path, which copies block by block and calls after_block; a
  // staged copy would not give the edit below its moment.
  const std::string big = tolvarine_test::pattern(5 * kBlockBytes + 7, 11);
  struct Case {
    const char* what;
    bool two_way;
    bool existed;  // the target was there at the scan
  };
  // The first two rows expect the file from the scan at the end of the copy, the third expects the
  // name still to be free. In each, the user's file fits neither.
  const Case cases[] = {
      {"one-way update", false, true},
      {"two-way onto a file", true, true},
      {"two-way onto a free name", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    put(src(), "big.bin", big);
    if (c.existed) put(dst(), "big.bin", "old", kT0 - 60);
    const FileMap source_at_scan = listing(src());
    const FileMap at_scan = listing(dst());
    CopyHooks hooks;
    hooks.after_block = [&](std::uint64_t blocks) {
      // Comes after the first check of the target and before the last one, with more blocks still
      // to copy. The execution puts its own callback around after_block, and this one is still
      // called by it.
      if (blocks == 2) put(dst(), "big.bin", "edited by the user", kT0 + 60);
    };
    JobConfig j = job(c.two_way ? SyncMode::TwoWay : SyncMode::Mirror);
    auto summary = c.two_way ? execute_two_way(j, {{T::ToDestination, "big.bin", ""}},
                                               source_at_scan, at_scan, hooks)
                             : execute(j, {{K::Update, "big.bin", ""}}, at_scan, hooks);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->applied, 0u);
    EXPECT_EQ(summary->skipped, 1u);
    EXPECT_EQ(summary->changed_since_scan, std::vector<std::string>{"big.bin"});
    EXPECT_EQ(read_file(dst() / "big.bin"), "edited by the user");
    // The copy ran to its end and only failed to get its name, so all its bytes wait in the
    // partial file.
    EXPECT_EQ(fs::file_size(dst() / "big.bin.syncing.partial"), big.size());
  }
}

TEST_F(ExecuteTest, ACopyOntoANameTakenSinceTheScanEndsTheRun) {
  put(src(), "first.txt", "1");
  put(src(), "a.txt", "mine");
  put(src(), "later.txt", "3");
  // Taken while a.txt is still free. A Copy step does not consult it, so the name taken below is
  // met only when the staged copy claims it, and that is an error rather than a changed target.
  const FileMap at_scan = listing(dst());
  put(dst(), "a.txt", "theirs");
  const std::vector<Action> plan = {
      {K::Copy, "first.txt", ""}, {K::Copy, "a.txt", ""}, {K::Copy, "later.txt", ""}};
  auto summary = execute(job(), plan, at_scan);
  ASSERT_FALSE(summary);
  EXPECT_EQ(what(summary.error()), "AlreadyExists: a.txt");
  // first.txt was named before the failing claim and stays. later.txt was staged in the same
  // batch, and its temporary file goes with the batch.
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"a.txt", "theirs"},
                                 {"first.txt", "1"},
                             }));
}

TEST_F(ExecuteTest, NamesThatAreNoUtf8StayByteExact) {
  put(src(), "caf\xe9.txt", "latin-1 name");
  put(src(), "d\xff/x.txt", "in a folder named badly");
  put(src(), "n\xe9w.txt", "new");
  put(dst(), "n\xe9w.txt", "there since the scan");
  // The update goes against an empty listing, so its existing target counts as changed. That takes
  // a name with such bytes through the report as well as through the copies.
  const std::vector<Action> plan = {
      {K::Copy, "caf\xe9.txt", ""}, {K::Copy, "d\xff/x.txt", ""}, {K::Update, "n\xe9w.txt", ""}};
  auto summary = execute(job(), plan, FileMap{});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, counts(2, 1, 12 + 23, 0, {"n\xe9w.txt"}));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"caf\xe9.txt", "latin-1 name"},
                                 {"d\xff/x.txt", "in a folder named badly"},
                                 {"n\xe9w.txt", "there since the scan"},
                             }));
}

TEST_F(ExecuteTest, AnInvalidJobEndsBeforeAnyStep) {
  put(src(), "a.txt", "x");
  fs::create_directory(src() / "inner");
  JobConfig j = job();
  j.destination = src() / "inner";
  auto summary = execute(j, {{K::Copy, "a.txt", ""}}, FileMap{});
  ASSERT_FALSE(summary);
  // validate_job refuses a destination inside its own source, so the error comes before the first
  // step and nothing is staged.
  EXPECT_EQ(summary.error().code(), Case::LanProtocol);
  EXPECT_FALSE(present(src() / "inner/a.txt"));
}

TEST_F(ExecuteTest, TwoWayCopiesBothWaysRenamesAndCounts) {
  put(src(), "from_source.txt", "12345");
  put(src(), "both.txt", "newer in source");
  put(dst(), "both.txt", "older");
  put(dst(), "from_destination.txt", "1234567");
  put(dst(), "r1.bin", "renamed at destination");
  put(src(), "r3.bin", "renamed at source");
  // busy.txt exists on neither side: an Unstable step is only counted as skipped and its path is
  // never opened. sub/ does not exist either and is made by the rename.
  const std::vector<TwoWayAction> plan = {
      {T::ToDestination, "from_source.txt", ""}, {T::ToDestination, "both.txt", ""},
      {T::ToSource, "from_destination.txt", ""}, {T::RenameDestination, "r1.bin", "r2.bin"},
      {T::RenameSource, "r3.bin", "sub/r4.bin"}, {T::Unstable, "busy.txt", ""},
  };
  auto summary = execute_two_way(job(SyncMode::TwoWay), plan, listing(src()), listing(dst()));
  ASSERT_TRUE(summary) << summary.error();
  // Three copies and two renames are applied, and the unstable file is skipped. The bytes are 5 +
  // 15 + 7 from the copies in both directions.
  EXPECT_EQ(*summary, counts(5, 1, 5 + 15 + 7, 2));
  EXPECT_EQ(contents(src()), (std::map<std::string, std::string>{
                                 {"both.txt", "newer in source"},
                                 {"from_destination.txt", "1234567"},
                                 {"from_source.txt", "12345"},
                                 {"sub/r4.bin", "renamed at source"},
                             }));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"both.txt", "newer in source"},
                                 {"from_destination.txt", "1234567"},
                                 {"from_source.txt", "12345"},
                                 {"r2.bin", "renamed at destination"},
                             }));
}

TEST_F(ExecuteTest, TwoWayConflictsFollowTheJobsBehaviour) {
  const std::string s = "source version";       // 14 bytes
  const std::string d = "destination version";  // 19 bytes
  struct Row {
    const char* name;
    ConflictBehavior behaviour;
    long source_ns;  // both at kT0 and these nanoseconds
    long destination_ns;
    std::map<std::string, std::string> source_after;
    std::map<std::string, std::string> destination_after;
    ExecSummary summary;
  };
  // The rows for a fixed winner give the loser the later time, so they would fail if times
  // decided. Keep both writes twice, the destination's 19 bytes into the source under the conflict
  // name and then the source's 14 bytes over to the destination, but it counts as one applied
  // step.
  const Row rows[] = {
      {"source wins",
       ConflictBehavior::SourceWins,
       0,
       5,
       {{"a.txt", s}},
       {{"a.txt", s}},
       counts(1, 0, 14)},
      {"destination wins",
       ConflictBehavior::DestinationWins,
       5,
       0,
       {{"a.txt", d}},
       {{"a.txt", d}},
       counts(1, 0, 19)},
      {"newest: destination one nanosecond later",
       ConflictBehavior::NewestWins,
       4,
       5,
       {{"a.txt", d}},
       {{"a.txt", d}},
       counts(1, 0, 19)},
      {"newest: source later",
       ConflictBehavior::NewestWins,
       6,
       5,
       {{"a.txt", s}},
       {{"a.txt", s}},
       counts(1, 0, 14)},
      {"newest: a tie goes to the source",
       ConflictBehavior::NewestWins,
       5,
       5,
       {{"a.txt", s}},
       {{"a.txt", s}},
       counts(1, 0, 14)},
      {"ask the user",
       ConflictBehavior::AskUser,
       0,
       5,
       {{"a.txt", s}},
       {{"a.txt", d}},
       counts(0, 1, 0)},
      {"keep both",
       ConflictBehavior::KeepBoth,
       0,
       5,
       {{"a.txt", s}, {"a.txt.conflict", d}},
       {{"a.txt", s}, {"a.txt.conflict", d}},
       counts(1, 0, 19 + 14)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    put(src(), "a.txt", s, kT0, row.source_ns);
    put(dst(), "a.txt", d, kT0, row.destination_ns);
    JobConfig j = job(SyncMode::TwoWay);
    j.conflicts = row.behaviour;
    auto summary = execute_two_way(j, {{T::Conflict, "a.txt", ""}}, listing(src()), listing(dst()));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, row.summary);
    EXPECT_EQ(contents(src()), row.source_after);
    EXPECT_EQ(contents(dst()), row.destination_after);
    // The winner's time goes with its content.
    if (row.behaviour != ConflictBehavior::AskUser) {
      // Holds for a.txt after keep both too, since the destination's a.txt is then a copy of the
      // source's.
      EXPECT_EQ(listing(src())["a.txt"], listing(dst())["a.txt"]);
    }
  }
}

TEST_F(ExecuteTest, KeepBothTakesTheFirstNameFreeOnBothSides) {
  JobConfig j = job(SyncMode::TwoWay);
  j.conflicts = ConflictBehavior::KeepBoth;
  // Each round makes new versions of a.txt and lists both sides afresh, so the destination's file
  // is the one the scan saw. An ASSERT that fails in here ends the round, not the test.
  const auto conflict_round = [&](const std::string& s, const std::string& d) {
    put(src(), "a.txt", s);
    put(dst(), "a.txt", d, kT0 + 1);
    auto summary = execute_two_way(j, {{T::Conflict, "a.txt", ""}}, listing(src()), listing(dst()));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->applied, 1u);
  };
  conflict_round("s1", "d1");
  conflict_round("s2", "d2");
  put(src(), "a.txt.conflict.3", "the user's, in the source");
  put(dst(), "a.txt.conflict.4", "the user's, in the destination");
  // Attempts 1 and 2 are taken by the earlier rounds, 3 exists in the source and 4 in the
  // destination. The search tries the source first and then links the name in the destination, so
  // it passes all four and ends at 5.
  conflict_round("s3", "d3");
  EXPECT_EQ(contents(src()), (std::map<std::string, std::string>{
                                 {"a.txt", "s3"},
                                 {"a.txt.conflict", "d1"},
                                 {"a.txt.conflict.2", "d2"},
                                 {"a.txt.conflict.3", "the user's, in the source"},
                                 {"a.txt.conflict.5", "d3"},
                             }));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"a.txt", "s3"},
                                 {"a.txt.conflict", "d1"},
                                 {"a.txt.conflict.2", "d2"},
                                 {"a.txt.conflict.4", "the user's, in the destination"},
                                 {"a.txt.conflict.5", "d3"},
                             }));
}

TEST_F(ExecuteTest, TwoWayDeletionsFollowTheJobOnEachSide) {
  struct Setting {
    const char* name;
    std::optional<std::string> archive;
    bool allow_deletes;
  };
  const Setting settings[] = {{"archive", "trash", false},
                              {"deletes", std::nullopt, true},
                              {"neither", std::nullopt, false}};
  // Each setting runs once for each side, six cases in all, to show that the job's rules act on
  // the side the step names and on no other.
  for (const bool source_side : {true, false}) {
    for (const auto& setting : settings) {
      SCOPED_TRACE(std::string(source_side ? "source, " : "destination, ") + setting.name);
      reset();
      put(src(), "a.txt", "in source");
      put(dst(), "a.txt", "in destination");
      JobConfig j = job(SyncMode::TwoWay);
      j.archive_folder = setting.archive;
      j.allow_deletes = setting.allow_deletes;
      const TwoWayAction step{source_side ? T::DeleteSource : T::DeleteDestination, "a.txt", ""};
      auto summary = execute_two_way(j, {step}, listing(src()), listing(dst()));
      ASSERT_TRUE(summary) << summary.error();
      const bool acted = setting.archive || setting.allow_deletes;
      EXPECT_EQ(*summary, acted ? counts(1, 0, 0) : counts(0, 1, 0));
      const fs::path side = source_side ? src() : dst();
      const fs::path other = source_side ? dst() : src();
      EXPECT_EQ(present(side / "a.txt"), !acted);
      // The archive folder is made inside the side that loses the file.
      EXPECT_EQ(present(side / "trash/a.txt"), setting.archive.has_value());
      EXPECT_TRUE(present(other / "a.txt"));
      EXPECT_FALSE(present(other / "trash"));
    }
  }
}

// Each step that would replace, archive or delete a file leaves it alone when it changed after
// the scan.
TEST_F(ExecuteTest, TwoWayLeavesTargetsChangedSinceTheScan) {
  struct Row {
    const char* name;
    TwoWayAction::Kind kind;
    ConflictBehavior behaviour;
    bool edit_source;  // else the destination's file is edited
  };
  // `edit_source` follows the side the step would write to or delete from, since only the target
  // is compared with the scan.
  const Row rows[] = {
      {"to destination", T::ToDestination, ConflictBehavior::AskUser, false},
      {"to source", T::ToSource, ConflictBehavior::AskUser, true},
      {"conflict, source wins", T::Conflict, ConflictBehavior::SourceWins, false},
      {"conflict, destination wins", T::Conflict, ConflictBehavior::DestinationWins, true},
      {"conflict, newest wins", T::Conflict, ConflictBehavior::NewestWins, false},
      {"conflict, keep both", T::Conflict, ConflictBehavior::KeepBoth, false},
      {"delete in destination", T::DeleteDestination, ConflictBehavior::AskUser, false},
      {"delete in source", T::DeleteSource, ConflictBehavior::AskUser, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    // Ten seconds ahead, so the source is still the newer one after the destination is edited at
    // kT0 + 5. Were the edit later than this, newest wins would choose the destination and copy
    // over the unchanged source instead of meeting a changed target.
    put(src(), "a.txt", "source", kT0 + 10);
    put(dst(), "a.txt", "destination");
    const FileMap source_at_scan = listing(src());
    const FileMap destination_at_scan = listing(dst());
    put(row.edit_source ? src() : dst(), "a.txt", "edited after the scan", kT0 + 5);
    const auto source_before = contents(src());
    const auto destination_before = contents(dst());
    JobConfig j = job(SyncMode::TwoWay);
    j.conflicts = row.behaviour;
    // Needed by the two delete rows: with neither archive nor deletes, the step would be skipped
    // without its name among the changed ones.
    j.archive_folder = "trash";
    auto summary =
        execute_two_way(j, {{row.kind, "a.txt", ""}}, source_at_scan, destination_at_scan);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, counts(0, 1, 0, 0, {"a.txt"}));
    EXPECT_EQ(contents(src()), source_before);
    EXPECT_EQ(contents(dst()), destination_before);
  }
}

// A target that did not exist at the scan and not at its step is copied without replacing.
TEST_F(ExecuteTest, TwoWayCopiesOntoAnAbsentTarget) {
  put(src(), "a.txt", "new");
  auto summary = execute_two_way(job(SyncMode::TwoWay), {{T::ToDestination, "a.txt", ""}},
                                 listing(src()), FileMap{});
  ASSERT_TRUE(summary) << summary.error();
  // The empty destination listing and the absent file agree, so the copy may take the free name;
  // "new" is 3 bytes.
  EXPECT_EQ(*summary, counts(1, 0, 3));
  EXPECT_EQ(read_file(dst() / "a.txt"), "new");
}

// Small copies are staged, flushed together and then named in plan order: a failure anywhere in
// that keeps exactly the steps before it, and leaves no temporary file behind.
TEST_F(ExecuteTest, AFailedStepInABatchKeepsTheStepsBeforeIt) {
  using Files = std::map<std::string, std::string>;
  // Shared by the hooks through a reference, so it has to go back to 0 for each row.
  int opened = 0;  // sources opened for staging so far
  struct Row {
    const char* name;
    SyncMode mode;
    std::function<void()> arrange;
    std::function<CopyHooks()> hooks;
    std::string error;  // its beginning
    Files destination;
    Files source;
  };
  const auto no_hooks = [] { return CopyHooks{}; };
  const auto take_c_while_d_is_staged = [&] {
    return CopyHooks{.source_opened = [&] {
      // The fourth source opened is d.txt, when c.txt is already staged and its free name was
      // accepted. The claim of c.txt then meets a file the execution has not seen.
      if (++opened == 4) write_file(dst() / "c.txt", "theirs");
    }};
  };
  const Files all = {{"a.txt", "A"}, {"sub/b.txt", "B"}, {"c.txt", "C"}, {"d.txt", "D"}};
  const Files first_two = {{"a.txt", "A"}, {"sub/b.txt", "B"}};
  // A source that fails at staging ends the run at c.txt, and the two copies waiting before it are
  // still finished. A failing claim ends the batch at c.txt in the same way, and a move then still
  // deletes the sources of the first two. A failing flush comes before any name is given, so
  // nothing lands and each source stays.
  const Row rows[] = {
      {"third source gone",
       SyncMode::Copy,
       [&] { fs::remove(src() / "c.txt"); },
       no_hooks,
       "Io: ",
       first_two,
       {{"a.txt", "A"}, {"sub/b.txt", "B"}, {"d.txt", "D"}}},
      {"third source gone, moving",
       SyncMode::Move,
       [&] { fs::remove(src() / "c.txt"); },
       no_hooks,
       "Io: ",
       first_two,
       {{"d.txt", "D"}}},
      {"third source is a FIFO",
       SyncMode::Copy,
       [&] {
         // Opening a FIFO for reading can wait for a writer without end, so this row also shows
         // that such a source is refused instead of stalling the run.
         fs::remove(src() / "c.txt");
         ASSERT_EQ(::mkfifo((src() / "c.txt").c_str(), 0600), 0);
       },
       no_hooks,
       "LanProtocol: folder sync source is not a regular file",
       first_two,
       {{"a.txt", "A"}, {"sub/b.txt", "B"}, {"d.txt", "D"}}},
      {"third name taken after its copy was staged",
       SyncMode::Copy,
       [] {},
       take_c_while_d_is_staged,
       "AlreadyExists: c.txt",
       {{"a.txt", "A"}, {"sub/b.txt", "B"}, {"c.txt", "theirs"}},
       all},
      {"third name taken after its copy was staged, moving",
       SyncMode::Move,
       [] {},
       take_c_while_d_is_staged,
       "AlreadyExists: c.txt",
       {{"a.txt", "A"}, {"sub/b.txt", "B"}, {"c.txt", "theirs"}},
       {{"c.txt", "C"}, {"d.txt", "D"}}},
      {"the flush of the batch fails, moving",
       SyncMode::Move,
       [] {},
       [] { return CopyHooks{.sync_file_system = [](int) { return EIO; }}; },
       "Io: flush the file system of",
       {},
       all},
  };
  const std::vector<Action> plan = {{K::Copy, "a.txt", ""},
                                    {K::Copy, "sub/b.txt", ""},
                                    {K::Copy, "c.txt", ""},
                                    {K::Copy, "d.txt", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    opened = 0;
    for (const auto& [rel, content] : all) put(src(), rel, content);
    row.arrange();
    auto summary = execute(job(row.mode), plan, FileMap{}, row.hooks());
    ASSERT_FALSE(summary);
    // Only the beginning is compared, because the rest can hold the temporary folder's path.
    EXPECT_THAT(what(summary.error()), StartsWith(row.error));
    EXPECT_EQ(contents(dst()), row.destination);
    EXPECT_EQ(contents(src()), row.source);
    EXPECT_THAT(working_files(dst()), IsEmpty());
    EXPECT_THAT(working_files(src()), IsEmpty());
  }
}

// A target is judged again just before its staged copy takes the name, and the reports keep
// the plan's order whether a target changed before its copy was staged or after.
TEST_F(ExecuteTest, ATargetChangedWhileItsBatchWasStagedIsLeftAndReported) {
  struct Row {
    const char* name;
    std::function<void()> change_b;  // while the copy after b's is staged
    std::string b_after;             // empty: absent
  };
  // An update needs the scanned file at its claim as well, so none of the three may be replaced.
  // The folder stays even though it is empty: folders in the way are removed only before staging,
  // not at the claim.
  const Row rows[] = {
      {"edited", [&] { put(dst(), "b.txt", "edited by the user", kT0 + 60); },
       "edited by the user"},
      {"deleted", [&] { fs::remove(dst() / "b.txt"); }, ""},
      {"replaced by a folder",
       [&] {
         fs::remove(dst() / "b.txt");
         fs::create_directory(dst() / "b.txt");
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    for (const char* rel : {"a.txt", "b.txt", "c.txt", "x.txt"}) {
      put(src(), rel, std::string("new ") + rel);
      put(dst(), rel, "old");
    }
    const FileMap at_scan = listing(dst());
    // Changed before the run, so this step waits in the batch without a copy and its source is
    // never opened.
    put(dst(), "x.txt", "edited before the run", kT0 + 60);
    int opened = 0;
    CopyHooks hooks{.source_opened = [&] {
      // As x.txt opens nothing, the count is 1 for a.txt, 2 for b.txt and 3 for c.txt. At 3, b.txt
      // is staged but not yet named.
      if (++opened == 3) row.change_b();
    }};
    const std::vector<Action> plan = {{K::Update, "x.txt", ""},
                                      {K::Update, "a.txt", ""},
                                      {K::Update, "b.txt", ""},
                                      {K::Update, "c.txt", ""}};
    auto summary = execute(job(SyncMode::Mirror), plan, at_scan, hooks);
    ASSERT_TRUE(summary) << summary.error();
    // a.txt and c.txt write 9 bytes each. x.txt comes before b.txt in the report, as in the plan,
    // because both are reported when the batch is claimed.
    EXPECT_EQ(*summary, counts(2, 2, 9 + 9, 0, {"x.txt", "b.txt"}));
    EXPECT_EQ(read_file(dst() / "a.txt"), "new a.txt");
    EXPECT_EQ(read_file(dst() / "c.txt"), "new c.txt");
    EXPECT_EQ(read_file(dst() / "x.txt"), "edited before the run");
    if (row.b_after.empty()) {
      // True for an absent name and for the folder alike, which are the two rows without content.
      EXPECT_FALSE(fs::is_regular_file(dst() / "b.txt"));
    } else {
      EXPECT_EQ(read_file(dst() / "b.txt"), row.b_after);
    }
    EXPECT_THAT(working_files(dst()), IsEmpty());
  }

  // Both ways: a name free at the scan and taken by the time of the claim is left alone too.
  reset();
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) put(src(), rel, std::string("new ") + rel);
  int opened = 0;
  CopyHooks hooks{.source_opened = [&] {
    // b.txt is not in the empty listing, so it counts as changed and the run goes on. The same
    // event under a one-way Copy step would end the run with AlreadyExists.
    if (++opened == 3) write_file(dst() / "b.txt", "made meanwhile");
  }};
  const std::vector<TwoWayAction> plan = {{T::ToDestination, "a.txt", ""},
                                          {T::ToDestination, "b.txt", ""},
                                          {T::ToDestination, "c.txt", ""}};
  auto summary = execute_two_way(job(SyncMode::TwoWay), plan, listing(src()), FileMap{}, hooks);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, counts(2, 1, 9 + 9, 0, {"b.txt"}));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"a.txt", "new a.txt"},
                                 {"b.txt", "made meanwhile"},
                                 {"c.txt", "new c.txt"},
                             }));
  EXPECT_THAT(working_files(dst()), IsEmpty());
}

// More small files than one batch holds, with a resumable copy among them; moved, so that
// every source goes only after its batch.
TEST_F(ExecuteTest, MovesManySmallFilesAcrossBatchesAndALargeOneAmongThem) {
  constexpr int kSmall = 1100;
  const std::string big(kResumableMinBytes, 'L');
  std::vector<Action> plan;
  std::uint64_t bytes = 0;
  for (int i = 0; i < kSmall; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
    // Each file gets its own nanoseconds, so the comparison of listings notices a time carried to
    // the wrong file.
    put(src(), rel, "file " + std::to_string(i), kT0, i);
    plan.push_back({K::Copy, rel, ""});
    // "file " is 5 bytes and the number adds its digits: file 7 has 6 bytes, file 1099 has 9.
    bytes += 5 + std::to_string(i).size();
    // Puts the large copy right after file 550. It finishes the 551 small copies staged before it,
    // then runs alone, and the remaining 549 start a new batch.
    if (i == kSmall / 2) {
      put(src(), "d1/big.bin", big);
      plan.push_back({K::Copy, "d1/big.bin", ""});
      bytes += big.size();
    }
  }
  // Has to be taken before the run, since the move leaves no file in the source to compare with.
  const FileMap source_before = listing(src());

  auto summary = execute(job(SyncMode::Move), plan, FileMap{});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, counts(kSmall + 1, 0, bytes));
  EXPECT_EQ(listing(dst()), source_before) << "sizes and times carried";
  EXPECT_EQ(read_file(dst() / "d1/f1099.txt"), "file 1099");
  EXPECT_TRUE(read_file(dst() / "d1/big.bin") == big);
  EXPECT_THAT(working_files(dst()), IsEmpty());
  EXPECT_THAT(listing(src()), IsEmpty());
}

// A full batch is finished on a helper thread while the next is staged: when it fails, the
// steps staged after it are not named and their sources stay; when the next one fails, the
// first stays done.
TEST_F(ExecuteTest, ABatchThatFailsTakesTheStepsStagedAfterItDown) {
  constexpr int kFiles = 1030;  // a full batch and a few more
  // Must equal the execution's limit of files for one batch, which is private to it and so
  // repeated here. Of 1030 files it leaves 6 for the second batch.
  constexpr int kFirstBatch = 1024;
  for (const int failing_flush : {1, 2}) {
    SCOPED_TRACE("flush " + std::to_string(failing_flush) + " fails");
    reset();
    std::vector<Action> plan;
    for (int i = 0; i < kFiles; ++i) {
      // Counting from 10000 gives each name five digits, so the sorted map has the order of the
      // plan and its last entry is the last file named.
      const std::string rel = "f" + std::to_string(10000 + i) + ".txt";
      put(src(), rel, rel);
      plan.push_back({K::Copy, rel, ""});
    }
    // Atomic because the hook is called on the helper thread for the full batch and on the calling
    // thread for the rest.
    std::atomic<int> flushes = 0;
    CopyHooks hooks{.sync_file_system = [&](int) { return ++flushes == failing_flush ? EIO : 0; }};

    auto summary = execute(job(SyncMode::Move), plan, FileMap{}, hooks);
    ASSERT_FALSE(summary);
    EXPECT_THAT(what(summary.error()), StartsWith("Io: flush the file system of"));
    // When the first flush fails, the 6 copies staged meanwhile are dropped with it and the second
    // flush never happens. When the second fails, the first 1024 files are already moved and the
    // last of them is f11023.txt.
    const std::size_t done = failing_flush == 1 ? 0 : kFirstBatch;
    const auto moved = contents(dst());
    ASSERT_EQ(moved.size(), done);
    if (done > 0) {
      EXPECT_EQ(moved.rbegin()->first, "f" + std::to_string(10000 + done - 1) + ".txt");
    }
    EXPECT_EQ(listing(src()).size(), kFiles - done);
    EXPECT_THAT(working_files(dst()), IsEmpty());
  }
}

// A move deletes the only other copy of a file: not when the source changed after it was read.
TEST_F(ExecuteTest, MoveKeepsASourceEditedAfterItsCopyWasStaged) {
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) put(src(), rel, std::string("was ") + rel);
  int opened = 0;
  CopyHooks hooks{.source_opened = [&] {
    // The third source opened is c.txt, after a.txt was read and staged. Its new size and time no
    // longer match what was copied, so the source is not deleted.
    if (++opened == 3) put(src(), "a.txt", "edited meanwhile", kT0 + 60);
  }};
  const std::vector<Action> plan = {
      {K::Copy, "a.txt", ""}, {K::Copy, "b.txt", ""}, {K::Copy, "c.txt", ""}};
  auto summary = execute(job(SyncMode::Move), plan, FileMap{}, hooks);
  ASSERT_TRUE(summary) << summary.error();
  // A copy is counted when it gets its name, so a.txt counts as applied although its source stays.
  EXPECT_EQ(summary->applied, 3u);
  EXPECT_EQ(contents(src()), (std::map<std::string, std::string>{{"a.txt", "edited meanwhile"}}));
  EXPECT_EQ(contents(dst()), (std::map<std::string, std::string>{
                                 {"a.txt", "was a.txt"},
                                 {"b.txt", "was b.txt"},
                                 {"c.txt", "was c.txt"},
                             }));
}

// A folder proved to lie inside the destination is trusted only while its name still leads to
// the same folder: swapped for a link out of the destination in the middle of a run (here while
// a large file is copied, after the batch before it was named), it is judged again, and the link
// stands in the way of the copy meant for it.
TEST_F(ExecuteTest, AFolderSwappedForALinkDuringTheRunIsJudgedAgain) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // Made before the run, so that the folder can be proved once for d/a.txt and then be swapped.
  fs::create_directories(dst() / "d");
  put(src(), "d/a.txt", "a");
  put(src(), "d/c.txt", "c");
  put(src(), "big.bin", std::string(kResumableMinBytes, 'b'));
  int opened = 0;
  CopyHooks hooks{.source_opened = [&] {
    // The first source opened is d/a.txt, the second big.bin. The large copy finishes the batch
    // before it starts, so d/a.txt already has its name when its folder is moved away.
    if (++opened != 2) return;
    fs::rename(dst() / "d", dst() / "moved");
    fs::create_directory_symlink(outside, dst() / "d");
  }};
  const std::vector<Action> plan = {
      {K::Copy, "d/a.txt", ""}, {K::Copy, "big.bin", ""}, {K::Copy, "d/c.txt", ""}};
  auto summary = execute(job(), plan, FileMap{}, hooks);
  ASSERT_TRUE(summary) << summary.error();
  // With the folder no longer proven, each part of the path is looked at again, and d is now a
  // link, not a folder. The step is skipped and the run still ends well.
  EXPECT_EQ(summary->in_the_way, std::vector<std::string>{"d/c.txt"});
  EXPECT_EQ(summary->skipped, 1u);
  EXPECT_EQ(opened, 2) << "d/c.txt was never staged";
  // Nothing was written through the link, neither a copy nor a temporary file.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(dst() / "moved/a.txt"), "a");
  EXPECT_TRUE(present(dst() / "big.bin"));
}

}  // namespace
}  // namespace tolvarine_core::foldersync
