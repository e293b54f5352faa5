// Random trees synced by our jobs and by rsync and unison side by side: a mirror job must leave
// the files `rsync -a --delete` leaves, a two-way job the files `unison -batch` leaves. Folders
// themselves are no job's entries, so only regular files and their contents are compared.
// The seed is fixed: a failure names its tree and round, and replays the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foldersync/run.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::have_program;
using tolvarine_test::run_program;
using tolvarine_test::TempDir;

using Files = std::map<std::string, std::string>;

constexpr std::uint64_t kSeed = 20'261'218;
constexpr int kTrees = 24;
constexpr int kRounds = 4;

// Few names, so that paths meet: case-only twins, the same letter composed and decomposed, a
// name in another script, one with a space.
const std::vector<std::string> kNames = {"a",
                                         "A",
                                         "b",
                                         "data.txt",
                                         "Data.txt",
                                         "caf\xc3\xa9",
                                         "cafe\xcc\x81",
                                         "\xe6\x97\xa5\xe6\x9c\xac",
                                         "x y"};
// Never touched by the changes, so that no side ever lists no files: a job refuses to empty a
// folder because the other looks unmounted, which the other tools would do.
constexpr const char* kAnchor = "anchor.keep";

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Files files_below(const fs::path& root) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
    out[e.path().native().substr(root.native().size() + 1)] = tolvarine_test::read_file(e.path());
  }
  return out;
}

// The first path where two listings part, for the failure message.
std::string first_difference(const Files& x, const Files& y) {
  auto i = x.begin();
  auto j = y.begin();
  for (; i != x.end() && j != y.end(); ++i, ++j) {
    if (i->first != j->first) return "path " + std::min(i->first, j->first);
    if (i->second != j->second) return "content of " + i->first;
  }
  if (i != x.end()) return "path " + i->first;
  if (j != y.end()) return "path " + j->first;
  return "none";
}

// One change, decided once and made the same way in every folder of a pair.
struct Change {
  enum class Kind : std::uint8_t { Write, Remove, Move, MakeFolder };
  Kind kind = Kind::Write;
  std::string path;
  std::string to;
  std::string bytes;
  std::int64_t mtime = 0;
};

// Clears the way for a file at `rel`: a file where a folder must be, or a folder where the file
// must be, goes (a path that changes kind).
void make_room(const fs::path& root, const std::string& rel) {
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const fs::path up = root / rel.substr(0, slash);
    if (present(up) && !is_dir(up)) fs::remove(up);
  }
  fs::create_directories((root / rel).parent_path());
  if (is_dir(root / rel)) fs::remove_all(root / rel);
}

void set_mtime(const fs::path& p, std::int64_t sec) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void apply(const fs::path& root, const Change& c) {
  using K = Change::Kind;
  switch (c.kind) {
    case K::Write:
      make_room(root, c.path);
      tolvarine_test::write_file(root / c.path, c.bytes);
      set_mtime(root / c.path, c.mtime);
      break;
    case K::Remove:
      fs::remove(root / c.path);
      break;
    case K::Move:
      if (!present(root / c.path)) break;
      make_room(root, c.to);
      fs::rename(root / c.path, root / c.to);
      break;
    case K::MakeFolder: {
      bool blocked = present(root / c.path);
      for (auto slash = c.path.find('/'); slash != std::string::npos;
           slash = c.path.find('/', slash + 1)) {
        const fs::path up = root / c.path.substr(0, slash);
        blocked = blocked || (present(up) && !is_dir(up));
      }
      if (!blocked) fs::create_directories(root / c.path);
      break;
    }
  }
}

