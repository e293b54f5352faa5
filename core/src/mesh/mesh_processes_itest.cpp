// Devices of one vault as processes of their own (tests/tools/mesh_node), each a whole mesh on
// its own loopback address (127.0.0.2, .3, ...) with recording hooks and a clock the test moves
// forward: clips pushed, flushed and refused, dial back-off and going offline, a device stopped
// and started again, manual probes, an address that answers as another device, a taken port,
// an untrusted device and one with another vault key. Each test waits for states, never for
// times, and shows every device's log when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strict_json.hpp"
#include "foundation/clip_name.hpp"
#include "support/frame_relay.hpp"
#include "support/line_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::mesh {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Generous: a sanitizer build on two cores with other tests running beside it.
constexpr auto kStartUp = 60s;
constexpr auto kAnswer = 30s;
constexpr auto kState = 30s;
constexpr auto kPoll = 50ms;
// Longer than any test: the sweep and (where a test says so) the fast sync run only when asked.
constexpr const char* kNever = "3600000";

constexpr std::uint8_t kVaultKey = 0x42;
constexpr std::uint8_t kOtherVaultKey = 0x99;

const std::string kA = "0000000a";
const std::string kB = "0000000b";
const std::string kC = "0000000c";
const std::string kU = "0000000d";  // holds the vault key; nobody trusts it at first
const std::string kX = "0000000e";  // never runs: only believed to be somewhere
const std::string kW = "0000000f";  // holds another vault key

std::string mesh_node_program() {
  if (const char* path = std::getenv("TVR_MESH_NODE"); path != nullptr && *path != '\0') {
    return path;
  }
  return TVR_MESH_NODE;
}

std::string key_hex(std::uint8_t fill) {
  const std::vector<std::uint8_t> bytes(32, fill);
  return format::hex_lower(bytes);
}

std::string clip_name(const std::string& device, std::uint64_t n) {
  return format::ClipName{1'700'000'000'000 + n, device, "00ab"}.to_filename();
}

struct NodeSetup {
  std::string id;  // 8 lower-case hex digits
  std::string ip;  // 127.0.0.x
  std::vector<std::string> trusted;
  std::uint16_t port = 0;
  std::uint8_t key = kVaultKey;
  bool fast_sync = true;       // false: only sync_now dials (tests that count dials)
  std::uint32_t announce = 0;  // the protocol version it announces; 0: the current one
  bool spool = false;          // spools offered files in a folder of its own
};

// One device process and the requests a test sends it.
class Node {
 public:
  Node(NodeSetup setup, const fs::path& dir, int run) : setup_(std::move(setup)) {
    stderr_ = dir / (setup_.id + "-" + std::to_string(run) + ".err");
    spool_ = dir / (setup_.id + "-spool");
    std::string trusted;
    for (const std::string& id : setup_.trusted) trusted += (trusted.empty() ? "" : ",") + id;
    std::vector<std::string> argv{mesh_node_program(),
                                  "--id",
                                  setup_.id,
                                  "--name",
                                  name(),
                                  "--bind",
                                  setup_.ip,
                                  "--port",
                                  std::to_string(setup_.port),
                                  "--key",
                                  key_hex(setup_.key),
                                  "--sweep-ms",
                                  kNever};
    if (!trusted.empty()) argv.insert(argv.end(), {"--trust", trusted});
    if (!setup_.fast_sync) argv.insert(argv.end(), {"--fast-sync-ms", kNever});
    if (setup_.announce != 0)
      argv.insert(argv.end(), {"--announce", std::to_string(setup_.announce)});
    if (setup_.spool) argv.insert(argv.end(), {"--spool", spool_.string()});
    std::string why;
    process_ = tolvarine_test::LineProcess::start(argv, stderr_, why);
    if (!process_) {
      ADD_FAILURE() << setup_.id << ": " << why;
      return;
    }
    const auto ready = process_->read_line(kStartUp);
    const Json parsed = Json::parse(ready.value_or(""), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("ready")) {
      ADD_FAILURE() << setup_.id << " did not come up: " << ready.value_or("(no answer)") << "\n"
                    << stderr_text();
      process_.reset();
      return;
    }
    port_ = parsed["ready"]["port"].get<std::uint16_t>();
  }

  bool up() const { return process_ != nullptr; }
  const std::string& id() const { return setup_.id; }
  std::string name() const { return "node-" + setup_.id; }
  const std::string& ip() const { return setup_.ip; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return setup_.ip + ":" + std::to_string(port_); }
  const fs::path& spool_dir() const { return spool_; }

