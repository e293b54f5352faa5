#include "base/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::base {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bytes that differ from page to page and window to window, so that a piece read from the
// wrong place shows.
std::string mapped_fixture(std::size_t len) {
  std::string bytes(len, '\0');
  for (std::size_t i = 0; i < len; ++i)
    bytes[i] = static_cast<char>((i % 251) ^ (i >> 12) ^ (i >> 26));
  return bytes;
}

// What a read handed over, piece by piece.
struct Seen {
  std::string bytes;
  std::vector<std::size_t> pieces;
};

TEST(MappedFile, HandsOverEveryByteInOrderAcrossPagesPiecesAndWindows) {
  tolvarine_test::TempDir dir;
  const std::string content = mapped_fixture(kMappedWindow + 3 * kPage + 5);
  tolvarine_test::write_file(dir / "f", content);
  Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  struct Case {
    std::uint64_t len;
    std::size_t piece;
    std::vector<std::size_t> pieces;  // empty: whole pieces, then one short, in each window
  };
  const std::size_t w = kMappedWindow;
  const Case cases[] = {
      {1, kMiB, {1}},
      {kPage - 1, kMiB, {}},
      {kPage, kMiB, {}},
      {kPage + 1, 1000, {}},
      {kMiB - 1, kMiB, {}},
      {kMiB, kMiB, {}},
      {kMiB + 1, kMiB, {}},
      {w - 1, kMiB, {}},
      {w, kMiB, {}},
      {w + 1, kMiB, {}},
      // A piece that does not divide the window: each window ends on a short one.
      {w + 3 * kPage + 5, 3 * kMiB, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << ", piece " << c.piece);
    Seen seen;
    auto take = [&seen](std::span<const std::uint8_t> piece) {
      seen.bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      seen.pieces.push_back(piece.size());
      return true;
    };
    ASSERT_EQ(read_mapped(fd.get(), c.len, c.piece, take), MappedRead::kDone);
    std::vector<std::size_t> expected = c.pieces;
    for (std::uint64_t at = 0; c.pieces.empty() && at < c.len; at += w) {
      const std::uint64_t in_window = std::min<std::uint64_t>(w, c.len - at);
      for (std::uint64_t p = 0; p < in_window; p += c.piece)
        expected.push_back(
            static_cast<std::size_t>(std::min<std::uint64_t>(c.piece, in_window - p)));
    }
    EXPECT_EQ(seen.pieces, expected);
    ASSERT_EQ(seen.bytes.size(), c.len);
    EXPECT_TRUE(seen.bytes == std::string_view(content).substr(0, c.len));
  }

  // Stopping: what `take` refused is the last piece it was shown.
  std::size_t shown = 0;
  auto two = [&shown](std::span<const std::uint8_t>) { return ++shown < 2; };
  EXPECT_EQ(read_mapped(fd.get(), content.size(), kMiB, two), MappedRead::kStopped);
  EXPECT_EQ(shown, 2u);
}

// Another program cuts the file while it is read: the pages past the new end are gone, and
// touching one raises SIGBUS. The read is lost, the process goes on, and so do later reads on
// the same thread (the fault's blocked signal is unblocked again).
TEST(MappedFile, FileCutWhileReadIsLostNotACrash) {
  tolvarine_test::TempDir dir;
  struct Case {
    const char* name;
    std::uint64_t len;
    std::size_t cut_after_pieces;
    std::uint64_t cut_to;
  };
  const std::uint64_t w = kMappedWindow;
  const Case cases[] = {
      {"emptied", 4 * kMiB + 100, 1, 0},
      {"cut inside the next piece", 4 * kMiB + 100, 1, kMiB + kMiB / 2 + 7},
      {"cut where the next piece starts", 4 * kMiB + 100, 1, kMiB},
      {"cut before what was read", 4 * kMiB + 100, 2, kMiB / 2},
      {"cut in the next window", w + 2 * kMiB, 1, w + kPage + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "f";
    tolvarine_test::write_file(path, mapped_fixture(static_cast<std::size_t>(c.len)));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::size_t shown = 0;
    bool cut = false;
    auto take = [&](std::span<const std::uint8_t> piece) {
      if (++shown == c.cut_after_pieces + 1)
        cut = ::truncate(path.c_str(), static_cast<off_t>(c.cut_to)) == 0;
      volatile std::uint8_t sink = 0;
      for (std::size_t i = 0; i < piece.size(); i += kPage) sink = sink ^ piece[i];
      return true;
    };
    EXPECT_EQ(read_mapped(fd.get(), c.len, kMiB, take), MappedRead::kLost);
    EXPECT_TRUE(cut);
  }
}

TEST(MappedFile, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tolvarine_test::TempDir dir;
  const auto path = dir / "f";
  tolvarine_test::write_file(path, mapped_fixture(4 * kPage));
  EXPECT_DEATH(
      {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // A guarded read first, so that the handler is in place.
        auto take = [](std::span<const std::uint8_t>) { return true; };
        if (read_mapped(fd.get(), 4 * kPage, kPage, take) != MappedRead::kDone) std::_Exit(0);
        void* map = ::mmap(nullptr, 4 * kPage, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (map == MAP_FAILED || ::truncate(path.c_str(), 0) != 0) std::_Exit(0);
        volatile std::uint8_t sink = static_cast<const std::uint8_t*>(map)[2 * kPage];
        (void)sink;
        std::_Exit(0);
      },
      "");
}

}  // namespace
}  // namespace tolvarine_core::base
