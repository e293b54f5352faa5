// The peer book against real files in a temporary directory and a fake clock: what the reader
// accepts and refuses, the clean-up at load, the pruning rules, the live book's write policy,
// and how the file is written (layout, permissions, failures, concurrent writers).
#include "peers/book/peer_book.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::peers {

// Failure output shows a book as the file would hold it.
void PrintTo(const PeerBook& book, std::ostream* os) {
  // `serialise` fails on text that is not valid UTF-8, and some tests build such a book on
  // purpose, so the failure gets a placeholder instead of reading a value that is not there.
  auto text = serialise(book);
  *os << (text ? *text : std::string("<not serialisable>"));
}

namespace {

using tolvarine_core::lan::SocketAddr;
using tolvarine_test::FakeClock;
using tolvarine_test::LogCapture;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;
namespace fs = std::filesystem;

// The clock counts in milliseconds and the book in whole seconds. This is the same truncating
// division as in `now_secs`, so a live book on a fresh `FakeClock` stamps exactly `kNow` and tests
// can compare for equality.
constexpr std::uint64_t kNow = FakeClock::kStartMs / 1000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A text that does not parse is reported without ending the test, because a fatal assertion cannot
// be used in a function that returns a value. The default address then stands in, so later
// failures of the same test may only be consequences.
SocketAddr sa(std::string_view text) {
  const auto parsed = SocketAddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SocketAddr());
}

// Keeps the stored order, which is part of what the tests check. It compares texts rather than
// parsed addresses, so host names, which do not parse, can be checked too.
std::vector<std::string> addr_texts(const PeerRecord& rec) {
  std::vector<std::string> out;
  for (const Address& a : rec.addresses) out.push_back(a.addr);
  return out;
}

