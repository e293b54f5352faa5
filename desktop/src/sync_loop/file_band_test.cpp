/*
 * Checks how file selections are sorted into bands and what is then read from disk. The first
 * tests use made-up paths, since headroom, bands and messages depend on names and sizes alone. The
 * FileDecision tests write real files and then remove or enlarge them, so that the listing no
 * longer matches the disk. Several expected numbers rest on the manifest headroom, so a change to
 * that formula or to the type table moves them too.
 */
#include "sync_loop/file_band.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

using platform::ClipboardFile;
using tolvarine_test::TempDir;

constexpr std::uint64_t kMiB = 1'048'576;

// The paths need not exist: these lists go to functions that look at name and size only.
std::vector<ClipboardFile> files_of(
    std::initializer_list<std::pair<const char*, std::uint64_t>> l) {
  std::vector<ClipboardFile> out;
  for (const auto& [name, size] : l) out.push_back({std::string("/tmp/") + name, name, size});
  return out;
}

// Names are numbered while the path is shared, as nothing opens these files.
std::vector<ClipboardFile> many(std::size_t n, std::uint64_t size) {
  std::vector<ClipboardFile> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"/tmp/f", "f" + std::to_string(i), size});
  return out;
}

TEST(FileBand, HeadroomCountsNamesAndGuessedTypes) {
  // 16 + 64 + 6 x 5 ("a.txt") + 6 x 10 ("text/plain").
  EXPECT_EQ(manifest_headroom(files_of({{"a.txt", 1}})), 170u);
  // Without files only the fixed part remains.
  EXPECT_EQ(manifest_headroom({}), 16u);
  // "README" has no dot: the whole name is the extension, and it is not a known one.
  EXPECT_EQ(manifest_headroom(files_of({{"README", 1}})),
            16u + 64u + 6u * 6u + 6u * std::string("application/octet-stream").size());
}

// Covers upper case, a double extension where only "gz" counts, a bare "png" taken as its own
// extension, and a final dot that leaves an empty one.
TEST(FileBand, GuessMimeByLastExtension) {
  const std::pair<const char*, const char*> cases[] = {{"notes.TXT", "text/plain"},
                                                       {"a.tar.gz", "application/octet-stream"},
                                                       {"x.jpeg", "image/jpeg"},
                                                       {"x.JPG", "image/jpeg"},
                                                       {"song.mp3", "audio/mpeg"},
                                                       {"data.json", "application/json"},
                                                       {"png", "image/png"},
                                                       {"archive.zip", "application/zip"},
                                                       {"trailing.", "application/octet-stream"}};
  for (const auto& [name, mime] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(guess_mime(name), mime);
  }
}

// Each edge is tried from both sides where it can be. Only the band is compared; the limits behind
// it have their own test below.
TEST(FileBand, BandsAtTheirEdges) {
  const std::uint64_t max25 = 25 * kMiB;
  const std::uint64_t max200 = 200 * kMiB;
  struct Case {
    const char* what;
    std::vector<ClipboardFile> files;
    std::uint64_t max;
    FileClipBand band;
  };
  // "a.bin" needs 16 + 64 + 6 x 5 + 6 x 24 = 254 bytes of headroom. Under a 25 MiB maximum that
  // leaves 26,214,146, less than the file's 26,214,400. The 256 and 257 small files total about
  // 2.5 kB, so there the count alone decides.
  const Case cases[] = {
      {"empty", {}, max25, FileClipBand::Auto},
      {"exactly the automatic limit", files_of({{"a.bin", 26'214'400}}), max200,
       FileClipBand::Auto},
      {"one byte over the automatic limit", files_of({{"a.bin", 26'214'401}}), max200,
       FileClipBand::Approval},
      // With a 25 MiB max the headroom makes the same file too large for one clip.
      {"the automatic limit under a 25 MiB max", files_of({{"a.bin", 26'214'400}}), max25,
       FileClipBand::TooLarge},
      {"256 small files", many(256, 10), max25, FileClipBand::Auto},
      {"257 small files", many(257, 10), max25, FileClipBand::TooLarge},
      {"over the hard limit", files_of({{"a.bin", 200 * kMiB}}), max200, FileClipBand::TooLarge},
      {"con.txt among safe ones", files_of({{"ok.txt", 1}, {"con.txt", 1}}), max25,
       FileClipBand::UnsafeNames},
      // Unsafe names win over size.
      {"unsafe and too many",
       [] {
         // With 300 files the count limit is broken as well, so this case fails if the size and
         // count check ever moves ahead of the names.
         auto f = many(300, 1);
         f[7].name = "a:b";
         return f;
       }(),
       max25, FileClipBand::UnsafeNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_file_clip(c.files, c.max).band, c.band);
  }
}

