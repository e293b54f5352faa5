/*
 * Runs the four settings commands against a config file in a temporary home and checks what each
 * one changes. The fixture saves a known record, keeps a copy of it and of the file's bytes, then
 * builds the services on that record. A command either returns an error, after which memory, file,
 * loop values and channel must equal those baselines, or succeeds, after which they are compared
 * with an edited copy of the record. Connecting the channel is a separate step, so a test can also
 * run the commands with the loop stopped. Table tests that change state call SetUp again for each
 * row.
 */
#include "clip_history/history_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_loop/ignore_patterns.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

namespace fs = std::filesystem;
namespace control = sync_loop::control;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::WriteFaults;
using tolvarine_test::read_file;

// What these commands take, and the loop's record, which reads the settings the store publishes.
struct Services {
  explicit Services(settings::AppConfig config)
      : settings(settings::AppPaths::from_environment(), std::move(config)),
        shared(settings.view()) {}
  // Declared before `shared`, which is built from this store's view. Members are initialised in
  // declaration order and destroyed in reverse, so the store exists before the view is taken and
  // outlives its reader.
  settings::SettingsStore settings;
  app::SyncService sync;
  sync_loop::Shared shared;
};

using Command = std::function<command::CmdResult<void>(Services&)>;

// What the loop would have received, one line per message.
std::string describe(const sync_loop::Control& m) {
  // Values are printed in the units of the message, bytes and milliseconds, so a wrong conversion
  // in a command shows as a different string.
  if (auto* l = std::get_if<control::SetLimits>(&m)) {
    return "limits " + std::to_string(l->max_clip_bytes) + " " + std::to_string(l->history_limit);
  }
  if (auto* b = std::get_if<control::SetMediaBounds>(&m)) {
    return "media " + std::to_string(b->budget_bytes) + " " + std::to_string(b->max_age_ms);
  }
  if (auto* r = std::get_if<control::SetRetention>(&m)) {
    return "retention " + std::to_string(r->text_max_age_ms) + " " +
           std::to_string(r->sensitive_ttl_ms);
  }
  // An unforeseen message still gives a line, so it makes the comparison of the lists fail instead
  // of passing unnoticed.
  return "other #" + std::to_string(m.index());
}

// The size is in megabytes here and in bytes in the record. `shown` is stored but is not part of
// the message to the loop: 200, 1000, 1000 is sent as "limits 209715200 1000".
LimitsArgs limits(std::uint64_t mb, std::uint64_t kept, std::uint64_t shown) {
  return {mb, kept, shown};
}
// Text days come before media days here, while the combined request lists media days first. Both
// are plain integers, so swapped arguments would compile.
RetentionArgs retention(std::uint64_t text, std::uint64_t media, std::string mode,
                        std::uint64_t ttl) {
  return {text, media, std::move(mode), ttl};
}
// A valid combined request, changed by `edit`.
HistoryPrivacyArgs all(const std::function<void(HistoryPrivacyArgs&)>& edit = {}) {
  // In order: clip MB, clips kept, clips shown, budget MB, media days, text days, mode, TTL
  // minutes, patterns. Each value is inside its range, so a row that edits one field is refused
  // for that field alone.
  HistoryPrivacyArgs a{7, 50, 5, 300, 10, 2, "local_only", 30, {"secret-[0-9]+"}};
  // The default argument is an empty function. Calling one throws, so it is tested first and
  // `all()` returns the plain request.
  if (edit) edit(a);
  return a;
}

// The arguments are captured by value because the command is kept in a table and runs after this
// call has returned. The services arrive at call time, so a row works on the state built by the
// latest SetUp.
Command limits_cmd(LimitsArgs a) {
  return [a](Services& s) { return set_limits(s.settings, s.sync, a); };
}
Command media_cmd(std::uint64_t mb, std::uint64_t days) {
  return [=](Services& s) { return set_media_bounds(s.settings, s.sync, {mb, days}); };
}
Command retention_cmd(RetentionArgs a) {
  return [a](Services& s) { return set_retention(s.settings, s.sync, a); };
}
Command all_cmd(HistoryPrivacyArgs a) {
  return [a](Services& s) { return set_history_privacy_settings(s.settings, s.sync, a); };
}

