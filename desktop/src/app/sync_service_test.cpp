#include "app/sync_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::app {
namespace {

using namespace std::chrono_literals;

// A read that fails by throwing must not keep every later probe out.
TEST(SyncService, AProbeThatThrowsGivesTheTurnBack) {
  tolvarine_test::LogCapture log;
  SyncService sync;
  ASSERT_TRUE(sync.start_storage_probe(
      []() -> StorageFacts { throw std::runtime_error("the medium went away"); }));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !sync.storage_probe_running(); }));
  EXPECT_FALSE(sync.storage_facts().has_value());

  ASSERT_TRUE(sync.start_storage_probe([] {
    StorageFacts facts;
    facts.key_stored = true;
    facts.config_fingerprint = "second";
    return facts;
  }));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return sync.storage_facts().has_value(); }));
  EXPECT_EQ(sync.storage_facts()->config_fingerprint, "second");
  EXPECT_TRUE(sync.storage_facts()->key_stored);
}

// The watch goes first: a restart it made after the loop's stop would leave a loop running
// that nothing stops. Then the loop gets its stop and its thread is waited for.
TEST(SyncService, ShutdownStopsTheWatchThenTheLoopAndWaitsForIt) {
  SyncService sync(30'000ms);
  auto channel = tolvarine_core::base::channel<sync_loop::Control>();
  std::atomic<bool> loop_stopped{false};
  auto loop = tolvarine_core::base::spawn_guarded(
      "sync", [receiver = std::move(channel.receiver), &loop_stopped]() mutable {
        for (;;) {
          auto got = receiver.recv();
          if (!got) return;
          if (std::holds_alternative<sync_loop::control::Stop>(*got)) {
            loop_stopped.store(true);
            return;
          }
        }
      });
  ASSERT_TRUE(loop);
  sync.install_thread(std::move(*loop));
  sync.set_control(channel.sender);

  std::atomic<int> watch_saw_running{-1};
  ASSERT_TRUE(sync.vault_watch().start_once([&](VaultWatchSlot& slot) {
    while (slot.wait(1h) != VaultWatchSlot::Wake::Stopped) {
    }
    watch_saw_running.store(sync.running() ? 1 : 0);
  }));

  sync.shut_down();
  EXPECT_EQ(watch_saw_running.load(), 1) << "the loop was stopped before the watch";
  EXPECT_TRUE(loop_stopped.load()) << "the shutdown returned before the loop took its stop";
  EXPECT_FALSE(sync.running());
  sync.shut_down();  // idempotent
}

}  // namespace
}  // namespace tolvarine_desktop::app
