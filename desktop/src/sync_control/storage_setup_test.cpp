/*
 * Exercises folder detection and the commands that set the sync root, on real files below a
 * temporary home. The fixture writes a starting config, keeps the same value in config_ and builds
 * fresh services from it for each case. Success cases compare the reply, the store's memory and
 * the file read back; refusals check that memory still equals config_ and the file still equals
 * the remembered bytes. A test that changes the saved config therefore has to bring config_ and
 * the remembered file up to date before it checks a refusal.
 */
#include "sync_control/storage_setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/strict_json.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/config.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_control/storage_rules.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::WriteFaults;
using tolvarine_test::read_file;
using tolvarine_test::TempHome;
using tolvarine_test::write_file;

// --- cloud folders -----------------------------------------------------------------------------

TEST(DetectCloudFolders, FindsTheKnownFoldersThenTheCloudStorageProviders) {
  // One home directory to build and the exact list expected from it, order included.
  struct Layout {
    const char* name;
    std::function<void(const fs::path& home)> make;
    std::vector<std::pair<std::string, std::string>> want;  // name, path below home
  };
  const std::vector<Layout> layouts = {
      {"nothing", [](const fs::path&) {}, {}},
      {"Dropbox and a Google account",
       [](const fs::path& h) {
         fs::create_directories(h / "Dropbox");
         fs::create_directories(h / "Library/CloudStorage/GoogleDrive-someone");
       },
       {{"Dropbox", "Dropbox"}, {"GoogleDrive", "Library/CloudStorage/GoogleDrive-someone"}}},
      {"a plain file named Dropbox", [](const fs::path& h) { write_file(h / "Dropbox", "x"); }, {}},
      {"every known folder, in the table's order",
       [](const fs::path& h) {
         // Created in the reverse of the table's order, so the expected order can't come from the
         // order of creation.
         for (const char* d : {"Nextcloud", "OneDrive", "Google Drive", "Dropbox",
                               "Library/Mobile Documents/com~apple~CloudDocs"}) {
           fs::create_directories(h / d);
         }
       },
       {{"iCloud Drive", "Library/Mobile Documents/com~apple~CloudDocs"},
        {"Dropbox", "Dropbox"},
        {"Google Drive", "Google Drive"},
        {"OneDrive", "OneDrive"},
        {"Nextcloud", "Nextcloud"}}},
      {"links are followed, dangling ones are no folder",
       [](const fs::path& h) {
         fs::create_directories(h / "elsewhere");
         fs::create_directory_symlink(h / "elsewhere", h / "OneDrive");
         // The target is never made, so the link exists but leads to no directory and must be left
         // out.
         fs::create_directory_symlink(h / "missing", h / "Nextcloud");
       },
       {{"OneDrive", "OneDrive"}}},
      {"provider entries: files skipped, the name cut at the first dash",
       [](const fs::path& h) {
         fs::create_directories(h / "Library/CloudStorage/OneDrive-Personal-Work");
         // The name has a provider's form, but a plain file must not be listed as "Box".
         write_file(h / "Library/CloudStorage/Box-ann", "x");
       },
       {{"OneDrive", "Library/CloudStorage/OneDrive-Personal-Work"}}},
      {"a provider without a dash",
       [](const fs::path& h) { fs::create_directories(h / "Library/CloudStorage/pCloud"); },
       {{"pCloud", "Library/CloudStorage/pCloud"}}},
      {"CloudStorage is a file",
       [](const fs::path& h) {
         fs::create_directories(h / "Library");
         // Opening a directory iterator on a plain file fails; detection must then end with an
         // empty list, not an error.
         write_file(h / "Library/CloudStorage", "x");
       },
       {}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // A new home for each layout keeps the folders of one case out of the next.
    TempHome home;
    layout.make(home.home());
    std::vector<CloudFolder> want;
    for (const auto& [name, below] : layout.want) {
      // Expected paths are stored relative to the home, whose location is known only now.
      want.push_back({name, (home.home() / below).string()});
    }
    EXPECT_EQ(detect_cloud_folders(settings::AppPaths::below_home(home.home())), want);
  }
}

TEST(DetectCloudFolders, NoHomeNoFolders) {
  // Default-made paths have no home, so detection returns before it looks at the disk.
  EXPECT_TRUE(detect_cloud_folders(settings::AppPaths{}).empty());
}

TEST(DetectCloudFolders, SentAsNameThenPath) {
  const CloudFolder f{"Dropbox", "/home/ann/Dropbox"};
  // Comparing the dumped text, not the parsed object, also pins the order of the keys.
  EXPECT_EQ(f.to_json().dump(), R"({"name":"Dropbox","path":"/home/ann/Dropbox"})");
}

// --- choosing the sync root --------------------------------------------------------------------

class StorageSetup : public ::testing::Test {
 protected:
  // Leaves the same config in the file and in config_, with a root, method and time that differ
  // from the defaults the commands might otherwise seem to have set. The data directory is made as
  // well, so that cases can link to it and resolve it.
  void SetUp() override {
    auto config = settings::testing::load_or_create();
    ASSERT_TRUE(config) << config.error();
    config->sync_mode = settings::SyncMethod::Folder;
    // A recognisable time: the success cases expect 1234 afterwards, which shows that picking a
    // folder leaves the method's time alone.
    config->sync_mode_ts = 1234;
    config->sync_root = home_.home() / "old root";
    ASSERT_TRUE(settings::testing::save(*config));
    config_ = std::move(*config);
    config_file_ = *settings::app_dir(paths_) / settings::kConfigFileName;
    data_ = *settings::data_dir(paths_);
    fs::create_directories(data_);
  }

  // What these commands take: the folders, the settings over this home's file, the sync
  // service (stopped unless a case gives it a control sender).
  struct Services {
    Services(const settings::AppConfig& initial, WriteFaults faults)
        : config(paths, initial, faults) {}
    // Declared before the store because members are initialised in this order and the store's
    // constructor uses the paths. They are read from the environment at construction, so a test
    // can change the variables first and then call state().
    const settings::AppPaths paths = settings::AppPaths::from_environment();
    settings::SettingsStore config;
    app::SyncService sync;
  };
  std::unique_ptr<Services> state(WriteFaults faults = {}) {
    // The store's memory starts as a copy of config_, so config_ has to match the file whenever
    // this is called.
    return std::make_unique<Services>(config_, faults);
  }

  settings::AppConfig on_disk() {
    // Reads the file anew rather than asking a store, which shows what was really saved.
    auto loaded = settings::testing::load_or_create();
    // A fatal assertion can't be used in a function that returns a value, so a failed load is
    // recorded and a default config is returned.
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : settings::AppConfig{};
  }

  // A refusal as bare text that left memory and file alone.
  template <class R>
  void expect_refused(const R& result, const Services& s, std::string_view message,
                      std::string_view context = "command") {
    // Stops the helper before error() is read from a result that succeeded.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().context, context);
    EXPECT_EQ(s.config.copy(), config_);
    // Holds only if remember_file ran after the last intended change; without that call the
    // remembered text is empty.
    EXPECT_EQ(read_file(config_file_), file_before_);
  }

  void remember_file() { file_before_ = read_file(config_file_); }

  // Must stay ahead of paths_, whose initialiser asks it for the home directory.
  TempHome home_;
  const settings::AppPaths paths_ = settings::AppPaths::below_home(home_.home());
  settings::AppConfig config_;
  fs::path config_file_;
  fs::path data_;
  std::string file_before_;
};

TEST_F(StorageSetup, TheSyncRootGoesIntoTheChosenFolderUnlessItHoldsAVault) {
  // Each row builds a folder and says whether that folder is to be the root itself or its
  // "Tolvarine" is.
  struct Row {
    const char* name;
    std::function<fs::path(const fs::path& home)> make;  // the chosen folder
    bool root_is_folder;
  };
  const std::vector<Row> rows = {
      {"empty folder",
       [](const fs::path& h) {
         fs::create_directories(h / "Empty");
         return h / "Empty";
       },
       false},
      {"folder holding vault.json",
       [](const fs::path& h) {
         fs::create_directories(h / "Joined");
         write_file(h / "Joined/vault.json", "{}");
         return h / "Joined";
       },
       true},
      {"vault.json is a directory",
       [](const fs::path& h) {
         // A directory of that name is an entry too, so the chosen folder is still taken as the
         // root.
         fs::create_directories(h / "Odd/vault.json");
         return h / "Odd";
       },
       true},
      {"vault.json is empty",
       [](const fs::path& h) {
         fs::create_directories(h / "Half synced");
         // An empty file may be a vault that is still being downloaded; choosing the folder must
         // not move the root one level down.
         write_file(h / "Half synced/vault.json", "");
         return h / "Half synced";
       },
       true},
      {"folder not there (nothing is made)", [](const fs::path& h) { return h / "Not yet"; },
       false},
      // The root lands beside the private directory, not in it.
      {"parent of the private data", [](const fs::path& h) { return h / ".local/share"; }, false},
      {"the home directory", [](const fs::path& h) { return h; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path chosen = row.make(home_.home());
    const fs::path want = row.root_is_folder ? chosen : chosen / "Tolvarine";
    auto s = state();
    auto reply = set_sync_folder(s->paths, s->config, chosen.string());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, want.string());
    // Memory and file are put through the same checks, so a change that reached only one of them
    // fails.
    for (const auto& config : {s->config.copy(), on_disk()}) {
      EXPECT_EQ(config.sync_root, want);
      EXPECT_EQ(config.sync_mode, settings::SyncMethod::Folder);
      EXPECT_EQ(config.sync_mode_ts, 1234u);
    }
    // The command records the path but does not make the folder, also where that path is the new
    // root.
    EXPECT_FALSE(fs::exists(chosen / "Tolvarine"));
    // The file now holds this root; the next row's store must start from the same config.
    config_.sync_root = want;
  }
}

// A device left on another method (a fresh one is on the local network) that picks a shared
// folder, by path or through the picker, syncs through that folder from then on: the method
// the status reports is the folder. The method's time is the switch's, not this pick's.
TEST_F(StorageSetup, PickingASharedFolderMakesItTheMethod) {
  const fs::path drive = home_.home() / "Dropbox";
  fs::create_directories(drive);
  using Pick = std::function<bool(Services&)>;
  // Each pick returns whether it worked, so the caller can stop the row before it checks a config
  // that was never changed.
  const Pick by_path = [&](Services& s) {
    auto reply = set_sync_folder(s.paths, s.config, drive.string());
    EXPECT_TRUE(reply) << reply.error().message;
    return bool(reply);
  };
  const Pick by_picker = [&](Services& s) {
    auto reply = choose_folder(s.paths, s.config,
                               [&]() -> Result<std::optional<fs::path>> { return drive; });
    EXPECT_TRUE(reply) << reply.error().message;
    // Success alone is not enough: a cancelled pick also succeeds, but carries no root.
    return reply && *reply;
  };
  struct Row {
    const char* name;
    // The method's key, turned into a setting by from_key; the empty string stands for a file
    // without a method.
    std::string mode_before;
    Pick pick;
  };
  const std::vector<Row> rows = {
      {"fresh device, by path", "lan_only", by_path},
      {"fresh device, through the picker", "lan_only", by_picker},
      {"a WebDAV setup, by path", "webdav", by_path},
      {"an old file without a method, through the picker", "", by_picker},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config_.sync_mode = settings::SyncModeSetting::from_key(row.mode_before);
    // Starts in the app-managed folder, so each row must replace the root as well as the method.
    config_.sync_root = data_ / "localsync";
    // Saved before state() is called, so that the file and the new store begin alike.
    ASSERT_TRUE(settings::testing::save(config_));
    auto s = state();
    ASSERT_TRUE(row.pick(*s));
    for (const auto& config : {s->config.copy(), on_disk()}) {
      EXPECT_EQ(config.sync_mode, settings::SyncMethod::Folder);
      // The drive folder holds no vault.json, so the root is expected one level below it.
      EXPECT_EQ(config.sync_root, drive / "Tolvarine");
      EXPECT_EQ(config.sync_mode_ts, 1234u);
    }
  }
}

TEST_F(StorageSetup, SyncFolderRefusals) {
  // As written, this path lies outside the private data; only the comparison after resolving links
  // finds the overlap.
  fs::create_directory_symlink(data_, home_.home() / "link-to-data");
  write_file(home_.home() / ".local/share/vault.json", "{}");
  struct Row {
    std::string path;
    std::string_view message;
  };
  // The row with a leading space shows that input is not trimmed: the path then starts with a
  // space instead of a separator and counts as relative. The rows below the data directory include
  // one whose folders need not exist, since overlap is decided from the path.
  const std::vector<Row> rows = {
      // Resolved against whichever directory the app was started from.
      {"relative/folder", kNeedAbsolute},
      {"", kNeedAbsolute},
      {" " + home_.home().string(), kNeedAbsolute},
      {data_.string(), kReservedLocation},
      {(data_ / "localsync").string(), kReservedLocation},
      {(data_ / "logs/deeper").string(), kReservedLocation},
      {(home_.home() / "link-to-data").string(), kReservedLocation},
      // Holds a vault file, so it would itself be the root and contain the private data.
      {(home_.home() / ".local/share").string(), kReservedLocation},
  };
  // Taken once for all rows, because no refusal may change the file.
  remember_file();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto s = state();
    expect_refused(set_sync_folder(s->paths, s->config, row.path), *s, row.message);
  }

  // Both variables have to go for the data directory to be unknown. This comes last because the
  // rows above need the real one.
  home_.set_env("XDG_DATA_HOME", std::nullopt);
  home_.set_env("HOME", std::nullopt);
  // Built after the variables are cleared, so these services get paths without a data directory.
  auto s = state();
  // An absolute path passes the first check, so the refusal must come from the missing data
  // directory.
  expect_refused(set_sync_folder(s->paths, s->config, "/srv/share"), *s, kNoLocalDataDir);
}

TEST_F(StorageSetup, AFailedSaveChangesNothing) {
  remember_file();
  // Tries the failure at each step from 1 to kAtomicWriteSteps - 1, so the promise is checked
  // wherever the write breaks off.
  for (int k = 1; k < tolvarine_core::base::kAtomicWriteSteps; ++k) {
    SCOPED_TRACE(k);
    // Both commands below share this store, so the second one starts from whatever the first
    // failed save left in memory.
    auto s = state(WriteFaults{k});
    auto reply = set_sync_folder(s->paths, s->config, (home_.home() / "Drive").string());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().context, "command");
    EXPECT_FALSE(reply.error().message.empty());
    EXPECT_EQ(s->config.copy(), config_);
    EXPECT_EQ(read_file(config_file_), file_before_);

    auto lan = set_setup_lan_root(s->paths, s->config, s->sync, home_.home() / "Local");
    ASSERT_FALSE(lan);
    // This command reports a failed save under its own name, while set_sync_folder above uses
    // "command".
    EXPECT_EQ(lan.error().context, "set_setup_lan_root");
    EXPECT_EQ(s->config.copy(), config_);
    EXPECT_EQ(read_file(config_file_), file_before_);
  }
}