// `config_` and `file_before_` are the baselines for memory and file. A test that changes the
// stored settings by hand has to change `config_` too, or its comparisons start from the wrong
// record.
class HistorySettings : public testing::Test {
 protected:
  // The test framework calls this once before each test, and some tables call it again per row. It
  // can run repeatedly because it overwrites the fields below, whatever the previous row left in
  // the file.
  void SetUp() override {
    // A table row starts afresh: the old state's stop must not reach the new channel.
    state_.reset();
    // A new channel also drops messages an earlier row left unread, so they can't be counted for
    // the next one.
    channel_ = tolvarine_core::base::channel<sync_loop::Control>();
    auto config = settings::testing::load_or_create();
    ASSERT_TRUE(config) << config.error();
    // Values none of the commands below write, so that any change shows.
    config->max_clip_bytes = 3 * 1'048'576;
    config->history_limit = 40;
    config->display_limit = 4;
    config->media_budget_bytes = 500 * 1'048'576ULL;
    config->media_max_age_days = 9;
    config->text_retention_days = 11;
    config->sensitive_ttl_minutes = 13;
    // `expect_untouched` compares the loop's mode with Sync and its pattern count with one, so
    // this line and the next must be changed together with it.
    config->set_sensitive_mode(settings::SensitiveMode::Sync);
    config->ignore_patterns = {"keep-me"};
    ASSERT_TRUE(settings::testing::save(*config));
    // A copy, taken once the save has succeeded, so the baseline, the file and the store built
    // below start out equal.
    config_ = *config;
    file_ = *settings::app_dir(settings::AppPaths::from_environment()) / settings::kConfigFileName;
    // Kept as raw bytes: comparing parsed records would miss a change in the file that the reader
    // ignores.
    file_before_ = read_file(file_);
    state_ = std::make_unique<Services>(config_);
  }

  // Stands in for the running loop's end of the channel.
  void run_loop() { state_->sync.set_control(channel_.sender); }

  // Empties the channel without waiting, so each call returns only what has arrived since the last
  // one. Tables that run several rows on one channel rely on this.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto m = channel_.receiver.try_recv()) out.push_back(describe(*m));
    return out;
  }

  // Goes through the config reader, so it shows what a restart would load. A failed load is
  // recorded and an empty record returned, since a fatal assertion can't be used in a function
  // that returns a value.
  settings::AppConfig on_disk() {
    auto loaded = settings::testing::load_or_create();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : settings::AppConfig{};
  }

  // Nothing anywhere moved: memory, file, the loop's shared values, the channel.
  void expect_untouched() {
    EXPECT_EQ(state_->settings.copy(), config_);
    EXPECT_EQ(read_file(file_), file_before_);
    EXPECT_EQ(state_->shared.sensitive_mode(), sync_loop::SensitiveMode::Sync);
    EXPECT_EQ(state_->shared.ignore_patterns().size(), 1u);
    EXPECT_EQ(received(), std::vector<std::string>{});
  }

  // The first member, hence built before the others and destroyed after them: the home outlives
  // the services that use its files.
  tolvarine_test::TempHome home_;
  settings::AppConfig config_;
  fs::path file_;
  std::string file_before_;
  tolvarine_core::base::Channel<sync_loop::Control> channel_ =
      tolvarine_core::base::channel<sync_loop::Control>();
  // Held by pointer so that SetUp can destroy the old services before it replaces the channel, and
  // build new ones only when the config is ready.
  std::unique_ptr<Services> state_;
};