  // The "ok" value of the answer; null (and a failure) when there is none. A device that
  // stopped answering is reported once and asked nothing more.
  Json call(const std::string& request) { return call_within(request, kAnswer); }
  // The whole answer, {"ok": ...} or {"error": ...}, for requests that may fail.
  Json ask(const std::string& request, std::chrono::milliseconds within) {
    if (!process_ || silent_) return nullptr;
    const auto line = process_->request(request, within);
    if (!line) {
      silent_ = true;
      ADD_FAILURE() << setup_.id << " gave no answer to " << request << "\n" << stderr_text();
      return nullptr;
    }
    return Json::parse(*line, nullptr, false);
  }
  Json call_within(const std::string& request, std::chrono::milliseconds within) {
    if (!process_) {
      ADD_FAILURE() << setup_.id << " is not running; cannot ask " << request;
      return nullptr;
    }
    if (silent_) return nullptr;
    const auto line = process_->request(request, within);
    if (!line) {
      silent_ = true;
      ADD_FAILURE() << setup_.id << " gave no answer to " << request << "\n" << stderr_text();
      return nullptr;
    }
    const Json answer = Json::parse(*line, nullptr, false);
    if (!answer.is_object() || !answer.contains("ok")) {
      ADD_FAILURE() << setup_.id << ": " << request << " answered " << *line;
      return nullptr;
    }
    return answer["ok"];
  }

  // Where it listens, as discovery would tell another device.
  void introduce_to(Node& other) {
    other.call("introduce " + id() + " " + ip() + " " + std::to_string(port()) + " " + name());
  }

  std::vector<std::string> clips() {
    std::vector<std::string> names;
    const Json got = call("clips");
    if (got.is_array()) {
      for (const Json& clip : got) names.push_back(clip["name"].get<std::string>());
    }
    return names;
  }
  std::string clip_hex(const std::string& name) {
    const Json got = call("clips");
    if (got.is_array()) {
      for (const Json& clip : got) {
        if (clip["name"] == name) return clip["hex"].get<std::string>();
      }
    }
    return {};
  }
  // The peer-list row of `device`; null when there is none.
  Json row(const std::string& device) {
    const Json got = call("view");
    if (got.is_array()) {
      for (const Json& r : got) {
        if (r["device_id"] == device) return r;
      }
    }
    return nullptr;
  }
  std::uint64_t counter(const std::string& name) {
    const Json got = call("counters");
    return got.is_object() && got.contains(name) ? got[name].get<std::uint64_t>() : 0;
  }
  bool delivered(const std::string& clip, const std::string& device) {
    return call("delivered " + clip + " " + device) == true;
  }
  std::vector<std::string> logs() {
    if (!process_ || silent_) return saved_logs_;
    const Json got = call("logs");
    return got.is_array() ? got.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  bool has_log(const std::string& needle) {
    const auto lines = logs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(needle) != std::string::npos;
    });
  }
  std::size_t reached_count(const std::string& device) {
    const Json got = call("events");
    if (!got.is_object()) return 0;
    return static_cast<std::size_t>(
        std::count_if(got["reached"].begin(), got["reached"].end(),
                      [&](const Json& r) { return r["device_id"] == device; }));
  }

  // Stops it as the user would: its logs are kept for the failure output. False when it did
  // not end cleanly (an ASan report makes the status non-zero).
  bool quit() {
    if (!process_) return false;
    saved_logs_ = logs();
    if (!silent_) call("quit");
    const int status = process_->finish(kAnswer);
    process_.reset();
    return status == 0;
  }

  std::string stderr_text() const {
    std::error_code ec;
    if (!fs::exists(stderr_, ec)) return {};
    return tolvarine_test::read_file(stderr_);
  }
  // Its log lines and standard error, for a failure message.
  std::string dump() {
    const std::string state = !up() ? "not running" : silent_ ? "not answering" : address();
    std::string out = "----- " + setup_.id + " (" + state + ") -----\n";
    for (const std::string& line : logs()) out += line + "\n";
    const std::string err = stderr_text();
    if (!err.empty()) out += "[stderr]\n" + err + "\n";
    return out;
  }

 private:
  NodeSetup setup_;
  fs::path stderr_;
  fs::path spool_;
  std::uint16_t port_ = 0;
  std::unique_ptr<tolvarine_test::LineProcess> process_;
  std::vector<std::string> saved_logs_;
  bool silent_ = false;
};

// A back-off read `elapsed` after a dial that started it: its length (before the time that
// passed since) lies between 75 % of the step and the step.
void expect_backoff(Json health, std::uint32_t failures, std::chrono::milliseconds step,
                    std::chrono::milliseconds elapsed) {
  ASSERT_TRUE(health.is_object()) << "no back-off: " << health.dump();
  EXPECT_EQ(health["failures"], failures);
  const auto left = std::chrono::milliseconds(health["next_allowed_in_ms"].get<std::int64_t>());
  EXPECT_LE(left, step) << "after failure " << failures;
  EXPECT_GE(left + elapsed, step * 3 / 4) << "after failure " << failures;
}