// The entries of a directory, by name.
std::vector<std::string> entries(const fs::path& dir) {
  // A directory is iterated in no particular order, hence the sort. Hidden files are listed as
  // well, so a temporary sibling left behind by a save shows up in the comparisons.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask strips the file type bits and leaves the permission bits, so the result compares
// directly with a value such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads through `parse_book` and not `load`: `load` would turn an unreadable file into an empty
// book, and could drop entries and rewrite the very file under test.
PeerBook on_disk(const fs::path& file) {
  auto book = parse_book(read_file(file));
  EXPECT_TRUE(book) << book.error();
  return book ? *book : PeerBook{};
}

// The assertion is fatal only to this helper: the calling test goes on after a failed save, with
// the failure recorded.
void put(const fs::path& file, const PeerBook& book) {
  auto saved = save_to(file, book);
  ASSERT_TRUE(saved) << saved.error();
}

// ---- reading ----

TEST(PeerBookRead, AcceptsWhatTheRulesAllow) {
  PeerBook defaults;
  // The values a reader must fill in when "source", "successes" and "last_evidence" are left out.
  defaults.peers["a"] = PeerRecord{"", {{"1.2.3.4:5", 7, Source::Mdns, 0}}, 0};
  PeerBook full;
  full.peers["a"] = PeerRecord{"Laptop", {{"10.0.0.2:41952", 9, Source::Manual, 4}}, 11};
  // The last record replaces the first one whole: "a" ends with no addresses, although its earlier
  // record had one, so the two are not merged.
  PeerBook last_wins;
  last_wins.peers["a"] = PeerRecord{"new", {}, 2};
  last_wins.peers["b"] = PeerRecord{"b", {}, 0};
  PeerBook empty;

  struct Case {
    const char* what;
    std::string text;
    PeerBook want;
  };
  // In the last case the repeated "k" and "q" sit in objects under unknown keys, which
  // `RepeatScan` gives the level `Other` and does not judge. 18446744073709551616 is 2^64, one
  // more than a u64 holds, and passes because nothing reads "z".
  const Case cases[] = {
      {"empty peers", R"({"version":1,"peers":{}})", empty},
      {"no peers", R"({"version":1})", empty},
      {"white space around", " \n{ \"version\" : 1 }\n\t ", empty},
      {"defaults of a record and an address",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":7}]}}})",
       defaults},
      {"every field",
       R"({"peers":{"a":{"last_evidence":11,"name":"Laptop","addresses":[{"successes":4,)"
       R"("source":"manual","last_ok":9,"addr":"10.0.0.2:41952"}]}},"version":1})",
       full},
      {"a device id given twice keeps its last record",
       R"({"version":1,"peers":{"a":{"name":"old","addresses":[{"addr":"1.2.3.4:5","last_ok":7}]},)"
       R"("b":{"name":"b"},"a":{"name":"new","last_evidence":2}}})",
       last_wins},
      {"unknown keys of any kind at every level, their values unjudged",
       R"({"version":1,"x":[1.5,{"k":1,"k":2}],"peers":{"a":{"name":"Laptop","y":-3,)"
       R"("z":18446744073709551616,"addresses":[{"addr":"10.0.0.2:41952","w":null,)"
       R"("last_ok":9,"source":"manual","successes":4,"v":{"q":1,"q":1}}],"last_evidence":11}}})",
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto book = parse_book(c.text);
    ASSERT_TRUE(book) << book.error();
    // The comparison covers every field of the book, its version included, so a value that leaked
    // from an unknown key into a known one would show.
    EXPECT_EQ(*book, c.want);
  }
}

TEST(PeerBookRead, RefusesTheWholeFile) {
  struct Case {
    const char* what;
    std::string text;
  };
  // 4294967297 is 2^32 + 1 and would become the supported version 1 if it were cut to 32 bits. The
  // repeated "last_evidence" in the second record of "a" is caught by the scan alone, since the
  // first pass allows repeats. 1e400 lies beyond the largest double, about 1.8e308, and ends the
  // scan through `parse_error`.
  const Case cases[] = {
      {"version 2", R"({"version":2,"peers":{}})"},
      {"no version", R"({"peers":{}})"},
      {"version beyond 32 bits", R"({"version":4294967297})"},
      {"version as text", R"({"version":"1"})"},
      {"record without name", R"({"version":1,"peers":{"a":{"addresses":[]}}})"},
      {"name null", R"({"version":1,"peers":{"a":{"name":null}}})"},
      {"address without last_ok",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5"}]}}})"},
      {"address without addr",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"last_ok":1}]}}})"},
      {"key twice in a record", R"({"version":1,"peers":{"a":{"name":"x","name":"y"}}})"},
      {"key twice in an address",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1,)"
       R"("last_ok":2}]}}})"},
      {"unknown key twice in an address",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1,)"
       R"("u":1,"u":1}]}}})"},
      {"unknown key twice at the top", R"({"version":1,"x":1,"x":1})"},
      {"peers twice", R"({"version":1,"peers":{},"peers":{}})"},
      {"repeated device id whose last record gives a key twice",
       R"({"version":1,"peers":{"a":{"name":"x"},"a":{"name":"x","last_evidence":1,)"
       R"("last_evidence":2}}})"},
      {"another source word",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1,)"
       R"("source":"bluetooth"}]}}})"},
      {"source not a string",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1,)"
       R"("source":0}]}}})"},
      {"negative successes",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1,)"
       R"("successes":-1}]}}})"},
      {"successes beyond 64 bits",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1,)"
       R"("successes":18446744073709551616}]}}})"},
      {"fractional last_ok",
       R"({"version":1,"peers":{"a":{"name":"","addresses":[{"addr":"1.2.3.4:5","last_ok":1.5}]}}})"},
      {"last_evidence as text", R"({"version":1,"peers":{"a":{"name":"","last_evidence":"5"}}})"},
      {"peers as an array", R"({"version":1,"peers":[]})"},
      {"addresses as an object", R"({"version":1,"peers":{"a":{"name":"","addresses":{}}}})"},
      {"text after the object", R"({"version":1,"peers":{}} x)"},
      {"a second object", R"({"version":1}{"version":1})"},
      {"a number beyond a double, even under an unknown key", R"({"version":1,"x":1e400})"},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the refusal is checked, so the wording of an error, and which of the two passes raises
    // it, can change without touching this table.
    EXPECT_FALSE(parse_book(c.text));
  }
}

// ---- loading ----

TEST(PeerBookLoad, UnreadableFileIsAnEmptyBookAndStaysUntilTheNextSave) {
  // Three ways to be unreadable: a foreign version, a record without its required name, and text
  // that is not JSON. The first holds an otherwise valid record, which must not be salvaged.
  const std::string texts[] = {
      R"({"version":2,"peers":{"a":{"name":"","addresses":[{"addr":"10.0.0.2:1","last_ok":1}]}}})",
      R"({"version":1,"peers":{"a":{"addresses":[]}}})",
      "not json at all",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    const fs::path file = dir / kFileName;
    write_file(file, text);
    LogCapture log;
    EXPECT_EQ(load(file, kNow), PeerBook{});
    // Loading must not replace a file it could not read, since `load` writes back only after
    // dropping addresses from a book that parsed.
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(log.count("peerbook"), 0u);

    FakeClock clock;
    // The live book starts empty from the unreadable file. The address is new to it, so
    // `note_reachable` saves at once and that save replaces the old text.
    LiveBook live(file, clock);
    live.note_reachable("dev", "Laptop", sa("192.168.1.20:41952"), Source::Mdns);
    const PeerBook now_on_disk = on_disk(file);
    EXPECT_EQ(now_on_disk.version, 1u);
    EXPECT_EQ(now_on_disk, live.snapshot());
  }
}

