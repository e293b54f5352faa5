// The first-run discovery commands against real avahi-daemons in a private lab of network
// namespaces: the vault probe against real meshes running inside the nodes, the presence check,
// and the setup-waiting commands of an application state as its device is set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "keys/keychain.hpp"
#include "lan/handshake.hpp"
#include "mesh/engine.hpp"
#include "peers/discovery_commands.hpp"
#include "peers/discovery_itest_support.hpp"
#include "peers/pairing_slots.hpp"
#include "peers/setup_discovery.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/keys.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_vault.hpp"
#include "support/recording_hooks.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync_control/status.hpp"

namespace tolvarine_desktop::peers {
namespace {

using namespace std::chrono_literals;
using itest::kHeard;
using tolvarine_test::wait_until;
namespace core_mesh = tolvarine_core::mesh;

using DiscoveryCommandsLab = itest::DiscoveryLab;

// The instance name equals the id here. The presence test builds its odd adverts by hand because
// they need an instance without a usable id.
mdns::Service mesh_advert(const std::string& id, std::uint16_t port, const std::string& name) {
  return mdns::Service{
      std::string(kMeshServiceType), id, port, {{"id", id}, {"name", name}, {"v", "1"}}};
}

// A device's mesh, running inside its node: its listener and every thread it starts live there.
struct NodeMesh {
  std::shared_ptr<core_mesh::testing::RecordingHooks> hooks =
      std::make_shared<core_mesh::testing::RecordingHooks>();
  // On the heap because the mesh is given a reference to it, which stays valid when the owning
  // pointer moves.
  std::unique_ptr<tolvarine_core::relstats::Counters> counters =
      std::make_unique<tolvarine_core::relstats::Counters>();
  // Declared last so that it is destroyed first, while the counters it refers to still exist.
  std::optional<core_mesh::MeshHandle> mesh;

  // Waits up to kHeard for a log line containing `needle`, and is false if none came by then.
  bool logged(std::string_view needle) const {
    return hooks->wait_for(
        [&](const core_mesh::testing::RecordingHooks::Calls& c) {
          return std::any_of(c.logs.begin(), c.logs.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
          });
        },
        kHeard);
  }
};

// Starts a mesh inside `node` and returns null, with the failure recorded, if either step fails. A
// mesh started without a `vault_id` has no vault to describe and plays the refusing device.
std::unique_ptr<NodeMesh> mesh_in(const tolvarine_test::NetLab::Node& node, const std::string& id,
                                  std::optional<std::string> vault_id) {
  auto out = std::make_unique<NodeMesh>();
  // Two results in one: the outer is empty when the namespace could not be entered, the inner
  // holds the mesh or the error from its start.
  auto started = itest::in_netns(node.netns(), [&] {
    core_mesh::MeshConfig config;
    config.device_id = id;
    config.device_name = "Device " + id;
    // Port 0 lets the system choose, so adverts must use the port the running mesh reports.
    config.port = 0;
    config.vault_id = std::move(vault_id);
    // Periods much longer than the test keep the periodic work from running during it.
    config.sweep_period = 1h;
    config.fast_sync_period = 1h;
    std::array<std::uint8_t, tolvarine_core::crypto::kKeyLen> bytes{};
    // The same key for every mesh made here, so the refuser and the holder differ by their vault
    // and not by their key.
    bytes.fill(0x42);
    return core_mesh::MeshHandle::start(
        std::move(config), tolvarine_core::lan::derive_auth_key(tolvarine_core::crypto::Key(bytes)),
        out->hooks,
        {tolvarine_core::base::system_clock(), tolvarine_core::base::system_random(),
         *out->counters});
  });
  EXPECT_TRUE(started) << "could not enter " << node.netns();
  if (!started) return nullptr;
  EXPECT_TRUE(*started) << started->error();
  if (!*started) return nullptr;
  out->mesh.emplace(std::move(**started));
  return out;
}

TEST_F(DiscoveryCommandsLab, TheProbeDescribesTheFirstDeviceThatAnswersPastOneThatRefuses) {
  // A fatal failure inside a helper only returns from that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(make_lab(3, {0, 1, 2}));
  const auto prober = node(2).netns();
  // The outer optional tells whether the namespace was entered, the inner one what the probe
  // found; both are checked, so a failed entry cannot pass for an empty network.
  const auto quiet = itest::in_netns(
      prober, [&] { return probe_lan_vault_blocking(responders(2), kVaultProbeWatch); });
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, std::nullopt) << "nothing advertises yet";