class MeshProcesses : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::printf("%s", dump().c_str());
    for (auto& node : nodes_) {
      if (node->up()) {
        EXPECT_TRUE(node->quit()) << node->id() << " did not end cleanly";
      }
    }
  }

  Node& start(NodeSetup setup) {
    const int run = static_cast<int>(std::count_if(
        nodes_.begin(), nodes_.end(), [&](const auto& n) { return n->id() == setup.id; }));
    nodes_.push_back(std::make_unique<Node>(std::move(setup), dir_.path(), run));
    return *nodes_.back();
  }

  std::string dump() {
    std::string out;
    for (auto& node : nodes_) out += node->dump();
    return out;
  }

  static bool eventually(const std::function<bool()>& cond) {
    return tolvarine_test::wait_until(cond, kState, kPoll);
  }

  tolvarine_test::TempDir dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ---- Three devices that trust each other ----

TEST_F(MeshProcesses, ABroadcastReachesEachTrustedPeerOnceAndIsRecordedAsDelivered) {
  // A dials only when it broadcasts or is asked to sweep; B and C catch up with everyone
  // every second, as devices do.
  Node& a = start({kA, "127.0.0.2", {kB, kC}, 0, kVaultKey, false});
  Node& b = start({kB, "127.0.0.3", {kA, kC}});
  Node& c = start({kC, "127.0.0.4", {kA, kB}});
  ASSERT_TRUE(a.up() && b.up() && c.up());
  for (Node* from : {&a, &b, &c}) {
    for (Node* to : {&a, &b, &c}) {
      if (from != to) from->introduce_to(*to);
    }
  }
  const std::string clip = clip_name(kA, 1);
  a.call("broadcast " + clip + " 010203");

  for (Node* peer : {&b, &c}) {
    ASSERT_TRUE(eventually([&] { return !peer->clips().empty(); }))
        << peer->id() << " never received " << clip;
    ASSERT_TRUE(eventually([&] { return a.delivered(clip, peer->id()); }))
        << "A never recorded the delivery to " << peer->id();
    EXPECT_TRUE(eventually([&] {
      return a.has_log("lan: pushed " + clip + " to " + peer->id() + " at " + peer->address());
    }));
    Json row = a.row(peer->id());
    EXPECT_EQ(row["pending"], 0) << row.dump();
    EXPECT_EQ(row["online"], true) << row.dump();
    EXPECT_EQ(row["identity_confirmed"], "yes") << row.dump();
    // The pusher proved itself to the receiver.
    Json back = peer->row(kA);
    EXPECT_EQ(back["trusted"], true) << back.dump();
    EXPECT_EQ(back["identity_confirmed"], "yes") << back.dump();
  }

  // A sweep (pending clips, then a catch-up visit of each peer) hands nothing over twice.
  const std::size_t reached_b = a.reached_count(kB);
  const std::size_t reached_c = a.reached_count(kC);
  a.call("sync_now");
  ASSERT_TRUE(eventually([&] {
    return a.reached_count(kB) > reached_b && a.reached_count(kC) > reached_c;
  })) << "the sweep never visited B and C";
  for (Node* peer : {&b, &c}) {
    EXPECT_EQ(peer->clips(), std::vector<std::string>{clip}) << peer->id();
    EXPECT_EQ(peer->clip_hex(clip), "010203") << peer->id();
  }
  EXPECT_EQ(a.counter("push_sent"), 0U) << "the sweep found something pending";
}

// ---- A device that stops and comes back ----

