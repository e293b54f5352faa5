/*
 * Checks the file commands by direct calls, with no second device and no running loop. The fixture
 * builds settings, history, sync service and shared state over a temp home, and a test then plays
 * the loop's part: it gives the sync service the sending end of a control channel and keeps the
 * receiving end, or fills the shared state that the commands read. A send is judged by the
 * command's answer together with what waits in the channel, so the channel has to be connected
 * before the first send that should succeed.
 */
#include "files/file_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/strict_json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::files {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_test::write_file;

// 25 * 1024 * 1024, which the refusal texts below show as "25 MB".
constexpr std::uint64_t kCap = 26'214'400;

// Only the services the commands take, in a temp home.
class FileCommands : public testing::Test {
 protected:
  static settings::AppConfig config() {
    settings::AppConfig c;
    c.device_id = "0f0e0d0c-0000-4000-8000-000000000001";
    c.max_clip_bytes = kCap;
    return c;
  }

  // The loop's end of the control channel, as a running loop holds it.
  sync_loop::ControlReceiver connect_loop() {
    auto ch = tolvarine_core::base::channel<sync_loop::Control>();
    sync_.set_control(std::move(ch.sender));
    return std::move(ch.receiver);
  }
  // Takes what is queued at this moment without waiting, which is enough because a command has
  // handed over its file by the time it returns. Other control messages are dropped, and a second
  // call sees just what was sent since the first.
  static std::vector<sync_loop::control::SendFile> sent(sync_loop::ControlReceiver& loop) {
    std::vector<sync_loop::control::SendFile> out;
    while (auto m = loop.try_recv()) {
      if (auto* f = std::get_if<sync_loop::control::SendFile>(&*m)) out.push_back(std::move(*f));
    }
    return out;
  }

  // `saved` follows from `saved_path`, so the two cannot disagree. The entry goes into the shared
  // list alone: no file and no history database row is made for it.
  void add_entry(std::uint64_t id, std::string name, std::optional<std::string> saved_path) {
    sync_loop::HistoryEntry e;
    e.id = id;
    e.name = std::move(name);
    e.mime = std::string(sync_loop::kMimeFile);
    e.saved = saved_path.has_value();
    e.saved_path = std::move(saved_path);
    shared_.history.with([&](auto& list) { list.push_front(std::move(e)); });
  }

  // The file must exist before it can be resized. Growing it leaves a hole that reads as zeros, so
  // even a size of gigabytes needs hardly any disk space where the file system supports holes.
  fs::path sparse_file(const std::string& name, std::uint64_t size) {
    const fs::path p = tmp_.path() / name;
    write_file(p, "");
    fs::resize_file(p, size);
    return p;
  }

  // Members are built in this order, and it matters: the temp home must be in place before
  // `paths_` reads the environment, `settings_` needs `paths_`, and `shared_` needs the view of
  // `settings_`.
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir tmp_;
  settings::AppPaths paths_ = settings::AppPaths::from_environment();
  settings::SettingsStore settings_{paths_, config()};
  history::HistoryService history_;
  app::SyncService sync_;
  sync_loop::Shared shared_{settings_.view()};
};

TEST_F(FileCommands, SendFilePathRefusesWhatItMustNotReadOrSend) {
  fs::create_directory(tmp_.path() / "folder");
  const fs::path fifo = tmp_.path() / "pipe";
  // Opening a pipe for reading normally blocks until a writer comes, and none does here: a command
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sizes are rounded up to whole units of 1,048,576 bytes: 26,214,401 bytes is a little over 25
  // of them and reads as 26, so the text doesn't claim that 25 MB is over 25 MB.
  const std::string kTooBig =
      "File is 26 MB, over the 25 MB limit for a same-network device send. Raise \"Max clip "
      "size\" in Settings, or link both devices to your account to send it over the internet.";
  struct Case {
    std::string what;
    fs::path path;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"a folder", tmp_.path() / "folder", ErrorKind::Validation, std::string(kFolderRefused)},
      {"one byte over the max clip size", sparse_file("big.bin", kCap + 1), ErrorKind::Validation,
       kTooBig},
      {"a missing file", tmp_.path() / "gone.txt", ErrorKind::Storage,
       "No such file or directory (os error 2)"},
      {"a named pipe, never waited on", fifo, ErrorKind::Storage, "not a regular file"},
  };
  // With a loop connected, a refusal must come from the file itself and not from sync being
  // stopped, and a file sent by mistake would show up in the channel.
  auto loop = connect_loop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = send_file_path(settings_, sync_, c.path.string());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().context, "send_file_path");
    EXPECT_EQ(answer.error().kind, c.kind);
    // A substring is enough, so the message may carry more text around the expected part.
    EXPECT_NE(answer.error().message.find(c.message), std::string::npos) << answer.error().message;
  }
  EXPECT_TRUE(sent(loop).empty());
}

TEST_F(FileCommands, SendFilePathHandsTheFileToTheLoopAndAnswersItsName) {
  write_file(tmp_.path() / "report.pdf", "pdf bytes");
  // Exactly the max clip size passes here; its payload is the loop's to refuse.
  const fs::path at_cap = sparse_file("at cap.bin", kCap);
  auto loop = connect_loop();
  ASSERT_EQ(send_file_path(settings_, sync_, (tmp_.path() / "report.pdf").string()).value_or(""),
            "report.pdf");
  ASSERT_EQ(send_file_path(settings_, sync_, at_cap.string()).value_or(""), "at cap.bin");
  const auto got = sent(loop);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "report.pdf");
  EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "pdf bytes");
  EXPECT_EQ(got[1].name, "at cap.bin");
  EXPECT_EQ(got[1].bytes.size(), kCap);

  // Without a loop nothing would carry the file: the command says so instead of answering sent.
  sync_.take_control();
  auto refused = send_file_path(settings_, sync_, (tmp_.path() / "report.pdf").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Sync is not running.");
  EXPECT_EQ(refused.error().context, "send_file_path");
}

