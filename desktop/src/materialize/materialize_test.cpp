/*
 * Runs the materializer against throwaway home directories and checks what ends up on disk: names,
 * contents, permission bits and which entries a sweep removes. Expected failures are compared as
 * whole error values, so the exact sentences are pinned here too. The homes include an absent one
 * and one where a plain file blocks the folder's path, since both must lead to the same refusal to
 * write an image.
 */
#include "materialize/materialize.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::materialize {
namespace {

using tolvarine_core::Error;
using tolvarine_core::error::IoKind;
using tolvarine_test::TempDir;
namespace fs = std::filesystem;

Error platform_error(std::string text) {
  return Error(tolvarine_core::Case::Platform, std::move(text));
}

// lstat reads the entry itself, so a symbolic link would report its own mode and not its target's.
// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Materialize, FolderIsPrivateEvenWhenItExisted) {
  TempDir home;
  const fs::path folder = home / "tolvarine" / "materialized";
  fs::create_directories(folder);
  // chmod ignores the umask, so the folder really starts open to others, and the 0700 seen below
  // can only come from tightening a folder that already existed.
  chmod(folder.c_str(), 0755);
  Materializer m(home.path());
  ASSERT_EQ(m.dir(), folder);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(Materialize, WritesPrivateFilesUnderSafeFreeNames) {
  TempDir home;
  Materializer m(home.path());
  const std::string a = "alpha", b = "beta";
  // Both names come down to report.pdf: the first loses its "../evil/" part, so the second finds
  // the name taken and gets " (1)".
  const NamedBytes set[] = {{"../evil/report.pdf", a}, {"report.pdf", b}};
  const auto paths = m.materialize(set);
  ASSERT_TRUE(paths) << paths.error();
  const fs::path folder = *m.dir();
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0], folder / "report.pdf");
  EXPECT_EQ((*paths)[1], folder / "report (1).pdf");
  EXPECT_EQ(tolvarine_test::read_file((*paths)[0]), a);
  EXPECT_EQ(tolvarine_test::read_file((*paths)[1]), b);
  EXPECT_EQ(mode_of((*paths)[0]), 0600u);

  const auto first = m.materialize_png("png-1");
  const auto second = m.materialize_png("png-2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, folder / "Tolvarine Screenshot.png");
  EXPECT_EQ(*second, folder / "Tolvarine Screenshot (1).png");
  EXPECT_EQ(mode_of(*second), 0600u);

  // An empty set is a success with no paths, not an error.
  const auto none = m.materialize({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Materialize, UnsafeNameStopsTheSetAndKeepsWhatWasWritten) {
  TempDir home;
  Materializer m(home.path());
  // The stem of COM1.txt is a reserved name, so the set stops at its second entry: fine.txt is
  // already on disk and stays there, and never.txt is not reached.
  const NamedBytes set[] = {{"fine.txt", "1"}, {"COM1.txt", "2"}, {"never.txt", "3"}};
  const auto r = m.materialize(set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform_error("a file in this clip has an unsafe name"));
  EXPECT_TRUE(fs::exists(*m.dir() / "fine.txt"));
  EXPECT_FALSE(fs::exists(*m.dir() / "never.txt"));
}

TEST(Materialize, NoDataDirectory) {
  Materializer m(std::nullopt);
  EXPECT_EQ(m.dir(), std::nullopt);
  // Without a data directory even an empty set is an error, though the same call succeeds when
  // there is a folder.
  EXPECT_EQ(m.materialize({}).error(), platform_error("No place to write files on this system."));
  EXPECT_EQ(m.materialize_png("x").error(),
            platform_error("No place to write the image on this system."));
  EXPECT_EQ(m.sweep(kSweepAge, std::chrono::system_clock::now()), 0u);
}

TEST(Materialize, UnpreparableFolderIsAnError) {
  TempDir home;
  tolvarine_test::write_file(home / "tolvarine", "a file where the folder should be");
  Materializer m(home.path());
  EXPECT_EQ(m.dir(), std::nullopt);
  // A folder that cannot be prepared is no place to write, as when there is no data directory.
  EXPECT_EQ(m.materialize_png("x").error(),
            platform_error("No place to write the image on this system."));
}

TEST(Materialize, PrivateDirSaysWhichStepFailed) {
  TempDir home;
  tolvarine_test::write_file(home / "file", "x");
  // The folder under a file, and deeper: the error names the component that could not be made.
  const std::pair<fs::path, fs::path> cases[] = {{home / "file" / "sub", home / "file"},
                                                 {home / "file" / "a" / "b", home / "file" / "a"}};
  for (const auto& [dir, named] : cases) {
    SCOPED_TRACE(dir);
    const auto r = create_private_dir(dir);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io(IoKind::NotADirectory)) << r.error();
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the colon may vary.
    EXPECT_EQ(r.error().text().rfind("create " + named.string() + ": ", 0), 0u) << r.error();
  }
}

TEST(Materialize, SweepRemovesOnlyOldRegularFiles) {
  TempDir home;
  Materializer m(home.path());
  const fs::path folder = *m.dir();
  const auto now = std::chrono::system_clock::now();
  // utimensat wants whole seconds and the remaining nanoseconds apart, hence the division and the
  // remainder. Access and modification time get the same value. AT_SYMLINK_NOFOLLOW ages the link
  // itself; following it would fail, because its target does not exist.
  const auto age = [&](const fs::path& p, int seconds) {
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (now - std::chrono::seconds(seconds)).time_since_epoch())
                       .count();
    const timespec ts[2] = {{t / 1'000'000'000, t % 1'000'000'000},
                            {t / 1'000'000'000, t % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  tolvarine_test::write_file(folder / "old", "x");
  tolvarine_test::write_file(folder / "young", "x");
  fs::create_directory(folder / "dir");
  ASSERT_EQ(symlink("/nonexistent", (folder / "link").c_str()), 0);
  // The two files lie one second either side of 900, so only the first is past the limit. The
  // directory and the link are far older, so only their type can keep them.
  age(folder / "old", 901);
  age(folder / "young", 899);
  age(folder / "dir", 5000);
  age(folder / "link", 5000);
  // An age before the epoch has no cut-off.
  EXPECT_EQ(m.sweep(std::chrono::seconds::max(), now), 0u);
  EXPECT_TRUE(fs::exists(folder / "old"));
  EXPECT_EQ(m.sweep(kSweepAge, now), 1u);
  EXPECT_FALSE(fs::exists(folder / "old"));
  EXPECT_TRUE(fs::exists(folder / "young"));
  EXPECT_TRUE(fs::exists(folder / "dir"));
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
}

TEST(Materialize, KeepClipsLocalToleratesAnyFolder) {
  TempDir dir;
  tolvarine_test::write_file(dir / "a.tvr", "x");
  // An existing folder and a missing one must both be tolerated; the check is that the clip
  // survives.
  keep_clips_local(dir.path());
  keep_clips_local(dir / "missing");
  EXPECT_TRUE(fs::exists(dir / "a.tvr"));
}

}  // namespace
}  // namespace tolvarine_desktop::materialize
