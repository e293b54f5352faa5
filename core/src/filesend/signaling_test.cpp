// The mailbox sorting of `ApiSignaling` and the device list of `ApiDirectory`, over a transport
// that answers each request with the reply the test scripted: which message each consumer gets,
// what a buffer keeps, and what an odd body becomes.
#include "filesend/signaling.hpp"

#include <gtest/gtest.h>

#include "account/fake_transport_test_support.hpp"
#include "base/base64.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::FakeClient;
using account::FakeTransport;
using account::PolledMessage;
using base::Json;

// Builds one element of the "messages" list as the service sends it. The body is passed as it
// stands, so a test can also give null, an array or an id of the wrong type.
Json message(std::string type, Json body) {
  return Json{{"type", std::move(type)}, {"body", std::move(body)}};
}
// The port marks the message: the tests give each message its own number and read from the drained
// ports which messages came out and in what order.
Json candidates_msg(std::string_view id, std::uint16_t port) {
  return message("candidates",
                 Json{{"transfer_id", id},
                      {"candidates", candidates_json({{CandidateKind::Host, "10.0.0.1", port}})}});
}
Json answer_msg(std::string_view id, Json accept) {
  return message("offer_response", Json{{"transfer_id", id}, {"accept", std::move(accept)}});
}
Json cancel_msg(std::string_view id) {
  return message("transfer_cancelled", Json{{"transfer_id", id}});
}
Json offer_msg(std::string_view id) {
  return message("offer", Json{{"transfer_id", id}});
}

// The text of a whole "/poll" reply. Without an address the "your_ip" member is left out
// altogether; a reply with an explicit null has to be written by hand, as the test of the
// reflexive address does.
std::string poll_reply(const std::vector<Json>& messages,
                       std::optional<std::string> your_ip = std::nullopt) {
  Json out{{"messages", Json(messages)}};
  if (your_ip) out["your_ip"] = *your_ip;
  return out.dump();
}
const std::string kNoMessages = R"({"messages":[]})";

// Reduces a drained list to its ports, in order, to compare with the numbers given to
// candidates_msg.
std::vector<std::uint16_t> ports(const std::vector<Candidate>& list) {
  std::vector<std::uint16_t> out;
  for (const Candidate& c : list) out.push_back(c.port);
  return out;
}
// "type:transfer id" per message, the id left empty where the body names none as a string.
std::vector<std::string> ids(const std::vector<PolledMessage>& list) {
  std::vector<std::string> out;
  for (const PolledMessage& m : list) {
    std::string id;
    // The guards must come first: the message is const, and reading a key that a const JSON object
    // lacks, or any key of a null or an array, is an error. Such a body gives just "type:", for
    // example "something_new:" for a null one.
    if (m.body.is_object() && m.body.contains("transfer_id") && m.body["transfer_id"].is_string()) {
      id = m.body["transfer_id"].get<std::string>();
    }
    out.push_back(m.type + ":" + id);
  }
  return out;
}

