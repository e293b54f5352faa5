// The local clip store against real files in a temp dir: what lands on disk, what survives a
// reopen, what a damaged or foreign file does, and that a failed write loses nothing.
#include "sync/clip_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::clip_store {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::FakeClock;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

// In these tests this id plays the local device, whose clips go through commit_capture under its
// own sequence. The other id plays a peer, whose clips come in through upsert or lie in a prepared
// file.
constexpr std::string_view kDev = "0a1b2c3d";
constexpr std::string_view kOther = "99887766";

// All key bytes take the same value, so equal numbers give equal keys and different numbers give
// different ones. That is how a test makes a wrong key or a second key.
crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kKeyLen> b{};
  b.fill(fill);
  return crypto::Key(b);
}

// The default 7 is the key open_store uses, so a file sealed with store_key() opens there and one
// sealed with store_key(8) does not. The result is derived afresh on each call because opening a
// store takes the key over.
ClipStoreAtRestKey store_key(std::uint8_t fill = 7) { return derive_at_rest_key(key_of(fill)); }

// The last part of the name is fixed, so device and time alone decide the id. Two clips with the
// same device and time therefore share an id, which is how the upsert test replaces an entry.
std::string name_of(std::string_view device, std::uint64_t ts) {
  return format::ClipName{ts, std::string(device), "00ab"}.to_filename();
}

// A real sealed clip file, so that header-reading paths see what the engine stores.
ClipRecord clip(std::string_view device, std::uint64_t ts, std::uint64_t seq,
                std::string_view text = "hello") {
  // The clip is sealed under key_of(1), apart from the store's own key, and the store seals these
  // bytes once more. The encoder draws on system randomness, so a test that compares bytes later
  // must keep the returned record rather than call this again with the same arguments.
  auto bytes = format::encode_clip_with_seq_at_epoch(key_of(1), device, ts, seq, "text/plain",
                                                     crypto::as_bytes(text), false, 0,
                                                     base::system_random());
  EXPECT_TRUE(bytes);
  return ClipRecord{name_of(device, ts), std::string(device), ts, "text/plain", false, false,
                    std::move(bytes).value()};
}