TEST_F(MeshProcesses, AStoppedPeerBacksOffGoesOfflineAtTheThirdFailedDialAndGetsItsClipWhenBack) {
  // Only sync_now dials from A, so each failed dial is one the test asked for.
  Node& a = start({kA, "127.0.0.2", {kB, kC}, 0, kVaultKey, false});
  Node& b = start({kB, "127.0.0.3", {kA, kC}});
  Node* c = &start({kC, "127.0.0.4", {kA, kB}});
  ASSERT_TRUE(a.up() && b.up() && c->up());
  b.introduce_to(a);
  c->introduce_to(a);
  const std::string first = clip_name(kA, 1);
  a.call("broadcast " + first + " 01");
  ASSERT_TRUE(eventually([&] { return a.delivered(first, kB) && a.delivered(first, kC); }))
      << "the first clip never reached B and C";

  ASSERT_TRUE(c->quit()) << "C did not end cleanly";

  // Each failed dial of C: back-off 5 s, 15 s, 60 s; offline from the third.
  struct Step {
    std::uint32_t failures;
    std::chrono::milliseconds backoff;
    bool online_after;
  };
  const Step steps[] = {{1, 5s, true}, {2, 15s, true}, {3, 60s, false}};
  std::chrono::milliseconds running{0};  // the back-off of the dial before
  for (const Step& step : steps) {
    SCOPED_TRACE("failed dial " + std::to_string(step.failures));
    // Past the back-off of the dial before, so this sync_now dials C again.
    if (running.count() > 0) a.call("advance " + std::to_string(running.count()));
    running = step.backoff;
    const auto asked = std::chrono::steady_clock::now();
    a.call("sync_now");
    // The offline mark and its counter follow the failure's count.
    ASSERT_TRUE(eventually([&] {
      return a.counter("dial_failures") == step.failures &&
             (step.online_after || a.counter("peer_offline_by_dial_failures") == 1);
    })) << "dial_failures stayed at "
        << a.counter("dial_failures");
    Json health = a.call("health " + kC);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    expect_backoff(health, step.failures, step.backoff, elapsed);
    Json row = a.row(kC);
    EXPECT_EQ(row["online"], step.online_after) << row.dump();
    // Last seen when the first clip reached it, 5 + 15 s ago on A's clock.
    if (!step.online_after) {
      EXPECT_GE(row["last_seen_secs"], 20) << row.dump();
    }
    EXPECT_EQ(a.counter("peer_offline_by_dial_failures"), step.online_after ? 0U : 1U);
    EXPECT_TRUE(a.has_log("lan: sync_with_peer " + kC + " at " + std::string("127.0.0.4:")));
    // B, still there, is visited by the same sweeps without a failure.
    EXPECT_EQ(a.row(kB)["online"], true);
  }
  EXPECT_EQ(a.counter("dial_failures"), 3U);

  // A clip of A's while C is away: B takes it; the push to C fails inside C's 60 s back-off,
  // which neither counts nor lengthens it.
  const std::string second = clip_name(kA, 2);
  a.call("broadcast " + second + " 0202");
  ASSERT_TRUE(eventually([&] { return a.delivered(second, kB); })) << "B never got " << second;
  ASSERT_TRUE(eventually([&] { return a.has_log("lan: push to " + kC + " at 127.0.0.4:"); }))
      << "A never tried C with the second clip";
  EXPECT_FALSE(a.delivered(second, kC));
  EXPECT_EQ(a.row(kC)["pending"], 1);

  // C comes back (on a new port) and is announced again: A flushes what C missed at once.
  c = &start({kC, "127.0.0.4", {kA, kB}});
  ASSERT_TRUE(c->up());
  c->introduce_to(a);
  ASSERT_TRUE(eventually([&] { return !c->clips().empty(); })) << "C never got " << second;
  EXPECT_EQ(c->clips(), std::vector<std::string>{second}) << "C got something other than the "
                                                             "clip it missed";
  EXPECT_EQ(c->clip_hex(second), "0202");
  ASSERT_TRUE(eventually([&] { return a.delivered(second, kC); }));
  EXPECT_TRUE(eventually([&] {
    return a.has_log("lan: flushed " + second + " to " + kC + " on connect (no sweep wait)");
  }));
  Json row = a.row(kC);
  EXPECT_EQ(row["online"], true) << row.dump();
  EXPECT_EQ(row["pending"], 0) << row.dump();
  EXPECT_TRUE(a.call("health " + kC).is_null()) << "the announcement did not clear the back-off";
  EXPECT_EQ(a.counter("dial_failures"), 3U);
}

// ---- Devices that are not (yet) trusted ----

TEST_F(MeshProcesses, AnAuthenticatedButUntrustedPeerIsListedAndClosedUntilItIsTrusted) {
  Node& a = start({kA, "127.0.0.2", {kB}});
  Node& u = start({kU, "127.0.0.5", {kA}, 0, kVaultKey, false});
  ASSERT_TRUE(a.up() && u.up());
  a.introduce_to(u);
  const std::string clip = clip_name(kU, 1);
  u.call("broadcast " + clip + " 0d0d");

  const std::string closing =
      "lan: authenticated peer " + kU + " (" + u.name() + ") is not trusted yet; closing";
  ASSERT_TRUE(eventually([&] { return a.has_log(closing); })) << "A never logged: " << closing;
  ASSERT_TRUE(eventually([&] { return u.has_log("lan: push to " + kA + " at " + a.address()); }))
      << "U's push never failed";
  Json row = a.row(kU);
  ASSERT_TRUE(row.is_object()) << "U is not in A's peer list";
  EXPECT_EQ(row["trusted"], false) << row.dump();
  EXPECT_EQ(row["name"], u.name()) << row.dump();
  EXPECT_EQ(row["identity_confirmed"], "yes") << row.dump();
  EXPECT_EQ(row["pending"], 0) << row.dump();
  EXPECT_TRUE(a.clips().empty());
  EXPECT_FALSE(u.delivered(clip, kA));

  // Once A trusts U, U's next sweep (past the back-off of its failed push) delivers the clip.
  ASSERT_TRUE(eventually([&] { return u.counter("dial_failures") >= 1; }))
      << "U never counted its failed push";
  a.call("trust " + kU + " 1");
  EXPECT_EQ(a.row(kU)["trusted"], true);
  u.call("advance 5000");
  u.call("sync_now");
  ASSERT_TRUE(eventually([&] { return !a.clips().empty(); })) << "A never got " << clip;
  EXPECT_EQ(a.clips(), std::vector<std::string>{clip});
  ASSERT_TRUE(eventually([&] { return u.delivered(clip, kA); }));
  EXPECT_TRUE(eventually([&] { return u.has_log("lan: redelivered " + clip + " to " + kA); }));
}

