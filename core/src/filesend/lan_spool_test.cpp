/*
 * Tests for a received file that waits on disk in sealed form until it is saved. The helpers build
 * such a spool chunk by chunk, read or damage its bytes on disk, and collect the plaintext an
 * offer writes out. The first tests cover the spool itself: which file names count, the bounds on
 * chunk size, file modes, deletion by the owner and refusal to reuse a file. The later ones hand a
 * spool or an in-memory body to an offer and check what arrives, how a failure is reported, and
 * that a flush comes only after full success.
 */
#include "filesend/lan_spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "support/failing_random.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;

// Keeps what it is given; fails its n-th write when asked to.
class CollectingWriter final : public PlaintextWriter {
 public:
  std::vector<std::uint8_t> bytes;
  int flushes = 0;
  // Zero-based index of the write that fails. The default -1 matches no call, because writes
  // counts up from 0.
  int fail_write = -1;
  int writes = 0;

  Result<void> write(std::span<const std::uint8_t> b) override {
    // The post-increment counts the failing call too, and nothing of it is kept, so bytes holds
    // just what the earlier writes delivered.
    if (writes++ == fail_write) return fail(Error::io_errno(ENOSPC, "write"));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
};

// Gives the same bytes every time: two spools drawn from it want the same name.
class SameRandom final : public base::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    // Byte i depends on i alone (5, 16, 27, and so on, wrapping at 256), so a second draw of the
    // same length repeats the first.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return {};
  }
};

// Byte i is the low eight bits of (i * 7919) >> 3: 0, then 989 cut to 221, then 1979 cut to 187.
// Only the low eleven bits of the product count, so the sequence repeats every 2048 bytes.
std::vector<std::uint8_t> pattern(std::uint64_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::uint64_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  return v;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  // directory_iterator throws on a missing directory. An empty answer lets a test say "no files"
  // whether or not the directory was ever made.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream-buffer iterators take raw bytes and skip no whitespace. A file that cannot be opened
  // comes back as an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<std::uint8_t>& b) {
  // Truncation matters when the damaged copy is shorter than the spool: without it the old tail
  // would stay and hide the cut.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A spool holding `plain` as the receiver writes one; `last_flag` false leaves the final
// chunk unflagged.
SealedSpool spool_of(const fs::path& dir, std::uint32_t chunk,
                     const std::vector<std::uint8_t>& plain, bool last_flag = true) {
  auto made = SealedSpool::create(dir, chunk, plain.size());
  EXPECT_TRUE(made) << made.error();
  const std::uint64_t count = offer_chunk_count(plain.size(), chunk);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t from = static_cast<std::size_t>(i * chunk);
    // The last chunk takes what is left: with 2 * chunk + 100 bytes, chunks 0 and 1 are full and
    // chunk 2 has 100.
    const std::size_t n = std::min<std::size_t>(chunk, plain.size() - from);
    // The flag is part of what is sealed, so leaving it off gives a file of the same length that
    // differs only in what its last chunk claims.
    auto sealed = made->sealer.encrypt_chunk(i, last_flag && i + 1 == count,
                                             std::span(plain).subspan(from, n));
    EXPECT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(base::write_all(made->file.get(), *sealed), 0);
  }
  // Only the spool leaves; the sealer and the open file end with `made`. The file on disk stays,
  // because its ownership moved along with the spool.
  return std::move(made->spool);
}

FileOfferHeader header_for(std::uint64_t size) {
  FileOfferHeader h;
  h.v = 2;
  h.name = "scan.tiff";
  h.mime = "image/tiff";
  h.size = size;
  h.transfer_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  h.from_name = "desk";
  h.nonce = "secret";
  h.key_wrap = "secret";
  return h;
}