// The file as a writer with `key` would seal `json`.
std::string sealed_file(const ClipStoreAtRestKey& key, std::string_view json) {
  // A fixed nonce is enough here, since the file is only ever read back. The layout is the nonce
  // first, then the ciphertext with its tag, which is what the store expects at the start of its
  // file.
  crypto::Nonce nonce{};
  nonce.fill(3);
  // The store's file name is bound in as additional data. It has to be the same name the store
  // uses on reading, or the file would not open even under the right key.
  auto sealed = crypto::encrypt(key.key, nonce, crypto::as_bytes(kStoreFileName),
                                crypto::as_bytes(json));
  EXPECT_TRUE(sealed) << sealed.error();
  std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  if (sealed) out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

// Undoes the layout of sealed_file: the first kNonceLen bytes are the nonce and the rest is handed
// to decrypt with the same file name as additional data. The file must hold at least a nonce,
// because the copy does not check the length.
std::string plaintext_of(const ClipStoreAtRestKey& key, const fs::path& file) {
  const std::string bytes = read_file(file);
  auto env_bytes = crypto::as_bytes(bytes);
  crypto::Nonce nonce{};
  std::copy_n(env_bytes.begin(), crypto::kNonceLen, nonce.begin());
  auto plain = crypto::decrypt(key.key, nonce, crypto::as_bytes(kStoreFileName),
                               env_bytes.subspan(crypto::kNonceLen));
  EXPECT_TRUE(plain);
  return std::string(plain->view());
}

// What the store holds, bytes and all, read back through its own lookups.
std::vector<ClipRecord> contents(const ClipStore& store) {
  // The records keep the order of the index, so comparing with a vector checks order as well as
  // bytes. Tombstones are included, with empty bytes. An entry whose bytes cannot be read is
  // reported as a test failure and left out.
  std::vector<ClipRecord> out;
  for (const StoredRecord& r : store.records()) {
    auto got = store.get(r.id);
    EXPECT_TRUE(got) << got.error();
    if (got && *got) out.push_back(std::move(**got));
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  // Names starting with a dot are listed too, so a leftover temporary makes a comparison with
  // named_files fail.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The record files the store's entries name, sorted.
std::vector<std::string> named_files(const ClipStore& store) {
  std::vector<std::string> out;
  for (const StoredRecord& r : store.records()) {
    // Tombstones have no record file and are skipped. When this list equals names_in(records()),
    // no named file is absent and no unnamed file is left over.
    if (!r.file.empty()) out.push_back(r.file);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Only the permission bits are kept, so the result compares directly with values such as 0600;
  // the file type bits would spoil that.
  return st.st_mode & 0777;
}

// The stores made by open_store share one faults_ object by pointer, so setting it also affects
// stores that are already open. The first number is the step of an atomic write that fails and the
// second tells which write is hit. Tests set it just before the call under test and clear it right
// after, or their own later writes would fail too.
class ClipStoreTest : public ::testing::Test {
 protected:
  ClipStore open_store(std::size_t capacity = kDefaultCapacity) {
    auto s = ClipStore::open_with_capacity(dir(), store_key(), capacity, base::system_clock(),
                                           base::system_random(), &faults_);
    EXPECT_TRUE(s) << s.error();
    return std::move(s).value();
  }
  fs::path dir() const { return tmp_ / "data" / "clip-store"; }
  fs::path file() const { return dir() / kStoreFileName; }
  fs::path records() const { return dir() / kRecordsDirName; }
  TempDir tmp_;
  base::WriteFaults faults_;  // what every store of the test consults when it writes
};

// Opening alone creates the private folder but no index; the file appears with the first change.
// The test then checks both kinds of file on disk and that a second opening gives back the same
// state.
TEST_F(ClipStoreTest, FirstCaptureWritesAPrivateSealedFileThatReopensWhole) {
  ClipStore store = open_store();
  EXPECT_EQ(store.opened_from(), OpenedFrom::Absent);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(mode_of(dir()), 0700u);

  ClipRecord first = clip(kDev, 1000, 1);
  ASSERT_TRUE(store.commit_capture(first, 1));
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  const std::string plain = plaintext_of(store_key(), file());
  // The ciphertext is as long as the plaintext, so nonce, JSON and tag account for the whole file
  // and there is no padding or extra header.
  EXPECT_EQ(read_file(file()).size(), crypto::kNonceLen + plain.size() + crypto::kTagLen);
  // The index names the clip's own sealed file and holds none of its bytes.
  EXPECT_EQ(plain.rfind("{\"v\":3,\"records\":[{\"id\":", 0), 0u);
  // Version 2 kept a clip's bytes in the index as base64, so this form is the one to look for when
  // checking that the index no longer holds them.
  EXPECT_EQ(plain.find(base::base64_encode(first.tvr_bytes)), std::string::npos);
  ASSERT_EQ(names_in(records()), named_files(store));
  ASSERT_EQ(named_files(store).size(), 1u);
  const fs::path record_file = records() / named_files(store)[0];
  EXPECT_EQ(mode_of(records()), 0700u);
  EXPECT_EQ(mode_of(record_file), 0600u);
  EXPECT_EQ(fs::file_size(record_file),
            crypto::kNonceLen + first.tvr_bytes.size() + crypto::kTagLen);
  // Sixteen bytes from inside the clip, offsets 8 to 23, must not appear in the record file as
  // they are. This shows that the store seals the bytes again instead of copying them.
  EXPECT_EQ(read_file(record_file).find(std::string(first.tvr_bytes.begin() + 8,
                                                    first.tvr_bytes.begin() + 24)),
            std::string::npos);

  ASSERT_TRUE(store.next_seq_candidate());
  // The candidate is one above the last committed number: after capture 1 it is 2. Asking for it
  // does not use it up, as this_device_seq is still 1 after the reopen.
  EXPECT_EQ(*store.next_seq_candidate(), 2u);
  ClipStore again = open_store();
  EXPECT_EQ(again.opened_from(), OpenedFrom::Read);
  EXPECT_EQ(contents(again), std::vector<ClipRecord>{first});
  EXPECT_EQ(again.this_device_seq(), 1u);
  EXPECT_EQ(again.version_vector().watermark(kDev), 1u);
  EXPECT_EQ(again.find(first.id)->seq, 1u);
  // An id the store does not know is a success that holds nothing. Callers have to check twice,
  // first for an error and then for an empty result.
  ASSERT_TRUE(again.get("1-0a1b2c3d-0000.tvr"));
  EXPECT_FALSE(*again.get("1-0a1b2c3d-0000.tvr"));
}

// A record file is bound to its entry: swapped, damaged or missing bytes are an error, never
// another clip's bytes.
TEST_F(ClipStoreTest, RecordFileThatDoesNotBelongIsAnError) {
  ClipStore store = open_store();
  const ClipRecord one = clip(kDev, 1000, 1, "one");
  const ClipRecord two = clip(kDev, 2000, 2, "two");
  ASSERT_TRUE(store.commit_capture(one, 1));
  ASSERT_TRUE(store.commit_capture(two, 2));
  const fs::path one_file = records() / store.find(one.id)->file;
  const fs::path two_file = records() / store.find(two.id)->file;
  const std::string one_bytes = read_file(one_file);
  const std::string two_bytes = read_file(two_file);
  // The first two cases are long enough to try but fail the decryption. Ten bytes do not even hold
  // a nonce, so that case is reported as a malformed store, and an absent file is an I/O error.
  const struct {
    const char* what;
    std::string bytes;  // what stands as the first clip's record file; empty: removed
    Case code;
  } cases[] = {
      {"another record's file", two_bytes, Case::Decrypt},
      {"cut short", one_bytes.substr(0, one_bytes.size() - 1), Case::Decrypt},
      {"shorter than a nonce", one_bytes.substr(0, 10), Case::MalformedClipStore},
      {"missing", "", Case::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is removed before each case so that the one with empty bytes really has no file,
    // instead of finding what the case before it wrote.
    fs::remove(one_file);
    if (!c.bytes.empty()) write_file(one_file, c.bytes);
    auto got = store.get(one.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    // One bad record file must not affect the other entries. The store stays open throughout, so
    // this also relies on get reading the file at the time of the call.
    EXPECT_EQ((*store.get(two.id))->tvr_bytes, two.tvr_bytes);
  }
  // With the right bytes back in place the same open store returns the clip again, so an earlier
  // failure is not remembered against the entry.
  write_file(one_file, one_bytes);
  EXPECT_EQ((*store.get(one.id))->tvr_bytes, one.tvr_bytes);
}

// An index that cannot be decrypted does not stop the opening. It is renamed out of the way
// together with its record files, and the store starts empty, with the change of state visible in
// opened_from, moved_aside and a line on stderr.
TEST_F(ClipStoreTest, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
  ClipStore writer = open_store();
  ASSERT_TRUE(writer.commit_capture(clip(kDev, 1000, 1), 1));
  const std::string good = read_file(file());
  std::string tampered = good;
  // Byte 40 lies past the 24 bytes of the nonce, so the change hits the sealed part. Flipping one
  // bit is enough for the tag check to fail.
  tampered[40] = static_cast<char>(tampered[40] ^ 1);
  // The last two cases sit on either side of the nonce length: 24 bytes are a nonce with nothing
  // sealed after it, 23 are not even that. Both must end in the same reset as a wrong key.
  const struct {
    const char* what;
    std::string bytes;
    std::uint8_t key;
  } cases[] = {
      {"sealed under another key", good, 8},
      {"one byte changed", tampered, 7},
      {"exactly a nonce", good.substr(0, 24), 7},
      {"shorter than a nonce", good.substr(0, 23), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string record_bytes = read_file(records() / named_files(writer)[0]);
    // The folder is rebuilt for each case, because the files moved aside by the case before would
    // otherwise still lie in it.
    fs::remove_all(dir());
    fs::create_directories(records());
    write_file(file(), c.bytes);
    write_file(records() / named_files(writer)[0], record_bytes);
    ::testing::internal::CaptureStderr();
    // The store is opened directly here, since open_store has the key fixed and the first case
    // needs another one.
    auto store =
        ClipStore::open(dir(), store_key(c.key), base::system_clock(), base::system_random());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.error();
    EXPECT_NE(err.find(kResetLine), std::string::npos);
    EXPECT_EQ(store->opened_from(), OpenedFrom::Reset);
    EXPECT_TRUE(store->records().empty());
    EXPECT_EQ(store->this_device_seq(), 0u);
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(store->moved_aside());
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that the name begins with the prefix.
    EXPECT_EQ(store->moved_aside()->filename().string().rfind(kUnreadablePrefix, 0), 0u);
    EXPECT_EQ(read_file(*store->moved_aside()), c.bytes);
    // The record files go aside with their index, whole.
    EXPECT_FALSE(fs::exists(records()));
    // Index and record folder are moved aside under the same suffix, so the two can be matched up
    // again later. The test builds the folder's name from the suffix of the index file.
    const std::string suffix =
        store->moved_aside()->filename().string().substr(kUnreadablePrefix.size());
    EXPECT_EQ(names_in(dir() / (std::string(kUnreadableRecordsPrefix) + suffix)).size(), 1u);
  }
}

// Here the key is right and only the content is refused. Opening then fails and leaves the file
// byte for byte as it was, unlike the reset above, so a program that understands the content can
// still read it.
TEST_F(ClipStoreTest, FileThatOpensButCannotBeUnderstoodFailsAndStays) {
  // Version 3 entries name a record file, and that name must not be a path, must be there for a
  // live clip and must not be there for a tombstone. Versions 1 and 2 hold the bytes in the entry,
  // as an array of numbers and as a base64 string. An empty detail means that only the error code
  // is checked.
  const struct {
    const char* what;
    std::string json;
    Case code;
    std::string detail;
  } cases[] = {
      {"newer version", R"({"v":4,"records":[]})", Case::MalformedClipStore,
       std::string(kUnsupportedVersion)},
      {"entry naming a path",
       R"({"v":3,"records":[{"id":"a","device":"d","ts":1,"mime":"","pinned":false,"tombstoned":false,"seq":1,"file":"../../config.json"}]})",
       Case::Json, ""},
      {"tombstone naming a file",
       R"({"v":3,"records":[{"id":"a","device":"","ts":1,"mime":"","pinned":false,"tombstoned":true,"seq":0,"file":"00000000000000000000000000000000000000000000000000000000000000aa"}]})",
       Case::Json, ""},
      {"entry without its file",
       R"({"v":3,"records":[{"id":"a","device":"d","ts":1,"mime":"","pinned":false,"tombstoned":false,"seq":1}]})",
       Case::Json, ""},
      {"not JSON", "{\"v\":1,", Case::Json, ""},
      {"record without tvr_bytes",
       R"({"v":2,"records":[{"id":"a","device":"","ts":0,"mime":"","pinned":false,"tombstoned":true}]})",
       Case::Json, ""},
      {"array bytes in a version 2 file",
       R"({"v":2,"records":[{"id":"a","device":"","ts":0,"mime":"","pinned":false,"tombstoned":false,"tvr_bytes":[1]}]})",
       Case::Json, ""},
      {"byte above 255",
       R"({"v":1,"records":[{"id":"a","device":"","ts":0,"mime":"","pinned":false,"tombstoned":false,"tvr_bytes":[256]}]})",
       Case::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dir());
    // Sealing with the store's own key makes sure that decryption succeeds, so the error can only
    // come from the content.
    const std::string bytes = sealed_file(store_key(), c.json);
    write_file(file(), bytes);
    auto store = ClipStore::open(dir(), store_key(), base::system_clock(), base::system_random());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().code(), c.code);
    if (!c.detail.empty()) {
      EXPECT_EQ(store.error().text(), c.detail);
    }
    EXPECT_EQ(read_file(file()), bytes);
  }
}

// The four records take the different ways through the sweep: one whose header agrees with its
// name, one whose header disagrees, one without a readable header, and a tombstone. Opening
// converts the old file to version 3 in the same go.
TEST_F(ClipStoreTest, OlderEnvelopeIsReadSweptOnceAndRewritten) {
  ClipRecord bound = clip(kDev, 1000, 1, "bound");
  ClipRecord renamed = clip(kOther, 2000, 7, "renamed");
  renamed.id = name_of(kOther, 2001);  // the header says 2000
  // Two plain bytes have no clip header to compare with the name. Such a record is counted as
  // unjudgeable and kept, because only a proven disagreement drops one.
  ClipRecord not_a_clip{name_of(kOther, 3000), std::string(kOther), 3000, "text/plain", false,
                        false, {'x', 'y'}};
  ClipRecord tomb{"gone.tvr", "", 0, "", false, true, {}};
  // Writes bytes the way version 1 held them, as decimal numbers: the two bytes 'x' and 'y' become
  // [120,121].
  auto as_array = [](const std::vector<std::uint8_t>& b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
    return out + "]";
  };
  auto rec = [&](const ClipRecord& r) {
    return "{\"id\":\"" + r.id + "\",\"device\":\"" + r.device + "\",\"ts\":" +
           std::to_string(r.ts) + ",\"mime\":\"" + r.mime + "\",\"pinned\":false,\"tombstoned\":" +
           (r.tombstoned ? "true" : "false") + ",\"tvr_bytes\":" + as_array(r.tvr_bytes) + "}";
  };
  // Version 1, none of the optional members, and an unknown one.
  const std::string json = "{\"v\":1,\"extra\":[1],\"records\":[" + rec(bound) + "," +
                           rec(renamed) + "," + rec(not_a_clip) + "," + rec(tomb) + "]}";
  fs::create_directories(dir());
  write_file(file(), sealed_file(store_key(), json));

  ClipStore store = open_store();
  EXPECT_EQ(contents(store), (std::vector<ClipRecord>{bound, not_a_clip, tomb}));
  // The first clip carries sequence 1 in its header, yet the counter stays 0 and the version
  // vector empty. Converting an old file takes these only from its optional members, which this
  // one lacks, and does not work them out from the clips.
  EXPECT_EQ(store.this_device_seq(), 0u);
  EXPECT_TRUE(store.version_vector().entries().empty());
  ASSERT_TRUE(store.last_sweep());
  // Three records with bytes are examined and the tombstone is not counted. Of the three, the
  // renamed one is dropped and the two-byte one cannot be judged.
  EXPECT_EQ(store.last_sweep()->examined, 3u);
  EXPECT_EQ(store.last_sweep()->dropped, 1u);
  EXPECT_EQ(store.last_sweep()->unjudgeable, 1u);
  EXPECT_TRUE(store.last_sweep()->rewrite_ok);
  const std::string plain = plaintext_of(store_key(), file());
  EXPECT_EQ(plain.rfind("{\"v\":3,", 0), 0u);
  EXPECT_EQ(names_in(records()), named_files(store));
  // The two clips that were kept have a record file each; the tombstone and the dropped record
  // have none.
  EXPECT_EQ(names_in(records()).size(), 2u);

  ClipStore again = open_store();
  // The rewritten index records that the sweep was done, so the second opening has no sweep to
  // report.
  EXPECT_FALSE(again.last_sweep());
  EXPECT_EQ(again.records(), store.records());
  EXPECT_EQ(contents(again), contents(store));
}

// An older file is converted once; when a record file cannot be written the old file stays,
// the clips wait in memory, and the next write of the store finishes the conversion.
TEST_F(ClipStoreTest, OlderFileConvertsOnceAndLosesNothingWhenAWriteFails) {
  const ClipRecord one = clip(kDev, 1000, 1, "one");
  const ClipRecord two = clip(kOther, 2000, 4, "two");
  auto rec = [](const ClipRecord& r) {
    return "{\"id\":\"" + r.id + "\",\"device\":\"" + r.device + "\",\"ts\":" +
           std::to_string(r.ts) + ",\"mime\":\"" + r.mime +
           "\",\"pinned\":false,\"tombstoned\":false,\"tvr_bytes\":\"" +
           base::base64_encode(r.tvr_bytes) + "\"}";
  };
  // The file already says that it was swept, so opening it only has to convert it. That is why
  // last_sweep is empty below although the file is old.
  const std::string old_file = sealed_file(
      store_key(), "{\"v\":2,\"records\":[" + rec(one) + "," + rec(two) +
                       "],\"this_device_seq\":1,\"name_binding_swept\":true}");
  fs::create_directories(dir());
  write_file(file(), old_file);

  // The fault is set before the opening because the conversion runs inside it. The first record
  // file is written, the second fails, and the index is therefore not replaced.
  faults_ = {4, 2};  // the second record file fails its rename
  ClipStore store = open_store();
  faults_ = {};
  EXPECT_FALSE(store.last_sweep());
  EXPECT_EQ(read_file(file()), old_file);
  EXPECT_EQ(contents(store), (std::vector<ClipRecord>{one, two}));
  EXPECT_EQ(store.this_device_seq(), 1u);

  // The clip was not pinned before, so this changes no value, but marking a known clip still
  // writes the store. That write brings the waiting clips to disk and replaces the index with
  // version 3.
  ASSERT_TRUE(store.mark_pinned(one.id, false));
  EXPECT_EQ(plaintext_of(store_key(), file()).rfind("{\"v\":3,", 0), 0u);
  ClipStore again = open_store();
  EXPECT_EQ(contents(again), (std::vector<ClipRecord>{one, two}));
  EXPECT_EQ(again.this_device_seq(), 1u);
  // The record file that was written before the failure must not be left over as a stray beside
  // the ones the index names.
  EXPECT_EQ(names_in(records()), named_files(again));
}

// A sweep that drops a record still counts in memory when its result cannot be saved. The opening
// succeeds with the record gone and rewrite_ok false, and as the old file is untouched, the next
// opening finds the same record and sweeps again.
TEST_F(ClipStoreTest, SweepWhoseRewriteFailsStillOpensAndSweepsAgainNextTime) {
  ClipRecord renamed = clip(kOther, 2000, 7);
  renamed.id = name_of(kOther, 2001);
  fs::create_directories(dir());
  const std::string bytes = sealed_file(
      store_key(), "{\"v\":2,\"records\":[{\"id\":\"" + renamed.id +
                       "\",\"device\":\"99887766\",\"ts\":2000,\"mime\":\"text/plain\","
                       "\"pinned\":false,\"tombstoned\":false,\"tvr_bytes\":\"" +
                       base::base64_encode(renamed.tvr_bytes) + "\"}]}");
  write_file(file(), bytes);
  // The only clip is dropped, so no record file has to be written and the failing write is the one
  // of the index.
  faults_.fail_at_step = 4;
  ClipStore store = open_store();
  faults_.fail_at_step = 0;
  EXPECT_TRUE(store.records().empty());
  ASSERT_TRUE(store.last_sweep());
  EXPECT_FALSE(store.last_sweep()->rewrite_ok);
  EXPECT_EQ(read_file(file()), bytes);
  EXPECT_TRUE(open_store().last_sweep());
}

// The sequence must go up by exactly one, and the number in the clip's header must agree with the
// one passed in. A refused capture changes neither memory nor file, so the number it asked for
// stays free.
TEST_F(ClipStoreTest, CommitCaptureTakesOnlyTheNextSequenceAndAgreeingHeaders) {
  ClipStore store = open_store();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(store.commit_capture(clip(kDev, 1000 + seq, seq), seq));
  }
  const std::string before = read_file(file());
  // After three captures only 4 is acceptable, so 5 and 3 are refused by the counter alone. The
  // last case passes that check with 4 and fails because its header says 9.
  const struct {
    const char* what;
    ClipRecord record;
    std::uint64_t seq;
    std::string detail;
  } refused[] = {
      {"skips a number", clip(kDev, 2000, 5), 5, std::string(kNotNextSeq)},
      {"repeats a number", clip(kDev, 2000, 3), 3, std::string(kNotNextSeq)},
      {"header carries another seq", clip(kDev, 2000, 9), 4, std::string(kRecordSeqMismatch)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = store.commit_capture(c.record, c.seq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::MalformedClipStore);
    EXPECT_EQ(r.error().text(), c.detail);
    EXPECT_EQ(store.this_device_seq(), 3u);
    EXPECT_EQ(store.records().size(), 3u);
    EXPECT_EQ(read_file(file()), before);
  }
  ASSERT_TRUE(store.commit_capture(clip(kDev, 2000, 4), 4));
  EXPECT_EQ(*store.next_seq_candidate(), 5u);
  // Bytes that are not a clip file cannot disagree, so they are taken without observing.
  ClipRecord raw{name_of(kDev, 3000), std::string(kDev), 3000, "text/plain", false, false, {1}};
  ASSERT_TRUE(store.commit_capture(raw, 5));
  // The capture takes number 5, but the version vector learns numbers from clip headers and these
  // bytes have none, so its highest stays at 4.
  EXPECT_EQ(store.version_vector().entries().at(std::string(kDev)).highest, 4u);
}

TEST_F(ClipStoreTest, ExhaustedSequenceIsRefused) {
  fs::create_directories(dir());
  // The number is the largest 64-bit unsigned value. It is put into a prepared file because
  // counting up to it with captures is out of reach.
  write_file(file(), sealed_file(store_key(), R"({"v":2,"records":[],"this_device_seq":18446744073709551615})"));
  ClipStore store = open_store();
  auto next = store.next_seq_candidate();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), kSeqExhausted);
  // Adding one to the largest value would wrap round to 0, so 0 is the number that a careless
  // check would accept as the next one. It must be refused as exhausted.
  auto commit = store.commit_capture(clip(kDev, 1, 1), 0);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().text(), kSeqExhausted);
}

// A capture writes its record file, then the index: a failure at any step of either leaves
// memory as it was, and the store on disk reopens whole with nothing left over.
TEST_F(ClipStoreTest, FailedWriteAtAnyStepLeavesMemoryAndFileAsTheyWere) {
  for (int write = 1; write <= 2; ++write) {
    for (int step = 1; step <= base::kAtomicWriteSteps; ++step) {
      SCOPED_TRACE(::testing::Message() << (write == 1 ? "record file" : "index") << " step "
                                        << step);
      // Each round starts from an empty folder and one good capture, with the faults cleared, so
      // that only the second capture meets the failure.
      fs::remove_all(dir());
      ClipStore store = open_store();
      const ClipRecord first = clip(kDev, 1000, 1);
      ASSERT_TRUE(store.commit_capture(first, 1));
      const std::string before = read_file(file());

      faults_ = {step, write};
      auto r = store.commit_capture(clip(kDev, 2000, 2), 2);
      faults_ = {};
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Case::Io);
      // Step 5 is left out because by then the index is already in place: the floor of 50 would be
      // on disk, and the checks below compare the file with the one from before.
      if (step < 5) {
        faults_ = {step, 1};  // a floor writes the index only
        EXPECT_FALSE(store.raise_sequence_floor(50));
        faults_ = {};
      }
      EXPECT_EQ(store.this_device_seq(), 1u);
      EXPECT_EQ(contents(store), std::vector<ClipRecord>{first});
      EXPECT_EQ(store.version_vector().watermark(kDev), 1u);
      // At the index's step 5 the new index is already in place; only its fsync failed.
      const bool landed = write == 2 && step == 5;
      if (!landed) {
        EXPECT_EQ(read_file(file()), before);
      }
      // Opening again has to clean up what the failure left. If the record file was complete but
      // the index was not written, that file belongs to no entry and is removed; if the index
      // landed, both clips are there.
      ClipStore reopened = open_store();
      EXPECT_EQ(contents(reopened).size(), landed ? 2u : 1u);
      EXPECT_EQ(contents(reopened).front(), first);
      EXPECT_EQ(names_in(dir()),
                (std::vector<std::string>{std::string(kStoreFileName), std::string(kRecordsDirName)}));
      EXPECT_EQ(names_in(records()), named_files(reopened));
      // The first store never counted the failed capture, so 2 is still its next number and a
      // later capture can take it.
      EXPECT_TRUE(store.commit_capture(clip(kDev, 3000, 2), 2));
    }
  }
}

TEST_F(ClipStoreTest, WriterKilledMidWriteLeavesTheOldStoreAndNoLeftover) {
  ClipStore store = open_store();
  const ClipRecord first = clip(kDev, 1000, 1);
  ASSERT_TRUE(store.commit_capture(first, 1));
  // What a writer killed before its rename leaves: a partial temporary beside the store.
  const fs::path partial = dir() / ".clip_store.enc.tmp-Ab12Cd";
  write_file(partial, read_file(file()).substr(0, 30));
  // Cleaning up goes by name. A file that is not a temporary of the store must stay.
  write_file(dir() / "unrelated", "kept");
  // And in the records folder: a partial temporary, and a record file whose index never landed.
  const fs::path partial_record = records() / ("." + named_files(store)[0] + ".tmp-Zz9Yy8");
  write_file(partial_record, "x");
  // Sixty-four hex digits have the shape of a real record file name, so this file can only be told
  // apart by the fact that no entry names it.
  const fs::path orphan = records() / std::string(64, 'e');
  write_file(orphan, "x");
  ClipStore reopened = open_store();
  EXPECT_EQ(contents(reopened), std::vector<ClipRecord>{first});
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial_record));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(dir() / "unrelated"));
  EXPECT_EQ(names_in(records()), named_files(reopened));
}

