// Two computers on one local network, as a user has them: the real binary twice, each in a
// network namespace of its own on one bridge, with its own HOME, session bus and keyring, X
// display and avahi-daemon, and one folder that each one's cloud app keeps in sync. `join`
// brings them to the state a user reaches by hand: the second joined the first through that
// folder, each trusts the other, and both sync over the local network and see each other online.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "scenarios/app_binary_itest_support.hpp"
#include "support/keyring.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::shell::itest {

inline constexpr auto kMeshWait = 120s;

// The peer row of `id` in the instance's list, or null.
inline Json peer_row(RunningApp& app, const std::string& id) {
  const Json peers = app.invoke("get_peers");
  if (!peers.value("ok", false)) return nullptr;
  for (const auto& row : peers["value"]) {
    if (row.value("device_id", "") == id) return row;
  }
  return nullptr;
}

inline bool sees_online_and_trusted(RunningApp& app, const std::string& id) {
  const Json row = peer_row(app, id);
  return row.is_object() && row.value("online", false) && row.value("trusted", false);
}

inline std::string sync_mode(RunningApp& app) {
  const Json status = app.invoke("get_status");
  return status.value("ok", false) ? status["value"].value("sync_mode", "") : "";
}

class TwoComputersOnOneLan : public ::testing::Test {
 protected:
  // `nodes` beyond the two computers' are hosts of the same LAN for the test's own servers.
  explicit TwoComputersOnOneLan(std::size_t nodes = 2) : nodes_(nodes) {}