// One signalling client over a scripted transport. The order of the first two members matters:
// `sig` is built from `f.client`, and members are initialized in the order they are declared.
struct Fixture {
  FakeClient f;
  ApiSignaling sig{f.client, "tok"};
  FakeTransport& t() { return f.t(); }
  // Scripts the reply to the next request, and to those after it, until another reply is set. A
  // test that has fetched its messages therefore sets an empty poll before the next operation;
  // otherwise that operation's own poll would bring the same messages a second time.
  void next_poll(const std::vector<Json>& messages,
                 std::optional<std::string> your_ip = std::nullopt) {
    t().answer(200, poll_reply(messages, std::move(your_ip)));
  }
  // Makes one poll, then takes what is buffered for the transfer. A failed result is recorded by
  // the EXPECT, which lets the test go on, so the value is read only after checking it.
  std::vector<Candidate> drain(std::string_view id) {
    auto r = sig.drain_candidates(id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<Candidate>{};
  }
  // None stands both for "nothing yet" and for a failed poll; the EXPECT tells them apart by
  // failing the test in the second case.
  std::optional<OfferAnswer> answer(std::string_view id) {
    auto r = sig.drain_offer_response(id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // Gives the messages as "type:id" text, so that one comparison checks which came, how many and
  // in what order.
  std::vector<std::string> poll() {
    auto r = sig.poll();
    EXPECT_TRUE(r) << r.error();
    return r ? ids(*r) : std::vector<std::string>{};
  }
};

TEST(ApiSignaling, EveryPollGoesToTheServiceWithTheToken) {
  Fixture x;
  x.next_poll({});
  ASSERT_TRUE(x.sig.refresh());
  EXPECT_EQ(x.t().last.method, "POST");
  EXPECT_EQ(x.t().last.url, "https://svc.test/api/v1/poll");
  EXPECT_EQ(x.t().last.bearer, "tok");
  EXPECT_EQ(x.t().calls, 1);
  x.poll();
  x.drain("t");
  x.answer("t");
  ASSERT_TRUE(x.sig.reflexive_ip());
  // One request from refresh and one each from poll, the two drains and reflexive_ip. The single
  // reply scripted at the start serves all five.
  EXPECT_EQ(x.t().calls, 5);
}

TEST(ApiSignaling, SeventyCandidateMessagesInOnePollLeaveTheNewest64) {
  Fixture x;
  std::vector<Json> many;
  // Ports 0 to 69 in arrival order. With room for 64, the first 70 - 64 = 6 go, which leaves ports
  // 6 to 69.
  for (std::uint16_t i = 0; i < 70; ++i) many.push_back(candidates_msg("t", i));
  x.next_poll(many);
  ASSERT_TRUE(x.sig.refresh());
  // Without this, each drain would fetch the seventy again, and the last check, that a second
  // drain finds nothing, would fail.
  x.next_poll({});
  std::vector<std::uint16_t> newest;
  for (std::uint16_t i = 6; i < 70; ++i) newest.push_back(i);
  EXPECT_EQ(ports(x.drain("t")), newest);
  EXPECT_TRUE(x.drain("t").empty());
}

TEST(ApiSignaling, TheCapCountsMessagesOfEveryTransferAndKeepsTheNewest) {
  Fixture x;
  // 40 now and 40 on the next poll: the first 16 of them are dropped, whichever transfer.
  std::vector<Json> first, second;
  // Even ports belong to "a" and odd ones to "b", so the two transfers alternate in one buffer and
  // share its 64 places.
  for (std::uint16_t i = 0; i < 40; ++i) first.push_back(candidates_msg(i % 2 ? "b" : "a", i));
  for (std::uint16_t i = 40; i < 80; ++i) second.push_back(candidates_msg(i % 2 ? "b" : "a", i));
  x.next_poll(first);
  ASSERT_TRUE(x.sig.refresh());
  x.next_poll(second);
  std::vector<std::uint16_t> a;
  // The drain's poll makes 80 messages, and the buffer is cut to 64 before those of "a" are taken
  // out, so ports 0 to 15 are gone. Were the cut made afterwards, "a" would still get 0, 2 and so
  // on up to 14. What is left is 32 messages for each transfer.
  for (std::uint16_t i = 16; i < 80; i += 2) a.push_back(i);
  EXPECT_EQ(ports(x.drain("a")), a);
  x.next_poll({});
  std::vector<std::uint16_t> b;
  for (std::uint16_t i = 17; i < 80; i += 2) b.push_back(i);
  EXPECT_EQ(ports(x.drain("b")), b);
}

TEST(ApiSignaling, SeventyAnswersLeaveTheNewest64) {
  Fixture x;
  std::vector<Json> many;
  for (int i = 0; i < 70; ++i) many.push_back(answer_msg("t" + std::to_string(i), true));
  x.next_poll(many);
  ASSERT_TRUE(x.sig.refresh());
  x.next_poll({});
  // A dropped answer cannot be told from one that has not arrived: the sender just sees none. Here
  // t0 to t5 were pushed out by the 64 that came after them.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(x.answer("t" + std::to_string(i)), std::nullopt) << i;
  for (int i = 6; i < 70; ++i) {
    EXPECT_EQ(x.answer("t" + std::to_string(i)), OfferAnswer::Accepted) << i;
  }
}

// The buffer behind poll has no cap: 200 offers, over three times kBufferCap, wait there until
// they are asked for and come out complete and in order.
TEST(ApiSignaling, OtherMessagesAreNeverTrimmed) {
  Fixture x;
  std::vector<Json> many;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    many.push_back(offer_msg("t" + std::to_string(i)));
    want.push_back("offer:t" + std::to_string(i));
  }
  x.next_poll(many);
  ASSERT_TRUE(x.sig.refresh());
  x.next_poll({});
  EXPECT_EQ(x.poll(), want);
}

TEST(ApiSignaling, DrainingOneTransferLeavesTheOthersInPlaceAndInOrder) {
  Fixture x;
  x.next_poll({candidates_msg("a", 1), candidates_msg("b", 2), candidates_msg("a", 3),
               candidates_msg("c", 4), candidates_msg("b", 5)});
  // Takes 1 and 3 out from between the others and leaves b2, c4, b5. The next poll appends b6 and
  // a7, so "b" then gets its two old messages before the new one: 2, 5, 6.
  EXPECT_EQ(ports(x.drain("a")), (std::vector<std::uint16_t>{1, 3}));
  x.next_poll({candidates_msg("b", 6), candidates_msg("a", 7)});
  EXPECT_EQ(ports(x.drain("b")), (std::vector<std::uint16_t>{2, 5, 6}));
  x.next_poll({});
  EXPECT_EQ(ports(x.drain("a")), (std::vector<std::uint16_t>{7}));
  EXPECT_EQ(ports(x.drain("c")), (std::vector<std::uint16_t>{4}));
  EXPECT_TRUE(x.drain("a").empty());
  EXPECT_TRUE(x.drain("b").empty());
  EXPECT_TRUE(x.drain("c").empty());
  // Candidates are no other consumer's messages.
  EXPECT_TRUE(x.poll().empty());
}

TEST(ApiSignaling, OneMessageMayCarrySeveralCandidatesInOrder) {
  Fixture x;
  const std::vector<Candidate> list = {{CandidateKind::Host, "192.168.1.2", 5000},
                                       {CandidateKind::Srflx, "203.0.113.4", 6000}};
  x.next_poll(
      {message("candidates", Json{{"transfer_id", "t"}, {"candidates", candidates_json(list)}}),
       candidates_msg("t", 7)});
  // The lists of all matching messages are joined into one: two candidates from the first message,
  // then the one from the second.
  auto got = x.drain("t");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], list[0]);
  EXPECT_EQ(got[1], list[1]);
  EXPECT_EQ(got[2].port, 7);
}

