// The transfers view's commands as the pages call them, through the router, over the state's
// own transfers service linked to an account on the stand-in service: cancels of what runs,
// waits or is done, the history's search and clearing, removals, file states, waiting offers
// with what their manifests say, the account's usage and devices, and the refusal of ids that
// could name another file. transfers.db, the outbox and the received files are real files of
// the test's home.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "keys/heal_gate.hpp"
#include "shell/router_test_support.hpp"
#include "support/account_standin.hpp"
#include "support/wait.hpp"
#include "transfers/outbox.hpp"
#include "transfers/service.hpp"
#include "transfers/service_itest_support.hpp"
#include "transfers/supervisor_load.hpp"
#include "transfers/transfers_store.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
namespace account = tolvarine_core::account;
using tolvarine_core::Result;
using tolvarine_core::base::Json;
using transfers::FilesendTransfer;
using transfers::OutboxEntry;
using transfers::OutboxStore;
using transfers::TransferRow;
using transfers::TransfersStore;
using namespace std::chrono_literals;

constexpr const char* kBen = "ben@example.org";

class TransferListCommands : public RouterTest {
 protected:
  // The steps build on each other: the login needs a verified account, the link code needs the
  // login's token, and the claim trades the code and a public key for the device's id and token.
  void SetUp() override {
    svc_.add_verified_account(kBen, "a password");
    auto client = account::ApiClient::open(svc_.base_url()).value();
    auto login = client.login(kBen, "a password");
    ASSERT_TRUE(login) << login.error();
    auto code = client.link_start(login->token.view());
    ASSERT_TRUE(code) << code.error();
    const auto key =
        tolvarine_core::vault::DeviceKeypair::generate(tolvarine_core::base::system_random())
            .value();
    auto linked = client.link_claim(*code, "ben-desk", "linux", key.public_base64());
    ASSERT_TRUE(linked) << linked.error();
    device_id_ = linked->device_id;
    // The token and the secret key go in together: the claim above registered the public half of
    // this same key pair.
    ASSERT_TRUE(service().store_credentials(
        linked->device_token.view(),
        tolvarine_core::crypto::Key::from_bytes(key.secret_view()).value()));
    ASSERT_TRUE(state_->config.commit([&](settings::AppConfig& c) -> Result<void> {
      c.account = settings::AccountLink{kBen, linked->device_id, svc_.base_url()};
      c.save_dir = received();
      c.receiving_mode = settings::ReceivingMode::AlwaysAsk;
      return {};
    }));
    keys::HealGate gate;
    ASSERT_TRUE(keys::store_key(
        vault_, tolvarine_core::crypto::Key(std::array<std::uint8_t, 32>{7}), gate));
    fs::create_directories(received());
    // Forgets the requests of the link itself, so that a test starts with an empty record.
    svc_.clear_recorded();
  }