TEST_F(StorageSetup, ChooseFolderThroughThePicker) {
  fs::create_directories(home_.home() / "Drive");
  write_file(home_.home() / "Drive/vault.json", "{}");
  using Picked = Result<std::optional<fs::path>>;
  // Wraps a fixed answer in a picker: a stored error is returned as a new failure, a stored value
  // as a copy.
  auto picks = [](Picked answer) {
    return FolderPicker([answer = std::move(answer)]() -> Picked {
      if (!answer) return tolvarine_core::fail(answer.error());
      return *answer;
    });
  };

  {
    auto s = state();
    auto reply =
        choose_folder(s->paths, s->config, picks(std::optional<fs::path>(home_.home() / "Drive")));
    ASSERT_TRUE(reply) << reply.error().message;
    // The folder holds a vault.json, so it is the root itself and no "Tolvarine" is added.
    EXPECT_EQ(*reply, (home_.home() / "Drive").string());
    EXPECT_EQ(on_disk().sync_root, home_.home() / "Drive");
    // The pick was saved, so the cases below must compare against the new config, not the one from
    // SetUp.
    config_ = s->config.copy();
  }
  // Has to follow the successful pick; bytes taken earlier would still hold the old root.
  remember_file();
  {
    auto s = state();
    auto cancelled = choose_folder(s->paths, s->config, picks(std::optional<fs::path>()));
    ASSERT_TRUE(cancelled);
    // The reply is a success whose value is empty, which tells a cancelled pick apart from a
    // failed one.
    EXPECT_EQ(*cancelled, std::nullopt);
    EXPECT_EQ(s->config.copy(), config_);
  }
  struct Row {
    const char* name;
    FolderPicker picker;
    // Shows which step refused: "choose_folder" for the picker and its answer, "command" for an
    // error passed on from persist_sync_folder.
    std::string_view context;
    ErrorKind kind;
  };
  // "Drive" is refused as relative even though a folder of that name exists in the home. The
  // default-made FolderPicker is empty, and calling it would throw, so the command has to test for
  // it first.
  const std::vector<Row> rows = {
      {"picker failed", picks(tolvarine_core::fail(Error(Case::Platform, "no display"))),
       "choose_folder", ErrorKind::Internal},
      {"not a local path", picks(std::optional<fs::path>("Drive")), "choose_folder",
       ErrorKind::Internal},
      {"picker threw", FolderPicker([]() -> Picked { throw std::runtime_error("gone"); }),
       "choose_folder", ErrorKind::Internal},
      {"no picker", FolderPicker(), "choose_folder", ErrorKind::Internal},
      {"reserved location", picks(std::optional<fs::path>(data_)), "command", ErrorKind::Internal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = state();
    auto reply = choose_folder(s->paths, s->config, row.picker);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().context, row.context);
    EXPECT_EQ(reply.error().kind, row.kind);
    EXPECT_FALSE(reply.error().message.empty());
    EXPECT_EQ(s->config.copy(), config_);
    EXPECT_EQ(read_file(config_file_), file_before_);
  }
}

