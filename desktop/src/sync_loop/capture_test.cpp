/*
 * Checks which copied files may be captured, how an image's signature depends on shape and pixels,
 * and how a suppressed copy is stored and handed back. The file test builds a real directory tree,
 * since one of its paths runs through a symbolic link; the other two work on bytes in memory and
 * share nothing with it.
 */
#include "sync_loop/capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

using platform::ClipboardFile;
namespace fs = std::filesystem;

TEST(CaptureCandidates, FilesOfTheMaterializedFolderAreNotCandidates) {
  tolvarine_test::TempDir root;
  const fs::path mat = root / "materialized";
  const fs::path sibling = root / "materialized2";
  const fs::path other = root / "elsewhere";
  for (const auto& d : {mat, sibling, other}) fs::create_directories(d);
  for (const auto& f : {mat / "got.txt", sibling / "mine.txt", other / "mine.txt"})
    tolvarine_test::write_file(f, "x");
  fs::create_directory_symlink(mat, root / "link");

  // Name and size are the same for every entry, so only the path can decide a case.
  const auto file = [](const fs::path& p) { return ClipboardFile{p.string(), "n", 1}; };
  struct Case {
    const char* what;
    std::vector<ClipboardFile> files;
    std::optional<fs::path> dir;
    bool kept;
  };
  // One file inside the folder drops the whole list: the case with two files expects an empty
  // result, not the outside file alone.
  const Case cases[] = {
      {"no materialized folder", {file(mat / "got.txt")}, std::nullopt, true},
      {"inside", {file(mat / "got.txt")}, mat, false},
      {"one of several inside", {file(other / "mine.txt"), file(mat / "got.txt")}, mat, false},
      {"a sibling whose name starts the same", {file(sibling / "mine.txt")}, mat, true},
      {"elsewhere", {file(other / "mine.txt")}, mat, true},
      {"through a link to the folder", {file(root / "link" / "got.txt")}, mat, false},
      {"through dot-dot", {file(other / ".." / "materialized" / "got.txt")}, mat, false},
      {"folder written with a trailing slash",
       {file(mat / "got.txt")},
       fs::path(mat.string() + "/"),
       false},
      // A file that no longer exists is judged by its path as written.
      {"a vanished file inside", {file(mat / "gone.txt")}, mat, false},
      {"the folder itself", {file(mat)}, mat, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = capture_candidates(c.files, c.dir);
    EXPECT_EQ(out, c.kept ? c.files : std::vector<ClipboardFile>{});
  }
}

TEST(ImageSig, TellsShapesApartThatShareTheirBytes) {
  // 2 x 3 and 3 x 2 pixels both take 24 bytes at four per pixel, so the signature must mix in the
  // dimensions to differ.
  const std::string rgba(2 * 3 * 4, '\x7f');
  EXPECT_EQ(*image_sig(2, 3, rgba), *image_sig(2, 3, rgba));
  EXPECT_NE(*image_sig(2, 3, rgba), *image_sig(3, 2, rgba));
  std::string changed = rgba;
  // Only the last byte changes, which a signature that skipped the tail would miss.
  changed.back() = '\x80';
  EXPECT_NE(*image_sig(2, 3, rgba), *image_sig(2, 3, changed));
}

TEST(SuppressedCopy, HoldsTheLatestAndIsTakenOnce) {
  Shared shared;
  const std::string a = "first", b = "second";
  suppress_local_copy(shared, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
  // No take happens in between, so the second call must replace the first rather than queue behind
  // it.
  suppress_local_copy(shared, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  const auto taken = take_suppressed_copy(shared);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::string(taken->begin(), taken->end()), "second");
  EXPECT_FALSE(take_suppressed_copy(shared));
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
