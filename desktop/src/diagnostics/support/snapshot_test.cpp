/*
 * Checks the parts of the diagnostics that need no running application: reading the system's name,
 * choosing the last seen peer, writing the snapshot as JSON and opening the log folder. The first
 * two are tables of cases against plain functions. The two JSON tests share one sample and one
 * list of keys, so a new field has to be added to that list in its place. The log folder tests use
 * a temporary home and an application double that records what it was asked to open.
 */
#include "diagnostics/support/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "diagnostics/support/commands.hpp"
#include "mesh/mesh_state.hpp"
#include "shell/shell_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;
using tolvarine_core::mesh::PeerView;

// A missing, unreadable or empty name falls back to "linux", and the architecture is added in
// every case, so the result is never blank.
TEST(OsVersion, NamesThePrettyNameOrFallsBackToLinux) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no such file
    std::string want;
  };
  // The value is trimmed before its quotes are removed: the Fedora line has blanks and a carriage
  // return outside the quotes. An empty value does not end the search, so the Alpine case takes
  // its second line.
  const Case cases[] = {
      {"no file", std::nullopt, "linux x86_64"},
      {"no PRETTY_NAME line", "NAME=\"Debian GNU/Linux\"\nID=debian\n", "linux x86_64"},
      {"a quoted name", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm) x86_64"},
      {"an unquoted name, no final line feed", "PRETTY_NAME=Arch Linux", "Arch Linux x86_64"},
      {"white space and CR LF around the quotes", "ID=x\r\nPRETTY_NAME=  \"Fedora Linux 40\" \r\n",
       "Fedora Linux 40 x86_64"},
      {"an empty first value is passed over", "PRETTY_NAME=\"\"\nPRETTY_NAME=Alpine Linux v3.20\n",
       "Alpine Linux v3.20 x86_64"},
      {"only empty values", "PRETTY_NAME=\nPRETTY_NAME=\"\"\n", "linux x86_64"},
      {"the key must start the line", " PRETTY_NAME=Indented\n#PRETTY_NAME=Commented\n",
       "linux x86_64"},
      {"not text", "PRETTY_NAME=Bad \xff\xfe name\n", "linux x86_64"},
  };
  tolvarine_test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own file name. The "no file" case writes nothing, and no earlier case can
    // have left a file in its place.
    const fs::path file = dir / ("os-release-" + std::to_string(n++));
    if (c.file) tolvarine_test::write_file(file, *c.file);
    EXPECT_EQ(os_version(file), c.want);
  }
}

TEST(OsVersion, ReadsThisMachinesFileThroughItsLink) {
  // /etc/os-release is usually a link into /usr/lib; whatever this machine has, it is named.
  std::error_code ec;
  // The form with an error code reports a failed lookup as false instead of throwing, so such a
  // machine skips the test.
  if (!fs::exists("/etc/os-release", ec)) GTEST_SKIP() << "no /etc/os-release here";
  const std::string got = os_version();
  EXPECT_TRUE(got.ends_with(" x86_64")) << got;
  // The plain fallback would pass the suffix check above, so it is ruled out on its own.
  EXPECT_NE(got, "linux x86_64");
}

// Without seen_secs the peer has no last-seen time, which is different from 0 seconds ago.
PeerView peer(std::string name, std::optional<std::uint64_t> seen_secs, bool online = false) {
  PeerView p;
  // The id is built before the name is moved away on the next line; the other order would read a
  // moved-from string.
  p.device_id = "id-" + name;
  p.name = std::move(name);
  p.online = online;
  p.last_seen_secs = seen_secs;
  return p;
}