// --- local-network storage ---------------------------------------------------------------------

TEST_F(StorageSetup, TheDefaultLanFolderIsMadePrivate) {
  auto path = default_lan_storage_path(paths_);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, (data_ / "localsync").string());
  // Only the owner may read, write or enter the folder; the command has created it by now, or
  // there would be no mode to read.
  EXPECT_EQ(tolvarine_test::mode_bits(*path), 0700u);

  // Default-made paths give no data directory to put the folder in, so the command must fail with
  // its own sentence.
  auto none = default_lan_storage_path(settings::AppPaths{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoAppDataFolder);
  EXPECT_EQ(none.error().context, "command");
}

TEST_F(StorageSetup, ACustomLanFolderDuringSetup) {
  const fs::path custom = home_.home() / "Shared clips";
  auto s = state();
  auto set = set_setup_lan_root(s->paths, s->config, s->sync, custom);
  ASSERT_TRUE(set) << set.error().message;
  for (const auto& config : {s->config.copy(), on_disk()}) {
    EXPECT_EQ(config.sync_root, custom);  // the path itself: no "Tolvarine" below it
    EXPECT_EQ(config.sync_mode, settings::SyncMethod::LanOnly);
    EXPECT_EQ(config.sync_mode_ts, 1234u);
  }
  // The folder is only recorded; this command does not create it.
  EXPECT_FALSE(fs::exists(custom));
}

