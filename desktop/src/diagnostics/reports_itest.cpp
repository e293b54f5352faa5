// The support-report commands through the router, with a real application state in a test home,
// against the stand-in account service on loopback: what the preview counts is what is sent,
// nothing that names the user leaves, refusals are told in the user's words, and the automatic
// report goes out only when due, under a clock the test moves.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "command/router.hpp"
#include "command/worker_pool.hpp"
#include "diagnostics/report_commands.hpp"
#include "diagnostics/reports.hpp"
#include "keys/system_clipboard.hpp"
#include "report/redactor.hpp"
#include "settings/dirs.hpp"
#include "shell/shell_test_support.hpp"
#include "support/account_standin.hpp"
#include "support/desktop/app_world.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_loop/capture.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

using command::Reply;
using tolvarine_core::base::Json;
using tolvarine_core::report::device_alias;

// What the anonymous source returns in each test, so a saved file and a mail draft can be compared
// with it exactly.
constexpr const char* kAnonymous = "Tolvarine anonymous support report\nreport_schema: 1\n";
// Written into the log by `write_log` and then searched for in the sent body, where it must not
// appear.
constexpr const char* kToken = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ucx";  // 44 bytes

// Accepts each copy and remembers the texts in order, so a test can tell one copy from two.
class RecordingClipboard final : public keys::TextClipboard {
 public:
  Result<void> open() override { return {}; }
  Result<void> set_text(const std::string& text) override {
    // Commands run on the pool's threads while the test reads from its own, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    copied_.push_back(text);
    return {};
  }
  void release() override {}
  // Returns a copy, which stays valid after the lock is released.
  std::vector<std::string> copied() const {
    std::lock_guard lock(mu_);
    return copied_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> copied_;
};

class ReportsItest : public ::testing::Test {
 protected:
  ReportsItest() { make_state(initial()); }
  // The router works on the state's services, so it goes first.
  ~ReportsItest() override {
    router_.reset();
    state_.reset();
  }

  // Deliberately without an install id, so the first report has to mint one. The two device names
  // are the ones later looked for in the sent bodies.
  static settings::AppConfig initial() {
    settings::AppConfig c;
    c.device_id = "dev_self";
    c.device_name = "Kitchen PC";
    c.trusted_devices = {{"dev_study", "Study Mac"}};
    return c;
  }

  // A new state (and clock) on the same home, service and clipboard.
  void make_state(settings::AppConfig config,
                  std::shared_ptr<keys::TextClipboard> clipboard = nullptr) {
    // The old router and state go before the clock is replaced, because that state was built on
    // the old clock.
    router_.reset();
    state_.reset();
    clock_ = std::make_unique<tolvarine_test::FakeClock>();
    app::AppWorld world = tolvarine_test::app_world(vault_, *clock_);
    world.account_base = standin_.base_url();
    // Without a clipboard given, the recording one is used, which keeps its texts across states.
    world.text_clipboard = clipboard ? std::move(clipboard) : clipboard_;
    state_ = std::make_unique<app::AppState>(std::move(config), std::move(world));
    // The sources are filled before the router exists, so no command can run without them.
    state_->report_sources.diagnostics_json = [this] { return diagnostics(); };
    state_->report_sources.os_version = [] { return std::string("Debian GNU/Linux 12"); };
    state_->report_sources.anonymous_report = [] { return std::string(kAnonymous); };
    router_ = std::make_unique<command::Router>(table_, state_->services(), pool_, app_);
  }

  std::string home() const { return home_.home().string(); }

