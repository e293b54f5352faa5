// Two computers on one local network, as a user has them: the real binary twice, each in a
// network namespace of its own on one bridge, with its own HOME, session bus and keyring, X
// display and avahi-daemon. They are joined through a shared folder, trust each other, switch
// to the local network (the second following the first), find each other without an address
// typed, and what is copied on one is on the other's clipboard and in its history; a file sent
// straight across waits there until it is saved. Then the second restarts with discovery off
// and finds the first again from what it remembered, a typed address is probed, and
// withdrawing trust forgets the device.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "imaging/imaging.hpp"
#include "scenarios/app_binary_itest_support.hpp"
#include "scenarios/two_computers_fixture.hpp"
#include "support/keyring.hpp"
#include "support/netns.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

class LanSync : public TwoComputersOnOneLan {};

TEST_F(LanSync, TwoComputersFindEachOtherAndSyncOverTheLocalNetwork) {
  join("lan-");
  ASSERT_FALSE(HasFatalFailure());
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];
  auto& a = a_;
  auto& b = b_;
  SetupPage& pb = *pb_;
  const std::string& a_id = a_id_;
  const std::string& b_id = b_id_;

  // Text and an image copied on the first are on the second's clipboard and in its history.
  const std::string text = "over the local network " + a_id;
  ASSERT_TRUE(copy_as_another_program(a_inst, display(0), text)) << a_inst.output();
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return clipboard(display(1)) == text; }, kMeshWait, 200ms))
      << b_inst.output();
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return b->invoke("get_history").dump().find(text) != std::string::npos; }, kMeshWait,
      200ms));

  std::string rgba(16 * 8 * 4, '\0');
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<char>(i % 251);
    rgba[i + 3] = static_cast<char>(255);
  }
  const auto png = imaging::rgba_to_png(16, 8, rgba);
  ASSERT_TRUE(png);
  const fs::path png_file = a_inst.home() / "copied.png";
  tolvarine_test::write_file(png_file, *png);
  const auto copied =
      tolvarine_test::run_program({"env", "DISPLAY=" + display(0), "sh", "-c",
                                   "exec xclip -selection clipboard -t image/png -i '" +
                                       png_file.string() + "' >/dev/null 2>&1"},
                                  {}, 10s);
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        const auto got = imaging::png_to_rgba(clipboard(display(1), "image/png"));
        return got && got->width == 16 && got->height == 8;
      },
      kMeshWait, 300ms))
      << b_inst.output();

  // A file sent straight to the second waits there until it is saved in its downloads.
  const fs::path straight = a_inst.home() / "for the second.txt";
  tolvarine_test::write_file(straight, "straight across to " + b_id);
  const Json sent = a->invoke("send_file_path_to_device",
                              {{"targetDeviceId", b_id}, {"path", straight.string()}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump() << "\n" << a_inst.output();
  ASSERT_TRUE(b->invoke("set_download_dir", {{"path", (b_inst.home() / "Downloads").string()}})
                  .value("ok", false));
  Json waiting;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        waiting = b->invoke("poll_incoming_lan_files");
        return waiting.value("ok", false) && waiting["value"].size() == 1;
      },
      kMeshWait, 200ms))
      << waiting.dump() << "\n"
      << b_inst.output();
  EXPECT_EQ(waiting["value"][0]["name"], "for the second.txt");
  const Json saved =
      b->invoke("save_incoming_lan_file", {{"transferId", waiting["value"][0]["transferId"]}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump() << "\n" << b_inst.output();
  EXPECT_EQ(saved["value"], (b_inst.home() / "Downloads" / "for the second.txt").string());
  EXPECT_EQ(tolvarine_test::read_file(b_inst.home() / "Downloads" / "for the second.txt"),
            "straight across to " + b_id);

  // The second's devices page: over the local network the header counts the peers online.
  b->eval(
      "document.getElementById('tabbtn-settings').click(); "
      "const list = document.getElementById('trusted-list') || "
      "document.getElementById('sync-now'); "
      "list.closest('details')?.setAttribute('open', ''); "
      "list.scrollIntoView({block: 'center'}); return true");
  ASSERT_TRUE(
      pb.says("document.getElementById('health-line').textContent.endsWith("
              "' - 2 devices syncing together (this one and 1 other)')"))
      << pb.text("health-line");
  pb.snap("devices");
  b->eval(
      "const adv = document.getElementById('advanced-section'); adv.open = true; "
      "document.getElementById('manual-peer-address').scrollIntoView({block: 'center'}); "
      "return true");
  ASSERT_TRUE(pb.says("!!document.getElementById('manual-peer-address').offsetParent"));
  pb.snap("advanced");

  // Restarted with no mDNS responder, the second finds the first from the peer book.
  EXPECT_EQ(b->quit(), 0) << b_inst.output();
  b.reset();
  ASSERT_TRUE(lab_->node(1).stop_avahi()) << lab_->node(1).error();
  b = std::make_unique<RunningApp>(b_inst, display(1));
  ASSERT_TRUE(b->connected());
  ASSERT_TRUE(b->wait_for_output("discovery is off")) << b_inst.output();
  // A set-up computer starts in the tray: the window is opened as the tray's Open does.
  b->request({{"op", "show"}, {"window", "main"}});
  ASSERT_TRUE(b->wait_for_page()) << b_inst.output();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return sees_online_and_trusted(*b, a_id); },
                                         kMeshWait, 500ms))
      << b_inst.output();
  const std::string again = "found again from memory " + b_id;
  ASSERT_TRUE(copy_as_another_program(a_inst, display(0), again)) << a_inst.output();
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return clipboard(display(1)) == again; }, kMeshWait, 200ms))
      << b_inst.output();

  // A bare address is probed at the default port.
  const std::string a_ip = lab_->node(0).ip();
  const Json manual = b->invoke("add_manual_peer", {{"address", a_ip}});
  ASSERT_TRUE(manual.value("ok", false)) << manual.dump();
  EXPECT_TRUE(b->wait_for_output("verified at " + a_ip + ":41952")) << b_inst.output();

  // Withdrawn trust: the second forgets the first, and refuses it.
  ASSERT_TRUE(
      b->invoke("set_peer_trust", {{"deviceId", a_id}, {"name", "First"}, {"trusted", false}})
          .value("ok", false));
  const Json row = peer_row(*b, a_id);
  EXPECT_TRUE(!row.is_object() || !row.value("trusted", true)) << row.dump();
  const std::string book = tolvarine_test::read_file(b_inst.config() / "tolvarine" / "peers.json");
  EXPECT_EQ(book.find(a_id), std::string::npos) << book;
  ASSERT_TRUE(copy_as_another_program(a_inst, display(0), "not for the untrusted"))
      << a_inst.output();
  EXPECT_TRUE(b->wait_for_output("lan: authenticated peer " + a_id)) << b_inst.output();

  EXPECT_EQ(b->quit(), 0) << b_inst.output();
  EXPECT_EQ(a->quit(), 0) << a_inst.output();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