// A process that ends between writing a change's files and syncing them (its clip may already
// be on its way to the peers): the next opening finishes the change when every file it names
// is whole, and otherwise keeps the old index. Either way no file is left over.
TEST_F(ClipStoreTest, AChangeWrittenButNotSyncedIsFinishedByTheNextOpeningWhenWhole) {
  // The damage is done after the change was prepared: to the new record file, to the staged index,
  // or by putting back a staged index from an earlier change. Only the undamaged case may be
  // finished.
  enum class Damage { None, RecordCut, RecordGone, StagedCut, StagedOlder };
  const Damage cases[] = {Damage::None, Damage::RecordCut, Damage::RecordGone, Damage::StagedCut,
                          Damage::StagedOlder};
  // The staged index lies beside the real one under a hidden name. It is what the next opening
  // looks at to decide whether a change can be finished.
  const fs::path staged = dir() / ("." + std::string(kStoreFileName) + std::string(kStagedSuffix));
  for (const Damage damage : cases) {
    SCOPED_TRACE(static_cast<int>(damage));
    fs::remove_all(dir());
    const ClipRecord first = clip(kDev, 1000, 1);
    const ClipRecord second = clip(kDev, 2000, 2);
    // These two hold what the reopened store must show if the change is not finished: by default
    // the state after the first capture, and more in the last case.
    std::uint64_t seq_before = 1;
    std::vector<ClipRecord> held_before{first};
    {
      ClipStore store = open_store();
      ASSERT_TRUE(store.commit_capture(first, 1));
      const std::vector<std::string> old_files = named_files(store);
      // A capture can be done in separate calls: stage_capture works out the change, prepare
      // writes its record file and the staged index, then write and publish complete it. The test
      // stops after prepare, before the real index has changed.
      auto change = store.stage_capture(second, 2);
      ASSERT_TRUE(change) << change.error();
      ASSERT_TRUE(store.prepare(*change));
      ASSERT_TRUE(fs::exists(staged));
      // The new record file is found as the one on disk that no entry named before the change.
      std::string new_file;
      for (const std::string& f : names_in(records())) {
        if (std::find(old_files.begin(), old_files.end(), f) == old_files.end()) new_file = f;
      }
      ASSERT_FALSE(new_file.empty());
      switch (damage) {
        case Damage::None: break;
        case Damage::RecordCut:
          // Forty bytes are more than a nonce, so the cut file looks like a sealed one at first
          // and has to be checked further to be found damaged.
          write_file(records() / new_file, read_file(records() / new_file).substr(0, 40));
          break;
        case Damage::RecordGone: fs::remove(records() / new_file); break;
        case Damage::StagedCut: write_file(staged, read_file(staged).substr(0, 40)); break;
        case Damage::StagedOlder: {
          // Left from an earlier change, the index having moved on since.
          const std::string old = read_file(staged);
          // The change is completed here and a third capture follows, so the staged index put back
          // afterwards is older than the real one. Finishing it would take the store back from
          // sequence 3 to 2 and lose the third clip.
          ASSERT_TRUE(store.write(*change));
          store.publish(std::move(*change));
          const ClipRecord third = clip(kDev, 3000, 3);
          ASSERT_TRUE(store.commit_capture(third, 3));
          write_file(staged, old);
          seq_before = 3;
          held_before = {first, second, third};
          break;
        }
      }
    }  // the process ends here: nothing more of the change is done
    ClipStore reopened = open_store();
    // The staged index is gone in all cases, used or rejected, so a later opening cannot come upon
    // it again.
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(reopened.opened_from(), OpenedFrom::Read);
    if (damage == Damage::None) {
      EXPECT_EQ(reopened.this_device_seq(), 2u);
      EXPECT_EQ(contents(reopened), (std::vector<ClipRecord>{first, second}));
      EXPECT_EQ(reopened.version_vector().watermark(kDev), 2u);
    } else {
      EXPECT_EQ(reopened.this_device_seq(), seq_before);
      EXPECT_EQ(contents(reopened), held_before);
    }
    // When the change was given up, its record file has no entry and must have been removed as
    // well.
    EXPECT_EQ(names_in(records()), named_files(reopened));
    EXPECT_EQ(open_store().records(), reopened.records());
  }
}

