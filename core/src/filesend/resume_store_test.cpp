/*
 * Runs the store against a temporary directory and checks both what it returns and what is left on
 * disk. The fixture opens a new store on the same directory at each call, so a test can write with
 * one key or fault setting and read with another. The cases separate records that cannot be
 * decrypted, which vanish, from records that decrypt but do not fit, which stay and report an
 * error.
 */
#include "filesend/resume_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "filesend/chunks.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::Key(k);
}

// Each field gets a value other than its default, so the round-trip comparison would notice one
// that was not saved.
SenderResume sender(const std::string& id) {
  SenderResume r;
  r.transfer_id = id;
  r.file_path = "/home/u/big.iso";
  r.to_email = "ben@example.org";
  r.content_key.fill(0xAB);
  r.nonce_prefix.fill(3);
  r.plaintext_hash.fill(9);
  r.next_seq = 7;
  r.started_at_ms = 1'700'000'000'000;
  return r;
}

class ResumeStoreTest : public ::testing::Test {
 protected:
  // Opening also creates the directory, so a test has to call this before it puts files there by
  // hand.
  ResumeStore store(std::uint8_t key = 1, base::WriteFaults faults = {}) {
    return ResumeStore::open(dir(), key_of(key), base::system_random(), faults).value();
  }
  fs::path dir() const { return temp_.path() / "filesend_state"; }
  tolvarine_test::TempDir temp_;
};

TEST_F(ResumeStoreTest, RecordsComeBackAsTheyWereSavedAndOnlyUnderTheirOwnName) {
  ResumeStore s = store();
  const SenderResume out = sender("aa11");
  ASSERT_TRUE(s.save_sender(out));
  ReceiverResume in;
  in.transfer_id = "bb22";
  in.sealed_manifest_b64 = "AQID";
  in.from_email = "ann@example.org";
  in.next_seq = 3;
  in.temp_path = "/home/u/Downloads/.tolvarine-1-2.part";
  in.bytes_done = 12'582'864;
  in.started_at_ms = 5;
  ASSERT_TRUE(s.save_receiver(in));

  EXPECT_EQ(s.load_sender("aa11").value(), out);
  EXPECT_EQ(s.load_receiver("bb22").value(), in);
  // "aa11" exists only as a send record; the receive lookup has another file name and finds
  // nothing.
  EXPECT_EQ(s.load_receiver("aa11").value(), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "aa11.send.enc").c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No key material in the clear on disk.
  EXPECT_EQ(read_file(dir() / "aa11.send.enc").find("ben@example.org"), std::string::npos);
  EXPECT_EQ(s.list().value(),
            (std::vector<ResumeEntry>{{"aa11", ResumeKind::Send}, {"bb22", ResumeKind::Receive}}));
}

TEST_F(ResumeStoreTest, TheReceiveOfTheLargestFileComesBack) {
  // Its sealed manifest in Base64: every one of the most chunks a transfer has, each digest
  // written as 32 numbers of three digits.
  ReceiverResume in;
  in.transfer_id = "big";
  // The store does not decode this field, so filler will do. The length leaves out the two 64 KiB
  // allowances in the store's read limit, which gives the other fields ample room.
  in.sealed_manifest_b64 = std::string((kMaxChunkCount * 131) / 3 * 4, 'Q');
  in.temp_path = "/home/u/Downloads/.tolvarine-1-2.part";
  in.next_seq = kMaxChunkCount - 1;
  ResumeStore s = store();
  ASSERT_TRUE(s.save_receiver(in));
  auto back = s.load_receiver("big");
  ASSERT_TRUE(back) << back.error();
  // The first assertion is about the Result, this one about the optional inside it: a record reset
  // as unreadable would pass the first and fail here.
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, in);
}

