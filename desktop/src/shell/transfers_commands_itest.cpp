// The file-transfer commands as the pages will call them, through the router, over the state's
// own transfers service: what a send, an answer, the usage and the own devices say before the
// device is linked, the receive and privacy settings they keep, picking the files of a send,
// and which paths the opener and the file manager are given.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/router_test_support.hpp"
#include "transfers/service.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::base::Json;

class TransferCommands : public RouterTest {};

// The two commands report different gaps. The send names the missing account and carries its own
// name as context, while the answer to t1 says there is no such offer, under the plain context
// "command". Comparing the whole reply also pins the detail text and the retryable flag.
TEST_F(TransferCommands, WithoutALinkedAccountASendAndAnAnswerSayWhatIsMissing) {
  struct Case {
    const char* command;
    const char* args;
    Json answer;
  };
  const std::string unlinked = "no account is linked on this device; link it to your account first";
  const Case cases[] = {
      {"filesend_send", R"({"toEmail": "ben@example.org", "paths": ["/tmp/a.txt"]})",
       Json{{"kind", "internal"},
            {"message", unlinked},
            {"detail", unlinked},
            {"retryable", false},
            {"context", "filesend_send"}}},
      {"filesend_respond", R"({"transferId": "t1", "accept": true, "trustSender": false})",
       Json{{"kind", "internal"},
            {"message", "no such pending offer"},
            {"detail", "no such pending offer"},
            {"retryable", false},
            {"context", "command"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto got = call(c.command, c.args);
    ASSERT_TRUE(got.handled);
    EXPECT_FALSE(got.reply.ok);
    EXPECT_EQ(got.reply.value, c.answer);
    EXPECT_FALSE(got.inline_answer) << "answered off the delivering thread";
  }
  EXPECT_TRUE(state_->transfers().list().snapshot().empty()) << "nothing recorded";
}

// For both settings a valid value is stored first and a bad one tried after it, so the final read
// shows whether the refused call left the stored value alone.
TEST_F(TransferCommands, PrivacyAndReceivingModeAreKeptAndABadNameChangesNothing) {
  auto set = call("filesend_set_privacy",
                  R"({"mode": "prefer_direct", "perContact": {"ben@example.org": "force_relay"}})");
  ASSERT_TRUE(set.reply.ok) << set.reply.value.dump();
  auto refused = call("filesend_set_privacy", R"({"mode": "everything", "perContact": {}})");
  EXPECT_FALSE(refused.reply.ok);
  auto privacy = call("filesend_get_privacy");
  ASSERT_TRUE(privacy.reply.ok);
  EXPECT_EQ(privacy.reply.value, Json::parse(R"({"mode": "prefer_direct",
                            "perContact": {"ben@example.org": "force_relay"}})"));

  ASSERT_TRUE(call("set_receiving_mode", R"({"mode": "always_ask"})").reply.ok);
  EXPECT_FALSE(call("set_receiving_mode", R"({"mode": "sometimes"})").reply.ok);
  // This reads the configuration itself, not a reply: it must still hold the value from before
  // "sometimes" was refused.
  EXPECT_EQ(state_->config.snapshot()->receiving_mode, settings::ReceivingMode::AlwaysAsk);
}

// Neither command takes arguments here, and both must give the same error with the context
// "command", unlike filesend_send, which puts its own name there.
TEST_F(TransferCommands, WithoutALinkedAccountUsageAndOwnDevicesSayWhatIsMissing) {
  const std::string unlinked = "no account is linked on this device; link it to your account first";
  for (const char* command : {"filesend_usage", "filesend_own_devices"}) {
    SCOPED_TRACE(command);
    const auto got = call(command);
    ASSERT_TRUE(got.handled);
    EXPECT_FALSE(got.reply.ok);
    EXPECT_EQ(got.reply.value, (Json{{"kind", "internal"},
                                     {"message", unlinked},
                                     {"detail", unlinked},
                                     {"retryable", false},
                                     {"context", "command"}}));
  }
}

TEST_F(TransferCommands, PickingFilesForASendAnswersTheirPathsInOrder) {
  // Cancelled: no files and no error.
  auto none = call("pick_files_for_send");
  ASSERT_TRUE(none.reply.ok) << none.reply.value.dump();
  EXPECT_EQ(none.reply.value, Json::array());

  // The order b, space, a is deliberately not alphabetical, so sorting the answer would fail the
  // test. The second entry has no path, so its path has to come from the URL: the localhost part
  // is dropped and %20 becomes a space, giving /home/u/with space.txt.
  std::vector<command::ChosenLocation> chosen = {
      {"/home/u/b.txt", "file:///home/u/b.txt"},
      {"", "file://localhost/home/u/with%20space.txt"},
      {"/home/u/a.txt", "file:///home/u/a.txt"},
  };
  // The optional takes a copy of the list, so the entry added to chosen further down does not
  // reach the app until pick_many is called again.
  app_.pick_many(std::optional(chosen));
  auto picked = call("pick_files_for_send");
  ASSERT_TRUE(picked.reply.ok) << picked.reply.value.dump();
  EXPECT_EQ(picked.reply.value,
            Json::parse(R"(["/home/u/b.txt", "/home/u/with space.txt", "/home/u/a.txt"])"));
  EXPECT_FALSE(picked.inline_answer);

  // One entry on another computer fails the whole choice.
  chosen.push_back({"", "sftp://nas/share/c.txt"});
  // The three good entries are still at the front, so an answer that merely skipped the sftp entry
  // would succeed with three paths and fail the check below.
  app_.pick_many(std::optional(chosen));
  auto refused = call("pick_files_for_send");
  EXPECT_FALSE(refused.reply.ok);
  EXPECT_EQ(refused.reply.value.at("kind"), "internal");
  EXPECT_EQ(refused.reply.value.at("context"), "pick_files_for_send");
  EXPECT_EQ(refused.reply.value.at("message"),
            "the chosen file is not on this computer (not a file URL)");
}

// Opening and revealing reach the (recording) opener only with a received file's canonical
// path; everything else is the one answer "This file is no longer available.".
TEST_F(TransferCommands, OnlyReceivedFilesAreOpenedOrRevealed) {
  namespace fs = std::filesystem;
  const fs::path folder = home_.home() / "Received";
  const fs::path outside = home_.home() / "elsewhere";
  fs::create_directories(folder / "sub");
  fs::create_directories(outside);
  tolvarine_test::write_file(folder / "report.pdf", "received");
  tolvarine_test::write_file(folder / "sub" / "deep.txt", "in a subfolder");
  tolvarine_test::write_file(outside / "secret.txt", "not received");
  tolvarine_test::write_file(outside / "clip.png", "saved from the clipboard");
  // The link's name lies in the receive folder but its target does not, so a check on the name
  // alone would let secret.txt through.
  fs::create_symlink(outside / "secret.txt", folder / "escape.txt");
  // The reverse case: a path that does not start with the receive folder's name but leads into it.
  fs::create_directory_symlink(folder, home_.home() / "to-received");
  ASSERT_TRUE(call("set_download_dir", Json{{"path", folder.string()}}.dump()).reply.ok);
  // The history entry is what makes clip.png acceptable, as the file lies outside the receive
  // folder. Its neighbour secret.txt has no such entry and is refused.
  state_->shared->history.with([&](auto& entries) {
    sync_loop::HistoryEntry e;
    e.name = "clip";
    e.saved_path = (outside / "clip.png").string();
    entries.push_front(e);
  });

  const Json gone = Json{{"kind", "internal"},
                         {"message", "This file is no longer available."},
                         {"detail", "This file is no longer available."},
                         {"retryable", false},
                         {"context", "command"}};
  struct Case {
    std::string path;
    std::optional<fs::path> shown;  // none: refused
  };
  // The files must exist before this table is built, because fs::canonical throws for a missing
  // path. Accepted spellings all resolve to report.pdf directly in the folder, or equal the saved
  // path of the history entry. Refused are that saved path with a doubled slash, a file one level
  // down in sub, the link leading out, a missing file and a relative name.
  const Case cases[] = {
      {(folder / "report.pdf").string(), fs::canonical(folder / "report.pdf")},
      {(folder / "sub" / ".." / "report.pdf").string(), fs::canonical(folder / "report.pdf")},
      {(home_.home() / "to-received" / "report.pdf").string(),
       fs::canonical(folder / "report.pdf")},
      {(outside / "clip.png").string(), fs::canonical(outside / "clip.png")},
      {outside.string() + "//clip.png", std::nullopt},
      {(folder / "sub" / "deep.txt").string(), std::nullopt},
      {(folder / "escape.txt").string(), std::nullopt},
      {(outside / "secret.txt").string(), std::nullopt},
      {(folder / "missing.pdf").string(), std::nullopt},
      {"report.pdf", std::nullopt},
  };
  for (const char* command : {"open_received_path", "reveal_received_path"}) {
    const std::string verb = std::string(command) == "open_received_path" ? "open " : "reveal ";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.path);
      // The app's record grows across cases and commands, so each case compares it with its size
      // just before the call: one more entry when accepted, the same number when refused.
      const std::size_t before = app_.what().size();
      const auto got = call(command, Json{{"path", c.path}}.dump());
      const auto asked = app_.what();
      if (c.shown) {
        ASSERT_TRUE(got.reply.ok) << got.reply.value.dump();
        EXPECT_EQ(got.reply.value, nullptr);
        ASSERT_EQ(asked.size(), before + 1);
        // The opener must get the resolved path and not the one passed in: for
        // to-received/report.pdf the record ends with the path under Received.
        EXPECT_EQ(asked.back(), verb + c.shown->string());
      } else {
        EXPECT_FALSE(got.reply.ok);
        EXPECT_EQ(got.reply.value, gone);
        EXPECT_EQ(asked.size(), before) << "nothing was opened";
      }
    }
  }

  // Without a folder of its own the downloads folder is the receive folder.
  ASSERT_TRUE(call("set_download_dir", R"({"path": null})").reply.ok);
  // With the setting cleared, the folder comes from the desktop's user-dirs.dirs file, in which
  // $HOME stands for the test's home, so Downloads/got.zip counts as received.
  fs::create_directories(home_.config_home());
  tolvarine_test::write_file(home_.config_home() / "user-dirs.dirs",
                             "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  fs::create_directories(home_.home() / "Downloads");
  tolvarine_test::write_file(home_.home() / "Downloads" / "got.zip", "zip");
  EXPECT_TRUE(call("open_received_path",
                   Json{{"path", (home_.home() / "Downloads" / "got.zip").string()}}.dump())
                  .reply.ok);
  // The same report.pdf was accepted above. It is refused now because the folder in force at the
  // time of the call decides, not the one it was first accepted under.
  EXPECT_FALSE(
      call("open_received_path", Json{{"path", (folder / "report.pdf").string()}}.dump()).reply.ok);

  // The opener's own failure, with the command's name.
  app_.fail_opener(tolvarine_core::Error(tolvarine_core::Case::Platform, "no opener here"));
  for (const char* command : {"open_received_path", "reveal_received_path"}) {
    SCOPED_TRACE(command);
    const auto failed =
        call(command, Json{{"path", (home_.home() / "Downloads" / "got.zip").string()}}.dump());
    EXPECT_FALSE(failed.reply.ok);
    EXPECT_EQ(failed.reply.value.at("context"), command);
    EXPECT_EQ(failed.reply.value.at("message"), "no opener here");
  }
}

}  // namespace
}  // namespace tolvarine_desktop::shell
