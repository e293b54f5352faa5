// A new computer joins the user's other one over the local network, as a user does it: the
// real binary twice, each in a network namespace of its own on one bridge, with its own HOME,
// session bus and keyring, X display and avahi-daemon. The first is set up on the local
// network; the second picks "connect this computer"; the first lists it, shows a code, the
// second takes it, and both end up one set of devices that sync over the network. Screenshots
// of each screen on both sides go to the test output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scenarios/app_binary_itest_support.hpp"
#include "support/keyring.hpp"
#include "support/netns.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

constexpr auto kMeshWait = 120s;

Json settings_of(const Installation& inst) {
  return Json::parse(tolvarine_test::read_file(inst.settings_file()), nullptr, false);
}

bool trusts(const Installation& inst, const std::string& id) {
  const Json j = settings_of(inst);
  if (!j.is_object() || !j.contains("trusted_devices")) return false;
  for (const auto& d : j["trusted_devices"]) {
    if (d.is_object() && d.value("id", "") == id) return true;
  }
  return false;
}

// The devices the vault file in the instance's sync folder lists.
std::size_t vault_devices(const Installation& inst) {
  const std::string root = setting_text(inst, "sync_root");
  if (root.empty()) return 0;
  const Json v =
      Json::parse(tolvarine_test::read_file(fs::path(root) / "vault.json"), nullptr, false);
  return v.is_object() && v.contains("trusted_devices") ? v["trusted_devices"].size() : 0;
}

// The first computer set up on the local network, from its first run.
void set_up_on_the_local_network(SetupPage& page, const Installation& inst) {
  ASSERT_TRUE(page.screen_is("setup-choice")) << page.shown();
  page.click("choice-first");
  ASSERT_TRUE(page.says("!document.getElementById('method-lan').disabled")) << page.shown();
  page.snap("method");
  page.click("method-lan");
  ASSERT_TRUE(page.screen_is("setup-recovery")) << page.shown() << "\n" << inst.output();
  page.click("rec-offer-skip");
  ASSERT_TRUE(page.screen_is("wiz-done"));
  page.click("done-ok");
  ASSERT_TRUE(page.running()) << page.shown();
}

// The second computer's first run: "connect this computer".
void begin_joining(SetupPage& page) {
  ASSERT_TRUE(page.screen_is("setup-choice")) << page.shown();
  page.snap("choice");
  page.click("choice-join");
  ASSERT_TRUE(page.screen_is("setup-pair-wait")) << page.shown();
}

