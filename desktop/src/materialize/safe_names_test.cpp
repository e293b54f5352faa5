/*
 * Drives the name filter with a table of names and the numbering with real files in temporary
 * folders. Results are compared with complete expected names, so both the choice of number and its
 * place before the extension are checked.
 */
#include "materialize/safe_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::materialize {
namespace {

using tolvarine_test::TempDir;

TEST(SafeBasename, AcceptsOrRefuses) {
  struct Case {
    std::string name;
    std::optional<std::string> safe;
  };
  // The accepted names near the reserved ones ("con1.txt", "console", "com10") show that the whole
  // stem must match, not its beginning. The entry built with a length of 4 keeps its NUL byte,
  // where a plain literal would end at it.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../x", "x"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {" lead", std::nullopt},
      {"trail ", std::nullopt},
      {"\xC2\xA0nbsp", std::nullopt},
      {"ideo\xE3\x80\x80", std::nullopt},
      {"dot.", std::nullopt},
      {"a:b", std::nullopt},
      {"new\nline", std::nullopt},
      {std::string("nu\0l", 4), std::nullopt},
      {"del\x7f", std::nullopt},
      {"con", std::nullopt},
      {"CON.txt", std::nullopt},
      {"COM1", std::nullopt},
      {"Aux.tar.gz", std::nullopt},
      {"lpt9.doc", std::nullopt},
      {"con1.txt", "con1.txt"},
      {"console", "console"},
      {"com10", "com10"},
      {".bashrc", ".bashrc"},
      {"caf\xC3\xA9 (1).txt", "caf\xC3\xA9 (1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_basename(c.name), c.safe);
  }
}

TEST(NonCollidingPath, NumbersTakenNames) {
  TempDir dir;
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"notes"}, "notes", "notes (1)"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the files of one case from taking names in the next.
    const auto folder = dir / std::to_string(i++);
    std::filesystem::create_directory(folder);
    for (const auto& e : c.existing) tolvarine_test::write_file(folder / e, "x");
    EXPECT_EQ(non_colliding_path(folder, c.name), folder / c.answer);
  }
}

TEST(NonCollidingPath, DanglingLinkCountsAsTaken) {
  TempDir dir;
  // The target does not exist, so a check that followed links would call this name free and expect
  // a file to be created through the link.
  ASSERT_EQ(symlink("/nonexistent/target", (dir / "report.pdf").c_str()), 0);
  EXPECT_EQ(non_colliding_path(dir.path(), "report.pdf"), dir / "report (1).pdf");
}

TEST(NonCollidingPath, AllNumbersTakenGivesThePlainName) {
  TempDir dir;
  tolvarine_test::write_file(dir / "r.txt", "");
  // With the plain name and all 9999 numbers taken there is nothing left to offer. Freeing the
  // last number below then shows that the upper bound itself is tried.
  for (int n = 1; n <= kMaxCollisionNumber; ++n)
    tolvarine_test::write_file(dir / ("r (" + std::to_string(n) + ").txt"), "");
  EXPECT_EQ(non_colliding_path(dir.path(), "r.txt"), dir / "r.txt");
  std::filesystem::remove(dir / "r (9999).txt");
  EXPECT_EQ(non_colliding_path(dir.path(), "r.txt"), dir / "r (9999).txt");
}

}  // namespace
}  // namespace tolvarine_desktop::materialize