TEST(PeerBookLoad, MissingFileIsAnEmptyBookAndIsNotCreated) {
  TempDir dir;
  EXPECT_EQ(load(dir / kFileName, kNow), PeerBook{});
  // An empty listing rules out a temporary sibling as well as the file itself.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(PeerBookLoad, DropsAddressesThatMustNotBeStoredAndRewritesTheFile) {
  TempDir dir;
  const fs::path file = dir / kFileName;
  PeerBook stored;
  // The loopback address is stored first, so removing it also shows that the one behind it moves
  // up unchanged.
  stored.peers["dev-a"] =
      PeerRecord{"A",
                 {{"127.0.0.1:41952", kNow - 5, Source::Mdns, 2}, {"192.168.1.20:41952", kNow - 9}},
                 kNow};
  // The second address is loopback in its IPv4-mapped form, which `persistable` recognises by
  // looking at the last four bytes. With two removals this record also exercises the plural of the
  // log line.
  stored.peers["dev-b"] = PeerRecord{"B",
                                     {{"[::1]:41952", kNow},
                                      {"[::ffff:127.0.0.1]:41952", kNow},
                                      {"10.0.0.2:41952", kNow - 1, Source::Manual, 1}},
                                     kNow};
  // A host name does not parse as a socket address, and `drop_nonpersistable_addresses` removes
  // only what parses, so this record stays whole.
  stored.peers["dev-c"] = PeerRecord{"C", {{"laptop.local:41952", kNow}}, kNow};
  put(file, stored);

  LogCapture log;
  const PeerBook book = load(file, kNow);
  EXPECT_EQ(addr_texts(book.peers.at("dev-a")), std::vector<std::string>{"192.168.1.20:41952"});
  EXPECT_EQ(addr_texts(book.peers.at("dev-b")), std::vector<std::string>{"10.0.0.2:41952"});
  EXPECT_EQ(addr_texts(book.peers.at("dev-c")), std::vector<std::string>{"laptop.local:41952"});
  EXPECT_EQ(log.count("peerbook: dropped 1 non-routable address for dev-a"), 1u);
  EXPECT_EQ(log.count("peerbook: dropped 2 non-routable addresses for dev-b"), 1u);
  // The shared prefix counts the lines for all devices: two in total means that nothing was logged
  // for "dev-c".
  EXPECT_EQ(log.count("peerbook: dropped"), 2u);
  EXPECT_EQ(on_disk(file), book);
}

TEST(PeerBookLoad, SweepsGhostsWithoutRewriting) {
  TempDir dir;
  const fs::path file = dir / kFileName;
  PeerBook stored;
  // One second past the limit: the age is 604801 and the limit 604800. No address is dropped here,
  // so `load` has no reason to write, and the ghost is gone from memory while it stays in the
  // file.
  stored.peers["ghost"] = PeerRecord{"G", {}, kNow - kGhostTtlSecs - 1};
  stored.peers["seen"] = PeerRecord{"S", {}, kNow - 1};
  put(file, stored);
  const std::string before = read_file(file);

  const PeerBook book = load(file, kNow);
  EXPECT_FALSE(book.peers.contains("ghost"));
  EXPECT_TRUE(book.peers.contains("seen"));
  EXPECT_EQ(read_file(file), before);
}

TEST(PeerBookSeeds, TakeParsedAddressesInStoredOrderOnce) {
  TempDir dir;
  const fs::path file = dir / kFileName;
  PeerBook stored;
  // The only address is a host name, which gives no socket address, so this device must yield no
  // seed at all rather than one with an empty list.
  stored.peers["dev-a"] = PeerRecord{"A", {{"laptop.local:41952", kNow}}, kNow};
  // The last entry differs from the second by a leading zero in the port. As text the two are
  // different addresses, so the record keeps both, but the seed must not list the endpoint twice.
  stored.peers["dev-b"] = PeerRecord{"B",
                                     {{"laptop.local:41952", kNow},
                                      {"192.168.1.5:41952", kNow - 1},
                                      {"[fe80::1%2]:41952", kNow - 2},
                                      {"192.168.1.5:041952", kNow - 3}},
                                     kNow};
  put(file, stored);

  const PeerBook book = load(file, kNow);
  // Checked first, and fatally, so that anything missing from the seeds was left out by `seeds`
  // and not already by `load`.
  ASSERT_EQ(book, stored);  // host names survive loading
  const auto seeds = book.seeds();
  // Fatal, because the lines below index the first seed.
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].device_id, "dev-b");
  EXPECT_EQ(seeds[0].name, "B");
  EXPECT_EQ(seeds[0].addrs,
            (std::vector<SocketAddr>{sa("192.168.1.5:41952"), sa("[fe80::1%2]:41952")}));
}