// The joining computer dials the address typed in its connection field.
void dial_address(RunningApp& app, SetupPage& page, const std::string& address) {
  app.eval("const i = document.getElementById('join-dial-text'); i.value = '" + address +
           "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  page.click("join-dial");
}

// Types `code` where the joining computer asks for it and sends it.
void type_code(RunningApp& app, SetupPage& page, const Installation& inst,
               const std::string& code) {
  ASSERT_TRUE(page.says("!document.getElementById('join-code-panel').hidden", kMeshWait))
      << page.shown() << "\n"
      << inst.output();
  app.eval("const i = document.getElementById('join-code'); i.value = '" + code +
           "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  ASSERT_TRUE(page.says("!document.getElementById('join-code-submit').disabled"));
  page.snap("code");
  page.click("join-code-submit");
}

// The same code with its last digit changed.
std::string mistyped(std::string code) {
  code.back() = code.back() == '0' ? '1' : '0';
  return code;
}

// A wrong code typed on the joining computer: it keeps its code panel and says why.
void type_wrong_code(RunningApp& app, SetupPage& page, const Installation& inst,
                     const std::string& code) {
  type_code(app, page, inst, mistyped(code));
  ASSERT_TRUE(page.says(
      "document.getElementById('join-code-out').textContent.includes('five wrong tries')"))
      << page.shown() << "\n"
      << inst.output();
  EXPECT_TRUE(page.says("!document.getElementById('join-code-panel').hidden"));
}

// The code the first computer shows once it has been asked for one, in `code`.
void shown_code(SetupPage& page, const Installation& inst, std::string& code) {
  ASSERT_TRUE(
      page.says("/^\\d{4}-\\d{4}$/.test(document.getElementById('pair-code-value')"
                ".textContent)"))
      << page.shown() << "\n"
      << inst.output();
  code = page.text("pair-code-value");
}

// Add a device on the first computer, with the first nearby computer it lists: its code.
void add_the_nearby_computer(RunningApp& app, SetupPage& page, const Installation& inst,
                             std::string& code) {
  app.eval("document.getElementById('tabbtn-settings').click(); return true");
  page.click("devices-add");
  ASSERT_TRUE(page.says("document.getElementById('nearby-list').children.length > 0", kMeshWait))
      << page.shown() << "\n"
      << inst.output();
  page.snap("nearby", true);
  app.eval("document.querySelector('#nearby-list button').click(); return true");
  shown_code(page, inst, code);
}

// Types `code` where the joining computer asks for it, and finishes its setup.
void type_code_and_finish(RunningApp& app, SetupPage& page, const Installation& inst,
                          const std::string& code) {
  type_code(app, page, inst, code);
  ASSERT_TRUE(page.screen_is("wiz-done")) << page.shown() << "\n" << inst.output();
  page.snap("done");
  page.click("done-ok");
  ASSERT_TRUE(page.running()) << page.shown();
}

class LanPairingApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tolvarine_test::private_keyring_mode() != "unlocked") {
      GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
    }
    std::string why;
    if (!tolvarine_test::NetLab::available(why)) GTEST_SKIP() << why;
    if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  }

  // `nodes` computers on one bridge; an avahi-daemon on those listed.
  void make_lab(std::size_t nodes, std::vector<std::size_t> daemons) {
    lab_ = std::make_unique<tolvarine_test::NetLab>(nodes);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i : daemons) ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    for (std::size_t i = 0; i < nodes; ++i) {
      screens_[i] = tolvarine_test::Xvfb::start();
      ASSERT_TRUE(screens_[i]);
      insts_[i].launch_prefix = lab_->node(i).command(
          {"dbus-run-session", "--", tolvarine_test::with_keyring_script(), "--inner", "unlocked"});
    }
  }

  std::string display(std::size_t i) const { return screens_[i]->display(); }

  // The app of computer `i`, its page up.
  void open(std::size_t i, std::unique_ptr<RunningApp>& app) {
    app = std::make_unique<RunningApp>(insts_[i], display(i));
    ASSERT_TRUE(app->connected());
    ASSERT_TRUE(app->wait_for_page()) << insts_[i].output();
  }

  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::unique_ptr<tolvarine_test::Xvfb> screens_[3];
  Installation insts_[3];
};

TEST_F(LanPairingApp, ANewComputerJoinsWithTheCodeTheFirstShows) {
  make_lab(2, {0, 1});
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];

  // The first computer is set up on the local network.
  std::unique_ptr<RunningApp> a;
  ASSERT_NO_FATAL_FAILURE(open(0, a));
  SetupPage pa(*a, "pair-a-");
  set_up_on_the_local_network(pa, a_inst);
  ASSERT_EQ(setting_text(a_inst, "sync_mode"), "lan_only");

  // The second's first run: connect to the devices already in use.
  std::unique_ptr<RunningApp> b;
  ASSERT_NO_FATAL_FAILURE(open(1, b));
  SetupPage pb(*b, "pair-b-");
  ASSERT_NO_FATAL_FAILURE(begin_joining(pb));
  // It lists the first computer it found on the network.
  ASSERT_TRUE(pb.says("document.getElementById('join-found').children.length > 0", kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output();
  pb.snap("waiting");

  // The first lists the new computer and shows a code for it.
  std::string code;
  ASSERT_NO_FATAL_FAILURE(add_the_nearby_computer(*a, pa, a_inst, code));
  pa.snap("code", true);

  // The second takes it.
  type_code_and_finish(*b, pb, b_inst, code);
  // The first closes its dialog and says the new computer was added (for a while; the text stays).
  ASSERT_TRUE(pa.says("document.getElementById('paired-banner').textContent !== ''")) << pa.shown();
  pa.snap("added");

  // Both are one set of devices: the second's vault lists it and its engine runs on the local
  // network; the first's vault lists both; each trusts the other.
  const std::string a_id = setting_text(a_inst, "device_id");
  const std::string b_id = setting_text(b_inst, "device_id");
  EXPECT_EQ(setting_text(b_inst, "sync_mode"), "lan_only");
  EXPECT_GE(vault_devices(b_inst), 1u);
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return vault_devices(a_inst) == 2; }, kMeshWait, 500ms));
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] { return trusts(a_inst, b_id) && trusts(b_inst, a_id); }, kMeshWait, 500ms))
      << a_inst.output() << "\n-----\n"
      << b_inst.output();

  // What is copied on the first is on the second's clipboard.
  const std::string text = "joined over the local network " + a_id;
  ASSERT_TRUE(copy_as_another_program(a_inst, display(0), text)) << a_inst.output();
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return clipboard(display(1)) == text; }, kMeshWait, 200ms))
      << a_inst.output() << "\n-----\n"
      << b_inst.output();

  EXPECT_EQ(b->quit(), 0) << b_inst.output();
  EXPECT_EQ(a->quit(), 0) << a_inst.output();
}