// The rows share one SetUp, because a refused command must leave the state fit for the next row.
// Most limits are tested one step outside the range: for 1-200 MB, with 0 and 201.
TEST_F(HistorySettings, EachRefusalNamesItsFieldAndChangesNothing) {
  // In this table the two kinds go with different contexts: Validation rows name an operation such
  // as "save_settings", Internal rows all say "command". The kind can differ within one command,
  // as the limits rows for kept and shown do.
  constexpr auto V = ErrorKind::Validation;
  constexpr auto I = ErrorKind::Internal;
  struct Row {
    const char* name;
    Command call;
    const char* message;
    ErrorKind kind;
    const char* context;
  };
  // Rows with two bad values fix the order of the checks. For example, limits(1, 0, 0) breaks both
  // the kept and the shown rule and must report the kept one.
  const std::vector<Row> rows = {
      {"limits: clip 0 MB", limits_cmd(limits(0, 100, 10)), "Max clip size must be 1-200 MB.", V,
       "save_settings"},
      {"limits: clip 201 MB", limits_cmd(limits(201, 100, 10)), "Max clip size must be 1-200 MB.",
       V, "save_settings"},
      {"limits: kept 0", limits_cmd(limits(1, 0, 0)), "History limit must be 1-1000.", V,
       "save_settings"},
      {"limits: kept 1001", limits_cmd(limits(1, 1001, 10)), "History limit must be 1-1000.", V,
       "save_settings"},
      {"limits: shown 0", limits_cmd(limits(1, 10, 0)),
       "Shown items must be between 1 and the history limit.", I, "command"},
      {"limits: shown 1001 of 1000", limits_cmd(limits(1, 1000, 1001)),
       "Shown items must be between 1 and the history limit.", I, "command"},
      {"limits: the clip size is checked first", limits_cmd(limits(0, 0, 0)),
       "Max clip size must be 1-200 MB.", V, "save_settings"},

      {"media: 199 MB", media_cmd(199, 30), "Media budget must be 200-1000000 MB.", V,
       "set_media_retention"},
      {"media: 1000001 MB", media_cmd(1'000'001, 30), "Media budget must be 200-1000000 MB.", V,
       "set_media_retention"},
      {"media: 0 days", media_cmd(200, 0), "Media age cap must be 1-3650 days.", V,
       "set_media_retention"},
      {"media: 3651 days", media_cmd(200, 3651), "Media age cap must be 1-3650 days.", V,
       "set_media_retention"},

      {"retention: text 3651 days", retention_cmd(retention(3651, 30, "off", 5)),
       "Text retention must be 0 (forever) or up to 3650 days.", I, "command"},
      {"retention: media 0 days", retention_cmd(retention(0, 0, "off", 5)),
       "Media age cap must be 1-3650 days.", I, "command"},
      {"retention: media 3651 days", retention_cmd(retention(0, 3651, "off", 5)),
       "Media age cap must be 1-3650 days.", I, "command"},
      {"retention: mode Off", retention_cmd(retention(0, 30, "Off", 5)),
       "Sensitive mode must be off, local_only or sync.", I, "command"},
      {"retention: mode with a blank", retention_cmd(retention(0, 30, " off", 5)),
       "Sensitive mode must be off, local_only or sync.", I, "command"},
      {"retention: the mode before the TTL", retention_cmd(retention(0, 30, "", 0)),
       "Sensitive mode must be off, local_only or sync.", I, "command"},
      {"retention: TTL 0", retention_cmd(retention(0, 30, "sync", 0)),
       "Sensitive clip TTL must be 1-1440 minutes.", I, "command"},
      {"retention: TTL 1441", retention_cmd(retention(0, 30, "sync", 1441)),
       "Sensitive clip TTL must be 1-1440 minutes.", I, "command"},

      {"all: clip 0 MB", all_cmd(all([](auto& a) { a.max_clip_mb = 0; })),
       "Maximum clip size must be 1-200 MB.", V, "save_all_settings"},
      {"all: clip 201 MB", all_cmd(all([](auto& a) { a.max_clip_mb = 201; })),
       "Maximum clip size must be 1-200 MB.", V, "save_all_settings"},
      {"all: kept 1001", all_cmd(all([](auto& a) { a.history_limit = 1001; })),
       "Clips kept must be 1-1000.", V, "save_all_settings"},
      {"all: shown above kept", all_cmd(all([](auto& a) { a.display_limit = 51; })),
       "Clips shown must be between 1 and the number kept.", V, "save_all_settings"},
      {"all: shown 0", all_cmd(all([](auto& a) { a.display_limit = 0; })),
       "Clips shown must be between 1 and the number kept.", V, "save_all_settings"},
      {"all: budget 199 MB", all_cmd(all([](auto& a) { a.media_budget_mb = 199; })),
       "Media storage limit must be 200-1000000 MB.", V, "save_all_settings"},
      {"all: budget 1000001 MB", all_cmd(all([](auto& a) { a.media_budget_mb = 1'000'001; })),
       "Media storage limit must be 200-1000000 MB.", V, "save_all_settings"},
      {"all: media 0 days", all_cmd(all([](auto& a) { a.media_max_age_days = 0; })),
       "Image and file retention must be 1-3650 days.", V, "save_all_settings"},
      {"all: text 3651 days", all_cmd(all([](auto& a) { a.text_retention_days = 3651; })),
       "Text retention must be Forever or no more than 3650 days.", I, "command"},
      {"all: TTL 1441", all_cmd(all([](auto& a) { a.sensitive_ttl_minutes = 1441; })),
       "Sensitive clips must be deleted after 1-1440 minutes.", I, "command"},
      {"all: the TTL before the mode", all_cmd(all([](auto& a) {
         // Both values are bad and the TTL is reported. `set_retention` checks the other way
         // round: an empty mode with TTL 0 is refused there for the mode.
         a.sensitive_ttl_minutes = 0;
         a.sensitive_mode = "Off";
       })),
       "Sensitive clips must be deleted after 1-1440 minutes.", I, "command"},
      {"all: mode Off", all_cmd(all([](auto& a) { a.sensitive_mode = "Off"; })),
       "Choose what Tolvarine should do with sensitive clips.", I, "command"},
      {"all: mode before a bad pattern", all_cmd(all([](auto& a) {
         // The hyphen makes the mode invalid, as the accepted spelling is "local_only". The lone
         // bracket would not compile either, so the message shows which error takes precedence.
         a.sensitive_mode = "local-only";
         a.ignore_patterns = {"("};
       })),
       "Choose what Tolvarine should do with sensitive clips.", I, "command"},
  };
  // With no sender connected the channel would be empty in any case, and the check that nothing
  // was sent would prove nothing.
  run_loop();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = row.call(*state_);
    // Fatal, because the lines below read the error, which exists only if the command was refused.
    ASSERT_FALSE(result);
    const command::CmdError& e = result.error();
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.context, row.context);
    EXPECT_FALSE(e.retryable);
    // A validation error carries no detail; a bare sentence repeats itself there.
    EXPECT_EQ(e.detail, row.kind == ErrorKind::Validation ? "" : row.message);
    // Run for each row, so a change that slips through is reported under the row that caused it.
    expect_untouched();
  }
}

