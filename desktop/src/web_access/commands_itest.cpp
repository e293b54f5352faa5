// The owner's browser access commands through the command router, with the real manager
// serving on loopback, browsers signing in over HTTP, a stand-in keep-awake tool on the
// search path and the owner-event passes run by the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/strict_json.hpp"
#include "command/router.hpp"
#include "command/worker_pool.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "web/testing/loopback_client.hpp"
#include "web_access/commands.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::web_access {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;

// Holds its lock until killed.
constexpr const char* kHolder = "#!/bin/sh\nexec sleep infinity\n";

// A child that has ended but was not waited for keeps its /proc entry, so false here means ended
// and reaped, not just killed.
bool process_exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

// Sockets on consecutive ports of every IPv4 interface, held until the holder goes.
class TakenPorts {
 public:
  // Tries runs of count ports, starting at 41000 and moving up by 50, until a whole run is held.
  // With count 3 and 41001 in use, 41000 is released again and 41050 to 41052 are tried next. When
  // no run is free the holder stays empty and first() is 0, which the user must check.
  explicit TakenPorts(int count) {
    for (std::uint16_t first = 41000; first < 60000 && fds_.empty(); first += 50) {
      std::vector<int> got;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(first + i));
        // The zeroed address means all interfaces. Listening as well as binding makes the port
        // count as taken for a server that would listen on it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
          ::close(fd);
          break;
        }
        got.push_back(fd);
      }
      if (got.size() == static_cast<std::size_t>(count)) {
        fds_ = std::move(got);
        first_ = first;
      } else {
        // A partial run is given back at once, so only the complete run stays taken.
        for (int fd : got) ::close(fd);
      }
    }
  }
  ~TakenPorts() {
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t first() const { return first_; }
  // The last port of the run, inclusive: three sockets from 41000 give 41002. It has a meaning
  // only when first() is not 0.
  std::uint16_t last() const { return static_cast<std::uint16_t>(first_ + fds_.size() - 1); }

 private:
  std::vector<int> fds_;
  std::uint16_t first_ = 0;
};

// The router over a state of its own with these commands, a recording application and two
// workers.
class WebCommands : public ::testing::Test {
 protected:
  WebCommands() { rebuild(); }
  // The router goes first because it works on the state. The state is then told to forget the
  // application, since app_ is declared after state_ and so is destroyed before it.
  ~WebCommands() override {
    router_.reset();
    if (state_) state_->shell.set_app(nullptr);
  }