TEST_F(MeshProcesses, ADeviceWithAnotherVaultKeyCannotDeliverAnything) {
  // A dials only when it broadcasts or is asked to sweep, so its back-off is the test's.
  Node& a = start({kA, "127.0.0.2", {kW}, 0, kVaultKey, false});
  Node& w = start({kW, "127.0.0.6", {kA}, 0, kOtherVaultKey});
  ASSERT_TRUE(a.up() && w.up());
  a.introduce_to(w);
  w.introduce_to(a);
  const std::string from_a = clip_name(kA, 1);
  const std::string from_w = clip_name(kW, 1);
  a.call("broadcast " + from_a + " 0a");
  w.call("broadcast " + from_w + " 0f");

  for (auto [from, to] : {std::pair{&a, &w}, std::pair{&w, &a}}) {
    // named again: lambdas cannot capture structured bindings in clang 14
    auto* sender = from;
    auto* receiver = to;
    SCOPED_TRACE(sender->id() + " to " + receiver->id());
    const std::string failed = "lan: push to " + receiver->id() + " at " + receiver->address() +
                               " failed: peer authentication failed";
    ASSERT_TRUE(eventually([&] { return sender->has_log(failed); }))
        << sender->id() << " never logged: " << failed;
    ASSERT_TRUE(eventually([&] { return receiver->has_log("lan: incoming handshake failed: "); }))
        << receiver->id() << " never logged the failed handshake";
  }
  // Past the back-off of the failed push, a sweep (pending clip, then a catch-up) fails the
  // same way.
  ASSERT_TRUE(eventually([&] { return a.counter("dial_failures") >= 1; }))
      << "A never counted its failed push";
  a.call("advance 5000");
  a.call("sync_now");
  ASSERT_TRUE(eventually([&] { return a.has_log("lan: sync_with_peer " + kW + " at "); }))
      << "A's sweep never tried W";
  EXPECT_TRUE(a.clips().empty());
  EXPECT_TRUE(w.clips().empty());
  EXPECT_FALSE(a.delivered(from_a, kW));
  EXPECT_FALSE(w.delivered(from_w, kA));
  EXPECT_EQ(a.row(kW)["pending"], 1);
  EXPECT_NE(a.row(kW)["identity_confirmed"], "yes");
  EXPECT_NE(w.row(kA)["identity_confirmed"], "yes");
}

// ---- An older peer ----

TEST_F(MeshProcesses, AnOlderPeerThatDialsInIsFirstFlushedWhatItIsOwed) {
  // A dials only when it is asked to or answers B; B speaks protocol 7, which expects the
  // answering side to flush what it owes before anything else.
  Node& a = start({kA, "127.0.0.2", {kB}, 0, kVaultKey, false});
  Node& b = start({kB, "127.0.0.3", {kA}, 0, kVaultKey, true, 7});
  ASSERT_TRUE(a.up() && b.up());
  // A clip of A's before A knows of B, then where B was (a peer-book seed, which flushes
  // nothing by itself).
  const std::string owed = clip_name(kA, 1);
  a.call("broadcast " + owed + " 0a0a");
  ASSERT_TRUE(eventually([&] { return a.row(kB)["pending"] == 1; }))
      << "the clip never became pending for B";
  a.call("seed " + kB + " " + b.address());
  EXPECT_EQ(a.row(kB)["online"], false);

  // B dials A (its catch-up or its push of a clip of its own): A flushes first.
  a.introduce_to(b);
  const std::string own = clip_name(kB, 1);
  b.call("broadcast " + own + " 0b");
  ASSERT_TRUE(eventually([&] { return !b.clips().empty(); })) << "B never got " << owed;
  EXPECT_EQ(b.clips(), std::vector<std::string>{owed});
  EXPECT_TRUE(eventually([&] {
    return a.has_log("lan: flushed " + owed + " to " + kB + " on connect (no sweep wait)");
  }));
  EXPECT_TRUE(a.delivered(owed, kB));
  ASSERT_TRUE(eventually([&] { return !a.clips().empty(); })) << "A never got " << own;
  EXPECT_EQ(a.clips(), std::vector<std::string>{own});
}

