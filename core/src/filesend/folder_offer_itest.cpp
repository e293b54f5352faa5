// Folder offers through a real shared folder, written by one device and found by another, as
// the sync back end opens that folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "filesend/folder_offer.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using backend::WatchedFolder;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kLaptop = "0a1b2c3d";
constexpr std::string_view kDesk = "4e5f6a7b";

// The same fill gives an equal key, so two devices with one fill belong to one vault and a
// different fill stands for a foreign one.
crypto::Key key_of(std::uint8_t fill) {
  const Bytes raw(crypto::kKeyLen, fill);
  return crypto::Key::from_bytes(raw).value();
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A folder that does not exist gives an empty list, so checks for "nothing written" hold whether
// or not the outbox was made. The names are sorted because directory iteration has no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A device of the vault: its id and name and its own copy of the vault key.
struct Device {
  std::string_view id;
  std::string_view name;
  crypto::Key key;
};

// The root lies one level below the temporary directory, so the tests can put files beside it,
// move it away, or check that it was never created. Time comes from the fake clock where a test
// passes it, which makes the timestamps in offer names predictable.
class FolderOffers : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "sync"; }
  fs::path outbox(std::string_view id) const { return root() / "outbox" / std::string(id); }

  TempDir tmp_;
  tolvarine_test::FakeClock clock_;
  Device laptop_{kLaptop, "Laptop", key_of(7)};
  // Filled with 7 like the laptop's key, so each device can open what the other seals.
  Device desk_{kDesk, "Desk", key_of(7)};
};