// ---- addresses ----

TEST(PeerBookAddress, PersistableAndTextForm) {
  struct Case {
    const char* text;
    bool persistable;
  };
  const Case cases[] = {
      {"0.0.0.0:41952", false},
      {"127.0.0.1:41952", false},
      {"127.255.3.4:41952", false},
      {"[::]:41952", false},
      {"[::1]:41952", false},
      {"[::ffff:127.0.0.1]:41952", false},
      {"[::ffff:127.9.9.9]:41952", false},
      {"[::ffff:0.0.0.0]:41952", false},
      {"192.168.1.4:0", false},
      {"[fe80::1%2]:0", false},
      {"192.168.1.4:41952", true},
      {"10.0.0.1:1", true},
      {"169.254.3.4:41952", true},
      {"8.8.8.8:41952", true},
      {"0.0.0.1:41952", true},
      {"128.0.0.1:41952", true},
      {"[fe80::1%2]:41952", true},
      {"[fe80::1]:41952", true},
      {"[2001:db8::1]:41952", true},
      {"[::2]:41952", true},
      {"[::ffff:192.168.1.4]:41952", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SocketAddr addr = sa(c.text);
    EXPECT_EQ(persistable(addr), c.persistable);
    // The text must survive the round trip, because the live book finds a known address by
    // comparing texts. A form that changed on the way would be stored as a second address.
    EXPECT_EQ(addr_text(addr), c.text);
  }
}

// ---- operations on a book ----

TEST(PeerBookOps, SweepGhostsKeepsExactlySevenDays) {
  struct Case {
    const char* what;
    std::uint64_t last_evidence;
    bool with_address;
    bool removed;
  };
  // `stale` asks whether the age is greater than the limit: 604800 is not, 604801 is. A future
  // time is tested before the subtraction, which would wrap in unsigned arithmetic. The last case
  // shows that even very old evidence does not matter while the record has an address.
  const Case cases[] = {
      {"exactly 7 days", kNow - kGhostTtlSecs, false, false},
      {"a second more", kNow - kGhostTtlSecs - 1, false, true},
      {"in the future", kNow + 1, false, true},
      {"never seen", 0, false, true},
      {"now", kNow, false, false},
      {"old but with an address", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerBook book;
    book.peers["dev"] = PeerRecord{"", {}, c.last_evidence};
    // The address has a `last_ok` of 0 and is long expired, but `sweep_ghosts` looks only at
    // whether the list is empty; ageing addresses is the work of `evict_expired`.
    if (c.with_address) book.peers["dev"].addresses.push_back({"10.0.0.2:1", 0});
    book.peers["keep"] = PeerRecord{"", {}, kNow};
    EXPECT_EQ(book.sweep_ghosts(kNow), c.removed);
    EXPECT_EQ(book.peers.contains("dev"), !c.removed);
    EXPECT_TRUE(book.peers.contains("keep"));
  }
}

// The limit is inclusive, as for ghosts: an address 2592000 seconds old stays and one of 2592001
// goes.
TEST(PeerBookOps, EvictExpiredKeepsExactlyThirtyDays) {
  struct Case {
    const char* what;
    std::uint64_t last_ok;
    bool removed;
  };
  const Case cases[] = {
      {"exactly 30 days", kNow - kAddressTtlSecs, false},
      {"a second more", kNow - kAddressTtlSecs - 1, true},
      {"in the future", kNow + 1, true},
      {"now", kNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerBook book;
    // The second address is fresh, so the record is not emptied and the return value depends on
    // the first address alone.
    book.peers["dev"] = PeerRecord{"", {{"10.0.0.2:1", c.last_ok}, {"10.0.0.3:1", kNow}}, kNow};
    EXPECT_EQ(book.evict_expired(kNow), c.removed);
    EXPECT_EQ(book.peers["dev"].addresses.size(), c.removed ? 1u : 2u);
  }

  // A record emptied here stays while it was seen lately, and goes once it is a ghost.
  PeerBook book;
  book.peers["recent"] = PeerRecord{"", {{"10.0.0.2:1", 0}}, kNow - 10};
  // Both steps happen in one call: the address goes first, which leaves the record empty, and the
  // sweep then finds its evidence 604801 seconds old. Sweeping before evicting would keep the
  // record until the next call.
  book.peers["ghost"] = PeerRecord{"", {{"10.0.0.2:1", 0}}, kNow - kGhostTtlSecs - 1};
  EXPECT_TRUE(book.evict_expired(kNow));
  EXPECT_TRUE(book.peers.contains("recent"));
  EXPECT_TRUE(book.peers.at("recent").addresses.empty());
  EXPECT_FALSE(book.peers.contains("ghost"));
  // "recent" is still there without addresses, but an already emptied record is no removal, so a
  // second call reports no change.
  EXPECT_FALSE(book.evict_expired(kNow));
}

TEST(PeerBookOps, RetainTrusted) {
  PeerBook book;
  book.peers["a"] = PeerRecord{"A", {}, kNow};
  book.peers["b"] = PeerRecord{"B", {}, kNow};
  // "c" is trusted but has no record: nothing is removed and no record is made for it.
  EXPECT_FALSE(book.retain_trusted({"a", "b", "c"}));
  EXPECT_EQ(book.peers.size(), 2u);
  EXPECT_TRUE(book.retain_trusted({"a"}));
  EXPECT_EQ(book.peers.size(), 1u);
  EXPECT_TRUE(book.peers.contains("a"));
  // An empty set is taken literally as no trusted devices, not as no filter, so it clears the
  // book.
  EXPECT_TRUE(book.retain_trusted({}));
  EXPECT_TRUE(book.peers.empty());
  EXPECT_FALSE(book.retain_trusted({}));
}

// ---- the file ----

TEST(PeerBookFile, LayoutIsExact) {
  PeerBook empty;
  auto text = serialise(empty);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"peers\": {}\n}");

  // Ids in byte order: upper case before lower case, and a multi-byte character last.
  PeerBook book;
  // The three ids are inserted in the reverse of the expected order. The last place of this one
  // rests on `std::string` comparing bytes as unsigned: 0xc3 sorts after every ASCII letter, even
  // where `char` is signed.
  book.peers["\xc3\xa9t\xc3\xa9"] = PeerRecord{"", {}, 5};
  book.peers["alpha"] = PeerRecord{
      "Laptop",
      {{"192.168.1.4:41952", 1700000000, Source::Manual, 3}, {"[fe80::1%2]:41952", 1699990000}},
      1700000001};
  book.peers["Zed"] = PeerRecord{"Z", {}, 0};
  text = serialise(book);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"peers\": {\n"
            "    \"Zed\": {\n"
            "      \"name\": \"Z\",\n"
            "      \"addresses\": [],\n"
            "      \"last_evidence\": 0\n"
            "    },\n"
            "    \"alpha\": {\n"
            "      \"name\": \"Laptop\",\n"
            "      \"addresses\": [\n"
            "        {\n"
            "          \"addr\": \"192.168.1.4:41952\",\n"
            "          \"last_ok\": 1700000000,\n"
            "          \"source\": \"manual\",\n"
            "          \"successes\": 3\n"
            "        },\n"
            "        {\n"
            "          \"addr\": \"[fe80::1%2]:41952\",\n"
            "          \"last_ok\": 1699990000,\n"
            "          \"source\": \"mdns\",\n"
            "          \"successes\": 0\n"
            "        }\n"
            "      ],\n"
            "      \"last_evidence\": 1700000001\n"
            "    },\n"
            "    \"\xc3\xa9t\xc3\xa9\": {\n"
            "      \"name\": \"\",\n"
            "      \"addresses\": [],\n"
            "      \"last_evidence\": 5\n"
            "    }\n"
            "  }\n"
            "}");
  // Reading back what was written must give an equal book, which ties the layout to the reader as
  // well as to the expected text.
  auto back = parse_book(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, book);

  TempDir dir;
  put(dir / kFileName, book);
  EXPECT_EQ(read_file(dir / kFileName), *text);

  PeerBook bad;
  // The byte 0xff occurs nowhere in valid UTF-8, so the name cannot be written as JSON.
  bad.peers["dev"].name = "\xff";
  EXPECT_FALSE(serialise(bad));
  // `save_to` serialises before it touches the file, so this failure leaves the previous contents
  // in place, as the next line checks.
  EXPECT_FALSE(save_to(dir / kFileName, bad));
  EXPECT_EQ(read_file(dir / kFileName), *text);
}

TEST(PeerBookFile, OwnerOnlyFromTheFirstByte) {
  TempDir dir;
  const fs::path file = dir / kFileName;
  write_file(file, "old");
  // The old file is readable by everyone, so a writer that carried the mode of the replaced file
  // over to the new one would fail the check at the end.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  // With no umask at all, only the mode the writer asks for protects the file.
  const mode_t old_umask = ::umask(0);
  std::vector<mode_t> temp_modes;
  tolvarine_core::base::WriteFaults watch;
  // The hook runs inside `save_to`, the one moment at which the temporary sibling can be observed.
  // Its name is unique and not known here, so it is found as the entry that is not the book.
  watch.before_step = [&](int step) {
    if (step != 2) return;  // created, nothing written yet
    for (const auto& name : entries(dir.path())) {
      if (name != kFileName) temp_modes.push_back(mode_of(dir / name));
    }
  };
  PeerBook book;
  book.peers["dev"] = PeerRecord{"Laptop", {{"192.168.1.4:41952", kNow}}, kNow};
  // The result is held back until the umask is restored. A fatal assertion before that would
  // return early and leave the whole process with a umask of 0.
  auto saved = save_to(file, book, watch);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error();
  // Exactly one element: an empty list would mean the sibling was not seen at that step, and the
  // mode would have gone unchecked.
  EXPECT_EQ(temp_modes, std::vector<mode_t>{0600});
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{kFileName});
}