  const std::string vault_id = "3f2a7c1e-9b4d-4e8f-a1c2-5d6e7f809a1b";
  auto refuser = mesh_in(node(0), "0000000a", std::nullopt);
  auto holder = mesh_in(node(1), "0000000b", vault_id);
  ASSERT_TRUE(refuser && holder);
  auto on_0 = responder_on(0);
  auto on_1 = responder_on(1);
  ASSERT_TRUE(on_0 && on_1);
  ASSERT_TRUE(on_0->publish(mesh_advert("0000000a", refuser->mesh->port(), "Refuser")));

  // The holder only advertises once the refuser has been asked, so the probe meets it first.
  std::optional<std::optional<vault_setup::JoinBundleInfo>> found;
  // The thread writes `found` and the test reads it only after the join, so it needs no lock.
  std::thread probe([&] {
    // A minute instead of the usual watch, because the second advert is published only after the
    // first device has been asked.
    found = itest::in_netns(prober, [&] { return probe_lan_vault_blocking(responders(2), 60s); });
  });
  // The refuser's own log is the evidence that the probe reached it and was turned away.
  const bool asked = refuser->logged("lan: incoming handshake failed: ");
  if (asked) {
    // Only EXPECT may be used until the join: a failing ASSERT would leave the function with the
    // thread still joinable, and its destructor would end the whole process.
    EXPECT_TRUE(on_1->publish(mesh_advert("0000000b", holder->mesh->port(), "  Desk  ")));
  } else {
    on_0->shutdown();  // ends the probe's wait sooner: nothing can be found now
  }
  probe.join();
  ASSERT_TRUE(asked) << "the refusing device was never asked";
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found) << "the device holding a vault was never described";
  // The short form is the first eight characters of the vault id in capitals, 3f2a7c1e becoming
  // 3F2A7C1E, and the advert's "  Desk  " loses its outer spaces.
  EXPECT_EQ(**found, (vault_setup::JoinBundleInfo{vault_id, "3F2A7C1E", "Desk"}));
}

TEST_F(DiscoveryCommandsLab, PresenceCountsOnlyAnotherDevicesId) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  // A second observer on the asking node. It shows that the adverts have arrived there, so the
  // false answer below means they were ignored and not that they were late.
  auto seen = watch(1, kMeshServiceType);
  auto members = responder_on(0);
  ASSERT_TRUE(seen && members);
  ASSERT_TRUE(members->publish(mesh_advert("a1a1a1a1", 41001, "Me")));
  // Two adverts that name no device, one with an empty id and one with none; neither may count as
  // another device.
  ASSERT_TRUE(members->publish(mdns::Service{
      std::string(kMeshServiceType), "empty000", 41002, {{"id", ""}, {"name", "Empty"}}}));
  ASSERT_TRUE(members->publish(
      mdns::Service{std::string(kMeshServiceType), "noid0000", 41003, {{"name", "NoId"}}}));
  ASSERT_TRUE(await_all(*seen, {"a1a1a1a1", "empty000", "noid0000"})) << seen_;
  EXPECT_FALSE(lan_setup_present_blocking(responders(1), "a1a1a1a1", kLanSetupWatch));

  ASSERT_TRUE(members->publish(mesh_advert("b2b2b2b2", 41004, "Desk")));
  // The new advert needs time to travel, so the question is repeated, each time with a fresh
  // watch.
  EXPECT_TRUE(wait_until(
      [&] { return lan_setup_present_blocking(responders(1), "a1a1a1a1", kLanSetupWatch); },
      kHeard));
}

