/*
 * Checks the event texts and the bus's filtering, channel limits and ordering. The tests publish
 * on a bus, then drain a receiver with polls and compare what came out. Time comes from a fake
 * clock advanced by hand, so the 250 ms window can be hit to the millisecond, and a test that
 * leaves the clock alone rules out expiry. A receiver must be taken before the events it should
 * see.
 */
#include "web/event_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"

namespace tolvarine_core::web {
namespace {

using namespace std::chrono_literals;
using tolvarine_test::FakeClock;

// Varies only the id, which is what the bus compares to spot a repeat.
source::ClipMeta clip(std::string id) {
  auto meta = source::ClipMeta::minimal(source::ClipKind::kText, "text/plain", "Desk", 1234, false);
  meta.id = std::move(id);
  meta.preview = "hi";
  return meta;
}

// Every event the receiver holds now, as the names a browser would see.
std::vector<std::string> names_of(Broadcast<SseEvent>::Receiver& rx) {
  std::vector<std::string> out;
  // Stops at the first poll that gives no value, which normally leaves the receiver drained for
  // the next check; a lag report would end the loop as well.
  for (auto got = rx.try_recv(); got; got = rx.try_recv()) {
    std::string name(got->name());
    if (const auto* added = std::get_if<SseEvent::ClipAdded>(&got->kind)) {
      name += " " + added->meta.id;
    }
    out.push_back(name);
  }
  return out;
}

TEST(SseEvent, FrameIsOneEventLineOneCompactDataLineAndABlankLine) {
  const auto meta = clip("pub1");
  struct Case {
    SseEvent event;
    std::string frame;
  } cases[] = {
      {SseEvent::ClipRemoved{"abc_-1"}, "event: clip_removed\ndata: {\"id\":\"abc_-1\"}\n\n"},
      {SseEvent::ClipPinned{"abc", true},
       "event: clip_pinned\ndata: {\"id\":\"abc\",\"pinned\":true}\n\n"},
      {SseEvent::ClipPinned{"abc", false},
       "event: clip_pinned\ndata: {\"id\":\"abc\",\"pinned\":false}\n\n"},
      {SseEvent::PermissionChanged{Permission::kReadAdd},
       "event: permission\ndata: {\"permission\":\"read_add\"}\n\n"},
      {SseEvent::PermissionChanged{Permission::kReadOnly},
       "event: permission\ndata: {\"permission\":\"read_only\"}\n\n"},
      {SseEvent::AddressesChanged{{"http://desk.local:7777/", "http://192.168.1.5:7777/"}},
       "event: addresses\ndata: {\"urls\":[\"http://desk.local:7777/\","
       "\"http://192.168.1.5:7777/\"]}\n\n"},
      {SseEvent::AddressesChanged{}, "event: addresses\ndata: {\"urls\":[]}\n\n"},
      {SseEvent::Resync{}, "event: resync\ndata: {}\n\n"},
      {SseEvent::Bye{"web access off"}, "event: bye\ndata: {\"reason\":\"web access off\"}\n\n"},
      {SseEvent::Bye{""}, "event: bye\ndata: {\"reason\":\"\"}\n\n"},
      // Line breaks stay escaped inside the JSON, and bytes that are no UTF-8 become U+FFFD:
      // neither may break the frame apart.
      {SseEvent::Bye{"a\nb\r\n\xff"},
       "event: bye\ndata: {\"reason\":\"a\\nb\\r\\n\xEF\xBF\xBD\"}\n\n"},
      {SseEvent::ClipAdded{meta}, "event: clip_added\ndata: " + source::to_json(meta) + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(c.event.frame(), c.frame);
  }
  // The table compares ClipAdded with to_json itself, so this literal pins the start of that text:
  // the id comes first, and 16 characters reach into the next key.
  EXPECT_EQ(SseEvent(SseEvent::ClipAdded{meta}).data().substr(0, 16), R"({"id":"pub1","ki)");
}

TEST(EventBus, BrowserEventsFlowOnlyWhileSwitchedOn) {
  FakeClock clock;
  EventBus bus(clock);
  bus.publish(SseEvent::Resync{});  // nobody listens and the bus is off: no effect, no error
  auto rx = bus.subscribe();
  // Dropped, not held: the receiver does not get this event after the bus goes on either.
  bus.publish(SseEvent::ClipRemoved{"a"});
  EXPECT_TRUE(names_of(rx).empty());

  bus.set_on(true);
  EXPECT_TRUE(bus.is_on());
  bus.publish(SseEvent::ClipRemoved{"a"});
  bus.publish(SseEvent::Resync{});
  EXPECT_EQ(names_of(rx), (std::vector<std::string>{"clip_removed", "resync"}));

  bus.set_on(false);
  // A good-bye published after the switch is lost, so one meant for the browsers has to be
  // published before it.
  bus.publish(SseEvent::Bye{"x"});
  EXPECT_TRUE(names_of(rx).empty());
}

TEST(EventBus, RepeatedClipAnnouncementWithinTheWindowGoesOutOnce) {
  FakeClock clock;
  EventBus bus(clock);
  bus.set_on(true);
  auto rx = bus.subscribe();

  bus.publish(SseEvent::ClipAdded{clip("a")});
  clock.advance(100ms);
  bus.publish(SseEvent::ClipAdded{clip("b")});  // another clip is no repeat
  clock.advance(149ms);
  bus.publish(SseEvent::ClipAdded{clip("a")});  // 249 ms after the first
  EXPECT_EQ(names_of(rx), (std::vector<std::string>{"clip_added a", "clip_added b"}));

  clock.advance(1ms);  // 250 ms after the first: the window has passed
  // Goes out although the same clip was tried 1 ms ago: the held-back attempt did not restart the
  // window.
  bus.publish(SseEvent::ClipAdded{clip("a")});
  bus.publish(SseEvent::ClipAdded{clip("b")});  // 150 ms after its first
  EXPECT_EQ(names_of(rx), (std::vector<std::string>{"clip_added a"}));

  // Removals and pins are never held back.
  for (int i = 0; i < 2; ++i) {
    bus.publish(SseEvent::ClipRemoved{"a"});
    bus.publish(SseEvent::ClipPinned{"a", true});
  }
  EXPECT_EQ(names_of(rx).size(), 4u);
}

TEST(EventBus, SwitchingOffForgetsTheRecentAnnouncements) {
  FakeClock clock;
  EventBus bus(clock);
  auto rx = bus.subscribe();
  bus.set_on(true);
  bus.publish(SseEvent::ClipAdded{clip("a")});
  bus.set_on(false);
  // The clock has not moved, so only the clearing in set_on(false) can let the second announcement
  // through.
  bus.set_on(true);
  bus.publish(SseEvent::ClipAdded{clip("a")});
  EXPECT_EQ(names_of(rx), (std::vector<std::string>{"clip_added a", "clip_added a"}));
}

TEST(EventBus, OnlyTheSixtyFourNewestAnnouncementsAreRemembered) {
  FakeClock clock;
  EventBus bus(clock);
  bus.set_on(true);
  auto rx = bus.subscribe();
  // One more than the limit of 64, all at the same time: c64 pushes c0 out of the list by count,
  // not by age.
  for (int i = 0; i < 65; ++i) bus.publish(SseEvent::ClipAdded{clip("c" + std::to_string(i))});
  bus.publish(SseEvent::ClipAdded{clip("c0")});   // forgotten: goes out again
  // Re-adding c0 pushed out c1, so c64 is still in the list and this one is held back.
  bus.publish(SseEvent::ClipAdded{clip("c64")});  // still remembered
  const auto names = names_of(rx);
  // 65 first announcements plus the second c0. A wrong count stops the test before back() is used.
  ASSERT_EQ(names.size(), 66u);
  EXPECT_EQ(names.back(), "clip_added c0");
}

TEST(EventBus, StreamTooFarBehindIsToldHowManyEventsItMissed) {
  FakeClock clock;
  EventBus bus(clock);
  bus.set_on(true);
  auto rx = bus.subscribe();
  // 300 events into 256 places push out the oldest 44, ids 0 to 43.
  for (int i = 0; i < 300; ++i) bus.publish(SseEvent::ClipRemoved{std::to_string(i)});
  auto first = rx.try_recv();
  ASSERT_TRUE(first.lag());
  EXPECT_EQ(first.lag()->missed, 44u);
  // The lag is reported once; the poll after it resumes at the oldest event still held.
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<SseEvent::ClipRemoved>(next->kind).id, "44");
}

TEST(EventBus, OwnerEventsFlowWhetherTheBrowserChannelIsOnOrOff) {
  FakeClock clock;
  EventBus bus(clock);
  bus.publish_owner(OwnerEvent::StatusChanged{});  // nobody listens: dropped
  // Subscribed after the first StatusChanged, so index 2 appears once in the list below.
  auto owner = bus.subscribe_owner();
  auto browser = bus.subscribe();
  const SessionInfo info{"EAQSEIZE", *lan::IpAddr::parse("10.0.0.9"), "Browser", 1, 1};
  bus.publish_owner(OwnerEvent::SessionConnected{info});
  bus.publish_owner(OwnerEvent::SessionEnded{"EAQSEIZE", "signed out"});
  bus.set_on(true);
  bus.publish_owner(OwnerEvent::StatusChanged{});
  bus.set_on(false);
  bus.publish_owner(OwnerEvent::Stopped{"web access off"});

  std::vector<std::size_t> kinds;
  std::optional<OwnerEvent> last;
  for (auto got = owner.try_recv(); got; got = owner.try_recv()) {
    // Indexes follow the order of OwnerEvent::Kind, so reordering that variant changes the
    // expected numbers.
    kinds.push_back(got->kind.index());
    last = *got;
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::get<OwnerEvent::Stopped>(last->kind).reason, "web access off");
  // Asking for kEmpty, rather than just for no value, also rules out a lag or a closed channel.
  EXPECT_EQ(browser.try_recv().status(), PollStatus::kEmpty);
}

TEST(EventBus, EventsOfOnePublisherArriveInOrderWhileOthersPublishToo) {
  FakeClock clock;
  EventBus bus(clock);
  bus.set_on(true);
  auto rx = bus.subscribe();
  constexpr int kEach = 100;  // well within the channel: nothing may be missed
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&bus, p] {
      for (int i = 0; i < kEach; ++i) {
        // The publisher number makes ids such as "1:42" unique across threads; plain numbers would
        // be dropped as repeats of the other thread's.
        bus.publish(SseEvent::ClipAdded{clip(std::to_string(p) + ":" + std::to_string(i))});
      }
    });
  }
  // Joined before reading, so an empty poll means the end and not a slow publisher.
  for (auto& t : publishers) t.join();
  int next[2] = {0, 0};
  int total = 0;
  for (auto got = rx.try_recv(); got; got = rx.try_recv()) {
    const auto& id = std::get<SseEvent::ClipAdded>(got->kind).meta.id;
    const int p = id[0] - '0';
    // Each publisher's numbers must rise by one from 0; how the two interleave is left open.
    EXPECT_EQ(std::stoi(id.substr(2)), next[p]) << id;
    ++next[p];
    ++total;
  }
  EXPECT_EQ(total, 2 * kEach);
}

}  // namespace
}  // namespace tolvarine_core::web
