// The relay transport against the stand-in service on loopback: a sender puts sealed chunks, the
// accepted recipient fetches them, and what each odd relay answer becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/client.hpp"
#include "base/base64.hpp"
#include "filesend/transport.hpp"
#include "support/account_standin.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::ApiClient;
using account::LoginStatus;
using tolvarine_test::AccountStandin;

// Fills a chunk with a pattern stepping by 31 modulo 256: seed 1 gives 1, 32, 63 and, at index 9,
// 280 - 256 = 24. Chunks with different seeds differ at every position, so swapped chunks of equal
// size can't compare equal.
std::vector<std::uint8_t> chunk(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// Two accounts with one device each and an accepted offer "tid" from the first to the second.
class RelayTransportTest : public ::testing::Test {
 protected:
  // The order matters: both devices must be linked before the lookup, since the offer is addressed
  // to the device id it returns, and the offer must exist before it can be accepted.
  void SetUp() override {
    client_ = ApiClient::open(svc_.base_url()).value();
    sender_ = device("ann@example.org", 1);
    receiver_ = device("ben@example.org", 2);
    const auto ben = client_->lookup(sender_.token, "ben@example.org");
    ASSERT_TRUE(ben) << ben.error();
    // Checked before `devices[0]` is read below; the offer carries one sealed entry for that
    // single device.
    ASSERT_EQ(ben->devices.size(), 1u);
    const std::vector<account::SealedFor> to = {{ben->devices[0].device_id, "c2VhbGVk"}};
    ASSERT_TRUE(client_->offer_send_multi(sender_.token, "ben@example.org", to, "c2VhbGVk",
                                          3 * kMaxSealedChunk, "tid"));
    ASSERT_TRUE(client_->offer_respond(receiver_.token, "tid", true));
    // Drops the setup traffic, so the indexes into `recorded()` and the check for no requests
    // count only what the test itself sends.
    svc_.clear_recorded();
  }

  // Holds the token from linking a device, not the login token; the relay calls are made with this
  // one.
  struct Device {
    std::string token;
  };
  // Walks one account from sign-up to a linked device: the login token serves only to obtain a
  // link code, and claiming that code yields the device token. `EXPECT_` is used because the fatal
  // `ASSERT_` macros need a function returning void. `key` is repeated 32 times as the device's
  // key, so 1 and 2 keep the two devices distinct.
  Device device(const std::string& email, std::uint8_t key) {
    svc_.add_verified_account(email, "a password");
    auto login = client_->login(email, "a password");
    EXPECT_TRUE(login && login->status == LoginStatus::Ok);
    auto code = client_->link_start(login->token.view());
    EXPECT_TRUE(code) << code.error();
    auto linked = client_->link_claim(*code, email, "linux",
                                      base::base64_encode(std::vector<std::uint8_t>(32, key)));
    EXPECT_TRUE(linked) << linked.error();
    return {std::string(linked->device_token.view())};
  }
  // The three extra slashes exercise the trimming in `open`; the target "/api/v1/relay_put"
  // checked later shows that none survive. Each call makes a separate transport.
  RelayTransport relay(const Device& d) {
    return RelayTransport::open(svc_.base_url() + "///", d.token, "tid").value();
  }

  // Declared before `client_` and so destroyed after it: the service outlives the client that
  // talks to it. `client_` is optional because it can be opened only in `SetUp`, from the
  // service's address.
  AccountStandin svc_;
  std::optional<ApiClient> client_;
  Device sender_;
  Device receiver_;
};

// Follows one transfer through its whole life with separate transports for the two tokens. The
// same kind of request gets three answers depending on when it is made: not yet, data, then done.
TEST_F(RelayTransportTest, ChunksGoUpAndComeDownUntilTheSenderIsDone) {
  RelayTransport up = relay(sender_);
  RelayTransport down = relay(receiver_);
  // Two full chunks sit exactly on the size cap and the 17-byte one stands for a short final
  // chunk. The contents are plain patterns, which works because the relay transport never looks
  // inside a chunk.
  const std::vector<std::vector<std::uint8_t>> chunks = {chunk(kMaxSealedChunk, 1),
                                                         chunk(kMaxSealedChunk, 2), chunk(17, 3)};

  // Asked for before it is there: ask again later.
  auto early = down.get_chunk(0);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->kind, ChunkFetch::Kind::NotYet);

  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The last flag is true only for index 2. The relay transport ignores it, so it is `finish`
    // that ends the transfer for the relay.
    ASSERT_TRUE(up.put_chunk(i, i + 1 == chunks.size(), chunks[i]));
  }
  const auto puts = svc_.recorded();
  ASSERT_EQ(puts.size(), 4u);  // the early get, then the three puts
  // The early get occupies index 0, so chunk i is found at `puts[i + 1]`: `puts[3]` carries
  // sequence 2 and the 17-byte body.
  EXPECT_EQ(puts[1].target, "/api/v1/relay_put");
  EXPECT_EQ(puts[1].headers.at("x-seq"), "0");
  EXPECT_EQ(puts[3].headers.at("x-seq"), "2");
  EXPECT_EQ(puts[3].headers.at("x-transfer-id"), "tid");
  // The chunk goes up as raw bytes without a declared type, unlike the JSON requests.
  EXPECT_EQ(puts[3].headers.count("content-type"), 0u);
  EXPECT_EQ(puts[3].body.size(), 17u);

  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto got = down.get_chunk(i);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->kind, ChunkFetch::Kind::Data);
    EXPECT_TRUE(got->bytes == chunks[i]) << "chunk " << i;
  }
  // Compares the exact text and not the parsed JSON, so a change of key order or spacing fails
  // here.
  EXPECT_EQ(svc_.recorded().back().body, R"({"seq":2,"transfer_id":"tid"})");
  ASSERT_TRUE(up.finish());
  // Sequence 3 is one past the last chunk. It reads as done only because `finish` came first;
  // chunk 0 was equally absent at the start and gave `NotYet`.
  auto done = down.get_chunk(3);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->kind, ChunkFetch::Kind::Done);
  EXPECT_TRUE(down.complete_receive());
}

