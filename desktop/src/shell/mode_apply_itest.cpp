// Notifications against a stand-in notification service (python3-dbusmock's notification
// daemon) on the private session bus the launcher gives every test: what reaches the service,
// markup escaped only for a service that renders it, and the one notice of a "folder" switch
// on a device that has no folder. Then a whole device following a peer's switch to a real
// WebDAV server through the loop, and refusing one whose address would send the password in
// the clear.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.hpp"
#include "shell/mode_apply.hpp"
#include "shell/notification_itest_support.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/app_world.hpp"
#include "support/fake_clock.hpp"
#include "support/lighttpd.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/webdav_seal.hpp"

namespace tolvarine_desktop::shell {
namespace {

using namespace std::chrono_literals;

using itest::MockNotificationDaemon;
using itest::TestBus;

// Each test gets its own bus connection, which the mock services and the tests' own queries go
// through. It is opened while the fixture is constructed, so SetUp judges a finished attempt.
class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is checked as well as the connection, because without it GLib may find a bus by
    // other means, such as the desktop user's own, and the notices would land there. The failure
    // is fatal, so the test body does not run.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || !bus_.connected()) {
      GTEST_FAIL() << "no private session bus: run through tests/support/with_keyring.sh";
    }
  }
  TestBus bus_;
};

// The first row leaves the mock its own capabilities, which include "body-markup"; the second
// announces just "body actions". In the first, <, > and & become entities while the apostrophe
// stays as it is.
TEST_F(NotificationServiceTest, TheBodyIsEscapedExactlyForAServiceThatRendersMarkup) {
  const std::string body = "Bob's <b>laptop</b> & co";
  struct Row {
    const char* what;
    std::optional<std::string> capabilities;
    std::string want;
  } rows[] = {
      {"renders markup", std::nullopt, "Bob's &lt;b&gt;laptop&lt;/b&gt; &amp; co"},
      {"plain text only", std::string("body actions"), body},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Mock and notifier are made anew for each row, so neither carries the previous row's
    // capabilities over. The mock's destructor waits until the bus name is free, which lets the
    // next one claim it.
    MockNotificationDaemon daemon(bus_, row.capabilities);
    ASSERT_TRUE(daemon.up()) << "python3-dbusmock did not start (scripts/deps.sh installs it)";
    platform::DbusNotifier notifier;
    auto sent = notifier.notify("Tolvarine <title>", body);
    ASSERT_TRUE(sent) << sent.error();
    const auto shown = daemon.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Tolvarine");
    EXPECT_EQ(shown[0].summary, "Tolvarine <title>");  // a summary is never markup
    EXPECT_EQ(shown[0].body, row.want);
  }
}

TEST_F(NotificationServiceTest, WithoutAServiceTheNoticeFailsAndAServiceThatComesLaterGetsIt) {
  // On a bus that can activate a service, the first notify could start one and succeed, so the
  // refusal below could not be shown.
  if (bus_.activatable(itest::kNotificationsName))
    GTEST_SKIP() << "this bus can start a notification service";
  // This one notifier serves both halves: a failed send must not keep it from reaching a service
  // that appears afterwards.
  platform::DbusNotifier notifier;
  auto refused = notifier.notify("Tolvarine", "nobody listens");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().user_message().find("no notification service"), std::string::npos)
      << refused.error();

  MockNotificationDaemon daemon(bus_);
  ASSERT_TRUE(daemon.up());
  ASSERT_TRUE(notifier.notify("Tolvarine", "now someone does"));
  ASSERT_EQ(daemon.shown().size(), 1u);
  EXPECT_EQ(daemon.shown()[0].body, "now someone does");
}

TEST_F(NotificationServiceTest, AFolderSwitchOnADeviceWithoutAFolderShowsExactlyOneNotice) {
  MockNotificationDaemon daemon(bus_);
  ASSERT_TRUE(daemon.up()) << "python3-dbusmock did not start (scripts/deps.sh installs it)";
  tolvarine_test::TempHome home;
  tolvarine_test::LogCapture log;
  tolvarine_test::MemoryVault vault;
  app::AppWorld world = tolvarine_test::app_world(vault);
  app::AppState state(settings::AppConfig{}, std::move(world));
  // Precondition: the default configuration has no folder, which is what makes the loop defer the
  // switch.
  ASSERT_FALSE(state.config.copy().sync_root);
  {
    // Declared after the state, whose clock the loop reads by reference, so the thread ends before
    // the state goes. The shell's slot still holds a sender, so it is the end of this scope that
    // stops the loop, not a closed channel.
    ShellThreads threads;
    ModeApplyWorld mode_world{.clock = state.clock()};
    mode_world.notifier = std::make_shared<platform::DbusNotifier>();
    ASSERT_TRUE(start_mode_apply(state, threads, std::move(mode_world)));
    auto tx = state.shell.mode_apply();
    ASSERT_TRUE(tx);
    // The present time is newer than the 0 in force and well within the day-ahead bound, so the
    // missing folder is the one thing that holds the switch back.
    const std::uint64_t ts = state.clock().now_ms();
    ASSERT_EQ(tx->send(app::ModeApply{"dev-2", "Desk <PC>", app::ModeEvent{"folder", ts, {}}}),
              tolvarine_core::base::SendStatus::Sent);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return !daemon.shown().empty(); }));
  }  // the loop has ended: nothing more can be shown
  // Read again after the loop's end: the wait above proves at least one notice, this proves there
  // was no second.
  const auto shown = daemon.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Tolvarine");
  EXPECT_EQ(shown[0].body, kFolderMissingNotice);
  EXPECT_EQ(log.count("lan: mode event from Desk <PC> wants cloud-folder sync but this device has "
                      "no folder configured yet; deferred"),
            1u);
  // Still 0: a deferred switch puts no time in force, so the peer's announcement does not count as
  // stale when it comes again.
  EXPECT_EQ(state.config.copy().sync_mode_ts, 0u);
}

