// Starting and stopping the application's mesh with a responder of our own making: the advert it
// publishes, browse events becoming peers, a start without mDNS, a responder that refuses the
// advert (the core mesh must not be left answering), and the order of the shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/lan_mesh.hpp"
#include "peers/peer_commands.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace lan = tolvarine_core::lan;
using namespace std::chrono_literals;
using sync_control::itest::Device;

// A free port on loopback, as far as anybody can tell now.
std::uint16_t free_port() {
  // The port field stays zero, so bind lets the kernel pick a free port and getsockname reads it
  // back. The socket is closed before returning, so the port is only likely to be free when the
  // mesh binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True when a TCP connection to loopback completes within a second; the connection is a temporary
// and closes at once.
bool accepts(std::uint16_t port) {
  return lan::TcpStream::connect(lan::SocketAddr::loopback_v4(port), 1s).has_value();
}

// An in-memory responder: it records what is published, and keeps the sending end of the browse
// channel so that a test can inject events with `send`. With `refuse_advert` set, publishing fails
// and nothing is recorded.
class FakeResponder final : public mdns::Responder {
 public:
  explicit FakeResponder(bool refuse_advert) : refuse_(refuse_advert) {}
  Result<std::uint64_t> publish(const mdns::Service& service) override {
    std::lock_guard lock(mu_);
    if (refuse_) return tolvarine_core::fail(tolvarine_core::Error::message("mDNS: refused"));
    published.push_back(service);
    // The id is the count after the push, so the first advert gets 1.
    return published.size();
  }
  Result<void> update_txt(std::uint64_t, std::vector<mdns::TxtProperty>) override { return {}; }
  void unpublish(std::uint64_t) override {}
  Result<tolvarine_core::base::Receiver<mdns::BrowseEvent>> browse(std::string_view) override {
    auto ch = tolvarine_core::base::channel<mdns::BrowseEvent>();
    std::lock_guard lock(mu_);
    // The local channel dies on return, which leaves this copy as the sender; `shutdown` drops it
    // in turn.
    events.emplace(ch.sender);
    return std::move(ch.receiver);
  }
  void shutdown() override {
    // Whether the core mesh still answered when the responder was told to stop.
    if (port_seen) mesh_answered_at_shutdown = accepts(port_seen);
    // Locked only after the probe, which can wait up to a second, so other calls are not held up
    // meanwhile.
    std::lock_guard lock(mu_);
    ++shutdowns;
    events.reset();
  }
  bool lost() const override { return false; }
  void send(mdns::BrowseEvent e) {
    std::lock_guard lock(mu_);
    // Before a browse or after a shutdown there is no sender, and the event is dropped silently.
    if (events) (void)events->send(std::move(e));
  }

  std::mutex mu_;
  const bool refuse_;
  std::vector<mdns::Service> published;
  std::optional<tolvarine_core::base::Sender<mdns::BrowseEvent>> events;
  int shutdowns = 0;
  // Zero means no probe: `shutdown` then leaves `mesh_answered_at_shutdown` empty.
  std::uint16_t port_seen = 0;
  std::optional<bool> mesh_answered_at_shutdown;
};

// The lambda hands out the same fake the test holds, so the test can inspect it after the start.
// With `unreachable` set it fails before touching `fake`, which may then be null.
LanMeshOptions options_with(std::shared_ptr<FakeResponder> fake, bool unreachable = false) {
  LanMeshOptions o;
  o.bind_ip = lan::IpAddr::v4({127, 0, 0, 1});
  o.responder = [fake, unreachable]() -> Result<std::shared_ptr<mdns::Responder>> {
    if (unreachable) {
      return tolvarine_core::fail(
          tolvarine_core::Error::message("mDNS is not available: Daemon not running"));
    }
    return std::shared_ptr<mdns::Responder>(fake);
  };
  return o;
}

class LanMeshStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (tolvarine_test::private_keyring_mode() != "unlocked") {
      GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
    }
  }
  std::unique_ptr<Device> device(LanMeshOptions options, std::uint16_t port) {
    auto d = std::make_unique<Device>(root_.path(), true, app::kSyncStopWait,
                                      decltype(app::AppWorld::wrap_medium){},
                                      lan_mesh_starter(std::move(options)));
    // Set before the caller builds the sync inputs from this state: the port is the one the test
    // later probes, and the trusted entry is what lets bbbbbbbb show up as trusted.
    d->state().config.update([port](settings::AppConfig& c) {
      c.lan_port = port;
      c.trusted_devices = {{"bbbbbbbb", "Desk"}};
    });
    return d;
  }
  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
};