// A message for the transfer that cannot be read gives nothing, is used up all the same, and
// leaves the good messages around it as they were.
TEST(ApiSignaling, UnreadableCandidatesYieldNothingAndAreNotOfferedAgain) {
  // This record is valid on its own and has a port that no other message here uses, so if a
  // refused list were read in part, a 9 would show among the drained ports.
  const std::string good = R"({"kind":"host","ip":"10.0.0.9","port":9})";
  const struct {
    const char* what;
    std::string body;  // of a "candidates" message for "t"
  } cases[] = {
      {"an object", R"({"transfer_id":"t","candidates":{"kind":"host","ip":"a","port":1}})"},
      {"a string", R"({"transfer_id":"t","candidates":"[]"})"},
      {"null", R"({"transfer_id":"t","candidates":null})"},
      {"missing", R"({"transfer_id":"t"})"},
      {"a bad kind among good ones", R"({"transfer_id":"t","candidates":[)" + good +
                                         R"(,{"kind":"turn","ip":"a","port":1},)" + good + "]}"},
      {"a port beyond 16 bits among good ones", R"({"transfer_id":"t","candidates":[)" + good +
                                                    R"(,{"kind":"host","ip":"a","port":65536}]})"},
      {"a record without its ip",
       R"({"transfer_id":"t","candidates":[{"kind":"srflx","port":1},)" + good + "]}"},
      {"a record with a repeated key", R"({"transfer_id":"t","candidates":[)" + good +
                                           R"(,{"kind":"host","ip":"a","port":1,"port":2}]})"},
      {"a fractional port",
       R"({"transfer_id":"t","candidates":[{"kind":"host","ip":"a","port":1.0}]})"},
      {"the list given twice",
       R"({"transfer_id":"t","candidates":[)" + good + R"(],"candidates":[)" + good + "]}"},
  };
  // Each bad message stands between two good ones. One bad record spoils its whole list: for "a
  // bad kind among good ones" the two valid records beside it are lost too, and the drain gives
  // just 1 and 2 from the neighbours.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture x;
    // The reply is put together as text because some of the bodies repeat a key, which a Json
    // object cannot hold.
    x.t().answer(200, R"({"messages":[)" + candidates_msg("t", 1).dump() +
                          R"(,{"type":"candidates","body":)" + c.body + "}," +
                          candidates_msg("t", 2).dump() + "]}");
    EXPECT_EQ(ports(x.drain("t")), (std::vector<std::uint16_t>{1, 2}));
    x.next_poll({candidates_msg("t", 3)});
    EXPECT_EQ(ports(x.drain("t")), (std::vector<std::uint16_t>{3}));
    // A candidates message that cannot be read is still sorted by its type and does not turn up
    // among the messages for poll.
    EXPECT_TRUE(x.poll().empty());
  }
}

