/*
 * Calls the command functions directly on a real settings store, sync service, LAN slots and peer
 * book, with a fake in place of the mesh. The fake records what it is asked and shows a preset
 * peer list; until run_mesh attaches it, the commands find no mesh, so one test can cover both
 * states. Results are checked in three places: the settings file through saved(), the settings in
 * memory through settings_.copy(), and the fake's records. The last test needs none of this and
 * checks only the text of the peer-to-peer status.
 */
#include "peers/peer_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "settings/config_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace lan = tolvarine_core::lan;
using tolvarine_core::base::Json;
using tolvarine_core::mesh::PeerView;

// What the commands asked of a running mesh, and the peer list it shows.
class FakeMesh final : public app::DesktopMesh {
 public:
  void broadcast(std::string, sync_loop::SharedBytes) override {}
  // Counted rather than flagged, so a test can tell one request from two.
  void sync_now() override { ++sync_nows; }
  void marker_event(sync_loop::MarkerEvent) override {}
  void marker_seed(std::vector<sync_loop::MarkerEvent>) override {}
  std::optional<sync_loop::Bytes> fetch_clip_from_any_peer(const std::string&) override {
    return std::nullopt;
  }
  void shutdown() override {}
  void mode_event(app::ModeEvent) override {}
  std::size_t online_peers() const override { return 0; }
  std::vector<PeerView> view() const override { return peers; }
  // Stored as "id=true" or "id=false" in call order, so comparing one vector checks the ids, the
  // values and their sequence.
  void set_trusted(std::string_view id, bool on) override {
    trust_calls.push_back(std::string(id) + (on ? "=true" : "=false"));
  }
  // Records the parsed address as text, which makes a port filled in by the parser visible to the
  // test.
  void add_manual_peer(const lan::SocketAddr& a) override { probes.push_back(a.to_string()); }

  std::vector<PeerView> peers;
  std::vector<std::string> trust_calls;
  std::vector<std::string> probes;
  int sync_nows = 0;
};

PeerView row(std::string id, std::string name, bool trusted = true) {
  PeerView v;
  v.device_id = std::move(id);
  v.name = std::move(name);
  v.trusted = trusted;
  v.online = true;
  return v;
}

// Only the services the commands take: the settings, the sync service, the LAN slots and the
// peer book.
class PeerCommandsTest : public ::testing::Test {
 protected:
  // This id is the one get_peers must leave out and pairing must refuse.
  static settings::AppConfig own_config() {
    settings::AppConfig config;
    config.device_id = "aaaaaaaa";
    return config;
  }
  void run_mesh() { sync_.set_mesh(mesh_); }
  // Reads the settings file afresh instead of asking settings_, so it shows what was really
  // written. If the load fails, a default config takes its place.
  settings::AppConfig saved() {
    return settings::load_or_create(paths_, tolvarine_core::base::system_random())
        .value_or(settings::AppConfig{});
  }

  tolvarine_test::LogCapture log_;
  // Members are built in declaration order: home_ comes before book_, which keeps its file there,
  // and paths_ before settings_, which is built from it.
  tolvarine_test::TempHome home_;
  settings::AppPaths paths_ = settings::AppPaths::from_environment();
  settings::SettingsStore settings_{paths_, own_config()};
  app::SyncService sync_;
  app::LanSlots lan_;
  LiveBook book_{home_.home() / "peers.json", tolvarine_core::base::system_clock()};
  std::shared_ptr<FakeMesh> mesh_ = std::make_shared<FakeMesh>();
};

TEST_F(PeerCommandsTest, TrustIsGrantedAndWithdrawnInSettingsMeshAndPeerBook) {
  run_mesh();
  ASSERT_TRUE(set_peer_trust(settings_, sync_, book_, "bbbbbbbb", "Desk", true));
  ASSERT_TRUE(set_peer_trust(settings_, sync_, book_, "cccccccc", "Laptop", true));
  // A new name replaces the entry, which moves to the end.
  ASSERT_TRUE(set_peer_trust(settings_, sync_, book_, "bbbbbbbb", "Desk 2", true));
  // The list went from Desk, to Desk and Laptop, to Laptop and "Desk 2", which is why index 0 is
  // now "cccccccc".
  auto trusted = saved().trusted_devices;
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_EQ(trusted[0].id, "cccccccc");
  EXPECT_EQ(trusted[1].name, "Desk 2");
  // The first grant logged the name "Desk", so only the renaming call matches this text.
  EXPECT_EQ(log_.count("peer bbbbbbbb (Desk 2) trust set to true"), 1u);

  // Puts the device in the book first; otherwise the check that it is gone would pass without
  // anything being forgotten.
  book_.note_reachable("cccccccc", "Laptop", *lan::SocketAddr::parse("10.0.0.3:41952"),
                       Source::Mdns);
  ASSERT_TRUE(set_peer_trust(settings_, sync_, book_, "cccccccc", "Laptop", false));
  EXPECT_EQ(saved().trusted_devices.size(), 1u);
  EXPECT_FALSE(book_.snapshot().peers.contains("cccccccc"));
  // Four calls give four entries: the mesh is told again even when only the name changed.
  EXPECT_EQ(mesh_->trust_calls, (std::vector<std::string>{"bbbbbbbb=true", "cccccccc=true",
                                                          "bbbbbbbb=true", "cccccccc=false"}));
}

