// Browser access as a user meets it across the local network: the real binary on one computer
// switched on from its Web tab, and chromium on another computer of the same network that finds
// it by its ".local" name, signs in with the code the tab shows, follows the desktop's copies
// and adds a text of its own; regenerating the code, and a disconnect from the tab. Another
// machine already answering for the computer's name makes it take the next one. Each computer
// is a network namespace with its own avahi-daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/app_binary_itest_support.hpp"
#include "scenarios/two_computers_fixture.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"
#include "web/advertise.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

const fs::path kSource = TVR_SOURCE_DIR;

// The browser driver on the other computer: one JSON step a line, one answer a line.
class Browser {
 public:
  Browser(const tolvarine_test::NetLab::Node& node, const std::vector<std::string>& args,
          const fs::path& log) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"node",
                                     (kSource / "tests/scenarios/web_browser_driver.mjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = node.spawn(argv, {},
                        {{0, tolvarine_test::ChildFd::of(to_child[0])},
                         {1, tolvarine_test::ChildFd::of(from_child[1])},
                         {2, tolvarine_test::ChildFd::file(log)}});
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    ready_ = read_line(kStartWait).value("ready", false);
  }
  ~Browser() {
    if (in_ >= 0) {
      send({{"op", "quit"}});
      ::close(in_);
    }
    if (out_ >= 0) ::close(out_);
    if (child_ && !child_.wait(30s)) {
      child_.signal(SIGKILL, tolvarine_test::Child::Reach::Group);
      child_.wait();
    }
  }
  bool ready() const { return ready_; }

  // The step's answer; {"ok": false} with the reason when it failed or did not answer.
  Json step(const std::string& op, Json args = Json::object()) {
    args["op"] = op;
    if (!send(args)) return Json{{"ok", false}, {"error", "the driver is gone"}};
    return read_line(90s);
  }

 private:
  bool send(const Json& j) {
    const std::string line = j.dump() + "\n";
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  Json read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buf_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return Json{{"ok", false}, {"error", "no answer in time"}};
      }
      char chunk[4096];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return Json{{"ok", false}, {"error", "the driver ended"}};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buf_.find('\n');
    const Json j = Json::parse(buf_.substr(0, nl), nullptr, false);
    buf_.erase(0, nl + 1);
    return j;
  }

  tolvarine_test::Child child_;
  int in_ = -1, out_ = -1;
  bool ready_ = false;
  std::string buf_;
};

// The IPv4 address `host` resolves to by mDNS on `node`; "" while it does not.
std::string resolve_on(const tolvarine_test::NetLab::Node& node, const std::string& host) {
  const auto r = node.run({"avahi-resolve-host-name", "-4", host}, {}, 20s);
  if (r.exit_code != 0) return "";
  std::istringstream in(r.out);
  std::string name, ip;
  in >> name >> ip;
  return name == host ? ip : "";
}

// The resolved "=" line of the web service on `node`, for `host`; "" while there is none.
std::string browsed_on(const tolvarine_test::NetLab::Node& node, const std::string& host) {
  const auto r = node.run({"avahi-browse", "-rpt", "_tolvarine-web._tcp"}, {}, 20s);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("=;") && line.find(";" + host + ";") != std::string::npos) return line;
  }
  return "";
}

