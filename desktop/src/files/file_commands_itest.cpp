// Files through clipboard sync between two real devices on one shared folder: one sends with
// the commands through its running loop, the other's loop receives the clip by polling the
// folder and saves it, announces it, or leaves it for the user to accept or save elsewhere.
// Real keychains, history databases, X displays and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "files/file_commands.hpp"
#include "files/received_files.hpp"
#include "history/history_store.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::files {
namespace {

namespace fs = std::filesystem;
using sync_control::itest::Device;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    out[e.path().filename().string()] = read_file(e.path());
  }
  return out;
}

// The recent-list entry of the received file `name`, once the loop has listed it.
std::optional<sync_loop::HistoryEntry> wait_for_file(Device& d, const std::string& name) {
  std::optional<sync_loop::HistoryEntry> found;
  tolvarine_test::wait_until(
      [&] {
        for (const auto& e : d.state().shared->history.get()) {
          if (e.mime == sync_loop::kMimeFile && e.preview.rfind("[file] " + name + " (", 0) == 0) {
            found = e;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20));
  return found;
}

std::optional<std::string> row_saved_path(Device& d, const std::string& clip) {
  auto db = d.state().history.open(*history::history_db_path(d.state().paths()));
  if (!db) return std::nullopt;
  auto meta = db->meta_by_name(clip);
  if (!meta || !*meta) return std::nullopt;
  return (*meta)->saved_path;
}

void send_named(Device& from, const std::string& name, const std::string& body) {
  from.state().sync.with_control([&](std::optional<sync_loop::ControlSender>& sender) {
    ASSERT_TRUE(sender);
    (void)sender->send(
        sync_loop::control::SendFile{name, sync_loop::Bytes(body.begin(), body.end())});
  });
}

// As start-up installs them: every loop the device starts from then on runs these steps.
void install_steps(app::AppState& s) {
  s.received_file_steps.set(received_file_steps(s.paths(), s.shared, s.world().notify, &s.clock()));
}

// The commands on a device's services, as the router hands them over.
command::CmdResult<std::string> accept(app::AppState& s, std::uint64_t id) {
  return accept_clip_file(s.config, s.history, s.paths(), s.sync, *s.shared, id);
}
command::CmdResult<void> save_as(app::AppState& s, std::uint64_t id, const SaveDialog& dialog) {
  return save_clip_file(s.config, s.history, s.paths(), s.sync, *s.shared, id, dialog);
}

// A sends, B receives over the shared folder. B is made while A runs, so that from then on
// the environment (and with it B's history database) is B's.
class FileSync : public testing::Test {
 protected:
  void SetUp() override {
    if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
    home_a_.emplace();
    a_.emplace(root_.path());
    install_steps(a_->state());
    ASSERT_TRUE(a_->state().sync.start(sync_control::sync_inputs(a_->state())).value_or(false));
  }

  void start_b(bool auto_save) {
    home_b_.emplace();
    b_.emplace(root_.path(), false);
    ASSERT_TRUE(keys::store_key(b_->keychain(), a_->key(), b_->state().keys.heal().gate()));
    b_->state().config.update([&](settings::AppConfig& c) {
      c.save_dir = inbox();
      c.auto_save_received = auto_save;
      c.notifications = true;
    });
    install_steps(b_->state());
    ASSERT_TRUE(b_->state().sync.start(sync_control::sync_inputs(b_->state())).value_or(false));
    // Clips already on the medium when the loop starts are old news, never saved: A sends only
    // once B's loop is listening.
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") == 2; }));
  }

  fs::path inbox() const { return saves_.path() / "inbox"; }

  tolvarine_test::TempDir root_;
  tolvarine_test::TempDir saves_;
  tolvarine_test::TempDir outside_;
  tolvarine_test::LogCapture log_;
  std::optional<tolvarine_test::TempHome> home_a_;
  std::optional<Device> a_;
  std::optional<tolvarine_test::TempHome> home_b_;
  std::optional<Device> b_;  // last: stops first
};

TEST_F(FileSync, ASentFileWaitsOnTheOtherDeviceUntilAcceptedOrSavedElsewhere) {
  start_b(false);
  // Exactly the max clip size passes the command; with its header it is the loop's to refuse.
  const fs::path at_cap = outside_.path() / "at cap.bin";
  write_file(at_cap, "");
  fs::resize_file(at_cap, a_->state().config.copy().max_clip_bytes);
  ASSERT_EQ(send_file_path(a_->state().config, a_->state().sync, at_cap.string()).value_or(""),
            "at cap.bin");
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return log_.count("error: file not sent: TooLarge") == 1; }));

  write_file(outside_.path() / "report.pdf", "%PDF report");
  ASSERT_EQ(send_file_path(a_->state().config, a_->state().sync,
                           (outside_.path() / "report.pdf").string())
                .value_or(""),
            "report.pdf");
  const auto entry = wait_for_file(*b_, "report.pdf");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->saved);
  EXPECT_FALSE(entry->saved_path);
  EXPECT_TRUE(listing(inbox()).empty());
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !b_->notes().empty(); }));
  EXPECT_EQ(b_->notes(), (std::vector<std::string>{"Tolvarine - file received: report.pdf is "
                                                   "ready. Open Tolvarine to accept it."}));

  // Accepting twice keeps the first copy and numbers the second.
  EXPECT_EQ(accept(b_->state(), entry->id).value_or(""), "report.pdf");
  EXPECT_EQ(accept(b_->state(), entry->id).value_or(""), "report (1).pdf");
  EXPECT_EQ(listing(inbox()),
            (std::map<std::string, std::string>{{"report.pdf", "%PDF report"},
                                                {"report (1).pdf", "%PDF report"}}));
  const std::string second = (inbox() / "report (1).pdf").string();
  EXPECT_EQ(row_saved_path(*b_, entry->name), second);
  const auto arrivals = b_->state().shared->arrivals.get();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[1], (sync_loop::ArrivalEntry{"report (1).pdf", second}));
  EXPECT_EQ(clip_files_state(*b_->state().shared, {entry->id}),
            Json({{std::to_string(entry->id), true}}));
  fs::remove(second);
  EXPECT_EQ(clip_files_state(*b_->state().shared, {entry->id}),
            Json({{std::to_string(entry->id), false}}));

  // Saving elsewhere over a file the user chose: that file is replaced whole, so another name
  // of the old file keeps the old content.
  const fs::path chosen = outside_.path() / "chosen.pdf";
  write_file(chosen, "old content");
  fs::create_hard_link(chosen, outside_.path() / "old.pdf");
  std::vector<SaveRequest> asked;
  const auto choose = [&](ChosenLocation where) -> SaveDialog {
    return [&asked,
            where](const SaveRequest& r) -> tolvarine_core::Result<std::optional<ChosenLocation>> {
      asked.push_back(r);
      return std::optional<ChosenLocation>(where);
    };
  };
  ASSERT_TRUE(save_as(b_->state(), entry->id, choose({chosen, ""})));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].suggested_name, "report.pdf");
  EXPECT_EQ(asked[0].folder, inbox());
  EXPECT_TRUE(asked[0].confirm_overwrite);
  EXPECT_EQ(read_file(chosen), "%PDF report");
  EXPECT_EQ(read_file(outside_.path() / "old.pdf"), "old content");
  EXPECT_EQ(row_saved_path(*b_, entry->name), chosen.string());
  EXPECT_EQ(clip_files_state(*b_->state().shared, {entry->id}),
            Json({{std::to_string(entry->id), true}}));

  auto elsewhere = save_as(b_->state(), entry->id, choose({{}, "smb://nas/share/x.pdf"}));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().context, "save_clip_file");
  EXPECT_EQ(elsewhere.error().message, kNotLocal);
}