// Fewer seconds means more recent, and being online counts as zero seconds even when no time is
// stored.
TEST(DiagnosticsSnapshot, TheLastLanPeerIsTheOneSeenMostRecently) {
  struct Case {
    const char* what;
    std::vector<PeerView> view;
    std::optional<std::string> want;
  };
  // Ties matter because a later row must be strictly newer to win: with 7 and 7 the first stays.
  // In the online case the peer without a time beats one seen 1 s ago.
  const Case cases[] = {
      {"no peers", {}, std::nullopt},
      {"none says when it was seen",
       {peer("a", std::nullopt), peer("b", std::nullopt)},
       std::nullopt},
      {"30 s and 5 s ago", {peer("thirty", 30), peer("five", 5)}, "five"},
      {"a tie keeps the earlier row", {peer("first", 7), peer("second", 7)}, "first"},
      {"rows without a time are passed over",
       {peer("never seen", std::nullopt), peer("old", 900)},
       "old"},
      {"an online peer is the one seen now",
       {peer("old", 900), peer("online", std::nullopt, true), peer("recent", 1)},
       "online"},
      {"two online peers keep the earlier row",
       {peer("first", std::nullopt, true), peer("second", std::nullopt, true)},
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(last_lan_peer(c.view), c.want);
  }
}

// Puts one row in each nested list, so the JSON tests see every row type, and leaves the pending
// email unset to show how an absent value is written.
DiagnosticsInfo sample() {
  DiagnosticsInfo d;
  d.app_version = "0.21.40";
  d.account_email = "me@example.org";
  d.peers.push_back({"dev-1", "Kitchen", true, true, "yes", {"192.168.1.20:41952"}});
  d.recent_errors.push_back({1'700'000'000'000, "sync", "boom"});
  d.reliability.push_back({"push_sent", 3});
  d.send_log = {"5 send done via lan"};
  return d;
}

// This is the order of the command's answer. The value form is checked against a sorted copy of
// the same list, so both tests follow a change made here.
const std::vector<std::string> kKeysInOrder = {
    "appVersion",
    "osVersion",
    "keychainOk",
    "keychainDetail",
    "keyProtection",
    "keyProtectionDetail",
    "keyProtectionHardware",
    "keyProtectionRows",
    "accountLinked",
    "accountEmail",
    "accountPendingEmail",
    "keyDrift",
    "filesendKeyPrefix",
    "deviceId",
    "vaultVersion",
    "keyEpoch",
    "trustedDeviceCount",
    "thisDeviceListed",
    "proofPresent",
    "lastHealResult",
    "lastHealAt",
    "nextHealAllowedInS",
    "vaultBackupPresent",
    "vaultBackupDevices",
    "deviceIdentityCreatedAt",
    "deviceIdentityRegenerated",
    "clipboardBackend",
    "clipboardBackendDetail",
    "clipboardCaptureAvailable",
    "sensitiveDetection",
    "lanEnabled",
    "lanAdvertising",
    "lanBrowsing",
    "peersConnected",
    "lastLanPeer",
    "peers",
    "syncRoot",
    "syncBackend",
    "lastSyncMs",
    "syncOk",
    "lastError",
    "sendLog",
    "transport",
    "p2pSupported",
    "p2pState",
    "p2pLinks",
    "p2pFailures",
    "p2pLastFailure",
    "forcedTransport",
    "recentErrors",
    "reliability",
    "crashLastRun",
    "verboseLogging",
    "logPath",
    "autoSendReports",
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

// Comparing the whole key list catches a member that was added, dropped, renamed or moved. The
// nested rows are compared as text because equality of parsed objects would not show their order
// as plainly.
TEST(DiagnosticsSnapshot, TheCommandFormKeepsTheMemberOrder) {
  ASSERT_EQ(kKeysInOrder.size(), 55u);
  const Json j = sample().to_json();
  EXPECT_EQ(keys_of(j), kKeysInOrder);
  // An unset optional is written as null and its key stays, so the number of keys does not depend
  // on the data.
  EXPECT_EQ(j["accountPendingEmail"], nullptr);
  EXPECT_EQ(j["peers"][0].dump(),
            R"({"deviceId":"dev-1","name":"Kitchen","online":true,"trusted":true,)"
            R"("identityConfirmed":"yes","addresses":["192.168.1.20:41952"]})");
  EXPECT_EQ(j["recentErrors"].dump(),
            R"([{"at_ms":1700000000000,"context":"sync","message":"boom"}])");
  EXPECT_EQ(j["reliability"].dump(), R"([{"name":"push_sent","value":3}])");
}

// The same snapshot goes through a JSON type that sorts its keys. The peer row shows that this
// reaches nested objects too: "addresses" moves from last to first.
TEST(DiagnosticsSnapshot, TheValueFormSortsTheKeysAtEveryDepth) {
  const DiagnosticsInfo d = sample();
  const nlohmann::json value = diagnostics_json_value(d);
  std::vector<std::string> sorted = kKeysInOrder;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(value["peers"][0].dump(),
            R"({"addresses":["192.168.1.20:41952"],"deviceId":"dev-1",)"
            R"("identityConfirmed":"yes","name":"Kitchen","online":true,"trusted":true})");
  // Nothing but the order differs.
  EXPECT_EQ(value, nlohmann::json::parse(d.to_json().dump()));
}

// paths_ is computed from home_, so home_ must stay declared before it.
class OpenLogFolder : public ::testing::Test {
 protected:
  fs::path log_dir() const { return home_.path() / ".local/share/tolvarine/logs"; }

  tolvarine_test::TempDir home_;
  settings::AppPaths paths_ = settings::AppPaths::below_home(home_.path());
  shell::testing::RecordingApp app_;
};

// The expected path is canonical because the file is revealed by its resolved path, which can
// differ from log_dir() when the temporary folder lies behind a link.
TEST_F(OpenLogFolder, RevealsTheLogFileOnceThereIsOne) {
  fs::create_directories(log_dir());
  tolvarine_test::write_file(log_dir() / "tolvarine.log", "1 started\n");
  ASSERT_TRUE(open_log_folder(paths_, app_));
  EXPECT_EQ(
      app_.what(),
      (std::vector<std::string>{"reveal " + fs::canonical(log_dir() / "tolvarine.log").string()}));
}

// With no log file to point at, the folder itself is opened, and by the path as built, not
// resolved.
TEST_F(OpenLogFolder, OpensTheFolderBeforeTheFirstLine) {
  fs::create_directories(log_dir());
  ASSERT_TRUE(open_log_folder(paths_, app_));
  EXPECT_EQ(app_.what(), (std::vector<std::string>{"open " + log_dir().string()}));
}

// The opener's own message must reach the user under the command's context, on both routes. The
// folder pass runs first, because the log file written in the second pass stays.
TEST_F(OpenLogFolder, SaysWhyWhenItCannot) {
  app_.fail_opener(tolvarine_core::Error(tolvarine_core::Case::Platform, "no opener here"));
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "revealing the file" : "opening the folder");
    fs::create_directories(log_dir());
    if (with_file) tolvarine_test::write_file(log_dir() / "tolvarine.log", "1 started\n");
    const auto failed = open_log_folder(paths_, app_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context, "open_log_folder");
    EXPECT_EQ(failed.error().message, "no opener here");
  }

  // Empty paths give no log folder at all. The different message shows that this is refused before
  // the opener, which is still set to fail, is asked.
  const auto none = open_log_folder(settings::AppPaths{}, app_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            (command::CmdError{tolvarine_core::ErrorKind::Internal,
                               "This computer has no log folder.", "", false, "open_log_folder"}));
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