  void SetUp() override {
    if (tolvarine_test::private_keyring_mode() != "unlocked") {
      GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
    }
    std::string why;
    if (!tolvarine_test::NetLab::available(why)) GTEST_SKIP() << why;
    if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
    lab_ = std::make_unique<tolvarine_test::NetLab>(nodes_);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
      screens_[i] = tolvarine_test::Xvfb::start();
      ASSERT_TRUE(screens_[i]);
      fs::create_directory_symlink(shared_.path(), insts_[i].home() / "Dropbox");
      insts_[i].launch_prefix = lab_->node(i).command(
          {"dbus-run-session", "--", tolvarine_test::with_keyring_script(), "--inner", "unlocked"});
    }
  }

  std::string display(std::size_t i) const { return screens_[i]->display(); }

  // The first computer running, set up new in the shared folder and syncing: `a_` and `pa_`.
  void start_first(const std::string& prefix) {
    Installation& a_inst = insts_[0];
    const std::string shortcut = "document.querySelector('#cloud-shortcuts button')";
    // It starts new in the shared folder.
    a_ = std::make_unique<RunningApp>(a_inst, display(0));
    ASSERT_TRUE(a_->connected());
    ASSERT_TRUE(a_->wait_for_page()) << a_inst.output();
    pa_ = std::make_unique<SetupPage>(*a_, prefix + "a-");
    SetupPage& pa = *pa_;
    ASSERT_TRUE(pa.screen_is("setup-choice")) << pa.shown();
    pa.click("choice-first");
    pa.click("method-cloud");
    ASSERT_TRUE(pa.says(shortcut + " !== null")) << pa.shown();
    a_->eval(shortcut + ".click(); return true");
    ASSERT_TRUE(pa.says("document.getElementById('folder-line').textContent.includes('/Dropbox')"));
    pa.click("folder-main");
    ASSERT_TRUE(pa.screen_is("setup-recovery")) << pa.shown() << "\n" << a_inst.output();
    pa.click("rec-offer-skip");
    ASSERT_TRUE(pa.screen_is("wiz-done"));
    pa.click("done-ok");
    ASSERT_TRUE(pa.running()) << pa.shown();
  }

  // Both running, joined, trusting each other and online over the local network; `a_`, `b_`,
  // their pages and ids are set. Screenshots are named with `prefix`. `Method::Folder` keeps
  // them syncing through the shared folder (the mesh runs beside it).
  enum class Method { LanOnly, Folder };
  void join(const std::string& prefix, Method method = Method::LanOnly) {
    start_first(prefix);
    if (HasFatalFailure()) return;
    Installation& a_inst = insts_[0];
    Installation& b_inst = insts_[1];
    const std::string shortcut = "document.querySelector('#cloud-shortcuts button')";

    // The second joins it with its codes.
    b_ = std::make_unique<RunningApp>(b_inst, display(1));
    ASSERT_TRUE(b_->connected());
    ASSERT_TRUE(b_->wait_for_page()) << b_inst.output();
    pb_ = std::make_unique<SetupPage>(*b_, prefix + "b-");
    SetupPage& pb = *pb_;
    ASSERT_TRUE(pb.screen_is("setup-choice")) << pb.shown();
    pb.click("choice-join");
    ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown();
    b_->eval("document.getElementById('join-other').open = true; return true");
    pb.click("join-use-folder");
    ASSERT_TRUE(pb.screen_is("setup-folder-flow")) << pb.shown();
    ASSERT_TRUE(pb.says(shortcut + " !== null")) << pb.shown();
    b_->eval(shortcut + ".click(); return true");
    ASSERT_TRUE(pb.says("document.getElementById('folder-line').textContent.includes('/Dropbox')"));
    pb.click("folder-main");
    ASSERT_TRUE(pb.screen_is("setup-pair-wait")) << pb.shown() << "\n" << b_inst.output();
    // The codes once the screen has drawn them all (the QR code last).
    ASSERT_TRUE(
        pb.says("document.getElementById('join-device-code').textContent !== '' && "
                "document.getElementById('join-short-code').textContent !== '' && "
                "document.querySelector('#join-qr svg') !== null"))
        << pb.shown();
    const Json added = a_->invoke("pair_new_device", {{"newPubB64", pb.text("join-device-code")},
                                                      {"shortCode", pb.text("join-short-code")},
                                                      {"name", "Second computer"}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump() << "\n" << a_inst.output();
    ASSERT_TRUE(pb.screen_is("wiz-done")) << pb.shown() << "\n" << b_inst.output();
    pb.click("done-ok");
    ASSERT_TRUE(pb.running()) << pb.shown();

    // Each sees the other by mDNS alone, and trusts it.
    a_id_ = setting_text(a_inst, "device_id");
    b_id_ = setting_text(b_inst, "device_id");
    ASSERT_EQ(a_id_.size(), 8u);
    ASSERT_EQ(b_id_.size(), 8u);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return peer_row(*a_, b_id_).is_object(); },
                                           kMeshWait, 500ms))
        << a_inst.output();
    ASSERT_TRUE(
        a_->invoke("set_peer_trust", {{"deviceId", b_id_}, {"name", "Second"}, {"trusted", true}})
            .value("ok", false));
    ASSERT_TRUE(
        b_->invoke("set_peer_trust", {{"deviceId", a_id_}, {"name", "First"}, {"trusted", true}})
            .value("ok", false));

    if (method == Method::Folder) {
      ASSERT_TRUE(tolvarine_test::wait_until(
          [&] {
            return sees_online_and_trusted(*a_, b_id_) && sees_online_and_trusted(*b_, a_id_);
          },
          kMeshWait, 500ms))
          << a_inst.output() << "\n-----\n"
          << b_inst.output();
      return;
    }
    // The first switches to the local network; the second follows the announcement.
    const Json switched = a_->invoke("set_sync_mode", {{"mode", "lan_only"}});
    ASSERT_TRUE(switched.value("ok", false)) << switched.dump() << "\n" << a_inst.output();
    EXPECT_EQ(sync_mode(*a_), "lan_only");
    ASSERT_TRUE(
        tolvarine_test::wait_until([&] { return sync_mode(*b_) == "lan_only"; }, kMeshWait, 500ms))
        << b_inst.output();
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] { return sees_online_and_trusted(*a_, b_id_) && sees_online_and_trusted(*b_, a_id_); },
        kMeshWait, 500ms))
        << a_inst.output() << "\n-----\n"
        << b_inst.output();
  }

  std::size_t nodes_;
  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::unique_ptr<tolvarine_test::Xvfb> screens_[2];
  tolvarine_test::TempDir shared_;
  Installation insts_[2];
  std::unique_ptr<RunningApp> a_, b_;
  std::unique_ptr<SetupPage> pa_, pb_;
  std::string a_id_, b_id_;
};

}  // namespace tolvarine_desktop::shell::itest
