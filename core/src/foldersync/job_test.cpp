/*
 * Checks the JSON form of jobs and run summaries, and the rule for keeping a snapshot, without
 * needing the named folders to exist. Many inputs are made from `kConfig`, wrapped by `spec_text`
 * and altered by text replacement, so that a refused spec differs from a valid one in a single
 * point. Whole strings are compared where key order or the reported place matters, and fragments
 * where only the wording does.
 */
#include "foldersync/job.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"

namespace tolvarine_core::foldersync {
namespace {

// Holds the eight required keys and none of the three optional ones, so specs built on it also
// exercise the defaults.
constexpr std::string_view kConfig =
    R"({"name":"Photos","enabled":true,"source":"/a","destination":"/b","mode":"mirror",)"
    R"("exclude":["*.tmp"],"stable_seconds":5,"allow_deletes":false})";

// `rest` lands between the config and the closing brace, so it must bring its own leading comma.
// The default supplies the `trigger` that every spec needs.
std::string spec_text(std::string_view config, std::string_view rest = R"(,"trigger":"daily")") {
  return std::string(R"({"config":)") + std::string(config) + std::string(rest) + "}";
}

TEST(FolderSyncJob, WritesEveryKeyInOrderAndReadsItBack) {
  JobSpec spec;
  spec.config.name = " Photos ";
  // The values set here differ from the struct's defaults, so a member lost in writing or reading
  // breaks the final comparison.
  spec.config.enabled = true;
  spec.config.source = "/home/u/Pictures";
  spec.config.destination = "/mnt/backup";
  spec.config.mode = SyncMode::TwoWay;
  spec.config.exclude = {"*.tmp", "build"};
  spec.config.stable_seconds = 30;
  spec.config.conflicts = ConflictBehavior::NewestWins;
  spec.config.allow_large_deletes = true;
  spec.trigger = "on_change";
  spec.custom_minutes = 7;

  auto text = write_job_spec(spec);
  ASSERT_TRUE(text) << text.error();
  // Compared as one string because the key order is part of the form; the unset archive folder
  // must still appear, as null.
  EXPECT_EQ(*text, R"({"config":{"name":" Photos ","enabled":true,"source":"/home/u/Pictures",)"
                   R"("destination":"/mnt/backup","mode":"two_way","exclude":["*.tmp","build"],)"
                   R"("stable_seconds":30,"allow_deletes":false,"archive_folder":null,)"
                   R"("conflicts":"newest_wins","allow_large_deletes":true},"trigger":"on_change",)"
                   R"("custom_minutes":7})");
  auto back = read_job_spec(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, spec);

  // Filled by position, so reordering the members of `RunSummary` would change what these numbers
  // mean. The start time does not fit in 32 bits and would expose a narrowing.
  RunSummary run{"Photos", 1700000000123, 4, 1, 2, 4096, ""};
  auto run_json = to_json(run);
  ASSERT_TRUE(run_json);
  EXPECT_EQ(run_json->dump(),
            R"({"job":"Photos","started_ms":1700000000123,"applied":4,"skipped":1,)"
            R"("renamed":2,"resumed_bytes":4096,"error":""})");
}

TEST(FolderSyncJob, DefaultsAndIgnoredKeys) {
  auto spec = read_job_spec(spec_text(kConfig, R"(,"trigger":"weird","extra":[1,{"x":2}])"));
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->config.conflicts, ConflictBehavior::KeepBoth);
  EXPECT_FALSE(spec->config.archive_folder);
  EXPECT_FALSE(spec->config.allow_large_deletes);
  EXPECT_EQ(spec->custom_minutes, 0u);
  EXPECT_EQ(spec->trigger, "weird");
  auto again = write_job_spec(*spec);
  ASSERT_TRUE(again);
  // Ignored keys are not carried along: reading a spec and writing it again drops them.
  EXPECT_EQ(again->find("extra"), std::string::npos);