TEST_F(FileSync, AutoSaveKeepsAReceivedFileInsideTheSaveFolderUnderASafeName) {
  start_b(true);
  send_named(*a_, "../../etc/passwd", "not really");
  send_named(*a_, "con.txt", "reserved on some systems");
  const auto passwd = wait_for_file(*b_, "../../etc/passwd");
  const auto con = wait_for_file(*b_, "con.txt");
  ASSERT_TRUE(passwd && con);

  const std::string saved = (inbox() / "passwd").string();
  EXPECT_EQ(listing(inbox()), (std::map<std::string, std::string>{{"passwd", "not really"}}));
  EXPECT_FALSE(fs::exists(saves_.path() / "etc"));
  EXPECT_TRUE(passwd->saved);
  EXPECT_EQ(passwd->saved_path, saved);
  EXPECT_EQ(row_saved_path(*b_, passwd->name), saved);
  EXPECT_EQ(b_->state().shared->arrivals.get(),
            (std::deque<sync_loop::ArrivalEntry>{{"passwd", saved}}));

  // A name no device may create waits for the user, with the loop's error saying why.
  EXPECT_FALSE(con->saved);
  EXPECT_EQ(log_.count(std::string("error: auto-save file: ") + std::string(kUnsafeName)), 1u);
  // The saved one is named as the user finds it, never by the path its sender gave.
  auto notes = b_->notes();
  std::sort(notes.begin(), notes.end());  // both may come in one poll, in either order
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Tolvarine - file received: con.txt is ready. Open Tolvarine to accept it.",
                       "Tolvarine - file saved: Saved passwd"}));
  auto accepted = accept(b_->state(), con->id);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), command::cmd_text(std::string(kUnsafeName)));

  // The save dialog suggests only a name that is safe to create.
  std::vector<std::string> suggested;
  const SaveDialog cancel =
      [&](const SaveRequest& r) -> tolvarine_core::Result<std::optional<ChosenLocation>> {
    suggested.push_back(r.suggested_name);
    return std::optional<ChosenLocation>();
  };
  EXPECT_TRUE(save_as(b_->state(), passwd->id, cancel));
  EXPECT_TRUE(save_as(b_->state(), con->id, cancel));
  EXPECT_EQ(suggested, (std::vector<std::string>{"passwd", "file"}));
  EXPECT_EQ(listing(inbox()).size(), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::files
