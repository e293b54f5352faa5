// File selections copied on a real device's X display, as its running sync loop saw them: the
// size band the main window is shown, at the band edges, and approving a selection that waits,
// which re-reads the files and has the loop capture them, or refuses in the documented order.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clip_sync/file_clip_commands.hpp"
#include "clip_sync/loop_commands.hpp"
#include "clip_sync/loop_commands_itest_support.hpp"
#include "foundation/file_payload.hpp"
#include "platform/clip_files.hpp"
#include "sync_loop/file_band.hpp"

namespace tolvarine_desktop::clip_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxClip = 209'715'200;  // the largest max clip size the settings take

struct NewFile {
  std::string name;
  std::uint64_t size = 0;
};

// Raises the max clip size before the loop starts, then gives tests two ends of the same path:
// select() puts files on the clipboard and waits for the loop to see them, and newest_files_clip()
// opens what the loop stored from them.
class FileClips : public itest::DeviceTest {
 protected:
  void SetUp() override {
    itest::DeviceTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that call. Without this check state()
    // would be used with no device behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    // Saved before start(), so the loop begins with this limit. The hard_bytes values and the 200
    // MB refusal expected below depend on it.
    ASSERT_TRUE(state().config.commit([](settings::AppConfig& c) -> tolvarine_core::Result<void> {
      c.max_clip_bytes = kMaxClip;
      return {};
    }));
    start();
  }

  // Files in a folder of their own, copied as a file manager does; returns once the loop has
  // taken the new selection. Sizes past the content are sparse.
  std::vector<std::string> select(const std::vector<NewFile>& files) {
    // A new folder for each call makes the paths differ even when file names repeat, which the
    // wait below relies on. The fixture keeps the folder, so the files outlive this call.
    dirs_.emplace_back();
    std::vector<std::string> paths;
    for (const NewFile& f : files) {
      const fs::path p = dirs_.back().path() / f.name;
      // The content is the start of the file's own name, cut to the wanted size: {"con.txt", 3}
      // holds "con". For {"a.bin", 26'214'400} five bytes are written and the resize adds zeros up
      // to the full size. Large files with different names therefore differ in content.
      tolvarine_test::write_file(p, f.name.substr(0, std::min<std::size_t>(f.name.size(), f.size)));
      fs::resize_file(p, f.size);
      paths.push_back(p.string());
    }
    copy(platform::encode_uri_list(paths), "text/uri-list");
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          // The count alone could match the previous selection, so the first path is compared too.
          // The empty check must come before seen[0]; an empty `files` would never pass and would
          // run into the timeout.
          const auto seen = state().shared->clipboard_files.get();
          return seen.size() == files.size() && !seen.empty() && seen[0].path == paths[0];
        },
        std::chrono::seconds(60)))
        << "the loop never saw the selection";
    return paths;
  }

  // The files of the newest history row, as the other devices would get them.
  std::vector<std::pair<std::string, std::string>> newest_files_clip() {
    const auto all = rows();
    if (all.empty()) return {};
    // rows() lists the oldest first, so back() is the newest clip.
    auto plain = load_clip_payload(state().paths(), state().history, state().sync, all.back().name);
    EXPECT_TRUE(plain) << plain.error();
    if (!plain) return {};
    auto set = tolvarine_core::format::decode_files_payload(plain->span());
    EXPECT_TRUE(set) << set.error();
    std::vector<std::pair<std::string, std::string>> out;
    if (set) {
      for (const auto& [entry, bytes] : *set) {
        out.emplace_back(entry.name, std::string(bytes.begin(), bytes.end()));
      }
    }
    return out;
  }

  // Released only after TearDown has stopped the loop, so the folders stay in place while it may
  // still read from them.
  std::deque<tolvarine_test::TempDir> dirs_;
};

// One byte per file makes the total equal to the count: 257 files are 257 bytes, far below the
// size limits, so only the number of files can decide the band.
std::vector<NewFile> numbered(int count) {
  std::vector<NewFile> out;
  for (int i = 0; i < count; ++i) out.push_back({"f" + std::to_string(i), 1});
  return out;
}

