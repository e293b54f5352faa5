// The pair-watch loop against real adverts: a private lab of two network namespaces, each with
// its own avahi-daemon; the joiners advertise through one, this device's pair browser listens
// through the other. The loop's clock is a fake one, so the 10 s and 15 s spacings are stepped,
// while the browser hears the network in real time. The thread's own tests wait for states
// (a swept request proves that a cycle ran).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "peers/approver_itest_support.hpp"
#include "peers/pair_advert.hpp"
#include "peers/pair_watch.hpp"
#include "peers/pairing_slots.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"
#include "sync_loop/control.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace base = tolvarine_core::base;
using namespace std::chrono_literals;
using tolvarine_test::NetLab;
using tolvarine_test::wait_until;

// Probing and announcing take a second or so each; a loaded machine takes longer.
constexpr auto kHeard = 60s;

std::string note(const std::string& label) {
  return "A device wants to join: " + label +
         " is asking to be added. Open Tolvarine to show it a code.";
}

class PairWatchLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::available(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>(2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i : {0u, 1u})
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    bare_ = std::make_unique<itest::BareState>();
    slots_of(state()).responders = responders_on(0);
  }

  app::AppState& state() { return bare_->state(); }
  tolvarine_test::FakeClock& clock() { return bare_->clock(); }

  ResponderFactory responders_on(std::size_t node) {
    return [bus = lab_->node(node).bus_address()] { return mdns::Responder::create(bus); };
  }
  // A joiner waiting on the other node.
  std::unique_ptr<PairAdvert> advertise(const std::string& label, const std::string& name,
                                        std::uint32_t pv = 5) {
    auto advert = PairAdvert::start(responders_on(1), label, name, 41000, pv);
    EXPECT_TRUE(advert) << advert.error();
    return advert ? std::move(*advert) : nullptr;
  }

  // The joiners the pair browser lists now; none without a browser.
  std::size_t heard() {
    PairingSlots& slots = slots_of(state());
    std::lock_guard lock(slots.pair_browser_mu);
    return slots.pair_browser ? slots.pair_browser->rows().size() : 0;
  }
  bool browsing() {
    PairingSlots& slots = slots_of(state());
    std::lock_guard lock(slots.pair_browser_mu);
    return slots.pair_browser != nullptr;
  }
  // The engine runs as far as the loop can tell: its control channel is there.
  void run_engine() { state().sync.set_control(std::move(loop_.sender)); }

  tolvarine_test::LogCapture log_;
  std::unique_ptr<NetLab> lab_;
  base::Channel<sync_loop::Control> loop_ = base::channel<sync_loop::Control>();
  std::unique_ptr<itest::BareState> bare_;  // last: it goes first, with its browser
};

TEST_F(PairWatchLab, TheThreadKeepsTheBrowserOnlyWhileTheScreenIsOpenOrLanSyncRuns) {
  auto mesh = std::make_shared<itest::SharingMesh>();
  mesh->add_peer("b2b2b2b2", "Desk", true, true);
  state().sync.set_mesh(mesh);
  const auto advert = advertise("ab12cd34ef567890", "Phone");
  start_pair_watch(state(), 20ms);
  // A cycle begins with the sweep, so a dead request gone means a cycle has begun since.
  const auto cycle_ran = [&] {
    { auto gone = itest::park_request(state(), "req-0-0", "probe", "0"); }
    return wait_until([&] { return itest::queued_ids(state()).empty(); });
  };

  // Engine stopped, screen closed: no browser, nothing shared or announced.
  ASSERT_TRUE(cycle_ran());
  ASSERT_TRUE(cycle_ran());
  EXPECT_FALSE(browsing());

  // The screen opens: the browser runs whatever the engine does, and sightings go out.
  state().lan.approving()->store(true);
  ASSERT_TRUE(wait_until([&] { return heard() == 1; }, kHeard));
  ASSERT_TRUE(wait_until([&] { return !mesh->shared().empty(); }));
  state().lan.approving()->store(false);
  ASSERT_TRUE(wait_until([&] { return !browsing(); }));

  // LAN sync runs: the browser is back, and the joiner seen with the screen open stays quiet.
  run_engine();
  ASSERT_TRUE(wait_until([&] { return heard() == 1; }, kHeard));
  ASSERT_TRUE(cycle_ran());
  ASSERT_TRUE(cycle_ran());
  EXPECT_TRUE(bare_->notes().empty());

  state().config.update([](settings::AppConfig& c) { c.paused = true; });
  ASSERT_TRUE(wait_until([&] { return !browsing(); }));
  state().config.update([](settings::AppConfig& c) {
    c.paused = false;
    c.lan_enabled = false;
  });
  ASSERT_TRUE(cycle_ran());
  ASSERT_TRUE(cycle_ran());
  EXPECT_FALSE(browsing());

  // The state's end stops and joins the loop.
  bare_->reset();
}

