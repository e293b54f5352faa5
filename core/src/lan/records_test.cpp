/*
 * Runs the LAN records through gtest in both directions. One table pairs values with their exact
 * text: each value is encoded, compared byte for byte and parsed back. A second table feeds
 * hand-written payloads to the parsers and compares the outcome with an expected flag, and for a
 * refusal also the error code. Shorter tests cover the list of markers, fields that may be missing
 * and a payload of about 17 MiB. sample_bundle and bundle_text describe the same bundle, as a
 * value and as text, and must be changed together.
 */
#include "lan/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tolvarine_core::lan {
namespace {

// Drops the parsed value and keeps only success or the error, so that the function has the same
// signature for each R and a table can hold it as a plain pointer.
template <class R>
Result<void> parses_as(std::string_view payload) {
  auto r = R::parse(payload);
  if (!r) return Unexpected(r.error());
  return {};
}

join::JoinBundle sample_bundle() {
  join::JoinBundle b;
  b.vault_id = "v-1";
  // Gives 0 to 15, the numbers that bundle_text spells out as its default salt.
  for (std::size_t i = 0; i < b.salt.size(); ++i) b.salt[i] = static_cast<std::uint8_t>(i);
  b.m_cost = 65536;
  b.t_cost = 3;
  b.parallelism = 4;
  // With 32 bytes, i stays below 50, so the remainder changes nothing and the bytes run from 200
  // to 231, as in bundle_text.
  for (std::size_t i = 0; i < b.check_value.size(); ++i) {
    b.check_value[i] = static_cast<std::uint8_t>(200 + i % 50);
  }
  return b;
}

// Spelled out here so that the expected text does not come from the code under test. Keys and
// spacing must stay exactly as encode writes them, because a row compares whole strings. The salt
// can be replaced to make a bundle that is refused.
std::string bundle_text(const std::string& salt = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]") {
  std::string check = "[";
  // A comma follows each number but the last, where i is 31 and the bracket closes the list.
  for (int i = 0; i < 32; ++i) check += std::to_string(200 + i % 50) + (i < 31 ? "," : "]");
  // The text must open with the brace: rows of the reading table insert an extra member at index
  // 1, right behind it.
  return R"({"vault_id":"v-1","salt":)" + salt +
         R"(,"m_cost":65536,"t_cost":3,"parallelism":4,"check_value":)" + check + "}";
}