TEST_F(FileCommands, SendFileSendsThePickOrAnswersWhyNot) {
  write_file(tmp_.path() / "notes.txt", "some notes");
  // Far over the max clip size: refused from its size, never read into memory.
  const fs::path huge = sparse_file("huge.iso", 3ull << 30);
  using Answer = tolvarine_core::Result<std::optional<ChosenLocation>>;
  struct Case {
    std::string what;
    Answer pick;
    std::optional<std::string> error;  // none: success
    std::vector<std::string> sent_names;
  };
  // Cancelling is a successful answer with no location, unlike a picker that failed. A location
  // that is not local has an empty path and just its URI.
  const Case cases[] = {
      {"cancelled", Answer(std::nullopt), std::nullopt, {}},
      {"the picker failed",
       Answer(tolvarine_core::fail(Error::message("the file chooser portal is gone"))),
       "the file chooser portal is gone",
       {}},
      {"a place that is not on this computer",
       Answer(ChosenLocation{{}, "sftp://host/notes.txt"}),
       std::string(kNotLocal),
       {}},
      {"over the max clip size",
       Answer(ChosenLocation{huge, ""}),
       "File is 3072 MB, over the 25 MB limit",
       {}},
      {"a file",
       Answer(ChosenLocation{tmp_.path() / "notes.txt", ""}),
       std::nullopt,
       {"notes.txt"}},
  };
  auto loop = connect_loop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int picks = 0;
    auto answer = send_file(settings_, sync_, [&]() -> Answer {
      ++picks;
      return c.pick;
    });
    EXPECT_EQ(picks, 1);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().context, "send_file");
      EXPECT_NE(answer.error().message.find(*c.error), std::string::npos) << answer.error().message;
    } else {
      EXPECT_TRUE(answer);
    }
    // Drained once per case, so a file left from one case cannot be counted in the next. The
    // cancelled case succeeds with nothing sent.
    std::vector<std::string> names;
    for (const auto& f : sent(loop)) names.push_back(f.name);
    EXPECT_EQ(names, c.sent_names);
  }
}

TEST_F(FileCommands, GetClipboardFilesListsTheSelectionTheLoopSaw) {
  EXPECT_EQ(get_clipboard_files(shared_), Json::array());
  shared_.clipboard_files.set(
      {{"/home/u/a.txt", "a.txt", 3}, {"/home/u/b c.png", "b c.png", 1024}});
  // Comparing the dumped text also pins the order of the keys and that sizes are numbers.
  EXPECT_EQ(get_clipboard_files(shared_).dump(),
            R"([{"path":"/home/u/a.txt","name":"a.txt","size":3},)"
            R"({"path":"/home/u/b c.png","name":"b c.png","size":1024}])");
}

TEST_F(FileCommands, ClipFilesStateTellsForSavedItemsWhetherTheFileIsStillThere) {
  const fs::path kept = tmp_.path() / "kept.pdf";
  const fs::path deleted = tmp_.path() / "deleted.pdf";
  write_file(kept, "k");
  add_entry(1, "1-a.tvr", std::nullopt);
  add_entry(2, "2-a.tvr", deleted.string());
  add_entry(3, "3-a.tvr", kept.string());
  // Item 1 is listed but was not saved, so it is left out instead of answered false; the unknown
  // id 9 below is left out too.
  EXPECT_EQ(clip_files_state(shared_, {1, 2}).dump(), R"({"2":false})");
  EXPECT_EQ(clip_files_state(shared_, {3, 9, 2}).dump(), R"({"3":true,"2":false})");
  EXPECT_EQ(clip_files_state(shared_, {}), Json::object());
}

// Before any file work: the item must still be listed and its clip readable.
TEST_F(FileCommands, AcceptAndSaveNeedAListedItemAndARunningEngine) {
  add_entry(5, "1700000000000-0b0b0b0b.tvr", std::nullopt);
  add_entry(6, "", std::nullopt);
  int dialogs = 0;
  const SaveDialog dialog =
      [&](const SaveRequest&) -> tolvarine_core::Result<std::optional<ChosenLocation>> {
    ++dialogs;
    return std::optional<ChosenLocation>();
  };
  struct Case {
    std::uint64_t id;
    std::string message;
  };
  // Id 4 was not added. Item 6 has no clip name and gets its own message though no engine runs
  // here either, so the missing name is noticed before the engine is asked for.
  const Case cases[] = {
      {4, std::string(kNoSuchItem)},
      {5, "Sync is not running."},
      {6, "This clip's contents are no longer available on this device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto accepted = accept_clip_file(settings_, history_, paths_, sync_, shared_, c.id);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), command::cmd_text(c.message));
    auto saved = save_clip_file(settings_, history_, paths_, sync_, shared_, c.id, dialog);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), command::cmd_text(c.message));
  }
  // The user is not asked for a place until there are contents to save.
  EXPECT_EQ(dialogs, 0);
}

}  // namespace
}  // namespace tolvarine_desktop::files