TEST(ApiSignaling, OnlyAStringTransferIdOfExactlyThatTextMatches) {
  Fixture x;
  // The ip is the bare text "h", yet the drains for "T" and "t " below return the candidate: here
  // the ip has to be a string, not a well-formed address.
  const Json list = candidates_json({{CandidateKind::Host, "h", 1}});
  x.next_poll(
      {message("candidates", Json{{"transfer_id", 5}, {"candidates", list}}),
       message("candidates", Json{{"transfer_id", "T"}, {"candidates", list}}),
       message("candidates", Json{{"transfer_id", "t "}, {"candidates", list}}),
       message("candidates", Json{{"candidates", list}}), message("candidates", Json(nullptr)),
       message("candidates", Json::array({"t"})),
       message("offer_response", Json{{"transfer_id", Json::array({"t"})}, {"accept", true}}),
       message("transfer_cancelled", Json{{"transfer_id", nullptr}})});
  EXPECT_TRUE(x.drain("t").empty());
  x.next_poll({});
  // The number 5 is not turned into text for the comparison, so asking for "5" does not find it.
  EXPECT_TRUE(x.drain("5").empty());
  EXPECT_EQ(x.answer("t"), std::nullopt);
  EXPECT_EQ(ports(x.drain("T")), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(ports(x.drain("t ")), (std::vector<std::uint16_t>{1}));
  // Of the messages that matched no transfer, poll gets just the cancellation. Candidates and
  // answers stay out of it even when their id is unusable, and the cancellation with a null id did
  // not end the wait for "t" either.
  EXPECT_EQ(x.poll(), (std::vector<std::string>{"transfer_cancelled:"}));
}

TEST(ApiSignaling, TwoAnswersForOneTransferComeOutInOrder) {
  Fixture x;
  x.next_poll({answer_msg("t", true), answer_msg("u", true), answer_msg("t", false)});
  // Each drain uses up one answer, the oldest for its transfer, so the later "declined" waits for
  // the next call. The answer for "u" lies between the two and is left alone.
  EXPECT_EQ(x.answer("t"), OfferAnswer::Accepted);
  x.next_poll({});
  EXPECT_EQ(x.answer("t"), OfferAnswer::Declined);
  EXPECT_EQ(x.answer("t"), std::nullopt);
  EXPECT_EQ(x.answer("u"), OfferAnswer::Accepted);
}

// Anything but a JSON true declines, including a missing "accept" and a body that repeats the key,
// even with true both times. A bad answer that still names the transfer thus ends the sender's
// wait as a refusal, while an unknown extra member such as "note" does no harm.
TEST(ApiSignaling, OnlyAJsonTrueAccepts) {
  const struct {
    const char* body;
    OfferAnswer answer;
  } cases[] = {
      {R"({"transfer_id":"t","accept":true})", OfferAnswer::Accepted},
      {R"({"accept":true,"transfer_id":"t","note":[1.5]})", OfferAnswer::Accepted},
      {R"({"transfer_id":"t","accept":false})", OfferAnswer::Declined},
      {R"({"transfer_id":"t","accept":"true"})", OfferAnswer::Declined},
      {R"({"transfer_id":"t","accept":1})", OfferAnswer::Declined},
      {R"({"transfer_id":"t","accept":null})", OfferAnswer::Declined},
      {R"({"transfer_id":"t","accept":[true]})", OfferAnswer::Declined},
      {R"({"transfer_id":"t","accept":{"accept":true}})", OfferAnswer::Declined},
      {R"({"transfer_id":"t"})", OfferAnswer::Declined},
      {R"({"transfer_id":"t","accept":true,"accept":true})", OfferAnswer::Declined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture x;
    x.t().answer(200,
                 std::string(R"({"messages":[{"type":"offer_response","body":)") + c.body + "}]}");
    EXPECT_EQ(x.answer("t"), c.answer);
    x.next_poll({});
    // The answer was used up by the first drain even where its body was odd, so it does not
    // decline a second time.
    EXPECT_EQ(x.answer("t"), std::nullopt);
  }
}

TEST(ApiSignaling, AnAnswerWinsOverACancellationThatStaysForPoll) {
  // Whichever came first in the poll: the answer is what the send waits for.
  for (const bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first);
    Fixture x;
    if (cancel_first) {
      x.next_poll({cancel_msg("t"), answer_msg("t", true)});
    } else {
      x.next_poll({answer_msg("t", true), cancel_msg("t")});
    }
    EXPECT_EQ(x.answer("t"), OfferAnswer::Accepted);
    // Clears the script, since the drain's poll would otherwise fetch the answer and the
    // cancellation again.
    x.next_poll({});
    // The cancellation was passed over, not removed. Taking it here is also what makes the next
    // drain find none; had the drain come first, it would have returned PeerCancelled, as the next
    // test shows for a cancellation on its own.
    EXPECT_EQ(x.poll(), (std::vector<std::string>{"transfer_cancelled:t"}));
    EXPECT_EQ(x.answer("t"), std::nullopt);
  }
}

TEST(ApiSignaling, ACancellationAloneEndsTheWaitAndIsNotPolledAgain) {
  Fixture x;
  x.next_poll({offer_msg("o"), cancel_msg("u"), cancel_msg("t"), cancel_msg("t")});
  // With no answer buffered, the drain looks among the messages kept for poll and removes the
  // first cancellation for this transfer. The offer and the cancellation for "u" stay there in
  // their order.
  EXPECT_EQ(x.answer("t"), OfferAnswer::PeerCancelled);
  x.next_poll({});
  // The first cancellation is used up; a second one for the transfer is left as it came.
  EXPECT_EQ(x.answer("t"), OfferAnswer::PeerCancelled);
  EXPECT_EQ(x.answer("t"), std::nullopt);
  EXPECT_EQ(x.poll(), (std::vector<std::string>{"offer:o", "transfer_cancelled:u"}));
}

// Three messages here name "t", but an offer, candidates and an "offer_revoked" do not end the
// wait: only an answer or a "transfer_cancelled" does. The drain leaves them all for their own
// consumers.
TEST(ApiSignaling, NeitherAnswerNorCancellationIsNone) {
  Fixture x;
  x.next_poll({offer_msg("t"), candidates_msg("t", 1), answer_msg("u", true), cancel_msg("v"),
               message("offer_revoked", Json{{"transfer_id", "t"}})});
  EXPECT_EQ(x.answer("t"), std::nullopt);
  x.next_poll({});
  EXPECT_EQ(x.poll(),
            (std::vector<std::string>{"offer:t", "transfer_cancelled:v", "offer_revoked:t"}));
  EXPECT_EQ(ports(x.drain("t")), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(x.answer("u"), OfferAnswer::Accepted);
}

TEST(ApiSignaling, PollHandsOutEveryOtherMessageOnceInArrivalOrder) {
  Fixture x;
  // Types are compared letter for letter, so "Candidates" and "OFFER_RESPONSE" count as other
  // messages and go to poll, as does a type nobody knows.
  x.next_poll({offer_msg("a"), message("Candidates", Json{{"transfer_id", "a"}}),
               answer_msg("a", true), message("OFFER_RESPONSE", Json{{"transfer_id", "b"}})});
  // The id does not matter here; the call is made for its poll, which moves the first batch into
  // the buffers. The later poll must then give that batch before the new one.
  EXPECT_EQ(x.answer("z"), std::nullopt);
  x.next_poll({offer_msg("b"), message("something_new", nullptr)});
  EXPECT_EQ(x.poll(), (std::vector<std::string>{"offer:a", "Candidates:a", "OFFER_RESPONSE:b",
                                                "offer:b", "something_new:"}));
  x.next_poll({});
  EXPECT_TRUE(x.poll().empty());
}

TEST(ApiSignaling, PolledMessagesKeepWhatTheServiceSent) {
  Fixture x;
  x.t().answer(200, R"({"messages":[{"type":"offer","from_account":"7","body":{"transfer_id":"a",)"
                    R"("size_bucket":"1-10MB"},"created_at":1700000000}]})");
  auto r = x.sig.poll();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].from_account, "7");
  EXPECT_EQ((*r)[0].body.at("size_bucket"), "1-10MB");
  // The time is kept as the JSON value that came, so it is compared with a Json and not with an
  // integer.
  EXPECT_EQ((*r)[0].created_at, Json(1700000000));
}