TEST(ModeApplyDevice, APeersWebdavSwitchIsFollowedAndOneInTheClearIsRefused) {
  if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  tolvarine_test::Lighttpd server;
  ASSERT_TRUE(server.ok()) << server.error();
  tolvarine_test::TempHome home;
  tolvarine_test::LogCapture log;
  tolvarine_test::TempDir root;
  sync_control::itest::Device device(root.path());
  // `value_or(false)` makes an error and a plain "not started" fail alike. The engine has to be
  // running here, so that the peer's switch replaces a live one.
  ASSERT_TRUE(device.state().sync.start(sync_control::sync_inputs(device.state())).value_or(false));

  // The loop's clock only spaces switches and bounds their times; the switch reads its own.
  tolvarine_test::FakeClock clock(device.state().clock().now_ms());
  // Declared after the clock and the device, so that an assertion that returns early ends the
  // loop's thread while both still exist.
  ShellThreads threads;
  ModeApplyWorld world{.clock = clock};
  ASSERT_TRUE(start_mode_apply(device.state(), threads, world));
  auto tx = device.state().shell.mode_apply();
  ASSERT_TRUE(tx);
  // Seals under this device's own vault key, as a peer sharing that key would. It uses EXPECT
  // because ASSERT cannot be used in a lambda that returns a value.
  const auto sealed = [&](const std::string& url) {
    auto blob = sync_control::seal_webdav(device.key(), url, server.user(), server.password(),
                                          tolvarine_core::base::system_random());
    EXPECT_TRUE(blob) << blob.error();
    return blob ? *blob : std::string();
  };

  const std::uint64_t ts = clock.now_ms() + 1;
  ASSERT_EQ(tx->send(app::ModeApply{"dev-a", "Laptop A",
                                    app::ModeEvent{"webdav", ts, sealed(server.url())}}),
            tolvarine_core::base::SendStatus::Sent);
  // The notice is the switch's last step.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !device.notes().empty(); }, 60s))
      << log.text();
  // A copy taken after the last step of the switch, so the method, address and time read below
  // belong together.
  auto config = device.state().config.copy();
  EXPECT_EQ(config.sync_mode, settings::SyncMethod::Webdav);
  EXPECT_EQ(config.webdav_url, server.url());
  EXPECT_TRUE(device.state().sync.control().has_value());
  EXPECT_EQ(config.sync_mode_ts, ts);
  // The settings alone would not show that the server was reached; this file in its document root
  // does.
  EXPECT_TRUE(std::filesystem::exists(server.doc_root() / "vault.json"));
  EXPECT_EQ(device.notes().back(), "Tolvarine: Sync method: WebDAV server (switched by Laptop A)");

  // A newer switch to a server on the local network over plain http: refused, nothing changed.
  clock.advance(kModeApplySpacing);
  // A private address is still not this machine, so plain http to it is refused. The time is one
  // above the one in force, so the request gets past the stale check and fails on its address.
  ASSERT_EQ(
      tx->send(app::ModeApply{"dev-a", "Laptop A",
                              app::ModeEvent{"webdav", ts + 1, sealed("http://192.168.77.1/dav")}}),
      tolvarine_core::base::SendStatus::Sent);
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    return log.count(
               "lan: webdav mode event from Laptop A dropped; its server address is "
               "refused: ") == 1;
  })) << log.text();
  // Ends the loop before the settings are read, so that no switch can still be changing them.
  threads.stop();
  config = device.state().config.copy();
  EXPECT_EQ(config.sync_mode_ts, ts);
  EXPECT_EQ(config.webdav_url, server.url());
  // Covers the whole run, the followed switch as well as the refused one: the password must not
  // reach the log by either path.
  EXPECT_EQ(log.text().find(server.password()), std::string::npos);
  device.state().sync.stop();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