TEST_F(PairWatchLab, AVisibleJoinerIsSharedWithTheOnlineTrustedPeersEveryTenSeconds) {
  auto mesh = std::make_shared<itest::SharingMesh>();
  mesh->add_peer("b2b2b2b2", "Desk", true, true);
  mesh->add_peer("c3c3c3c3", "Stranger", true, false);
  mesh->add_peer("d4d4d4d4", "Asleep", false, true);
  state().sync.set_mesh(mesh);
  run_engine();
  const auto advert = advertise("ab12cd34ef567890", "Phone", 0);  // announces no usable version
  PairWatch watch(state());
  watch.cycle();
  ASSERT_TRUE(wait_until([&] { return heard() == 1; }, kHeard));

  watch.cycle();
  auto shared = mesh->shared();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].name, "Phone");
  EXPECT_EQ(shared[0].fingerprint, "ab12cd34ef567890");
  ASSERT_FALSE(shared[0].hosts.empty());
  EXPECT_EQ(shared[0].hosts.front().to_string(), lab_->node(1).ip());
  EXPECT_EQ(shared[0].port, 41000);
  EXPECT_EQ(shared[0].pv, 3u);
  EXPECT_EQ(shared[0].seen_by, "a1a1a1a1");
  EXPECT_EQ(shared[0].seen_ms, clock().now_ms());
  EXPECT_EQ(log_.count("pair: sighting shared with 1 peers"), 1u);

  clock().advance(9s);
  watch.cycle();
  EXPECT_EQ(mesh->shared().size(), 1u);
  clock().advance(1s);
  watch.cycle();
  EXPECT_EQ(mesh->shared().size(), 2u);
  // Two-second cycles for 30 s more: once each ten seconds.
  for (int i = 0; i < 15; ++i) {
    clock().advance(2s);
    watch.cycle();
  }
  EXPECT_EQ(mesh->shared().size(), 5u);

  // Without a running mesh nothing is shared, and nothing is logged for it.
  state().sync.set_mesh(nullptr);
  clock().advance(10s);
  const auto mark = log_.mark();
  watch.cycle();
  EXPECT_EQ(mesh->shared().size(), 5u);
  EXPECT_EQ(log_.since(mark).find("sighting shared"), std::string::npos);
  // The joiner was announced once, at its first cycle.
  EXPECT_EQ(bare_->notes(), std::vector<std::string>{note("Phone")});
}

TEST_F(PairWatchLab, NewJoinersAreAnnouncedOneEveryFifteenSecondsAndFiveInARunAtMost) {
  run_engine();
  const std::string long_name(60, 'L');
  const std::vector<std::pair<std::string, std::string>> joiners = {
      {"0000aaaa00000001", " \x01\t\u202e "}, {"0000aaaa00000002", long_name},
      {"0000aaaa00000003", "Phone"},          {"0000aaaa00000004", "Tablet"},
      {"0000aaaa00000005", "Laptop"},         {"0000aaaa00000006", "Sixth"},
  };
  std::vector<std::unique_ptr<PairAdvert>> adverts;
  for (const auto& [label, name] : joiners) adverts.push_back(advertise(label, name));
  PairWatch watch(state());
  watch.cycle();
  ASSERT_TRUE(wait_until([&] { return heard() == joiners.size(); }, kHeard));

  // Both come in the same cycle: the first in key order is announced, the next 15 s later.
  watch.cycle();
  EXPECT_EQ(bare_->notes(), std::vector<std::string>{note("A nearby device")});
  clock().advance(14s);
  watch.cycle();
  EXPECT_EQ(bare_->notes().size(), 1u);
  clock().advance(1s);
  watch.cycle();
  ASSERT_EQ(bare_->notes().size(), 2u);
  EXPECT_EQ(bare_->notes()[1], note(std::string(40, 'L')));
  for (int i = 0; i < 6; ++i) {
    clock().advance(15s);
    watch.cycle();
  }
  EXPECT_EQ(bare_->notes(),
            (std::vector<std::string>{note("A nearby device"), note(std::string(40, 'L')),
                                      note("Phone"), note("Tablet"), note("Laptop")}));
  EXPECT_EQ(log_.count("sighting shared"), 0u) << "no mesh runs";
}

