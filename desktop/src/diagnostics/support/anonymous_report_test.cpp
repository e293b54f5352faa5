/*
 * Pins down the classifiers and the exact wording of the anonymous report. The first three tests
 * feed boundary and precedence cases straight to the pure functions; the last two render hand-made
 * snapshots and read the text back through `lines_of` and `values_of`. No application state, real
 * clock or keychain is involved, so `support_snapshot` itself is not exercised here. Each table
 * labels its cases with SCOPED_TRACE, so a failure names the row it came from.
 */
#include "diagnostics/support/anonymous_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolvarine_desktop::diagnostics {
namespace {

// A fixed present, passed in as an argument so that the boundaries do not depend on when the test
// runs. It is far larger than the offsets subtracted from it, so those unsigned subtractions
// cannot wrap.
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(AnonymousReport, IssueClassIsTheFirstFamilyOfWordsTheErrorHolds) {
  struct Case {
    const char* what;
    bool sync_ok;
    std::optional<std::string> error;
    IssueClass want;
  };
  // None is reached in two ways, by having no error and by a successful sync that overrides one.
  // An empty error text is not the same as no error: it is present, matches no word and ends up as
  // OtherSyncProblem. The mixed-case samples depend on the text being lowered before the search.
  const Case cases[] = {
      {"no error", false, std::nullopt, IssueClass::None},
      {"an error while the last sync succeeded", true, "Permission denied", IssueClass::None},
      {"permission in any case", false, "open: PERMISSION Denied (os error 13)",
       IssueClass::StoragePermission},
      {"access denied", false, "Access Denied by server", IssueClass::StoragePermission},
      {"401", false, "webdav: http 401", IssueClass::Authentication},
      {"unauthorized", false, "Unauthorized", IssueClass::Authentication},
      {"not found", false, "sync folder not found", IssueClass::StorageMissing},
      {"no such file", false, "No such file or directory", IssueClass::StorageMissing},
      {"connection refused", false, "tcp connect: Connection refused",
       IssueClass::StorageUnreachable},
      {"dns", false, "DNS lookup failed", IssueClass::StorageUnreachable},
      {"timed out", false, "request timed out", IssueClass::StorageUnreachable},
      {"corrupt", false, "clip file is corrupt", IssueClass::SetupProblem},
      {"decrypt", false, "could not decrypt", IssueClass::SetupProblem},
      {"none of the words", false, "something odd happened", IssueClass::OtherSyncProblem},
      {"empty text", false, "", IssueClass::OtherSyncProblem},
      // The families are looked at in their order, not by where a word stands in the text.
      {"missing before unreachable", false, "timeout: vault file missing",
       IssueClass::StorageMissing},
      {"permission before everything", false, "vault 403 permission",
       IssueClass::StoragePermission},
      {"missing before setup", false, "vault not found", IssueClass::StorageMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(issue_class(c.sync_ok, c.error), c.want);
  }
}

TEST(AnonymousReport, LastSyncAgeBoundaries) {
  struct Case {
    std::uint64_t last_sync_ms;
    SyncAge want;
  };
  // Each limit is tested as a pair one millisecond apart: an age of 300'000 is still Recent, while
  // 300'001 is WithinHour. Only an exact 0 means Never; a timestamp of 1 is a real, very old sync
  // and gives OverDay.
  const Case cases[] = {
      {0, SyncAge::Never},
      {kNow, SyncAge::Recent},
      {kNow + 60'000, SyncAge::Recent},  // a clock set back reads as no age
      {kNow - 300'000, SyncAge::Recent},
      {kNow - 300'001, SyncAge::WithinHour},
      {kNow - 3'600'000, SyncAge::WithinHour},
      {kNow - 3'600'001, SyncAge::WithinDay},
      {kNow - 86'400'000, SyncAge::WithinDay},
      {kNow - 86'400'001, SyncAge::OverDay},
      {1, SyncAge::OverDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_sync_ms);
    EXPECT_EQ(last_sync_age(c.last_sync_ms, kNow), c.want);
  }
}

TEST(AnonymousReport, SyncMethodFallsBackOnTheWebdavAddress) {
  struct Case {
    const char* mode;
    const char* webdav;
    SupportMethod want;
  };
  // The two rows with an empty mode are the only ones where the address decides. The others pair a
  // set mode with an address, or the lack of one, that would suggest a different answer, to show
  // that the mode wins.
  const Case cases[] = {
      {"", "https://dav.example.org/", SupportMethod::Webdav},
      {"", "", SupportMethod::SharedFolder},
      {"webdav", "", SupportMethod::Webdav},
      {"folder", "https://dav.example.org/", SupportMethod::SharedFolder},
      {"lan_only", "https://dav.example.org/", SupportMethod::LocalNetwork},
      {"something newer", "", SupportMethod::LocalNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.webdav);
    EXPECT_EQ(support_method(c.mode, c.webdav), c.want);
  }
}

// `getline` drops the line feeds and yields no extra empty entry after the last one, so fifteen
// terminated lines give fifteen entries. It would give the same result if the final line feed were
// absent, which is why that is checked separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "key: value" lines by key; the first and last lines have no key of this form.
std::map<std::string, std::string> values_of(const std::string& text) {
  std::map<std::string, std::string> out;
  const auto lines = lines_of(text);
  // Written as `i + 1 < size` because `size - 1` would wrap to a huge number for an empty text.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // Splits at the first ": ", so "platform: linux" gives the key "platform" and the value
    // "linux". The lines in between must all contain that separator.
    const auto colon = lines[i].find(": ");
    out[lines[i].substr(0, colon)] = lines[i].substr(colon + 2);
  }
  return out;
}

// Compares the whole text, so a changed word, a new line or a different order fails here. `paused`
// and `issue` keep their defaults, which gives "running" and "none". The version is written out
// and has to change together with `kAppVersion`.
TEST(AnonymousReport, IsFifteenFixedLinesWithoutUserData) {
  SupportSnapshot s;
  s.engine_running = true;
  s.clipboard_available = true;
  s.keychain_healthy = true;
  s.sync_ok = true;
  s.lan_running = true;
  s.peers_online = true;
  s.auto_update = true;
  s.method = SupportMethod::Webdav;
  s.last_sync = SyncAge::Recent;
  const std::string report = build_support_report(s);
  // Stops the test before `back()`, which must not be called on an empty string.
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '\n');
  EXPECT_EQ(lines_of(report),
            (std::vector<std::string>{
                "Tolvarine anonymous support report",
                "report_schema: 1",
                "app_version: 0.21.40",
                "platform: linux",
                "app_state: running",
                "clipboard_access: available",
                "secure_storage: available",
                "sync_method: webdav",
                "sync_storage: ok",
                "last_successful_sync: recent",
                "lan_service: on",
                "other_devices_online: yes",
                "automatic_updates: on",
                "issue_class: none",
                "privacy: no clip contents, filenames, paths, URLs, names, email addresses, IP "
                "addresses, device identifiers, keys, tokens, or raw logs are included.",
            }));
}

// Covers the words the full-text test above does not reach. Each case lists just the keys it cares
// about, and the rest of the report may hold anything.
TEST(AnonymousReport, EachValueBecomesItsWord) {
  struct Case {
    const char* what;
    SupportSnapshot snapshot;
    std::map<std::string, std::string> want;
  };
  // Starts from a default snapshot, where every flag is false and nothing has synced, so a case
  // states only what differs from that.
  const auto with = [](auto change) {
    SupportSnapshot s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"a stopped engine is stopped even when paused",
       with([](SupportSnapshot& s) { s.paused = true; }),
       {{"app_state", "stopped"}}},
      {"a running engine that is paused",
       with([](SupportSnapshot& s) {
         // Both flags are needed: with `paused` alone the state would read "stopped", as the case
         // before shows.
         s.engine_running = true;
         s.paused = true;
       }),
       {{"app_state", "paused"}}},
      {"the mesh runs with no one online",
       with([](SupportSnapshot& s) { s.lan_running = true; }),
       {{"lan_service", "on"}, {"other_devices_online", "no"}}},
      {"never synced, no error: still checking",
       with([](SupportSnapshot&) {}),
       {{"sync_storage", "checking"},
        {"last_successful_sync", "never"},
        {"issue_class", "none"},
        {"sync_method", "local_network"},
        {"clipboard_access", "unavailable"},
        {"secure_storage", "unavailable"},
        {"lan_service", "off"},
        {"automatic_updates", "off"}}},
      {"synced once, failing now without an error text",
       with([](SupportSnapshot& s) { s.last_sync = SyncAge::OverDay; }),
       {{"sync_storage", "problem"}, {"last_successful_sync", "over_one_day"}}},
      {"never synced and an error",
       with([](SupportSnapshot& s) { s.issue = IssueClass::StorageMissing; }),
       {{"sync_storage", "problem"}, {"issue_class", "storage_missing"}}},
      {"a shared folder within the day",
       with([](SupportSnapshot& s) {
         // An earlier success and a present error can stand together, since the age and the issue
         // are independent fields of the snapshot.
         s.method = SupportMethod::SharedFolder;
         s.last_sync = SyncAge::WithinDay;
         s.issue = IssueClass::StoragePermission;
       }),
       {{"sync_method", "shared_folder"},
        {"last_successful_sync", "within_one_day"},
        {"issue_class", "storage_permission"}}},
      {"within the hour, each remaining issue word",
       with([](SupportSnapshot& s) {
         s.last_sync = SyncAge::WithinHour;
         s.issue = IssueClass::Authentication;
       }),
       {{"last_successful_sync", "within_one_hour"}, {"issue_class", "authentication"}}},
      {"unreachable",
       with([](SupportSnapshot& s) { s.issue = IssueClass::StorageUnreachable; }),
       {{"issue_class", "storage_unreachable"}}},
      {"setup",
       with([](SupportSnapshot& s) { s.issue = IssueClass::SetupProblem; }),
       {{"issue_class", "setup_problem"}}},
      {"other",
       with([](SupportSnapshot& s) { s.issue = IssueClass::OtherSyncProblem; }),
       {{"issue_class", "other_sync_problem"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = build_support_report(c.snapshot);
    // The number of lines must not depend on the values, so it is checked for every snapshot.
    EXPECT_EQ(lines_of(report).size(), 15u);
    const auto values = values_of(report);
    for (const auto& [key, value] : c.want) {
      // Ends the test with the missing key's name; otherwise `at` on the next line would throw.
      ASSERT_TRUE(values.count(key)) << key;
      EXPECT_EQ(values.at(key), value) << key;
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