  // A snapshot holding every kind of thing that must not leave, keys deliberately unsorted.
  Json diagnostics() const {
    Json d = Json::object();
    // Starts with the home folder, so it should come out as "~/Sync".
    d["syncRoot"] = home() + "/Sync";
    d["accountEmail"] = "ann@example.org";
    d["accountPendingEmail"] = "ann@example.org";
    d["lastLanPeer"] = "Study Mac";
    d["deviceName"] = "Kitchen PC";
    d["logPath"] = upper(home()) + "/logs";  // no path redaction turns this into "~"
    // The same peer at a public and at a private address: the first must be hidden, the second may
    // stay.
    d["peers"] = Json::array({Json{{"name", "Study Mac"}, {"addr", "8.8.8.8:41952"}},
                              Json{{"name", "Study Mac"}, {"addr", "192.168.1.20:41952"}}});
    // One item to be dropped and one harmless one, to show that the array itself survives.
    d["legacyPaths"] = Json::array({upper(home()) + "/x", "fine"});
    return d;
  }
  // Changes ASCII letters only, so the result does not depend on the locale.
  static std::string upper(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  // The log the report's tail is read from, as a run of the application would have left it.
  void write_log() {
    const auto dir = settings::log_dir(state_->paths());
    // Ends only this helper when it fails, not the test that called it.
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    // Each line carries something different to hide: a home path, a network label, a peer name
    // with public addresses, an e-mail address and key, credentials in a URL, and home folders of
    // other systems. The temporary stream closes at the end of the statement, so the file is
    // complete before a command reads it.
    std::ofstream(*dir / "tolvarine.log")
        << "1700000000 tolvarine-desktop v0.21.40 starting\n"
        << "1700000001 loaded " << home() << "/.config/tolvarine/config.json\n"
        << "1700000002 web: advertising kitchen-pc as kitchen-pc.local on port 7777\n"
        << "1700000003 peer Study Mac at 192.168.1.20 via 8.8.4.4 and 2001:db8::7\n"
        << "1700000004 account ann@example.org linked, key " << kToken << "==\n"
        << "1700000005 webdav https://ann:pw@dav.example.org/remote.php/dav\n"
        << "1700000006 C:\\Users\\Ann Lee\\AppData and /Users/ann/Documents\n";
  }

  // `message` and `context` need a JSON object, as a refusal is. On a successful `send_report`,
  // whose value is a plain string, `value()` would throw.
  struct Answered {
    Reply reply;
    bool ok() const { return reply.ok; }
    std::string message() const { return reply.value.value("message", ""); }
    std::string context() const { return reply.value.value("context", ""); }
  };
  // Invokes a command as the main window would and waits for its reply, which turns the router's
  // callback into a plain return value.
  Answered call(std::string_view command, const Json& args = Json::object()) {
    // Shared with the callback, so a reply that comes after the wait has been given up still finds
    // a living promise.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answered = promise->get_future();
    EXPECT_TRUE(router_->invoke(command::kMainWindow, command, args.dump(),
                                [promise](Reply r) { promise->set_value(std::move(r)); }));
    // A command that never answers fails the test after a minute instead of hanging it.
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return {};
    }
    return {answered.get()};
  }

  // The bodies posted as reports, in the order recorded; other requests are skipped. It also
  // checks that none of them carried a token, so each test that calls it covers that rule.
  std::vector<std::string> sent_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : standin_.recorded()) {
      if (r.target != "/api/v1/report") continue;
      EXPECT_EQ(r.headers.count("authorization"), 0u);
      out.push_back(r.body);
    }
    return out;
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault vault_;
  tolvarine_test::AccountStandin standin_;
  std::shared_ptr<RecordingClipboard> clipboard_ = std::make_shared<RecordingClipboard>();
  std::unique_ptr<tolvarine_test::FakeClock> clock_;
  std::unique_ptr<app::AppState> state_;
  // Declared before `table_`, which is built from it: members are initialised in the order of
  // declaration.
  const std::array<command::CommandList, 1> lists_{report_commands()};
  const command::CommandTable table_{lists_, {}};
  command::WorkerPool pool_{2};
  shell::testing::RecordingApp app_;
  // Declared last and so destroyed first, ahead of the pool, the application and the table it
  // refers to.
  std::unique_ptr<command::Router> router_;
};