TEST(PeerBookFile, FailedWriteAtAnyStepLeavesTheOldFile) {
  PeerBook old_book;
  old_book.peers["old"] = PeerRecord{"O", {{"10.0.0.2:41952", kNow}}, kNow};
  PeerBook new_book;
  new_book.peers["new"] = PeerRecord{"N", {{"10.0.0.3:41952", kNow}}, kNow};
  // A fresh directory for each step keeps the remains of one failure from hiding or causing
  // another.
  for (int k = 1; k <= tolvarine_core::base::kAtomicWriteSteps; ++k) {
    SCOPED_TRACE(k);
    TempDir dir;
    const fs::path file = dir / kFileName;
    put(file, old_book);
    tolvarine_core::base::WriteFaults faults;
    faults.fail_at_step = k;
    EXPECT_FALSE(save_to(file, new_book, faults));
    // The last step (the directory's sync) fails after the rename: the new book is in place.
    EXPECT_EQ(on_disk(file), k == tolvarine_core::base::kAtomicWriteSteps ? new_book : old_book);
    // The sibling must be gone whichever step failed: removed after a failure before the rename,
    // and turned into the book itself by the rename.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{kFileName});
  }
}

TEST(PeerBookFile, ConcurrentSaversNeverLeaveATornFile) {
  TempDir dir;
  const fs::path file = dir / kFileName;
  FakeClock clock;
  LiveBook live(file, clock);
  PeerBook copy;
  // Forty names of 200 bytes make the file more than 8000 bytes long, which gives the reader
  // something to catch half written if the replacement were not atomic.
  for (int i = 0; i < 40; ++i) {
    copy.peers["copy-" + std::to_string(i)] =
        PeerRecord{std::string(200, 'x'), {{"10.0.1." + std::to_string(i) + ":41952", kNow}}, kNow};
  }
  // The file must exist before the reader starts, because the reader counts a failed read as a
  // torn file.
  put(file, copy);

  std::atomic<int> writers{2};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // The second condition forces at least one read even when both writers finish before this
    // thread gets to run; without it the test could pass having read nothing.
    while (writers.load() > 0 || reads.load() == 0) {
      auto text = tolvarine_core::base::read_file_bounded(file, kMaxFileBytes);
      // Reads the file directly and not through `load`, which would hide a damaged file behind an
      // empty book.
      if (!text || !parse_book(*text)) ++torn;
      ++reads;
    }
  });
  std::thread live_writer([&] {
    // The last part of the address runs from 1 to 100 without repeating, so no call is a mere
    // refresh held back by the save interval. The three devices take turns, so their lists also
    // run into the limit of four.
    for (int i = 0; i < 100; ++i) {
      // A new address each time: written at once.
      live.note_reachable("dev-" + std::to_string(i % 3), "Laptop",
                          sa("192.168.2." + std::to_string(i + 1) + ":41952"), Source::Mdns);
    }
    --writers;
  });
  std::thread copy_writer([&] {
    for (int i = 0; i < 100; ++i) static_cast<void>(save_to(file, copy));
    --writers;
  });
  // The writers are joined first, because the reader loops until both have counted themselves out.
  live_writer.join();
  copy_writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const PeerBook last = on_disk(file);
  // The last rename wins whole and nothing is merged, so either book may be the one on disk, but
  // not a mixture. The live writer's last save already holds its final state, so the snapshot is
  // the right thing to compare with.
  EXPECT_TRUE(last == copy || last == live.snapshot());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{kFileName});
}

