/*
 * Runs the received-file code against real temporary folders and compares whole folder listings,
 * hidden entries included, so a leftover temporary file fails a test just as a damaged old file
 * does. Payloads are built with the real encoder, and expected error texts come from the same
 * error type the code under test uses. The first tests save or replace files directly, with forced
 * failures by step number. The last two drive the loop's hook from a settings object and check its
 * answer together with the notifications, the arrivals queue and the log.
 */
#include "files/received_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_payload.hpp"
#include "materialize/safe_names.hpp"
#include "settings/settings_store.hpp"
#include "support/fake_clock.hpp"
#include "support/launcher.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::files {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

// The content type is always application/pdf, whatever the name, since these tests depend only on
// the name and the body. If encoding fails, the expectation records it and an empty payload comes
// back, so the test carries on to its own checks without dereferencing a failed result.
std::vector<std::uint8_t> payload_of(const std::string& name, const std::string& body) {
  auto p = tolvarine_core::format::encode_file_payload(
      name, "application/pdf", {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  EXPECT_TRUE(p) << p.error();
  return p ? *p : std::vector<std::uint8_t>{};
}

// What the user reads for a failure of the system's: "io error: File exists (os error 17)".
std::string system_text(int err) {
  // Built through `Error::io_errno`, so the tests compare error numbers and don't repeat the
  // system's wording.
  return tolvarine_core::Error::io_errno(err).user_message();
}

// Only a view: the string must outlive the use. A temporary as argument is fine within one call,
// as it lives to the end of the full expression.
Payload bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every entry of the folder (hidden ones included) with its content.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // A folder that was never created reads as empty, so callers that must tell the two apart check
  // `fs::exists` themselves.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Subdirectories show up as a marker and are not descended into, so an unexpected one still
    // breaks an exact comparison.
    out[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  return out;
}

TEST(SaveFileToDir, TakesTheSafeNameAndNumbersItWhenTaken) {
  struct Case {
    std::string sent_name;
    std::vector<std::string> existing;
    std::string saved_as;
  };
  // The name is cut to its last component at either kind of separator before the collision check:
  // "..\\..\\windows\\boot.ini" becomes "boot.ini", which is taken, so the number goes before the
  // extension as "boot (1).ini". Without an extension the number goes at the end.
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"../../etc/passwd", {}, "passwd"},
      {"..\\..\\windows\\boot.ini", {"boot.ini"}, "boot (1).ini"},
      {"notes", {"notes"}, "notes (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_name);
    TempDir tmp;
    std::map<std::string, std::string> before;
    // Each old file holds its own name in its content, so an overwritten or swapped file shows up
    // in the comparison.
    for (const auto& name : c.existing) {
      write_file(tmp.path() / name, "old " + name);
      before[name] = "old " + name;
    }
    auto saved = save_file_to_dir(tmp.path(), payload_of(c.sent_name, "new bytes"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, tmp.path() / c.saved_as);
    auto expected = before;
    expected[c.saved_as] = "new bytes";
    // The old files as they were, the new one whole, and nothing hidden left behind.
    EXPECT_EQ(listing(tmp.path()), expected);
  }
}

TEST(SaveFileToDir, CreatesAMissingFolderWithItsParents) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "a" / "b";
  auto saved = save_file_to_dir(folder, payload_of("x.txt", "x"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"x.txt", "x"}}));
}

