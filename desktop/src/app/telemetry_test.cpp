/*
 * Checks the free functions that settle what telemetry may say and where it goes: the allow-list,
 * the JSON body and the base address. They are called directly on in-memory values, so no
 * Telemetry object, thread or transport takes part.
 */
#include "app/telemetry.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::app {
namespace {

// Only the listed words of the listed events, byte for byte, ever become a message.
TEST(Telemetry, OnlyTheAllowedWordsOfTheAllowedEventsPass) {
  struct Row {
    std::string_view name;
    std::string_view detail;
    bool allowed;
  };
  // The empty detail matters because "setup_done" fills three of its four slots: the unused one
  // would match "" if telemetry_allowed did not skip empty entries.
  const Row rows[] = {
      {"setup_done", "folder", true},
      {"setup_done", "webdav", true},
      {"setup_done", "lan_only", true},
      {"xfer_failed", "peer_gone", true},
      {"xfer_failed", "storage", true},
      {"xfer_resumed", "punch", true},
      {"xfer_resumed", "lan", true},
      {"update_failed", "server", true},
      {"self_heal", "device_list_backup", true},
      {"setup_done", "Folder", false},
      {"setup_done", "ftp", false},
      {"setup_done", "/home/me/Dropbox", false},
      {"setup_done", "", false},
      {"setup_done", "folder ", false},
      // A word of another event is not this event's.
      {"xfer_resumed", "storage", false},
      {"update_failed", "relay", false},
      {"clip_copied", "folder", false},
      {"", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + std::string(row.detail));
    EXPECT_EQ(telemetry_allowed(row.name, row.detail), row.allowed);
  }
}

TEST(Telemetry, TheMessageKeysAscendAndTheLinkedBaseLosesItsTrailingSlashes) {
  settings::AppConfig config;
  config.telemetry_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  EXPECT_EQ(telemetry_body(config),
            R"({"arch":"x86_64","id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","os":"linux",)"
            R"("version":"0.21.40"})");
  // An empty id is still written, as "id":"", whereas "event" and "detail" appear only when a name
  // is passed.
  config.telemetry_id.clear();
  EXPECT_EQ(telemetry_body(config, "setup_done", "webdav"),
            R"({"arch":"x86_64","detail":"webdav","event":"setup_done","id":"","os":"linux",)"
            R"("version":"0.21.40"})");

  EXPECT_EQ(telemetry_base(config, "https://svc.example/api/v1"), "https://svc.example/api/v1");
  config.account = settings::AccountLink{"me@example.org", "dev_1", "https://acct.example/v2//"};
  EXPECT_EQ(telemetry_base(config, "https://svc.example/api/v1"), "https://acct.example/v2");
  // Only a missing account selects the default. With a link present, stripping "///" one slash at
  // a time ends at "", which is returned as it is.
  config.account->api_base = "///";
  EXPECT_EQ(telemetry_base(config, "https://svc.example/api/v1"), "");
}

}  // namespace
}  // namespace tolvarine_desktop::app