TEST(SpoolFileName, AcceptsOnlyTheNamesSpoolsAreGiven) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Row {
    std::string name;
    bool ok;
  };
  // Upper-case hex digits pass, an upper-case prefix does not. Braces, the urn form and a UUID
  // without hyphens are refused although they are familiar spellings. The last row gives its
  // length, 10 + 36 + 1 + 6 = 53, so that the zero byte stays inside the string instead of ending
  // it.
  const std::vector<Row> rows = {
      {"tvr-spool-" + uuid + ".spool", true},
      {"tvr-spool-0F8FAD5B-D9CB-469F-A165-70867728950E.spool", true},
      {"tvr-spool-x.spool", false},
      {"tvr-spool-.spool", false},  // 16 bytes, nothing between
      {"tvr-spool.spool", false},
      {"", false},
      {"tvr-spool-" + uuid + ".spoo", false},
      {"tvr-spool-" + uuid + ".tmp", false},
      {"tvr-spool-" + uuid + ".spool.part", false},
      {"TVR-SPOOL-" + uuid + ".spool", false},
      {"xtvr-spool-" + uuid + ".spool", false},
      {"tvr-spool-0f8fad5bd9cb469fa16570867728950e.spool", false},
      {"tvr-spool-{" + uuid + "}.spool", false},
      {"tvr-spool-urn:uuid:" + uuid + ".spool", false},
      {"tvr-spool-0f8fad5b-d9cb-469f-a165-70867728950g.spool", false},
      {"tvr-spool-0f8fad5b-d9cb-469f-a165-7086772895.spool", false},
      {"tvr-spool-0f8fad5b_d9cb-469f-a165-70867728950e.spool", false},
      // Whatever could reach another file when joined to the spool directory.
      {"tvr-spool-../../../../home/u/notes.txt/x.spool", false},
      {"tvr-spool-0f8fad5b-d9cb-469f-a165-70867/../.spool", false},
      {"../tvr-spool-" + uuid + ".spool", false},
      {"tvr-spool-" + uuid + ".spool/", false},
      {"sub/tvr-spool-" + uuid + ".spool", false},
      {std::string("tvr-spool-0f8fad5b-d9cb-469f-a165-70867728950e\0.spool", 53), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_spool_file_name(row.name), row.ok);
  }
  // Ties the check to the generator: if the two ever disagreed on the form of a UUID, a freshly
  // made name would be refused here.
  for (int i = 0; i < 20; ++i) {
    const std::string made = "tvr-spool-" + base::uuid_v4(base::system_random()).value() + ".spool";
    EXPECT_TRUE(is_spool_file_name(made)) << made;
  }
}