  transfers::TransfersService& service() { return state_->transfers(); }
  fs::path received() const { return home_.home() / "Received"; }
  // Opens the store anew on each call, so a check reads what the command under test left on disk.
  OutboxStore outbox() {
    return OutboxStore::open(*transfers::filesend_state_dir(state_->paths())).value();
  }
  TransfersStore history() { return TransfersStore::open(*service().history_db()).value(); }
  // Reads through a store of its own, not through the list, so it shows what really reached
  // transfers.db. No value means no such row.
  std::optional<TransferRow> stored(const std::string& id) {
    auto store = history();
    return store.get(id).value();
  }
  // Answers a copy out of one snapshot: call it again after a command to see the new state. No
  // value means that the list does not hold the id.
  std::optional<FilesendTransfer> live(const std::string& id) {
    for (auto& t : service().list().snapshot()) {
      if (t.transfer_id == id) return t;
    }
    return std::nullopt;
  }
  // Keeps the order of the list, which the tests compare as well as the ids.
  std::vector<std::string> live_ids() {
    std::vector<std::string> out;
    for (const auto& t : service().list().snapshot()) out.push_back(t.transfer_id);
    return out;
  }
  // A record as a transfer writes it: into the list and through to transfers.db.
  FilesendTransfer put(const std::string& id, std::string_view status,
                       std::string_view direction = transfers::kSend, std::uint64_t at = 1'000) {
    // `put("run", transfers::kSending)` makes a send of "run.txt" to ann, updated at 1,000. It
    // writes the record alone: a test that needs an outbox entry or a cancel flag adds them
    // itself, and without a flag no thread counts as running the transfer.
    FilesendTransfer t;
    t.transfer_id = id;
    t.direction = std::string(direction);
    t.peer_email = "ann@example.org";
    t.filename = id + ".txt";
    t.status = std::string(status);
    t.updated_at = at;
    service().list().upsert(t);
    return t;
  }
  // The ids the service was told were cancelled, in the order it heard them.
  std::vector<std::string> cancel_notices() {
    std::vector<std::string> out;
    for (const auto& r : svc_.recorded()) {
      // Skips by target before parsing, since the bodies of other requests need not be JSON with a
      // transfer id.
      if (!r.target.ends_with("/transfer_cancel")) continue;
      out.push_back(Json::parse(r.body).at("transfer_id").get<std::string>());
    }
    return out;
  }
  // Cancels an id nobody knows and waits until the service has heard of it: every notice a
  // command before it started has had its chance to arrive by then.
  void cancel_marker_heard() {
    ASSERT_TRUE(call("filesend_cancel", R"({"transferId": "marker"})").reply.ok);
    // A failed ASSERT leaves only this helper, not the test that called it; the test's own
    // comparison then fails as well, because "marker" is missing from the notices.
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] {
          const auto told = cancel_notices();
          return std::find(told.begin(), told.end(), "marker") != told.end();
        },
        15s));
  }
  static Json error(std::string_view kind, std::string message, std::string detail, bool retryable,
                    std::string_view context) {
    // The whole object is compared with the reply, so a refusal with a field too many, too few or
    // of another value fails the test. `context` is the name of the command that refused.
    return Json{{"kind", kind},
                {"message", std::move(message)},
                {"detail", std::move(detail)},
                {"retryable", retryable},
                {"context", context}};
  }

  tolvarine_test::AccountStandin svc_;
  // The id the service gave this device when it was linked; the device list is matched against it.
  std::string device_id_;
};