class RandomTrees {
 public:
  explicit RandomTrees(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string path() {
    std::string out = kNames[below(kNames.size())];
    for (std::size_t depth = below(3); depth > 0; --depth)
      out += "/" + kNames[below(kNames.size())];
    return out;
  }

  std::string bytes() {
    // Empty, small, and large enough to be recognised when renamed.
    const std::size_t sizes[] = {0, 1 + below(200), 1024 + below(2000)};
    std::string out(sizes[below(3)], '\0');
    for (auto& ch : out) ch = static_cast<char>(below(256));
    return out;
  }

  // Each file written gets a time of its own, so that no tool's quick test of size and time is
  // fooled by an edit within the same second.
  std::int64_t next_time() { return clock_ += 7; }

  Change write_new() { return {Change::Kind::Write, path(), {}, bytes(), next_time()}; }

  // A change to the files of `files` (the anchor left alone).
  Change change(const Files& files) {
    std::vector<std::string> paths;
    for (const auto& [rel, content] : files) {
      if (rel != kAnchor) paths.push_back(rel);
    }
    if (paths.empty()) return write_new();
    const std::string& some = paths[below(paths.size())];
    const std::size_t roll = below(100);
    if (roll < 25) return write_new();
    if (roll < 45) {
      // Edits, half of them keeping the size.
      std::string edited = below(2) == 0 ? bytes() : files.at(some);
      if (!edited.empty() && edited.size() == files.at(some).size())
        edited[below(edited.size())] ^= 0x5a;
      return {Change::Kind::Write, some, {}, edited, next_time()};
    }
    if (roll < 58) return {Change::Kind::Remove, some, {}, {}, 0};
    if (roll < 73) {
      const std::string to = path();
      // A file moved below itself, or over a folder it lies in, is no move.
      if (to == some || to.starts_with(some + "/") || some.starts_with(to + "/"))
        return write_new();
      return {Change::Kind::Move, some, to, {}, 0};
    }
    if (roll < 80) return {Change::Kind::MakeFolder, path(), {}, {}, 0};
    if (roll < 90) {
      // A file becomes a folder.
      return {
          Change::Kind::Write, some + "/" + kNames[below(kNames.size())], {}, bytes(), next_time()};
    }
    // A folder becomes a file.
    const auto slash = some.find('/');
    if (slash == std::string::npos) return write_new();
    return {Change::Kind::Write, some.substr(0, slash), {}, bytes(), next_time()};
  }

 private:
  std::mt19937_64 rng_;
  std::int64_t clock_ = 1'600'000'000;
};

class FolderSyncDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"rsync", "unison"}) {
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    fs::create_directories(unison_home());
  }

  fs::path unison_home() const { return temp_ / "unison-home"; }

  static JobConfig job(SyncMode mode, const fs::path& source, const fs::path& destination) {
    JobConfig j;
    j.name = "differential";
    j.source = source;
    j.destination = destination;
    j.mode = mode;
    j.allow_deletes = true;
    j.allow_large_deletes = true;
    j.conflicts = ConflictBehavior::AskUser;
    return j;
  }

  // One run of ours; false when it failed or left something undone.
  static bool ours(const JobConfig& j, Snapshot& snapshot) {
    auto r = run_sync(j, snapshot);
    EXPECT_TRUE(r) << r.error();
    if (!r) return false;
    EXPECT_TRUE(r->summary.in_the_way.empty());
    EXPECT_TRUE(r->summary.changed_since_scan.empty());
    snapshot = r->snapshot;
    return r->summary.in_the_way.empty() && r->summary.changed_since_scan.empty();
  }

  static void rsync(const fs::path& source, const fs::path& destination) {
    auto r =
        run_program({"rsync", "-a", "--delete", source.string() + "/", destination.string() + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void unison(const fs::path& a, const fs::path& b) {
    auto r = run_program({"env", "HOME=" + unison_home().string(),
                          "UNISON=" + (unison_home() / ".unison").string(), "unison", a.string(),
                          b.string(), "-batch", "-silent", "-times", "-perms", "0",
                          "-confirmbigdel=false"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  TempDir temp_;
};

TEST_F(FolderSyncDifferential, MirrorLeavesWhatRsyncLeaves) {
  RandomTrees random(kSeed);
  for (int tree = 0; tree < kTrees; ++tree) {
    SCOPED_TRACE("tree " + std::to_string(tree));
    const fs::path base = temp_ / ("mirror-" + std::to_string(tree));
    const fs::path src = base / "src", ours_dst = base / "ours", rsync_dst = base / "rsync";
    for (const auto& d : {src, ours_dst, rsync_dst}) fs::create_directories(d);
    tolvarine_test::write_file(src / kAnchor, "anchor");
    for (std::size_t i = 3 + random.below(10); i > 0; --i) apply(src, random.write_new());
    Snapshot snapshot;
    const JobConfig j = job(SyncMode::Mirror, src, ours_dst);
    for (int round = 0; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round > 0) {
        for (std::size_t i = 1 + random.below(6); i > 0; --i)
          apply(src, random.change(files_below(src)));
      }
      const bool clean = ours(j, snapshot);
      rsync(src, rsync_dst);
      const Files mine = files_below(ours_dst);
      const Files theirs = files_below(rsync_dst);
      EXPECT_EQ(mine, theirs) << "first difference: " << first_difference(mine, theirs);
      if (!clean || mine != theirs) break;
    }
  }
}

TEST_F(FolderSyncDifferential, TwoWayLeavesWhatUnisonLeaves) {
  RandomTrees random(kSeed + 1);
  for (int tree = 0; tree < kTrees; ++tree) {
    SCOPED_TRACE("tree " + std::to_string(tree));
    const fs::path base = temp_ / ("two-way-" + std::to_string(tree));
    const fs::path a = base / "a", b = base / "b", ua = base / "unison-a", ub = base / "unison-b";
    for (const auto& d : {a, b, ua, ub}) fs::create_directories(d);
    for (const auto& d : {a, ua}) tolvarine_test::write_file(d / kAnchor, "anchor");
    for (std::size_t i = 3 + random.below(10); i > 0; --i) {
      const Change c = random.write_new();
      apply(a, c);
      apply(ua, c);
    }
    Snapshot snapshot;
    const JobConfig j = job(SyncMode::TwoWay, a, b);
    for (int round = 0; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round > 0) {
        // One side changes in a round, so that no path is a conflict, which each tool leaves
        // to its user in its own way.
        const bool on_b = random.below(2) == 1;
        const fs::path& mine = on_b ? b : a;
        const fs::path& theirs = on_b ? ub : ua;
        for (std::size_t i = 1 + random.below(6); i > 0; --i) {
          const Change c = random.change(files_below(mine));
          apply(mine, c);
          apply(theirs, c);
        }
      }
      const bool clean = ours(j, snapshot);
      unison(ua, ub);
      const Files mine_a = files_below(a), mine_b = files_below(b);
      const Files theirs_a = files_below(ua), theirs_b = files_below(ub);
      EXPECT_EQ(mine_a, theirs_a) << "first difference: " << first_difference(mine_a, theirs_a);
      EXPECT_EQ(mine_b, theirs_b) << "first difference: " << first_difference(mine_b, theirs_b);
      EXPECT_EQ(mine_a, mine_b) << "first difference: " << first_difference(mine_a, mine_b);
      if (!clean || mine_a != theirs_a || mine_b != theirs_b) break;
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::foldersync
