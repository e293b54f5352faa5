// File digests against b3sum on real files: those read into a buffer, those hashed through a
// mapping, and files that change while they are hashed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "base/mapped_file.hpp"
#include "foldersync/scan.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::foldersync {
namespace {

constexpr const char* kB3sumTool = "/usr/bin/b3sum";
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string random_content(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string bytes(len, '\0');
  for (std::size_t i = 0; i < len; i += 8) {
    const std::uint64_t r = gen();
    for (std::size_t k = 0; k < 8 && i + k < len; ++k)
      bytes[i + k] = static_cast<char>(r >> (8 * k));
  }
  return bytes;
}

std::string b3sum_of(const std::filesystem::path& file) {
  const auto run = tolvarine_test::run_program({kB3sumTool, "--no-names", file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, 64);
}

TEST(FolderSyncHashFile, MatchesB3sumAroundChunkPageAndMappingBoundaries) {
  if (!tolvarine_test::have_program(kB3sumTool)) GTEST_SKIP() << "b3sum not installed";
  tolvarine_test::TempDir dir;
  const std::size_t sizes[] = {0,
                               1,
                               1024,
                               65536 + 1,
                               kMiB - 1,  // the last size read into a buffer
                               kMiB,      // the first hashed through a mapping
                               kMiB + 1,
                               kMiB + 4095,
                               kMiB + 4096 + 1024 + 1,
                               3 * kMiB + 12345,
                               static_cast<std::size_t>(base::kMappedWindow) + 1};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto file = dir / "f.bin";
    tolvarine_test::write_file(file, random_content(size, size));
    const auto digest = hash_file(file);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(to_hex(*digest), b3sum_of(file));
  }
}

// The stop check, asked between megabytes, changes the file the first time. Whatever the
// change, the digest is that of the file as it is afterwards, never a crash.
TEST(FolderSyncHashFile, FileCutOrGrownWhileHashedGivesTheDigestOfWhatItHolds) {
  if (!tolvarine_test::have_program(kB3sumTool)) GTEST_SKIP() << "b3sum not installed";
  tolvarine_test::TempDir dir;
  const std::size_t size = 4 * kMiB + 100;
  struct Case {
    const char* name;
    std::size_t cut_to;  // or, when larger than the file, grown to
  };
  const Case cases[] = {
      {"emptied", 0},
      {"cut below what was hashed", kMiB / 2},
      {"cut inside the next megabyte", kMiB + kMiB / 2 + 7},
      {"cut inside the last page", size - 1},
      {"grown", size + 100 * 1024 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "f.bin";
    const std::string before = random_content(size, 7);
    tolvarine_test::write_file(file, before);
    int changes = 0;
    const auto change = [&] {
      if (changes++ > 0) return false;
      if (c.cut_to <= before.size()) {
        EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.cut_to)), 0);
      } else {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << random_content(c.cut_to - before.size(), 8);
        EXPECT_TRUE(out.flush());
      }
      return false;
    };
    const auto digest = hash_file(file, change);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(to_hex(*digest), b3sum_of(file));
  }
}

}  // namespace
}  // namespace tolvarine_core::foldersync