// An application state of a device being set up, its pairing on node 0's daemon.
class SetupWaitingCommands : public DiscoveryCommandsLab {
 protected:
  // Builds the state on the fixture's keychain and clock, then replaces its responder factory with
  // one that uses node 0's bus and counts the responders it makes.
  void make_state() {
    app::AppWorld world = tolvarine_test::app_world(keychain_, clock_);
    settings::AppConfig config;
    config.device_id = "a1a1a1a1";
    state_ = std::make_unique<app::AppState>(std::move(config), std::move(world));
    slots_of(*state_).responders = [bus = node(0).bus_address(), this] {
      ++made_;
      return mdns::Responder::create(bus);
    };
  }
  // The instance the state advertises; empty when it advertises none.
  std::string advertised() {
    // Reads the slot under the same lock that the commands take to change it.
    PairingSlots& slots = slots_of(*state_);
    std::lock_guard lock(slots.setup_waiting_mu);
    return slots.setup_waiting ? slots.setup_waiting->instance() : std::string();
  }
  // Reads events until `instance` is reported gone, or gives up after kHeard. Events passed over
  // on the way are used up, so a later wait on the same watch sees only what follows.
  bool await_removed(Watch& w, const std::string& instance) {
    const std::string full = instance + "._tolvarine-setup._tcp.local";
    const auto deadline = std::chrono::steady_clock::now() + kHeard;
    while (auto got = w.events.recv_until(deadline)) {
      const auto* r = std::get_if<mdns::Removed>(&*got);
      if (r != nullptr && r->full_name == full) return true;
    }
    return false;
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault keychain_;
  tolvarine_test::FakeClock clock_;
  std::atomic<int> made_{0};
  std::unique_ptr<app::AppState> state_;  // last: it goes first
};

// One state goes through the whole sequence: no advert, waiting, stopped, waiting again, then
// configured. Node 1 watches throughout, so each change is checked on the network as well as in
// the slot.
TEST_F(SetupWaitingCommands, FollowTheDeviceFromWaitingToConfigured) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  make_state();
  app::AppState& state = *state_;
  auto seen = watch(1, kSetupServiceType);
  ASSERT_TRUE(seen);

  EXPECT_FALSE(setup_waiting_present(state.pairing_slots));
  EXPECT_EQ(made_.load(), 0) << "no advert of its own: the network is not asked";

  ASSERT_TRUE(setup_waiting_start(state));
  const std::string first = advertised();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(await_resolved(*seen, [&](const mdns::Resolved& r) { return r.instance == first; }))
      << seen_;
  ASSERT_TRUE(setup_waiting_start(state));
  EXPECT_EQ(advertised(), first) << "a second start keeps the advert";

  // A second waiting device on node 1. The state's own advert is on the network too, so the answer
  // has to come from this one.
  auto other = SetupWaitingAdvert::start(responders(1), tolvarine_core::base::system_random());
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(wait_until([&] { return setup_waiting_present(state.pairing_slots); }, kHeard));

  setup_waiting_stop(state.pairing_slots);
  EXPECT_TRUE(advertised().empty());
  EXPECT_TRUE(await_removed(*seen, first));
  setup_waiting_stop(state.pairing_slots);  // with none: nothing happens

  ASSERT_TRUE(setup_waiting_start(state));
  const std::string second = advertised();
  ASSERT_FALSE(second.empty());
  // Each new advert takes a new instance name, so the removal awaited at the end cannot be
  // confused with that of the first.
  EXPECT_NE(second, first);
  ASSERT_TRUE(await_resolved(*seen, [&](const mdns::Resolved& r) { return r.instance == second; }))
      << seen_;

  // A key in the keychain makes the device configured, once the status has read it.
  ASSERT_TRUE(keys::store_key(keychain_, keys::testing::random_key(), state.keys.heal().gate()));
  ASSERT_TRUE(wait_until([&] {
    // Advanced on every try, so each status call finds its cached reading expired and looks at the
    // keychain again.
    clock_.advance(6s);  // past the status's cache of the keychain
    return sync_control::status_of(state).key_stored;
  }));
  // The same command now withdraws the advert instead of keeping it, and still reports success.
  ASSERT_TRUE(setup_waiting_start(state));
  EXPECT_TRUE(advertised().empty());
  EXPECT_TRUE(await_removed(*seen, second));
  // With nothing left to withdraw, a repeated call also succeeds and publishes nothing.
  ASSERT_TRUE(setup_waiting_start(state));
  EXPECT_TRUE(advertised().empty()) << "a configured device announces nothing";
}

}  // namespace
}  // namespace tolvarine_desktop::peers