TEST(ApiSignaling, AFailedPollReturnsItsErrorAndLosesNothing) {
  Fixture x;
  x.next_poll({offer_msg("a"), candidates_msg("t", 1)});
  // These two drains find nothing for their own ids but fill all three buffers: offers a and b, a
  // candidate for "t" and a refusal for "t". The failures that follow must leave all of that in
  // place.
  EXPECT_EQ(x.answer("t"), std::nullopt);
  x.next_poll({offer_msg("b"), answer_msg("t", false)});
  EXPECT_TRUE(x.drain("u").empty());

  x.t().answer(503, R"({"error":"maintenance"})");
  const auto polled = x.sig.poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().code(), Case::Api);
  EXPECT_EQ(polled.error().text(), "maintenance");
  // The failure stays in force for the next four calls, until another answer is scripted. Both
  // drains for "t" return it although a candidate and an answer for "t" are already buffered: the
  // poll comes first, and its error ends the call.
  x.t().failure = Error(Case::Api, "network down");
  EXPECT_EQ(x.sig.drain_candidates("t").error().text(), "network down");
  EXPECT_EQ(x.sig.drain_offer_response("t").error().text(), "network down");
  EXPECT_EQ(x.sig.reflexive_ip().error().text(), "network down");
  EXPECT_EQ(x.sig.refresh().error().text(), "network down");
  // The second message has no body, which spoils the whole reply. The good offer before it must
  // not be kept either: it would show as an extra "offer:" in the list polled below.
  x.t().answer(200, R"({"messages":[{"type":"offer","body":{}},{"type":"offer"}]})");
  const auto bad = x.sig.poll();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bad response: ")) << bad.error();

  x.next_poll({offer_msg("c")});
  EXPECT_EQ(x.poll(), (std::vector<std::string>{"offer:a", "offer:b", "offer:c"}));
  x.next_poll({});
  EXPECT_EQ(ports(x.drain("t")), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(x.answer("t"), OfferAnswer::Declined);
}