TEST_F(FolderOffers, TravelFromOneDeviceToTheOtherAndAreRetired) {
  // The laptop holds the folder as its sync back end does, with a clip already in it.
  auto held = WatchedFolder::open(root());
  ASSERT_TRUE(held) << held.error();
  constexpr const char* kClip = "42-0a1b2c3d-9f3e.tvr";
  // Kept until the end of the test, where the clip list must still be this one entry.
  ASSERT_TRUE(held->put(kClip, bytes_of("clip")));

  struct Row {
    const char* what;
    std::string name;
    std::string mime;
    std::string file;
  };
  // The third row's contents hold a NUL and a newline, so they are built with an explicit length
  // of 4, and they show that file bytes are not mistaken for the end of the header line. The empty
  // row leaves a payload of nothing but the 4-byte name length.
  const std::vector<Row> rows = {
      {"plain", "notes.txt", "text/plain", "hello, desk"},
      {"empty name and file", "", "", ""},
      {"a name reaching up is only a name", "../../up.txt", "application/octet-stream",
       std::string("\0\xff\n\x01", 4)},
      {"utf-8 name", "r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf", std::string(70'000, 'x')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Moves the time on for each row, so the check of the file name cannot pass on a timestamp
    // left from the row before.
    clock_.advance(std::chrono::milliseconds(5));
    const Bytes file = bytes_of(r.file);
    auto id = write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                 {r.name, r.mime, file}, clock_);
    ASSERT_TRUE(id) << id.error();

    // One file in the desk's outbox, named by the time it was written and 4 hex digits.
    const auto in_outbox = names_in(outbox(desk_.id));
    ASSERT_EQ(in_outbox.size(), 1u);
    const std::string offer_name = in_outbox[0];
    const std::string ts = std::to_string(clock_.now_ms());
    // Digits of the time, a dash, 4 hex digits and the 8 characters of ".tvrfile": a time of 13
    // digits makes a name of 26.
    ASSERT_EQ(offer_name.size(), ts.size() + 1 + 4 + 8) << offer_name;
    EXPECT_EQ(offer_name.substr(0, ts.size() + 1), ts + "-");
    EXPECT_TRUE(std::all_of(offer_name.begin() + static_cast<std::ptrdiff_t>(ts.size()) + 1,
                            offer_name.end() - 8,
                            [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_TRUE(offer_name.ends_with(".tvrfile"));
    const std::string on_disk = read_file(outbox(desk_.id) / offer_name);
    const auto header = FolderOfferHeader::parse(on_disk.substr(0, on_disk.find('\n')));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->size, file.size());
    EXPECT_EQ(header->from, laptop_.id);
    EXPECT_EQ(header->ts, clock_.now_ms());

    // The desk, reading the folder on its own, finds it; the laptop's own outbox is empty and
    // a device of another vault sees nothing.
    auto listed = list_folder_offers(root(), desk_.id, desk_.key);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const LanFileOffer& offer = listed->front();
    EXPECT_EQ(offer.name, r.name);
    EXPECT_EQ(offer.mime, r.mime);
    EXPECT_EQ(offer.transfer_id, *id);
    EXPECT_EQ(offer.from_name, laptop_.name);
    EXPECT_EQ(offer.size, file.size());
    // Compares the contents by their full length, so the NUL in the binary row does not cut the
    // comparison short.
    EXPECT_EQ(std::get<base::SecretBytes>(offer.data).view(), r.file);
    EXPECT_TRUE(list_folder_offers(root(), laptop_.id, laptop_.key)->empty());
    // The offer is there but does not open under another key. That counts as a skipped file, so
    // the call still succeeds with an empty list.
    EXPECT_TRUE(list_folder_offers(root(), desk_.id, key_of(8))->empty());

    // Retired: the offer goes, its empty tombstone stays; a second call finds nothing to do.
    ASSERT_TRUE(tombstone_folder_offer(root(), desk_.id, *id));
    EXPECT_EQ(names_in(outbox(desk_.id)), std::vector<std::string>{offer_name + ".del"});
    // An empty result means something only because the line above has shown that the file exists.
    EXPECT_EQ(read_file(outbox(desk_.id) / (offer_name + ".del")), "");
    EXPECT_TRUE(list_folder_offers(root(), desk_.id, desk_.key)->empty());
    // The tombstone's name does not end in the offer suffix, so this scan matches nothing, and
    // nothing to retire is success.
    ASSERT_TRUE(tombstone_folder_offer(root(), desk_.id, *id));
    // Cleared away so that the next row again expects exactly one file in the outbox.
    fs::remove(outbox(desk_.id) / (offer_name + ".del"));
  }
  // Nothing reached outside the outbox, and the clips are as the engine left them.
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"clips", "outbox", "vv"}));
  EXPECT_EQ(names_in(root() / "outbox"), std::vector<std::string>{std::string(kDesk)});
  // The back end's own listing must not take the offers for clips.
  EXPECT_EQ(held->list().value(), std::vector<std::string>{kClip});
}