TEST(SaveFileToDir, RefusesWhatCannotBeSavedBeforeTouchingTheDisk) {
  const std::string broken = "no meta line";
  // The decoder is asked for its own message here, so the last case checks that the save passes
  // that text on unchanged.
  const auto undecodable = tolvarine_core::format::decode_file_payload(bytes_of(broken));
  ASSERT_FALSE(undecodable);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> payload;
    std::string error;
  };
  const std::string unsafe(kUnsafeName);
  const Case cases[] = {
      {"con.txt", payload_of("con.txt", "x"), unsafe},
      {"COM1", payload_of("COM1", "x"), unsafe},
      {"a colon", payload_of("a:b.txt", "x"), unsafe},
      {"a final dot", payload_of("name.", "x"), unsafe},
      {"a leading space", payload_of(" name.txt", "x"), unsafe},
      {"a tab", payload_of("tab\tname", "x"), unsafe},
      {"a path ending in a separator", payload_of("dir/", "x"), unsafe},
      {"a payload without its description", std::vector<std::uint8_t>(broken.begin(), broken.end()),
       undecodable.error().user_message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // Deliberately not created: the save would have to make it, so its absence afterwards shows
    // that the name and payload were checked before the first disk access.
    const fs::path folder = tmp.path() / "received";
    auto saved = save_file_to_dir(folder, c.payload);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().user_message(), c.error);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// What the user reads when a save into `folder` by a user without root's rights fails, or
// "saved". Root writes anywhere, so as root the save runs in a child that became `nobody`.
std::string save_failure_as_an_ordinary_user(const fs::path& folder,
                                             const std::vector<std::uint8_t>& payload) {
  const auto save = [&]() -> std::string {
    auto saved = save_file_to_dir(folder, payload);
    return saved ? "saved" : saved.error().user_message();
  };
  // An ordinary user is already bound by the folder's permissions, so no child is needed.
  if (::geteuid() != 0) return save();
  // The child's memory is separate after the fork, so its result text has to travel back through a
  // pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  auto child = tolvarine_test::Child::fork_run([&] {
    ::close(fds[0]);
    // The order matters: groups and group id have to be changed while the process is still root,
    // because after `setuid` it no longer has the right to. The final check makes sure the save
    // does not run with root's rights, which would ignore the folder's mode.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                         ::setuid(65534) == 0 && ::geteuid() == 65534;
    const std::string told = dropped ? save() : "could not become nobody";
    // The exit code is 0 only when the whole text went into the pipe, so the parent can tell a
    // complete answer from a cut one.
    return ::write(fds[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 1;
  });
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return child.error();
  }
  std::string told;
  char buf[512];
  // Ends when `read` returns 0, which happens only once no process holds the write end. That is
  // why the parent closes its own copy first; otherwise it would wait here forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) {
    told.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Text from a child that exited with another code is marked, so it can't pass for a real save
  // result.
  if (child.wait().code() != 0) return "the child could not tell: " + told;
  return told;
}

TEST(SaveFileToDir, AFolderThatCannotTakeFilesGivesTheSystemErrorAndKeepsNothing) {
  {
    SCOPED_TRACE("the folder's parent is a regular file");
    TempDir tmp;
    write_file(tmp.path() / "plain", "a file, not a folder");
    // "plain" is a regular file, so a folder below it cannot be created and the system answers
    // ENOTDIR.
    auto saved = save_file_to_dir(tmp.path() / "plain" / "inbox", payload_of("x.txt", "x"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().user_message(), system_text(ENOTDIR));
    EXPECT_EQ(listing(tmp.path()),
              (std::map<std::string, std::string>{{"plain", "a file, not a folder"}}));
  }
  {
    SCOPED_TRACE("a read-only folder");
    TempDir tmp;
    const fs::path folder = tmp.path() / "inbox";
    fs::create_directories(folder);
    // Others may pass through the test's own directory, and read the folder but not write it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
    // The owner keeps read and search rights so that the listing below works; write is missing for
    // everybody, which makes creating the temporary file fail with EACCES.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    EXPECT_EQ(save_failure_as_an_ordinary_user(folder, payload_of("x.txt", "x")),
              system_text(EACCES));
    EXPECT_TRUE(listing(folder).empty());
  }
}

TEST(SaveFileToDir, EveryFailedStepLeavesNoTemporaryFile) {
  // Covers all the fault steps of `SaveFaults`. "report.pdf" exists beforehand, so each round also
  // shows that the old file survives, and the new one would have to become "report (1).pdf".
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    TempDir tmp;
    write_file(tmp.path() / "report.pdf", "old");
    auto saved = save_file_to_dir(tmp.path(), payload_of("report.pdf", "new"), SaveFaults{step});
    // Even at step 7, where the new file is complete, the caller gets the error and not the path.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().user_message(), system_text(EIO));
    std::map<std::string, std::string> expected{{"report.pdf", "old"}};
    // Only a failed clean-up comes after the file is in place: it stays, complete.
    if (step == 7) expected["report (1).pdf"] = "new";
    EXPECT_EQ(listing(tmp.path()), expected);
  }
}