TEST(ApiSignaling, TheReflexiveAddressIsTheLatestPollsOnly) {
  Fixture x;
  x.next_poll({}, "203.0.113.9");
  EXPECT_EQ(x.sig.reflexive_ip().value(), "203.0.113.9");
  // Another consumer's poll sees the service without an address: it is forgotten.
  x.next_poll({offer_msg("a")});
  EXPECT_TRUE(x.poll() == (std::vector<std::string>{"offer:a"}));
  // reflexive_ip makes its own poll and answers from that reply, so an address remembered from the
  // first poll would show up here.
  x.next_poll({});
  EXPECT_EQ(x.sig.reflexive_ip().value(), std::nullopt);
  // An explicit null means the same as a missing member: no address, and no error.
  x.t().answer(200, R"({"messages":[],"your_ip":null})");
  EXPECT_EQ(x.sig.reflexive_ip().value(), std::nullopt);
  x.next_poll({}, "2001:db8::5");
  EXPECT_EQ(x.sig.reflexive_ip().value(), "2001:db8::5");
  // A failed poll says nothing of the address.
  x.t().answer(500, "");
  EXPECT_EQ(x.sig.reflexive_ip().error().text(), "http 500");
}

TEST(ApiSignaling, DirectCallsMakeOneRequestAndTouchNoBuffer) {
  Fixture x;
  x.next_poll({offer_msg("a"), answer_msg("t", true), candidates_msg("t", 4)});
  // Fills the three buffers first, so that the drains at the end of the test can show that the
  // direct calls changed none of them.
  ASSERT_TRUE(x.sig.refresh());

  x.t().answer(200, R"({"ok":true})");
  ASSERT_TRUE(x.sig.offer_respond("t", false));
  EXPECT_EQ(x.t().last.url, "https://svc.test/api/v1/offer_respond");
  EXPECT_EQ(x.t().last.body, R"({"accept":false,"transfer_id":"t"})");
  EXPECT_EQ(x.t().last.bearer, "tok");

  ASSERT_TRUE(x.sig.send_candidates(
      "t", {{CandidateKind::Srflx, "203.0.113.9", 40000}, {CandidateKind::Host, "10.0.0.2", 1}}));
  EXPECT_EQ(x.t().last.url, "https://svc.test/api/v1/signal_candidates");
  // Object keys are written in alphabetical order, while the candidates keep the order in which
  // they were passed: srflx before host.
  EXPECT_EQ(x.t().last.body, R"({"candidates":[{"ip":"203.0.113.9","kind":"srflx","port":40000},)"
                             R"({"ip":"10.0.0.2","kind":"host","port":1}],"transfer_id":"t"})");
  EXPECT_EQ(x.t().last.bearer, "tok");

  const std::vector<account::SealedFor> to = {{"d1", "U0VBTA=="}};
  ASSERT_TRUE(x.sig.offer_send_multi("ben@example.org", to, "U0VBTA==", 12, "t2"));
  EXPECT_EQ(x.t().last.url, "https://svc.test/api/v1/offer_send");
  EXPECT_EQ(x.t().last.body,
            R"({"sealed_manifest":"U0VBTA==","sealed_manifests":[{"device_id":"d1",)"
            R"("sealed_manifest":"U0VBTA=="}],"size":12,"to_email":"ben@example.org",)"
            R"("transfer_id":"t2"})");
  // One refresh and three direct calls. None of the three polls on the side.
  EXPECT_EQ(x.t().calls, 4);

  // Their failures come back as the client gives them.
  x.t().answer(409, R"({"error":"already_answered"})");
  EXPECT_EQ(x.sig.offer_respond("t", true).error().text(), "already_answered");
  x.t().answer(400, R"({"error":"invalid"})");
  EXPECT_EQ(x.sig.send_candidates("t", {}).error().text(), "invalid");
  x.t().answer(409, "");
  // For an offer, status 409 has a code of its own, OfferDuplicate, even with an empty body; the
  // 409 to offer_respond above was read by its error text.
  EXPECT_EQ(x.sig.offer_send_multi("x@y.z", to, "S", 1, "t2").error().code(), Case::OfferDuplicate);

  x.next_poll({});
  // The answer polled at the start is still the accepting one. This device's own offer_respond
  // with false for the same id went to the service and not into the buffer.
  EXPECT_EQ(x.answer("t"), OfferAnswer::Accepted);
  EXPECT_EQ(ports(x.drain("t")), (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(x.poll(), (std::vector<std::string>{"offer:a"}));
}

TEST(ApiSignaling, HelperTicketsAndTheirRoles) {
  // The end of the reply without its closing brace: each case puts its role in front and closes
  // the object, so the role is all that differs.
  const std::string rest =
      R"("helper_host":"h.example","helper_port":3478,"expiry":99,"ticket":"VA==")";
  const struct {
    std::string body;
    std::optional<HelperTicket::Role> role;  // nullopt: refused
    std::string error;
  } cases[] = {
      {R"({"role":"initiator",)" + rest + "}", HelperTicket::Role::Initiator, ""},
      {R"({"role":"responder",)" + rest + "}", HelperTicket::Role::Responder, ""},
      {R"({"role":"Initiator",)" + rest + "}", std::nullopt, "bad helper role: Initiator"},
      {R"({"role":"RESPONDER",)" + rest + "}", std::nullopt, "bad helper role: RESPONDER"},
      {R"({"role":"",)" + rest + "}", std::nullopt, "bad helper role: "},
      {R"({"role":"initiator ",)" + rest + "}", std::nullopt, "bad helper role: initiator "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture x;
    x.t().answer(200, c.body);
    const auto r = x.sig.helper_rendezvous("tid");
    EXPECT_EQ(x.t().last.url, "https://svc.test/api/v1/helper_ticket");
    EXPECT_EQ(x.t().last.body, R"({"transfer_id":"tid"})");
    EXPECT_EQ(x.t().calls, 1);
    // A role must match exactly, with no change of case and no trimming. Any other text refuses
    // the ticket instead of falling back to a default role, and the error quotes it as it came,
    // down to the trailing space of "initiator ".
    if (!c.role) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Case::Api);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    // The ticket keeps its Base64 text; it is passed on without being decoded.
    EXPECT_EQ(**r, (HelperTicket{"h.example", 3478, *c.role, 99, "VA=="}));
  }

  Fixture x;
  x.t().answer(200, R"({"status":"unavailable"})");
  // "unavailable" is a successful result without a ticket, which a caller can tell from a failed
  // request such as the 404 below.
  const auto none = x.sig.helper_rendezvous("tid");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  x.t().answer(404, R"({"error":"not_found"})");
  EXPECT_EQ(x.sig.helper_rendezvous("tid").error().text(), "not_found");
}

// --- ApiDirectory ---------------------------------------------------------------------------

TEST(ApiDirectory, OwnDevicesLeaveOutOnlyTheRevoked) {
  FakeClient f;
  // The keys are well formed because own_devices checks them: the next test shows a bad pubkey
  // failing the call.
  const std::string key_a = base::base64_encode(std::vector<std::uint8_t>(32, 1));
  const std::string key_b = base::base64_encode(std::vector<std::uint8_t>(32, 2));
  f.t().answer(200, R"({"devices":[)"
                    R"({"id":"d1","name":"laptop","platform":"linux","pubkey":")" +
                        key_a +
                        R"(","last_seen_at":100,"created_at":50,"revoked":false},)"
                        R"({"id":"d2","name":"old","platform":"linux","pubkey":")" +
                        key_a +
                        R"(","revoked":true},)"
                        R"({"id":"d3","name":"phone","platform":"android","pubkey":")" +
                        key_b +
                        R"(","last_seen_at":null,"online":true},)"
                        R"({"id":"d0","name":"desk","platform":"linux","pubkey":")" +
                        key_a + R"(","created_at":7}]})");
  ApiDirectory dir(std::make_shared<const account::ApiClient>(f.client), "tok");
  const auto r = dir.own_devices();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.t().last.url, "https://svc.test/api/v1/devices");
  EXPECT_EQ(f.t().last.bearer, "tok");
  // Just d2 is missing, although it has the same key as d1: the revoked flag decides, and a device
  // without that flag stays. The service's order is kept, so d0 comes last. The fingerprint is
  // empty and `online` unset, even for d3, whose entry says it is online; a null time and a
  // missing one both become none.
  const std::vector<account::DirectoryDevice> want = {
      {"d1", key_a, "", std::nullopt, 100, 50},
      {"d3", key_b, "", std::nullopt, std::nullopt, std::nullopt},
      {"d0", key_a, "", std::nullopt, std::nullopt, 7},
  };
  EXPECT_EQ(*r, want);
}

