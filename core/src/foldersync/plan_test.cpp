#include "foldersync/plan.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::foldersync {
namespace {

using AK = Action::Kind;
using TK = TwoWayAction::Kind;

Digest digest_of(std::uint8_t seed) {
  Digest d{};
  d.fill(seed);
  return d;
}

// A listed file: `ms` milliseconds after the epoch, with a digest when `seed` is non-zero.
FileEntry file(std::uint64_t size, std::int64_t ms, std::uint8_t seed = 0) {
  FileEntry e;
  e.size = size;
  e.modified = FileTime(std::chrono::milliseconds(ms));
  if (seed != 0) e.hash = digest_of(seed);
  return e;
}

SnapEntry snap(const FileEntry& e) {
  return to_snapshot(FileMap{{"x", e}}).at("x");
}

std::vector<std::string> described(const std::vector<Action>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(describe(s));
  return out;
}
std::vector<std::string> described(const std::vector<TwoWayAction>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(describe(s));
  return out;
}

using Lines = std::vector<std::string>;

TEST(FolderSyncPlan, ChangeTestWeighsDigestsThenSizesThenTwoSeconds) {
  struct Case {
    const char* what;
    FileEntry a, b;
    bool differ;
    std::int64_t extra_ns = 0;  // added to b's time
  };
  const Case cases[] = {
      {"2 s apart, no digests", file(10, 0), file(10, 2000), false},
      {"2 s and 1 ns apart", file(10, 0), file(10, 2000), true, 1},
      {"equal digests hours apart", file(10, 0, 1), file(10, 7'200'000, 1), false},
      {"equal times, other digests", file(10, 0, 1), file(10, 0, 2), true},
      {"other sizes", file(10, 0), file(11, 0), true},
      {"one digest only falls back to times", file(10, 0, 1), file(10, 1000), false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.b.modified += std::chrono::nanoseconds(c.extra_ns);
    EXPECT_EQ(differs(c.a, c.b), c.differ);
  }
}

TEST(FolderSyncPlan, OneWayModesDifferOnlyInWhatTheyRemove) {
  const FileMap source{{"held.txt", file(1, 0)},
                       {"new.txt", file(5, 0)},
                       {"same.txt", file(3, 0)},
                       {"changed.txt", file(4, 0)}};
  const FileMap destination{{"changed.txt", file(9, 0)},
                            {"extra.txt", file(2, 0)},
                            {"held.txt", file(1, 0)},
                            {"same.txt", file(3, 1000)}};
  // "held.txt" is also stable in the source map here only to show that the held list wins.
  FileMap source_without_held = source;
  source_without_held.erase("held.txt");
  const std::vector<std::string> unstable{"held.txt"};
  struct Case {
    SyncMode mode;
    Lines steps;
  };
  const Case cases[] = {
      {SyncMode::Copy, {"skip held.txt", "update changed.txt", "copy new.txt"}},
      {SyncMode::Move, {"skip held.txt", "update changed.txt", "copy new.txt"}},
      {SyncMode::Mirror,
       {"skip held.txt", "update changed.txt", "copy new.txt", "delete extra.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.mode)));
    EXPECT_EQ(described(plan_with_prev({}, source_without_held, unstable, destination, c.mode)),
              c.steps);
  }
  EXPECT_TRUE(plan(destination, {}, destination, SyncMode::Mirror).empty());
}

// A path that changed kind: what stands where a new file must land is removed first, and is
// never taken for the source of a rename, which would come after the copy it blocks.
TEST(FolderSyncPlan, WhatStandsWhereANewFileLandsGoesFirst) {
  const FileMap source{{"a/x", file(2000, 0, 1)},
                       {"b", file(2000, 0, 2)},
                       {"c.txt", file(1, 0)},
                       {"d/e", file(3, 0)}};
  const FileMap destination{{"a", file(2000, 0, 1)},
                            {"b/y", file(2000, 0, 2)},
                            {"b/z/w", file(1, 0)},
                            {"d", file(3, 0)},
                            {"old.txt", file(1, 0)}};
  // The snapshot says "a" moved to "a/x" and "b/y" to "b": renames that cannot be made.
  const Snapshot previous = to_snapshot(destination);
  EXPECT_EQ(described(plan_with_prev(previous, source, {"held"}, destination, SyncMode::Mirror)),
            (Lines{"skip held", "delete a", "delete b/y", "delete b/z/w", "delete d", "copy a/x",
                   "copy b", "copy c.txt", "copy d/e", "delete old.txt"}));

  // Two-way, each side: the source made "a" a folder and the destination made "q" a file.
  const Snapshot agreed{{"a", snap(file(1, 0))}, {"q/r", snap(file(1, 0))}};
  const FileMap two_src{{"a/x", file(1, 0)}, {"q/r", file(1, 0)}};
  const FileMap two_dst{{"a", file(1, 0)}, {"q", file(1, 0)}};
  EXPECT_EQ(
      described(plan_two_way(agreed, two_src, {}, two_dst, {})),
      (Lines{"delete source q/r", "delete destination a", "to destination a/x", "to source q"}));
}

TEST(FolderSyncPlan, RenamesNeedAKnownDigestAndAKilobyte) {
  const FileEntry big = file(2000, 0, 7);
  const Snapshot previous{{"a.bin", snap(big)}};
  const FileMap destination{{"a.bin", big}};
  struct Case {
    const char* what;
    FileEntry moved;
    Snapshot prev;
    SyncMode mode;
    Lines steps;
  };
  const Case cases[] = {
      {"mirror, 2,000 bytes", big, previous, SyncMode::Mirror, {"rename a.bin -> b.bin"}},
      {"copy mode never renames", big, previous, SyncMode::Copy, {"copy b.bin"}},
      {"1,000 bytes",
       file(1000, 0, 7),
       Snapshot{{"a.bin", snap(file(1000, 0, 7))}},
       SyncMode::Mirror,
       {"copy b.bin", "delete a.bin"}},
      {"new file without a digest",
       file(2000, 0),
       previous,
       SyncMode::Mirror,
       {"copy b.bin", "delete a.bin"}},
      {"no snapshot", big, {}, SyncMode::Mirror, {"copy b.bin", "delete a.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileMap source{{"b.bin", c.moved}};
    EXPECT_EQ(described(plan_with_prev(c.prev, source, {}, destination, c.mode)), c.steps);
  }

  // The destination's copy was edited since the last run: renaming it would carry the edit to
  // the new name, so the new file is copied and the edited one deleted as a mirror does.
  const FileMap edited{{"a.bin", file(2000, 0, 8)}};
  EXPECT_EQ(described(plan_with_prev(previous, {{"b.bin", big}}, {}, edited, SyncMode::Mirror)),
            (Lines{"copy b.bin", "delete a.bin"}));

  // Two deletions matching one new file: the first in path order takes it.
  const Snapshot twins{{"a.bin", snap(big)}, {"c.bin", snap(big)}};
  const FileMap dest2{{"a.bin", big}, {"c.bin", big}};
  EXPECT_EQ(described(plan_with_prev(twins, {{"b.bin", big}}, {}, dest2, SyncMode::Mirror)),
            (Lines{"delete c.bin", "rename a.bin -> b.bin"}));
}

TEST(FolderSyncPlan, HeldBackSourceFilesAreNeitherCopiedNorDeleted) {
  const FileMap destination{{"draft.txt", file(5, 0)}, {"new.txt", file(5, 0)}};
  // The destination's own held-back file is absent from its map, so the source's is a copy.
  EXPECT_EQ(described(plan_with_prev({}, {{"new.txt", file(5, 0)}, {"busy.txt", file(1, 0)}},
                                     {"draft.txt"}, {{"new.txt", file(5, 0)}}, SyncMode::Mirror)),
            (Lines{"skip draft.txt", "copy busy.txt"}));
  EXPECT_EQ(described(plan_with_prev({}, {}, {"draft.txt"}, destination, SyncMode::Mirror)),
            (Lines{"skip draft.txt", "delete new.txt"}));
}

TEST(FolderSyncPlan, TwoWayComparesEachPathThreeWays) {
  const FileEntry base = file(10, 10'000, 1);
  const FileEntry edited = file(12, 50'000, 2);
  const FileEntry other = file(13, 60'000, 3);
  struct Case {
    const char* what;
    std::optional<FileEntry> s, d, p;
    Lines steps;
  };
  const Case cases[] = {
      {"destination deleted it", base, std::nullopt, base, {"delete source a.txt"}},
      {"destination deleted, source edited", edited, std::nullopt, base, {"to destination a.txt"}},
      {"new in source", base, std::nullopt, std::nullopt, {"to destination a.txt"}},
      {"source deleted it", std::nullopt, base, base, {"delete destination a.txt"}},
      {"source deleted, destination edited", std::nullopt, edited, base, {"to source a.txt"}},
      {"new in destination", std::nullopt, base, std::nullopt, {"to source a.txt"}},
      {"unchanged", base, base, base, {}},
      {"edited in source", edited, base, base, {"to destination a.txt"}},
      {"edited in destination", base, edited, base, {"to source a.txt"}},
      {"edited alike on both", edited, edited, base, {}},
      {"edited differently", edited, other, base, {"conflict a.txt"}},
      {"both new, equal", base, base, std::nullopt, {}},
      {"both new, different", base, edited, std::nullopt, {"conflict a.txt"}},
      {"deleted on both", std::nullopt, std::nullopt, base, {}},
      // The source's copy is older by its time but still the snapshot's: the destination wins.
      {"older edit still wins over an unchanged newer copy",
       edited,
       file(10, 90'000'000, 1),
       base,
       {"to destination a.txt"}},
      {"one digest missing is not equal",
       file(10, 10'000, 1),
       file(10, 10'000),
       std::nullopt,
       {"conflict a.txt"}},
      // The same bytes under other times: the destination takes the source's time.
      {"both new, same content at other times",
       base,
       file(10, 70'000, 1),
       std::nullopt,
       {"to destination a.txt"}},
      {"edited alike on both at other times",
       edited,
       file(12, 90'000, 2),
       base,
       {"to destination a.txt"}},
      {"both new, no digests, other times",
       file(10, 10'000),
       file(10, 70'000),
       std::nullopt,
       {"conflict a.txt"}},
      {"both new, equal digests but other sizes",
       file(10, 10'000, 1),
       file(11, 70'000, 1),
       std::nullopt,
       {"conflict a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileMap s, d;
    Snapshot p;
    if (c.s) s.emplace("a.txt", *c.s);
    if (c.d) d.emplace("a.txt", *c.d);
    if (c.p) p.emplace("a.txt", snap(*c.p));
    EXPECT_EQ(described(plan_two_way(p, s, {}, d, {})), c.steps);
  }
}

TEST(FolderSyncPlan, TwoWayHoldsUnstablePathsAndFoldsRenamesBothWays) {
  const FileEntry big = file(4096, 0, 9);
  const Snapshot previous{{"a.bin", snap(big)}, {"c.bin", snap(big)}};
  // Source renamed a.bin to b.bin; destination renamed c.bin to d.bin.
  const FileMap source{{"b.bin", big}, {"c.bin", big}};
  const FileMap destination{{"a.bin", big}, {"d.bin", big}};
  EXPECT_EQ(described(plan_two_way(previous, source, {"z.txt"}, destination, {"m.txt", "z.txt"})),
            (Lines{"unstable m.txt", "unstable z.txt", "rename destination a.bin -> b.bin",
                   "rename source c.bin -> d.bin"}));

  // No snapshot: one file on each side goes across.
  EXPECT_EQ(described(plan_two_way({}, {{"a.txt", file(1, 0)}}, {}, {{"b.txt", file(1, 0)}}, {})),
            (Lines{"to destination a.txt", "to source b.txt"}));
  // A held path produces nothing else, whichever side holds it.
  EXPECT_EQ(described(plan_two_way({}, {{"a.txt", file(1, 0)}}, {}, {}, {"a.txt"})),
            (Lines{"unstable a.txt"}));
}

}  // namespace
}  // namespace tolvarine_core::foldersync
