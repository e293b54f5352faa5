#include "report/redactor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "report/report_bundle.hpp"

namespace tolvarine_core::report {
namespace {

using base::Json;

std::string times(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::vector<std::string> kHomes{"/home/owner"};
const std::vector<std::string> kDevices{"Kitchen PC"};

TEST(Redactor, TextLosesPathsNamesAddressesAndTokens) {
  const Redactor r(kHomes, kDevices);
  const std::string hex64 = times("0123456789abcdef", 4);
  const std::string b64 = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ucx";
  ASSERT_EQ(b64.size(), 44u);
  const struct {
    std::string before, after;
  } cases[] = {
      {"open /home/owner/notes.txt", "open ~/notes.txt"},
      {"/HOME/guest/x", "~/x"},
      {"C:\\Users\\Some User\\AppData", "~\\AppData"},
      {"/Users/Some User/Documents", "~ User/Documents"},
      // SHA-256("Kitchen PC") = af577bdb...
      {"peer Kitchen PC connected", "peer device-af577b connected"},
      {"8.8.8.8:53", "<ip>:53"},
      {"10.0.0.7, 192.168.1.20 and 127.0.0.1", "10.0.0.7, 192.168.1.20 and 127.0.0.1"},
      {"v1.2.3.4 and 1.2.3.4.5", "v1.2.3.4 and 1.2.3.4.5"},
      {"2001:db8::1", "<ip>"},
      {"fe80::1, ::1 and ::ffff:192.168.0.1", "fe80::1, ::1 and ::ffff:192.168.0.1"},
      {"::ffff:8.8.4.4", "<ip>"},
      {"ab::cd", "<ip>"},
      {hex64, "<blob>"},
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"token " + b64 + "== end", "token <blob> end"},
      {times("a", 39), times("a", 39)},

      // URL user information; the at sign left is no e-mail address.
      {"GET https://ann:s3cret@dav.example.org/remote.php?x=1",
       "GET https://<user>@dav.example.org/remote.php?x=1"},
      {"see http://example.org/a@b.org", "see http://example.org/<email>"},
      {"ftp://a@b@host, and://x", "ftp://<user>@host, and://x"},
      // E-mail addresses.
      {"from ann.lee+work@mail.example.co.uk.", "from <email>."},
      {"x@localhost y@host.c0m z@a..org", "x@localhost y@host.c0m z@a..org"},
      {"a@b.org@c.org", "<email>@c.org"},
      {"@example.org", "@example.org"},
      // IPv6 edge forms.
      {"[2a00:1450:4001:82b::200e]:443", "[<ip>]:443"},
      {"1:2:3:4:5:6:7:8", "<ip>"},
      {"fd12:3456::1 ff02::fb", "fd12:3456::1 ff02::fb"},
      {"::ffff:10.1.2.3 ::8.8.8.8", "::ffff:10.1.2.3 <ip>"},
      {"at 12:34:56 and aa:bb:cc:dd:ee:ff", "at 12:34:56 and aa:bb:cc:dd:ee:ff"},
      {"addr 2001:db8::1: down", "addr <ip>: down"},
      {"gone 2001:db8:: now", "gone <ip> now"},
      // IPv4 ranges and forms.
      {"100.64.0.1 100.128.0.1 172.16.5.4 172.32.0.1", "100.64.0.1 <ip> 172.16.5.4 <ip>"},
      {"169.254.1.1 224.0.0.251 255.255.255.255", "169.254.1.1 224.0.0.251 255.255.255.255"},
      {"1.2.3.04 1.2.3.256 1.2.3 to 9.9.9.9.", "1.2.3.04 1.2.3.256 1.2.3 to <ip>."},
      {"\xC3\xA9"
       "1.2.3.4 x1.2.3.4 (1.2.3.4)",
       "\xC3\xA9"
       "1.2.3.4 x1.2.3.4 (<ip>)"},
      // Home shapes.
      {"\"C:\\\\Users\\\\Ann\\\\x\"", "\"~\\\\x\""},
      {"D:\\users\\bob;", "~;"},
      {"/home/ann's file", "~'s file"},
      {"cd /home/ann", "cd ~"},
      {"/home/ann files/x", "~ files/x"},
      {"C:\\Users\\" + times("n ", 40) + "\\x", "~ " + times("n ", 39) + "\\x"},
      {"/Users/bob/ and /users/eve/", "~/ and ~/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(r.text(c.before), c.after);
  }
}

TEST(Redactor, BuildsItsListsTrimmedSortedAndWithoutDuplicates) {
  const std::vector<std::string> homes{"/home/owner/", " /home/owner",     "/abc",
                                       "/ab",          "C:\\Users\\Ann\\", "/home/owner-two"};
  const std::vector<std::string> devices{"PC", " Kitchen PC ", "Kitchen PC", "Kitchen",
                                         "\xC3\xA9t\xC3\xA9"};
  const Redactor r(homes, devices);
  EXPECT_EQ(r.home_paths(), (std::vector<std::string>{"/home/owner-two", "C:\\\\Users\\\\Ann",
                                                      "C:\\Users\\Ann", "/home/owner", "/abc"}));
  std::vector<std::string> names;
  for (const auto& [name, alias] : r.device_pairs()) {
    names.push_back(name);
    EXPECT_EQ(alias, device_alias(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Kitchen PC", "Kitchen", "\xC3\xA9t\xC3\xA9"}));
  // The longer name goes first, so its alias is never split by the shorter one's.
  EXPECT_EQ(r.text("Kitchen PC and Kitchen, /home/owner-two, /abc/x, /ab/x, PC"),
            "device-af577b and " + device_alias("Kitchen") + ", ~, ~/x, /ab/x, PC");
}

TEST(Redactor, DeviceAliasIsTheStartOfTheNamesDigest) {
  EXPECT_EQ(device_alias("Kitchen PC"), "device-af577b");
  EXPECT_EQ(device_alias("kitchen-pc"), "device-ee0b2f");
}

TEST(Redactor, TailStartsOnACharacterAndOnALineWhenOneIsNear) {
  const std::string line = times("x", 99) + "\n";
  const struct {
    std::string name, text;
    std::size_t max;
    std::string tail;
  } cases[] = {
      {"short enough", "abc\ndef", 7, "abc\ndef"},
      {"mid character", "\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"line feed near", "abcdef\nghi", 6, "ghi"},
      {"line feed last", "abcdef\n", 3, "ef\n"},
      {"line feed at 511", "a" + times("b", 511) + "\nz", 513, "z"},
      {"line feed at 512", "a" + times("b", 512) + "\nz", 514, times("b", 512) + "\nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail_utf8(c.text, c.max), c.tail);
  }
  // A log of 300,000 bytes: its last 262,144, from after the first line feed in them.
  std::string log;
  while (log.size() < 300'000) log += line;
  log.resize(300'000);
  const std::string_view tail = tail_utf8(log, kLogTailBytes);
  const std::size_t from = log.size() - kLogTailBytes;
  EXPECT_EQ(tail, std::string_view(log).substr(log.find('\n', from) + 1));
}

TEST(Redactor, FindsShapesWithoutRegardToAsciiCase) {
  const struct {
    std::string hay, needle;
    std::optional<std::size_t> at;
  } cases[] = {
      {"a/HoMe/b", "/home/", 1},
      {"/hom", "/home/", std::nullopt},
      {"xyz", "", 0},
      {"\xC3\x89", "\xC3\xA9", std::nullopt},
      {"ab", "b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hay);
    EXPECT_EQ(find_ascii_ci(c.hay, c.needle), c.at);
  }
}

TEST(Redactor, ValuesAreRedactedDeepAndLeftoverPathsDropped) {
  const Redactor r(kHomes, kDevices);
  const Json diagnostics = Json::parse(R"({
    "a": "from 8.8.8.8",
    "b": ["Kitchen PC", 3, null, true, {"c": "ann@example.org"}],
    "keep key ann@example.org": 1.5
  })");
  EXPECT_EQ(r.value(diagnostics), Json::parse(R"({
    "a": "from <ip>",
    "b": ["device-af577b", 3, null, true, {"c": "<email>"}],
    "keep key ann@example.org": 1.5
  })"));

  // What redaction cannot turn into "~" (a home that is only a part of a longer text, case
  // changed) goes before the record leaves.
  Json leaky = Json::parse(R"({
    "syncRoot": "x/HoMe/", "ok": "~/notes",
    "list": ["/HOME/OWNER", "fine", "C:\\USERS\\x", ["/Users/"]],
    "nested": {"p": "/mnt/home/owner.bak", "n": 7}
  })");
  drop_unredacted_paths(leaky, kHomes);
  EXPECT_EQ(leaky, Json::parse(R"({
    "ok": "~/notes", "list": ["fine", []], "nested": {"n": 7}
  })"));
  EXPECT_EQ(leaky.begin().key(), "ok");  // member order kept
}

TEST(Redactor, BundleCutsTheNoteAfterRedactionAndTheLogBefore) {
  const Redactor r(kHomes, kDevices);
  ReportBundle in;
  in.install_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  in.app = "desktop";
  in.version = "0.21.40";
  in.platform = "linux";
  in.kind = "manual";
  in.os = "Debian on Kitchen PC";
  // A 1,500-character note: the e-mail at its start shrinks it before the cut.
  in.note = "ann@example.org " + times("\xC3\xA9", 1'500 - 16);
  in.diagnostics = Json{{"host", "Kitchen PC"}};
  in.log = "dropped\n" + times("y ", kLogTailBytes / 2) + "ann@example.org";
  const ReportBundle out = r.bundle(in);
  EXPECT_EQ(out.install_id, in.install_id);
  EXPECT_EQ(out.kind, "manual");
  EXPECT_EQ(out.os, "Debian on device-af577b");
  EXPECT_EQ(out.note, "<email> " + times("\xC3\xA9", 1'000 - 8));
  EXPECT_EQ(out.diagnostics, (Json{{"host", "device-af577b"}}));
  EXPECT_TRUE(out.log.ends_with("y <email>")) << out.log.substr(0, 40);
  EXPECT_EQ(out.log.find("dropped"), std::string::npos);
  EXPECT_EQ(r.bundle(ReportBundle{}).note, "");
}

}  // namespace
}  // namespace tolvarine_core::report
