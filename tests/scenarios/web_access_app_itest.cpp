// Browser access in the running application: switched on from the page, a browser's sign-in
// reaching the window and the desktop's notices, and the keep-awake tool on the application's
// search path ended by the quit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/strict_json.hpp"
#include "scenarios/app_binary_itest_support.hpp"
#include "shell/notification_itest_support.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

// The test later expects the toast to name "Firefox on Linux", and this header is what the request
// says about the browser, so change the two together.
constexpr const char* kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";

// A browser's sign-in on loopback; the status line of the answer.
std::string sign_in(std::uint16_t port, const std::string& code) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A refused connection leaves the result empty, so the caller's comparison with the status line
  // fails instead of the helper throwing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The code goes in unescaped, so it must hold no quote or backslash.
    const std::string body = R"({"code":")" + code + R"("})";
    // Host and Origin carry the same address and port, as they would from a page the application
    // served itself.
    const std::string req = "POST /api/v1/session HTTP/1.1\r\nHost: " + host +
                            "\r\nOrigin: http://" + host +
                            "\r\nX-TVR-Web: 1\r\nUser-Agent: " + kFirefox +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    // Reading stops at the first line end, since only the status line is wanted. The 30 seconds
    // bound each wait for more bytes, not the whole exchange.
    while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 30'000) > 0) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 200 OK\r\nContent-Type..." gives "HTTP/1.1 200 OK". Without a line end, find returns
  // npos and whatever arrived comes back whole.
  return got.substr(0, got.find("\r\n"));
}

// A process that has ended but was not yet reaped still has its /proc entry, so this turns false
// only after the reaping.
bool process_exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

TEST(WebAccessApp, ASignInReachesTheWindowAndTheNoticesAndTheQuitEndsTheKeepAwake) {
  if (tolvarine_test::private_keyring_mode() != "unlocked") {
    GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
  }
  // Locals are destroyed in reverse order, so the application declared last goes before its
  // installation, the notification daemon, the bus and the display it uses.
  auto xvfb = tolvarine_test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  TestBus bus;
  ASSERT_TRUE(bus.connected()) << "no private session bus";
  MockNotificationDaemon notices(bus);
  ASSERT_TRUE(notices.up()) << "python3-dbusmock did not start (scripts/deps.sh installs it)";

  Installation inst;
  const fs::path pid_file = inst.home() / "inhibit.pid";
  // The shell writes its own pid, and exec then keeps that pid for sleep, so the file names the
  // process that stays running.
  tolvarine_test::write_file(
      inst.bin() / "systemd-inhibit",
      "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep infinity\n");
  fs::permissions(inst.bin() / "systemd-inhibit", fs::perms::owner_all);
  RunningApp app(inst, xvfb->display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  // A hidden pill reads as empty text, so waiting for "Web off" or "Web on" also proves that it is
  // visible.
  const auto pill = [&] {
    return app.eval(
        "const p = document.getElementById('web-pill'); return p.hidden ? '' : p.textContent");
  };
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return pill() == Json("Web off"); }, 30s))
      << pill().dump();

  const Json on = app.invoke("web_start");
  ASSERT_TRUE(on.value("ok", false)) << on.dump() << inst.output();
  const Json status = on["value"];
  ASSERT_EQ(status["enabled"], true);
  EXPECT_EQ(status["firewall_hint"], false);
  const auto port = status["port"].get<std::uint16_t>();
  EXPECT_TRUE(app.wait_for_output("web: on, port " + std::to_string(port))) << inst.output();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return fs::exists(pid_file); }, 30s));
  const auto inhibitor = static_cast<pid_t>(std::stol(tolvarine_test::read_file(pid_file)));
  EXPECT_TRUE(process_exists(inhibitor));
  // The page hears of it on its own, through its status poll.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return pill() == Json("Web on"); }, 30s))
      << pill().dump();

  ASSERT_EQ(sign_in(port, status["code"].get<std::string>()), "HTTP/1.1 200 OK");
  const auto toast = [&] {
    return app.eval("return document.getElementById('status-text').textContent");
  };
  const Json said = Json("Firefox on Linux on 127.0.0.1 connected to Tolvarine Web");
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return toast() == said; }, 30s)) << toast().dump();
  // Other notices may have arrived too, so the summary picks the one wanted; nullopt lets the wait
  // below keep asking.
  const auto shown = [&]() -> std::optional<Shown> {
    for (const auto& n : notices.shown()) {
      if (n.summary == "Tolvarine Web") return n;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return shown().has_value(); }, 30s))
      << inst.output();
  EXPECT_EQ(shown()->body, said.get<std::string>());

  EXPECT_EQ(app.quit(), 0) << inst.output();
  // The sleep never finishes by itself, so its end here has to come from outside, and the wait
  // allows for a short delay after the quit.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !process_exists(inhibitor); }, 30s))
      << "the keep-awake tool outlived the application";
}

}  // namespace
}  // namespace tolvarine_desktop::shell
