// The receive settings on a real config.json: what each command stores, what it refuses
// without changing anything, and what it logs.
#include <gtest/gtest.h>

#include <string>

#include "base/strict_json.hpp"
#include "settings/config_file.hpp"
#include "shell/shell_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "transfers/receive_settings.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::base::Json;

// Each test starts from a default AppConfig in a home of its own. Commands go through `store_`,
// and the result is read twice: `store_.copy()` shows what is held in memory, `on_disk()` what was
// written.
class ReceiveSettings : public ::testing::Test {
 protected:
  settings::AppPaths paths() const { return settings::AppPaths::below_home(home_.home()); }
  // What a restart would read.
  settings::AppConfig on_disk() const {
    // Reads config.json again on each call, so a change that only reached the store's memory would
    // show up as a mismatch here.
    auto loaded = settings::load_or_create(paths(), tolvarine_core::base::system_random());
    EXPECT_TRUE(loaded) << loaded.error();
    return *loaded;
  }
  tolvarine_test::TempHome home_;
  tolvarine_test::LogCapture log_;
  // Members are built in the order they are declared, and this initializer calls `paths()`, which
  // reads `home_`. Moving `store_` above `home_` would use the home before it exists.
  settings::SettingsStore store_{paths(), settings::AppConfig{}};
};

// Two ways in: set_download_dir takes the folder as an argument, set_save_dir asks the app's
// picker. The argument is not checked against the file system, so a relative folder that does not
// exist is stored unchanged.
TEST_F(ReceiveSettings, TheReceiveFolderIsStoredAsGivenOrChosenAndClearedByNull) {
  ASSERT_TRUE(set_download_dir(store_, "relative/not/there"));
  EXPECT_EQ(on_disk().save_dir, std::filesystem::path("relative/not/there"));
  ASSERT_TRUE(set_download_dir(store_, std::nullopt));
  EXPECT_EQ(on_disk().save_dir, std::nullopt);

  shell::testing::RecordingApp app;
  app.pick(std::optional<command::ChosenLocation>());  // cancelled
  // Cancelling is a success without a folder, not an error, and the store stays as it was.
  EXPECT_EQ(*set_save_dir(store_, app), std::nullopt);
  EXPECT_EQ(store_.copy().save_dir, std::nullopt);
  app.pick(
      std::optional<command::ChosenLocation>(command::ChosenLocation{"/srv/in", "file:///srv/in"}));
  EXPECT_EQ(*set_save_dir(store_, app), "/srv/in");
  EXPECT_EQ(on_disk().save_dir, std::filesystem::path("/srv/in"));
  EXPECT_NE(log_.text().find("download folder selected"), std::string::npos);
  EXPECT_EQ(log_.text().find("/srv/in"), std::string::npos) << "the path is not logged";
  // The picked location has a URI but no local path. That is an error, and "/srv/in" from the pick
  // before it stays.
  app.pick(std::optional<command::ChosenLocation>(command::ChosenLocation{{}, "sftp://host/x"}));
  EXPECT_FALSE(set_save_dir(store_, app));
  EXPECT_EQ(store_.copy().save_dir, std::filesystem::path("/srv/in"));
}

TEST_F(ReceiveSettings, AutoSaveAndTheReceivingModeAreStoredAndUnknownModesRefused) {
  ASSERT_TRUE(set_auto_save_received(store_, true));
  EXPECT_TRUE(on_disk().auto_save_received);
  EXPECT_NE(log_.text().find("auto_save_received = true"), std::string::npos);

  ASSERT_TRUE(set_receiving_mode(store_, Json("always_ask")));
  EXPECT_EQ(on_disk().receiving_mode, settings::ReceivingMode::AlwaysAsk);
  // A known word in the wrong case, an unknown word and a value that is no string: matching is
  // exact, and all three get the same error.
  for (const Json& bad : {Json("Always_Ask"), Json("sometimes"), Json(3)}) {
    SCOPED_TRACE(bad.dump());
    const auto refused = set_receiving_mode(store_, bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("invalid args `mode`"), std::string::npos)
        << refused.error().message;
    // Still the mode set before the loop, so a refusal wrote nothing.
    EXPECT_EQ(on_disk().receiving_mode, settings::ReceivingMode::AlwaysAsk);
  }
}

TEST_F(ReceiveSettings, PrivacyIsReplacedWholeOrNotAtAll) {
  EXPECT_EQ(filesend_get_privacy(store_), Json::parse(R"({"mode":"ask_first","perContact":{}})"));
  ASSERT_TRUE(filesend_set_privacy(
      store_, "direct_trusted",
      Json::parse(R"({"a@example.org":"allow_direct","B@Example.org":"inherit"})")));
  EXPECT_EQ(filesend_get_privacy(store_)["mode"], "direct_trusted");
  EXPECT_EQ(filesend_get_privacy(store_)["perContact"],
            Json::parse(R"({"B@Example.org":"inherit","a@example.org":"allow_direct"})"));
  EXPECT_EQ(on_disk().per_contact_direct.size(), 2u);

  struct Case {
    const char* mode;
    const char* per_contact;
    const char* message;
  };
  // One fault per row: a bad mode beside an empty map, then a mode that draws no complaint beside
  // an override with an unknown word or a number.
  const Case refused[] = {
      {"Ask_First", "{}", "bad mode"},
      {"prefer_direct", R"({"c@example.org":"relay"})", "bad override"},
      {"prefer_direct", R"({"c@example.org":1})", "bad override"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    const auto done = filesend_set_privacy(store_, c.mode, Json::parse(c.per_contact));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_EQ(done.error().context, "filesend_set_privacy");
    // The last two rows ask for "prefer_direct", so a mode written ahead of the override check
    // would be seen here.
    EXPECT_EQ(on_disk().privacy_mode, settings::PrivacyMode::DirectTrusted);
    EXPECT_EQ(on_disk().per_contact_direct.size(), 2u);
  }
  // An empty map removes both earlier overrides: the new map replaces the old one and is not
  // merged into it.
  ASSERT_TRUE(filesend_set_privacy(store_, "relay_default", Json::object()));
  EXPECT_EQ(filesend_get_privacy(store_),
            Json::parse(R"({"mode":"relay_default","perContact":{}})"));
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