// The first change of a store, ended the same way, leaves no index at all to fall back on.
TEST_F(ClipStoreTest, AFirstChangeWrittenButNotSyncedIsFinishedToo) {
  const ClipRecord first = clip(kDev, 1000, 1);
  {
    ClipStore store = open_store();
    auto change = store.stage_capture(first, 1);
    ASSERT_TRUE(change);
    ASSERT_TRUE(store.prepare(*change));
    EXPECT_FALSE(fs::exists(file()));
  }
  ClipStore reopened = open_store();
  // There was no index file before this opening, only a staged one. The change is finished first,
  // so the store counts as read and not as absent.
  EXPECT_EQ(reopened.opened_from(), OpenedFrom::Read);
  EXPECT_EQ(reopened.this_device_seq(), 1u);
  EXPECT_EQ(contents(reopened), std::vector<ClipRecord>{first});
  EXPECT_EQ(names_in(records()), named_files(reopened));
}

// Raising the floor to 7 after 41 succeeds but has no effect, because the counter must not go back
// to numbers that may already be in use. The next number after the reopen is 42.
TEST_F(ClipStoreTest, SequenceFloorOnlyRisesAndSurvivesReopen) {
  ClipStore store = open_store();
  ASSERT_TRUE(store.raise_sequence_floor(41));
  ASSERT_TRUE(store.raise_sequence_floor(7));
  EXPECT_EQ(store.this_device_seq(), 41u);
  EXPECT_EQ(open_store().this_device_seq(), 41u);
  EXPECT_EQ(*open_store().next_seq_candidate(), 42u);
}

