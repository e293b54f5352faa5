// The update commands through the router of a whole application state whose updater asks a
// loopback HTTPS update host: what the page calls, and what the status record then shows.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "base/strict_json.hpp"
#include "command/router.hpp"
#include "command/worker_pool.hpp"
#include "shell/app_commands.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "support/update_lab.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::base::Json;
using tolvarine_test::UpdateLab;

// Each command goes through the router as a page's call would, and the tests compare its reply
// with the status record, the settings, the log and the update host. The constructor replaces the
// updater's configuration with the lab's, so checks reach the loopback host. Members are destroyed
// in reverse order: the router goes first, then the handle and the pool it uses, then the state,
// and only after that the lab and the vault.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() {
    app::AppWorld world = tolvarine_test::app_world(vault_);
    world.adjust_updater = [this](tolvarine_core::update::UpdaterConfig& c) { c = lab_.config(); };
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
    router_ = std::make_unique<command::Router>(app_commands(), state_->services(), pool_, app_);
  }

  command::Reply call(std::string_view command, std::string_view args = "{}") {
    return call_on(*router_, command, args);
  }
  // Static and given its router, so a test can also drive one built on another state. It turns the
  // callback into a blocking call of at most 60 seconds; past that the test fails and gets a
  // default reply. The callback holds the promise as well, so an answer that comes later still has
  // somewhere to go.
  static command::Reply call_on(command::Router& router, std::string_view command,
                                std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<command::Reply>>();
    auto answered = promise->get_future();
    EXPECT_TRUE(router.invoke(command::kMainWindow, command, args,
                              [promise](command::Reply r) { promise->set_value(std::move(r)); }));
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return {};
    }
    return answered.get();
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault vault_;
  UpdateLab lab_;
  std::unique_ptr<app::AppState> state_;
  command::WorkerPool pool_{2};
  testing::RecordingApp app_;
  std::unique_ptr<command::Router> router_;
};

// Both commands return "0.22.0", but only the check stores it in the status and sets the time of
// the last check. The installed version stays the running one, so a check alone installs nothing.
TEST_F(UpdateCommandsTest, CheckNowPutsTheVersionFoundInTheStatusRecord) {
  EXPECT_EQ(call("get_status").value["update_available"], nullptr);
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));

  const auto asked = call("update_available");
  ASSERT_TRUE(asked.ok) << asked.value.dump();
  EXPECT_EQ(asked.value, "0.22.0");
  EXPECT_EQ(call("get_status").value["update_available"], nullptr);  // asking is not checking

  const auto checked = call("check_updates_now");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value, "0.22.0");
  const auto status = call("get_status").value;
  EXPECT_EQ(status["update_available"], "0.22.0");
  EXPECT_NE(state_->config.snapshot()->last_update_check, 0u);
  EXPECT_EQ(lab_.installed_version(), tolvarine_test::kRunningVersion);
}

TEST_F(UpdateCommandsTest, TheSettingCommandsShowInTheStatusAndRefusalsAreRecordedOnce) {
  ASSERT_TRUE(call("set_update_frequency", R"({"frequency":"daily"})").ok);
  ASSERT_TRUE(call("set_auto_update", R"({"enabled":true})").ok);
  const auto status = call("get_status").value;
  EXPECT_EQ(status["update_frequency"], "daily");
  EXPECT_EQ(status["auto_update"], true);

  // Names of frequencies match by case: "Daily" is refused where "daily" was accepted, and the
  // earlier setting stays. The log count of one shows that the refusal is not written a second
  // time on its way to the page.
  const auto refused = call("set_update_frequency", R"({"frequency":"Daily"})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "validation");
  EXPECT_EQ(refused.value["message"], "Unknown update frequency: Daily");
  EXPECT_EQ(refused.value["context"], "set_update_frequency");
  EXPECT_EQ(log_.count("error: set_update_frequency: Unknown update frequency: Daily"), 1u);
  EXPECT_EQ(call("get_status").value["update_frequency"], "daily");
  EXPECT_FALSE(call("set_auto_update", R"({"enabled":"yes"})").ok);  // the router's refusal
}

// The page offers the update controls only where a check can work: a build with an update
// server, not one without (the default build).
TEST_F(UpdateCommandsTest, TheStatusSaysWhetherThisBuildHasAnUpdateServer) {
  EXPECT_EQ(call("get_status").value["update_server"], true);

  // The second state shares the vault, the pool and the handle with the fixture and differs in its
  // updater, whose list of endpoints is empty. It needs its own router, since `call` asks the
  // fixture's state.
  app::AppWorld world = tolvarine_test::app_world(vault_);
  world.adjust_updater = [](tolvarine_core::update::UpdaterConfig& c) { c.endpoints.clear(); };
  app::AppState without(settings::AppConfig{}, std::move(world));
  command::Router router(app_commands(), without.services(), pool_, app_);
  EXPECT_EQ(call_on(router, "get_status").value["update_server"], false);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