// One byte over is enough to be refused. The empty record shows that the size check runs locally,
// ahead of `post`, and not from a 413 sent by the relay.
TEST_F(RelayTransportTest, AChunkOverTheCapIsRefusedBeforeAnyRequest) {
  RelayTransport up = relay(sender_);
  const auto over = up.put_chunk(0, true, chunk(kMaxSealedChunk + 1, 4));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TransferTooLarge);
  EXPECT_TRUE(svc_.recorded().empty());
}

// Drives the three relay calls through forced replies and compares one string per row, so
// successes and failures share a table. Error rows hold the full user message, including the
// prefix added for the `Transport` kind.
TEST_F(RelayTransportTest, OddAnswersBecomeTheirOutcomes) {
  struct Row {
    const char* what;
    const char* path;
    int status;
    std::string body;
    std::string content_type;
    // The outcome: a fetch kind ("data", "not yet", "done") or the error's message.
    std::string outcome;
  };
  const std::string octets = "application/octet-stream";
  // Several rows are meant to be read in pairs. The same 404 with "chunk_not_found" is "not yet"
  // for a get but a missing transfer for a put, since only `get_chunk` inspects the body of a 404.
  // A body of 4,194,304 bytes is data and one byte more is too large.
  const Row rows[] = {
      {"a chunk with a parameter on its type", "/relay_get", 200, "abc", octets + "; x=1", "data"},
      {"the type in capitals is no chunk", "/relay_get", 200, "abc", "APPLICATION/OCTET-STREAM",
       "file transfer transport error: bad response: $: invalid JSON: syntax error while parsing "
       "value - invalid literal (byte 0)"},
      {"done wins over not found", "/relay_get", 200, R"({"done":true,"error":"chunk_not_found"})",
       "application/json", "done"},
      {"done with an error", "/relay_get", 200, R"({"done":true,"error":"x"})",
       "application/json", "done"},
      {"not done, no error", "/relay_get", 200, R"({"done":false})", "application/json",
       "file transfer transport error: relay_get: unrecognized response"},
      {"not stored yet, as a 404", "/relay_get", 404, R"({"error":"chunk_not_found"})",
       "application/json", "not yet"},
      {"a 404 without a word", "/relay_get", 404, "", "text/plain",
       "file transfer not found on relay"},
      {"a chunk of the largest size", "/relay_get", 200, std::string(kMaxSealedChunk, 'x'), octets,
       "data"},
      {"a byte longer than any chunk", "/relay_get", 200, std::string(kMaxSealedChunk + 1, 'x'),
       octets, "file transfer chunk exceeds the relay's size limit"},
      {"far longer", "/relay_get", 200, std::string(2 * kMaxSealedChunk, 'x'), octets,
       "file transfer chunk exceeds the relay's size limit"},
      {"a quota, whatever it says", "/relay_put", 429, R"({"error":"slow down"})",
       "application/json", "file transfer quota or rate limit exceeded"},
      {"an unknown transfer", "/relay_put", 404, R"({"error":"chunk_not_found"})",
       "application/json", "file transfer not found on relay"},
      {"over the relay's limit", "/relay_put", 413, R"({"error":"big"})", "application/json",
       "file transfer chunk exceeds the relay's size limit"},
      {"full storage", "/relay_put", 507, "", "text/plain", "relay storage is full"},
      {"a server's own word", "/relay_put", 500, R"({"error":"disk on fire"})", "application/json",
       "file transfer transport error: disk on fire"},
      {"an HTML error page", "/relay_put", 502, "<html>bad gateway</html>", "text/html",
       "file transfer transport error: http 502"},
      {"a refused completion", "/transfer_complete", 200, R"({"ok":false})", "application/json",
       "file transfer transport error: the relay refused to mark the transfer complete"},
      {"a completion without ok", "/transfer_complete", 200, "{}", "application/json",
       "file transfer transport error: bad response: $.ok: missing"},
      {"a repeated ok", "/transfer_complete", 200, R"({"ok":true,"ok":true})", "application/json",
       "file transfer transport error: bad response: $.ok: duplicate key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The forced reply has to be in place before the call below. A new transport is opened for
    // each row, in keeping with the rule that one is dropped after an error.
    svc_.force(row.path, row.status, row.body, row.content_type);
    RelayTransport t = relay(std::string_view(row.path) == "/relay_get" ? receiver_ : sender_);
    std::string outcome;
    if (std::string_view(row.path) == "/relay_get") {
      auto got = t.get_chunk(0);
      // The error is read only when there is no value; a fetch that succeeded is then named by its
      // kind, with `Done` as the remaining case.
      outcome = !got                                    ? got.error().user_message()
                : got->kind == ChunkFetch::Kind::Data   ? "data"
                : got->kind == ChunkFetch::Kind::NotYet ? "not yet"
                                                        : "done";
    } else if (std::string_view(row.path) == "/relay_put") {
      // Five bytes pass the local size check easily, so a "too large" outcome in these rows can
      // come only from the forced 413.
      auto put = t.put_chunk(0, true, chunk(5, 5));
      outcome = put ? "ok" : put.error().user_message();
    } else {
      auto finished = t.finish();
      outcome = finished ? "ok" : finished.error().user_message();
    }
    EXPECT_EQ(outcome, row.outcome);
  }
}

// Needs no service or fixture, because the base is checked inside `open`, before any request is
// made. Plain http to another host is a validation error, while https is accepted, trailing slash
// included.
TEST(RelayTransportOpen, AnAddressTheTokenMayNotTravelToIsRefused) {
  const auto plain = RelayTransport::open("http://relay.example.org/api/v1", "t", "tid");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), ErrorKind::Validation);
  EXPECT_TRUE(RelayTransport::open("https://relay.example.org/api/v1/", "t", "tid"));
}

}  // namespace
}  // namespace tolvarine_core::filesend