// Retention works on a plain list, so these cases need no files. A limit of 100 counts live clips
// only; pinned clips and tombstones are not dropped to meet it.
TEST(ClipStoreRetention, DropsOldestUnprotectedRecordsOnly) {
  // The id is the time as text, so a record can still be recognised by its first position after
  // its time or place in the list was changed.
  auto records = [](std::size_t n, bool pinned, std::uint64_t ts0) {
    std::vector<StoredRecord> out;
    for (std::size_t i = 0; i < n; ++i) {
      StoredRecord r;
      r.id = std::to_string(ts0 + i);
      r.ts = ts0 + i;
      r.pinned = pinned;
      out.push_back(r);
    }
    return out;
  };
  {
    SCOPED_TRACE("101 plain records");
    auto list = records(101, false, 10);
    // The times run from 10 to 110. After the turn the list starts with 60 and the oldest sits at
    // index 51, so dropping the first element instead of the oldest would show.
    std::rotate(list.begin(), list.begin() + 50, list.end());  // the oldest sits mid-list
    apply_retention_to(list, 100);
    ASSERT_EQ(list.size(), 100u);
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](auto& r) { return r.ts == 10; }));
    EXPECT_EQ(list.front().ts, 60u);  // the order of the rest is kept
  }
  {
    SCOPED_TRACE("100 pinned and one plain");
    // The plain record is the newest of all, and it still goes, because the other hundred are
    // pinned.
    auto list = records(100, true, 0);
    list.push_back(records(1, false, 1000)[0]);
    apply_retention_to(list, 100);
    EXPECT_EQ(list.size(), 100u);
    EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](auto& r) { return r.pinned; }));
  }
  {
    SCOPED_TRACE("101 pinned, and tombstones");
    // All 101 clips are pinned, so nothing can be dropped and the limit is exceeded. With the
    // tombstone the list keeps its 102 entries.
    auto list = records(101, true, 0);
    StoredRecord tomb;
    tomb.id = "t";
    tomb.tombstoned = true;
    list.push_back(tomb);
    apply_retention_to(list, 100);
    EXPECT_EQ(list.size(), 102u);
  }
  {
    SCOPED_TRACE("equal times go in list order");
    // The ids are 5, 6 and 7 and the times are made equal. With a limit of 1 the first two go and
    // 7 stays.
    auto list = records(3, false, 5);
    for (auto& r : list) r.ts = 5;
    apply_retention_to(list, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "7");
  }
}