TEST_F(ResumeStoreTest, AnUnreadableRecordIsRemovedAndReadsAsNone) {
  // The last two sizes sit on either side of the 24-byte nonce: 23 bytes are too few to try
  // decryption, while 24 leave an empty ciphertext that fails to authenticate.
  const struct {
    const char* what;
    std::function<void(ResumeStore&)> make;
  } cases[] = {
      {"renamed from another id",
       [&](ResumeStore& s) {
         ASSERT_TRUE(s.save_sender(sender("xx")));
         fs::rename(dir() / "xx.send.enc", dir() / "id.send.enc");
       }},
      {"sealed under another key",
       [&](ResumeStore&) { ASSERT_TRUE(store(2).save_sender(sender("id"))); }},
      {"23 bytes", [&](ResumeStore&) { write_file(dir() / "id.send.enc", std::string(23, 'x')); }},
      {"24 bytes", [&](ResumeStore&) { write_file(dir() / "id.send.enc", std::string(24, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResumeStore s = store();
    c.make(s);
    auto loaded = s.load_sender("id");
    // An unreadable record must not surface as an error, only as an empty optional.
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_FALSE(fs::exists(dir() / "id.send.enc"));
  }
}

TEST_F(ResumeStoreTest, ARecordOfAnotherVersionOrIdFailsAndStays) {
  ResumeStore s = store();
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"v":2,"transfer_id":"id"})",
       "malformed resume state: unsupported resume format version"},
      {R"({"v":1,"transfer_id":"other","file_path":"p"})",
       "malformed resume state: resume state transfer id does not match its file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Sealing the text directly gives a record that decrypts, so the load fails in the version or
    // id check and the file is kept.
    ASSERT_TRUE(s.seal_and_write("id", ResumeKind::Send, c.json));
    auto loaded = s.load_sender("id");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().user_message(), c.message);
    EXPECT_TRUE(fs::exists(dir() / "id.send.enc"));
  }
  SenderResume later = sender("id");
  later.v = 2;
  // Saving refuses the version as well, before anything is written.
  EXPECT_FALSE(s.save_sender(later));
}

TEST_F(ResumeStoreTest, NamesTheStoreTakesAndTheOnesItLeaves) {
  for (const char* bad : {"a/b", "", "a.b", "bad id"}) {
    EXPECT_FALSE(store().path_for(bad, ResumeKind::Send)) << bad;
  }
  EXPECT_FALSE(store().path_for(std::string(65, 'a'), ResumeKind::Send));
  // 62 letters and 2 signs make 64, the longest id allowed; the 65 above are one too many.
  const std::string longest = std::string(62, 'a') + "-_";
  EXPECT_TRUE(store().path_for(longest, ResumeKind::Receive));

  ResumeStore s = store();
  for (const char* name :
       {"b.recv.enc", "a.send.enc", ".a.send.enc.123-0.tmp", "x.outbox.json", "bad id.send.enc"})
    write_file(dir() / name, "x");
  // Of the five files only two are records. They were written as b, then a, and come back sorted.
  EXPECT_EQ(s.list().value(),
            (std::vector<ResumeEntry>{{"a", ResumeKind::Send}, {"b", ResumeKind::Receive}}));
  EXPECT_TRUE(s.remove("a", ResumeKind::Send));
  // The file is already gone, which still counts as success.
  EXPECT_TRUE(s.remove("a", ResumeKind::Send));
  EXPECT_FALSE(fs::exists(dir() / "a.send.enc"));
}

TEST_F(ResumeStoreTest, AFailedWriteLeavesTheRecordBeforeIt) {
  ASSERT_TRUE(store().save_sender(sender("id")));
  // Each round makes the write fail at a different step, then reads through a store without
  // faults: next_seq must still be 7, not 99.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    base::WriteFaults faults;
    faults.fail_at_step = step;
    SenderResume later = sender("id");
    later.next_seq = 99;
    EXPECT_FALSE(store(1, faults).save_sender(later));
    EXPECT_EQ(store().load_sender("id").value()->next_seq, 7u);
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
