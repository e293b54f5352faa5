// What a command meets when its message cannot reach the sync loop: the sync service alone,
// with no loop, with one that has just ended, and with one that takes the message; and the
// arrival queue of the loop's record alone.
#include "clip_sync/loop_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "base/strict_json.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::clip_sync {
namespace {

using tolvarine_core::base::Receiver;
using tolvarine_core::base::RecvStatus;

TEST(SendControl, AMessageNoLoopTakesIsAnErrorAndOnlyATakenOneSucceeds) {
  struct Case {
    const char* what;
    bool slot;          // the service holds a sender, as while a loop runs
    bool loop_reading;  // the loop's end of the channel is still there
  } cases[] = {
      {"no loop runs", false, false},
      {"the loop has just ended", true, false},
      {"the loop runs", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app::SyncService sync;
    std::optional<Receiver<sync_loop::Control>> loop;
    if (c.slot) {
      auto channel = tolvarine_core::base::channel<sync_loop::Control>();
      sync.set_control(std::move(channel.sender));
      if (c.loop_reading) loop.emplace(std::move(channel.receiver));
    }
    auto sent = send_control(sync, sync_loop::control::SetPin{"clip-1", true});
    if (!c.loop_reading) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), command::cmd_text("Sync is not running."));
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message;
    auto got = loop->try_recv();
    ASSERT_EQ(got.status(), RecvStatus::Value);
    const auto* pin = std::get_if<sync_loop::control::SetPin>(&*got);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->name, "clip-1");
    EXPECT_TRUE(pin->pinned);
  }
}

// Confirmed with no loop to do it, the delete everywhere says so instead of answering done.
TEST(SendControl, ClearRemoteHistoryWithNoLoopIsRefusedAfterTheQuestion) {
  app::SyncService sync;
  int asked = 0;
  auto r = clear_remote_history(sync, [&](std::string_view, std::string_view) {
    ++asked;
    return tolvarine_core::Result<bool>(true);
  });
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), command::cmd_text("Sync is not running."));
}

TEST(TakeArrivals, EmptiesTheQueueOldestFirst) {
  sync_loop::Shared shared;
  sync_loop::push_arrival(shared.arrivals, {"a.txt", "/home/u/Downloads/a.txt"});
  sync_loop::push_arrival(shared.arrivals, {"b.png", "/home/u/Downloads/b.png"});
  auto first = take_arrivals(shared);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"([{"name":"a.txt","path":"/home/u/Downloads/a.txt"},)"
                           R"({"name":"b.png","path":"/home/u/Downloads/b.png"}])");
  auto second = take_arrivals(shared);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dump(), "[]");
}

}  // namespace
}  // namespace tolvarine_desktop::clip_sync