// An upsert takes clips from other devices. It replaces an entry with the same id at its place,
// notes the sequence in the version vector and applies the capacity, here 3. It does not touch
// this device's own counter.
TEST_F(ClipStoreTest, UpsertReplacesInPlaceObservesAndKeepsTheBound) {
  ClipStore store = open_store(3);
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(store.upsert(clip(kOther, 100 * i, i)));
  ClipRecord again = clip(kOther, 100, 1, "new text");
  again.pinned = true;
  ASSERT_TRUE(store.upsert(again));
  EXPECT_EQ(contents(store).front(), again);
  ASSERT_TRUE(store.upsert(clip(kOther, 400, 9)));
  ASSERT_EQ(store.records().size(), 3u);
  EXPECT_EQ(store.records()[0].ts, 100u);  // pinned, so the next oldest went
  EXPECT_EQ(store.records()[1].ts, 300u);
  // Numbers 1, 2, 3 and 9 were seen, so the unbroken run ends at 3 while the highest is 9.
  // Dropping the clip with number 2 does not take the number back.
  EXPECT_EQ(store.version_vector().watermark(kOther), 3u);
  EXPECT_EQ(store.version_vector().entries().at(std::string(kOther)).highest, 9u);
  EXPECT_EQ(store.this_device_seq(), 0u);

  // Memory keeps a change whose write failed, bytes and all, and the next write lands it.
  for (int write = 1; write <= 2; ++write) {
    SCOPED_TRACE(write == 1 ? "record file" : "index");
    const ClipRecord late = clip(kOther, 500 + static_cast<std::uint64_t>(write), 10);
    // Unlike a capture, a failed upsert stays in memory, so find and get still return the clip
    // although the file does not know it yet. The pin that follows succeeds and brings the clip to
    // disk with it.
    faults_ = {2, write};
    auto failed = store.upsert(late);
    faults_ = {};
    ASSERT_FALSE(failed);
    ASSERT_TRUE(store.find(late.id));
    EXPECT_EQ((*store.get(late.id))->tvr_bytes, late.tvr_bytes);
    EXPECT_FALSE(open_store(3).find(late.id));
    ASSERT_TRUE(store.mark_pinned(again.id, true));
    EXPECT_EQ((*open_store(3).get(late.id))->tvr_bytes, late.tvr_bytes);
  }
}

// The bytes of a clip that retention drops are handed to the owner to free outside its lock;
// what the owner leaves, the next change frees, and nothing a live entry names is ever freed.
TEST_F(ClipStoreTest, DroppedRecordFilesAreFreedByTheOwnerOrTheNextChange) {
  // The capacity of 2 makes the third clip push out the first. Its entry goes at once, but its
  // file stays on disk until the owner or a later change removes it.
  ClipStore store = open_store(2);
  const ClipRecord a = clip(kOther, 100, 1, "a");
  const ClipRecord b = clip(kOther, 200, 2, "b");
  ASSERT_TRUE(store.upsert(a));
  ASSERT_TRUE(store.upsert(b));
  const fs::path a_file = records() / store.find(a.id)->file;
  ASSERT_TRUE(store.upsert(clip(kOther, 300, 3, "c")));  // drops a
  EXPECT_FALSE(store.find(a.id));
  EXPECT_TRUE(fs::exists(a_file));

  ASSERT_TRUE(store.mark_pinned(b.id, true));  // the owner took nothing: this change frees it
  EXPECT_FALSE(fs::exists(a_file));
  ClipRecord a_again = a;  // the same bytes again, kept this time: written afresh, not freed
  a_again.pinned = true;
  // Two pinned clips now fill the store, so the unpinned one makes way. The list taken below may
  // name that clip's file, but not the one just written for this clip, though its earlier file had
  // been dropped.
  ASSERT_TRUE(store.upsert(a_again));
  ASSERT_TRUE(store.mark_pinned(b.id, true));
  remove_files(store.take_unnamed_files());
  auto got = store.get(a.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->tvr_bytes, a.tvr_bytes);
  EXPECT_EQ(names_in(records()), named_files(store));
}

// The checks tell apart calls that write the file and calls that succeed without writing. Pinning
// an unknown id or repeating a deletion writes nothing, while pinning a clip that is already
// pinned writes again.
TEST_F(ClipStoreTest, MarksWriteOnlyWhenSomethingIsThere) {
  ClipStore store = open_store();
  FakeClock clock;
  store.set_clock(clock);
  const ClipRecord c = clip(kOther, 100, 1);
  ASSERT_TRUE(store.upsert(c));
  std::string last = read_file(file());
  // Compares with the file as it was at the last call and then moves the mark on, so each call
  // answers only for the step just before it.
  auto wrote = [&] {
    const std::string now = read_file(file());  // every write has a fresh nonce
    const bool changed = now != last;
    last = now;
    return changed;
  };
  ASSERT_TRUE(store.mark_pinned("1-0a1b2c3d-0000.tvr", true));
  EXPECT_FALSE(wrote());
  ASSERT_TRUE(store.mark_pinned(c.id, true));
  EXPECT_TRUE(wrote());
  ASSERT_TRUE(store.mark_pinned(c.id, true));
  EXPECT_TRUE(wrote());
  EXPECT_TRUE(store.find(c.id)->pinned);

  // Deleting an id the store has never held still leaves a tombstone, dated by the store's clock,
  // with no device, no type and no file. It has to be saved, so this call writes.
  ASSERT_TRUE(store.mark_tombstoned("unknown.tvr"));
  EXPECT_TRUE(wrote());
  EXPECT_EQ(*store.find("unknown.tvr"),
            (StoredRecord{"unknown.tvr", "", clock.now_ms(), "", false, true, 0, "", nullptr}));
  ASSERT_TRUE(store.mark_tombstoned("unknown.tvr"));
  EXPECT_FALSE(wrote());
  // The path is taken before the deletion, because the entry loses its file name with it.
  const fs::path record_file = records() / store.find(c.id)->file;
  ASSERT_TRUE(store.mark_tombstoned(c.id));
  EXPECT_TRUE(wrote());
  EXPECT_TRUE(store.find(c.id)->tombstoned);
  EXPECT_TRUE(store.find(c.id)->file.empty());
  EXPECT_TRUE((*store.get(c.id))->tvr_bytes.empty());
  // A deleted clip leaves no bytes behind once the owner frees what the store hands it.
  EXPECT_TRUE(fs::exists(record_file));
  // The list is handed over once: the second call returns nothing, so whoever takes it has to
  // remove the files.
  const auto unnamed = store.take_unnamed_files();
  EXPECT_EQ(unnamed, std::vector<fs::path>{record_file});
  remove_files(unnamed);
  EXPECT_FALSE(fs::exists(record_file));
  EXPECT_TRUE(store.take_unnamed_files().empty());
  // Deleting a clip clears its bytes and file name but leaves the pinned mark on the entry.
  EXPECT_TRUE(store.find(c.id)->pinned);
  EXPECT_EQ(open_store().records(), store.records());
}