TEST(ApiDirectory, NoDevicesOrAFailureAreTheirOwnResults) {
  FakeClient f;
  ApiDirectory dir(std::make_shared<const account::ApiClient>(f.client), "tok");
  f.t().answer(200, R"({"devices":[]})");
  const auto empty = dir.own_devices();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  f.t().answer(200, R"({"devices":[{"id":"d2","name":"old","platform":"linux","pubkey":")" +
                        base::base64_encode(std::vector<std::uint8_t>(32, 1)) +
                        R"(","revoked":true}]})");
  // An account whose devices are all revoked gives an empty list, not an error.
  const auto all_revoked = dir.own_devices();
  ASSERT_TRUE(all_revoked) << all_revoked.error();
  EXPECT_TRUE(all_revoked->empty());
  f.t().answer(401, R"({"error":"revoked"})");
  EXPECT_EQ(dir.own_devices().error().text(), "revoked");
  f.t().answer(200, R"({"devices":[{"id":"d","name":"n","platform":"p","pubkey":"c2hvcnQ="}]})");
  // A bad key is an error for the whole call; the device is not quietly left out as a revoked one
  // is.
  EXPECT_EQ(dir.own_devices().error().code(), Case::MalformedKey);
}

TEST(ApiDirectory, LookupIsTheClientsAsItStands) {
  FakeClient f;
  ApiDirectory dir(std::make_shared<const account::ApiClient>(f.client), "tok");
  f.t().answer(200, R"({"devices":[{"device_id":"x","pubkey":"k","fingerprint":"ab:cd",)"
                    R"("online":false,"last_seen_at":3}]})");
  const auto r = dir.lookup("ben@example.org");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.t().last.url, "https://svc.test/api/v1/lookup");
  EXPECT_EQ(f.t().last.body, R"({"email":"ben@example.org"})");
  EXPECT_EQ(f.t().last.bearer, "tok");
  EXPECT_EQ(r->kind, account::LookupOutcome::Kind::Devices);
  ASSERT_EQ(r->devices.size(), 1u);
  // Here fingerprint and `online` come through as the service gave them, and the pubkey "k" is
  // accepted without the check that own_devices makes.
  EXPECT_EQ(r->devices[0], (account::DirectoryDevice{"x", "k", "ab:cd", false, 3, std::nullopt}));
  f.t().answer(200, R"({"status":"no_device"})");
  EXPECT_EQ(dir.lookup("ben@example.org").value().kind, account::LookupOutcome::Kind::NoDevice);
}