TEST_F(TransferListCommands, CancellingAQueuedSendEndsItAsCanceledAndTellsNobody) {
  const OutboxEntry entry{"q1", "ann@example.org", {"/tmp/a.txt", "/tmp/b.txt"}, 1'000, 1};
  ASSERT_TRUE(outbox().save(entry));
  // A waiting send lives in two places, its file in the outbox and its record in the list, and the
  // cancel has to end both.
  service().list().upsert(transfers::outbox_row(entry, transfers::kQueued, 1'000));

  const auto answered = call("filesend_cancel", R"({"transferId": "q1"})");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  EXPECT_EQ(answered.reply.value, nullptr);
  // Looks for the file itself: a file left behind would still be a waiting send.
  EXPECT_FALSE(fs::exists(outbox().path_for("q1").value()));
  EXPECT_EQ(live("q1")->status, "canceled");
  EXPECT_EQ(stored("q1")->state, "canceled");
  // It was never offered: the service has nothing to hear.
  cancel_marker_heard();
  EXPECT_EQ(cancel_notices(), std::vector<std::string>{"marker"});
}

TEST_F(TransferListCommands, ACancelTellsTheServiceOnAThreadOfItsOwn) {
  put("done", transfers::kComplete);
  // The service never answers these: a command that waited for it would never answer either.
  svc_.never_answer("/transfer_cancel", 2);
  const auto unknown = call("filesend_cancel", R"({"transferId": "never-seen"})");
  const auto finished = call("filesend_cancel", R"({"transferId": "done"})");
  ASSERT_TRUE(unknown.reply.ok);
  ASSERT_TRUE(finished.reply.ok);
  // A record that neither runs nor waits keeps its state; the service is told all the same.
  EXPECT_EQ(live("done")->status, "complete");
  EXPECT_EQ(stored("done")->state, "complete");
  EXPECT_EQ(live("never-seen"), std::nullopt);
  EXPECT_EQ(stored("never-seen"), std::nullopt);
  // The commands answered before their notices went out, so the arrival of both has to be waited
  // for.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return cancel_notices().size() == 2; }, 15s));
  auto told = cancel_notices();
  // Each notice travels on its own thread, so the two may arrive in either order.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"done", "never-seen"}));
}

TEST_F(TransferListCommands, ACancelStopsARunningTransferWhichRecordsItsOwnEnd) {
  put("run", transfers::kSending);
  // Enlisting is what marks the transfer as running. The flag is shared with the service: the
  // cancel sets it, and the thread doing the transfer would read it and stop. Here no such thread
  // exists, so nothing changes the record after the flag is set.
  const auto flag = service().cancels().enlist("run");
  ASSERT_TRUE(call("filesend_cancel", R"({"transferId": "run"})").reply.ok);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(live("run")->status, "sending") << "its own thread writes how it ended";
  // Takes the flag back out, as nothing else ends this made-up transfer.
  service().cancels().remove("run");
}

// An id of ours is 1 to 64 letters, digits, "-" or "_": anything else could name another file
// of the outbox or the resume records, and is refused before anything is touched.
TEST_F(TransferListCommands, IdsThatCouldNameAnotherFileAreRefusedAndNothingIsTouched) {
  // A real entry and record under "q1" give the refused ids something to hit: "../q1" and
  // "q1.outbox.json" come close to its name, and any change to it shows in the checks after the
  // loops.
  const OutboxEntry entry{"q1", "ann@example.org", {"/tmp/a.txt"}, 1'000, 0};
  ASSERT_TRUE(outbox().save(entry));
  put("q1", transfers::kQueued);
  const auto before = service().list().snapshot();
  // Covers both ends of the length, empty and 65 letters, one more than allowed. The letter é is
  // refused too: only ASCII letters count.
  const std::string refused_ids[] = {"a/b",   std::string(65, 'a'), ".",   "..",        "",
                                     "../q1", "q1.outbox.json",     "a b", "caf\u00e9", "q1\\x"};
  const std::string message =
      "invalid transfer id: expected 1 to 64 letters, digits, \"-\" or \"_\"";
  for (const char* command : {"filesend_cancel", "filesend_resume_now", "transfers_remove"}) {
    for (const std::string& id : refused_ids) {
      SCOPED_TRACE(std::string(command) + " " + id);
      const auto answered = call(command, Json{{"transferId", id}}.dump());
      EXPECT_FALSE(answered.reply.ok);
      EXPECT_EQ(answered.reply.value, error("validation", message, "", false, command));
    }
  }
  // One bad id refuses the whole request, although "q1" beside it is valid and known.
  for (const std::string& id : refused_ids) {
    SCOPED_TRACE("transfers_file_state " + id);
    const auto answered =
        call("transfers_file_state", Json{{"ids", Json::array({"q1", id})}}.dump());
    EXPECT_FALSE(answered.reply.ok);
    EXPECT_EQ(answered.reply.value,
              error("validation", message, "", false, "transfers_file_state"));
  }
  EXPECT_EQ(service().list().snapshot(), before);
  EXPECT_TRUE(stored("q1").has_value());
  EXPECT_EQ(outbox().load("q1").value(), entry);
  // A poll that was asked for leaves a time above zero here, as the test of `filesend_poll_now`
  // shows, so zero means that the refused `filesend_resume_now` calls got no further than the
  // check of the id.
  EXPECT_EQ(service().poll_status().next_poll_ms, 0u) << "no retry was asked for";
  cancel_marker_heard();
  EXPECT_EQ(cancel_notices(), std::vector<std::string>{"marker"});

  // The longest id that is ours.
  const std::string longest(64, 'z');
  // The command succeeds although nothing has this id: only the form of an id is checked, not
  // whether it is known.
  EXPECT_TRUE(call("filesend_cancel", Json{{"transferId", longest}}.dump()).reply.ok);
  // The same command with the valid id does remove the entry, so the checks above would have
  // noticed a removal.
  EXPECT_TRUE(call("transfers_remove", Json{{"transferId", "q1"}}.dump()).reply.ok);
  EXPECT_EQ(outbox().load("q1").value(), std::nullopt);
}

TEST_F(TransferListCommands, SearchAnswersStoredRowsNewestFirstAndLiveOnesAsTheListHasThem) {
  // The times 1,000, 2,000 and 3,000 fix the order expected below: new, mid, old.
  put("old", transfers::kComplete, transfers::kReceive, 1'000);
  put("mid", transfers::kComplete, transfers::kSend, 2'000);
  FilesendTransfer running = put("new", transfers::kSending, transfers::kSend, 3'000);
  // What only the list holds: the transport, an error text, the exact progress.
  running.transport = "relay";
  running.error = "slow relay";
  running.progress_sent = 123;
  running.progress_total = 456;
  // The same id replaces the record, so the list and the row now differ in what only the list
  // keeps.
  service().list().upsert(running);
  // A row the list no longer holds (an earlier run's) reads back from the database.
  service().list().remove("old");
  auto store = history();
  TransferRow earlier;
  earlier.transfer_id = "old";
  earlier.direction = "receive";
  earlier.peer = "Zoë@example.org";
  earlier.file_name = "Ärger.txt";
  earlier.state = "complete";
  earlier.total_bytes = 10;
  earlier.done_bytes = 10;
  earlier.created_ms = 1'000;
  earlier.updated_ms = 1'000;
  // Written straight to the database and not through the list, so the search can find "old" only
  // as a row.
  ASSERT_TRUE(store.upsert(earlier));

  const auto ids_of = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at("transferId").get<std::string>());
    return out;
  };
  // A missing query, a null one and one of spaces alone all mean no filter.
  for (const char* args :
       {R"({"limit": 10, "offset": 0})", R"({"query": null, "limit": 10, "offset": 0})",
        R"({"query": "   ", "limit": 10, "offset": 0})"}) {
    SCOPED_TRACE(args);
    const auto got = call("transfers_search", args);
    ASSERT_TRUE(got.reply.ok) << got.reply.value.dump();
    EXPECT_EQ(ids_of(got.reply.value), (std::vector<std::string>{"new", "mid", "old"}));
    EXPECT_EQ(got.reply.value[0], Json(running)) << "the live record, not the row";
    // A row without a live record is answered in the same shape as a live one, converted from its
    // columns.
    EXPECT_EQ(got.reply.value[2], Json(transfers::filesend_transfer_from_row(earlier)));
  }
  const auto none = call("transfers_search", R"({"limit": 0, "offset": 0})");
  ASSERT_TRUE(none.reply.ok);
  EXPECT_EQ(none.reply.value, Json::array());
  // An offset of 1 skips "new" and a limit of 1 stops before "old", which leaves "mid".
  const auto paged = call("transfers_search", R"({"limit": 1, "offset": 1})");
  EXPECT_EQ(ids_of(paged.reply.value), std::vector<std::string>{"mid"});
  // Any case of any script.
  const auto found = call("transfers_search", R"({"query": "ZOË", "limit": 10, "offset": 0})");
  EXPECT_EQ(ids_of(found.reply.value), std::vector<std::string>{"old"});
  // Both numbers are 2^64 - 1, the largest a 64-bit count holds. Their sum would wrap round to
  // 2^64 - 2, so the answer must not depend on adding them: an offset past the last row is simply
  // an empty page.
  const auto huge = call("transfers_search",
                         R"({"limit": 18446744073709551615, "offset": 18446744073709551615})");
  ASSERT_TRUE(huge.reply.ok) << huge.reply.value.dump();
  EXPECT_EQ(huge.reply.value, Json::array());

  // A negative limit is refused and not read as a huge unsigned one.
  const auto refused = call("transfers_search", R"({"limit": -1, "offset": 0})");
  EXPECT_FALSE(refused.reply.ok);
}

TEST_F(TransferListCommands, ClearingFinishedKeepsWhatRunsWaitsOrExpired) {
  const std::vector<std::string_view> states = {transfers::kQueued,
                                                transfers::kSending,
                                                transfers::kReceiving,
                                                transfers::kInterrupted,
                                                transfers::kExpired,
                                                transfers::kComplete,
                                                transfers::kDeclined,
                                                transfers::kCanceled,
                                                transfers::kError,
                                                transfers::kCancelledBySender,
                                                transfers::kCancelledByReceiver};
  // Each record has its state as its id, so the ids that are left name the states that were kept.
  for (std::string_view s : states) put(std::string(s), s);
  const auto answered = call("transfers_clear_finished");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  EXPECT_EQ(answered.reply.value, nullptr);
  const std::vector<std::string> kept = {"queued", "sending", "receiving", "interrupted",
                                         "expired"};
  // The first five of the eleven states stay, in the order they were put in; the six that count as
  // finished go.
  EXPECT_EQ(live_ids(), kept);
  for (std::string_view s : states) {
    SCOPED_TRACE(s);
    const bool stays = std::find(kept.begin(), kept.end(), s) != kept.end();
    // The rows must follow the list: a row left behind would bring a cleared transfer back in the
    // search.
    EXPECT_EQ(stored(std::string(s)).has_value(), stays);
  }
}

TEST_F(TransferListCommands, CancelAllEndsWhatRunsOrWaitsAndKeepsTheHistory) {
  put("done", transfers::kComplete);
  put("run", transfers::kSending);
  put("cut", transfers::kInterrupted, transfers::kReceive);
  const OutboxEntry entry{"wait", "ann@example.org", {"/tmp/a.txt"}, 1'000, 0};
  ASSERT_TRUE(outbox().save(entry));
  service().list().upsert(transfers::outbox_row(entry, transfers::kQueued, 1'000));
  put("failed", transfers::kError);
  // Only "run" has a flag and so counts as running. "cut" is interrupted and "wait" is queued: no
  // thread will write their end, so the command has to do it.
  const auto flag = service().cancels().enlist("run");

  const auto answered = call("filesend_cancel_all");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  // The answer counts the records in the list, not the cancels: there are five records, though
  // only "run", "cut" and "wait" had anything to end.
  EXPECT_EQ(answered.reply.value, 5);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(live_ids(), (std::vector<std::string>{"done", "run", "cut", "wait", "failed"}));
  EXPECT_EQ(live("done")->status, "complete");
  EXPECT_EQ(live("failed")->status, "error");
  EXPECT_EQ(live("run")->status, "sending") << "it records its own end";
  EXPECT_EQ(live("cut")->status, "canceled");
  EXPECT_EQ(live("wait")->status, "canceled");
  for (const char* id : {"done", "run", "cut", "wait", "failed"}) {
    EXPECT_TRUE(stored(id).has_value()) << id;
  }
  EXPECT_EQ(stored("done")->state, "complete");
  // Without its outbox entry the waiting send cannot be picked up again.
  EXPECT_EQ(outbox().load("wait").value(), std::nullopt);
  // Each transfer that was offered hears of it; the waiting send never was.
  cancel_marker_heard();
  auto told = cancel_notices();
  std::sort(told.begin(), told.end());
  // "done" and "failed" are missing: unlike `filesend_cancel`, which tells the service even of a
  // finished transfer, this command tells it only of those it cancels.
  EXPECT_EQ(told, (std::vector<std::string>{"cut", "marker", "run"}));
  service().cancels().remove("run");

  // With nothing left to cancel it still counts the records.
  EXPECT_EQ(call("filesend_cancel_all", R"({"clearHistory": null})").reply.value, 5);
}

TEST_F(TransferListCommands, CancelAllAskedToClearTheHistoryEmptiesTheListAndTheRows) {
  put("done", transfers::kComplete);
  const FilesendTransfer running = put("run", transfers::kSending);
  put("cut", transfers::kInterrupted);
  const auto flag = service().cancels().enlist("run");

  const auto answered = call("filesend_cancel_all", R"({"clearHistory": true})");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  // Counted before the list is emptied: "done", "run" and "cut".
  EXPECT_EQ(answered.reply.value, 3);
  EXPECT_TRUE(service().list().snapshot().empty());
  for (const char* id : {"done", "run", "cut"}) EXPECT_FALSE(stored(id).has_value()) << id;
  // Clearing the record does not spare the transfer: its flag is set all the same, so the thread
  // behind it would stop.
  EXPECT_TRUE(flag->load());
  // Two notices are due, for "run" and "cut". "done" had already ended and is only cleared.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return cancel_notices().size() == 2; }, 15s));
  auto told = cancel_notices();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"cut", "run"}));

  // The running transfer stops and writes its end: it is back, as cancelled.
  FilesendTransfer ended = running;
  // Plays the last write of the transfer's own thread. An upsert adds a record that is not there,
  // so the end shows even after the history was cleared.
  ended.status = std::string(transfers::kCanceled);
  service().list().upsert(ended);
  service().cancels().remove("run");
  EXPECT_EQ(live_ids(), std::vector<std::string>{"run"});
  EXPECT_EQ(stored("run")->state, "canceled");

  // Text is not taken for true: a wrong guess here would wipe the history.
  EXPECT_FALSE(call("filesend_cancel_all", R"({"clearHistory": "yes"})").reply.ok)
      << "a mistyped argument is refused";
}

TEST_F(TransferListCommands, RemovingARunningTransferLetsItRunAndItsEndPutsTheRecordBack) {
  // A send that runs can still have its entry in the outbox, and the removal has to take that too.
  const OutboxEntry entry{"run", "ann@example.org", {"/tmp/a.txt"}, 1'000, 0};
  ASSERT_TRUE(outbox().save(entry));
  FilesendTransfer running = put("run", transfers::kSending);
  const auto flag = service().cancels().enlist("run");
  const auto answered = call("transfers_remove", R"({"transferId": "run"})");
  ASSERT_TRUE(answered.reply.ok);
  EXPECT_EQ(answered.reply.value, nullptr);
  // The flag stays unset, so the transfer goes on without a record.
  EXPECT_FALSE(flag->load()) << "a removal cancels nothing";
  EXPECT_EQ(live("run"), std::nullopt);
  EXPECT_EQ(stored("run"), std::nullopt);
  EXPECT_EQ(outbox().load("run").value(), std::nullopt);
  // Its progress finds no record and writes none.
  service().list().update_progress("run", 10, 100);
  EXPECT_EQ(live("run"), std::nullopt);
  EXPECT_EQ(stored("run"), std::nullopt);
  running.status = std::string(transfers::kComplete);
  // An upsert inserts what is missing, while the progress update above changes only a record it
  // finds. That difference keeps a removed transfer hidden while it runs and brings it back once
  // it has ended.
  service().list().upsert(running);
  EXPECT_EQ(live("run")->status, "complete");
  EXPECT_EQ(stored("run")->state, "complete");
  service().cancels().remove("run");
  // An id nothing knows changes nothing.
  EXPECT_TRUE(call("transfers_remove", R"({"transferId": "nobody"})").reply.ok);
  EXPECT_EQ(live_ids(), std::vector<std::string>{"run"});
}

TEST_F(TransferListCommands, FileStateSaysWhetherEachReceivedFileIsStillThere) {
  tolvarine_test::write_file(received() / "kept.txt", "here");
  tolvarine_test::write_file(received() / "deleted.txt", "soon gone");
  for (const auto& [id, name] : {std::pair<std::string, std::string>{"kept", "kept.txt"},
                                 std::pair<std::string, std::string>{"deleted", "deleted.txt"}}) {
    // `put` leaves the path empty, so the record is written a second time with the place of its
    // file.
    FilesendTransfer t = put(id, transfers::kComplete, transfers::kReceive);
    t.path = (received() / name).string();
    service().list().upsert(t);
  }
  put("sent", transfers::kComplete, transfers::kSend);
  // Deleted after the record was written, so the record still names a file that is gone.
  fs::remove(received() / "deleted.txt");
  const auto answered =
      call("transfers_file_state", R"({"ids": ["kept", "deleted", "sent", "never"]})");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  // "sent" is not a received file and "never" has no record. Both are left out of the answer,
  // where false would claim that a file was lost.
  EXPECT_EQ(answered.reply.value, (Json{{"deleted", false}, {"kept", true}}));
  // No ids give an empty object, not null or an array, so the page can look ids up in the answer
  // either way.
  EXPECT_EQ(call("transfers_file_state", R"({"ids": []})").reply.value, Json::object());
}

TEST_F(TransferListCommands, PollAndRetryNowAreAskedForAndAlwaysAnswered) {
  const auto polled = call("filesend_poll_now");
  ASSERT_TRUE(polled.reply.ok);
  EXPECT_EQ(polled.reply.value, true);
  // The command does not wait for a poll: the trace it leaves is the time of the next one, which
  // was zero before.
  EXPECT_GT(service().poll_status().next_poll_ms, 0u);
  const auto retried = call("filesend_resume_now", R"({"transferId": "unknown-id"})");
  ASSERT_TRUE(retried.reply.ok);
  // An unknown id is no error: the command only asks for a retry and does not say whether there
  // was anything to retry.
  EXPECT_EQ(retried.reply.value, nullptr);
  // Unlinked, a poll is still asked for.
  ASSERT_TRUE(state_->config.commit([](settings::AppConfig& c) -> Result<void> {
    c.account.reset();
    return {};
  }));
  // True says that the poll was asked for, not that one took place.
  EXPECT_EQ(call("filesend_poll_now").reply.value, true);
}

TEST_F(TransferListCommands, TheLiveListIsAnsweredInItsOrder) {
  // Both records carry the same time, 1,000, so the order expected below is the one in which they
  // were put in, and cannot come from sorting by time.
  const FilesendTransfer a = put("a", transfers::kComplete);
  const FilesendTransfer b = put("b", transfers::kSending);
  const auto answered = call("filesend_transfers");
  ASSERT_TRUE(answered.reply.ok);
  EXPECT_EQ(answered.reply.value, Json::array({Json(a), Json(b)}));
}

// A real offer from another account: listed with its file's name and size, which the poll read
// from the sealed manifest, and listed once however often it is polled.
TEST_F(TransferListCommands, AWaitingOfferIsListedOnceWithWhatItsManifestSays) {
  svc_.add_verified_account("ann@example.org", "a password");
  transfers::testing::Device ann(svc_, "ann@example.org", "ann-laptop");
  ASSERT_TRUE(service().poll_once()) << "seen online, so that the send is offered";
  transfers::SendFiles request;
  request.to_email = kBen;
  request.paths = {ann.file("notes.txt", "hello ben").string()};
  // Runs aside because the send is still under way while this thread polls for the offer and
  // declines it.
  auto sent = std::async(std::launch::async, [&] { return ann.service().send_files(request); });

  // The offer appears only once the other device has made it, so polling goes on until one is
  // pending.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        EXPECT_TRUE(service().poll_once());
        return !service().pending().snapshot().empty();
      },
      60s));
  // One more poll while the offer still waits: a poll that added it again would make the count
  // below 2.
  ASSERT_TRUE(service().poll_once());
  const auto offers = call("filesend_offers");
  ASSERT_TRUE(offers.reply.ok);
  ASSERT_EQ(offers.reply.value.size(), 1u) << offers.reply.value.dump();
  const Json& offer = offers.reply.value[0];
  const std::string id = offer.at("transferId").get<std::string>();
  EXPECT_EQ(offer.at("fromEmail"), "ann@example.org");
  EXPECT_EQ(offer.at("filename"), "notes.txt");
  // "hello ben" is 9 bytes long.
  EXPECT_EQ(offer.at("size"), 9);
  // A second delivery of the same offer adds nothing.
  EXPECT_FALSE(service().pending().add(service().pending().snapshot().front()));
  EXPECT_EQ(call("filesend_offers").reply.value.size(), 1u);

  // Without this device's key nothing of the offer can be read any more.
  auto kept = transfers::load_filesend_creds(vault_);
  ASSERT_TRUE(kept.has_value());
  service().forget_credentials();
  const auto unkeyed = call("filesend_offers");
  // The offer itself stays listed; only what its sealed manifest says becomes null.
  ASSERT_EQ(unkeyed.reply.value.size(), 1u);
  EXPECT_EQ(unkeyed.reply.value[0].at("filename"), nullptr);
  EXPECT_EQ(unkeyed.reply.value[0].at("size"), nullptr);
  ASSERT_TRUE(service().store_credentials(kept->token.view(), kept->key));

  const auto declined =
      call("filesend_respond",
           Json{{"transferId", id}, {"accept", false}, {"trustSender", false}}.dump());
  ASSERT_TRUE(declined.reply.ok) << declined.reply.value.dump();
  // The decline is what lets the send on the other device finish. Without it the future would
  // still block when the test ends.
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(call("filesend_offers").reply.value, Json::array());
}

TEST_F(TransferListCommands, UsageIsTheServicesRecordAsItSentIt) {
  const auto answered = call("filesend_usage");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  const Json& u = answered.reply.value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.push_back(k);
  // This is not alphabetical order, so the reply must keep the keys in the order the service sent
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"day", "window_days", "relay", "totals"}));
  EXPECT_EQ(u.at("window_days"), 30);
  // 1ull << 40 is 1,099,511,627,776, which no 32-bit number holds, so these sizes have to pass
  // through the router as 64-bit ones.
  EXPECT_EQ(u.at("relay"),
            (Json{{"used_today", 0}, {"cap", 1ull << 40}, {"transfer_max_bytes", 1ull << 40}}));
  EXPECT_EQ(u.at("totals").at("sent_count"), 0);

  svc_.force("/usage", 503, R"({"error":"maintenance"})");
  const auto down = call("filesend_usage");
  EXPECT_FALSE(down.reply.ok);
  EXPECT_EQ(down.reply.value.at("kind"), "server");
  // A 503 is a state that may pass, so the page is told that asking again can help.
  EXPECT_EQ(down.reply.value.at("retryable"), true);
  EXPECT_EQ(down.reply.value.at("context"), "filesend_usage");
}