TEST_F(PeerCommandsTest, UnusableIdsChangeNothing) {
  run_mesh();
  // Each id is wrong in its own way: upper case, nine characters, four characters, letters beyond
  // f, and empty.
  for (const char* id : {"BBBBBBBB", "bbbbbbbbb", "bbbb", "gggggggg", ""}) {
    auto r = set_peer_trust(settings_, sync_, book_, id, "X", true);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "Invalid device id.");
  }
  EXPECT_TRUE(settings_.copy().trusted_devices.empty());
  EXPECT_TRUE(mesh_->trust_calls.empty());
}

// Cutting a device off must not depend on the settings file being writable.
TEST_F(PeerCommandsTest, AWithdrawnTrustHoldsWhenTheSaveFails) {
  run_mesh();
  // Granted before the fault is set, so that there is a trust to withdraw from the settings, the
  // mesh and the book.
  ASSERT_TRUE(set_peer_trust(settings_, sync_, book_, "bbbbbbbb", "Desk", true));
  book_.note_reachable("bbbbbbbb", "Desk", *lan::SocketAddr::parse("10.0.0.2:41952"), Source::Mdns);
  settings_.set_faults({.fail_at_step = 2});
  auto r = set_peer_trust(settings_, sync_, book_, "bbbbbbbb", "Desk", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "set_peer_trust");
  EXPECT_EQ(mesh_->trust_calls.back(), "bbbbbbbb=false");
  EXPECT_TRUE(book_.snapshot().peers.empty());
  EXPECT_TRUE(settings_.copy().trusted_devices.empty());  // kept for the next save
  settings_.set_faults({});
  // Saving another device's trust writes the withdrawal along with it. Had the failed change been
  // dropped, "bbbbbbbb" would still be in the file and the size would be 2.
  ASSERT_TRUE(set_peer_trust(settings_, sync_, book_, "cccccccc", "Other", true));
  ASSERT_EQ(saved().trusted_devices.size(), 1u);
  EXPECT_EQ(saved().trusted_devices[0].id, "cccccccc");
}

TEST_F(PeerCommandsTest, TypedAddressesAreSavedAsTypedAndProbed) {
  // Stopped: saved, then the answer says so.
  auto stopped = add_manual_peer(settings_, sync_, " 192.168.1.50 ");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "LAN mesh is not running.");
  // The spaces around the typed address are gone, and the entry is in the file even though the
  // call returned an error.
  EXPECT_EQ(saved().manual_peers, std::vector<std::string>{"192.168.1.50"});

  run_mesh();
  ASSERT_TRUE(add_manual_peer(settings_, sync_, "192.168.1.50"));  // already saved: probed again
  ASSERT_TRUE(add_manual_peer(settings_, sync_, "[fd00::5]:7000"));
  // Three accepted calls leave two entries, since the repeated address is not added twice.
  EXPECT_EQ(saved().manual_peers, (std::vector<std::string>{"192.168.1.50", "[fd00::5]:7000"}));
  // The call made while the mesh was stopped left no probe. The first entry got the default port,
  // and the second kept the 7000 it was typed with.
  EXPECT_EQ(mesh_->probes, (std::vector<std::string>{"192.168.1.50:41952", "[fd00::5]:7000"}));

  // Without brackets, 7000 could be a port or the last group of the IPv6 address. The text is
  // refused before the save, so both counts below stay at 2.
  auto ambiguous = add_manual_peer(settings_, sync_, "fd00::5:7000");
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().message.find("square brackets"), std::string::npos);
  EXPECT_EQ(saved().manual_peers.size(), 2u);
  EXPECT_EQ(mesh_->probes.size(), 2u);
}

TEST_F(PeerCommandsTest, PeerListLeavesThisDeviceOutAndFillsNames) {
  EXPECT_EQ(get_peers(settings_, sync_), Json::array());
  // Written straight to the settings, so the name can reach the list only through the trusted
  // devices.
  settings_.update([](settings::AppConfig& c) {
    c.trusted_devices = {{"bbbbbbbb", "From settings"}};
  });
  // One row for each case: this device, an empty name the settings know, an empty name they do
  // not, and a name of spaces.
  mesh_->peers = {row("aaaaaaaa", "Me"), row("bbbbbbbb", ""), row("cccccccc", "", false),
                  row("dddddddd", "   ")};
  run_mesh();
  const Json rows = get_peers(settings_, sync_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["device_id"], "bbbbbbbb");
  EXPECT_EQ(rows[0]["name"], "From settings");
  // "cccccccc" has no trusted entry to borrow a name from, so its name stays empty.
  EXPECT_EQ(rows[1]["name"], "");
  // Blank, empty and unlisted devices all show their id. This device's own id is looked up like
  // any other, because only get_peers filters it out.
  EXPECT_EQ(peer_display_name(sync_, "dddddddd"), "dddddddd");
  EXPECT_EQ(peer_display_name(sync_, "cccccccc"), "cccccccc");
  EXPECT_EQ(peer_display_name(sync_, "aaaaaaaa"), "Me");
  EXPECT_EQ(peer_display_name(sync_, "eeeeeeee"), "eeeeeeee");
}