// ---- the live book ----

class LiveBookTest : public ::testing::Test {
 protected:
  const fs::path& file() const { return file_; }
  // The qualification is needed: inside the class the plain name would find this member and not
  // the free function.
  PeerBook on_disk() const { return peers::on_disk(file_); }

  TempDir dir_;
  // Built from `dir_`, so it must stay declared after it; members are initialised in order of
  // declaration.
  fs::path file_ = dir_ / kFileName;
  FakeClock clock_;
};

TEST_F(LiveBookTest, FifthAddressPushesOutTheOldest) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> last_oks;  // of a, b, c, d as stored
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"the oldest in the middle",
       {kNow - 10, kNow - 40, kNow - 20, kNow - 30},
       {"10.0.0.5:1", "10.0.0.1:1", "10.0.0.3:1", "10.0.0.4:1"}},
      {"equal times: the one further back goes",
       {kNow - 10, kNow - 10, kNow - 10, kNow - 10},
       {"10.0.0.5:1", "10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerBook stored;
    PeerRecord& rec = stored.peers["dev"];
    for (std::size_t i = 0; i < 4; ++i) {
      rec.addresses.push_back({"10.0.0." + std::to_string(i + 1) + ":1", c.last_oks[i]});
    }
    put(file(), stored);
    // The live book has to read the four addresses from the file first; the fifth is new to it, so
    // the trimmed list is written at once.
    LiveBook live(file(), clock_);
    live.note_reachable("dev", "Laptop", sa("10.0.0.5:1"), Source::Mdns);
    EXPECT_EQ(addr_texts(live.snapshot().peers.at("dev")), c.kept);
    EXPECT_EQ(on_disk(), live.snapshot());
  }
}