TEST_F(FolderOffers, ListingShowsOffersOnly) {
  auto held = WatchedFolder::open(root());
  ASSERT_TRUE(held) << held.error();
  // Returns the transfer id of the new offer, which is how the test later tells the three offers
  // apart.
  auto write = [&](std::string_view name, const crypto::Key& key) {
    const Bytes file = bytes_of(name);
    return write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, key,
                              {std::string(name), "text/plain", file}, clock_)
        .value();
  };
  const std::string good = write("good", laptop_.key);
  clock_.advance(std::chrono::milliseconds(1));
  // Sealed under a key the desk does not hold: the file stays in the outbox and has to be passed
  // over when listing.
  write("foreign", key_of(9));
  clock_.advance(std::chrono::milliseconds(1));
  const std::string retired = write("retired", laptop_.key);
  ASSERT_TRUE(tombstone_folder_offer(*held, desk_.id, retired));
  const fs::path box = outbox(desk_.id);
  std::string good_file;
  // The transfer id stands readable in the header line, so a plain text search finds the file of
  // the "good" offer without decoding anything.
  for (const auto& n : names_in(box))
    if (read_file(box / n).find(good) != std::string::npos) good_file = read_file(box / n);
  ASSERT_FALSE(good_file.empty());

  // Copies of a decodable offer wherever the listing must not look.
  write_file(box / ".hidden.tvrfile", good_file);
  // This name and the hidden one above both end in the offer suffix, so the suffix filter lets
  // them through and the folder scan itself has to leave them out. The next three are dropped by
  // their endings.
  write_file(box / "~lock.tvrfile", good_file);
  write_file(box / "1-abcd.tvrfile.tmp", good_file);
  write_file(box / "2-abcd.tvrfile.part", good_file);
  write_file(box / "2-abcd.tvr", good_file);
  write_file(tmp_ / "elsewhere.tvrfile", good_file);
  // The link leads to a complete, decodable offer, so following it would show up as a second entry
  // in the listing.
  fs::create_symlink(tmp_ / "elsewhere.tvrfile", box / "3-abcd.tvrfile");
  fs::create_directory(box / "4-abcd.tvrfile");
  // Opening a pipe that has no writer for reading would block, so the listing must recognise it by
  // its type and not try to read it.
  ASSERT_EQ(::mkfifo((box / "5-abcd.tvrfile").c_str(), 0600), 0);
  // Passes the name and size checks and is read, then fails to decode for want of a newline.
  write_file(box / "6-abcd.tvrfile", "no header line at all");
  {
    // An offer that would decode, one byte past the file cap by a padded header line: known
    // by its status and never read.
    const crypto::Nonce nonce{};
    // The size field says 1, matching the one byte "x" sealed below, so that the file's length is
    // the only thing that can rule this offer out.
    FolderOfferHeader h{1, std::string(kLaptop),       1,        "text/plain",
                        1, base::base64_encode(nonce), "padded", "Laptop"};
    std::string line = h.encode().value();
    // Takes off the closing brace to append a ninth key. The header parser ignores keys it does
    // not know, so the padded line would still be accepted.
    line.pop_back();
    line += ",\"pad\":\"\"}";
    const auto payload = frame_name_and_bytes("p", bytes_of("x"));
    // The sealed length depends on the payload and not on the associated data, so it can be worked
    // out before the line has its final length: 4 + 1 + 1 = 6 bytes of payload plus the tag.
    const std::size_t sealed_len = payload.size() + crypto::kTagLen;
    // Inserts the padding before the final quote and brace, inside the empty "pad" string. The
    // count is the wanted total of the cap plus 1, less the line so far, its newline and the
    // sealed bytes. Sealing has to follow, because the finished line is the associated data.
    line.insert(line.size() - 2, kFolderOfferFileMax + 1 - (line.size() + 1 + sealed_len), 'p');
    const auto sealed =
        crypto::encrypt(laptop_.key, nonce, crypto::as_bytes(line), payload.span()).value();
    write_file(box / "7-abcd.tvrfile", line + "\n" + std::string(sealed.begin(), sealed.end()));
    ASSERT_EQ(fs::file_size(box / "7-abcd.tvrfile"), kFolderOfferFileMax + 1);
  }

  auto listed = list_folder_offers(*held, desk_.id, desk_.key);
  ASSERT_TRUE(listed) << listed.error();
  // One entry out of all of the above: the foreign, retired, misnamed, linked, special, headerless
  // and oversized files must each be left out without failing the call.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().transfer_id, good);

  // An outbox that is not there yet: nothing listed, nothing to retire, nothing created.
  EXPECT_TRUE(list_folder_offers(root(), "9c8b7a6d", desk_.key)->empty());
  EXPECT_TRUE(tombstone_folder_offer(root(), "9c8b7a6d", good));
  // Here the root itself is missing as well, which also lists as empty and, as checked below, is
  // not created by looking.
  EXPECT_TRUE(list_folder_offers(tmp_ / "no-root", desk_.id, desk_.key)->empty());
  EXPECT_FALSE(fs::exists(outbox("9c8b7a6d")));
  EXPECT_FALSE(fs::exists(tmp_ / "no-root"));
}

