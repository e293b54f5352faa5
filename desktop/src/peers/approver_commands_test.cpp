// The pure parts of the approver's commands: which rows count as one device, what a typed
// address becomes, the records the page reads, and the arguments each row takes.
#include "peers/approver_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "command/command_args.hpp"
#include "peers/labels.hpp"

namespace tolvarine_desktop::peers {
namespace {

using tolvarine_core::base::Json;

// Checks the approver's side of pairing without a network or an application state, by feeding
// fixed inputs to its functions and comparing whole results. Rows built by the helper below go
// through the duplicate key and the merge, typed text goes through address parsing, records are
// turned into JSON, and the command table is asked to bind sample arguments. The larger tests walk
// a local table of cases, with a trace naming the case that failed. The tests share no state, so
// they can run in any order.
LanJoinerInfo row(std::string source, std::vector<std::string> hosts, std::uint16_t port,
                  std::optional<std::string> fingerprint, std::string name = "x") {
  LanJoinerInfo r;
  r.source = std::move(source);
  r.hosts = std::move(hosts);
  r.port = port;
  r.fingerprint = std::move(fingerprint);
  r.name = std::move(name);
  return r;
}

// A key is the fingerprint's ASCII letters and digits in lower case behind "fp:". When none are
// left it is the hosts joined by commas, then the port, behind "addr:". The first two cases differ
// in source and port yet share a key, since a fingerprint outranks both.
TEST(JoinerDedupKey, FoldsFingerprintsAndFallsBackToTheAddressInItsOrder) {
  struct Case {
    LanJoinerInfo r;
    std::string key;
  };
  // With no hosts the address form keeps its separators, so port 7 gives "addr::7". The last
  // fingerprint is split into two literals because a hex escape takes every hex digit after it and
  // would otherwise swallow "A1".
  const Case cases[] = {
      {row("asked", {"10.0.0.2"}, 0, "AB12 cd34-EF56:7890"), "fp:ab12cd34ef567890"},
      {row("found", {"10.0.0.2"}, 5000, "ab12cd34ef567890"), "fp:ab12cd34ef567890"},
      // Nothing of the fingerprint survives: the address decides.
      {row("via", {"10.0.0.2", "fd00::2"}, 5000, " -:. "), "addr:10.0.0.2,fd00::2:5000"},
      {row("found", {"fd00::2", "10.0.0.2"}, 5000, std::nullopt), "addr:fd00::2,10.0.0.2:5000"},
      {row("typed", {}, 7, std::nullopt), "addr::7"},
      // Only ASCII letters and digits count; "é" is not one.
      {row("found", {"10.0.0.2"}, 1,
           "\xc3\xa9"
           "A1"),
       "fp:a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(joiner_dedup_key(c.r), c.key);
  }
}

TEST(MergeJoinerRows, TheFirstRowOfADeviceWinsAskedThenFoundThenVia) {
  // One fingerprint is spelled three ways across asked, found_same and via_same, so all three fold
  // to fp:ab12cd34ef567890 although their ports, and one of their hosts, differ.
  const auto asked = row("asked", {"10.0.0.2"}, 0, "AB12 CD34 EF56 7890", "Phone asked");
  const auto found_same = row("found", {"10.0.0.2"}, 5000, "ab12cd34ef567890", "Phone found");
  const auto found_other = row("found", {"10.0.0.3", "10.0.0.4"}, 6000, std::nullopt, "Tablet");
  const auto found_dup = row("found", {"10.0.0.3", "10.0.0.4"}, 6000, std::nullopt, "Tablet 2");
  const auto found_swapped = row("found", {"10.0.0.4", "10.0.0.3"}, 6000, std::nullopt, "Swap");
  const auto via_same = row("via", {"10.0.0.9"}, 7000, "ab12-cd34-ef56-7890", "Phone via");
  // An empty fingerprint counts like an absent one, so this row falls back to the tablet's address
  // key and is dropped.
  const auto via_tablet = row("via", {"10.0.0.3", "10.0.0.4"}, 6000, "", "Tablet via");
  const auto via_new = row("via", {"10.0.0.8"}, 7000, "0000 1111 2222 3333", "Laptop");

  // Eight rows go in and four come out: found_same and via_same lose to asked, found_dup and
  // via_tablet lose to found_other.
  const auto merged =
      merge_joiner_rows({asked}, {found_same, found_other, found_dup, found_swapped},
                        {via_same, via_tablet, via_new});
  std::vector<std::string> names;
  for (const auto& r : merged) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Phone asked", "Tablet", "Swap", "Laptop"}));
  // The winner is kept whole, not blended with the rows it beat: its port stays 0 even though
  // found_same knew 5000.
  EXPECT_EQ(merged.front(), asked);
  EXPECT_TRUE(merge_joiner_rows({}, {}, {}).empty());
}

TEST(DialAddress, ATypedAddressBecomesARowOrTheSentenceToShow) {
  struct Case {
    // When set, the case must fail with exactly this sentence, and host and port are not read.
    std::string text;
    std::optional<std::string> error;
    std::string host;
    std::uint16_t port = 0;
  };
  const std::string blank = "Type the address shown on the other computer.";
  const std::string bad = "That is not an address and port, like 192.168.1.20:51000.";
  // Text that is only whitespace gets the blank sentence; a host name, port 0 or a missing port
  // gets the other. Whitespace around a good address is trimmed, and the brackets of an IPv6
  // address do not reach the host.
  const Case cases[] = {
      {"", blank, "", 0},
      {"  \t", blank, "", 0},
      {"desk.local:51000", bad, "", 0},
      {"192.168.1.20:0", bad, "", 0},
      {"192.168.1.20", bad, "", 0},
      {" 192.168.1.20:51000\n", std::nullopt, "192.168.1.20", 51000},
      {"[fd00::20]:51000", std::nullopt, "fd00::20", 51000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = lan_approve_dial_address(c.text);
    if (c.error) {
      // Must stop the test here, because the lines below read an error that exists only on
      // failure.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.error);
      EXPECT_EQ(got.error().detail, *c.error);
      // The command reports Internal and adds its own name as context, while the parser beneath it
      // reports Validation; the sentence is the same at both levels.
      EXPECT_EQ(got.error().kind, tolvarine_core::ErrorKind::Internal);
      EXPECT_FALSE(got.error().retryable);
      EXPECT_EQ(got.error().context, "lan_approve_dial_address_cmd");
      // Below the command, the sentence is the user's to act on, never worth retrying as it is.
      const auto parsed = parse_typed_address(c.text);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), tolvarine_core::ErrorKind::Validation);
      EXPECT_EQ(parsed.error().user_message(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // Fields not set here keep their defaults, so the comparison also proves that the command
    // fills in nothing beyond host, port and source.
    LanJoinerInfo want;
    want.hosts = {c.host};
    want.port = c.port;
    want.source = "typed";
    EXPECT_EQ(*got, want);
  }
}

TEST(ApproverRecords, KeysComeInTheirOrderAndAnUnknownFingerprintIsLeftOut) {
  const auto keys = [](const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  using Keys = std::vector<std::string>;
  const auto text = [](const auto& record) { return record.to_json().dump(); };
  // A missing fingerprint drops its key altogether instead of writing null.
  EXPECT_EQ(keys(LanPairCodeDto{"id", "1234-5678", std::nullopt}.to_json()), (Keys{"id", "code"}));
  EXPECT_EQ(text(LanPairCodeDto{"i", "1234-5678", "ab12 cd34"}),
            R"({"id":"i","code":"1234-5678","fingerprint":"ab12 cd34"})");
  EXPECT_EQ(text(LanPairCodeStatusDto{5, 179}), R"({"attemptsLeft":5,"secondsLeft":179})");
  // Unlike the optional fingerprint, an empty error is still written, as "".
  EXPECT_EQ(text(LanAcceptDoneDto{true, "Phone", ""}), R"({"ok":true,"name":"Phone","error":""})");
  EXPECT_EQ(text(PairRequestNoticeDto{"req-1-2", "Phone"}), R"({"id":"req-1-2","name":"Phone"})");
}

TEST(ApproverRows, EachRowIsAsyncAndReadsItsArgumentsByTheirKeys) {
  std::set<std::string> names;
  for (const auto& entry : approver_commands()) {
    names.insert(std::string(entry.name));
    EXPECT_EQ(entry.mode, command::kAsync) << entry.name;
    EXPECT_TRUE(entry.bind) << entry.name;
  }
  // Equality works both ways: a command added to or removed from the table fails here until this
  // set is changed too. The table's order does not matter.
  EXPECT_EQ(names,
            (std::set<std::string>{"lan_approve_browse_start_cmd", "lan_approve_browse_poll_cmd",
                                   "lan_approve_browse_stop_cmd", "lan_pair_request_notice_cmd",
                                   "lan_pair_request_dismiss_cmd", "lan_pair_code_create_cmd",
                                   "lan_pair_code_status_cmd", "lan_pair_code_cancel_cmd",
                                   "lan_approve_deliver_cmd", "lan_approve_accept_cmd",
                                   "lan_approve_accept_poll_cmd", "lan_approve_dial_address_cmd"}));

  struct Case {
    std::string name;
    std::string args;
    std::optional<std::string> refusal;  // a part of the refusal's text
  };
  // Key names differ by command: id, codeId and requestId are not interchangeable. For a delivery,
  // pv and name may be absent or null and hosts may be empty, but hosts must be present. 65536 and
  // 4294967296 are each one past the largest 16-bit and 32-bit unsigned value.
  const Case cases[] = {
      {"lan_pair_request_dismiss_cmd", R"({"id":"req-1-2"})", std::nullopt},
      {"lan_pair_request_dismiss_cmd", R"({"requestId":"req-1-2"})", "missing required key id"},
      {"lan_pair_code_status_cmd", R"({"id":"x"})", std::nullopt},
      {"lan_pair_code_cancel_cmd", R"({"id":7})", "invalid args `id`"},
      {"lan_approve_deliver_cmd", R"({"codeId":"c","hosts":["10.0.0.2"],"port":5000})",
       std::nullopt},
      {"lan_approve_deliver_cmd", R"({"codeId":"c","hosts":[],"port":5000,"pv":null,"name":null})",
       std::nullopt},
      {"lan_approve_deliver_cmd", R"({"codeId":"c","hosts":[],"port":5000,"pv":5,"name":"P"})",
       std::nullopt},
      {"lan_approve_deliver_cmd", R"({"hosts":[],"port":5000})", "missing required key codeId"},
      {"lan_approve_deliver_cmd", R"({"codeId":"c","port":5000})", "missing required key hosts"},
      {"lan_approve_deliver_cmd", R"({"codeId":"c","hosts":[],"port":65536})",
       "invalid args `port`"},
      {"lan_approve_deliver_cmd", R"({"codeId":"c","hosts":[],"port":1,"pv":4294967296})",
       "invalid args `pv`"},
      {"lan_approve_accept_cmd", R"({"requestId":"req-1-2"})", std::nullopt},
      {"lan_approve_accept_cmd", R"({"id":"req-1-2"})", "missing required key requestId"},
      {"lan_approve_accept_poll_cmd", R"({"codeId":"c"})", std::nullopt},
      {"lan_approve_dial_address_cmd", R"({"text":"10.0.0.2:5000"})", std::nullopt},
      {"lan_approve_dial_address_cmd", R"({})", "missing required key text"},
      {"lan_approve_browse_poll_cmd", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // Kept in a local because the iterator found below points into it and is used until bind
    // returns.
    const auto commands = approver_commands();
    const auto entry =
        std::find_if(commands.begin(), commands.end(),
                     [&](const command::CommandEntry& e) { return e.name == c.name; });
    ASSERT_NE(entry, commands.end());
    const auto bound = entry->bind(command::Args::parse(c.name, c.args));
    if (!c.refusal) {
      EXPECT_TRUE(bound) << bound.error();
      continue;
    }
    ASSERT_FALSE(bound);
    // Only a fragment has to appear, so the wording around it can change without breaking the
    // case.
    EXPECT_NE(bound.error().user_message().find(*c.refusal), std::string::npos)
        << bound.error().user_message();
  }
}

}  // namespace
}  // namespace tolvarine_desktop::peers