// --- SharedSignaling ------------------------------------------------------------------------

TEST(SharedSignaling, CopiesShareOneMailbox) {
  FakeClient f;
  // The signalling object gets its own copy of the client, but the copy still uses the transport
  // scripted through `f`, so replies set later reach it.
  SharedSignaling a{ApiSignaling(f.client, "tok")};
  SharedSignaling b = a;
  f.t().answer(200, poll_reply({offer_msg("o"), answer_msg("t", true), candidates_msg("t", 3)},
                               "198.51.100.1"));
  // This one poll through `a` brings the address and also buffers the offer, the answer and the
  // candidate, which the calls below then take through either copy.
  EXPECT_EQ(a.reflexive_ip().value(), "198.51.100.1");
  f.t().answer(200, kNoMessages);
  EXPECT_EQ(b.drain_offer_response("t").value(), OfferAnswer::Accepted);
  // The answer went to `b`, and there is one buffer for both, so `a` finds nothing.
  EXPECT_EQ(a.drain_offer_response("t").value(), std::nullopt);
  EXPECT_EQ(ports(b.drain_candidates("t").value()), (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(ids(a.poll().value()), (std::vector<std::string>{"offer:o"}));
  EXPECT_TRUE(b.poll().value().empty());
  f.t().answer(200,
               R"({"role":"Initiator","helper_host":"h","helper_port":1,"expiry":1,"ticket":"T"})");
  EXPECT_EQ(b.helper_rendezvous("t").error().text(), "bad helper role: Initiator");
  // Stays scripted for the four calls that follow, through both copies: each must return the error
  // of the object inside unchanged.
  f.t().answer(500, R"({"error":"boom"})");
  EXPECT_EQ(a.poll().error().text(), "boom");
  EXPECT_EQ(a.offer_respond("t", true).error().text(), "boom");
  EXPECT_EQ(b.send_candidates("t", {}).error().text(), "boom");
  EXPECT_EQ(a.offer_send_multi("x@y.z", {}, "S", 1, "t").error().text(), "boom");
}

}  // namespace
}  // namespace tolvarine_core::filesend