TEST_F(FileClips, TheBandOfTheSelectionTheLoopSaw) {
  // Written as it appears inside the JSON dump, because it is spliced into the expected text: four
  // backslashes here are two in the dump and one in the message itself.
  const std::string unsafe_message =
      "1 copied file has a name other devices cannot save (a ':' or '\\\\', a control character, "
      "a leading or trailing space, a trailing dot, or a reserved Windows name like \\\"con\\\"). "
      "Rename and copy again to sync this selection.";
  struct Case {
    const char* what;
    std::vector<NewFile> files;  // empty: nothing copied yet
    // Compared with the whole dump, so a change in key order or spacing fails as well.
    std::string answer;
  };
  // Both edges are inclusive: 26'214'400 bytes and 256 files are still "auto", one more of either
  // is not. hard_bytes is what is left of kMaxClip for the selection: 16 bytes less with no file,
  // 254 less with a.bin and 58'748 less with 256 files.
  const Case cases[] = {
      {"nothing copied",
       {},
       R"({"band":"auto","count":0,"total":0,"auto_bytes":26214400,"hard_bytes":209715184,)"
       R"("message":""})"},
      {"exactly the automatic limit",
       {{"a.bin", 26'214'400}},
       R"({"band":"auto","count":1,"total":26214400,"auto_bytes":26214400,)"
       R"("hard_bytes":209714946,"message":""})"},
      {"one byte more",
       {{"a.bin", 26'214'401}},
       R"({"band":"approval","count":1,"total":26214401,"auto_bytes":26214400,)"
       R"("hard_bytes":209714946,"message":""})"},
      {"256 files", numbered(256),
       R"({"band":"auto","count":256,"total":256,"auto_bytes":26214400,)"
       R"("hard_bytes":209656452,"message":""})"},
      {"257 files", numbered(257),
       R"({"band":"too_large","count":257,"total":257,"auto_bytes":26214400,)"
       R"("hard_bytes":209656220,"message":""})"},
      {"a reserved name among good ones",
       {{"ok.txt", 2}, {"con.txt", 3}},
       R"({"band":"unsafe_names","count":2,"total":5,"auto_bytes":26214400,)"
       R"("hard_bytes":209714858,"message":")" +
           unsafe_message + R"("})"},
  };
  // All cases share one device and one clipboard, so "nothing copied" has to stay first; each
  // later case replaces the selection before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.files.empty()) select(c.files);
    auto band = file_clip_band(state().config, *state().shared);
    ASSERT_TRUE(band);
    EXPECT_EQ(band->dump(), c.answer);
  }
}

// One byte over the automatic limit waits; approved, the loop captures it whole. A file gone
// since the copy is left out.
TEST_F(FileClips, AnApprovedSelectionIsCapturedByTheLoop) {
  std::string big(26'214'401, '\0');
  // Real bytes instead of a sparse file, repeating every 23. No power of two is a multiple of 23,
  // so a block of such a size that was dropped or moved would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  dirs_.emplace_back();
  const fs::path big_path = dirs_.back().path() / "big.bin";
  tolvarine_test::write_file(big_path, big);
  const fs::path gone_path = dirs_.back().path() / "gone.txt";
  tolvarine_test::write_file(gone_path, "soon gone");
  copy(platform::encode_uri_list(std::vector<std::string>{big_path.string(), gone_path.string()}),
       "text/uri-list");
  // The total covers both files: 26'214'401 + 9 bytes of "soon gone" = 26'214'410. Once this line
  // is logged the loop has judged the selection, so an empty history means it is waiting and not
  // merely unread.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return log_.count("file selection (26214410 bytes) needs approval") == 1; },
      std::chrono::seconds(15)));
  EXPECT_TRUE(rows().empty());

  // Removed only after the loop has counted it, so that the approval meets a file that was in the
  // selection and is now missing.
  fs::remove(gone_path);
  auto approved = approve_file_clip(state().config, state().sync, *state().shared);
  ASSERT_TRUE(approved) << approved.error().message;
  ASSERT_EQ(wait_rows(1).size(), 1u);
  EXPECT_EQ(rows()[0].mime, "application/x-tolvarine-files");
  const auto files = newest_files_clip();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "big.bin");
  // A plain comparison, since EXPECT_EQ would print both 26 MB strings on a mismatch.
  EXPECT_TRUE(files[0].second == big);
  EXPECT_EQ(log_.count("captured file selection clip"), 1u);
}

