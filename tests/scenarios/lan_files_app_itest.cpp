// A file sent from one computer straight to the user's other one, as the user does it: picked in
// the file chooser of the Send files tab, sent by a click on the other computer's tile, offered
// there in its card and saved into the downloads folder, then opened and shown in the file
// manager. With the other computer cut off the network, a file goes through the shared folder
// instead and is saved from the same card. Both computers are the real binary, each in a
// network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "scenarios/app_binary_itest_support.hpp"
#include "scenarios/send_files_support.hpp"
#include "scenarios/two_computers_fixture.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

class LanFilesApp : public TwoComputersOnOneLan {};

TEST_F(LanFilesApp, AFilePickedInTheChooserIsSavedOnTheOtherComputerOrWaitsInTheSharedFolder) {
  prepare_chooser(insts_[0]);
  join("lanfiles-", Method::Folder);
  ASSERT_FALSE(HasFatalFailure());
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];
  SetupPage& pa = *pa_;
  SetupPage& pb = *pb_;
  const fs::path downloads = b_inst.home() / "Downloads";
  ASSERT_TRUE(b_->invoke("set_download_dir", {{"path", downloads.string()}}).value("ok", false));

  // The first picks a file in the chooser and sends it to the second's tile.
  const fs::path movie = a_inst.home() / "holiday.mov";
  write_pattern(movie, 30u << 20, 1);
  a_->eval("document.getElementById('tabbtn-files').click(); return true");
  const std::string tile =
      "document.querySelector('#send-tiles .tile[data-key=\"device:" + b_id_ + "\"]')";
  ASSERT_TRUE(pa.says(tile + " !== null && !" + tile + ".disabled")) << pa.shown();
  pa.click("drop-zone");
  ASSERT_TRUE(choose_in_dialog(display(0), movie)) << a_inst.output();
  ASSERT_TRUE(
      pa.says("document.querySelectorAll('#drop-chips li').length === 1 && "
              "document.querySelector('#drop-chips li').textContent.includes('holiday.mov')"))
      << pa.shown() << "\n"
      << a_inst.output();
  pa.snap("staged");
  a_->eval(tile + ".click(); return true");

  // The second offers it in its card, by name and sender, and saves it where asked.
  const std::string card = "document.getElementById('lanfile-offer')";
  ASSERT_TRUE(pb.says(card + ".classList.contains('show') && document.getElementById("
                             "'lanfile-file').textContent === 'holiday.mov'",
                      kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output();
  EXPECT_TRUE(pb.text("lanfile-title").starts_with("Save file from ")) << pb.text("lanfile-title");
  const std::string size = pb.text("lanfile-size");
  EXPECT_TRUE(size.starts_with("30") && size.ends_with(" MB")) << size;
  pb.snap("offered", true);
  pb.click("lanfile-save");
  const fs::path saved = downloads / "holiday.mov";
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return fs::exists(saved) && fs::file_size(saved) == fs::file_size(movie); }, kMeshWait,
      200ms))
      << b_inst.output();
  EXPECT_TRUE(same_bytes(movie, saved));
  ASSERT_TRUE(pb.says("!" + card + ".classList.contains('show')")) << pb.shown();
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
  }

  // The sender's list says it went; nothing of it is left to answer on the other side.
  ASSERT_TRUE(
      pa.says("[...document.querySelectorAll('#transfers-list li')].some((li) => "
              "li.textContent.includes('holiday.mov') && li.textContent.includes('Sent'))"))
      << pa.shown();
  pa.snap("sent");
  EXPECT_EQ(b_->invoke("poll_incoming_lan_files")["value"], Json::array());

  // Opened and shown through the desktop's opener; a path outside the downloads is not.
  ASSERT_TRUE(b_->invoke("open_received_path", {{"path", saved.string()}}).value("ok", false));
  ASSERT_TRUE(b_->invoke("reveal_received_path", {{"path", saved.string()}}).value("ok", false));
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return count_of(b_inst.opened(), saved.string()) >= 1 &&
               count_of(b_inst.opened(), downloads.string()) >= 2;
      },
      30s, 100ms))
      << b_inst.opened();
  const Json outside =
      b_->invoke("open_received_path", {{"path", b_inst.settings_file().string()}});
  EXPECT_FALSE(outside.value("ok", true));
  EXPECT_NE(outside.dump().find("This file is no longer available."), std::string::npos)
      << outside.dump();

  // Cut off the network, the second gets the next file through the shared folder.
  ASSERT_EQ(lab_->node(1).run({"ip", "link", "set", "veth0", "down"}).exit_code, 0);
  const fs::path notes = a_inst.home() / "notes.pdf";
  write_pattern(notes, 10u << 20, 2);
  const Json sent =
      a_->invoke("send_file_path_to_device", {{"targetDeviceId", b_id_}, {"path", notes.string()}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump() << "\n" << a_inst.output();
  ASSERT_EQ(lab_->node(1).run({"ip", "link", "set", "veth0", "up"}).exit_code, 0);
  ASSERT_TRUE(pb.says(card + ".classList.contains('show') && document.getElementById("
                             "'lanfile-file').textContent === 'notes.pdf'",
                      kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output() << "\n-----\n"
      << a_inst.output();
  pb.click("lanfile-save");
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return fs::exists(downloads / "notes.pdf") &&
               fs::file_size(downloads / "notes.pdf") == fs::file_size(notes);
      },
      kMeshWait, 200ms))
      << b_inst.output();
  EXPECT_TRUE(same_bytes(notes, downloads / "notes.pdf"));
  // Saved once: the offer is marked handled in the shared folder and is not offered again.
  ASSERT_TRUE(pb.says("!" + card + ".classList.contains('show')")) << pb.shown();
  EXPECT_EQ(b_->invoke("poll_incoming_lan_files")["value"], Json::array());

  EXPECT_EQ(b_->quit(), 0) << b_inst.output();
  EXPECT_EQ(a_->quit(), 0) << a_inst.output();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