// ---- Addresses ----

TEST_F(MeshProcesses, AProbedAddressIsRecordedAsAManualPeerAndATrustedOneIsFlushed) {
  Node& a = start({kA, "127.0.0.2", {kB}});
  Node& b = start({kB, "127.0.0.3", {kA}});
  ASSERT_TRUE(a.up() && b.up());
  // A clip of A's before A knows where B is: pending for B.
  const std::string clip = clip_name(kA, 1);
  a.call("broadcast " + clip + " 0b0b");
  ASSERT_TRUE(eventually([&] { return a.row(kB)["pending"] == 1; }))
      << "the clip never became pending for B";

  a.call("probe " + b.address());
  ASSERT_TRUE(eventually([&] { return !b.clips().empty(); })) << "B never got " << clip;
  EXPECT_EQ(b.clips(), std::vector<std::string>{clip});
  ASSERT_TRUE(eventually([&] { return a.delivered(clip, kB); }));
  EXPECT_TRUE(
      a.has_log("lan: manual peer " + kB + " (" + b.name() + ") verified at " + b.address()));
  EXPECT_TRUE(eventually([&] {
    return a.has_log("lan: flushed " + clip + " to " + kB + " on connect (no sweep wait)");
  }));
  Json peer = a.call("peer " + kB);
  EXPECT_EQ(peer["manual"], true) << peer.dump();
  EXPECT_EQ(peer["online"], true) << peer.dump();
  Json row = a.row(kB);
  EXPECT_EQ(row["online"], true) << row.dump();
  EXPECT_EQ(row["identity_confirmed"], "yes") << row.dump();
  EXPECT_EQ(row["addresses"], Json::array({b.address()})) << row.dump();
  EXPECT_EQ(row["pending"], 0) << row.dump();
  Json events = a.call("events");
  EXPECT_EQ(events["present"], Json::array({kB})) << events.dump();

  // A goodbye does not take a manual peer offline.
  a.call("remove " + kB);
  row = a.row(kB);
  EXPECT_EQ(row["online"], true) << row.dump();
  EXPECT_EQ(a.counter("peer_offline_by_goodbye"), 0U);

  // An address where nobody answers is only logged.
  a.call("probe 127.0.0.254:9");
  EXPECT_TRUE(eventually([&] { return a.has_log("lan: manual peer probe 127.0.0.254:9 failed"); }));
}

TEST_F(MeshProcesses, AnAddressThatAnswersAsAnotherDeviceMovesToThatDevice) {
  Node& a = start({kA, "127.0.0.2", {kB, kX}});
  Node& b = start({kB, "127.0.0.3", {kA}});
  ASSERT_TRUE(a.up() && b.up());
  // A believes X listens where B does.
  a.call("introduce " + kX + " " + b.ip() + " " + std::to_string(b.port()) + " node-" + kX);
  a.call("sync_now");

  const std::string moved =
      "lan: " + b.address() + " answers as " + kB + ", not " + kX + "; address moved";
  ASSERT_TRUE(eventually([&] { return a.has_log(moved); })) << "A never logged: " << moved;
  // The hooks hear of it just after the log line.
  ASSERT_TRUE(eventually([&] { return !a.call("events")["moved"].empty(); }))
      << "on_address_moved was never called";
  Json x = a.row(kX);
  EXPECT_EQ(x["identity_confirmed"], "no") << x.dump();
  EXPECT_EQ(x["online"], false) << x.dump();
  EXPECT_EQ(x["addresses"], Json::array()) << x.dump();
  Json events = a.call("events");
  EXPECT_EQ(events["moved"], Json::array({Json{{"device_id", kX}, {"address", b.address()}}}))
      << events.dump();
  // B now holds the address; A, trusting B, reaches it there.
  Json b_row = a.row(kB);
  ASSERT_TRUE(b_row.is_object()) << "B is not in A's peer list";
  EXPECT_EQ(b_row["addresses"], Json::array({b.address()})) << b_row.dump();
  a.call("sync_now");
  ASSERT_TRUE(eventually([&] {
    const Json r = a.row(kB);
    return r["online"] == true && r["identity_confirmed"] == "yes";
  })) << "A never reached B at the moved address: "
      << a.row(kB).dump();
  EXPECT_EQ(a.row(kX)["identity_confirmed"], "no");
}