TEST_F(FolderOffers, ListingStopsAtItsCaps) {
  auto held = WatchedFolder::open(root());
  ASSERT_TRUE(held) << held.error();
  // 40 is more than the 32 a listing returns, and the files are tiny, so the count limit is the
  // one that ends the scan.
  for (int i = 0; i < 40; ++i) {
    clock_.advance(std::chrono::milliseconds(1));
    const Bytes file = bytes_of("small");
    ASSERT_TRUE(write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                   {"f", "text/plain", file}, clock_));
  }
  EXPECT_EQ(list_folder_offers(*held, desk_.id, desk_.key)->size(), kFolderOffersPerListing);

  // About 200 MiB of file bytes: four offers of 45 MiB are read, the fifth would pass it.
  TempDir other;
  auto big = WatchedFolder::open(other.path());
  ASSERT_TRUE(big) << big.error();
  // 45 MiB is 47,185,920 bytes. Four make 188,743,680, below the limit of 209,715,200; a fifth
  // would bring 235,929,600. One such file is still within the limit for a single offer.
  const Bytes file(45u << 20, 0x5a);
  for (int i = 0; i < 5; ++i) {
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(write_folder_offer(*big, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                   {"big", "application/octet-stream", file}, clock_));
  }
  EXPECT_EQ(list_folder_offers(*big, desk_.id, desk_.key)->size(), 4u);
}

TEST_F(FolderOffers, WriterRefusesWhatNoListingWouldShow) {
  auto held = WatchedFolder::open(root());
  ASSERT_TRUE(held) << held.error();
  // Five characters long, so the room worked out below is 52,428,800 - 4 - 5 = 52,428,791 bytes.
  const std::string name = "a.bin";
  // The reader's cap on the sealed payload holds the 4-byte name length and the name too.
  const std::uint64_t room = kFolderOfferPayloadMax - 4 - name.size();
  // A header line long enough that an offer within the payload cap passes the file cap.
  const std::string long_name(4'000, 'n');

  struct Row {
    const char* what;
    std::uint64_t bytes;
    std::string from_name;
    bool written;
    std::uint64_t cap;  // of the refusal
  };
  // The third row breaks the payload limit too, but the plain byte count is checked first, so its
  // cap is the full 52,428,800. In the last row the payload is exactly full, leaving 52,432,912 -
  // 52,428,800 = 4,112 bytes for the header line, newline and tag; a sender's name of 4,000 and
  // the other fields exceed that. Its cap depends on the length of the header line, so 0 marks it
  // as not compared exactly.
  const std::vector<Row> rows = {
      {"exactly at the payload cap", room, "Laptop", true, 0},
      {"one byte past it", room + 1, "Laptop", false, room},
      {"past the file bytes cap", kFolderOfferPayloadMax + 1, "Laptop", false,
       kFolderOfferPayloadMax},
      {"past the file cap by its header", room, long_name, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    clock_.advance(std::chrono::milliseconds(1));
    Bytes file(r.bytes, 0x33);
    // A different last byte makes a file that lost or shifted its end differ from the original,
    // which a uniform fill could hide.
    file.back() = 0x44;
    auto id = write_folder_offer(*held, desk_.id, laptop_.id, r.from_name, laptop_.key,
                                 {name, "application/octet-stream", file}, clock_);
    if (r.written) {
      ASSERT_TRUE(id) << id.error();
      auto listed = list_folder_offers(root(), desk_.id, desk_.key);
      ASSERT_TRUE(listed) << listed.error();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().transfer_id, *id);
      // The sizes are compared first, since this form of std::equal reads as many bytes from the
      // second buffer as the first one holds. EXPECT_TRUE keeps some 50 MB of data out of a
      // failure message.
      EXPECT_TRUE(std::get<base::SecretBytes>(listed->front().data).span().size() == file.size() &&
                  std::equal(file.begin(), file.end(),
                             std::get<base::SecretBytes>(listed->front().data).data()));
      ASSERT_TRUE(tombstone_folder_offer(root(), desk_.id, *id));
      // Removes the tombstone along with the outbox, so the refused rows can expect to find
      // nothing there.
      fs::remove_all(outbox(desk_.id));
      continue;
    }
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code(), Case::TooLarge) << id.error();
    EXPECT_EQ(id.error().size(), r.bytes);
    if (r.cap != 0) {
      EXPECT_EQ(id.error().cap(), r.cap);
    }
    // Holds for every refusal, including the row without an exact cap: the reported limit is what
    // would have fitted, so it must lie below what was offered.
    EXPECT_LT(id.error().cap(), r.bytes);
    EXPECT_TRUE(names_in(outbox(desk_.id)).empty());
  }
  // The name alone can fill the payload.
  auto by_name = write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                    {std::string(kFolderOfferPayloadMax - 3, 'n'), "", {}},
                                    clock_);
  // With a name of the cap less 3, the framing is 4 + 52,428,797 = 52,428,801, one byte too many
  // even for an empty file. No room is left at all, the case where the reported cap stays at 0
  // instead of wrapping.
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().code(), Case::TooLarge) << by_name.error();
  EXPECT_TRUE(names_in(outbox(desk_.id)).empty());
  // A name no reader would take is refused too.
  const Bytes one = bytes_of("x");
  auto bad = write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                {"\xc3\x28", "text/plain", one}, clock_);
  // The byte c3 opens a two-byte UTF-8 sequence and 28 cannot continue one. The writer checks this
  // itself because the reader refuses such a name after decryption.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Case::MalformedClip);
  EXPECT_TRUE(names_in(outbox(desk_.id)).empty());
}