TEST_F(PairWatchLab, AJoinerSeenWhileNotificationsAreOffIsNeverAnnounced) {
  run_engine();
  state().config.update([](settings::AppConfig& c) { c.notifications = false; });
  auto first = advertise("0000aaaa00000001", "Phone");
  PairWatch watch(state());
  watch.cycle();
  ASSERT_TRUE(wait_until([&] { return heard() == 1; }, kHeard));
  watch.cycle();
  EXPECT_TRUE(bare_->notes().empty());

  state().config.update([](settings::AppConfig& c) { c.notifications = true; });
  auto second = advertise("0000aaaa00000002", "Tablet");
  ASSERT_TRUE(wait_until([&] { return heard() == 2; }, kHeard));
  clock().advance(15s);
  watch.cycle();
  clock().advance(15s);
  watch.cycle();
  EXPECT_EQ(bare_->notes(), std::vector<std::string>{note("Tablet")});
}

// A responder of a daemon that is there and quiet: browses that hear nothing and stay open.
class QuietResponder final : public mdns::Responder {
 public:
  Result<std::uint64_t> publish(const mdns::Service&) override { return 1; }
  Result<void> update_txt(std::uint64_t, std::vector<mdns::TxtProperty>) override { return {}; }
  void unpublish(std::uint64_t) override {}
  Result<base::Receiver<mdns::BrowseEvent>> browse(std::string_view) override {
    auto ch = base::channel<mdns::BrowseEvent>();
    std::lock_guard lock(mu_);
    open_.push_back(std::move(ch.sender));
    return std::move(ch.receiver);
  }
  void unbrowse(std::string_view) override {
    std::lock_guard lock(mu_);
    open_.clear();
  }
  void shutdown() override { unbrowse(""); }
  bool lost() const override { return false; }

 private:
  std::mutex mu_;
  std::vector<base::Sender<mdns::BrowseEvent>> open_;
};

// Without an mDNS daemon, and nobody looking, the loop does not ask for a browser every 2 s:
// the waits double up to 5 minutes, and whoever could change the outcome gets a try at once.
TEST(PairWatchBackOff, ABrowserThatCannotStartIsTriedLessAndLessOftenWithNobodyLooking) {
  tolvarine_test::LogCapture log;
  itest::BareState bare;
  app::AppState& state = bare.state();
  int tries = 0;
  bool daemon = false;
  slots_of(state).responders = [&]() -> Result<std::shared_ptr<mdns::Responder>> {
    ++tries;
    if (!daemon) {
      return tolvarine_core::fail(
          tolvarine_core::Error::message("mDNS is not available: Daemon not running"));
    }
    return std::shared_ptr<mdns::Responder>(std::make_shared<QuietResponder>());
  };
  auto loop = base::channel<sync_loop::Control>();
  state.sync.set_control(std::move(loop.sender));
  PairWatch watch(state);
  // Cycles 2 s apart, as the thread runs them: the seconds since `from` of each try.
  const auto from = state.clock().monotonic();
  const auto cycles = [&](int n) {
    std::vector<long long> at;
    for (int i = 0; i < n; ++i) {
      bare.clock().advance(2s);
      const int before = tries;
      watch.cycle();
      if (tries != before) {
        at.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(state.clock().monotonic() - from)
                .count());
      }
    }
    return at;
  };
  EXPECT_EQ(cycles(300), (std::vector<long long>{2, 6, 14, 30, 62, 126, 254, 510}));
  EXPECT_EQ(cycles(150), (std::vector<long long>{810}));
  EXPECT_EQ(log.count("pair: cannot look for devices that want to join (mDNS is not available"),
            1u);

  const struct {
    const char* what;
    std::function<void()> change;
    int cycles;
    int tries;
  } steps[] = {
      {"the screen open: every cycle", [&] { state.lan.approving()->store(true); }, 3, 3},
      {"closed again: at once, then 4 s later", [&] { state.lan.approving()->store(false); }, 3, 2},
      {"paused: never", [&] { state.config.update([](auto& c) { c.paused = true; }); }, 3, 0},
      {"resumed: at once", [&] { state.config.update([](auto& c) { c.paused = false; }); }, 1, 1},
      {"the daemon started: found at the next try, then kept", [&] { daemon = true; }, 30, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int before = tries;
    cycles(step.cycles);
    EXPECT_EQ(tries - before, step.tries);
  }
  PairingSlots& slots = slots_of(state);
  std::lock_guard lock(slots.pair_browser_mu);
  ASSERT_TRUE(slots.pair_browser);
  EXPECT_TRUE(slots.pair_browser->alive());
  EXPECT_EQ(log.count("pair: looking for devices that want to join again"), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::peers