TEST_F(ReportsItest, ThePreviewCountsTheBytesSentAndTheInstallIdIsMintedOnce) {
  write_log();
  // Makes sure the id found later was minted by this test's report and not there from the start.
  ASSERT_EQ(state_->config.snapshot()->telemetry_id, "");
  // The same arguments serve the preview and both sends, so their sizes can be compared.
  const Json args{{"note", "it froze after I opened " + home() + "/notes.txt"}, {"kind", "manual"}};
  const auto preview = call("report_preview", args);
  ASSERT_TRUE(preview.ok()) << preview.reply.value.dump();
  EXPECT_EQ(preview.reply.value["kind"], "manual");
  const Json shown = Json::parse(preview.reply.value["text"].get<std::string>());
  // The note is redacted as well: the home folder the user typed becomes "~".
  EXPECT_EQ(shown["note"], "it froze after I opened ~/notes.txt");

  // Minted by the first report and saved with the settings.
  const std::string id = state_->config.snapshot()->telemetry_id;
  // 32 lower-case hexadecimal digits.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shown["install_id"], id);
  const std::string saved =
      tolvarine_test::read_file(*settings::app_dir(state_->paths()) / "config.json");
  // Looked up in the file too, since an id held only in memory would be a new one after each
  // start.
  EXPECT_NE(saved.find("\"telemetry_id\": \"" + id + "\""), std::string::npos) << saved;

  const auto sent = call("send_report", args);
  ASSERT_TRUE(sent.ok()) << sent.reply.value.dump();
  EXPECT_FALSE(sent.reply.value.get<std::string>().empty());
  EXPECT_EQ(log_.count("report sent: " + sent.reply.value.get<std::string>() + " (manual)"), 1u);
  ASSERT_TRUE(call("send_report", args).ok());
  const auto bodies = sent_bodies();
  // Two sends, two bodies: neither is repeated or swallowed.
  ASSERT_EQ(bodies.size(), 2u);
  // The size the preview promised is the length of the body that really went out.
  EXPECT_EQ(bodies[0].size(), preview.reply.value["bytes"].get<std::uint64_t>());
  for (const auto& body : bodies) EXPECT_EQ(Json::parse(body)["install_id"], id);
  // Neither send replaced the id that the preview had stored.
  EXPECT_EQ(state_->config.snapshot()->telemetry_id, id);
}

