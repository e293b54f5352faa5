// The router over a state of its own, a recording application and two workers: what the
// command tests call, and how each call was answered (and on which thread).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "command/router.hpp"
#include "command/worker_pool.hpp"
#include "shell/app_commands.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::shell {

using command::CommandMode;
using command::Reply;
using command::Router;
using command::WorkerPool;

// Drives a real router from a test and turns its callback answers into plain return values. The
// constructor builds the state from the in-memory vault, then the router from the state's
// services, the pool and the recording application; a call blocks until the reply or the time
// limit. Members go in reverse order of declaration, so the router is destroyed before the
// application, the pool and the state it was built from.
class RouterTest : public ::testing::Test {
 protected:
  struct Answered {
    bool handled = false;
    Reply reply;
    bool inline_answer = false;  // answered on the calling thread
  };

  RouterTest() {
    app::AppWorld world = tolvarine_test::app_world(vault_);
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
    router_ = std::make_unique<Router>(shell::app_commands(), state_->services(), pool_, app_);
  }

  Answered call_from(std::string_view window, std::string_view command,
                     std::string_view args = "{}") {
    // The callback shares ownership of the promise, so a reply that comes after the wait below
    // gave up still has a live object to write to.
    auto promise = std::make_shared<std::promise<std::pair<Reply, std::thread::id>>>();
    auto answered = promise->get_future();
    Answered out;
    out.handled = router_->invoke(window, command, args, [promise](Reply r) {
      promise->set_value({std::move(r), std::this_thread::get_id()});
    });
    if (!out.handled) {
      // A wait of zero only looks: a timeout means the promise is still unset, so an unhandled
      // command did not call back as well.
      EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "a miss was answered";
      return out;
    }
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return out;
    }
    auto [reply, thread] = answered.get();
    out.reply = std::move(reply);
    // Equal ids mean the reply came from inside invoke; a pool thread has another id.
    out.inline_answer = thread == std::this_thread::get_id();
    return out;
  }
  Answered call(std::string_view command, std::string_view args = "{}") {
    return call_from(command::kMainWindow, command, args);
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault vault_;
  std::unique_ptr<app::AppState> state_;
  WorkerPool pool_{2};
  testing::RecordingApp app_;
  std::unique_ptr<Router> router_;
};

}  // namespace tolvarine_desktop::shell
