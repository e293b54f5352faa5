// Packages made by GNU tar and by Python's tarfile (for the entries tar will not write), unpacked
// and installed over a folder that already holds an installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "update/package.hpp"

namespace tolvarine_core::update {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::run_program;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

// Both files carry the version in their text, so a test can tell which version stands in a folder
// by reading them.
void make_tree(const fs::path& root, const std::string& version) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share/tolvarine");
  write_file(root / "bin/tolvarine", "#!/bin/sh\necho " + version + "\n");
  // The execute bit has to be in the archive: unpack_package gives 0755 to a file with any execute
  // bit set and 0644 to the others.
  fs::permissions(root / "bin/tolvarine", fs::perms(0755));
  write_file(root / "share/tolvarine/NOTICE", "notice " + version);
}

// An archive Python writes: `entries` is Python code adding members to the open archive `t`.
fs::path python_archive(const fs::path& dir, const std::string& name, const std::string& entries,
                        const std::string& mode = "w:gz") {
  const fs::path out = dir / name;
  // `entries` becomes the body of the `with` block, so each of its lines must be indented by four
  // spaces and end in a newline. USTAR_FORMAT keeps pax extended headers out, which unpack_package
  // would refuse before reaching the entry under test.
  const std::string script =
      "import io, sys, tarfile\n"
      "def f(t, n, data=b'x', mode=0o644):\n"
      "    i = tarfile.TarInfo(n); i.size = len(data); i.mode = mode\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "with tarfile.open(sys.argv[1], '" +
      mode + "', format=tarfile.USTAR_FORMAT) as t:\n" + entries;
  const auto r = run_program({"python3", "-c", script, out.string()});
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a function that
  // returns a path cannot do.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

TEST(Package, UnpacksWhatTarWritesWithItsModes) {
  // The two formats differ in the magic field after its first five bytes, "ustar", which are the
  // ones unpack_package compares.
  for (const char* format : {"ustar", "gnu"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    make_tree(dir / "src", "1.0.0");
    const fs::path archive = dir / "p.tar.gz";
    const auto r = run_program({"tar", std::string("--format=") + format, "-czf", archive.string(),
                                "-C", (dir / "src").string(), "."});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::create_directories(dir / "out");
    const auto files = unpack_package(archive, dir / "out");
    ASSERT_TRUE(files) << files.error();
    // The result is in archive order, which is the order tar walked the folder in, so it is sorted
    // before the comparison.
    std::vector<std::string> sorted = *files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"bin/tolvarine", "share/tolvarine/NOTICE"}));
    EXPECT_EQ(read_file(dir / "out/bin/tolvarine"), "#!/bin/sh\necho 1.0.0\n");
    EXPECT_EQ(fs::status(dir / "out/bin/tolvarine").permissions() & fs::perms::all,
              fs::perms(0755));
    // The mode is set with fchmod after creation, so the umask of the test run does not show here.
    EXPECT_EQ(fs::status(dir / "out/share/tolvarine/NOTICE").permissions() & fs::perms::all,
              fs::perms(0644));
  }
}