TEST(SealedSpool, RefusesAChunkSizeBeforeTouchingTheDisk) {
  tolvarine_test::TempDir tmp;
  const fs::path dir = tmp.path() / "not" / "yet";
  for (const std::uint32_t chunk : {0u, 512u, 1'023u, 2'097'153u}) {
    SCOPED_TRACE(chunk);
    const auto r = SealedSpool::create(dir, chunk, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::MalformedClip);
    EXPECT_EQ(r.error().user_message(),
              "malformed clip: spooled offer has an out-of-range chunk size");
    // Looks at the outermost missing directory, so even a partly created path would be noticed.
    EXPECT_FALSE(fs::exists(tmp.path() / "not"));
  }
}

TEST(SealedSpool, IsAPrivateFileThatLivesAsLongAsItsOwner) {
  tolvarine_test::TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "spool";
  fs::path where;
  {
    auto made = SealedSpool::create(dir, kOfferChunkMin, 5);
    ASSERT_TRUE(made) << made.error();
    where = made->spool.path();
    EXPECT_EQ(where.parent_path(), dir);
    EXPECT_TRUE(is_spool_file_name(where.filename().string())) << where;
    EXPECT_EQ(made->spool.chunk_size(), kOfferChunkMin);
    EXPECT_EQ(made->spool.size(), 5u);
    // The spool has to carry the prefix its sealer used, since the sealer does not outlive the
    // writing.
    EXPECT_EQ(made->spool.nonce_prefix(), made->sealer.prefix());
    // Neither directory existed before, so both modes come from create; a parent open to others
    // would show up here.
    for (const fs::path& d : {tmp.path() / "data", dir}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Moved on, the spool belongs to its new owner only.
    SealedSpool moved = std::move(made->spool);
    { CreatedSpool gone = std::move(*made); }
    // The CreatedSpool that gave its spool away has just been destroyed. Had it still owned the
    // path, the file would be gone by now.
    EXPECT_TRUE(fs::exists(where));
    EXPECT_EQ(moved.path(), where);

    // Assigned over, the old file goes at once.
    auto other = SealedSpool::create(dir, kOfferChunkMin, 1);
    ASSERT_TRUE(other) << other.error();
    // Copied before the move below, after which other->spool no longer stands for this file.
    const fs::path other_path = other->spool.path();
    EXPECT_NE(other_path, where);
    moved = std::move(other->spool);
    // Move assignment must delete the target's previous file itself; no other object knows that
    // path any more.
    EXPECT_FALSE(fs::exists(where));
    EXPECT_TRUE(fs::exists(other_path));
    where = other_path;
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(entries(dir).empty());

  // A file the owner cannot delete any more is no error.
  {
    auto made = SealedSpool::create(dir, kOfferChunkMin, 1);
    ASSERT_TRUE(made) << made.error();
    // The spool's destructor then runs on a path that is not there, and the test passes if that
    // neither throws nor aborts.
    fs::remove(made->spool.path());
  }
}

TEST(SealedSpool, NeverOpensAFileThatIsThere) {
  tolvarine_test::TempDir tmp;
  SameRandom same;
  auto first = SealedSpool::create(tmp.path(), kOfferChunkMin, 3, same);
  ASSERT_TRUE(first) << first.error();
  // Gives the first file some content, so a second create that truncated or overwrote it would be
  // seen in the read below.
  ASSERT_EQ(base::write_all(first->file.get(), std::string_view("kept")), 0);
  const auto second = SealedSpool::create(tmp.path(), kOfferChunkMin, 3, same);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_io(error::IoKind::AlreadyExists)) << second.error();
  EXPECT_EQ(read_all(first->spool.path()), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
  // The failed create must neither add a file nor delete the one it ran into.
  EXPECT_EQ(entries(tmp.path()).size(), 1u);
}

TEST(SealedSpool, LeavesNoFileWhenRandomnessFails) {
  for (std::size_t good = 0; good < 3; ++good) {  // key, prefix, name
    SCOPED_TRACE(good);
    tolvarine_test::TempDir tmp;
    // `good` is the number of draws that succeed: with 1 the key is drawn and the prefix fails,
    // which makes two draws in all. A higher count would mean create went on after the failure.
    tolvarine_test::FailingRandom random("no entropy", good);
    const auto r = SealedSpool::create(tmp.path() / "spool", kOfferChunkMin, 3, random);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Random);
    EXPECT_EQ(random.draws(), good + 1);
    EXPECT_TRUE(entries(tmp.path() / "spool").empty());
  }
}

TEST(LanFileOffer, SpoolGivesBackThePlaintextItHolds) {
  tolvarine_test::TempDir tmp;
  const std::uint32_t chunk = kOfferChunkMin;
  // The sizes sit on the chunk borders: nothing, a single byte, one short of a chunk, exactly one,
  // one over, and three full chunks with a tail of 5.
  for (const std::uint64_t size :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{chunk - 1}, std::uint64_t{chunk},
        std::uint64_t{chunk + 1}, std::uint64_t{3 * chunk + 5}}) {
    SCOPED_TRACE(size);
    const auto plain = pattern(size);
    SealedSpool spool = spool_of(tmp.path(), chunk, plain);
    const fs::path where = spool.path();
    // Sealed on disk: each chunk's length plus its tag, and no plaintext run in it.
    const auto on_disk = read_all(where);
    EXPECT_EQ(on_disk.size(), size + offer_chunk_count(size, chunk) * kChunkTagBytes);
    // Shorter inputs have no 16-byte run to search for, and a run of a byte or two could turn up
    // in sealed data by chance.
    if (size >= 16) {
      EXPECT_EQ(std::search(on_disk.begin(), on_disk.end(), plain.begin(), plain.begin() + 16),
                on_disk.end());
    }
    {
      const LanFileOffer offer = offer_of(header_for(size), std::move(spool));
      EXPECT_EQ(offer.name, "scan.tiff");
      EXPECT_EQ(offer.mime, "image/tiff");
      EXPECT_EQ(offer.transfer_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
      EXPECT_EQ(offer.from_name, "desk");
      EXPECT_EQ(offer.size, size);
      CollectingWriter out;
      const auto r = offer.write_plaintext_to(out);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(out.bytes, plain);
      EXPECT_EQ(out.flushes, 1);
      // It can be saved again, as long as the offer lives.
      CollectingWriter again;
      // A second pass must start again from the first chunk, so no read position may carry over
      // from the call before.
      ASSERT_TRUE(offer.write_plaintext_to(again));
      EXPECT_EQ(again.bytes, plain);
    }
    // The offer took the spool over, so the end of the offer's scope deletes the file.
    EXPECT_FALSE(fs::exists(where));
  }
}

TEST(LanFileOffer, DamagedSpoolIsRefused) {
  tolvarine_test::TempDir tmp;
  const std::uint32_t chunk = kOfferChunkMin;
  // Three chunks, two full and one of 100 bytes, so the rows can harm a first, a middle or a last
  // one.
  const std::uint64_t size = 2 * chunk + 100;
  const std::uint64_t sealed_chunk = chunk + kChunkTagBytes;
  const auto plain = pattern(size);
  struct Row {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    Case expected;
    // Set where the fault lies behind the last chunk: by the time it is noticed, the whole
    // plaintext has already reached the writer.
    bool whole_plaintext_written = false;
    bool unflagged_last = false;
    error::IoKind io = error::IoKind::Other;
  };
  // Missing bytes show up as an early end of file, changed, moved or wrongly flagged chunks as a
  // failed chunk authentication, and surplus bytes as too large.
  const std::vector<Row> rows = {
      {"a stray byte after the last chunk", [](auto& f) { f.push_back(0); }, Case::TooLarge, true},
      {"the last byte gone", [](auto& f) { f.pop_back(); }, Case::Io, false, false,
       error::IoKind::UnexpectedEof},
      {"the last chunk gone", [&](auto& f) { f.resize(2 * sealed_chunk); }, Case::Io, false, false,
       error::IoKind::UnexpectedEof},
      {"empty", [](auto& f) { f.clear(); }, Case::Io, false, false, error::IoKind::UnexpectedEof},
      {"a flipped byte", [](auto& f) { f[sealed_chunk + 3] ^= 1; }, Case::ChunkAuth},
      {"two chunks swapped",
       [&](auto& f) {
         // Both chunks are full and intact, so nothing but their position is wrong; a check of
         // each chunk by itself would accept them.
         std::swap_ranges(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(sealed_chunk),
                          f.begin() + static_cast<std::ptrdiff_t>(sealed_chunk));
       },
       Case::ChunkAuth},
      {"the last chunk not flagged", [](auto&) {}, Case::ChunkAuth, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SealedSpool spool = spool_of(tmp.path(), chunk, plain, !row.unflagged_last);
    auto file = read_all(spool.path());
    row.damage(file);
    write_all(spool.path(), file);
    const LanFileOffer offer = offer_of(header_for(size), std::move(spool));
    CollectingWriter out;
    const auto r = offer.write_plaintext_to(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.expected) << r.error();
    // Plaintext may already have been written when the error comes, so the absent flush is what
    // tells a writer that its data is not complete.
    EXPECT_EQ(out.flushes, 0);
    if (row.expected == Case::Io) {
      EXPECT_TRUE(r.error().is_io(row.io)) << r.error();
    }
    if (row.whole_plaintext_written) {
      EXPECT_EQ(out.bytes, plain);
      // One stray byte is reported as size + 1 against a cap of size.
      EXPECT_EQ(r.error().size(), size + 1);
      EXPECT_EQ(r.error().cap(), size);
    }
  }

  // A spool deleted under its owner, and a writer that fails.
  SealedSpool spool = spool_of(tmp.path(), chunk, plain);
  const LanFileOffer offer = offer_of(header_for(size), std::move(spool));
  CollectingWriter failing;
  // Lets the first write through and fails the second, so the error strikes in the middle of the
  // body.
  failing.fail_write = 1;
  const auto full = offer.write_plaintext_to(failing);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_io(error::IoKind::StorageFull)) << full.error();
  EXPECT_EQ(failing.flushes, 0);
  // The offer still owns the spool, but the path is now empty. NotFound below shows that each save
  // opens the file anew.
  fs::remove(std::get<SealedSpool>(offer.data).path());
  CollectingWriter out;
  const auto gone = offer.write_plaintext_to(out);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_io(error::IoKind::NotFound)) << gone.error();
}

TEST(LanFileOffer, InMemoryBodyIsWrittenAndFlushed) {
  const auto plain = pattern(4'000);
  const LanFileOffer offer = offer_of(header_for(plain.size()), base::SecretBytes(plain));
  CollectingWriter out;
  ASSERT_TRUE(offer.write_plaintext_to(out));
  EXPECT_EQ(out.bytes, plain);
  EXPECT_EQ(out.flushes, 1);
  CollectingWriter failing;
  // Index 0 fails the very first write, so the flush must be left out on the in-memory path too.
  failing.fail_write = 0;
  const auto r = offer.write_plaintext_to(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(failing.flushes, 0);
}

}  // namespace
}  // namespace tolvarine_core::filesend