TEST_F(HistorySettings, APatternThatDoesNotCompileRefusesTheWholeList) {
  run_loop();
  const auto result =
      set_history_privacy_settings(state_->settings, state_->sync, all([](auto& a) {
                                     // The bad entry stands between two good ones, so storing the
                                     // good ones or stopping halfway would show. Its outer blanks
                                     // tell the trimmed pattern from the text as given.
                                     a.ignore_patterns = {"fine", "  ([a-z]  ", "also fine"};
                                   }));
  ASSERT_FALSE(result);
  const command::CmdError& e = result.error();
  // Named as it was compiled, after the trim; the engine's own description follows.
  const std::string lead = "Invalid pattern \"([a-z]\": ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // engine's wording after the prefix is left open; the next check only requires that there is
  // some.
  EXPECT_EQ(e.message.rfind(lead, 0), 0u) << e.message;
  EXPECT_GT(e.message.size(), lead.size());
  EXPECT_EQ(e.kind, ErrorKind::Internal);
  EXPECT_EQ(e.context, "command");
  // The detail is what reaches the log: the place in the list, never the pattern itself.
  EXPECT_EQ(e.detail.rfind("Invalid pattern (entry 2): ", 0), 0u) << e.detail;
  EXPECT_EQ(e.detail.find("[a-z]"), std::string::npos) << e.detail;
  expect_untouched();
}