TEST_F(StorageSetup, LanFolderRefusals) {
  struct Row {
    const char* name;
    fs::path path;
    bool running;
    std::string_view message;
  };
  // The relative path appears with sync running and with it stopped: the first must give the setup
  // sentence, which pins the order of the two checks.
  const std::vector<Row> rows = {
      {"sync runs", home_.home() / "Shared", true, kOnlyDuringSetup},
      {"sync runs, relative path", "Shared", true, kOnlyDuringSetup},
      {"relative path", "Shared", false, kNeedAbsolute},
      {"empty path", "", false, kNeedAbsolute},
      {"the private data", data_, false, kReservedLocation},
      {"inside the private data", data_ / "localsync", false, kReservedLocation},
      // Accepted as a shared folder (its "Tolvarine" lies beside), but here the path is the root.
      {"parent of the private data", home_.home() / ".local/share", false, kReservedLocation},
      {"the home directory", home_.home(), false, kReservedLocation},
  };
  remember_file();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the services, so it is destroyed after them and the channel outlives the
    // sender handed to the sync service.
    auto control = tolvarine_core::base::channel<sync_loop::Control>();
    auto s = state();
    // Holding a control sender is what makes the service count as running; no real sync loop is
    // started.
    if (row.running) s->sync.set_control(control.sender);
    expect_refused(set_setup_lan_root(s->paths, s->config, s->sync, row.path), *s, row.message);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
