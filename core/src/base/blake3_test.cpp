/*
 * Checks the hasher against two sources: a fixed table of digests, which needs nothing installed,
 * and the b3sum program, whose tests are skipped when it is absent. Expected output is obtained
 * once per input, then compared on each compression path the CPU has, because the paths must agree
 * byte for byte. The path in use is state of the whole process, so the tests switch it through one
 * helper that puts the best one back. Inputs are built from fixed formulas or seeds, so a failure
 * repeats, and scoped traces name the path, length and split that failed.
 */
#include "base/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/internal/blake3_impl.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::base {
namespace {

using internal::Blake3Path;

constexpr const char* kB3sum = "/usr/bin/b3sum";

// The published vectors' input: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t len) {
  // The period 251 does not divide the 1024-byte chunk, so neighbouring chunks differ: byte 1024
  // is 1024 % 251 = 20, where byte 0 is 0. With a period of 256 every whole chunk would hold the
  // same bytes.
  std::vector<std::uint8_t> bytes(len);
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint64_t seed) {
  // The standard fixes the sequence of this generator for a given seed, so each run hashes the
  // same bytes. Only the low 8 bits of each 64-bit number are kept.
  std::mt19937_64 gen(seed);
  std::vector<std::uint8_t> bytes(len);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes; a byte never needs more than two
  // digits.
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string xof_hex(const Blake3Hasher& hasher, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  hasher.finalize_xof(out);
  return hex(out);
}

// `b3sum --no-names` over stdin (or a file), with `length` output bytes; empty on failure.
std::string b3sum(const std::vector<std::uint8_t>& input, std::size_t length = 32,
                  const std::string& file = {}) {
  // Without a file argument b3sum reads its standard input, which is why the input is passed to
  // the program only when no file is named.
  std::vector<std::string> argv = {kB3sum, "--no-names", "--length", std::to_string(length)};
  if (!file.empty()) argv.push_back(file);
  const auto run = tolvarine_test::run_program(
      argv, file.empty() ? std::string(input.begin(), input.end()) : std::string());
  // The output must be two hex digits per byte and one newline, so 131 bytes give 263 characters;
  // anything else counts as a failure. A fatal assertion cannot be used in a function that returns
  // a value, so the failure is recorded here and callers stop on the empty string.
  if (run.exit_code != 0 || run.out.size() != 2 * length + 1) {
    ADD_FAILURE() << "b3sum failed: " << run.err;
    return {};
  }
  return run.out.substr(0, 2 * length);
}

// Runs `check` once per compression path this CPU has, portable first; the best path is
// restored afterwards so that later tests run on it.
template <class F>
void on_every_path(F check) {
  for (Blake3Path path : internal::blake3_paths()) {
    SCOPED_TRACE(internal::blake3_path_name(path));
    ASSERT_TRUE(internal::blake3_use_path(path));
    EXPECT_EQ(blake3_implementation(), internal::blake3_path_name(path));
    check();
  }
  // The list runs from the narrowest path to the widest, so its last entry is the one chosen at
  // start. The test of that choice compares against the path in use and would fail if another
  // stayed set.
  internal::blake3_use_path(internal::blake3_paths().back());
}

std::string pieces_hex(std::span<const std::uint8_t> input, const std::vector<std::size_t>& sizes) {
  Blake3Hasher hasher;
  std::size_t at = 0;
  // The sizes are used in a cycle and the last piece is cut to what is left: {1024, 65536} over
  // 8193 bytes feeds 1024 and then 7169. The list must hold at least one size above zero, or the
  // loop would not end. An empty input makes no update call at all.
  for (std::size_t i = 0; at < input.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], input.size() - at);
    hasher.update(input.subspan(at, n));
    at += n;
  }
  return hex(hasher.finalize());
}

// Tests below pick entries of the table by position (1, 6 and 7) and rely on their lengths, so new
// entries belong at the end.
struct KnownAnswer {
  std::size_t len;
  const char* digest;
};

// From /usr/bin/b3sum 1.2.0 (`b3sum --no-names`) over pattern(len).
const KnownAnswer kKnown[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, KnownAnswersOnEveryPath) {
  // Each length goes through the free function, the hasher's digest and a 32-byte extended output;
  // all three must agree, as the digest is the start of the output stream.
  on_every_path([] {
    for (const auto& known : kKnown) {
      SCOPED_TRACE(known.len);
      const auto input = pattern(known.len);
      EXPECT_EQ(hex(blake3(input)), known.digest);
      Blake3Hasher hasher;
      hasher.update(input);
      EXPECT_EQ(hex(hasher.finalize()), known.digest);
      EXPECT_EQ(xof_hex(hasher, 32), known.digest);
    }
  });
}

// The widest kernel the CPU runs is the one chosen at start, and every narrower one stays
// reachable, so that the tests below check each of them.
TEST(Blake3, ChoosesTheWidestPathTheCpuHas) {
  // Built in the order the implementation must list its paths, narrowest first, since the vectors
  // are compared element by element. On a CPU with AVX2 but no AVX-512 that is portable, sse4.1,
  // avx2; on other architectures it is portable alone.
  std::vector<std::string_view> expected = {"portable"};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) expected.push_back("sse4.1");
  if (__builtin_cpu_supports("avx2")) expected.push_back("avx2");
  if (__builtin_cpu_supports("avx512f")) expected.push_back("avx512");
#endif
  std::vector<std::string_view> names;
  for (Blake3Path path : internal::blake3_paths())
    names.push_back(internal::blake3_path_name(path));
  EXPECT_EQ(names, expected);
  EXPECT_EQ(blake3_implementation(), expected.back());
}

