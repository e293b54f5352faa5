// What discovery makes of adverts, fed to a real core mesh on loopback: which adverts become
// peers, what they may change of a peer a handshake has taught, and the goodbyes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/lan_mesh.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_devices.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace lan = tolvarine_core::lan;
namespace core_testing = tolvarine_core::mesh::testing;

mdns::ScopedAddr addr(const char* text, std::uint32_t scope = 0) {
  return mdns::ScopedAddr{*lan::IpAddr::parse(text), scope};
}

std::vector<std::string> texts(const std::vector<lan::IpAddr>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

// Whether a line of the device's log contains `part`.
bool logged(const core_testing::Device& d, std::string_view part) {
  for (const auto& line : d.hooks->logs()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

mdns::Resolved advert(std::vector<mdns::TxtProperty> txt, std::vector<mdns::ScopedAddr> addrs,
                      std::uint16_t port = 41952, std::string instance = "x") {
  mdns::Resolved r;
  r.instance = instance;
  r.full_name = instance + "._tolvarine._tcp.local";
  r.txt = std::move(txt);
  r.addrs = std::move(addrs);
  r.port = port;
  return r;
}

TEST(DiscoveryAddresses, OnlyIPv4InNumericOrderOnce) {
  EXPECT_EQ(texts(usable_discovery_addrs(
                {addr("192.168.1.9"), addr("10.0.0.4"), addr("192.168.1.9"), addr("fe80::1", 2)})),
            (std::vector<std::string>{"10.0.0.4", "192.168.1.9"}));
  EXPECT_EQ(texts(usable_discovery_addrs({addr("10.0.0.10"), addr("10.0.0.9")})),
            (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));
  EXPECT_TRUE(usable_discovery_addrs({addr("fd00::2")}).empty());
}

TEST(OwnAdvert, NamesThisDeviceInTheTxtOrderPeersRead) {
  const auto service = own_advert("0a1b2c3d", "Desk", 41999);
  EXPECT_EQ(service.type, "_tolvarine._tcp");
  EXPECT_EQ(service.instance, "0a1b2c3d");
  EXPECT_EQ(service.port, 41999);
  EXPECT_EQ(service.txt,
            (std::vector<mdns::TxtProperty>{{"id", "0a1b2c3d"}, {"name", "Desk"}, {"v", "1"}}));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest()
      // Quiet: the adverts name addresses off this machine, which no timer may dial.
      : self_(core_testing::start_device("aaaaaaaa", {"bbbbbbbb"}, core_testing::quiet)),
        book_(std::make_shared<LiveBook>(dir_.path() / "peers.json",
                                         tolvarine_core::base::system_clock())),
        discovery_("aaaaaaaa", *self_->mesh, self_->hooks, book_) {}

  std::optional<tolvarine_core::mesh::Peer> peer(const std::string& id) {
    return self_->mesh->state().peer(id);
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir dir_;
  std::unique_ptr<core_testing::Device> self_;
  std::shared_ptr<LiveBook> book_;
  Discovery discovery_;
};

TEST_F(DiscoveryTest, AnAdvertBecomesAPeerWithItsIPv4AddressesAndPort) {
  discovery_.handle(advert({{"v", "1"}, {"name", "Laptop"}, {"id", "bbbbbbbb"}},
                           {addr("10.0.0.7"), addr("fe80::7", 3)}, 5000, "bbbbbbbb"));
  const auto p = peer("bbbbbbbb");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Laptop");
  EXPECT_EQ(texts(p->addrs), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(p->port, 5000);
  EXPECT_TRUE(p->online);
  EXPECT_EQ(discovery_.discovered("bbbbbbbb"),
            (DiscoveredPeer{"Laptop", {*lan::IpAddr::parse("10.0.0.7")}, 5000}));
  EXPECT_TRUE(logged(*self_, "lan: discovered peer bbbbbbbb (Laptop) on port 5000"));

  // A new port replaces the entry; IPv6 only still counts, with no address to dial.
  discovery_.handle(
      advert({{"id", "bbbbbbbb"}, {"name", "Laptop"}}, {addr("fd00::7")}, 5001, "bbbbbbbb"));
  EXPECT_EQ(peer("bbbbbbbb")->port, 5001);
  EXPECT_TRUE(peer("bbbbbbbb")->addrs.empty());
  EXPECT_EQ(discovery_.discovered("bbbbbbbb")->port, 5001);

  // The goodbye takes the device away with what its advert said: known from adverts alone, it
  // has no record left, and the radio bridge is not offered the withdrawn addresses.
  discovery_.handle(mdns::Removed{"bbbbbbbb._tolvarine._tcp.local"});
  EXPECT_FALSE(peer("bbbbbbbb"));
  EXPECT_TRUE(logged(*self_, "lan: peer bbbbbbbb went offline"));
  EXPECT_FALSE(discovery_.discovered("bbbbbbbb"));
}

// A goodbye is matched to the advert it withdraws, whatever id that advert claimed: the id of
// another device, or one nobody has.
TEST_F(DiscoveryTest, AGoodbyeTakesBackWhatItsOwnAdvertAdded) {
  discovery_.handle(
      advert({{"id", "bbbbbbbb"}, {"name", "Laptop"}}, {addr("10.0.0.7")}, 5000, "bbbbbbbb"));
  discovery_.handle(
      advert({{"id", "bbbbbbbb"}, {"name", "Laptop"}}, {addr("10.6.6.6")}, 4444, "forger"));
  discovery_.handle(
      advert({{"id", "cccccccc"}, {"name", "Ghost"}}, {addr("10.6.6.7")}, 4444, "ghost"));
  ASSERT_TRUE(peer("cccccccc"));

  discovery_.handle(mdns::Removed{"forger._tolvarine._tcp.local"});
  discovery_.handle(mdns::Removed{"ghost._tolvarine._tcp.local"});
  // The device's own advert still stands, and it alone says where the device is.
  ASSERT_TRUE(peer("bbbbbbbb"));
  EXPECT_TRUE(peer("bbbbbbbb")->online);
  EXPECT_EQ(texts(peer("bbbbbbbb")->addrs), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(peer("bbbbbbbb")->port, 5000);
  EXPECT_EQ(discovery_.discovered("bbbbbbbb"),
            (DiscoveredPeer{"Laptop", {*lan::IpAddr::parse("10.0.0.7")}, 5000}));
  EXPECT_FALSE(logged(*self_, "lan: peer bbbbbbbb went offline"));
  // The made-up device is gone, not left online.
  EXPECT_FALSE(peer("cccccccc"));
  EXPECT_TRUE(logged(*self_, "lan: peer cccccccc went offline"));
  for (const auto& row : self_->mesh->view()) EXPECT_NE(row.device_id, "cccccccc");
}

TEST_F(DiscoveryTest, AdvertsThatProveNothingChangeNothing) {
  const std::vector<std::vector<mdns::TxtProperty>> refused = {
      {{"name", "No id"}},
      {{"id", ""}, {"name", "Empty id"}},
      {{"id", "aaaaaaaa"}, {"name", "Ourselves"}},
      {{"id", "bad id\n"}, {"name", "Unusable"}},
      {{"id", std::string(65, 'a')}, {"name", "Too long"}},
  };
  for (const auto& txt : refused) discovery_.handle(advert(txt, {addr("10.0.0.9")}));
  EXPECT_TRUE(self_->mesh->view().size() == 1);  // only the trusted device's own row
  EXPECT_FALSE(logged(*self_, "lan: discovered peer"));
  // A goodbye for a device never announced is not worth a line.
  discovery_.handle(mdns::Removed{"cccccccc._tolvarine._tcp.local"});
  EXPECT_FALSE(logged(*self_, "went offline"));
}

TEST_F(DiscoveryTest, AnAdvertNeitherRenamesAVerifiedPeerNorForgesLogLines) {
  ASSERT_TRUE(self_->mesh->state().note_seen("bbbbbbbb", "Desk"));
  discovery_.handle(
      advert({{"id", "bbbbbbbb"}, {"name", "Evil\nerror: forged \u202e"}}, {addr("10.0.0.66")}));
  EXPECT_EQ(peer("bbbbbbbb")->name, "Desk");
  // The name is bound before it is stored or logged: no line break survives.
  DesktopHooksParts parts;
  parts.clock = &tolvarine_core::base::system_clock();
  parts.control = tolvarine_core::base::channel<sync_loop::Control>().sender;
  auto hooks = std::make_shared<DesktopHooks>(std::move(parts));
  Discovery app_discovery("aaaaaaaa", *self_->mesh, hooks, book_);
  app_discovery.handle(
      advert({{"id", "cccccccc"}, {"name", "Evil\nerror: forged"}}, {addr("10.0.0.67")}));
  EXPECT_EQ(log_.count("] error: forged"), 0u);  // no line of its own
  EXPECT_EQ(log_.count("(Evilerror: forged)"), 1u);
  EXPECT_EQ(peer("cccccccc")->name, "Evilerror: forged");
}

TEST_F(DiscoveryTest, AFloodOfMadeUpIdsIsCapped) {
  for (int i = 0; i < 500; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08x", 0x10000000 + i);
    discovery_.handle(advert({{"id", id}, {"name", "Spam"}}, {addr("10.0.3.3")}));
  }
  EXPECT_LE(self_->mesh->view().size(), tolvarine_core::mesh::kUntrustedPeersMax + 1);
  // The trusted device is still announced normally.
  discovery_.handle(advert({{"id", "bbbbbbbb"}, {"name", "Laptop"}}, {addr("10.0.0.7")}));
  EXPECT_TRUE(peer("bbbbbbbb")->online);
}

}  // namespace
}  // namespace tolvarine_desktop::peers