// One digit typed wrong on the new computer: it says so and keeps asking for the code, the first
// dials it again with the same code (one try fewer), and the right code then pairs them.
TEST_F(LanPairingApp, AMistypedCodeIsTypedAgainAndThenThePairingSucceeds) {
  make_lab(2, {0, 1});
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];
  std::unique_ptr<RunningApp> a;
  ASSERT_NO_FATAL_FAILURE(open(0, a));
  SetupPage pa(*a, "retype-a-");
  set_up_on_the_local_network(pa, a_inst);

  std::unique_ptr<RunningApp> b;
  ASSERT_NO_FATAL_FAILURE(open(1, b));
  SetupPage pb(*b, "retype-b-");
  ASSERT_NO_FATAL_FAILURE(begin_joining(pb));

  std::string code;
  ASSERT_NO_FATAL_FAILURE(add_the_nearby_computer(*a, pa, a_inst, code));
  // The new computer keeps its code panel and says why; the first says it is still waiting and
  // shows no system text.
  ASSERT_NO_FATAL_FAILURE(type_wrong_code(*b, pb, b_inst, code));
  EXPECT_TRUE(pb.says("document.getElementById('join-start-row').hidden"));
  ASSERT_TRUE(
      pa.says("document.getElementById('pair-out').textContent.includes('they can try again')"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string said = pa.text("pair-out");
  EXPECT_EQ(said.find("io error"), std::string::npos) << said;
  EXPECT_NE(said.find("4 attempts left"), std::string::npos) << said;
  pb.snap("refused");
  pa.snap("refused", true);

  type_code_and_finish(*b, pb, b_inst, code);
  ASSERT_TRUE(pa.says("document.getElementById('paired-banner').textContent !== ''"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string b_id = setting_text(b_inst, "device_id");
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return vault_devices(a_inst) == 2; }, kMeshWait, 500ms));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return trusts(a_inst, b_id); }, kMeshWait, 500ms))
      << a_inst.output();
  EXPECT_EQ(b->quit(), 0) << b_inst.output();
  EXPECT_EQ(a->quit(), 0) << a_inst.output();
}

// The same over a dial: the new computer asks again at once, and the first answers that request
// with the code it shows, without being asked to accept it again.
TEST_F(LanPairingApp, AMistypedCodeOnADialIsTypedAgainWithTheSameCode) {
  make_lab(2, {0});
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];
  std::unique_ptr<RunningApp> a;
  ASSERT_NO_FATAL_FAILURE(open(0, a));
  SetupPage pa(*a, "redial-a-");
  set_up_on_the_local_network(pa, a_inst);

  std::unique_ptr<RunningApp> b;
  ASSERT_NO_FATAL_FAILURE(open(1, b));
  SetupPage pb(*b, "redial-b-");
  ASSERT_NO_FATAL_FAILURE(begin_joining(pb));
  dial_address(*b, pb, lab_->node(0).ip() + ":41952");

  ASSERT_TRUE(pa.says("!document.getElementById('pair-request-notice').hidden", kMeshWait))
      << pa.shown() << "\n"
      << a_inst.output();
  pa.click("pair-request-show");
  std::string code;
  ASSERT_NO_FATAL_FAILURE(shown_code(pa, a_inst, code));
  ASSERT_NO_FATAL_FAILURE(type_wrong_code(*b, pb, b_inst, code));
  // The first keeps showing the same code, one try fewer.
  ASSERT_TRUE(
      pa.says("document.getElementById('pair-code-expiry').textContent.includes('4 tries left')"))
      << pa.shown() << "\n"
      << a_inst.output();
  EXPECT_EQ(pa.text("pair-code-value"), code);
  pb.snap("refused");
  pa.snap("refused", true);

  type_code_and_finish(*b, pb, b_inst, code);
  ASSERT_TRUE(pa.says("document.getElementById('paired-banner').textContent !== ''"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string b_id = setting_text(b_inst, "device_id");
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return trusts(a_inst, b_id); }, kMeshWait, 500ms))
      << a_inst.output();
  EXPECT_EQ(b->quit(), 0) << b_inst.output();
  EXPECT_EQ(a->quit(), 0) << a_inst.output();
}