// Both devices use the numbers 1 to 10, so a lookup that mixed up the devices would show. Number 9
// of this device is deleted and must not be returned by either lookup.
TEST_F(ClipStoreTest, LookupsBySequence) {
  ClipStore store = open_store();
  std::uint64_t own = 0;
  for (std::uint64_t s = 1; s <= 10; ++s) {
    ASSERT_TRUE(store.commit_capture(clip(kDev, 1000 + s, s), ++own));
    ASSERT_TRUE(store.upsert(clip(kOther, 5000 + s, s)));
  }
  ASSERT_TRUE(store.mark_tombstoned(name_of(kDev, 1009)));
  auto seqs = [](const watermark::RecentMap& m) {
    std::vector<std::uint64_t> out;
    for (const auto& [seq, name] : m) out.push_back(seq);
    return out;
  };
  // The limit counts live clips from the top. With 9 deleted, the three newest are 10, 8 and 7,
  // and the map gives them in rising order.
  EXPECT_EQ(seqs(store.recent_seq_names(kDev, 3)), (std::vector<std::uint64_t>{7, 8, 10}));
  EXPECT_TRUE(store.recent_seq_names(kDev, 0).empty());
  EXPECT_EQ(store.recent_seq_names(kOther, 256).size(), 10u);
  EXPECT_EQ(store.recent_seq_names(kDev, 3).at(10), name_of(kDev, 1010));

  // A range whose start lies above its end is empty and not an error.
  EXPECT_TRUE(store.names_for_ranges({{std::string(kDev), 5, 4}}).empty());
  // Both ends of a range are included. The names come back in rising order and not in the order of
  // the ranges, number 9 is left out as deleted, and an unknown device adds nothing.
  EXPECT_EQ(store.names_for_ranges({{std::string(kOther), 2, 3},
                                    {std::string(kDev), 9, 10},
                                    {std::string(kDev), 1, 1},
                                    {"ffffffff", 1, 10}}),
            (std::vector<std::string>{name_of(kDev, 1001), name_of(kDev, 1010),
                                      name_of(kOther, 5002), name_of(kOther, 5003)}));
}

// Resealing can be repeated: it answers false when there is no store, and true when the store is
// under the new key, whether or not this call moved it. A process that stopped in between can
// therefore simply call it again.
TEST_F(ClipStoreTest, ResealMovesTheFileToTheNewKeyOnce) {
  const ClipStoreAtRestKey old_key = store_key(1);
  const ClipStoreAtRestKey new_key = store_key(2);
  auto missing = reseal_store(dir(), old_key, new_key, base::system_clock(), base::system_random());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Opening takes the key over, so a copy is passed and the original stays usable for the reseal
  // calls below.
  auto store = ClipStore::open(dir(), old_key.clone(), base::system_clock(), base::system_random());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->commit_capture(clip(kDev, 1000, 1), 1));
  ASSERT_TRUE(store->mark_tombstoned("gone.tvr"));
  const auto held = contents(*store);
  const auto old_files = names_in(records());

  auto moved = reseal_store(dir(), old_key, new_key, base::system_clock(), base::system_random());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  const std::string resealed = read_file(file());
  auto again = reseal_store(dir(), old_key, new_key, base::system_clock(), base::system_random());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(read_file(file()), resealed);  // already under the new key: nothing written

  auto reopened =
      ClipStore::open(dir(), new_key.clone(), base::system_clock(), base::system_random());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->opened_from(), OpenedFrom::Read);
  EXPECT_EQ(contents(*reopened), held);
  EXPECT_EQ(reopened->this_device_seq(), 1u);
  // New names under the new key, and the old files are gone.
  EXPECT_EQ(names_in(records()), named_files(*reopened));
  // The store holds a clip and a tombstone, and only the clip has a record file.
  EXPECT_EQ(names_in(records()).size(), 1u);
  EXPECT_NE(names_in(records()), old_files);

  // When neither key opens the file, the call fails and leaves it in place. Opening a store with a
  // wrong key would move it aside instead.
  auto neither =
      reseal_store(dir(), store_key(3), store_key(4), base::system_clock(), base::system_random());
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().code(), Case::Decrypt);
  EXPECT_EQ(read_file(file()), resealed);
}

// A record file that no key opens any more cannot stop a re-key: it is dropped, the rest moves.
TEST_F(ClipStoreTest, ResealDropsARecordItCannotRead) {
  const ClipStoreAtRestKey old_key = store_key(1);
  auto store = ClipStore::open(dir(), old_key.clone(), base::system_clock(), base::system_random());
  ASSERT_TRUE(store);
  const ClipRecord kept = clip(kDev, 1000, 1, "kept");
  const ClipRecord lost = clip(kDev, 2000, 2, "lost");
  ASSERT_TRUE(store->commit_capture(kept, 1));
  ASSERT_TRUE(store->commit_capture(lost, 2));
  // Seven bytes are shorter than a nonce, so this record cannot be opened under the old key or the
  // new one.
  write_file(records() / store->find(lost.id)->file, "damaged");
  auto moved =
      reseal_store(dir(), old_key, store_key(2), base::system_clock(), base::system_random());
  ASSERT_TRUE(moved) << moved.error();
  auto reopened = ClipStore::open(dir(), store_key(2), base::system_clock(), base::system_random());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), std::vector<ClipRecord>{kept});
  // The clip with number 2 is lost but the counter stays at 2, so the number is not given out a
  // second time.
  EXPECT_EQ(reopened->this_device_seq(), 2u);
  EXPECT_EQ(names_in(records()), named_files(*reopened));
}

// Only the last part of the path counts, so a store can be moved to another folder and still open.
// A path without a file name gives nothing, and so does a name with the byte 0xff, which cannot
// occur in UTF-8 text.
TEST(ClipStoreAad, IsTheFileName) {
  EXPECT_EQ(store_file_aad("/x/clip_store.enc"), "clip_store.enc");
  EXPECT_FALSE(store_file_aad("/x/"));
  EXPECT_FALSE(store_file_aad("/x/\xff"));
}

