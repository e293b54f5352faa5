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

#include "shell/app_binary_itest_support.hpp"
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

// Types `code` where the joining computer asks for it, and finishes its setup.
void type_code_and_finish(RunningApp& app, SetupPage& page, const Installation& inst,
                          const std::string& code) {
  ASSERT_TRUE(page.says("!document.getElementById('join-code-panel').hidden", kMeshWait))
      << page.shown() << "\n"
      << inst.output();
  app.eval("const i = document.getElementById('join-code'); i.value = '" + code +
           "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  ASSERT_TRUE(page.says("!document.getElementById('join-code-submit').disabled"));
  page.snap("code");
  page.click("join-code-submit");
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

  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::unique_ptr<tolvarine_test::Xvfb> screens_[3];
  Installation insts_[3];
};

TEST_F(LanPairingApp, ANewComputerJoinsWithTheCodeTheFirstShows) {
  make_lab(2, {0, 1});
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];

  // The first computer is set up on the local network.
  auto a = std::make_unique<RunningApp>(a_inst, display(0));
  ASSERT_TRUE(a->connected());
  ASSERT_TRUE(a->wait_for_page()) << a_inst.output();
  SetupPage pa(*a, "pair-a-");
  set_up_on_the_local_network(pa, a_inst);
  ASSERT_EQ(setting_text(a_inst, "sync_mode"), "lan_only");

  // The second's first run: connect to the devices already in use.
  auto b = std::make_unique<RunningApp>(b_inst, display(1));
  ASSERT_TRUE(b->connected());
  ASSERT_TRUE(b->wait_for_page()) << b_inst.output();
  SetupPage pb(*b, "pair-b-");
  ASSERT_TRUE(pb.screen_is("setup-choice")) << pb.shown();
  pb.snap("choice");
  pb.click("choice-join");
  ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown();
  // It lists the first computer it found on the network.
  ASSERT_TRUE(pb.says("document.getElementById('join-found').children.length > 0", kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output();
  pb.snap("waiting");

  // The first lists the new computer and shows a code for it.
  a->eval("document.getElementById('tabbtn-settings').click(); return true");
  pa.click("devices-add");
  ASSERT_TRUE(pa.says("document.getElementById('nearby-list').children.length > 0", kMeshWait))
      << pa.shown() << "\n"
      << a_inst.output();
  pa.snap("nearby", true);
  a->eval("document.querySelector('#nearby-list button').click(); return true");
  ASSERT_TRUE(
      pa.says("/^\\d{4}-\\d{4}$/.test(document.getElementById('pair-code-value')"
              ".textContent)"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string code = pa.text("pair-code-value");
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
  auto a = std::make_unique<RunningApp>(a_inst, display(0));
  ASSERT_TRUE(a->connected());
  ASSERT_TRUE(a->wait_for_page()) << a_inst.output();
  SetupPage pa(*a, "retype-a-");
  set_up_on_the_local_network(pa, a_inst);

  auto b = std::make_unique<RunningApp>(b_inst, display(1));
  ASSERT_TRUE(b->connected());
  ASSERT_TRUE(b->wait_for_page()) << b_inst.output();
  SetupPage pb(*b, "retype-b-");
  ASSERT_TRUE(pb.screen_is("setup-choice")) << pb.shown();
  pb.click("choice-join");
  ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown();

  a->eval("document.getElementById('tabbtn-settings').click(); return true");
  pa.click("devices-add");
  ASSERT_TRUE(pa.says("document.getElementById('nearby-list').children.length > 0", kMeshWait))
      << pa.shown() << "\n"
      << a_inst.output();
  a->eval("document.querySelector('#nearby-list button').click(); return true");
  ASSERT_TRUE(
      pa.says("/^\\d{4}-\\d{4}$/.test(document.getElementById('pair-code-value')"
              ".textContent)"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string code = pa.text("pair-code-value");
  std::string wrong = code;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  ASSERT_TRUE(pb.says("!document.getElementById('join-code-panel').hidden", kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output();
  b->eval("const i = document.getElementById('join-code'); i.value = '" + wrong +
          "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  ASSERT_TRUE(pb.says("!document.getElementById('join-code-submit').disabled"));
  pb.click("join-code-submit");
  // The new computer keeps its code panel and says why; the first says it is still waiting and
  // shows no system text.
  ASSERT_TRUE(pb.says(
      "document.getElementById('join-code-out').textContent.includes('five wrong tries')"))
      << pb.shown() << "\n"
      << b_inst.output();
  EXPECT_TRUE(pb.says("!document.getElementById('join-code-panel').hidden"));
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
  auto a = std::make_unique<RunningApp>(a_inst, display(0));
  ASSERT_TRUE(a->connected());
  ASSERT_TRUE(a->wait_for_page()) << a_inst.output();
  SetupPage pa(*a, "redial-a-");
  set_up_on_the_local_network(pa, a_inst);

  auto b = std::make_unique<RunningApp>(b_inst, display(1));
  ASSERT_TRUE(b->connected());
  ASSERT_TRUE(b->wait_for_page()) << b_inst.output();
  SetupPage pb(*b, "redial-b-");
  ASSERT_TRUE(pb.screen_is("setup-choice")) << pb.shown();
  pb.click("choice-join");
  ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown();
  b->eval("const i = document.getElementById('join-dial-text'); i.value = '" + lab_->node(0).ip() +
          ":41952'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  pb.click("join-dial");

  ASSERT_TRUE(pa.says("!document.getElementById('pair-request-notice').hidden", kMeshWait))
      << pa.shown() << "\n"
      << a_inst.output();
  pa.click("pair-request-show");
  ASSERT_TRUE(
      pa.says("/^\\d{4}-\\d{4}$/.test(document.getElementById('pair-code-value')"
              ".textContent)"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string code = pa.text("pair-code-value");
  std::string wrong = code;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  ASSERT_TRUE(pb.says("!document.getElementById('join-code-panel').hidden", kMeshWait));
  b->eval("const i = document.getElementById('join-code'); i.value = '" + wrong +
          "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  ASSERT_TRUE(pb.says("!document.getElementById('join-code-submit').disabled"));
  pb.click("join-code-submit");
  ASSERT_TRUE(pb.says(
      "document.getElementById('join-code-out').textContent.includes('five wrong tries')"))
      << pb.shown() << "\n"
      << b_inst.output();
  // The first keeps showing the same code, one try fewer.
  ASSERT_TRUE(pa.says(
      "document.getElementById('pair-code-expiry').textContent.includes('4 tries left')"))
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

  auto a = std::make_unique<RunningApp>(a_inst, display(0));
  ASSERT_TRUE(a->connected());
  ASSERT_TRUE(a->wait_for_page()) << a_inst.output();
  SetupPage pa(*a, "typed-a-");
  set_up_on_the_local_network(pa, a_inst);
  const std::string a_ip = lab_->node(0).ip();

  auto c = std::make_unique<RunningApp>(c_inst, display(1));
  ASSERT_TRUE(c->connected());
  ASSERT_TRUE(c->wait_for_page()) << c_inst.output();
  SetupPage pc(*c, "typed-c-");
  ASSERT_TRUE(pc.screen_is("setup-choice")) << pc.shown();
  pc.click("choice-join");
  ASSERT_TRUE(pc.screen_is("setup-pair-wait")) << pc.shown();
  c->eval("const i = document.getElementById('join-dial-text'); i.value = '" + a_ip +
          ":41952'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  pc.click("join-dial");

  // The first is asked, in its main window.
  ASSERT_TRUE(pa.says("!document.getElementById('pair-request-notice').hidden", kMeshWait))
      << pa.shown() << "\n"
      << a_inst.output();
  pa.snap("notice");
  pa.click("pair-request-show");
  ASSERT_TRUE(
      pa.says("/^\\d{4}-\\d{4}$/.test(document.getElementById('pair-code-value')"
              ".textContent)"))
      << pa.shown() << "\n"
      << a_inst.output();
  const std::string code = pa.text("pair-code-value");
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
  auto b = std::make_unique<RunningApp>(b_inst, display(2));
  ASSERT_TRUE(b->connected());
  ASSERT_TRUE(b->wait_for_page()) << b_inst.output();
  SetupPage pb(*b, "typed-b-");
  ASSERT_TRUE(pb.screen_is("setup-choice")) << pb.shown();
  pb.click("choice-join");
  ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown();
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
  auto b = std::make_unique<RunningApp>(insts_[0], display(0));
  ASSERT_TRUE(b->connected());
  ASSERT_TRUE(b->wait_for_page()) << insts_[0].output();
  SetupPage pb(*b, "alone-");
  ASSERT_TRUE(pb.screen_is("setup-choice")) << pb.shown();
  pb.click("choice-join");
  ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown();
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