TEST_F(FolderOffers, IdsThatLeaveTheOutboxAreRefused) {
  // Covers each rule of the id check: empty, a lone dot, ".." alone, inside a word and in a path,
  // both kinds of slash, an absolute path and a NUL. The entry with the NUL needs its length
  // spelled out, or it would shrink to a plain "a".
  const std::vector<std::string> ids = {"",
                                        ".",
                                        "..",
                                        "x..y",
                                        "a/b",
                                        "a\\b",
                                        "/abs",
                                        std::string("a\0b", 3),
                                        "../" + std::string(kDesk)};
  const Bytes file = bytes_of("x");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // The four entry points must give the same code and text, whichever of them meets the bad id
    // first.
    auto check = [](const Error& e) {
      EXPECT_EQ(e.code(), Case::MalformedClip);
      EXPECT_EQ(e.text(), "invalid outbox device id");
    };
    check(outbox_dir(root(), id).error());
    check(write_folder_offer(root(), id, laptop_.id, laptop_.name, laptop_.key,
                             {"f", "text/plain", file})
              .error());
    check(list_folder_offers(root(), id, desk_.key).error());
    // The transfer id can be anything, as the device id is refused before the folder is searched.
    check(tombstone_folder_offer(root(), id, "t").error());
  }
  EXPECT_EQ(outbox_dir(root(), kDesk).value(), root() / "outbox" / kDesk);
  // Not even the root exists afterwards, which holds only while the writing overload checks the id
  // before it opens, and so creates, the folder.
  EXPECT_TRUE(names_in(tmp_.path()).empty());
}