TEST_F(MeshProcesses, ATakenPortFallsBackToAnEphemeralOneThatPeersReach) {
  Node& a = start({kA, "127.0.0.2", {kB}});
  ASSERT_TRUE(a.up());
  // B asks for A's port on A's address.
  Node& b = start({kB, "127.0.0.2", {kA}, a.port()});
  ASSERT_TRUE(b.up());
  EXPECT_NE(b.port(), a.port());
  EXPECT_NE(b.port(), 0);
  EXPECT_TRUE(b.has_log("lan: port " + std::to_string(a.port()) + " unavailable ("))
      << "no fallback line";
  EXPECT_TRUE(b.has_log("; falling back to ephemeral"));
  EXPECT_TRUE(b.has_log("lan: listening on port " + std::to_string(b.port()) + " as " + kB));
  EXPECT_EQ(b.call("port"), b.port());

  b.introduce_to(a);
  const std::string clip = clip_name(kA, 1);
  a.call("broadcast " + clip + " 0c");
  ASSERT_TRUE(eventually([&] { return !b.clips().empty(); })) << "B never got " << clip;
  EXPECT_EQ(b.clips(), std::vector<std::string>{clip});
  EXPECT_TRUE(eventually([&] { return a.delivered(clip, kB); }));
}

// ---- Files between two devices ----

constexpr std::uint64_t kMiB = 1'048'576;
constexpr auto kFileSend = 180s;

// `size` bytes that differ from chunk to chunk, written to `path`.
void write_pattern(const fs::path& path, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 0x9e3779b9;
  for (char& b : bytes) {
    x = x * 1'664'525 + 1'013'904'223;
    b = static_cast<char>(x >> 24);
  }
  tolvarine_test::write_file(path, bytes);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A sends a 30 MiB file to B through a relay that cuts the first connection right after its
// third chunk. The retry learns that B holds 3 and sends the other 27 alone; B queues the file
// once, whole, and the application takes it once.
TEST_F(MeshProcesses, AFileFromAPathArrivesWholeAndACutConnectionResumesWhereItStopped) {
  Node& a = start({kA, "127.0.0.2", {kB}, 0, kVaultKey, false});
  Node& b = start({kB, "127.0.0.3", {kA}, 0, kVaultKey, false, 0, true});
  ASSERT_TRUE(a.up() && b.up());
  tolvarine_test::FrameRelay relay(b.ip(), b.port(), "127.0.0.4", 1'048'576, 3, true);
  a.call("introduce " + kB + " 127.0.0.4 " + std::to_string(relay.port()) + " " + b.name());
  const fs::path file = dir_.path() / "big.bin";
  write_pattern(file, 30 * kMiB);

  Json sent;
  std::thread sender(
      [&] { sent = a.ask("send_path " + kB + " " + file.string() + " big.bin", kFileSend); });
  // The retry waits at the relay until B has filed what it holds.
  const bool settled = eventually([&] {
    return b.has_log("lan: file from " + kA + " stopped at chunk 3 of the transfer (") &&
           relay.held() == 1;
  });
  relay.release();
  sender.join();
  ASSERT_TRUE(settled) << "the cut never left B holding 3 chunks";
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  // The sender is done once its last chunk is written, which may be before B has it.
  ASSERT_TRUE(eventually(
      [&] { return b.has_log("lan: received file offer (31457280 bytes) from " + kA); }));

  const auto progress = sent["ok"]["progress"].get<std::vector<std::uint64_t>>();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << sent.dump();
  EXPECT_EQ(progress.back(), 30 * kMiB);
  auto big = relay.big_frames();
  big.erase(std::remove(big.begin(), big.end(), 0), big.end());
  EXPECT_EQ(big, (std::vector<int>{3, 27})) << "chunks per connection";
  EXPECT_TRUE(a.has_log("lan: file send to " + kB + " at 127.0.0.4:" +
                        std::to_string(relay.port()) + " failed with 0 chunk(s) confirmed: "));
  EXPECT_TRUE(a.has_log("lan: resumed at chunk 3 of 30 to " + kB));

  // Both attempts start the receive; the cut one ends in the event that waits for the sender.
  const Json events = b.call("file_events");
  std::vector<std::string> kinds;
  std::vector<Json> steps;
  for (const Json& e : events) {
    kinds.push_back(e["kind"].get<std::string>());
    if (e["kind"] == "progress") steps.push_back(e);
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "start"), 2) << events.dump();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1) << events.dump();
  for (const Json& e : events) {
    if (e["kind"] == "error") {
      EXPECT_EQ(e["message"], "Interrupted; waiting for the sender to continue.");
    }
    if (e["kind"] == "start") {
      EXPECT_EQ(e["name"], "big.bin");
      EXPECT_EQ(e["size"], 30 * kMiB);
    }
  }
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back()["done"], 30 * kMiB);
  EXPECT_LT(steps.size(), 30u) << "progress is throttled, not one event a chunk";
  // Of one receive, events come at least 250 ms apart, but for the last.
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
    if (steps[i]["done"] < steps[i - 1]["done"]) continue;  // the next attempt's receive
    EXPECT_GE(steps[i]["at_ms"].get<std::int64_t>() - steps[i - 1]["at_ms"].get<std::int64_t>(),
              250)
        << events.dump();
  }

  const fs::path saved = dir_.path() / "taken";
  fs::create_directories(saved);
  const Json taken = b.call("take_files " + saved.string());
  ASSERT_EQ(taken.size(), 1u) << taken.dump();
  EXPECT_EQ(taken[0]["name"], "big.bin");
  EXPECT_EQ(taken[0]["spooled"], true);
  EXPECT_TRUE(tolvarine_test::read_file(saved / taken[0]["transfer_id"].get<std::string>()) ==
              tolvarine_test::read_file(file));
  EXPECT_EQ(b.call("take_files " + saved.string()), Json::array()) << "taken once";
  EXPECT_TRUE(names_in(b.spool_dir()).empty()) << "the spool goes once the file is taken";
}