// Writes every record with the keys in declared order, and reads the same bytes back.
TEST(LanRecords, EncodeWritesDeclaredKeyOrderAndParsesBack) {
  // Dereferenced unchecked, as both literals are valid addresses. The lambdas in the rows capture
  // by value and so keep their own copies.
  const auto v4 = *IpAddr::parse("192.168.1.4");
  const auto v6 = *IpAddr::parse("fe80::1");
  // ROW uses its value twice, in encode and in reads_back, so both lambdas build it afresh. Values
  // with commas stand in extra parentheses, as the preprocessor would otherwise split them at each
  // comma into several arguments. Hiding the record type behind std::function lets different
  // records share one table.
  const struct {
    const char* name;
    std::function<Result<std::string>()> encode;
    std::function<bool(std::string_view)> reads_back;
    std::string expected;
  } rows[] = {
#define ROW(R, value, text)              \
  {#R, [=] { return (value).encode(); }, \
   [=](std::string_view p) {             \
     auto r = R::parse(p);               \
     return r && *r == (value);          \
   },                                    \
   text}
      ROW(Hello, (Hello{12, "dev-A", "Laptop", "bm9uY2U="}),
          R"({"v":12,"device":"dev-A","name":"Laptop","nonce":"bm9uY2U="})"),
      ROW(Challenge, (Challenge{13, "d", "n", "x", "m"}),
          R"({"v":13,"device":"d","name":"n","nonce":"x","mac":"m"})"),
      ROW(AuthProof, AuthProof{"bWFj"}, R"({"mac":"bWFj"})"),
      ROW(Intent, Intent{"sync_vv"}, R"({"op":"sync_vv"})"),
      ROW(HaveList, (HaveList{{"a.tvr", "b.tvr"}}), R"({"names":["a.tvr","b.tvr"]})"),
      ROW(HaveList, HaveList{}, R"({"names":[]})"),
      ROW(SyncFrame, (SyncFrame{SyncFrame::Clip{"c.tvr", 18446744073709551615u}}),
          R"({"t":"clip","name":"c.tvr","size":18446744073709551615})"),
      ROW(SyncFrame, SyncFrame{SyncFrame::Done{}}, R"({"t":"done"})"),
      ROW(ClipMeta, (ClipMeta{"c.tvr", 7}), R"({"name":"c.tvr","size":7})"),
      ROW(Ack, (Ack{false, "size mismatch"}), R"({"ok":false,"msg":"size mismatch"})"),
      ROW(Ack, (Ack{true, ""}), R"({"ok":true,"msg":""})"),
      ROW(GetByNameRequest, GetByNameRequest{"c.tvr"}, R"({"name":"c.tvr"})"),
      ROW(GetByNameResponse, (GetByNameResponse{true, 9}), R"({"found":true,"size":9})"),
      ROW(GetVaultMetaRequest, GetVaultMetaRequest{"get_vault_meta"}, R"({"t":"get_vault_meta"})"),
      ROW(VaultMetaResponse, VaultMetaResponse{sample_bundle()},
          R"({"bundle":)" + bundle_text() + "}"),
      ROW(PairRequest, PairRequest::make(5, "Joiner", "", "AB:CD"),
          R"({"tag":"pair_request","pv":5,"joiner_name":"Joiner","joiner_mesh_id":"","fingerprint":"AB:CD"})"),
      ROW(PairRequestReply, PairRequestReply{true}, R"({"accepted":true})"),
      ROW(JoinerSeen, (JoinerSeen{"J", "FP", {v4, v6}, 41952, 3, "abcd0123", 1700000000000}),
          R"({"name":"J","fingerprint":"FP","hosts":["192.168.1.4","fe80::1"],"port":41952,"pv":3,"seen_by":"abcd0123","seen_ms":1700000000000})"),
      ROW(MarkerEvent, (MarkerEvent{"c.tvr", "pin", 5}), R"({"name":"c.tvr","kind":"pin","ts":5})"),
      ROW(ModeEvent, (ModeEvent{"folder", 5, std::nullopt}), R"({"mode":"folder","ts":5})"),
      ROW(ModeEvent, (ModeEvent{"webdav", 5, "QUJD"}),
          R"({"mode":"webdav","ts":5,"webdav":"QUJD"})"),
#undef ROW
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = row.encode();
    // ASSERT leaves the test at the first row that cannot be encoded, because the lines below
    // dereference text. The EXPECTs let the remaining rows run.
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, row.expected);
    // Not implied by the text comparison: it shows that parse restores the fields, which equal
    // bytes alone would not.
    EXPECT_TRUE(row.reads_back(*text));
  }
}

TEST(LanRecords, MarkersListRoundTripsAndRefusesAnyBadEntry) {
  const std::vector<MarkerEvent> markers = {{"a.tvr", "pin", 1}, {"b.tvr", "del", 2}};
  auto text = encode_markers(markers);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"name":"a.tvr","kind":"pin","ts":1},{"name":"b.tvr","kind":"del","ts":2}])");
  auto back = parse_markers(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, markers);
  // White space around and inside the brackets is allowed, and an empty list is a result, not an
  // error.
  EXPECT_EQ(parse_markers(" [ ] ")->size(), 0u);

  // In the second and third payload the first entry is good, which shows that it does not survive
  // a bad neighbour. The last three fail on a fraction in ts, a repeated name and text after the
  // array.
  for (const std::string_view bad : {
           R"({"name":"a","kind":"pin","ts":1})",                        // not a list
           R"([{"name":"a","kind":"pin","ts":1},5])",                    // an entry not an object
           R"([{"name":"a","kind":"pin","ts":1},{"name":"b","ts":1}])",  // an entry incomplete
           R"([{"name":"a","kind":"pin","ts":1.5}])",
           R"([{"name":"a","name":"b","kind":"pin","ts":1}])",
           "[]x",
       }) {
    SCOPED_TRACE(bad);
    auto r = parse_markers(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Json);
  }
}

