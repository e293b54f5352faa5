// Manifests of real files against sha256sum and b3sum, cut where the send loop cuts them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/hex.hpp"
#include "filesend/chunks.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;

// sha256sum and b3sum print the digest, spaces, then the name, so cutting at the first space
// leaves the digest. A line without a space comes back whole, because find then gives npos.
std::string first_word(const std::string& line) {
  return line.substr(0, line.find(' '));
}

TEST(BuildManifest, HashesTheWholeAndEachChunkAsTheToolsDo) {
  for (const char* tool : {"sha256sum", "b3sum", "split"}) {
    if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  tolvarine_test::TempDir dir;
  const NoncePrefix prefix = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // The sizes sit on the chunk boundaries: they should give one empty chunk, one full chunk, a
  // full chunk plus one byte, and two full chunks plus 77 bytes.
  for (const std::uint64_t size :
       {std::uint64_t{0}, std::uint64_t{kChunkSize}, std::uint64_t{kChunkSize + 1},
        std::uint64_t{2 * kChunkSize + 77}}) {
    SCOPED_TRACE(size);
    const fs::path file = dir.path() / ("f" + std::to_string(size) + ".bin");
    {
      // The inner scope closes the stream, so the bytes are flushed before build_manifest and the
      // tools read the file.
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7919) >> 3));
    }
    auto m = build_manifest(file, prefix);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->size, size);
    EXPECT_EQ(m->filename, file.filename().string());
    EXPECT_EQ(m->mime, "application/octet-stream");
    EXPECT_EQ(m->nonce_prefix, prefix);
    const auto sha = tolvarine_test::run_program({"sha256sum", file.string()});
    EXPECT_EQ(base::hex_encode(m->plaintext_hash), first_word(sha.out));

    // The tools' view of the chunks: split cuts at the chunk size; an empty file is one empty
    // chunk.
    const fs::path parts = dir.path() / ("parts" + std::to_string(size));
    fs::create_directories(parts);
    // Three-digit numeric suffixes (c000, c001, ...) make the later c* glob list the pieces in
    // file order. For an empty file split writes no piece, which is why the shell command has an
    // else branch.
    const auto cut =
        tolvarine_test::run_program({"split", "-b", std::to_string(kChunkSize), "-d", "-a", "3",
                                     file.string(), (parts / "c").string()});
    ASSERT_EQ(cut.exit_code, 0) << cut.err;
    // The word "sums" fills $0, so the directory arrives as $1 and needs no quoting inside the
    // script.
    const auto sums = tolvarine_test::run_program(
        {"bash", "-c", "cd \"$1\" && if ls | grep -q .; then b3sum c*; else b3sum /dev/null; fi",
         "sums", parts.string()});
    ASSERT_EQ(sums.exit_code, 0) << sums.err;
    std::string expected;
    ASSERT_TRUE(m->chunk_hashes);
    for (const Hash32& h : *m->chunk_hashes) expected += base::hex_encode(h) + "\n";
    std::string theirs;
    for (std::size_t at = 0; at < sums.out.size();) {
      const auto end = sums.out.find('\n', at);
      theirs += first_word(sums.out.substr(at, end - at)) + "\n";
      at = end + 1;
    }
    EXPECT_EQ(expected, theirs);
  }
}

// Opening a FIFO for reading normally blocks until a writer appears. None does here, so a plain
// blocking open would hang the test instead of failing it.
TEST(BuildManifest, OnlyARegularFileIsTakenAndNothingElseWaitsForWriters) {
  tolvarine_test::TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, dir.path(), fs::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    auto m = build_manifest(path, NoncePrefix{});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), Case::Message);
    EXPECT_EQ(m.error().user_message(),
              path.string() + " is not a regular file, so it cannot be sent");
  }
}

// A missing path is reported as Io, while a path that exists but has the wrong type is reported as
// Message.
TEST(BuildManifest, AnUnreadableFileIsAnIoError) {
  auto m = build_manifest("/nonexistent/file.txt", NoncePrefix{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), Case::Io);
}

}  // namespace
}  // namespace tolvarine_core::filesend