TEST(FileBand, HardBytesComeFromTheClipCapEvenWhenMaxIsHigher) {
  const auto files = files_of({{"a.txt", 5}});
  const auto c = classify_file_clip(files, 300 * kMiB);
  // The 300 MiB maximum is cut to the cap first: 209,715,200 - 170 = 209,715,030.
  EXPECT_EQ(c.hard_bytes, kFileClipCap - 170);
  EXPECT_EQ(c.auto_bytes, kAutoFileBytes);
  EXPECT_EQ(c.total, 5u);
  // A max below the headroom leaves no room at all.
  const auto tiny = classify_file_clip(files, 100);
  // A maximum of 100 is below the 170 bytes of headroom; a plain subtraction would wrap to a huge
  // limit. With 0 left, even a 5-byte file is too large.
  EXPECT_EQ(tiny.hard_bytes, 0u);
  EXPECT_EQ(tiny.auto_bytes, 0u);
  EXPECT_EQ(tiny.band, FileClipBand::TooLarge);
}

TEST(FileBand, SizesSaturateInsteadOfWrapping) {
  // Two huge sizes would wrap to a small total and slip into the automatic band.
  const auto files = files_of({{"a", ~std::uint64_t{0}}, {"b", 2}});
  const auto c = classify_file_clip(files, 25 * kMiB);
  // The largest value plus 2 would wrap to 1.
  EXPECT_EQ(c.total, ~std::uint64_t{0});
  EXPECT_EQ(c.band, FileClipBand::TooLarge);
}

TEST(FileBand, UnsafeNameMessagesCountTheNames) {
  // The leading space makes " lead" unsafe, while "ok.txt" must not be counted.
  const auto one = classify_file_clip(files_of({{"ok.txt", 1}, {" lead", 1}}), 25 * kMiB);
  EXPECT_EQ(one.unsafe_count, 1u);
  // rfind with position 0 can match at the very start only, so this is a prefix test. The prefix
  // includes the verb, which changes between one file and several.
  EXPECT_EQ(file_clip_unsafe_name_message(1).rfind("1 copied file has a name other devices", 0),
            0u);
  // A reserved name in capitals and a trailing dot count as two; "x" is fine.
  const auto two = classify_file_clip(files_of({{"COM1", 1}, {"dot.", 1}, {"x", 1}}), 25 * kMiB);
  EXPECT_EQ(two.unsafe_count, 2u);
  EXPECT_EQ(file_clip_unsafe_name_message(2).rfind("2 copied files have names other devices", 0),
            0u);
  EXPECT_NE(file_clip_unsafe_name_message(2).find("Rename and copy again"), std::string::npos);
}

TEST(FileBand, RejectMessages) {
  // The total of 10 is within the limit of 20, which shows that the count alone selects this
  // message.
  EXPECT_EQ(file_clip_reject_message(257, 10, 20),
            "257 files is more than the 256 files one clip can carry. Use File Send instead.");
  // The step from exact bytes to rounded megabytes: one byte below 1 MiB is printed in full, one
  // byte above is rounded up to 2.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {1'048'575, "1048575 bytes"}, {1'048'576, "1 MB"}, {1'048'577, "2 MB"}};
  for (const auto& [bytes, text] : sizes) {
    SCOPED_TRACE(text);
    // Three files are within the count limit, so the size message is used. The limit stays just
    // under 1 MiB to be printed in bytes.
    EXPECT_EQ(file_clip_reject_message(3, bytes, 1'048'575),
              std::string("This selection is ") + text +
                  ", over the 1048575 bytes a clip can carry at your current max clip size. "
                  "Raise \"Max clip size\" in Settings, or use File Send.");
  }
}

TEST(FileBand, BandInfoJsonKeepsItsKeyOrder) {
  const auto info = file_clip_band_info(files_of({{"con", 3}}), 25 * kMiB);
  const auto j = to_json(info);
  std::vector<std::string> keys;
  // Collected by iteration, because comparing two objects key by key would not show the order in
  // which they are written out.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"band", "count", "total", "auto_bytes", "hard_bytes",
                                            "message"}));
  EXPECT_EQ(j["band"], "unsafe_names");
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["message"], file_clip_unsafe_name_message(1));
  // An empty selection is no error for the window: it gets the automatic band and no message.
  const auto empty = to_json(file_clip_band_info({}, 25 * kMiB));
  EXPECT_EQ(empty["band"], "auto");
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["message"], "");
}