TEST_F(TransferListCommands, OwnDevicesAreThisOneAndTheOnesSeenLately) {
  // In whole seconds since the epoch, the unit of `last_seen_at`.
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const auto device = [&](std::string id, Json seen, bool revoked) {
    return Json{{"id", std::move(id)},
                {"name", "n"},
                {"platform", "linux"},
                {"pubkey", key},
                {"last_seen_at", std::move(seen)},
                {"created_at", 1},
                {"revoked", revoked},
                {"online", nullptr}};
  };
  // Five cases: seen 5 s ago; 40 days ago, which is 3,456,000 s; this device, never seen; another
  // one never seen; and one revoked but seen an hour ago. The second and the fourth are dropped.
  // This device stays without any time, and the revoked one stays because it was seen lately.
  const Json list = Json::array({
      device("phone", now - 5, false),
      device("old-laptop", now - 40 * 86'400, false),
      device(device_id_, nullptr, false),
      device("never", nullptr, false),
      device("gone", now - 3'600, true),
  });
  // The forced answer serves one request; the second call below gets the service's real list.
  svc_.force("/devices", 200, Json{{"devices", list}}.dump());
  const auto answered = call("filesend_own_devices");
  ASSERT_TRUE(answered.reply.ok) << answered.reply.value.dump();
  // The service sent null for `online`, so the answer works it out: true for the phone seen 5 s
  // ago, false for this device without a time and for the revoked one. What is left keeps the
  // order of the service's list.
  EXPECT_EQ(answered.reply.value, Json::parse(R"([
      {"deviceId": "phone", "name": "n", "platform": "linux", "lastSeenAt": )" +
                                              std::to_string(now - 5) + R"(,
       "revoked": false, "online": true, "isThisDevice": false},
      {"deviceId": ")" + device_id_ + R"(", "name": "n", "platform": "linux", "lastSeenAt": null,
       "revoked": false, "online": false, "isThisDevice": true},
      {"deviceId": "gone", "name": "n", "platform": "linux", "lastSeenAt": )" +
                                              std::to_string(now - 3'600) + R"(,
       "revoked": true, "online": false, "isThisDevice": false}])"));

  // The real list: this device, seen by the service just now.
  const auto real = call("filesend_own_devices");
  ASSERT_TRUE(real.reply.ok) << real.reply.value.dump();
  ASSERT_EQ(real.reply.value.size(), 1u);
  EXPECT_EQ(real.reply.value[0].at("deviceId"), device_id_);
  EXPECT_EQ(real.reply.value[0].at("isThisDevice"), true);
  EXPECT_EQ(real.reply.value[0].at("online"), true);
}

// Only these two of the view's commands ask the account service, and both are asynchronous:
// the request holds a worker of the pool, never the thread that delivers the quick ones. A
// cancel's notice goes on a thread of its own (above).
TEST_F(TransferListCommands, TheCommandsThatAskTheServiceAreAsynchronous) {
  for (const char* name : {"filesend_usage", "filesend_own_devices", "pick_files_for_send"}) {
    SCOPED_TRACE(name);
    // An unknown name gives null, so this has to hold before the mode is read.
    ASSERT_NE(find_command(name), nullptr);
    EXPECT_EQ(find_command(name)->mode, CommandMode::Async);
  }
  for (const char* name :
       {"filesend_cancel", "filesend_cancel_all", "filesend_resume_now", "filesend_poll_now",
        "filesend_offers", "filesend_transfers", "transfers_search", "transfers_clear_finished",
        "transfers_remove", "transfers_file_state", "open_received_path", "reveal_received_path"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name)->mode, CommandMode::Sync);
  }
  // While the service holds a request of the pool's, the quick commands still answer.
  svc_.delay("/usage", 5s);
  // `call` returns only with the reply, so the slow command needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] { return call("filesend_usage"); });
  // Waits until the request has reached the service: before that, a quick answer would not show
  // that a worker was being held.
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    const auto asked = svc_.recorded();
    return std::any_of(asked.begin(), asked.end(),
                       [](const auto& r) { return r.target.ends_with("/usage"); });
  }));
  EXPECT_TRUE(call("filesend_transfers").reply.ok);
  // Checked after the quick command has answered: a timeout at zero wait proves that the slow one
  // was still open at that moment. Had it already finished, the quick answer would prove nothing.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the usage is still asked";
  EXPECT_TRUE(slow.get().reply.ok);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