// Several cases break more than one rule at once, and the message that comes back shows which
// check runs first. The cases build on each other's clipboard, so their order matters.
TEST_F(FileClips, ApprovalRefusalsInTheirOrder) {
  using tolvarine_core::ErrorKind;
  std::vector<std::string> paths;
  // Reads `paths` when called, so it removes the files of the latest select().
  auto remove_all = [&] {
    for (const auto& p : paths) fs::remove(p);
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<void()> after;
    ErrorKind kind;
    std::string context;
    std::string message;
  };
  const Case cases[] = {
      {"nothing on the clipboard", [] {}, [] {}, ErrorKind::Internal, "command",
       std::string(kNoFilesToSend)},
      {"paused, before any file is read",
       [&] {
         paths = select({{"p.txt", 4}});
         ASSERT_TRUE(set_paused(state().config, state().sync, true));
         // With the files gone too, the pause message proves that the pause is checked before the
         // files are read.
         remove_all();
       },
       [&] { ASSERT_TRUE(set_paused(state().config, state().sync, false)); }, ErrorKind::Internal,
       "command", std::string(kPausedNoSend)},
      {"text only, before the selection is judged",
       [&] {
         // con.txt is also an unsafe name, yet the text-only refusal is the one expected. The
         // selection stays on the clipboard, and the next case uses it with nothing to prepare.
         paths = select({{"con.txt", 4}});
         ASSERT_TRUE(set_text_only(state().config, state().sync, true));
       },
       [&] { ASSERT_TRUE(set_text_only(state().config, state().sync, false)); },
       ErrorKind::Validation, std::string(kSendFilesContext), std::string(kTextOnlyNoFiles)},
      {"a name other devices cannot save", [] {}, [] {}, ErrorKind::Validation,
       std::string(kSendFilesContext), sync_loop::file_clip_unsafe_name_message(1)},
      {"more files than one clip carries", [&] { paths = select(numbered(257)); }, [] {},
       ErrorKind::Validation, std::string(kSendFilesContext),
       "257 files is more than the 256 files one clip can carry. Use File Send instead."},
      {"every file gone",
       [&] {
         paths = select({{"g1.txt", 2}, {"g2.txt", 2}});
         remove_all();
       },
       [] {}, ErrorKind::Internal, "command", std::string(kFilesGone)},
      {"a file that grew past what a clip carries",
       [&] {
         // The loop saw 10 bytes, so only sizes read again at approval can cause this refusal:
         // 210'763'776 is 201 * 1'048'576, shown as 201 MB.
         paths = select({{"grow.bin", 10}});
         fs::resize_file(paths[0], 210'763'776);
       },
       [] {}, ErrorKind::Validation, std::string(kSendFilesContext),
       "This selection is 201 MB, over the 200 MB a clip can carry at your current max clip "
       "size. Raise \"Max clip size\" in Settings, or use File Send."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must run while the real channel is in place: set_paused() and set_text_only() send a message
    // themselves, which would otherwise land in the probe and fail the Empty check.
    c.before();
    // A stand-in channel for the call, so that anything sent would be seen here.
    auto loop = state().sync.take_control();
    auto probe = tolvarine_core::base::channel<sync_loop::Control>();
    state().sync.set_control(probe.sender);
    auto r = approve_file_clip(state().config, state().sync, *state().shared);
    state().sync.set_control(std::move(loop));
    // Empty rather than closed, because probe.sender is still alive; it shows that the refused
    // call sent nothing.
    EXPECT_EQ(probe.receiver.try_recv().status(), tolvarine_core::base::RecvStatus::Empty);
    // Runs once the real channel is back, so the loop hears that the setting is off again. A pause
    // left on would answer the cases that follow.
    c.after();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().context, c.context);
  }
}

// With nothing to take the approval it fails and the selection stays offered; once sync runs
// again the same selection waits again and is sent when approved.
TEST_F(FileClips, ApprovalWithoutALoopFailsAndTheSelectionWaits) {
  struct Case {
    const char* what;
    const char* file;  // a name of its own: the same content twice would be one clip
    std::function<void()> stop;
  };
  // The first case leaves no sender in the slot. The second leaves one whose receiver is destroyed
  // when the lambda returns, so the send itself fails. Both must give the same message.
  const Case cases[] = {
      {"sync stopped", "stopped.bin", [&] { state().sync.stop(); }},
      {"a loop that ended after the files were read", "ended.bin",
       [&] {
         state().sync.stop();
         // Present when the command looks, closed when it hands the files over.
         auto gone = tolvarine_core::base::channel<sync_loop::Control>();
         state().sync.set_control(gone.sender);
       }},
  };
  // Clips stored so far over all cases: 0 when the first case checks for nothing sent, 1 when the
  // second does.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    select({{c.file, 26'214'401}});
    // Taken while the loop still runs, to compare with the band after the failed approval.
    const std::string band_before = file_clip_band(state().config, *state().shared)->dump();
    c.stop();
    auto r = approve_file_clip(state().config, state().sync, *state().shared);
    state().sync.set_control(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kSyncStoppedNoSend);
    EXPECT_EQ(r.error().context, "command");
    EXPECT_EQ(file_clip_band(state().config, *state().shared)->dump(), band_before)
        << "the selection is still offered";

    // The loop has already logged this for the earlier judgement, so the wait needs a count above
    // this one, taken before the restart.
    const std::size_t asked = log_.count("needs approval");
    start();
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("needs approval") > asked; },
                                           std::chrono::seconds(60)))
        << "the running loop never judged the selection again";
    EXPECT_EQ(rows().size(), sent) << "nothing was sent while sync was stopped";
    auto approved = approve_file_clip(state().config, state().sync, *state().shared);
    ASSERT_TRUE(approved) << approved.error().message;
    ASSERT_EQ(wait_rows(++sent).size(), sent);
    const auto files = newest_files_clip();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, c.file);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::clip_sync