TEST_F(PeerCommandsTest, SyncNowAndStatusWithoutAnEngine) {
  EXPECT_TRUE(mesh_sync_now(sync_));  // nothing running: still fine
  run_mesh();
  EXPECT_TRUE(mesh_sync_now(sync_));
  // One, not two: the first call found no mesh to ask.
  EXPECT_EQ(mesh_->sync_nows, 1);
  // The mesh is running here, but the rows come from the engine, and there is none.
  EXPECT_EQ(sync_status(sync_), Json::array());
}

TEST_F(PeerCommandsTest, PairedDevicesAreTrustedUnlessTheyClaimOurId) {
  run_mesh();
  // This id is well formed, so it passes the validity check and is caught by the comparison with
  // the device's own id; "XYZ" below already fails the first check.
  trust_paired_mesh_device(settings_, sync_, "aaaaaaaa", "Me?");
  EXPECT_EQ(log_.count("warn: a paired device claimed this device's own mesh id"), 1u);
  trust_paired_mesh_device(settings_, sync_, "XYZ", "Bad");
  EXPECT_EQ(log_.count("warn: pairing returned an unusable mesh device id"), 1u);
  EXPECT_TRUE(mesh_->trust_calls.empty());
  trust_paired_mesh_device(settings_, sync_, "bbbbbbbb", "Desk");
  EXPECT_EQ(mesh_->trust_calls, std::vector<std::string>{"bbbbbbbb=true"});
  // A single entry also shows that the two refused ids never reached the file.
  EXPECT_EQ(saved().trusted_devices.size(), 1u);
  EXPECT_EQ(log_.count("paired device bbbbbbbb granted LAN mesh trust"), 1u);
}

// The count goes 0, 1, 1, then 2 with the file send, and back to 1. The last close finds the
// window already closed and must leave the send's hold alone.
TEST_F(PeerCommandsTest, TheLinkWindowCountsItsHolders) {
  auto& users = lan_.p2p_window_users();
  p2p_window(lan_, false);
  EXPECT_EQ(users.load(), 0u);
  p2p_window(lan_, true);
  p2p_window(lan_, true);
  EXPECT_EQ(users.load(), 1u);
  users.fetch_add(1);  // a directed file send starts
  p2p_window(lan_, false);
  EXPECT_EQ(users.load(), 1u);
  p2p_window(lan_, false);
  EXPECT_EQ(users.load(), 1u);
  EXPECT_EQ(lan_.p2p().status().transport_row(), "LAN (no peer-to-peer radio in this build)");
}

TEST(P2pStatus, TransportRows) {
  const auto with = [](bool supported, bool enabled, bool available,
                       std::optional<std::string> failure, std::string transport) {
    p2p::Status s;
    s.supported = supported;
    s.enabled = enabled;
    s.available = available;
    s.last_failure = std::move(failure);
    s.transport = std::move(transport);
    s.state = "ready";
    return s.transport_row();
  };
  // Missing support wins over the other flags, even with enabled and available both true. The next
  // cases show the switch deciding next, then availability.
  EXPECT_EQ(with(false, true, true, std::nullopt, "lan"),
            "LAN (no peer-to-peer radio in this build)");
  EXPECT_EQ(with(true, false, true, std::nullopt, "lan"), "LAN (peer-to-peer off)");
  // With no recorded failure, the word "unavailable" stands where the reason would be.
  EXPECT_EQ(with(true, true, false, std::nullopt, "lan"),
            "LAN (peer-to-peer unavailable: unavailable)");
  EXPECT_EQ(with(true, true, false, "radio off", "lan"),
            "LAN (peer-to-peer unavailable: radio off)");
  // The transport decides the text only when the radio is supported, enabled and available.
  EXPECT_EQ(with(true, true, true, std::nullopt, "apple_p2p"), "Apple peer-to-peer Wi-Fi (ready)");
  EXPECT_EQ(with(true, true, true, std::nullopt, "lan"), "LAN (peer-to-peer ready)");
  EXPECT_EQ(p2p::label(p2p::Failed{p2p::FailReason::PermissionDenied}),
            "failed (permission_denied)");
  EXPECT_EQ(p2p::label(p2p::TearingDown{}), "tearing down");
}

}  // namespace
}  // namespace tolvarine_desktop::peers