// Each row's edits are applied to a copy of the starting record and whole records are compared, so
// a command that also changes a field it doesn't own fails here.
TEST_F(HistorySettings, StoresTheValuesAndTellsTheLoopInOrder) {
  struct Row {
    const char* name;
    Command call;
    std::function<void(settings::AppConfig&)> want;  // applied to the starting record
    // Compared as a whole list: a missing, extra or swapped message fails the row.
    std::vector<std::string> sent;
    // The default is the fixture's own mode, which suits the rows whose command leaves the mode
    // alone.
    sync_loop::SensitiveMode loop_mode = sync_loop::SensitiveMode::Sync;
    std::uint64_t stored_budget = 0;  // else the fixture's 500 MiB
  };
  constexpr std::uint64_t MiB = 1'048'576;
  const std::vector<Row> rows = {
      {"limits at their upper ends",
       limits_cmd(limits(200, 1000, 1000)),
       [](auto& c) {
         c.max_clip_bytes = 200 * MiB;
         c.history_limit = 1000;
         // Equal to the number kept, which is the highest value allowed for the number shown.
         c.display_limit = 1000;
       },
       {"limits 209715200 1000"}},
      {"limits at their lower ends",
       limits_cmd(limits(1, 1, 1)),
       [](auto& c) {
         c.max_clip_bytes = MiB;
         c.history_limit = 1;
         c.display_limit = 1;
       },
       {"limits 1048576 1"}},
      {"the smallest budget is 201 MiB",
       media_cmd(200, 1),
       [](auto& c) {
         // 201 * 1,048,576 = 210,763,776. A request for 200 MB passes the range check but is
         // stored as 201 MiB, and the loop is told the stored figure.
         c.media_budget_bytes = 210'763'776;
         c.media_max_age_days = 1;
       },
       {"media 210763776 86400000"}},
      {"the largest budget",
       media_cmd(1'000'000, 3650),
       [](auto& c) {
         c.media_budget_bytes = 1'048'576'000'000ULL;
         // 3650 days * 86,400,000 ms = 315,360,000,000 ms, and the budget is just as far beyond 32
         // bits, so both need 64-bit arithmetic all the way.
         c.media_max_age_days = 3650;
       },
       {"media 1048576000000 315360000000"}},
      {"text kept forever, mode local_only",
       retention_cmd(retention(0, 30, "local_only", 1)),
       [](auto& c) {
         // Forever is stored as 0 and also sent as 0, so the loop must read a zero age as no limit
         // and not as expire at once.
         c.text_retention_days = 0;
         c.media_max_age_days = 30;
         c.sensitive_ttl_minutes = 1;
         c.sensitive_mode = settings::SensitiveMode::LocalOnly;
         // This flag goes with the mode: false for local_only, true for off. Both are stored, so a
         // command that wrote only the mode would fail the comparison.
         c.skip_sensitive = false;
       },
       // The budget is the stored one (500 MiB), not one the command was given.
       {"media 524288000 2592000000", "retention 0 60000"},
       sync_loop::SensitiveMode::LocalOnly},
      {"retention at its upper ends, mode off",
       retention_cmd(retention(3650, 3650, "off", 1440)),
       [](auto& c) {
         c.text_retention_days = 3650;
         c.media_max_age_days = 3650;
         // 1440 minutes * 60,000 = 86,400,000 ms, the second number of the retention message; the
         // first is the text age.
         c.sensitive_ttl_minutes = 1440;
         c.sensitive_mode = settings::SensitiveMode::Off;
         c.skip_sensitive = true;
       },
       {"media 524288000 315360000000", "retention 315360000000 86400000"},
       sync_loop::SensitiveMode::Off},
      {"retention sends a stored budget below 201 MiB raised to it",
       retention_cmd(retention(1, 2, "sync", 3)),
       [](auto& c) {
         // `media_budget_bytes` is not edited here on purpose: store and file keep the 1,000
         // bytes, while the message carries 210,763,776. The minimum is applied to what is sent,
         // not written back.
         c.text_retention_days = 1;
         c.media_max_age_days = 2;
         c.sensitive_ttl_minutes = 3;
       },
       {"media 210763776 172800000", "retention 86400000 180000"},
       sync_loop::SensitiveMode::Sync,
       1'000},
      {"everything at once",
       all_cmd(all()),
       [](auto& c) {
         c.max_clip_bytes = 7 * MiB;
         c.history_limit = 50;
         c.display_limit = 5;
         // 300 MiB is above the minimum and passes unchanged, as 314,572,800 bytes.
         c.media_budget_bytes = 300 * MiB;
         c.media_max_age_days = 10;
         c.text_retention_days = 2;
         c.sensitive_mode = settings::SensitiveMode::LocalOnly;
         c.skip_sensitive = false;
         c.sensitive_ttl_minutes = 30;
         // No message in the list below carries the patterns. The loop sees them through the
         // settings the store publishes.
         c.ignore_patterns = {"secret-[0-9]+"};
       },
       {"limits 7340032 50", "media 314572800 864000000", "retention 172800000 1800000"},
       sync_loop::SensitiveMode::LocalOnly},
      {"everything, mode off and the smallest budget",
       all_cmd(all([](auto& a) {
         a.sensitive_mode = "off";
         a.media_budget_mb = 200;
         a.text_retention_days = 0;
       })),
       [](auto& c) {
         c.max_clip_bytes = 7 * MiB;
         c.history_limit = 50;
         c.display_limit = 5;
         // The combined command raises the 200 MB request to 201 MiB just as `set_media_bounds`
         // does.
         c.media_budget_bytes = 210'763'776;
         c.media_max_age_days = 10;
         c.text_retention_days = 0;
         c.sensitive_mode = settings::SensitiveMode::Off;
         c.skip_sensitive = true;
         c.sensitive_ttl_minutes = 30;
         c.ignore_patterns = {"secret-[0-9]+"};
       },
       {"limits 7340032 50", "media 210763776 864000000", "retention 0 1800000"},
       sync_loop::SensitiveMode::Off},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row succeeded and so changed both file and store; each row needs the starting
    // record back.
    SetUp();
    if (row.stored_budget != 0) {
      // The reader takes any value: an older or hand-edited file can hold less.
      state_->settings.update(
          [&](settings::AppConfig& c) { c.media_budget_bytes = row.stored_budget; });
      // The expected record is copied from `config_`, so it has to follow the change made in the
      // store.
      config_.media_budget_bytes = row.stored_budget;
    }
    // SetUp made a new sync service that has no sender yet, so the channel is connected again for
    // each row.
    run_loop();
    const auto result = row.call(*state_);
    ASSERT_TRUE(result) << result.error().message;
    settings::AppConfig want = config_;
    row.want(want);
    EXPECT_EQ(state_->settings.copy(), want);
    EXPECT_EQ(on_disk(), want);
    EXPECT_EQ(received(), row.sent);
    // Read from the loop's side, without a message for it: the mode must have reached the loop
    // through the published settings.
    EXPECT_EQ(state_->shared.sensitive_mode(), row.loop_mode);
  }
}

TEST_F(HistorySettings, PatternsAreTrimmedAndBlankOnesDropped) {
  const auto result =
      set_history_privacy_settings(state_->settings, state_->sync, all([](auto& a) {
                                     // Four entries go in and two come out: the empty and the
                                     // blank one are dropped, the third loses its outer blanks and
                                     // the fourth is kept as it is.
                                     a.ignore_patterns = {"", " \t ", "  ^tok-[0-9]+$ ", "pw:"};
                                   }));
  ASSERT_TRUE(result) << result.error().message;
  const std::vector<std::string> want = {"^tok-[0-9]+$", "pw:"};
  EXPECT_EQ(state_->settings.copy().ignore_patterns, want);
  EXPECT_EQ(on_disk().ignore_patterns, want);

  // The loop's list is the cleaned one, in order: the anchored pattern now matches a whole text.
  const auto loop = state_->shared.ignore_patterns();
  // Fatal, because the checks below index the list.
  ASSERT_EQ(loop.size(), 2u);
  // Each pattern is put in a list of its own, so a match can't come from the other one.
  EXPECT_TRUE(sync_loop::text_matches_ignore("tok-42", {loop[0]}));
  EXPECT_FALSE(sync_loop::text_matches_ignore("my tok-42", {loop[0]}));
  // This pattern has no anchors, so it is found inside a longer text.
  EXPECT_TRUE(sync_loop::text_matches_ignore("the pw: hunter2", {loop[1]}));

  // An empty list empties the loop's.
  ASSERT_TRUE(set_history_privacy_settings(state_->settings, state_->sync,
                                           all([](auto& a) { a.ignore_patterns = {}; })));
  EXPECT_TRUE(state_->settings.copy().ignore_patterns.empty());
  EXPECT_TRUE(state_->shared.ignore_patterns().empty());
}

TEST_F(HistorySettings, EveryCommandSavesWhileSyncIsStopped) {
  const std::vector<std::pair<const char*, Command>> rows = {
      {"set_limits", limits_cmd(limits(9, 90, 9))},
      {"set_media_bounds", media_cmd(900, 90)},
      {"set_retention", retention_cmd(retention(90, 90, "local_only", 90))},
      {"set_history_privacy_settings", all_cmd(all())},
  };
  for (const auto& [name, call] : rows) {
    SCOPED_TRACE(name);
    SetUp();
    // Confirms the premise: without a call to `run_loop` the service has no sender, and the
    // command must still save.
    ASSERT_FALSE(state_->sync.control());
    const auto result = call(*state_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_NE(read_file(file_), file_before_);
    EXPECT_EQ(on_disk(), state_->settings.copy());
    // Together with the check above, this rules out that file and memory agree only because
    // neither changed. The values in the table differ from the fixture's for that reason.
    EXPECT_NE(state_->settings.copy(), config_);
    EXPECT_EQ(received(), std::vector<std::string>{});
  }
}

TEST_F(HistorySettings, AFailedSaveLeavesFileAndMemoryAsTheyWereAndTellsNoOne) {
  // The names also serve as the expected error context. A failed save names the command,
  // "set_limits", where a refused value in the same command says "save_settings".
  const std::vector<std::pair<const char*, Command>> rows = {
      {"set_limits", limits_cmd(limits(9, 90, 9))},
      {"set_media_bounds", media_cmd(900, 90)},
      {"set_retention", retention_cmd(retention(90, 90, "local_only", 90))},
      {"set_history_privacy_settings", all_cmd(all())},
  };
  // Every step before the rename; after it the new file is in place whatever the flush says.
  for (int step = 1; step < tolvarine_core::base::kAtomicWriteSteps; ++step) {
    for (const auto& [name, call] : rows) {
      SCOPED_TRACE(std::string(name) + " failing at step " + std::to_string(step));
      SetUp();
      // The loop is connected so that an empty channel shows the message was held back, not that
      // there was no one to send to.
      run_loop();
      // Set after SetUp, whose own save must succeed, and on this row's store only; the next SetUp
      // replaces that store.
      state_->settings.set_faults(WriteFaults{step});
      const auto result = call(*state_);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().context, name);
      EXPECT_FALSE(result.error().message.empty());
      expect_untouched();
    }
  }
}

TEST_F(HistorySettings, OnlyRetentionAndTheCombinedCommandWriteALogLine) {
  // Created in the test body, after SetUp has run, so it captures the commands' lines and not
  // those of the fixture.
  tolvarine_test::LogCapture log;
  ASSERT_TRUE(set_limits(state_->settings, state_->sync, limits(9, 90, 9)));
  ASSERT_TRUE(set_media_bounds(state_->settings, state_->sync, {900, 90}));
  EXPECT_EQ(log.text(), "");
  ASSERT_TRUE(set_retention(state_->settings, state_->sync, retention(0, 90, "local_only", 15)));
  // Counted, not just found, so a line written twice fails. The values appear in the units of the
  // request, days and minutes, with 0 for text kept forever.
  EXPECT_EQ(log.count("retention: text_days=0 media_days=90 sensitive_mode=local_only ttl_min=15"),
            1u);
  ASSERT_TRUE(set_history_privacy_settings(state_->settings, state_->sync, all()));
  EXPECT_EQ(log.count("history and privacy settings updated"), 1u);
  // A refusal logs nothing here: the router records command errors where it answers.
  const auto before = log.text();
  ASSERT_FALSE(set_retention(state_->settings, state_->sync, retention(0, 90, "Off", 15)));
  EXPECT_EQ(log.text(), before);
}

}  // namespace
}  // namespace tolvarine_desktop::clip_history
