// Ignore patterns and the sensitive-clip mode on a real device: saved to config.json, then in
// force for the next text the running loop sees on the X clipboard; refusals that leave the
// file byte for byte, the settings and the loop as they were; and what a restart builds from a
// saved file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clip_sync/capture_filters.hpp"
#include "clip_sync/loop_commands_itest_support.hpp"

namespace tolvarine_desktop::clip_sync {
namespace {

using tolvarine_core::Result;
using tolvarine_core::base::Json;

class CaptureFilters : public itest::DeviceTest {
 protected:
  // Copies `text` and waits for the loop to capture it (true) or skip it for a pattern (false).
  bool captured(const std::string& text) {
    const std::size_t rows_before = rows().size();
    const std::size_t skips = log_.count("skipped clip matching an ignore pattern");
    copy(text);
    bool made = false;
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          made = rows().size() > rows_before;
          return made || log_.count("skipped clip matching an ignore pattern") > skips;
        },
        std::chrono::seconds(15)))
        << "the loop neither captured nor skipped " << text;
    return made;
  }
  std::vector<std::string> saved_patterns() {
    return config_json()["ignore_patterns"].get<std::vector<std::string>>();
  }
};

TEST_F(CaptureFilters, PatternsAreSavedThenApplyToTheNextCopy) {
  start();
  struct Case {
    const char* what;
    std::vector<std::string> given;
    std::vector<std::string> saved;
    const char* copied;
    bool captured;
  };
  const Case cases[] = {
      {"trimmed, blanks dropped",
       {"  ^tok-[0-9]+$ ", "", " \t "},
       {"^tok-[0-9]+$"},
       "tok-42",
       false},
      {"anchored at both ends: whole texts only",
       {"^tok-[0-9]+$"},
       {"^tok-[0-9]+$"},
       "my tok-43",
       true},
      {"a search anywhere in the text",
       {"pw:\\s*\\S+", "^never$"},
       {"pw:\\s*\\S+", "^never$"},
       "login: bob pw: hunter2",
       false},
      {"case counts", {"Secret"}, {"Secret"}, "a secret note", true},
      {"unless the pattern says", {"(?i)Secret"}, {"(?i)Secret"}, "another secret note", false},
      {"an empty list", {}, {}, "tok-44", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line =
        "ignore patterns updated (" + std::to_string(c.saved.size()) + " active)";
    const std::size_t lines = log_.count(line);
    auto r = set_ignore_patterns(state().config, c.given);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(saved_patterns(), c.saved);
    EXPECT_EQ(state().config.copy().ignore_patterns, c.saved);
    EXPECT_EQ(state().shared->ignore_patterns().size(), c.saved.size());
    EXPECT_EQ(log_.count(line), lines + 1);
    EXPECT_EQ(captured(c.copied), c.captured);
  }
}

// A refused list leaves config.json byte for byte, the settings and the loop's patterns as they
// were. The user is told which pattern failed; the log and the recent errors never quote it.
TEST_F(CaptureFilters, ARefusedListChangesNothingAndKeepsThePatternOutOfTheLog) {
  start();
  ASSERT_TRUE(set_ignore_patterns(state().config, {"^keep-out$"}));
  struct Case {
    const char* what;
    std::vector<std::string> given;
    tolvarine_core::base::WriteFaults faults;
    std::string context;
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      {"one bad entry among good ones",
       {"^a$", "(hunter2", "^b$"},
       {},
       "command",
       "Invalid pattern \"(hunter2\": missing ): (hunter2",
       "Invalid pattern (entry 2): missing )"},
      {"its place counts the blank entries the user gave",
       {" ", "", "  x{1001}hunter2 "},
       {},
       "command",
       "Invalid pattern \"x{1001}hunter2\": invalid repetition size: {1001}",
       "Invalid pattern (entry 3): invalid repetition size"},
      {"not RE2 syntax",
       {"(?<=hunter2)"},
       {},
       "command",
       "Invalid pattern \"(?<=hunter2)\": invalid perl operator: (?<",
       "Invalid pattern (entry 1): invalid perl operator"},
      {"the save fails",
       {"^new$"},
       tolvarine_core::base::WriteFaults{1},
       "set_ignore_patterns",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = config_bytes();
    const std::size_t updates = log_.count("ignore patterns updated");
    state().set_config_faults(c.faults);
    auto r = set_ignore_patterns(state().config, c.given);
    state().set_config_faults({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, c.context);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().detail, c.detail);
      EXPECT_EQ(r.error().kind, tolvarine_core::ErrorKind::Internal);
      EXPECT_FALSE(r.error().retryable);
    }
    EXPECT_EQ(config_bytes(), before);
    EXPECT_EQ(state().config.copy().ignore_patterns, std::vector<std::string>{"^keep-out$"});
    EXPECT_EQ(state().shared->ignore_patterns().size(), 1u);
    EXPECT_EQ(log_.count("ignore patterns updated"), updates);
    // Where the command's answer is recorded.
    command::record(state().recent_errors, r.error());
  }
  EXPECT_EQ(log_.count("hunter2"), 0u);
  for (const auto& e : state().recent_errors.entries()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
  }
  EXPECT_EQ(log_.count("error: command: Invalid pattern (entry 2): missing )"), 1u);
  // The loop still refuses what the old list refused.
  EXPECT_FALSE(captured("keep-out"));
}

// A hand-edited file with a bad pattern: the good ones still apply when sync starts.
TEST_F(CaptureFilters, ASavedBadPatternCostsOnlyItselfAtStart) {
  ASSERT_TRUE(state().config.commit([](settings::AppConfig& c) -> Result<void> {
    c.ignore_patterns = {"(unclosed", "^secret "};
    return {};
  }));
  start();
  EXPECT_EQ(state().shared->ignore_patterns().size(), 1u);
  EXPECT_FALSE(captured("secret one"));
  EXPECT_TRUE(captured("not so secret"));
}

TEST_F(CaptureFilters, SkipSensitiveSavesTheModeAndTellsTheLoop) {
  start();
  struct Case {
    bool enabled;
    const char* mode;
    sync_loop::SensitiveMode loop;
  };
  const Case cases[] = {
      {false, "sync", sync_loop::SensitiveMode::Sync},
      {true, "off", sync_loop::SensitiveMode::Off},
      {false, "sync", sync_loop::SensitiveMode::Sync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string line = std::string("skip_sensitive = ") + (c.enabled ? "true" : "false");
    const std::size_t lines = log_.count(line);
    ASSERT_TRUE(set_skip_sensitive(state().config, c.enabled));
    const Json saved = config_json();
    EXPECT_EQ(saved["sensitive_mode"], c.mode);
    EXPECT_EQ(saved["skip_sensitive"], c.enabled);
    EXPECT_EQ(state().shared->sensitive_mode(), c.loop);
    EXPECT_EQ(log_.count(line), lines + 1);
  }

  // A failed save: the save's own text, and nothing changes anywhere.
  const std::string before = config_bytes();
  state().set_config_faults(tolvarine_core::base::WriteFaults{1});
  auto r = set_skip_sensitive(state().config, true);
  state().set_config_faults({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "command");
  EXPECT_EQ(r.error().kind, tolvarine_core::ErrorKind::Internal);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(config_bytes(), before);
  EXPECT_EQ(state().config.copy().sensitive_mode, settings::SensitiveMode::Sync);
  EXPECT_EQ(state().shared->sensitive_mode(), sync_loop::SensitiveMode::Sync);
  EXPECT_EQ(log_.count("skip_sensitive = true"), 1u);
}

// A file from before the mode existed: the older flag alone decides at the next start.
TEST_F(CaptureFilters, WithoutASavedModeTheOlderFlagDecidesAtStart) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    ASSERT_TRUE(state().config.commit([&](settings::AppConfig& c) -> Result<void> {
      c.sensitive_mode.reset();
      c.skip_sensitive = skip;
      return {};
    }));
    EXPECT_TRUE(config_json()["sensitive_mode"].is_null());
    start();
    EXPECT_EQ(state().shared->sensitive_mode(),
              skip ? sync_loop::SensitiveMode::Off : sync_loop::SensitiveMode::Sync);
    state().sync.stop();
  }
}

}  // namespace
}  // namespace tolvarine_desktop::clip_sync
