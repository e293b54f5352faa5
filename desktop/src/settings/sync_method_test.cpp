// The sync method's key, read from the settings file and written back, and the method in force.
#include "settings/sync_method.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/strict_json.hpp"
#include "settings/app_config.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::base::Json;

TEST(SyncMethodKey, EveryTextReadComesBackAsItWasWithItsMethod) {
  const struct {
    std::string key;
    std::optional<SyncMethod> method;
    bool empty;
  } cases[] = {
      {"folder", SyncMethod::Folder, false},
      {"webdav", SyncMethod::Webdav, false},
      {"lan_only", SyncMethod::LanOnly, false},
      {"", std::nullopt, true},  // files older than the key
      // Keys this build does not know keep their text: matched exactly, never trimmed.
      {"lan", std::nullopt, false},
      {"WebDAV", std::nullopt, false},
      {" folder", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.key + "'");
    EXPECT_EQ(sync_method_from_key(c.key), c.method);
    const SyncModeSetting s = SyncModeSetting::from_key(c.key);
    EXPECT_EQ(s.method(), c.method);
    EXPECT_EQ(s.empty(), c.empty);
    EXPECT_EQ(s.key(), c.key);
    EXPECT_EQ(s.unknown_key().has_value(), !c.method && !c.empty);
    if (c.method) {
      EXPECT_EQ(name_of(*c.method), c.key);
    }

    // Through the settings file: the same text in the same place.
    AppConfig config;
    config.device_id = "0a1b2c3d";
    config.sync_mode = s;
    auto json = to_json(config);
    ASSERT_TRUE(json) << json.error().user_message();
    EXPECT_EQ((*json)["sync_mode"], Json(c.key));
    auto text = to_text(config);
    ASSERT_TRUE(text);
    auto read = parse_app_config(*text);
    ASSERT_TRUE(read) << read.error().user_message();
    EXPECT_EQ(read->sync_mode, s);
    EXPECT_EQ(read->sync_mode.key(), c.key);
  }
}

TEST(SyncMethodKey, TheMethodInForceAndTheKeyTheStatusShows) {
  const struct {
    std::string saved;
    std::string webdav_url;
    SyncMethod effective;
    std::string shown;
  } cases[] = {
      {"lan_only", "https://dav.example/", SyncMethod::LanOnly, "lan_only"},
      {"folder", "https://dav.example/", SyncMethod::Folder, "folder"},
      {"webdav", "", SyncMethod::Webdav, "webdav"},
      {"", "", SyncMethod::Folder, "folder"},
      {"", "https://dav.example/", SyncMethod::Webdav, "webdav"},
      // An unknown key never selects WebDAV, and the status shows it as saved.
      {"lan", "https://dav.example/", SyncMethod::Folder, "lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.saved + "' with '" + c.webdav_url + "'");
    AppConfig config;
    config.sync_mode = SyncModeSetting::from_key(c.saved);
    config.webdav_url = c.webdav_url;
    EXPECT_EQ(effective_sync_method(config), c.effective);
    EXPECT_EQ(effective_sync_method_key(config), c.shown);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::settings