// Follows one whole run: the advert goes out, an injected event becomes an online peer, and the
// stop closes the core's listener before the responder is shut down.
TEST_F(LanMeshStart, AdvertisesBrowsesAndStopsTheCoreBeforeTheResponder) {
  auto fake = std::make_shared<FakeResponder>(false);
  const std::uint16_t port = free_port();
  auto d = device(options_with(fake), port);
  ASSERT_TRUE(d->state().sync.start(sync_control::sync_inputs(d->state())).value_or(false));
  const auto mesh = d->state().sync.mesh();
  ASSERT_TRUE(mesh);
  EXPECT_TRUE(mesh->discovery_on());
  EXPECT_EQ(mesh->port(), port);
  const std::string id = d->state().config.copy().device_id;
  {
    // The scope must end before `fake->send` below, which takes the same non-recursive mutex.
    std::lock_guard lock(fake->mu_);
    ASSERT_EQ(fake->published.size(), 1u);
    const auto& ad = fake->published[0];
    EXPECT_EQ(ad.type, "_tolvarine._tcp");
    EXPECT_EQ(ad.instance, id);
    EXPECT_EQ(ad.port, port);
    ASSERT_EQ(ad.txt.size(), 3u);
    EXPECT_EQ(ad.txt[0], (mdns::TxtProperty{"id", id}));
    EXPECT_EQ(ad.txt[1].key, "name");
    EXPECT_EQ(ad.txt[2], (mdns::TxtProperty{"v", "1"}));
  }
  EXPECT_EQ(log_.count("lan: listening on port " + std::to_string(port) + ", advertising as " + id),
            1u);

  mdns::Resolved seen;
  seen.instance = "bbbbbbbb";
  seen.full_name = "bbbbbbbb._tolvarine._tcp.local";
  seen.txt = {{"id", "bbbbbbbb"}, {"name", "Desk"}, {"v", "1"}};
  seen.addrs = {{*lan::IpAddr::parse("10.0.0.9"), 0}};
  seen.port = 41952;
  fake->send(seen);
  // The event crosses a channel to the browse thread, so the peer appears some time after `send`
  // returns and has to be polled for.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        for (const auto& row : mesh->view()) {
          if (row.device_id == "bbbbbbbb" && row.online && row.trusted) return true;
        }
        return false;
      },
      10s, 10ms));
  EXPECT_EQ(d->state().sync.with_mesh([](const auto& m) { return m->online_peers(); }), 1u);

  // Arms the probe in the fake's `shutdown`; it has to be set before the stop.
  fake->port_seen = port;
  d->state().sync.stop();
  EXPECT_EQ(fake->shutdowns, 1);
  // An empty optional does not equal false, so this also shows that the probe ran.
  EXPECT_EQ(fake->mesh_answered_at_shutdown, false);
}

TEST_F(LanMeshStart, WithoutMdnsTheMeshRunsWithDiscoveryOff) {
  auto d = device(options_with(nullptr, true), free_port());
  ASSERT_TRUE(d->state().sync.start(sync_control::sync_inputs(d->state())).value_or(false));
  const auto mesh = d->state().sync.mesh();
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(mesh->discovery_on());
  EXPECT_EQ(log_.count("discovery is off"), 1u);
  EXPECT_EQ(log_.count("lan: mDNS is not available (mDNS is not available: Daemon not running)"),
            1u);
  // Typed addresses still reach the mesh.
  EXPECT_TRUE(add_manual_peer(d->state().config, d->state().sync, "127.0.0.1:9"));
  // The failure line is the evidence that the typed address was really dialed with discovery off;
  // the probe runs in the background, hence the wait.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return log_.count("lan: manual peer probe 127.0.0.1:9 failed") == 1; }, 20s, 20ms));
  d->state().sync.stop();
}

TEST_F(LanMeshStart, ARefusedAdvertLeavesNoMeshAnswering) {
  auto fake = std::make_shared<FakeResponder>(true);
  const std::uint16_t port = free_port();
  auto d = device(options_with(fake), port);
  // The start still reports true although the mesh fails: the refusal shows only in the missing
  // mesh and the log line.
  ASSERT_TRUE(d->state().sync.start(sync_control::sync_inputs(d->state())).value_or(false));
  EXPECT_FALSE(d->state().sync.mesh());
  EXPECT_EQ(log_.count("error: lan mesh failed to start: mDNS: refused"), 1u);
  // The responder was obtained before it refused, so the failed start still has to shut it down,
  // once.
  EXPECT_EQ(fake->shutdowns, 1);
  EXPECT_FALSE(accepts(port));             // the core mesh was stopped, not left behind
  EXPECT_TRUE(d->state().sync.running());  // sync goes on without the mesh
  d->state().sync.stop();
}

}  // namespace
}  // namespace tolvarine_desktop::peers