std::string host_of(const std::string& url) {
  const auto from = url.find("://");
  if (from == std::string::npos) return "";
  const auto start = from + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

class WebAccessOnTheLan : public TwoComputersOnOneLan {};

TEST_F(WebAccessOnTheLan, ABrowserOnAnotherComputerFindsItSignsInFollowsAndAdds) {
  for (const char* tool : {"chromium", "node", "xclip", "avahi-publish"}) {
    if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!fs::exists(kSource / "tests/support/node/node_modules/playwright-core/package.json")) {
    GTEST_SKIP() << "playwright-core is not installed (scripts/deps.sh installs it)";
  }
  auto& desk = lab_->node(0);
  auto& other = lab_->node(1);
  start_first("webe2e-");
  ASSERT_FALSE(HasFatalFailure());
  Installation& inst = insts_[0];
  SetupPage& tab = *pa_;

  // The user named this computer; another machine already answers for the name it takes.
  const std::string device = "Kitchen Laptop";
  ASSERT_TRUE(a_->invoke("set_device_name", {{"name", device}}).value("ok", false));
  const std::string label = tolvarine_core::web::hostname::sanitize(device);
  ASSERT_FALSE(label.empty());
  auto squatter =
      other.spawn({"avahi-publish", "-a", "-R", label + ".local", other.ip()}, {},
                  {{1, tolvarine_test::ChildFd::null()}, {2, tolvarine_test::ChildFd::null()}});
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return resolve_on(desk, label + ".local") == other.ip(); }, 60s, 200ms));

  // Switched on in the Web tab, as a user does.
  tab.click("tabbtn-web");
  ASSERT_TRUE(
      tab.says("document.getElementById('web-toggle').textContent === "
               "'Turn On Web Access' && !document.getElementById('tab-web').hidden"))
      << tab.shown();
  tab.click("web-toggle");
  ASSERT_TRUE(
      tab.says("document.getElementById('web-state').textContent === 'ON' && "
               "document.getElementById('web-url').textContent.startsWith('http://')"))
      << tab.shown() << "\n"
      << inst.output();
  const std::string url = tab.text("web-url");
  const std::string host = host_of(url);
  EXPECT_EQ(host, tolvarine_core::web::hostname::with_suffix(label, 2) + ".local") << url;
  const Json on = a_->invoke("web_status")["value"];
  const auto port = on["port"].get<std::uint16_t>();
  EXPECT_EQ(url, "http://" + host + ":" + std::to_string(port)) << on.dump();
  EXPECT_EQ(tab.text("web-code"), on.value("code", "?"));

  // The other computer finds it by name and sees what it announces.
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return resolve_on(other, host) == desk.ip(); }, 60s, 200ms))
      << inst.output();
  std::string service;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return !(service = browsed_on(other, host)).empty(); }, 60s, 200ms));
  EXPECT_NE(service.find(";" + desk.ip() + ";" + std::to_string(port) + ";"), std::string::npos)
      << service;
  for (const std::string& txt :
       {std::string("\"service=Tolvarine\""), "\"deviceName=" + device + "\"",
        "\"port=" + std::to_string(port) + "\"", std::string("\"version=")}) {
    EXPECT_NE(service.find(txt), std::string::npos) << txt << " in " << service;
  }

  // The browser opens the advertised address and signs in with the tab's code.
  std::string chromium = tolvarine_test::run_program({"sh", "-c", "command -v chromium"}).out;
  chromium.erase(chromium.find_last_not_of("\n") + 1);
  Browser browser(other, {chromium, "--map", host, desk.ip()}, output_dir() / "webe2e-browser.log");
  ASSERT_TRUE(browser.ready()) << tolvarine_test::read_file(output_dir() / "webe2e-browser.log");
  const Json opened = browser.step("open", {{"url", url}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  const Json signed_in = browser.step("sign_in", {{"code", tab.text("web-code")}});
  ASSERT_TRUE(signed_in.value("ok", false)) << signed_in.dump();
  EXPECT_EQ(signed_in.value("device", ""), device);
  EXPECT_EQ(signed_in.value("permission", ""), "Read only");

  // What the desktop copies shows in the browser.
  const std::string copied = "Boarding pass PNR 7KQ2LM, gate B14";
  ASSERT_TRUE(copy_as_another_program(inst, display(0), copied)) << inst.output();
  const Json seen = browser.step("wait_clip", {{"text", copied}});
  ASSERT_TRUE(seen.value("ok", false)) << seen.dump();
  EXPECT_TRUE(seen.value("first", false));
  // Under this computer's name, as the page's header names it, not under its device id.
  EXPECT_TRUE(seen.value("meta", "").starts_with(device + " - ")) << seen.dump();

  // Allowed to add in the tab, the browser's text lands in the history as this computer's own
  // capture (the other computers' clipboards get it; this one's stays as the user left it).
  tab.click("web-perm-add");
  const std::string added = "Call the plumber back before 5";
  const Json add = browser.step("add", {{"text", added}});
  ASSERT_TRUE(add.value("ok", false)) << add.dump();
  const auto in_history = [&] {
    const Json history = a_->invoke("get_history");
    for (const auto& e : history.value("value", Json::array())) {
      if (e.value("preview", "") == added) return true;
    }
    return false;
  };
  EXPECT_TRUE(tolvarine_test::wait_until(in_history, 30s));

  // The tab lists the browser, from the other computer's address.
  const std::string rows = "[...document.querySelectorAll('#web-sessions .web-session-line')]";
  ASSERT_TRUE(tab.says(rows + ".length === 1 && " + rows + "[0].textContent.includes(" +
                       Json(" - " + other.ip() + " - ").dump() + ") && " + rows +
                       "[0].textContent.endsWith(' - Read and add')"))
      << tab.shown();
  EXPECT_EQ(tab.text("web-session-count"), "1 session");
  // Its Disconnect on one line beside the browser's line, which wraps in the narrow window.
  EXPECT_EQ(a_->eval("const r = document.createRange(); r.selectNodeContents(document."
                     "querySelector('#web-sessions button[data-session]')); "
                     "return r.getClientRects().length"),
            Json(1));
  tab.snap("web-tab-on");
  a_->eval("document.getElementById('web-code-card').scrollIntoView(); return true");
  tab.snap("web-tab-session");
  ASSERT_TRUE(browser.step("shot", {{"path", (output_dir() / "webe2e-browser.png").string()}})
                  .value("ok", false));

  // A new code: the signed-in browser stays in, the old code no longer lets anyone in.
  EXPECT_TRUE(
      tab.says("document.getElementById('web-disconnect-all').parentElement === "
               "document.getElementById('web-regenerate').parentElement && "
               "!document.getElementById('web-disconnect-all').hidden"));
  const std::string old_code = tab.text("web-code");
  tab.click("web-regenerate");
  ASSERT_TRUE(
      tab.says("document.getElementById('web-code').textContent !== " + Json(old_code).dump()));
  const std::string new_code = tab.text("web-code");
  EXPECT_EQ(new_code.size(), old_code.size());
  const Json still = browser.step("signed_in");
  EXPECT_EQ(still.value("status", 0), 200) << still.dump();
  const Json stale = browser.step("api_sign_in", {{"code", old_code}});
  EXPECT_EQ(stale.value("status", 0), 401) << stale.dump();
  const Json fresh = browser.step("api_sign_in", {{"code", new_code}});
  EXPECT_EQ(fresh.value("status", 0), 200) << fresh.dump();
  EXPECT_EQ(fresh.value("out", 0), 204) << fresh.dump();

  // Disconnected from the tab: the browser's stream says good-bye and the page leaves.
  ASSERT_TRUE(tab.says(rows + ".length === 1")) << tab.shown();
  a_->eval("document.querySelector('#web-sessions button[data-session]').click(); return true");
  const Json bye = browser.step("wait_bye");
  EXPECT_TRUE(bye.value("ok", false)) << bye.dump();
  EXPECT_TRUE(
      tab.says("document.getElementById('web-session-count').textContent === "
               "'0 sessions'"))
      << tab.shown();
  const Json gone = browser.step("signed_in");
  EXPECT_EQ(gone.value("status", 0), 401) << gone.dump();

  squatter.signal(SIGTERM, tolvarine_test::Child::Reach::Child);
  squatter.wait();
  EXPECT_EQ(a_->quit(), 0) << inst.output();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