  // A state whose keep-awake tool is the stand-in (or none at all) and whose notifications
  // are recorded.
  void rebuild(bool keep_awake_tool = true,
               std::optional<std::pair<std::uint16_t, std::uint16_t>> ports = std::nullopt) {
    // Router before state, as in the destructor: the router was built from the old state's
    // services. A test may call this again in its body, which gives it a fresh state over the same
    // vault and the same recorded events.
    router_.reset();
    state_.reset();
    if (keep_awake_tool) {
      const auto tool = bin_.path() / "systemd-inhibit";
      tolvarine_test::write_file(tool, kHolder);
      fs::permissions(tool, fs::perms::owner_all);
    } else {
      fs::remove(bin_.path() / "systemd-inhibit");
    }
    app::AppWorld world = tolvarine_test::app_world(vault_);
    // The search path is the temporary directory alone, so a real systemd-inhibit on the machine
    // is not picked up and the missing-tool case can be tested anywhere.
    world.keep_awake_path = bin_.path().string();
    world.web_ports = ports;
    // Notifications can come from a thread other than the test's, hence the lock. Each is kept as
    // "title: body", the form the tests compare with.
    world.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mu_);
      notes_.push_back(title + ": " + body);
    };
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
    // A shared pointer with an empty owner: it points at app_ but never deletes it, as the fixture
    // keeps the ownership.
    state_->shell.set_app(std::shared_ptr<command::AppHandle>(std::shared_ptr<void>(), &app_));
    router_ = std::make_unique<command::Router>(table_, state_->services(), pool_, app_);
  }

  // Turns the router's asynchronous answer into a blocking call. The command runs on a worker
  // while the test waits up to 30 seconds; after that the test is marked failed and gets an empty
  // reply, so a stuck command can't hang the run.
  command::Reply call(std::string_view command, std::string_view args) {
    // Shared with the callback, because an answer that comes after the timeout still needs a live
    // promise to write to.
    auto promise = std::make_shared<std::promise<command::Reply>>();
    auto answered = promise->get_future();
    EXPECT_TRUE(router_->invoke(command::kMainWindow, command, args, [promise](command::Reply r) {
      promise->set_value(std::move(r));
    })) << command;
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return {};
    }
    return answered.get();
  }

  WebAccessService& web() { return state_->web(); }

  // The check is not fatal: the value is returned even when the command failed, so the test goes
  // on and may report more mismatches after this one.
  Json ok(std::string_view command, std::string_view args = "{}") {
    auto r = call(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }
  // The counterpart of ok() for commands that must fail; the value is then the error object with
  // its kind, message and context.
  Json refused(std::string_view command, std::string_view args = "{}") {
    auto r = call(command, args);
    EXPECT_FALSE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }

  // Copies under the lock, so the caller can compare the list while later notifications are still
  // being added.
  std::vector<std::string> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Picks out the events of one name and keeps the order in which they were sent, which lets a
  // test match them by index with the session list.
  std::vector<std::pair<std::string, Json>> events(std::string_view name) const {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : app_.events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  // A browser's sign-in with the code the owner reads; true when it was let in.
  bool sign_in(std::uint16_t port, const std::string& code, const std::string& agent) {
    using tolvarine_core::web::testing_support::Client;
    // Sends raw HTTP so the test controls each header. The Content-Length is taken from the
    // finished body, as the code's length is not assumed.
    Client c(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string body = R"({"code":")" + code + R"("})";
    c.send("POST /api/v1/session HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nX-TVR-Web: 1\r\nUser-Agent: " + agent +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    // The request asks for the connection to be closed, so reading to the end returns once the
    // whole answer is in.
    c.read_to_close();
    // Only the status line counts: any answer other than 200, or none, is a sign-in that was not
    // let in.
    return c.received().starts_with("HTTP/1.1 200");
  }

  // The keys of a status answer, in their order.
  static std::vector<std::string> keys_of(const Json& status) {
    std::vector<std::string> out;
    for (auto it = status.begin(); it != status.end(); ++it) out.push_back(it.key());
    return out;
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  // Declared before state_, which is built over it, so that it is destroyed after the state.
  tolvarine_test::MemoryVault vault_;
  tolvarine_test::TempDir bin_;
  std::unique_ptr<app::AppState> state_;
  command::WorkerPool pool_{2};
  shell::testing::RecordingApp app_;
  // Has to stand before table_, which is built from it, since members are initialised in the order
  // of their declaration.
  const std::array<command::CommandList, 1> lists_{commands()};
  const command::CommandTable table_{lists_, {}};
  std::unique_ptr<command::Router> router_;
  // Guards notes_; mutable so that the const notes() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// The keys of a plain status, as the window event carries it. The answer of a command has
// firewall_hint after these. Order matters in the comparison, so a new field must be put here at
// its place in the output.
const std::vector<std::string> kStatusKeys = {
    "enabled", "port", "host",       "device_name", "addresses",     "preferred_url",
    "ip_url",  "code", "permission", "sessions",    "started_at_ms", "last_error"};

// Covers each command with the server off: reading and disconnecting answer with empty results, a
// new code is refused, and a stop succeeds.
TEST_F(WebCommands, WhileOffTheControlsSayNothingHappenedAndLogNothing) {
  // The sync loop's record tells this service of history changes from the start.
  EXPECT_EQ(state_->shared->web, web().notices());
  const auto mark = log_.mark();
  const Json status = ok("web_status");
  auto want_keys = kStatusKeys;
  want_keys.push_back("firewall_hint");
  EXPECT_EQ(keys_of(status), want_keys);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["firewall_hint"], false);
  EXPECT_EQ(status["port"], nullptr);

  EXPECT_EQ(ok("web_sessions"), Json::array());
  // A well-formed id that no session has, so the answer is a plain false and not an error about
  // the argument.
  EXPECT_EQ(ok("web_disconnect", R"({"id":"ABCDEFGH"})"), false);
  EXPECT_EQ(ok("web_disconnect_all"), 0);
  const Json code = refused("web_regenerate_code");
  EXPECT_EQ(code["kind"], "internal");
  EXPECT_EQ(code["message"], "web access is not running");
  EXPECT_EQ(code["detail"], "web access is not running");
  EXPECT_EQ(code["retryable"], false);
  EXPECT_EQ(code["context"], "web_regenerate_code");

  // Taken before the stop below, so it holds only what the harmless commands wrote, which must
  // include none of these lines.
  const std::string said = log_.since(mark);
  for (const char* line : {"web: code regenerated", "disconnected by owner", "web: on"}) {
    EXPECT_EQ(said.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(ok("web_stop"), nullptr);
  EXPECT_NE(log_.since(mark).find("web: off"), std::string::npos);
}

// Follows one start from the child process it takes to its end, with a refused second start in
// between that must not disturb the port or the child.
TEST_F(WebCommands, AStartTakesTheKeepAwakeAndASecondStartLeavesBothAsTheyAre) {
  const auto mark = log_.mark();
  const Json on = ok("web_start");
  ASSERT_EQ(on["enabled"], true) << on.dump();
  EXPECT_EQ(on["firewall_hint"], false);
  const auto port = on["port"].get<std::uint16_t>();
  // The test's world names no ports, so the service's own range applies, both ends included.
  EXPECT_GE(port, kFirstPort);
  EXPECT_LE(port, kLastPort);
  EXPECT_EQ(on["permission"], "read_only");
  const auto held = web().keep_awake_pid();
  ASSERT_TRUE(held.has_value());
  const std::string said = log_.since(mark);
  // No advertiser in a test's world; the server starts all the same.
  EXPECT_NE(said.find("web: no mdns advertiser: "), std::string::npos) << said;
  EXPECT_NE(said.find("web: on, port " + std::to_string(port) + ", host "), std::string::npos)
      << said;
  EXPECT_EQ(said.find("may still sleep"), std::string::npos) << said;

  const Json again = refused("web_start");
  EXPECT_EQ(again["message"], "web access is already running on port " + std::to_string(port));
  EXPECT_EQ(again["kind"], "internal");
  EXPECT_EQ(again["context"], "web_start");
  // The same process id as before shows that the refused start neither replaced the held child nor
  // dropped it.
  EXPECT_EQ(web().keep_awake_pid(), held);
  EXPECT_TRUE(process_exists(*held));
  EXPECT_EQ(ok("web_status")["port"], port);

  EXPECT_EQ(ok("web_stop"), nullptr);
  EXPECT_FALSE(web().keep_awake_pid().has_value());
  // The pid was kept from before the stop, as the service no longer reports one afterwards.
  EXPECT_FALSE(process_exists(*held)) << "the inhibitor child was ended and reaped";
  EXPECT_EQ(ok("web_status")["enabled"], false);
}

// Two shortages with different outcomes: without the tool the server runs and the log warns that
// the computer may sleep, while without a free port the start fails and must leave nothing held.
TEST_F(WebCommands, AStartWithoutTheKeepAwakeToolOrAFreePortSaysSo) {
  rebuild(/*keep_awake_tool=*/false);
  auto mark = log_.mark();
  EXPECT_EQ(ok("web_start")["enabled"], true);
  std::string said = log_.since(mark);
  EXPECT_NE(said.find("keep-awake: systemd-inhibit unavailable ("), std::string::npos) << said;
  EXPECT_NE(said.find("web: on, but this computer may still sleep"), std::string::npos) << said;
  EXPECT_FALSE(web().keep_awake_pid().has_value());
  EXPECT_EQ(ok("web_stop"), nullptr);

  // Three ports are enough, because the service is then given exactly these as its whole range.
  TakenPorts taken(3);
  ASSERT_NE(taken.first(), 0) << "no three free ports in a row";
  // From first to last inclusive, for example 41000 to 41002, so every port the server may try is
  // already in use.
  rebuild(/*keep_awake_tool=*/true, std::pair{taken.first(), taken.last()});
  mark = log_.mark();
  const Json full = refused("web_start");
  EXPECT_EQ(full["message"], "no free port between " + std::to_string(taken.first()) + " and " +
                                 std::to_string(taken.last()));
  EXPECT_EQ(full["context"], "web_start");
  // The tool is present in this state, so an empty slot comes from the failed start and not from a
  // missing tool.
  EXPECT_FALSE(web().keep_awake_pid().has_value()) << "no inhibitor for a failed start";
  EXPECT_EQ(ok("web_status")["enabled"], false);
  said = log_.since(mark);
  EXPECT_EQ(said.find("web: on"), std::string::npos) << said;
  EXPECT_NE(said.find("error: web_start: no free port"), std::string::npos) << said;
}

// Checks the stored text and the server's permission apart, because they may differ: "bogus" is
// stored as it is while the server reports read_only.
TEST_F(WebCommands, ThePermissionTextIsStoredAsGivenAndOnlyReadAddLetsBrowsersAdd) {
  struct Case {
    const char* mode;
    const char* server;
  } cases[] = {{"read_add", "read_add"}, {"bogus", "read_only"}, {"read_only", "read_only"}};
  ok("web_start");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto mark = log_.mark();
    EXPECT_EQ(ok("web_set_permission", std::string(R"({"mode":")") + c.mode + R"("})"), nullptr);
    EXPECT_EQ(state_->config.copy().web_permission, c.mode);
    EXPECT_EQ(ok("web_status")["permission"], c.server);
    EXPECT_NE(log_.since(mark).find("web: permission changed"), std::string::npos);
  }

  // An unknown text read back from the settings starts the server read-only too.
  ok("web_set_permission", R"({"mode":"READ_ADD"})");
  ok("web_stop");
  // The match is exact in case, so "READ_ADD" does not count as read_add after a restart either.
  EXPECT_EQ(ok("web_start")["permission"], "read_only");

  // A failed save changes nothing and says why in the settings' own words.
  ok("web_set_permission", R"({"mode":"read_add"})");
  const auto mark = log_.mark();
  // Makes the save of the settings fail for the next command; it is cleared right after, so that
  // the checks below run with normal writes.
  state_->set_config_faults(tolvarine_core::base::WriteFaults{1});
  const Json failed = refused("web_set_permission", R"({"mode":"read_only"})");
  state_->set_config_faults({});
  EXPECT_EQ(failed["context"], "web_set_permission");
  EXPECT_EQ(failed["kind"], "storage") << failed.dump();
  // The setting, the running server and the log must agree that nothing happened; a server
  // switched before a failed save would show read_only in the next check.
  EXPECT_EQ(state_->config.copy().web_permission, "read_add");
  EXPECT_EQ(ok("web_status")["permission"], "read_add");
  EXPECT_EQ(log_.since(mark).find("web: permission changed"), std::string::npos);
}

// The test runs the owner passes itself in place of the events thread, so it decides which
// sign-ins fall in one pass and can count exact numbers of events.
TEST_F(WebCommands, SignInsBecomeWindowEventsAndNotificationsAndTheOwnerEndsThem) {
  WebAccessService::OwnerEvents owner(web());
  const Json on = ok("web_start");
  const auto port = on["port"].get<std::uint16_t>();
  const auto code = on["code"].get<std::string>();
  owner.pass();  // whatever the start itself published
  // Taken after the first pass, so events from the start are not counted with those of the
  // sign-ins.
  const auto events_before = app_.events().size();

  // The same browser twice on purpose: equal agents and addresses still make two sessions.
  ASSERT_TRUE(sign_in(port, code,
                      "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"));
  ASSERT_TRUE(sign_in(port, code,
                      "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"));
  // Both within one pass: one connected event each, one status event for the two.
  EXPECT_EQ(owner.pass(), kPassWhileOn);
  const auto connected = events("web-session-connected");
  ASSERT_EQ(connected.size(), 2u);
  const auto sessions = ok("web_sessions");
  ASSERT_EQ(sessions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(connected[i].second, sessions[i]) << "the payload is the session's record";
    EXPECT_EQ(connected[i].second["ip"], "127.0.0.1");
  }
  const auto status_events = events("web-status-changed");
  ASSERT_EQ(status_events.size(), 1u);
  EXPECT_EQ(status_events[0].second["sessions"], 2);
  EXPECT_EQ(keys_of(status_events[0].second), kStatusKeys) << "a plain status, no firewall hint";
  const std::string agent = connected[0].second["agent"].get<std::string>();
  // Built from the agent in the event's payload, not from the header sent, so the test does not
  // fix how the service words it. Both sign-ins used the same header, hence two equal texts.
  EXPECT_EQ(notes(), (std::vector<std::string>(2, "Tolvarine Web: " + agent +
                                                      " on 127.0.0.1 connected to Tolvarine Web")));
  // Three more events: two for the connected browsers and one for the changed status.
  EXPECT_EQ(app_.events().size(), events_before + 3);

  // A pass with nothing new sends nothing.
  owner.pass();
  EXPECT_EQ(app_.events().size(), events_before + 3);

  // The code changes; the browsers already in stay in.
  auto mark = log_.mark();
  const auto fresh = ok("web_regenerate_code").get<std::string>();
  EXPECT_NE(fresh, code);
  EXPECT_EQ(ok("web_status")["code"], fresh);
  EXPECT_EQ(ok("web_sessions").size(), 2u);
  EXPECT_NE(log_.since(mark).find("web: code regenerated"), std::string::npos);
  // With notifications off a sign-in still reaches the window, and only the window.
  state_->config.update([](settings::AppConfig& c) { c.notifications = false; });
  // The first code no longer works after the change. This refusal is also the one failed sign-in
  // counted at the end of the test.
  EXPECT_FALSE(sign_in(port, code, "late"));
  EXPECT_TRUE(sign_in(port, fresh, "late"));
  owner.pass();
  EXPECT_EQ(events("web-session-connected").size(), 3u);
  EXPECT_EQ(notes().size(), 2u);

  mark = log_.mark();
  EXPECT_EQ(ok("web_disconnect", R"({"id":"NOSUCHID"})"), false);
  EXPECT_EQ(log_.since(mark).find("disconnected by owner"), std::string::npos);
  const std::string first = sessions[0]["id"].get<std::string>();
  EXPECT_EQ(ok("web_disconnect", R"({"id":")" + first + R"("})"), true);
  EXPECT_NE(log_.since(mark).find("web: session disconnected by owner"), std::string::npos);
  // Three browsers had signed in and one was ended above, so two are left to disconnect.
  EXPECT_EQ(ok("web_disconnect_all"), 2);
  EXPECT_NE(log_.since(mark).find("web: 2 session(s) disconnected by owner"), std::string::npos);
  EXPECT_EQ(ok("web_sessions"), Json::array());
  EXPECT_EQ(ok("web_disconnect_all"), 0);

  // The audit lines reach the log every eighth pass, not before.
  mark = log_.mark();
  // Counts the four owner.pass() calls from the top of the test; one added or removed above has to
  // be reflected here, or the remainder below comes out wrong.
  std::size_t passes = 4;  // made above
  // The log is looked at before each pass, so passes holds the number of the pass that brought the
  // lines: starting at 4, four more make 8.
  while (log_.since(mark).find("web: auth ok from") == std::string::npos && passes < 16) {
    owner.pass();
    ++passes;
  }
  EXPECT_EQ(passes % kAuditEveryPasses, 0u) << "the audit lines came on pass " << passes;

  // What the diagnostics' reliability table adds up for browser access.
  namespace relstats = tolvarine_core::relstats;
  const auto counted = web().counters().snapshot();
  // The counter's enumerator is its index in the snapshot.
  const auto value = [&counted](relstats::Counter c) {
    return counted[static_cast<std::size_t>(c)].value;
  };
  EXPECT_EQ(value(relstats::Counter::web_starts), 1u);
  // Two sign-ins with the first code and one with the fresh code; the later disconnects do not
  // lower these totals.
  EXPECT_EQ(value(relstats::Counter::web_auth_ok), 3u);
  EXPECT_EQ(value(relstats::Counter::web_sessions_created), 3u);
  EXPECT_EQ(value(relstats::Counter::web_auth_fail), 1u);
}

// Covers who ends the inhibitor: the next owner pass when the server was stopped behind the
// service's back, or web_stop itself when the owner asks.
TEST_F(WebCommands, TheServersStopReachesTheEventsThreadWhichEndsAHeldKeepAwake) {
  WebAccessService::OwnerEvents owner(web());
  ok("web_start");
  owner.pass();
  const auto held = web().keep_awake_pid();
  ASSERT_TRUE(held.has_value());

  // Stopped from elsewhere (the shell's shutdown, say): the inhibitor goes with the next pass.
  ASSERT_TRUE(web().manager().stop());
  EXPECT_TRUE(web().keep_awake_pid().has_value());
  // Counted after the start's own event was sent, so exactly one more must come from the stop.
  const auto before = events("web-status-changed").size();
  EXPECT_EQ(owner.pass(), kPassWhileOff);
  EXPECT_FALSE(web().keep_awake_pid().has_value());
  EXPECT_FALSE(process_exists(*held));
  const auto changed = events("web-status-changed");
  ASSERT_EQ(changed.size(), before + 1);
  EXPECT_EQ(changed.back().second["enabled"], false);

  // A stop while off still ends what is held.
  ok("web_start");
  ASSERT_TRUE(web().manager().stop());
  ASSERT_TRUE(web().keep_awake_pid().has_value());
  const auto mark = log_.mark();
  // The server is already off here, yet the command must not return early: it still has the
  // inhibitor to end.
  EXPECT_EQ(ok("web_stop"), nullptr);
  EXPECT_NE(log_.since(mark).find("web: off"), std::string::npos);
  EXPECT_FALSE(web().keep_awake_pid().has_value());
  // Sends what the start and stop above left waiting, so it does not mix with the last case.
  owner.pass();

  // After the owner's stop the slot is already empty when the event comes.
  ok("web_start");
  owner.pass();
  ok("web_stop");
  EXPECT_FALSE(web().keep_awake_pid().has_value());
  owner.pass();
  // With the slot already empty, the pass has no inhibitor to end and must still report the server
  // as off.
  EXPECT_EQ(events("web-status-changed").back().second["enabled"], false);
}

// The only test here that runs the real event loop on a thread of its own, so it waits for results
// where the others call pass() and compare at once.
TEST_F(WebCommands, TheEventsThreadCarriesSignInsToTheWindowUntilItsStop) {
  tolvarine_core::base::StopSignal stop;
  // Written by the new thread and read by the test, hence atomic; 0 means the thread has not
  // started yet.
  std::atomic<pid_t> tid{0};
  std::thread thread([&] {
    tid = ::gettid();
    web().run_owner_events(stop);
  });
  // Its name as the system shows it, cut to the 15 bytes Linux keeps.
  const auto comm = [&] {
    return tid == 0 ? std::string()
                    : tolvarine_test::read_file("/proc/self/task/" + std::to_string(tid.load()) +
                                                "/comm");
  };
  // Waiting for the name also makes sure the loop has been entered before the server starts. The
  // newline is part of what /proc gives.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return comm() == "web-owner-event\n"; })) << comm();
  const Json on = ok("web_start");
  ASSERT_TRUE(sign_in(on["port"].get<std::uint16_t>(), on["code"].get<std::string>(), "curl/8"));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !events("web-session-connected").empty(); }));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !events("web-status-changed").empty(); }));
  // The stop signal has to come before the join, as the loop runs until it is given; the join then
  // ends the thread's use of the locals it holds by reference.
  stop.stop();
  thread.join();
}

}  // namespace
}  // namespace tolvarine_desktop::web_access