// A peer that speaks version 8 gets the whole file in one offer, and nothing over 50 MiB.
TEST_F(MeshProcesses, AVersionEightPeerGetsTheWholeFileInOneOfferAndNothingOverTheLimit) {
  Node& a = start({kA, "127.0.0.2", {kB}, 0, kVaultKey, false});
  Node& b = start({kB, "127.0.0.3", {kA}, 0, kVaultKey, false, 8, true});
  ASSERT_TRUE(a.up() && b.up());
  b.introduce_to(a);
  const fs::path small = dir_.path() / "small.bin";
  write_pattern(small, 3 * kMiB + 1);
  const Json sent = a.ask("send_path " + kB + " " + small.string() + " small.bin", kFileSend);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  ASSERT_TRUE(eventually([&] {
    return b.has_log("lan: received file offer (" + std::to_string(3 * kMiB + 1) + " bytes) from " +
                     kA);
  }));
  EXPECT_EQ(b.call("file_events"), Json::array()) << "a whole offer reports no progress";
  const fs::path saved = dir_.path() / "taken";
  fs::create_directories(saved);
  const Json taken = b.call("take_files " + saved.string());
  ASSERT_EQ(taken.size(), 1u) << taken.dump();
  EXPECT_EQ(taken[0]["spooled"], false);
  EXPECT_TRUE(tolvarine_test::read_file(saved / taken[0]["transfer_id"].get<std::string>()) ==
              tolvarine_test::read_file(small));

  const fs::path large = dir_.path() / "large.bin";
  write_pattern(large, 51 * kMiB);
  const Json refused = a.ask("send_path " + kB + " " + large.string() + " large.bin", kFileSend);
  EXPECT_EQ(refused["error"], Error::too_large(51 * kMiB, 52'428'800).user_message())
      << refused.dump();
  const auto lines = a.logs();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.starts_with("lan: file send to " + kB); }),
      1)
      << "one attempt, no second pass";
}

// What an earlier run left in the spool folder goes at start, but only files of a spool's name.
TEST_F(MeshProcesses, ASpoolFileLeftByACrashIsSweptAtStartOnlyByItsName) {
  const fs::path spool = dir_.path() / (kB + "-spool");
  const std::string stranded = "tvr-spool-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.spool";
  fs::create_directories(spool / "tvr-spool-11111111-2222-3333-4444-555555555555.spool");
  tolvarine_test::write_file(spool / stranded, "0123456789");
  tolvarine_test::write_file(spool / "tvr-spool-x.spool", "not a uuid");
  tolvarine_test::write_file(spool / "notes.txt", "kept");
  tolvarine_test::write_file(dir_.path() / "elsewhere", "kept too");
  fs::create_symlink(dir_.path() / "elsewhere",
                     spool / "tvr-spool-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.spool");

  Node& b = start({kB, "127.0.0.3", {kA}, 0, kVaultKey, false, 0, true});
  ASSERT_TRUE(b.up());
  EXPECT_TRUE(b.has_log("swept 1 stranded file-send spool file(s), 10 bytes"));
  EXPECT_EQ(names_in(spool),
            (std::vector<std::string>{
                "notes.txt", "tvr-spool-11111111-2222-3333-4444-555555555555.spool",
                "tvr-spool-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.spool", "tvr-spool-x.spool"}));
  EXPECT_EQ(tolvarine_test::read_file(dir_.path() / "elsewhere"), "kept too");
}

}  // namespace
}  // namespace tolvarine_core::mesh