TEST_F(LiveBookTest, RefreshesOfAKnownAddressAreWrittenOncePerMinute) {
  LiveBook live(file(), clock_);
  const SocketAddr at = sa("192.168.1.20:41952");
  // Reads the file anew on every call, while its counterpart below asks the book in memory. The
  // gap between the two shows which refreshes were held back.
  const auto successes_on_disk = [&] {
    return on_disk().peers.at("dev").addresses.at(0).successes;
  };
  const auto successes_live = [&] {
    return live.snapshot().peers.at("dev").addresses.at(0).successes;
  };

  live.note_reachable("dev", "Laptop", at, Source::Mdns);  // a new address: at once
  EXPECT_EQ(successes_on_disk(), 1u);
  clock_.advance(std::chrono::seconds(10));
  live.note_reachable("dev", "Laptop", at, Source::Manual);
  // Now 59.999 seconds after the write. The elapsed time is cut to whole seconds, so 59 is
  // compared with 60 and the save is still held back.
  clock_.advance(std::chrono::milliseconds(49'999));
  live.note_reachable("dev", "Laptop", at, Source::Manual);
  EXPECT_EQ(successes_live(), 3u);
  // A refresh replaces the source too, so the record tells how the address was learned at the
  // latest success.
  EXPECT_EQ(live.snapshot().peers.at("dev").addresses.at(0).source, Source::Manual);
  EXPECT_EQ(successes_on_disk(), 1u);

  clock_.advance(std::chrono::milliseconds(1));  // 60 s since the last write
  live.note_reachable("dev", "Laptop", at, Source::Manual);
  // The three refreshes since the first write arrive together, as each save writes the whole book:
  // 1 + 3 = 4.
  EXPECT_EQ(successes_on_disk(), 4u);
  EXPECT_EQ(on_disk(), live.snapshot());
}

TEST_F(LiveBookTest, NotePresentMovesEvidenceOfKnownDevicesOnly) {
  PeerBook stored;
  stored.peers["dev"] = PeerRecord{"Laptop", {{"10.0.0.2:1", kNow - 100}}, kNow - 100};
  put(file(), stored);
  LiveBook live(file(), clock_);

  // This first call also loads the book and dates the last save one interval back. It returns
  // before saving, so that allowance is still there for the next call.
  live.note_present("stranger");
  EXPECT_FALSE(live.snapshot().peers.contains("stranger"));
  // The first refresh after start-up is written at once.
  live.note_present("dev");
  EXPECT_EQ(on_disk().peers.at("dev").last_evidence, kNow);
  clock_.advance(std::chrono::seconds(5));
  live.note_present("dev");
  // Memory moves at once while the file keeps the old time, since just five of the sixty seconds
  // have passed.
  EXPECT_EQ(live.snapshot().peers.at("dev").last_evidence, kNow + 5);
  EXPECT_EQ(on_disk().peers.at("dev").last_evidence, kNow);
  EXPECT_FALSE(on_disk().peers.contains("stranger"));
}

TEST_F(LiveBookTest, ForgettingIsWrittenAtOnce) {
  LiveBook live(file(), clock_);
  // Each of these three addresses is new to its device, so each is written at once although the
  // clock stands still.
  live.note_reachable("dev-a", "A", sa("10.0.0.2:1"), Source::Mdns);
  live.note_reachable("dev-a", "A", sa("10.0.0.3:1"), Source::Mdns);
  live.note_reachable("dev-b", "B", sa("10.0.0.4:1"), Source::Manual);
  clock_.advance(std::chrono::seconds(1));  // well inside the minute of the last write

  // The address belongs to "dev-a", so this shows that forgetting looks only within the named
  // device.
  live.note_address_moved("dev-b", sa("10.0.0.2:1"));  // not one of its addresses
  live.note_address_moved("stranger", sa("10.0.0.2:1"));
  EXPECT_EQ(on_disk(), live.snapshot());
  live.note_address_moved("dev-a", sa("10.0.0.2:1"));
  EXPECT_EQ(addr_texts(on_disk().peers.at("dev-a")), std::vector<std::string>{"10.0.0.3:1"});
  live.note_address_moved("dev-a", sa("10.0.0.3:1"));  // seen just now: no ghost yet
  // The record outlives its last address: its evidence is one second old, so the sweep inside
  // `note_address_moved` leaves it.
  EXPECT_TRUE(on_disk().peers.at("dev-a").addresses.empty());
  live.forget_device("dev-b");
  EXPECT_FALSE(on_disk().peers.contains("dev-b"));
  live.forget_all();
  // Forgetting all leaves a file with an empty book behind, unlike `reset`, which deletes the
  // file.
  EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"peers\": {}\n}");
}

TEST_F(LiveBookTest, NoteReachableLowersFutureTimesAndSaturates) {
  PeerBook stored;
  // These future times survive loading: `load` does not evict by age, and a record with addresses
  // is no ghost whatever its evidence says.
  stored.peers["dev"] = PeerRecord{
      "Old",
      {{"10.0.0.2:1", kNow + 1000, Source::Mdns, 1}, {"10.0.0.3:1", kNow - 5, Source::Mdns, kMax}},
      kNow + 1000};
  put(file(), stored);
  LiveBook live(file(), clock_);

  // Before the reached address is moved to the front, the other's `kNow` + 1000 is lowered to
  // `kNow`. The two then tie and the stable sort keeps the reached one first; without the lowering
  // it would sort second.
  live.note_reachable("dev", "New", sa("10.0.0.3:1"), Source::Mdns);
  // A copy, because `snapshot` returns a temporary book and a reference into it would dangle.
  const PeerRecord rec = live.snapshot().peers.at("dev");
  EXPECT_EQ(rec.name, "New");
  // The time moves backwards here: a successful dial sets the evidence outright, whereas
  // `note_present` leaves a later one alone.
  EXPECT_EQ(rec.last_evidence, kNow);
  ASSERT_EQ(rec.addresses.size(), 2u);
  // The counter was already at its maximum and stays there; a plain increment would have wrapped
  // it to 0.
  EXPECT_EQ(rec.addresses[0], (Address{"10.0.0.3:1", kNow, Source::Mdns, kMax}));
  EXPECT_EQ(rec.addresses[1], (Address{"10.0.0.2:1", kNow, Source::Mdns, 1}));
}

TEST_F(LiveBookTest, AddressesThatMustNotBeStoredChangeNothing) {
  LiveBook live(file(), clock_);
  live.note_reachable("dev", "Laptop", sa("127.0.0.1:41952"), Source::Mdns);
  live.note_reachable("dev", "Laptop", sa("[::1]:41952"), Source::Manual);
  // Equality with an empty book means that not even a record without addresses was made for the
  // device. This looks at the book in memory, not at the file.
  EXPECT_EQ(live.snapshot(), PeerBook{});
}

TEST_F(LiveBookTest, ResetDeletesTheFileAndEmptiesTheBook) {
  {
    LiveBook live(file(), clock_);
    // Here `reset` is the first operation on the live book, and it works without loading anything
    // before it.
    EXPECT_TRUE(live.reset());  // no file yet
    EXPECT_FALSE(fs::exists(file()));
  }
  LiveBook live(file(), clock_);
  live.note_reachable("dev", "Laptop", sa("10.0.0.2:1"), Source::Mdns);
  ASSERT_TRUE(fs::exists(file()));
  auto reset = live.reset();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_FALSE(fs::exists(file()));
  // The emptied book counts as loaded, so the snapshot does not go back to the file.
  EXPECT_EQ(live.snapshot(), PeerBook{});
  EXPECT_TRUE(live.reset());
}

TEST_F(LiveBookTest, FailedSavesKeepTheBookInMemory) {
  tolvarine_core::base::WriteFaults faults;
  // A failure here comes when the sibling is already written but the book's own name does not
  // exist yet.
  faults.fail_at_step = 4;  // the rename
  LiveBook live(file(), clock_, faults);
  live.note_reachable("dev", "Laptop", sa("10.0.0.2:1"), Source::Mdns);
  // `note_reachable` reports no error, so the snapshot is how the test sees that the address was
  // kept for a later save.
  EXPECT_EQ(addr_texts(live.snapshot().peers.at("dev")), std::vector<std::string>{"10.0.0.2:1"});
  // There was no file before, so an empty directory shows both that no book was put in place and
  // that the sibling was cleaned up.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

}  // namespace
}  // namespace tolvarine_desktop::peers