// Without mDNS on the new computer: it dials the address the first shows, the first accepts
// the request from its notice, and they pair. Then a third computer, which the first's pair
// browser hears and the new one cannot, is listed on the new one as seen via the first.
TEST_F(LanPairingApp, ATypedAddressPairsWithoutDiscoveryAndSightingsAreShared) {
  make_lab(3, {0, 2});
  Installation& a_inst = insts_[0];
  Installation& c_inst = insts_[1];
  Installation& b_inst = insts_[2];

  std::unique_ptr<RunningApp> a;
  ASSERT_NO_FATAL_FAILURE(open(0, a));
  SetupPage pa(*a, "typed-a-");
  set_up_on_the_local_network(pa, a_inst);
  const std::string a_ip = lab_->node(0).ip();

  std::unique_ptr<RunningApp> c;
  ASSERT_NO_FATAL_FAILURE(open(1, c));
  SetupPage pc(*c, "typed-c-");
  ASSERT_NO_FATAL_FAILURE(begin_joining(pc));
  dial_address(*c, pc, a_ip + ":41952");

  // The first is asked, in its main window.
  ASSERT_TRUE(pa.says("!document.getElementById('pair-request-notice').hidden", kMeshWait))
      << pa.shown() << "\n"
      << a_inst.output();
  pa.snap("notice");
  pa.click("pair-request-show");
  std::string code;
  ASSERT_NO_FATAL_FAILURE(shown_code(pa, a_inst, code));
  pa.snap("code", true);
  type_code_and_finish(*c, pc, c_inst, code);
  ASSERT_TRUE(pa.says("document.getElementById('paired-banner').textContent !== ''"))
      << pa.shown() << "\n"
      << a_inst.output();

  const std::string a_id = setting_text(a_inst, "device_id");
  const std::string c_id = setting_text(c_inst, "device_id");
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] { return trusts(a_inst, c_id) && trusts(c_inst, a_id); }, kMeshWait, 500ms));
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return vault_devices(a_inst) == 2; }, kMeshWait, 500ms));

  // Without discovery on the new computer, each is given the other's address.
  ASSERT_TRUE(c->invoke("add_manual_peer", {{"address", a_ip}}).value("ok", false));
  ASSERT_TRUE(a->invoke("add_manual_peer", {{"address", lab_->node(1).ip()}}).value("ok", false));

  // A third computer waits to join; only the first hears it, and shares what it heard.
  std::unique_ptr<RunningApp> b;
  ASSERT_NO_FATAL_FAILURE(open(2, b));
  SetupPage pb(*b, "typed-b-");
  ASSERT_NO_FATAL_FAILURE(begin_joining(pb));
  Json via_row;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        const Json rows = c->invoke("lan_approve_browse_poll_cmd");
        if (!rows.value("ok", false)) return false;
        for (const auto& row : rows["value"]) {
          if (row.value("source", "") == "via") via_row = row;
        }
        return via_row.is_object();
      },
      kMeshWait, 1s))
      << a_inst.output() << "\n-----\n"
      << c_inst.output();
  EXPECT_FALSE(via_row["via"].get<std::string>().empty()) << via_row.dump();
  EXPECT_FALSE(via_row["hosts"].empty()) << via_row.dump();

  EXPECT_EQ(b->quit(), 0) << b_inst.output();
  EXPECT_EQ(c->quit(), 0) << c_inst.output();
  EXPECT_EQ(a->quit(), 0) << a_inst.output();
}

// Alone on its network, a joining computer hears nothing and says what to do instead.
TEST_F(LanPairingApp, AComputerThatHearsNothingSuggestsTypingAnAddress) {
  make_lab(1, {0});
  std::unique_ptr<RunningApp> b;
  ASSERT_NO_FATAL_FAILURE(open(0, b));
  SetupPage pb(*b, "alone-");
  ASSERT_NO_FATAL_FAILURE(begin_joining(pb));
  ASSERT_TRUE(pb.says("!document.getElementById('join-nodiscovery').hidden", kMeshWait))
      << pb.shown() << "\n"
      << insts_[0].output();
  EXPECT_NE(pb.text("join-nodiscovery").find("type this computer's address"), std::string::npos)
      << pb.text("join-nodiscovery");
  pb.snap("nodiscovery");
  EXPECT_EQ(b->quit(), 0) << insts_[0].output();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