  std::string with_null(kConfig);
  // `size() - 1` is the place just before the config's closing brace. The 1.5 passes because the
  // parse allows fractions and no typed reader looks at an unknown key; under `stable_seconds` the
  // same number is refused.
  with_null.insert(with_null.size() - 1, R"(,"archive_folder":null,"future_key":1.5)");
  auto read_null = read_job_spec(spec_text(with_null));
  ASSERT_TRUE(read_null) << read_null.error();
  EXPECT_FALSE(read_null->config.archive_folder);
}

TEST(FolderSyncJob, RefusesWithTheReadersWords) {
  struct Case {
    std::string text;
    std::string message;
  };
  auto config_with = [](std::string_view from, std::string_view to) {
    std::string c(kConfig);
    // `from` must occur in `kConfig`. Otherwise `find` gives `npos` and `replace` throws
    // `std::out_of_range`, so a case that no longer fits the text cannot pass unnoticed.
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  const Case cases[] = {
      {spec_text(config_with(R"("mode":"mirror")", R"("mode":"Mirror")")),
       "unknown variant `Mirror`, expected one of `copy`, `mirror`, `move`, `two_way`"},
      {spec_text(config_with(R"("enabled":true,)", "")), "missing field `enabled`"},
      {spec_text(config_with(R"("stable_seconds":5)", R"("stable_seconds":-1)")),
       "invalid value: integer `-1`, expected u64"},
      {spec_text(config_with(R"("stable_seconds":5)", R"("stable_seconds":1.5)")),
       "invalid type: floating point `1.5`, expected u64"},
      {spec_text(config_with(R"("stable_seconds":5)", R"("stable_seconds":"5")")),
       "invalid type: string \"5\", expected u64"},
      {spec_text(
           config_with(R"("allow_deletes":false)", R"("allow_deletes":false,"conflicts":null)")),
       "invalid type: null, expected variant identifier"},
      {spec_text(config_with(R"("enabled":true)", R"("enabled":true,"enabled":false)")),
       "duplicate field `enabled`"},
      {spec_text(kConfig, ""), "missing field `trigger`"},
      {R"({"trigger":"daily"})", "missing field `config`"},
      {spec_text(kConfig) + " x", "at line 1"},
      {"[]", "invalid type: sequence, expected struct JobSpec"},
      {spec_text("3"), "invalid type: integer `3`, expected struct JobConfig"},
      {spec_text(config_with(R"("exclude":["*.tmp"])", R"("exclude":[1])")),
       "invalid type: integer `1`, expected a string"},
      {spec_text(config_with(R"("source":"/a")", R"("source":"/a\u0000/etc")")),
       "invalid value: a path with a NUL character, expected path string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_job_spec(c.text);
    ASSERT_FALSE(r);
    // Spelled with `error::` because the local struct `Case` hides the error enum's name.
    EXPECT_EQ(r.error().code(), error::Case::Json);
    // Looks for a fragment, as the message may go on with a line and column; the exact places are
    // checked in the next test.
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
  }
}

TEST(FolderSyncJob, MissingKeysAreNamedInFieldOrderWithTheirPlace) {
  // Neither "enabled" nor "mode": the first in field order is the one reported.
  const std::string text =
      "{\"config\":{\"name\":\"x\",\"source\":\"/a\",\"destination\":\"/b\",\n"
      "\"exclude\":[],\"stable_seconds\":0,\"allow_deletes\":true},\"trigger\":\"\"}";
  auto r = read_job_spec(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `enabled` at line 2 column 53");

  const std::string bad_type = "{\"trigger\": 5,\n \"config\": {}}";
  auto t = read_job_spec(bad_type);
  ASSERT_FALSE(t);
  // The place is the end of the key, not the value: `{"trigger"` is ten characters long. The empty
  // config goes unreported because keys are read in text order and `trigger` fails first.
  EXPECT_EQ(t.error().text(), "invalid type: integer `5`, expected a string at line 1 column 10");
  // Inside the config object, the place is that of its own key.
  const std::string nested =
      "{\"trigger\":\"\",\"config\":\n  {\"name\":\"x\",\n   \"enabled\":1}}";
  auto n = read_job_spec(nested);
  ASSERT_FALSE(n);
  // Three spaces and the nine characters of `"enabled"` with its quotes make column 12. The line
  // is counted in the whole text, although the config's positions come from a parse that starts at
  // its own brace.
  EXPECT_EQ(n.error().text(), "invalid type: integer `1`, expected a boolean at line 3 column 12");

  // From a command's argument there is no text to point into.
  auto value = base::parse_strict(R"({"config":{"name":"x"},"trigger":"daily"})");
  ASSERT_TRUE(value);
  auto from_arg = job_spec_from_json(*value);
  ASSERT_FALSE(from_arg);
  // Equality, not a search, so that a stray line and column at the end would fail the test.
  EXPECT_EQ(from_arg.error().text(), "missing field `enabled`");
}

TEST(FolderSyncJob, SnapshotSurvivesOnlyEditsThatKeepItsMeaning) {
  JobConfig before;
  before.source = "/a";
  before.destination = "/b";
  before.mode = SyncMode::TwoWay;
  struct Case {
    const char* what;
    void (*edit)(JobConfig&);
    bool keeps;
  };
  const Case cases[] = {
      {"schedule-free edit", [](JobConfig& c) { c.exclude = {"*.tmp"}; }, true},
      {"enabled flag", [](JobConfig& c) { c.enabled = !c.enabled; }, true},
      {"new source", [](JobConfig& c) { c.source = "/elsewhere"; }, false},
      {"new destination", [](JobConfig& c) { c.destination = "/mnt/empty"; }, false},
      {"new mode", [](JobConfig& c) { c.mode = SyncMode::Mirror; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one edit from showing up in the next.
    JobConfig after = before;
    c.edit(after);
    EXPECT_EQ(keeps_snapshot(before, after), c.keeps);
  }
}

}  // namespace
}  // namespace tolvarine_core::foldersync