TEST_F(ReportsItest, NothingThatNamesTheUserOrTheirMachinesLeaves) {
  write_log();
  // The note is nothing but an address, so the whole field should become the placeholder.
  ASSERT_TRUE(call("send_report", Json{{"note", "ann@example.org"}, {"kind", "manual"}}).ok());
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  // Searches the raw body rather than single fields, so a leak is found wherever it sits: in the
  // log, the diagnostics, the note or a key name.
  for (const std::string& leak :
       {home(), upper(home()), std::string("ann@example.org"), std::string("ann:pw"),
        std::string("Kitchen PC"), std::string("kitchen-pc"), std::string("Study Mac"),
        std::string("8.8.4.4"), std::string("8.8.8.8"), std::string("2001:db8::7"),
        std::string(kToken), std::string("Ann Lee"), std::string("/Users/ann"),
        std::string("accountEmail"), std::string("accountPendingEmail")}) {
    EXPECT_EQ(body.find(leak), std::string::npos) << leak << " in " << body;
  }
  const Json sent = Json::parse(body);
  EXPECT_EQ(sent["note"], "<email>");
  EXPECT_EQ(sent["os"], "Debian GNU/Linux 12");
  const Json& d = sent["diagnostics"];
  // The alias stands in for the name, so reports stay comparable without telling it.
  EXPECT_EQ(d["lastLanPeer"], device_alias("Study Mac"));
  EXPECT_EQ(d["syncRoot"], "~/Sync");
  // The capitals keep this path from becoming "~", so the whole member is removed.
  EXPECT_FALSE(d.contains("logPath"));
  // In an array only the offending item goes.
  EXPECT_EQ(d["legacyPaths"], Json::array({"fine"}));
  // The port is kept, as it names no one.
  EXPECT_EQ(d["peers"][0]["addr"], "<ip>:41952");
  EXPECT_EQ(d["peers"][1]["addr"], "192.168.1.20:41952");  // a private address stays
  // The label "kitchen-pc" is hidden in both places, while ".local" stays readable.
  EXPECT_NE(sent["log"].get<std::string>().find("web: advertising " + device_alias("kitchen-pc") +
                                                " as " + device_alias("kitchen-pc") + ".local"),
            std::string::npos)
      << sent["log"];
  // The snapshot's keys go out in ascending order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(ReportsItest, RefusalsAreToldInTheUsersWords) {
  // Each row names a command and the sentence the user should read. Where a status is given, the
  // service is made to answer with it.
  const struct {
    std::string name, command, kind;
    int status;  // a forced reply of the service; 0: none
    std::string body;
    std::string message;
    bool retryable;
  } cases[] = {
      {"kind in capitals", "report_preview", "Manual", 0, "", "Unknown report kind.", false},
      {"kind unknown", "send_report", "panic", 0, "", "Unknown report kind.", false},
      {"too many today", "send_report", "manual", 429, R"({"error":"rate_limited"})",
       std::string(kReportRateLimited), true},
      {"refused otherwise", "send_report", "crash", 400,
       R"({"error":"invalid_report","message":"bad"})", "127.0.0.1 could not accept this report.",
       false},
      {"service down", "send_report", "auto", 503, "down",
       "Could not reach 127.0.0.1. Check your connection and try again.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the row before, so the count below belongs to this one.
    standin_.clear_recorded();
    if (c.status != 0) standin_.force("/report", c.status, c.body);
    const auto answer = call(c.command, Json{{"note", ""}, {"kind", c.kind}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_EQ(answer.context(), c.command);
    EXPECT_EQ(answer.reply.value["retryable"], c.retryable);
    // A wrong kind must be refused before anything is sent. With a forced answer exactly one
    // request goes out, also for the errors marked as retryable: the command does not try again by
    // itself.
    EXPECT_EQ(sent_bodies().size(), c.status != 0 ? 1u : 0u);
    // A refusal is also added to the recent errors, with the same context and sentence, and
    // becomes the newest entry there.
    const auto errors = state_->recent_errors.entries();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().context, c.command);
    EXPECT_EQ(errors.back().message, c.message);
  }
}

TEST_F(ReportsItest, TheAutomaticReportGoesOutOnlyWhenDue) {
  // 10 hours, so the times in the table, at most 3 hours back, all lie after the clock's start.
  constexpr std::int64_t kNow = 36'000'000;  // into the run, in ms after the clock's start
  constexpr std::int64_t kHour = 3'600'000;
  // Each row isolates one condition. "off" has both a crash and an error waiting and an old stamp,
  // so only the switch stops it. "errors within the hour" is 3,599,999 ms after the stamp, one
  // short of the gap. "crash no newer than the stamp" has the full hour, so only the equal times
  // stop it. "stamp from the future" has a crash later still, so only the clock check stops it.
  const struct {
    std::string name;
    bool on;
    std::int64_t last;                  // the stamp, relative to now (-kNow: never)
    std::optional<std::int64_t> crash;  // the last run's crash, relative to now
    std::vector<std::int64_t> errors;   // recorded at these times, relative to now
    std::size_t covered;
    int status;        // a forced reply of the service; 0: none
    std::string sent;  // the kind sent; empty: nothing
  } cases[] = {
      {"off", false, -2 * kHour, -1000, {-500}, 0, 0, ""},
      {"crash after the last report", true, -kHour, -1000, {}, 0, 0, "crash"},
      {"crash no newer than the stamp", true, -kHour, -kHour, {}, 0, 0, ""},
      {"errors never reported", true, -kNow, std::nullopt, {-5000}, 0, 0, "auto"},
      {"errors within the hour", true, -kHour + 1, std::nullopt, {-10}, 0, 0, ""},
      {"errors covered and older", true, -2 * kHour, std::nullopt, {-3 * kHour}, 1, 0, ""},
      {"a newer error though counted", true, -2 * kHour, std::nullopt, {-100}, 1, 0, "auto"},
      {"stamp from the future", true, 1000, 2000, {}, 0, 0, ""},
      {"the send fails", true, -2 * kHour, -10, {}, 0, 503, "crash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::AppConfig config = initial();
    config.auto_send_reports = c.on;
    const std::uint64_t now = tolvarine_test::FakeClock::kStartMs + kNow;
    // `-kNow` stands for never and becomes 0. The sum is done in signed numbers because most
    // offsets are negative.
    const std::uint64_t stamp =
        c.last == -kNow ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.last);
    config.last_auto_report_ms = stamp;
    // A fresh state and clock for each row, so errors, crash and covered count do not carry over.
    make_state(config);
    const auto rel = [&](std::int64_t d) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + d);
    };
    // Only moves forward: a time before the clock's present would wrap in the unsigned
    // subtraction. Errors in a row therefore have to be listed from oldest to newest.
    const auto advance_to = [&](std::uint64_t t) {
      clock_->advance(std::chrono::milliseconds(t - clock_->now_ms()));
    };
    for (const std::int64_t at : c.errors) {
      // The entry gets its time from the clock, so the clock is moved to each error before it is
      // recorded.
      advance_to(rel(at));
      state_->recent_errors.record_error("sync", "webdav: timed out");
    }
    advance_to(now);
    if (c.crash) {
      state_->shared->last_crash.set(CrashInfo{rel(*c.crash), "boom", "", "0.21.39"});
    }
    // Set after the errors are recorded, as if an earlier attempt had already counted that many.
    state_->auto_report_covered = c.covered;
    standin_.clear_recorded();
    if (c.status != 0) standin_.force("/report", c.status, "down");
    // Only lines written from here on count, so a message from an earlier row cannot satisfy the
    // check below.
    const auto log_mark = log_.mark();

    auto_report_if_due(*state_);

    const auto bodies = sent_bodies();
    ASSERT_EQ(bodies.size(), c.sent.empty() ? 0u : 1u);
    const auto after = state_->config.snapshot()->last_auto_report_ms;
    if (c.sent.empty()) {
      // A check that sends nothing must leave the stamp alone, or waiting errors would be put off
      // again and again.
      EXPECT_EQ(after, stamp);
      continue;
    }
    const Json sent = Json::parse(bodies[0]);
    EXPECT_EQ(sent["kind"], c.sent);
    EXPECT_EQ(sent["note"], "");
    // Moved, and saved, whether the service took it or not.
    EXPECT_EQ(after, now);
    // The errors that were waiting are now covered, also when the service refused the report.
    EXPECT_EQ(state_->auto_report_covered.load(), c.errors.size());
    const std::string saved =
        tolvarine_test::read_file(*settings::app_dir(state_->paths()) / "config.json");
    // The stamp has to be in the file too, so that a restart does not shorten the hour.
    EXPECT_NE(saved.find("\"last_auto_report_ms\": " + std::to_string(now)), std::string::npos);
    const std::string line = c.status != 0 ? "warn: automatic report failed (" + c.sent + ")"
                                           : "automatic report sent: ";
    EXPECT_NE(log_.since(log_mark).find(line), std::string::npos) << log_.since(log_mark);
  }
}