// A flood of deletion markers is one write, whatever their number, and a failed write keeps
// none of them.
TEST_F(ClipStoreTest, ManyTombstonesAreOneWriteAllOrNothing) {
  ClipStore store = open_store();
  const ClipRecord live = clip(kOther, 100, 1);
  ASSERT_TRUE(store.upsert(live));
  std::vector<std::string> names{live.id};
  // As many as the store keeps tombstones; beyond that the oldest go (tested below).
  for (std::uint64_t i = 0; i + 1 < kMaxTombstones; ++i)
    names.push_back(name_of(kOther, 1'000 + i));
  names.push_back(names.back());  // a repeat costs nothing

  // The last step is left out because the new index is in place by then, and the file would no
  // longer equal the one from before.
  for (int step = 1; step < base::kAtomicWriteSteps; ++step) {
    SCOPED_TRACE(step);
    const std::string before = read_file(file());
    faults_.fail_at_step = step;
    auto failed = store.mark_tombstoned_all(names);
    faults_.fail_at_step = 0;
    ASSERT_FALSE(failed);
    EXPECT_EQ(contents(store), std::vector<ClipRecord>{live});
    EXPECT_EQ(read_file(file()), before);
  }

  // The counter rises by one for the whole list. The live clip and the markers together make
  // exactly kMaxTombstones entries, so none of them is pushed out.
  const std::uint64_t writes = store.writes();
  ASSERT_TRUE(store.mark_tombstoned_all(names));
  EXPECT_EQ(store.writes(), writes + 1);
  EXPECT_EQ(store.records().size(), kMaxTombstones);
  EXPECT_TRUE(store.find(live.id)->tombstoned);
  remove_files(store.take_unnamed_files());
  EXPECT_TRUE(names_in(records()).empty());
  // All names are deleted already and none has expired, so there is nothing to save and no write
  // takes place.
  ASSERT_TRUE(store.mark_tombstoned_all(names));
  EXPECT_EQ(store.writes(), writes + 1);
  EXPECT_EQ(open_store().records(), store.records());
}

// Tombstones live for their lifetime from the deletion, whether the store held the clip or
// saw only a marker, and are dropped by the next write after it.
TEST_F(ClipStoreTest, ExpiredTombstonesArePrunedWhenTheStoreIsWritten) {
  ClipStore store = open_store();
  FakeClock clock;
  store.set_clock(clock);
  // The clip is dated 100, far earlier than its deletion. If its lifetime were counted from that
  // date it would be gone too soon, so the deletion has to be timed by the clock.
  const ClipRecord held = clip(kDev, 100, 1);  // captured long before it was deleted
  ASSERT_TRUE(store.commit_capture(held, 1));
  const ClipRecord kept = clip(kOther, 200, 1);
  ASSERT_TRUE(store.upsert(kept));
  ASSERT_TRUE(store.mark_tombstoned(held.id));
  ASSERT_TRUE(store.mark_tombstoned("old.tvr"));
  clock.advance(std::chrono::milliseconds(kTombstoneLifetimeMs / 2));
  ASSERT_TRUE(store.mark_tombstoned("young.tvr"));

  // The two older tombstones are now one millisecond short of their lifetime. The pin only serves
  // to write the store, which is when expired entries are looked for.
  clock.advance(std::chrono::milliseconds(kTombstoneLifetimeMs / 2 - 1));
  ASSERT_TRUE(store.mark_pinned(kept.id, false));
  EXPECT_TRUE(store.find("old.tvr"));
  EXPECT_TRUE(store.find(held.id));

  // One more millisecond makes the age equal to the lifetime, and that already counts as expired.
  // The younger tombstone is only half as old and stays.
  clock.advance(std::chrono::milliseconds(1));
  faults_.fail_at_step = 2;
  ASSERT_FALSE(store.mark_pinned(kept.id, false));
  faults_.fail_at_step = 0;
  EXPECT_TRUE(store.find("old.tvr"));  // a failed write prunes nothing
  ASSERT_TRUE(store.mark_pinned(kept.id, false));
  EXPECT_FALSE(store.find("old.tvr"));
  EXPECT_FALSE(store.find(held.id));
  EXPECT_TRUE(store.find("young.tvr"));
  EXPECT_TRUE(store.find(kept.id));
  EXPECT_EQ(open_store().records(), store.records());

  // Listed again after it expired: dated afresh instead of pruned.
  clock.advance(std::chrono::milliseconds(kTombstoneLifetimeMs / 2));
  // By now this tombstone has reached its lifetime as well. Marking it again gives it the current
  // time, whereas repeating a deletion that has not expired leaves the entry as it is.
  ASSERT_TRUE(store.mark_tombstoned_all(std::vector<std::string>{"young.tvr"}));
  EXPECT_EQ(store.find("young.tvr")->ts, clock.now_ms());
}

// However many deletions the store remembers, this device's own or markers from others, every
// capture and every clip up to the capacity is kept; the tombstones have their own bound.
TEST_F(ClipStoreTest, TombstonesNeverTakeTheirPlaceFromClips) {
  // A small store: what matters is a store's worth of deletions, and every commit rewrites it.
  constexpr std::size_t kCapacity = 8;
  enum class Deleted { OwnClips, ForeignClipsAndMarkers, BeyondTheirBound };
  const struct {
    const char* what;
    Deleted deleted;
  } cases[] = {
      {"a store's worth of its own clips deleted", Deleted::OwnClips},
      {"a store's worth of clips and 50 more names deleted by markers",
       Deleted::ForeignClipsAndMarkers},
      {"more deletion markers than tombstones are kept", Deleted::BeyondTheirBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own for each case keeps the deletions of one from counting in the next.
    TempDir tmp;
    auto opened = ClipStore::open_with_capacity(tmp.path() / "store", store_key(), kCapacity,
                                                base::system_clock(), base::system_random());
    ASSERT_TRUE(opened) << opened.error();
    ClipStore store = std::move(opened).value();
    FakeClock clock;
    store.set_clock(clock);
    std::uint64_t seq = 0;
    std::vector<std::string> deleted;
    switch (c.deleted) {
      case Deleted::OwnClips:
        for (std::uint64_t i = 0; i < kCapacity; ++i) {
          ASSERT_TRUE(store.commit_capture(clip(kDev, 1'000 + i, seq + 1), seq + 1));
          ++seq;
          deleted.push_back(name_of(kDev, 1'000 + i));
          ASSERT_TRUE(store.mark_tombstoned(deleted.back()));
        }
        break;
      case Deleted::ForeignClipsAndMarkers:
        for (std::uint64_t i = 0; i < kCapacity; ++i) {
          ASSERT_TRUE(store.upsert(clip(kOther, 1'000 + i, i + 1)));
          deleted.push_back(name_of(kOther, 1'000 + i));
        }
        for (std::uint64_t i = 0; i < 50; ++i) deleted.push_back(name_of(kOther, 5'000 + i));
        ASSERT_TRUE(store.mark_tombstoned_all(deleted));
        break;
      case Deleted::BeyondTheirBound:
        for (std::uint64_t i = 0; i < kMaxTombstones + 500; ++i) {
          deleted.push_back(name_of(kOther, 1'000 + i));
          // The names are sent in groups of 1000 and the clock moves on by a millisecond after
          // each, so earlier groups are older. That settles which tombstones go when there are 500
          // too many.
          if (i % 1'000 == 999) {
            ASSERT_TRUE(store.mark_tombstoned_all(deleted));
            deleted.clear();
            clock.advance(std::chrono::milliseconds(1));
          }
        }
        ASSERT_TRUE(store.mark_tombstoned_all(deleted));
        break;
    }
    for (std::uint64_t i = 0; i < kCapacity; ++i) {
      const ClipRecord mine = clip(kDev, 100'000 + i, seq + 1);
      ASSERT_TRUE(store.commit_capture(mine, seq + 1));
      ++seq;
      // The check follows each commit directly, since a capture that was pushed out at once by the
      // tombstones would show only here.
      ASSERT_TRUE(store.find(mine.id)) << i;
    }
    // This is the ninth clip in a store for eight, so one has to go, and it must be the oldest
    // capture and not the new arrival.
    const ClipRecord theirs = clip(kOther, 200'000, 900);
    ASSERT_TRUE(store.upsert(theirs));
    ASSERT_TRUE(store.find(theirs.id));
    std::size_t clips = 0;
    std::size_t tombs = 0;
    for (const StoredRecord& r : store.records()) (r.tombstoned ? tombs : clips) += 1;
    EXPECT_EQ(clips, kCapacity);
    EXPECT_FALSE(store.find(name_of(kDev, 100'000)));  // the oldest capture made way
    if (c.deleted == Deleted::BeyondTheirBound) {
      EXPECT_EQ(tombs, kMaxTombstones);
      EXPECT_FALSE(store.find(name_of(kOther, 1'000)));  // the oldest deletions went first
      EXPECT_TRUE(store.find(name_of(kOther, 1'000 + kMaxTombstones + 499)));
    } else {
      // The first case leaves 8 tombstones and the second 58, from 8 clips and 50 names the store
      // had never held.
      EXPECT_EQ(tombs, c.deleted == Deleted::OwnClips ? kCapacity : kCapacity + 50);
      // Its own deletions expire like the others' once their lifetime is over.
      clock.advance(std::chrono::milliseconds(kTombstoneLifetimeMs));
      // The pin writes the store after the lifetime has passed, so all tombstones are dropped and
      // only the eight clips remain.
      ASSERT_TRUE(store.mark_pinned(theirs.id, true));
      EXPECT_EQ(store.records().size(), kCapacity);
    }
    auto again = ClipStore::open_with_capacity(tmp.path() / "store", store_key(), kCapacity,
                                               base::system_clock(), base::system_random());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->records(), store.records());
  }
}

}  // namespace
}  // namespace tolvarine_core::clip_store