TEST(Package, RefusesEntriesThatLeaveTheFolderOrAreNoPlainFiles) {
  TempDir dir;
  write_file(dir / "garbage", std::string(2048, 'g'));
  // The gzip layer of this file is sound and its content is not: the first 512 bytes inflate, then
  // the checksum field holds letters instead of octal digits. `-k` keeps the plain file, which the
  // last row uses.
  const auto gz_of_garbage = [&] {
    const auto r = run_program({"gzip", "-k", (dir / "garbage").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir / "garbage.gz";
  }();
  // The archives are built while this table is initialised, all in one folder, so each row needs a
  // file name of its own.
  struct Row {
    const char* what;
    fs::path archive;
  } rows[] = {
      {"a name with ..", python_archive(dir.path(), "up.tgz", "    f(t, 'bin/../../evil')\n")},
      {"an absolute name", python_archive(dir.path(), "abs.tgz", "    f(t, '/tmp/evil')\n")},
      {"a symbolic link",
       python_archive(dir.path(), "sym.tgz",
                      "    i = tarfile.TarInfo('bin/tolvarine'); i.type = tarfile.SYMTYPE\n"
                      "    i.linkname = '/bin/sh'; t.addfile(i)\n")},
      {"a hard link", python_archive(dir.path(), "hard.tgz",
                                     "    f(t, 'a')\n"
                                     "    i = tarfile.TarInfo('b'); i.type = tarfile.LNKTYPE\n"
                                     "    i.linkname = 'a'; t.addfile(i)\n")},
      {"a device",
       python_archive(dir.path(), "dev.tgz",
                      "    i = tarfile.TarInfo('null'); i.type = tarfile.CHRTYPE; t.addfile(i)\n")},
      {"the same name twice",
       python_archive(dir.path(), "twice.tgz", "    f(t, 'a')\n    f(t, 'a')\n")},
      {"an uncompressed archive", python_archive(dir.path(), "plain.tar", "    f(t, 'a')\n", "w")},
      {"gzip of something that is no archive", gz_of_garbage},
      {"no gzip at all", dir / "garbage"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A refusal can come after earlier entries were written: in the hard link row "a" is already
    // unpacked when "b" is refused. A new folder for each row keeps such leftovers from making the
    // next row fail.
    TempDir out;
    const auto files = unpack_package(row.archive, out.path());
    ASSERT_FALSE(files);
    // The kind of error shows which check refused the entry. Without the check for repeated names,
    // the second "a" would still fail, but on O_EXCL and as an Io error.
    EXPECT_EQ(files.error().code(), Case::Update) << files.error();
    EXPECT_EQ(files.error().kind(), ErrorKind::Internal);
    EXPECT_FALSE(fs::exists(dir / "evil"));
    // Joining a folder with an absolute path gives the absolute path alone in std::filesystem, so
    // an unchecked "/tmp/evil" would land exactly here.
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST(Package, RefusesMoreBytesThanItsCapAndAnEarlyEnd) {
  TempDir dir;
  const fs::path big = python_archive(dir.path(), "big.tgz", "    f(t, 'a', b'x' * 5000)\n");
  TempDir out;
  // The cap is inclusive: 5000 bytes pass a cap of 5000 and fail one of 4999. Both calls can share
  // `out` because the total is checked before the file is created; a leftover "a" would make the
  // second call fail on O_EXCL.
  EXPECT_FALSE(unpack_package(big, out.path(), UnpackLimits{.max_bytes = 4999}));
  EXPECT_TRUE(unpack_package(big, out.path(), UnpackLimits{.max_bytes = 5000}));

  std::string bytes = read_file(big);
  // Half of the compressed bytes leaves the gzip stream without its end, so the reader meets the
  // end of the file while it still has output to fill.
  write_file(dir / "short.tgz", bytes.substr(0, bytes.size() / 2));
  TempDir out2;
  const auto cut = unpack_package(dir / "short.tgz", out2.path());
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text().find("ends early"), std::string::npos) << cut.error();
}

TEST(Package, AnInstallThatFailsHalfWayPutsBackEveryFile) {
  TempDir dir;
  const fs::path install = dir / "prefix";
  make_tree(install, "1.0.0");
  make_tree(dir / "tree", "2.0.0");
  fs::create_directories(dir / "tree/share/new");
  write_file(dir / "tree/share/new/file", "new");
  // A folder stands where the package has a file: its rename fails after the others.
  fs::create_directories(install / "share/blocked/inside");
  // link() refuses a folder with an error other than ENOENT, so install_tree stops at this entry
  // while keeping the old version, before it tries the rename.
  write_file(dir / "tree/share/blocked", "a file now");
  fs::create_directories(dir / "backup");
  // The order matters: the blocked entry comes last, so two replaced files and one new file are
  // already in place and have to be undone.
  const std::vector<std::string> files = {"bin/tolvarine", "share/tolvarine/NOTICE",
                                          "share/new/file", "share/blocked"};
  const auto done = install_tree(dir / "tree", files, install, dir / "backup");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), Case::Io) << done.error();
  EXPECT_EQ(read_file(install / "bin/tolvarine"), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(read_file(install / "share/tolvarine/NOTICE"), "notice 1.0.0");
  // This file had no earlier version, so the rollback unlinks it instead of renaming a backup over
  // it. The folder share/new, made for it, stays behind.
  EXPECT_FALSE(fs::exists(install / "share/new/file"));
  EXPECT_TRUE(fs::is_directory(install / "share/blocked/inside"));

  fs::remove_all(install / "share/blocked");
  fs::remove(dir / "tree/share/blocked");
  // install_tree names its links "0", "1" and so on, and link() fails on a name that exists, so
  // the second run starts with an empty folder.
  fs::remove_all(dir / "backup");
  fs::create_directories(dir / "backup");
  // The first run moved these files out of the tree and its rollback replaced them with the old
  // ones, so the tree has to be filled again.
  make_tree(dir / "tree", "2.0.0");
  ASSERT_TRUE(install_tree(dir / "tree", {"bin/tolvarine", "share/tolvarine/NOTICE"}, install,
                           dir / "backup"));
  EXPECT_EQ(read_file(install / "bin/tolvarine"), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(read_file(install / "share/tolvarine/NOTICE"), "notice 2.0.0");
}

}  // namespace
}  // namespace tolvarine_core::update