TEST_F(ReportsItest, CopyPutsTheRedactedSnapshotOnTheClipboardAsOurOwnCopy) {
  ASSERT_TRUE(call("copy_diagnostics").ok());
  const auto copied = clipboard_->copied();
  ASSERT_EQ(copied.size(), 1u);
  const Json value = Json::parse(copied[0]);
  // Parsing and dumping again gives the same text, which pins down the layout.
  EXPECT_EQ(copied[0], value.dump(2));  // pretty, two spaces
  EXPECT_FALSE(value.contains("accountEmail"));
  EXPECT_EQ(value["lastLanPeer"], device_alias("Study Mac"));
  // Unlike "lastLanPeer", this member is not treated by name: the alias comes from the general
  // redaction, which knows the device's name.
  EXPECT_EQ(value["deviceName"], device_alias("Kitchen PC"));
  EXPECT_EQ(value.begin().key(), "deviceName");  // ascending keys
  // The sync loop takes it as the application's own copy, never a clip of the user's.
  const auto suppressed = sync_loop::take_suppressed_copy(*state_->shared);
  ASSERT_TRUE(suppressed);
  // Byte for byte the copied text, since the sync loop recognises the copy by its content.
  EXPECT_EQ(std::string(suppressed->begin(), suppressed->end()), copied[0]);

  // A session without a clipboard: said so, nothing copied or suppressed.
  make_state(initial(),
             std::make_shared<keys::SystemClipboard>(platform::ClipboardBackend::None, ""));
  const auto refused = call("copy_diagnostics");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.context(), "copy_diagnostics");
  EXPECT_TRUE(refused.message().starts_with("could not open the system clipboard: "))
      << refused.message();
  // Nothing may be left suppressed, or a later copy of the user's could be passed over.
  EXPECT_FALSE(sync_loop::take_suppressed_copy(*state_->shared));
}

