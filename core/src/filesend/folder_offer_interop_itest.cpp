// Folder offer files against a reading written apart from ours (tests/support/
// folder_offer_peer.py, on python3-nacl): it opens the offers we write, and we list the ones it
// seals. Skipped when the library is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "filesend/folder_offer.hpp"
#include "support/json_peer.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::filesend {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tries the import in a separate interpreter: a missing module makes python3 exit with a nonzero
// code, which the test turns into a skip instead of a failure.
bool have_nacl() {
  return tolvarine_test::run_program({"/usr/bin/python3", "-c", "import nacl.bindings"})
             .exit_code == 0;
}

json ask_nacl_peer(const json& request) {
  return tolvarine_test::ask_json_peer(
      {"/usr/bin/python3", tolvarine_test::source_dir() + "/tests/support/folder_offer_peer.py"},
      request);
}

// Multiplying by 37 alone would repeat every 256 bytes; the shifted term breaks that, so index 0
// gives 0 while index 256 gives 2. A block that is moved or repeated therefore shows up in the
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
  return v;
}

// Turns pairs of hex digits into bytes, "4a6f" into "Jo". The peer's answers are JSON, which
// cannot carry arbitrary bytes as text, so names and files come back as hex.
std::string as_text(const std::string& hex_bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex_bytes.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex_bytes.substr(i, 2), nullptr, 16)));
  return out;
}

// The two strings take different routes. This one is sealed as raw UTF-8, where the quotes and the
// slash are plain bytes; the sender's name goes into the JSON header, where its quotes and tab
// must be escaped and read back alike by both sides.
const std::string kName = "R\u00e9sum\u00e9 \"final\" (2)/v\u2603.pdf";
const std::string kFromName = "Jo\u00eblle's \"laptop\"\t\u2603";

TEST(FolderOfferInterop, EachSideOpensWhatTheOtherSeals) {
  if (!have_nacl()) GTEST_SKIP() << "python3-nacl is not installed";
  tolvarine_test::TempDir tmp;
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xa0 + i);
  const crypto::Key key(raw);
  const auto file = pattern(30'001);
  auto folder = backend::WatchedFolder::open(tmp / "sync");
  ASSERT_TRUE(folder) << folder.error();

  // Ours, opened by the peer: the same line, name and bytes.
  auto id = write_folder_offer(*folder, "4e5f6a7b", "0a1b2c3d", kFromName, key,
                               {kName, "application/pdf", file});
  ASSERT_TRUE(id) << id.error();
  const fs::path box = tmp / "sync" / "outbox" / "4e5f6a7b";
  // The outbox was created by the write above and holds that one file, so the first directory
  // entry is the offer.
  const fs::path written = fs::directory_iterator(box)->path();
  const std::string on_disk = tolvarine_test::read_file(written);
  const json opened = ask_nacl_peer(
      {{"op", "open"},
       {"key", base::hex_encode(raw)},
       {"file", base::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(on_disk.data()),
                                           on_disk.size()))}});
  // The defaults make a field missing from the answer fail as a mismatch here instead of throwing.
  EXPECT_EQ(as_text(opened.value("name", "")), kName);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 60,002 hex digits.
  EXPECT_TRUE(opened.value("bytes", "") == base::hex_encode(file));
  const json header = opened.value("header", json::object());
  EXPECT_EQ(header.value("transfer_id", ""), *id);
  EXPECT_EQ(header.value("from_name", ""), kFromName);
  EXPECT_EQ(header.value("size", 0u), file.size());
  // The peer must have used the header line exactly as stored, since that line is the associated
  // data of the seal.
  EXPECT_EQ(opened.value("line", ""), on_disk.substr(0, on_disk.find('\n')));
  // Removed so that the listing below can find the peer's offer only, which the count of 1 relies
  // on.
  fs::remove(written);

  // The peer's, left in the outbox, found by our listing.
  const json sealed = ask_nacl_peer(
      {{"op", "seal"},
       {"key", base::hex_encode(raw)},
       {"nonce", base::hex_encode(pattern(24))},
       {"from", "0a1b2c3d"},
       {"ts", 1'700'000'000'123},
       {"mime", "application/pdf"},
       {"transfer_id", "5b0e7a52-93b4-4bd4-9d4b-0e1c2c6b7f10"},
       {"from_name", kFromName},
       {"name", base::hex_encode(
                    std::span(reinterpret_cast<const std::uint8_t*>(kName.data()), kName.size()))},
       {"bytes", base::hex_encode(file)}});
  // The name is made up by hand: the listing needs the suffix and does not compare the time in the
  // name with the header's.
  tolvarine_test::write_file(box / "1700000000123-0f0f.tvrfile", as_text(sealed.value("file", "")));
  auto listed = list_folder_offers(*folder, "4e5f6a7b", key);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, kName);
  EXPECT_EQ(listed->front().from_name, kFromName);
  EXPECT_EQ(listed->front().transfer_id, "5b0e7a52-93b4-4bd4-9d4b-0e1c2c6b7f10");
  // No size was sent in the request, so this number is the one the peer worked out for its own
  // header.
  EXPECT_EQ(listed->front().size, file.size());
  const auto& got = std::get<base::SecretBytes>(listed->front().data);
  // The form with both end pointers also compares the lengths, so a shortened file cannot pass.
  EXPECT_TRUE(std::equal(file.begin(), file.end(), got.data(), got.data() + got.size()));
}

}  // namespace
}  // namespace tolvarine_core::filesend