TEST(SaveFileToDir, NoFreeNameLeftIsTheSystemsAlreadyExistsError) {
  TempDir tmp;
  // Takes the plain name (n = 0) and each number up to and including the limit, so
  // `kMaxCollisionNumber` + 1 files leave the save nothing to choose.
  for (int n = 0; n <= materialize::kMaxCollisionNumber; ++n) {
    const std::string name = n == 0 ? "x.txt" : "x (" + std::to_string(n) + ").txt";
    // O_EXCL makes a name produced twice fail at once, so the loop really occupies a different
    // name each time.
    const int fd = ::open((tmp.path() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Counts entries without reading them; with this many files that is enough to notice a leftover
  // temporary file.
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
  };
  const auto taken = entries();
  auto saved = save_file_to_dir(tmp.path(), payload_of("x.txt", "new"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().user_message(), system_text(EEXIST));
  EXPECT_EQ(entries(), taken);
}

TEST(SaveFileToDir, WritersOfOneNameEndWithDistinctCompleteFiles) {
  TempDir tmp;
  constexpr int kWriters = 8;
  // Sized before the threads start and never resized; each writer touches only its own slot, so no
  // lock is needed, and the joins come before the first read.
  std::vector<std::optional<fs::path>> got(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto saved =
          save_file_to_dir(tmp.path(), payload_of("same.txt", "from " + std::to_string(i)));
      if (saved) got[static_cast<std::size_t>(i)] = *saved;
    });
  }
  for (auto& t : writers) t.join();
  std::set<fs::path> distinct;
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[static_cast<std::size_t>(i)]);
    // Each writer sent a different body, so a returned path holding another writer's text would
    // show that two saves had shared a name.
    EXPECT_EQ(read_file(*got[static_cast<std::size_t>(i)]), "from " + std::to_string(i));
    distinct.insert(*got[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(listing(tmp.path()).size(), static_cast<std::size_t>(kWriters));  // nothing hidden
}

TEST(ReplaceFile, SwapsInTheWholeNewFileAndNeverWritesIntoTheOldOne) {
  TempDir tmp;
  const fs::path target = tmp.path() / "chosen.pdf";
  write_file(target, "old content");
  // Another name of the old file: writing into the old file in place would show through it.
  fs::create_hard_link(target, tmp.path() / "other name");
  const std::string fresh = "new";
  ASSERT_TRUE(replace_file(target, bytes_of(fresh)));
  // The second name still shows the old content, so the target now refers to a new file and the
  // old one was not written to.
  EXPECT_EQ(listing(tmp.path()), (std::map<std::string, std::string>{
                                     {"chosen.pdf", "new"}, {"other name", "old content"}}));

  // Each of these failures comes before the new file has taken the target's name, so the listing
  // must equal the one after the successful replacement, with no hidden sibling.
  for (int step = 2; step <= 6; ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    auto replaced = replace_file(target, bytes_of("newer"), SaveFaults{step});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(listing(tmp.path()), (std::map<std::string, std::string>{
                                       {"chosen.pdf", "new"}, {"other name", "old content"}}));
  }
}

// Only the content type and the payload vary; name and device id are fixed values that the tests
// do not check.
tolvarine_core::engine::RemoteClip clip_of(const std::string& mime,
                                           const std::vector<std::uint8_t>& payload) {
  tolvarine_core::engine::RemoteClip clip;
  clip.name = "1700000000000-0b0b0b0b.tvr";
  clip.header.device_id = "0b0b0b0b";
  clip.header.content_type = mime;
  clip.payload = tolvarine_core::base::SecretBytes(std::span<const std::uint8_t>(payload));
  return clip;
}

// The loop's hook for each received clip: what is saved, what the user is told, what the
// arrivals queue and the error state say afterwards.
TEST(ReceivedFileSteps, SaveAnnounceAndReportAsTheSettingsSay) {
  const std::string kReady =
      "Tolvarine - file received: report.pdf is ready. Open Tolvarine to "
      "accept it.";
  const auto good = payload_of("report.pdf", "pdf bytes");
  const std::string broken = "no meta line";
  const std::vector<std::uint8_t> bad(broken.begin(), broken.end());
  struct Case {
    std::string what;
    std::string mime;
    std::vector<std::uint8_t> payload;
    bool auto_save;
    bool folder_set;
    bool notifications;
    bool saved;
    std::vector<std::string> notes;
    bool error;
  };
  const std::string file(sync_loop::kMimeFile);
  const std::string files(sync_loop::kMimeFiles);
  // Saving needs automatic saving, a folder and a single-file payload that decodes. With either
  // setting missing, the user is told that the file waits, and no error is set. A payload that
  // does not decode sets the error and still gives a notice, without a name as none can be read.
  // The file set and the text carry the same good payload, so their content type alone makes the
  // hook pass them by.
  const Case cases[] = {
      {"saved",
       file,
       good,
       true,
       true,
       true,
       true,
       {"Tolvarine - file saved: Saved report.pdf"},
       false},
      {"saved quietly", file, good, true, true, false, true, {}, false},
      {"auto-save off", file, good, false, true, true, false, {kReady}, false},
      {"no save folder", file, good, true, false, true, false, {kReady}, false},
      {"a payload that does not decode",
       file,
       bad,
       true,
       true,
       true,
       false,
       {"Tolvarine - file received: a file is ready. Open Tolvarine to accept it."},
       true},
      {"a file set", files, good, true, true, true, false, {}, false},
      {"a text", "text/plain", good, true, true, true, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // No downloads folder to fall back on when no folder is set.
    const settings::AppPaths no_folders;
    tolvarine_test::FakeClock clock;
    tolvarine_test::LogCapture log;
    const fs::path folder = tmp.path() / "inbox";
    settings::AppConfig config;
    config.auto_save_received = c.auto_save;
    config.notifications = c.notifications;
    if (c.folder_set) config.save_dir = folder;
    // The view is built from `config`, so the case's settings have to be filled in before this
    // point.
    auto shared = std::make_shared<sync_loop::Shared>(settings::SettingsView(config));
    std::vector<std::string> notes;
    auto steps = received_file_steps(
        no_folders, shared,
        [&](const std::string& t, const std::string& b) { notes.push_back(t + ": " + b); }, &clock);

    // The hook runs to its end inside this call, so notes, queue and log can be checked right
    // after it.
    const auto answer = steps(clip_of(c.mime, c.payload));
    EXPECT_EQ(notes, c.notes);
    const auto arrivals = shared->arrivals.get();
    if (c.saved) {
      const fs::path path = folder / "report.pdf";
      EXPECT_EQ(answer, path.string());
      EXPECT_EQ(read_file(path), "pdf bytes");
      ASSERT_EQ(arrivals.size(), 1u);
      EXPECT_EQ(arrivals[0], (sync_loop::ArrivalEntry{"report.pdf", path.string()}));
      EXPECT_EQ(log.count("auto-saved received file"), 1u);
    } else {
      EXPECT_FALSE(answer);
      // Holds whether the folder was never made or was left empty; what counts is that no file is
      // in it.
      EXPECT_TRUE(listing(folder).empty());
      EXPECT_TRUE(arrivals.empty());
    }
    EXPECT_EQ(shared->last_error.get().has_value(), c.error);
    // Exactly one log line for a failed save, so the failure is neither swallowed nor reported
    // twice.
    EXPECT_EQ(log.count("error: auto-save file: "), c.error ? 1u : 0u);
  }
}

// The notice names the file the user will find, not the name the sender gave it.
TEST(ReceivedFileSteps, TheNoticeNamesTheFileAsSaved) {
  // The sender's folders are dropped for both separators: "C:\\Users\\bob\\report.pdf" becomes
  // "report.pdf", and as that is taken, file, answer and notice all say "report (1).pdf".
  struct Case {
    std::string what;
    std::string sent_name;
    std::vector<std::string> already_there;
    std::string saved_as;
  } cases[] = {
      {"the name is free", "report.pdf", {}, "report.pdf"},
      {"the name is taken", "report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"two are taken", "report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"the sender's folders", "work/q3/report.pdf", {}, "report.pdf"},
      {"a sender on another system",
       "C:\\Users\\bob\\report.pdf",
       {"report.pdf"},
       "report (1).pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    tolvarine_test::FakeClock clock;
    tolvarine_test::LogCapture log;
    const fs::path folder = tmp.path() / "inbox";
    fs::create_directories(folder);
    for (const auto& n : c.already_there) write_file(folder / n, "older");
    settings::AppConfig config;
    config.auto_save_received = true;
    config.notifications = true;
    config.save_dir = folder;
    auto shared = std::make_shared<sync_loop::Shared>(settings::SettingsView(config));
    std::vector<std::string> notes;
    auto steps = received_file_steps(
        settings::AppPaths{}, shared,
        [&](const std::string& t, const std::string& b) { notes.push_back(t + ": " + b); }, &clock);

    const auto answer =
        steps(clip_of(std::string(sync_loop::kMimeFile), payload_of(c.sent_name, "pdf bytes")));
    EXPECT_EQ(answer, (folder / c.saved_as).string());
    EXPECT_EQ(read_file(folder / c.saved_as), "pdf bytes");
    // Comparing the whole list also proves that a saved file gives one notice, with no second one
    // asking the user to accept it.
    EXPECT_EQ(notes, std::vector<std::string>{"Tolvarine - file saved: Saved " + c.saved_as});
  }
}

}  // namespace
}  // namespace tolvarine_desktop::files