TEST(Blake3, EveryVectorLengthMatchesB3sumWithExtendedOutput) {
  if (!tolvarine_test::have_program(kB3sum)) GTEST_SKIP() << "b3sum not installed";
  const std::size_t lengths[] = {0,    1,    1023, 1024,  1025,  2048,  2049, 3072,
                                 3073, 4096, 4097, 5120,  5121,  6144,  6145, 7168,
                                 7169, 8192, 8193, 16384, 31744, 102400};
  for (std::size_t len : lengths) {
    SCOPED_TRACE(len);
    const auto input = pattern(len);
    // Output block boundaries: 131 bytes reach into the third 64-byte block.
    const std::string expected = b3sum(input, 131);
    ASSERT_FALSE(expected.empty());
    // b3sum has already run once for this length, outside the loop over paths. A shorter extended
    // output is a prefix of a longer one, so the 131 bytes serve every n: 65 bytes are the first
    // 130 hex digits and take one byte from the second output block.
    on_every_path([&] {
      Blake3Hasher hasher;
      hasher.update(input);
      EXPECT_EQ(hex(hasher.finalize()), expected.substr(0, 64));
      for (std::size_t n : {1, 63, 64, 65, 128, 131}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(xof_hex(hasher, n), expected.substr(0, 2 * n));
      }
    });
  }
}

TEST(Blake3, AnySplitOfTheInputGivesTheSameDigest) {
  // Lengths that end mid-chunk and on a chunk boundary, past one 64-chunk batch.
  const KnownAnswer inputs[] = {kKnown[6], kKnown[7]};
  const std::vector<std::vector<std::size_t>> splits = {{1},           {63},
                                                        {64},          {65},
                                                        {1023},        {1024},
                                                        {1025},        {4097},
                                                        {65536},       {0, 1024, 7, 2048, 1},
                                                        {1024, 65536}, {3 * 1024, 5 * 1024 + 1}};
  on_every_path([&] {
    for (const auto& known : inputs) {
      SCOPED_TRACE(known.len);
      const auto input = pattern(known.len);
      for (const auto& sizes : splits) {
        SCOPED_TRACE(testing::PrintToString(sizes));
        EXPECT_EQ(pieces_hex(input, sizes), known.digest);
      }
      // Even seeds give pieces of up to 300 bytes, mostly smaller than a chunk, and odd seeds
      // pieces of up to 9000, which can span several chunks. Zero is a possible size in both.
      for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 gen(seed);
        std::uniform_int_distribution<std::size_t> size(0, seed % 2 == 0 ? 300 : 9000);
        std::vector<std::size_t> sizes(64);
        for (auto& s : sizes) s = size(gen);
        sizes.push_back(1);  // never a cycle of empty pieces only
        EXPECT_EQ(pieces_hex(input, sizes), known.digest);
      }
    }
  });
}

TEST(Blake3, FinalizeLeavesTheHasherGoingOn) {
  const auto input = pattern(kKnown[7].len);
  on_every_path([&] {
    // Stops inside a chunk, on chunk boundaries, and right after a whole batch of chunks.
    for (std::size_t stop : {0, 1, 1024, 2048, 3072, 65536, 66560}) {
      SCOPED_TRACE(stop);
      const auto head = std::span(input).first(stop);
      Blake3Hasher hasher;
      // Finalizing twice must give the same digest, and feeding the rest must then give the digest
      // of the whole input, so finalize may not change the state. After reset one zero byte must
      // hash as entry 1 of the table, which shows that nothing of the earlier input is left.
      hasher.update(head);
      const std::string first = hex(hasher.finalize());
      EXPECT_EQ(first, hex(blake3(head)));
      EXPECT_EQ(hex(hasher.finalize()), first);
      hasher.update(std::span(input).subspan(stop));
      EXPECT_EQ(hex(hasher.finalize()), kKnown[7].digest);
      hasher.reset();
      hasher.update(std::span(input).first(1));
      EXPECT_EQ(hex(hasher.finalize()), kKnown[1].digest);
    }
  });
}

TEST(Blake3, MegabytesOfRandomFileMatchB3sum) {
  if (!tolvarine_test::have_program(kB3sum)) GTEST_SKIP() << "b3sum not installed";
  // 3 MiB and 12345 bytes make 3084 whole chunks and a last one of 57 bytes, so the input ends
  // inside a chunk.
  const auto input = random_bytes((std::size_t{3} << 20) + 12345, 20260101);
  tolvarine_test::TempDir dir;
  const auto file = dir / "random.bin";
  tolvarine_test::write_file(file, std::string(input.begin(), input.end()));
  const std::string expected = b3sum({}, 32, file.string());
  ASSERT_FALSE(expected.empty());
  on_every_path([&] {
    EXPECT_EQ(hex(blake3(input)), expected);
    // The folder scan's pattern: 64 KiB reads.
    EXPECT_EQ(pieces_hex(input, {65536}), expected);
    // Long updates (a mapped file) in 512-chunk passes, also from where no pass would start.
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{
             {std::size_t{1} << 20}, {1025, std::size_t{1} << 20}, {7 * 1024, 513 * 1024}}) {
      SCOPED_TRACE(testing::PrintToString(sizes));
      // The split {1025, 1 MiB} starts its long update one byte into the second chunk, and {7 *
      // 1024, 513 * 1024} starts it at chunk 7, on a chunk boundary but not on a multiple of a
      // large power of two.
      EXPECT_EQ(pieces_hex(input, sizes), expected);
    }
  });
}

}  // namespace
}  // namespace tolvarine_core::base