// Works with real files in a temporary directory, since a decision in the automatic band opens
// them.
class FileDecision : public ::testing::Test {
 protected:
  // Returns the listing as it is at this moment; a test that changes the file afterwards makes the
  // listing stale on purpose.
  ClipboardFile file(const std::string& name, const std::string& bytes) {
    tolvarine_test::write_file(dir_ / name, bytes);
    return {(dir_ / name).string(), name, bytes.size()};
  }
  TempDir dir_;
};

TEST_F(FileDecision, AutomaticReadsFilesInOrderAndLeavesOutVanishedOnes) {
  auto a = file("a.txt", "alpha");
  auto gone = file("b.png", "beta");
  // A thousand NUL bytes show that content is carried by length and not cut at the first zero.
  auto c = file("c.bin", std::string(1000, '\0'));
  // Removed after listing, so classification still counts the file and only the read finds it
  // missing.
  std::filesystem::remove(gone.path);
  const auto d = decide_file_clip({a, gone, c}, 25 * kMiB);
  const auto* auto_ = std::get_if<decision::Automatic>(&d);
  ASSERT_NE(auto_, nullptr);
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(auto_->files.size(), 2u);
  EXPECT_EQ(auto_->files[0].first.name, "a.txt");
  EXPECT_EQ(auto_->files[0].first.mime, "text/plain");
  EXPECT_EQ(auto_->files[0].first.size, 5u);
  EXPECT_EQ(std::string(auto_->files[0].second.begin(), auto_->files[0].second.end()), "alpha");
  EXPECT_EQ(auto_->files[1].first.name, "c.bin");
  EXPECT_EQ(auto_->files[1].second.size(), 1000u);
}

// Callers must be ready for an automatic decision with no files in it; it is not reported as a
// refusal or an error.
TEST_F(FileDecision, EverythingGoneIsAnEmptyAutomaticDecision) {
  auto a = file("a.txt", "alpha");
  std::filesystem::remove(a.path);
  const auto d = decide_file_clip({a}, 25 * kMiB);
  const auto* auto_ = std::get_if<decision::Automatic>(&d);
  ASSERT_NE(auto_, nullptr);
  EXPECT_TRUE(auto_->files.empty());
}

TEST_F(FileDecision, AFileThatGrewPastTheBandNeedsApproval) {
  // The selection was read when the file was small; it has grown since.
  auto a = file("a.bin", "x");
  // The listing still says 1 byte, so the selection is classed as automatic and the bounded read
  // is what stops it.
  tolvarine_test::write_file(dir_ / "a.bin", std::string(kAutoFileBytes + 10, 'g'));
  const auto d = decide_file_clip({a}, 200 * kMiB);
  const auto* n = std::get_if<decision::NeedsApproval>(&d);
  ASSERT_NE(n, nullptr);
  // 26,214,410, the file's size on disk, not the listed size or the number of bytes the budget
  // allowed.
  EXPECT_EQ(n->total, kAutoFileBytes + 10);
}

TEST_F(FileDecision, OtherBandsReadNothing) {
  struct Case {
    const char* what;
    std::vector<ClipboardFile> files;
    std::size_t index;
  };
  // Paths that do not exist: a decision that tried to read them would not get these answers.
  const Case cases[] = {
      {"approval", {{"/nonexistent/a", "a", kAutoFileBytes + 1}}, 1},
      {"too large", {{"/nonexistent/a", "a", 300 * kMiB}}, 2},
      {"unsafe", {{"/nonexistent/a", "nul", 1}}, 3},
  };
  // The index follows the variant's order: 0 automatic, 1 approval, 2 refused, 3 unsafe names.
  // Trying to read would skip the missing file and end in an empty automatic decision, index 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = decide_file_clip(c.files, 200 * kMiB);
    EXPECT_EQ(d.index(), c.index);
  }
  const auto refused = decide_file_clip({{"/nonexistent/a", "a", 300 * kMiB}}, 200 * kMiB);
  EXPECT_EQ(std::get<decision::Refused>(refused).total, 300 * kMiB);
  // The headroom depends on the name and its guessed type, so an entry with no path and size 0
  // gives the same 16 + 64 + 6 + 144 = 230 bytes.
  EXPECT_EQ(std::get<decision::Refused>(refused).hard_bytes,
            kFileClipCap - manifest_headroom({{"", "a", 0}}));
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