TEST_F(FolderOffers, LinksAreRefusedAsTheBackEndRefusesThem) {
  const Bytes file = bytes_of("x");
  struct Row {
    const char* what;
    fs::path link;
  };
  // The link is placed once at the outbox and once a level deeper, at the device's own folder,
  // since each component of the path has to be opened without following links.
  const std::vector<Row> rows = {
      {"outbox", root() / "outbox"},
      {"the device's folder", outbox(desk_.id)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir elsewhere;
    fs::remove_all(root());
    // Makes a fresh root after the one before was removed, so the link is the only unusual thing
    // in it.
    ASSERT_TRUE(WatchedFolder::open(root()));
    fs::create_directories(r.link.parent_path());
    // The target is a real, empty, writable directory. Were the link followed, the write would
    // succeed there and the check at the end of the loop would see its file.
    fs::create_symlink(elsewhere.path(), r.link);
    // Expects the system's own code for a link that was not followed. The inner test makes sure
    // the I/O details are asked for only when the error is of that kind.
    auto expect_loop = [](const Error& e) {
      EXPECT_EQ(e.code(), Case::Io) << e;
      if (e.code() == Case::Io) {
        EXPECT_EQ(e.io_error().raw_os_error, ELOOP) << e;
      }
    };
    expect_loop(write_folder_offer(root(), desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                   {"f", "text/plain", file})
                    .error());
    expect_loop(list_folder_offers(root(), desk_.id, desk_.key).error());
    // Without the link, an unknown transfer id would be success; the failure here shows that the
    // outbox could not be entered, which is not the same as having no offers.
    expect_loop(tombstone_folder_offer(root(), desk_.id, "t").error());
    EXPECT_TRUE(names_in(elsewhere.path()).empty());
  }

  // A root moved away after it was opened is no longer where the other device looks.
  fs::remove_all(root());
  auto held = WatchedFolder::open(root());
  ASSERT_TRUE(held);
  // The open handle still belongs to the directory that moved, while a new one now stands at the
  // old path. Writing through the handle would put the offer where no other device looks, so a
  // stale handle error is expected.
  fs::rename(root(), tmp_ / "moved");
  fs::create_directories(root());
  auto moved = write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                  {"f", "text/plain", file}, clock_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().io_error().raw_os_error, ESTALE) << moved.error();
  // Neither place may be touched: not the new directory at the old path, and, on the next line,
  // not the moved one.
  EXPECT_TRUE(names_in(root()).empty());
  EXPECT_FALSE(fs::exists(tmp_ / "moved" / "outbox"));
}

TEST_F(FolderOffers, NothingIsEverReplaced) {
  auto held = WatchedFolder::open(root());
  ASSERT_TRUE(held) << held.error();
  const Bytes file = bytes_of("first");
  const std::string id = write_folder_offer(*held, desk_.id, laptop_.id, laptop_.name, laptop_.key,
                                            {"f", "text/plain", file}, clock_)
                             .value();
  const std::string offer_name = names_in(outbox(desk_.id)).at(0);
  const fs::path offer = outbox(desk_.id) / offer_name;
  // The full contents are kept, so the later checks show that the offer's bytes are unchanged and
  // not merely that a file of that name remains.
  const std::string before = read_file(offer);

  // Written over by the create-only write: refused, the file as it was, no temporary left.
  auto again = write_atomic(offer, bytes_of("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Case::AlreadyExists);
  // The error's text is the destination path, which tells the caller which file was in the way.
  EXPECT_EQ(again.error().text(), offer.string());
  EXPECT_EQ(read_file(offer), before);
  EXPECT_EQ(names_in(outbox(desk_.id)), std::vector<std::string>{offer_name});

  // A tombstone already there: the retirement fails and the offer stays listed.
  write_file(outbox(desk_.id) / (offer_name + ".del"), "");
  // The create-only write of the tombstone fails on the marker placed above, and the function
  // returns before it reaches the removal.
  auto retire = tombstone_folder_offer(root(), desk_.id, id);
  ASSERT_FALSE(retire);
  EXPECT_EQ(retire.error().code(), Case::AlreadyExists);
  EXPECT_EQ(read_file(offer), before);
  // The listing goes by the offer file alone, so a tombstone lying beside it does not hide it.
  EXPECT_EQ(list_folder_offers(root(), desk_.id, desk_.key)->size(), 1u);
  EXPECT_EQ(names_in(outbox(desk_.id)),
            (std::vector<std::string>{offer_name, offer_name + ".del"}));
}

}  // namespace
}  // namespace tolvarine_core::filesend
