// The line channel between the application and its window helper, over a real socket pair and
// the GLib loop: lines arrive whole and in order whatever the socket takes at a time, the end
// of the other side is told once, and an owner may drop the channel from its own callbacks.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gtk_channel.hpp"

namespace tolvarine_desktop::platform::gui {
namespace {

using namespace std::chrono_literals;

// Turns the default context until `done` or a generous deadline.
bool turn_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
};

TEST(LineChannel, LinesBiggerThanTheSocketTakesArriveWholeAndInOrder) {
  Pair p;
  std::vector<std::string> got;
  int closed = 0;
  LineChannel reader(
      p.b, 64u << 20, [&](std::string_view l) { got.emplace_back(l); }, [&] { ++closed; });
  LineChannel writer(
      p.a, 64u << 20, [](std::string_view) {}, [] {});
  // Far more than a socket buffer holds: the sender queues, the loop drains it.
  const std::vector<std::string> sent = {"first", std::string(8u << 20, 'x'), "", "{\"op\":1}",
                                         std::string(300000, 'y') + "end"};
  for (const auto& line : sent) writer.send(line);
  ASSERT_TRUE(turn_until([&] { return got.size() == sent.size(); }));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(closed, 0);
}

TEST(LineChannel, TheOtherSideGoingAwayIsToldOnceAndLaterSendsAreDropped) {
  Pair p;
  int closed = 0;
  std::vector<std::string> got;
  LineChannel reader(
      p.b, 1024, [&](std::string_view l) { got.emplace_back(l); }, [&] { ++closed; });
  ASSERT_EQ(::write(p.a, "last words\npartial", 18), 18);
  ::close(p.a);
  ASSERT_TRUE(turn_until([&] { return closed > 0; }));
  EXPECT_EQ(got, std::vector<std::string>{"last words"});  // an unfinished line is no line
  EXPECT_FALSE(reader.open());
  reader.send("to no one");  // no SIGPIPE, no second end
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(closed, 1);
}

TEST(LineChannel, ALineOverTheLimitEndsTheChannel) {
  Pair p;
  int closed = 0;
  LineChannel reader(
      p.b, 1000, [](std::string_view) { ADD_FAILURE() << "a line was read"; }, [&] { ++closed; });
  const std::string flood(5000, 'z');  // no newline at all
  ASSERT_EQ(::write(p.a, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  ASSERT_TRUE(turn_until([&] { return closed > 0; }));
  EXPECT_FALSE(reader.open());
  ::close(p.a);
}

// The application drops the helper's channel when the helper says something unreadable, from
// inside the line's own callback; the lines queued behind it are not read.
TEST(LineChannel, AnOwnerMayDropTheChannelFromItsCallbacks) {
  Pair p;
  std::unique_ptr<LineChannel> reader;
  std::vector<std::string> got;
  bool told_closed = false;
  reader = std::make_unique<LineChannel>(
      p.b, 1024,
      [&](std::string_view l) {
        got.emplace_back(l);
        if (l == "stop") reader.reset();
      },
      [&] { told_closed = true; });
  ASSERT_EQ(::write(p.a, "one\nstop\nnever\n", 15), 15);
  ASSERT_TRUE(turn_until([&] { return reader == nullptr; }));
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "stop"}));
  EXPECT_FALSE(told_closed) << "a channel its owner dropped tells no one";
  ::close(p.a);
}

}  // namespace
}  // namespace tolvarine_desktop::platform::gui
