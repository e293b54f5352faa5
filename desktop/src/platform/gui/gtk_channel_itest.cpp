// The line channel between the application and its window helper, over a real socket pair and
// the GLib loop: lines arrive whole and in order whatever the socket takes at a time, the end
// of the other side is told once, and an owner may drop the channel from its own callbacks.
// Its senders write from other threads straight to the socket, in one order with the channel.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

// Reads lines from the raw end `fd` without turning any loop, until `count` have come or the
// deadline passes.
std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::vector<std::string> lines;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  return lines;
}

std::string numbered(int thread, int seq, std::size_t pad) {
  return std::to_string(thread) + ":" + std::to_string(seq) + ":" + std::string(pad, 'p');
}

// Each thread's lines in the order it sent them, each one whole.
void expect_whole_and_in_order(const std::vector<std::string>& got, int threads, int each,
                               std::size_t pad) {
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * each));
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  for (const auto& line : got) {
    const auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << "a broken line";
    const int t = std::stoi(line.substr(0, colon));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    auto& seq = next[static_cast<std::size_t>(t)];
    ASSERT_EQ(line, numbered(t, seq, pad)) << "a line out of order or torn";
    ++seq;
  }
}

// The application answers a page from the worker that ran the command, while its UI thread
// sleeps: the lines must reach the socket without the loop, whole, however many threads send.
TEST(LineChannel, SendersOnOtherThreadsWriteWholeLinesWithoutTheLoop) {
  struct Case {
    const char* name;
    int threads;
    int each;
    std::size_t pad;
  } cases[] = {
      // Within what the socket holds, so that no line has to wait for the loop.
      {"one thread, one short line", 1, 1, 10},
      {"eight threads at once", 8, 10, 50},
      {"long lines from two threads", 2, 2, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    LineChannel channel(
        p.a, 1024, [](std::string_view) {}, [] {});
    const auto sender = channel.sender();
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.each; ++i) EXPECT_TRUE(sender.send(numbered(t, i, c.pad)));
      });
    }
    for (auto& t : threads) t.join();
    // No loop has turned.
    expect_whole_and_in_order(read_lines(p.b, static_cast<std::size_t>(c.threads * c.each)),
                              c.threads, c.each, c.pad);
    ::close(p.b);
  }
}

// A line the socket could not take yet is queued on the UI thread; a sender's line must wait
// behind it, not cut into it.
TEST(LineChannel, ASendersLineWaitsBehindWhatTheChannelHasQueued) {
  Pair p;
  std::vector<std::string> got;
  LineChannel reader(
      p.b, 64u << 20, [&](std::string_view l) { got.emplace_back(l); }, [] {});
  LineChannel writer(
      p.a, 64u << 20, [](std::string_view) {}, [] {});
  const std::string big(8u << 20, 'x');
  writer.send(big);  // far more than the socket holds: most of it waits for the loop
  std::thread worker([sender = writer.sender()] {
    EXPECT_TRUE(sender.send("from a worker"));
    EXPECT_TRUE(sender.send(std::string(300000, 'w')));
  });
  worker.join();
  writer.send("from the UI thread");
  ASSERT_TRUE(turn_until([&] { return !got.empty() && got.back() == "from the UI thread"; }));
  EXPECT_EQ(got, (std::vector<std::string>{big, "from a worker", std::string(300000, 'w'),
                                           "from the UI thread"}));
}

TEST(LineChannel, ASenderDropsItsLinesOnceTheChannelHasClosedOrGone) {
  EXPECT_FALSE(LineChannel::Sender().send("nowhere"));
  Pair p;
  auto channel = std::make_unique<LineChannel>(
      p.a, 1024, [](std::string_view) {}, [] {});
  const auto sender = channel->sender();
  EXPECT_TRUE(sender.send("before"));
  channel.reset();  // closes the socket
  EXPECT_FALSE(sender.send("after"));
  EXPECT_EQ(read_lines(p.b, 2), std::vector<std::string>{"before"});
  ::close(p.b);
}

}  // namespace
}  // namespace tolvarine_desktop::platform::gui
