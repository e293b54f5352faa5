/*
 * Tests both halves of the command bridge. The native half runs against Recorder, whose dispatch
 * function notes the call and answers from a new thread, and whose deliver function collects what
 * would go to the page. The page half runs the page script under node with a fake message port and
 * prints its findings as JSON for the test to compare.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::base::Json;

struct Call {
  std::string window, command, args;
};

// A router stand-in that records what reaches it and answers from another thread, as the
// worker pool does.
struct Recorder {
  // Guards calls and answers. The workers list needs no lock, as only the test's own thread
  // touches it.
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<PageAnswer> answers;
  std::vector<std::thread> workers;

  // The function keeps a pointer to this Recorder, which therefore has to outlive the Bridge. For
  // "missing" it returns false without recording or answering, and the bridge itself rejects.
  Bridge bridge() {
    return Bridge([this](std::string_view window, std::string_view command, std::string_view args,
                         Answer answer) {
      if (command == "missing") return false;
      {
        std::lock_guard lock(mu);
        // The views are copied since they point into handle's arguments and locals, which may be
        // gone once it returns.
        calls.push_back({std::string(window), std::string(command), std::string(args)});
      }
      workers.emplace_back([answer = std::move(answer), command = std::string(command)] {
        if (command == "fails") {
          answer(Reply{false, Json{{"kind", "storage"}, {"message", "disk full"}}});
        } else {
          // Text that is not UTF-8 must not take the answer down.
          answer(Reply{true, Json{{"echo", command}, {"raw", std::string("a\xff")}}});
        }
      });
      return true;
    });
  }
  Bridge::Deliver deliver() {
    return [this](PageAnswer a) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
    };
  }
  // Call before reading the results, so that no answer is still under way, and before the Recorder
  // goes: a std::thread destroyed while joinable ends the process.
  void join() {
    for (auto& t : workers) t.join();
    workers.clear();
  }
};

TEST(Bridge, RoutesTheArgumentsAsThePageWroteThemAndAnswersOnce) {
  Recorder r;
  const Bridge b = r.bridge();
  // The backslashes belong to the JSON string; decoded, the arguments are {"a": 1,  "a": 2} with
  // both spaces kept.
  b.handle("main", R"({"id": 7, "cmd": "get_status", "args": "{\"a\": 1,  \"a\": 2}"})",
           r.deliver());
  b.handle("picker", R"({"id": 8, "cmd": "fails", "args": "{}"})", r.deliver());
  r.join();
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].window, "main");
  EXPECT_EQ(r.calls[0].command, "get_status");
  // Untouched, duplicate key included: refusing it is the router's reader's call.
  EXPECT_EQ(r.calls[0].args, "{\"a\": 1,  \"a\": 2}");
  EXPECT_EQ(r.calls[1].window, "picker");
  ASSERT_EQ(r.answers.size(), 2u);
  // The two threads may answer in either order, so answers are matched by id; calls were recorded
  // in the order of the handle calls.
  for (const PageAnswer& a : r.answers) {
    if (a.id == 7) {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.value_json, "{\"echo\":\"get_status\",\"raw\":\"a\xEF\xBF\xBD\"}");
    } else {
      EXPECT_EQ(a.id, 8);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(Json::parse(a.value_json)["message"], "disk full");
    }
  }
}

TEST(Bridge, RefusesWhatNoPageOfOursShouldSend) {
  struct Case {
    const char* name;
    std::string message;
    bool answered;          // false: dropped, there is no promise to settle
    std::string rejection;  // the plain text the promise rejects with
  };
  // What decides is whether an id could be read: with one the promise is rejected, without one the
  // message is dropped. The last case does carry id 6, but five arrays inside the object exceed
  // the depth limit of 4, so the whole text fails to parse.
  const std::vector<Case> cases = {
      {"no such command", R"({"id": 1, "cmd": "missing", "args": "{}"})", true,
       "Command missing not found"},
      {"the framework's commands are never routed",
       R"({"id": 2, "cmd": "plugin:opener|open_url", "args": "{}"})", true,
       "Command plugin:opener|open_url not found"},
      {"arguments not as text", R"({"id": 3, "cmd": "get_status", "args": {}})", true,
       "the page sent a malformed command"},
      {"no command name", R"({"id": 4, "args": "{}"})", true, "the page sent a malformed command"},
      {"no id", R"({"cmd": "get_status", "args": "{}"})", false, ""},
      {"an id that is no integer", R"({"id": "5", "cmd": "get_status", "args": "{}"})", false, ""},
      {"a negative id", R"({"id": -1, "cmd": "get_status", "args": "{}"})", false, ""},
      {"not JSON", "get_status", false, ""},
      {"an array", "[1, 2]", false, ""},
      {"deeper than any message", R"({"id": 6, "cmd": "x", "args": "{}", "p": [[[[[1]]]]]})", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.bridge().handle("main", c.message, r.deliver());
    r.join();
    EXPECT_TRUE(r.calls.empty());
    ASSERT_EQ(r.answers.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_FALSE(r.answers[0].ok);
      // value_json is JSON text, so a plain message arrives in quotes and is parsed before
      // comparing.
      EXPECT_EQ(Json::parse(r.answers[0].value_json), Json(c.rejection));
    }
  }
  Recorder big;
  big.bridge().handle("main", std::string(kMaxBridgeMessage + 1, ' '), big.deliver());
  EXPECT_TRUE(big.answers.empty());
}

// The page half of the contract, run by a real JavaScript engine against a stand-in for
// WebKit's message port.
TEST(Bridge, PageScriptKeepsItsPromisesAndListeners) {
  if (!tolvarine_test::have_program("node")) GTEST_SKIP() << "node is not installed";
  tolvarine_test::TempDir dir;
  // The port has to exist before the page script runs, or the script installs nothing. The harness
  // settles the second command first to show that promises go by id; the repeated answer and the
  // one for id 999 must have no effect. At the end it tries to overwrite the global and its
  // invoke.
  const std::string harness = R"JS(
const posted = [];
const port = { postMessage(m) { posted.push(m); } };
globalThis.window = { webkit: { messageHandlers: { tolvarine: port } } };
)JS" + bridge_page_script() + R"JS(
(async () => {
  const t = window.__tolvarine;
  const first = t.invoke('get_status');
  const second = t.invoke('set_paused', { paused: true });
  t.invoke('no_args');
  const msgs = posted.map((m) => JSON.parse(m));
  t.__resolve(msgs[1].id, false, '"invalid args"');
  t.__resolve(msgs[0].id, true, '{"running":false}');
  t.__resolve(msgs[0].id, true, '"late"');
  t.__resolve(999, true, '1');
  const events = [];
  const off = t.listen('tvr://drag-leave', (p) => events.push(p));
  t.listen('deep-link-code', (p) => events.push(p));
  t.__emit('tvr://drag-leave', 'null');
  off();
  t.__emit('tvr://drag-leave', 'null');
  t.__emit('deep-link-code', '{"code":"K7"}');
  window.__tolvarine = null;
  try { t.invoke = null; } catch (_) {}
  console.log(JSON.stringify({
    msgs,
    first: await first,
    second: await second.then(() => 'resolved', (e) => ['rejected', e]),
    events,
    kept: window.__tolvarine === t && typeof t.invoke === 'function',
  }));
})();
)JS";
  tolvarine_test::write_file(dir / "harness.js", harness);
  const auto run = tolvarine_test::run_program({"node", (dir / "harness.js").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json out = Json::parse(run.out);
  const Json& msgs = out["msgs"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["cmd"], "get_status");
  EXPECT_EQ(msgs[0]["args"], "{}");
  EXPECT_EQ(msgs[1]["args"], "{\"paused\":true}");
  EXPECT_EQ(msgs[2]["args"], "{}");
  EXPECT_NE(msgs[0]["id"], msgs[1]["id"]);
  EXPECT_EQ(out["first"], (Json{{"running", false}}));
  EXPECT_EQ(out["second"], (Json{"rejected", "invalid args"}));
  // Two entries: the null payload sent before off(), and the code event. The drag-leave emitted
  // after off() must not show up.
  EXPECT_EQ(out["events"], (Json{nullptr, {{"code", "K7"}}}));
  EXPECT_EQ(out["kept"], true);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