// What the strict reader takes and refuses, record by record.
TEST(LanRecords, ParseAcceptsAndRefusesByTheReadingRules) {
  // The payload is a std::string because some rows are put together at run time. In the nesting
  // row, 64 arrays inside the record's object make 65 levels, too many even under a key nobody
  // reads. The repeated-key row for the bundle inserts a second "m_cost" ahead of the real one.
  const struct {
    const char* why;
    Result<void> (*parse)(std::string_view);
    std::string payload;
    bool ok;
  } rows[] = {
      // Framing of the one value.
      {"white space around", parses_as<Intent>, "  {\"op\":\"x\"}\r\n", true},
      {"tab before", parses_as<Intent>, "\t{\"op\":\"x\"}", true},
      {"trailing character", parses_as<Intent>, R"({"op":"x"}x)", false},
      {"second value", parses_as<Intent>, R"({"op":"x"} {})", false},
      {"empty payload", parses_as<Intent>, "", false},
      {"empty object", parses_as<Intent>, "{}", false},
      {"array form", parses_as<Intent>, R"(["x"])", false},
      {"not JSON", parses_as<Intent>, "op=x", false},
      // Unknown keys.
      {"extra key", parses_as<Intent>, R"({"op":"x","x":1})", true},
      {"unknown key of any kind, repeated", parses_as<Intent>,
       R"({"z":1.5,"z":-1,"z":1e400,"op":"x","w":{"a":[1,{"b":null}],"a":true},"n":99999999999999999999999,"m":-0})",
       true},
      {"unknown key, not JSON inside", parses_as<Intent>, R"({"op":"x","w":[1,]})", false},
      {"unknown key, invalid UTF-8 inside", parses_as<Intent>, "{\"op\":\"x\",\"w\":[\"\xff\"]}",
       false},
      {"unknown key, nested too deep", parses_as<Intent>,
       R"({"op":"x","w":)" + std::string(64, '[') + std::string(64, ']') + "}", false},
      // Listed keys.
      {"listed key twice", parses_as<Intent>, R"({"op":"a","op":"b"})", false},
      {"listed key twice, same value", parses_as<Intent>, R"({"op":"a","op":"a"})", false},
      {"wrong type", parses_as<Intent>, R"({"op":1})", false},
      {"missing field", parses_as<Hello>, R"({"v":1,"device":"d","name":"n"})", false},
      {"u32 at its top", parses_as<Hello>,
       R"({"v":4294967295,"device":"d","name":"n","nonce":"x"})", true},
      {"u32 over its width", parses_as<Hello>,
       R"({"v":4294967296,"device":"d","name":"n","nonce":"x"})", false},
      {"fraction", parses_as<Hello>, R"({"v":12.0,"device":"d","name":"n","nonce":"x"})", false},
      {"exponent", parses_as<Hello>, R"({"v":1e1,"device":"d","name":"n","nonce":"x"})", false},
      {"negative", parses_as<Hello>, R"({"v":-1,"device":"d","name":"n","nonce":"x"})", false},
      {"minus zero", parses_as<Hello>, R"({"v":-0,"device":"d","name":"n","nonce":"x"})", false},
      {"number as text", parses_as<Hello>, R"({"v":"12","device":"d","name":"n","nonce":"x"})",
       false},
      {"u64 at its top", parses_as<ClipMeta>, R"({"name":"n","size":18446744073709551615})", true},
      {"u64 over its width", parses_as<ClipMeta>, R"({"name":"n","size":18446744073709551616})",
       false},
      {"u16 over its width", parses_as<JoinerSeen>,
       R"({"name":"J","fingerprint":"F","hosts":[],"port":65536,"pv":1,"seen_by":"s","seen_ms":1})",
       false},
      {"boolean as number", parses_as<Ack>, R"({"ok":1,"msg":""})", false},
      {"Ack msg null", parses_as<Ack>, R"({"ok":true,"msg":null})", false},
      {"invalid UTF-8 in a text", parses_as<Intent>, "{\"op\":\"\xff\"}", false},
      // SyncFrame's tag.
      {"SyncFrame t last", parses_as<SyncFrame>, R"({"name":"n","size":3,"t":"clip"})", true},
      {"SyncFrame done with other keys", parses_as<SyncFrame>, R"({"name":5,"t":"done"})", true},
      {"SyncFrame Done in capitals", parses_as<SyncFrame>, R"({"t":"Done"})", false},
      {"SyncFrame unknown t", parses_as<SyncFrame>, R"({"t":"more"})", false},
      {"SyncFrame without t", parses_as<SyncFrame>, R"({"name":"n","size":3})", false},
      {"SyncFrame clip without size", parses_as<SyncFrame>, R"({"t":"clip","name":"n"})", false},
      {"SyncFrame t twice", parses_as<SyncFrame>, R"({"t":"done","t":"done"})", false},
      // PairRequest.
      {"PairRequest other key order", parses_as<PairRequest>,
       R"({"fingerprint":"F","joiner_mesh_id":"m","joiner_name":"J","pv":1,"tag":"pair_request"})",
       true},
      {"PairRequest without joiner_mesh_id", parses_as<PairRequest>,
       R"({"tag":"pair_request","pv":1,"joiner_name":"J","fingerprint":"F"})", false},
      // Hosts of a sighting.
      {"hosts v4 and v6", parses_as<JoinerSeen>,
       R"({"name":"J","fingerprint":"F","hosts":["10.0.0.1","::1"],"port":1,"pv":1,"seen_by":"s","seen_ms":1})",
       true},
      {"host with a zone", parses_as<JoinerSeen>,
       R"({"name":"J","fingerprint":"F","hosts":["fe80::1%eth0"],"port":1,"pv":1,"seen_by":"s","seen_ms":1})",
       false},
      {"host name", parses_as<JoinerSeen>,
       R"({"name":"J","fingerprint":"F","hosts":["joiner.local"],"port":1,"pv":1,"seen_by":"s","seen_ms":1})",
       false},
      {"short dotted host", parses_as<JoinerSeen>,
       R"({"name":"J","fingerprint":"F","hosts":["10.1.2"],"port":1,"pv":1,"seen_by":"s","seen_ms":1})",
       false},
      {"host not a text", parses_as<JoinerSeen>,
       R"({"name":"J","fingerprint":"F","hosts":[167772161],"port":1,"pv":1,"seen_by":"s","seen_ms":1})",
       false},
      // ModeEvent's optional blob.
      {"ModeEvent webdav not a text", parses_as<ModeEvent>,
       R"({"mode":"webdav","ts":1,"webdav":5})", false},
      // The bundle of a vault-metadata answer.
      {"bundle with an unknown key", parses_as<VaultMetaResponse>,
       R"({"bundle":)" + bundle_text().insert(1, R"("x":[1.5],)") + "}", true},
      {"bundle not an object", parses_as<VaultMetaResponse>, R"({"bundle":"tvrjoin1:x"})", false},
      {"bundle salt too short", parses_as<VaultMetaResponse>,
       R"({"bundle":)" + bundle_text("[0,1,2]") + "}", false},
      {"bundle with a repeated key", parses_as<VaultMetaResponse>,
       R"({"bundle":)" + bundle_text().insert(1, R"("m_cost":1,)") + "}", false},
      {"bundle missing", parses_as<VaultMetaResponse>, R"({"t":"x"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto r = row.parse(row.payload);
    // A row refused against expectation prints the error's message; one that passed prints
    // "accepted", as it has no error to show.
    EXPECT_EQ(r.has_value(), row.ok) << (r ? std::string("accepted") : r.error().user_message());
    if (!r) {
      // Holds for faults found by the address and bundle readers too: to a caller they must look
      // like any other malformed record.
      EXPECT_EQ(r.error().code(), Case::Json);
    }
  }
}

TEST(LanRecords, OptionalFieldsReadAsTheirDefaults) {
  auto ack = Ack::parse(R"({"ok":true})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (Ack{true, ""}));

  // The null stands ahead of the required keys, so this also shows that it does not stop the rest
  // from being read.
  auto mode = ModeEvent::parse(R"({"webdav":null,"mode":"folder","ts":3})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->webdav, std::nullopt);

  // The tag comes last and an unknown object stands between the keys, yet the variant must still
  // be chosen by "t".
  auto clip = SyncFrame::parse(R"({"size":3,"x":{},"name":"n","t":"clip"})");
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, (SyncFrame{SyncFrame::Clip{"n", 3}}));
}

// A record may fill a whole frame, far past the JSON reader's usual bound.
TEST(LanRecords, ParseTakesARecordLargerThanTheReadersDefaultBound) {
  // The loop below runs until the text reaches 17 * 1,048,576 = 17,825,792 bytes. Each round adds
  // 1,003 bytes (1,000 letters, two quotes, a comma) to the 10 bytes of this opening, which takes
  // 17,773 rounds. With the closing entry that makes 17,774 names, well within kMaxRecordBytes.
  std::string names = R"({"names":[)";
  const std::string one = "\"" + std::string(1000, 'n') + "\"";
  while (names.size() < (17u << 20)) names += one + ",";
  // The last name goes in without a comma, since the strict reader refuses a trailing one and the
  // test would then fail for the wrong reason.
  names += one + "]}";
  auto list = HaveList::parse(names);
  ASSERT_TRUE(list) << list.error();
  // A lower bound is enough to show that the list was not cut short, and it spares the test an
  // exact count.
  EXPECT_GT(list->names.size(), 17'000u);
}

}  // namespace
}  // namespace tolvarine_core::lan
