#include "app/telemetry.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/log_capture.hpp"

namespace tolvarine_desktop::app {
namespace {

// Only the allowed pairs, and only while telemetry is on, ever become an event.
TEST(Telemetry, OnlyAllowedEventsOfAWillingUserAreSent) {
  tolvarine_test::LogCapture log;
  tolvarine_core::base::log::set_verbose(true);
  struct Row {
    bool enabled;
    std::string_view name;
    std::string_view detail;
    bool sent;
  };
  const Row rows[] = {
      {true, "setup_done", "folder", true},
      {true, "setup_done", "webdav", true},
      {true, "setup_done", "lan_only", true},
      {false, "setup_done", "folder", false},
      {true, "setup_done", "/home/me/Dropbox", false},
      {true, "setup_done", "", false},
      {true, "setup_done", "folder ", false},
      {true, "clip_copied", "folder", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + std::string(row.detail) +
                 (row.enabled ? "" : " (off)"));
    settings::AppConfig config;
    config.telemetry_enabled = row.enabled;
    const std::string line = "usage: " + std::string(row.name) + " " + std::string(row.detail);
    const std::size_t before = log.count(line);
    const std::size_t all_before = log.count("usage: ");
    telemetry_event(config, row.name, row.detail);
    EXPECT_EQ(log.count(line), before + (row.sent ? 1 : 0));
    EXPECT_EQ(log.count("usage: "), all_before + (row.sent ? 1 : 0));
  }
  tolvarine_core::base::log::set_verbose(false);
}

}  // namespace
}  // namespace tolvarine_desktop::app
