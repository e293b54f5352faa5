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

std::string setting_text(const Installation& inst, const std::string& key) {
  const Json j = settings_of(inst);
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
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

std::string clipboard(const std::string& display) {
  const auto run = tolvarine_test::run_program(
      {"env", "DISPLAY=" + display, "xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"},
      {}, 10s);
  return run.exit_code == 0 ? run.out : std::string();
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
    lab_ = std::make_unique<tolvarine_test::NetLab>(2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
      screens_[i] = tolvarine_test::Xvfb::start();
      ASSERT_TRUE(screens_[i]);
      insts_[i].launch_prefix = lab_->node(i).command(
          {"dbus-run-session", "--", tolvarine_test::with_keyring_script(), "--inner", "unlocked"});
    }
  }

  std::string display(std::size_t i) const { return screens_[i]->display(); }

  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::unique_ptr<tolvarine_test::Xvfb> screens_[2];
  Installation insts_[2];
};

TEST_F(LanPairingApp, ANewComputerJoinsWithTheCodeTheFirstShows) {
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];

  // The first computer is set up on the local network.
  auto a = std::make_unique<RunningApp>(a_inst, display(0));
  ASSERT_TRUE(a->connected());
  ASSERT_TRUE(a->wait_for_page()) << a_inst.output();
  SetupPage pa(*a, "pair-a-");
  ASSERT_TRUE(pa.screen_is("setup-choice")) << pa.shown();
  pa.click("choice-first");
  ASSERT_TRUE(pa.says("!document.getElementById('method-lan').disabled")) << pa.shown();
  pa.snap("method");
  pa.click("method-lan");
  ASSERT_TRUE(pa.screen_is("setup-recovery")) << pa.shown() << "\n" << a_inst.output();
  pa.click("rec-offer-skip");
  ASSERT_TRUE(pa.screen_is("wiz-done"));
  pa.click("done-ok");
  ASSERT_TRUE(pa.running()) << pa.shown();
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
  ASSERT_TRUE(pb.says("!document.getElementById('join-code-panel').hidden", kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output();
  b->eval("const i = document.getElementById('join-code'); i.value = '" + code +
          "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true");
  ASSERT_TRUE(pb.says("!document.getElementById('join-code-submit').disabled"));
  pb.snap("code");
  pb.click("join-code-submit");
  ASSERT_TRUE(pb.screen_is("wiz-done")) << pb.shown() << "\n" << b_inst.output();
  pb.snap("done");
  pb.click("done-ok");
  ASSERT_TRUE(pb.running()) << pb.shown();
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

}  // namespace
}  // namespace tolvarine_desktop::shell