TEST_F(ReportsItest, TheAnonymousReportIsSavedWhereTheUserSaysOrNowhere) {
  const auto target = home_.home() / "Tolvarine-support-report.txt";
  app_.pick(std::optional<command::ChosenLocation>(command::ChosenLocation{target, "file://x"}));
  // Longer than the new report, so text left over from it would show if the file were only written
  // over from the start.
  std::ofstream(target) << "an older report that is longer than the new one\n";
  auto saved = call("save_support_report");
  ASSERT_TRUE(saved.ok()) << saved.reply.value.dump();
  EXPECT_EQ(saved.reply.value, true);
  EXPECT_EQ(tolvarine_test::read_file(target), kAnonymous);

  std::filesystem::remove(target);
  // The user closes the dialog without choosing: a success with the value false, and no file.
  app_.pick(std::optional<command::ChosenLocation>());
  saved = call("save_support_report");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.reply.value, false);
  EXPECT_FALSE(std::filesystem::exists(target));

  // Three ways to fail at different points: a location without a local path, a write into a folder
  // that does not exist, and the dialog itself.
  const struct {
    std::string name;
    Result<std::optional<command::ChosenLocation>> choice;
  } failures[] = {
      {"a place on another computer",
       std::optional<command::ChosenLocation>(command::ChosenLocation{{}, "sftp://host/x"})},
      {"a folder that is gone", std::optional<command::ChosenLocation>(command::ChosenLocation{
                                    home_.home() / "gone" / "r.txt", "file://y"})},
      {"the dialog failed",
       tolvarine_core::fail(tolvarine_core::Error(tolvarine_core::Case::Platform, "no portal"))},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    app_.pick(f.choice);
    const auto refused = call("save_support_report");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.context(), "save_support_report");
    EXPECT_FALSE(refused.message().empty());
  }
}

TEST_F(ReportsItest, TheSupportMailOpensAsADraftOrSaysWhyNot) {
  ASSERT_TRUE(call("email_support").ok());
  // Compares the whole link, so the address, the subject and the encoded report are all checked at
  // once.
  EXPECT_EQ(app_.what(),
            std::vector<std::string>{
                "open " + support_mailto(settings::default_support_address(), kAnonymous)});
  app_.fail_opener(tolvarine_core::Error(tolvarine_core::Case::Platform, "xdg-open is missing"));
  const auto refused = call("email_support");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.context(), "email_support");
  // The technical reason goes into "detail", apart from the sentence shown to the user.
  EXPECT_NE(refused.reply.value["detail"].get<std::string>().find("xdg-open is missing"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
