// Resetting a device for real: its own HOME, a shared folder whose vault lists it and a phone,
// its secrets in gnome-keyring on a private D-Bus session, a running engine. What the devices
// that stay see, what the keychain and the local data hold afterwards, and every way the reset
// refuses or stops with what it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "jobs/commands.hpp"
#include "keys/medium.hpp"
#include "preferences/reset_device.hpp"
#include "preferences/settings_itest_support.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/failing_random.hpp"
#include "support/history_fixture.hpp"
#include "support/run.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "transfers/service.hpp"
#include "usage/usage_itest_support.hpp"

namespace tolvarine_desktop::preferences {
namespace {

using namespace testing;
using keys::testing::identity_of;
using keys::testing::lists;
using keys::testing::read_vault_file;
using keys::testing::vault_of;
using keys::testing::write_vault_file;
using tolvarine_core::base::SecretBytes;
using tolvarine_core::base::WriteFaults;
using tolvarine_core::vault::DeviceKeypair;
namespace log = tolvarine_core::base::log;

// The dialog as the user answers it, with what it was asked.
struct Dialog {
  // OK unless a test sets something else, so a test that does not care about the question gets
  // past it.
  tolvarine_core::Result<bool> answer = true;
  // Counts the questions; 0 shows that a refusal came before the user was bothered.
  int asked = 0;
  std::string title;
  std::string text;
  // The returned function writes into this object through the captured pointer, so the Dialog must
  // outlive it. An error set as the answer is passed on as a dialog that failed.
  ConfirmReset port() {
    return [this](std::string_view t, std::string_view body) -> tolvarine_core::Result<bool> {
      ++asked;
      title = t;
      text = body;
      if (!answer) return tolvarine_core::fail(answer.error());
      return *answer;
    };
  }
};

// The folders of the test's home, as the application reads them.
settings::AppPaths home_paths() {
  return settings::AppPaths::from_environment();
}

fs::path data_dir() {
  auto dir = settings::data_dir(home_paths());
  // An EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. Without a
  // directory the caller gets an empty path and the test is already marked as failed.
  EXPECT_TRUE(dir);
  return dir ? *dir : fs::path();
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing directory gives an empty list and no exception. The order of a
  // directory_iterator is unspecified, hence the sort before tests compare the names.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A transfer that never looks at its cancel flag, or one that stops soon after it is set.
class Transfer {
 public:
  // Enlists "t-1" in the table of cancel flags, as a running transfer would. An obeying one gets a
  // thread that takes it out of the table again; the other stays enlisted, so a reset that waits
  // for an empty table has to time out.
  Transfer(app::AppState& state, bool obeys) : state_(state) {
    flag_ = state.transfers().cancels().enlist("t-1");
    if (obeys) {
      thread_ = std::thread([this] {
        while (!flag_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Keeps the entry in the table for a while after the cancel, so that the reset really has
        // to wait and does not find the table empty at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state_.transfers().cancels().remove("t-1");
      });
    }
  }
  ~Transfer() {
    // The thread ends only after the cancel flag is set. An obeying transfer must therefore be
    // cancelled before it goes out of scope, or this join never returns.
    if (thread_.joinable()) thread_.join();
  }
  bool cancelled() const { return flag_->load(); }

 private:
  app::AppState& state_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// --- the device of a real vault, in the keyring ---

class ResetDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the identity the application itself keeps in the keyring, in place of the fixed one
    // the member starts with. The vault then lists the very device that will be reset.
    me_ = d_.state().keys.identity().vault_device_keypair().value();
    write_vault_file(root_.path(), vault_of(d_.key(), {&me_, &phone_}, true));
    // One item for the secrets the reset has to delete, the "-hw" names included. The reset does
    // not spell those out, so an empty search afterwards shows that they are gone as well.
    for (const char* account :
         {"vault-passphrase", "vault-passphrase-hw", "webdav-password", "filesend-device-key",
          "filesend-device-token", "diagnostics-probe", "vault-key-hw"}) {
      ASSERT_TRUE(d_.keychain().save(account, "secret of " + std::string(account)));
    }
    // An error and a plain false both fail here: the tests need an engine that really runs, to see
    // it stopped.
    ASSERT_TRUE(d_.state().sync.start(sync_control::sync_inputs(d_.state())).value_or(false));
    // Tells whether the wipe happened: the file is still readable after a refusal and gone after a
    // reset.
    tolvarine_test::write_file(data_dir() / "marker.txt", "local state");
  }
  // Runs before the members are destroyed, so the engine is stopped while its folders still exist.
  void TearDown() override { d_.state().sync.stop(); }

  std::string service() { return d_.faulty_keychain().real().service(); }
  // What Debian's secret-tool finds of this device's items.
  std::string items_found() {
    const auto run =
        tolvarine_test::run_program({"secret-tool", "search", "--all", "service", service()});
    // Both streams are joined, so an item reported on either one counts and "" means that nothing
    // was found.
    return run.out + run.err;
  }

  // The order matters: the home and the shared folder are made before the device that uses them,
  // and destroyed after it.
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  sync_control::itest::Device d_{root_.path()};
  DeviceKeypair me_ = identity_of(1);
  const DeviceKeypair phone_ = identity_of(2);
};

// The whole way through with a yes from the user: first state of every kind is planted, then the
// report, the dialog, the vault, the keychain, the files, the settings and the memory are checked
// one after the other.
TEST_F(ResetDevice, LeavesTheVaultAndKeychainAndStartsAFreshInstallation) {
  // The log lives in the data directory, as in the application.
  settings::init_log(home_paths());
  const settings::AppConfig before = d_.state().config.copy();
  // Sets fields that a new record does not have. Without them the comparison with a fresh record
  // at the end could not show that nothing is carried over.
  ASSERT_TRUE(d_.state().config.commit([](settings::AppConfig& c) -> Result<void> {
    c.device_identity_created_at = 1700000000000;
    c.pending_selfheal = settings::SelfHealRecord{5, "identity", "Repaired."};
    c.trusted_devices.push_back({"peer-1", "Desk"});
    return {};
  }));
  ASSERT_NE(items_found().find("vault-key"), std::string::npos) << "the oracle sees the items";
  // A search row and a cached clip text stand for decrypted content in memory; both counts must be
  // 0 after the reset.
  d_.state().history.note_search_row(7, "clip-7", "text/plain");
  ASSERT_TRUE(
      d_.state().history.search_cache().insert("clip-7", SecretBytes(std::string_view("old text")),
                                               d_.state().history.search_cache().removals()));
  // Stops about 300 ms after its cancel, well within the default wait of 10 s, so the reset has to
  // wait and then goes on.
  Transfer finishing(d_.state(), true);
  Dialog dialog;

  auto report = reset_this_device(d_.state(), dialog.port());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(finishing.cancelled());

  EXPECT_EQ(report->to_json(), (tolvarine_core::base::Json{{"sync_root", root_.path().string()},
                                                           {"left_vault", true},
                                                           {"was_connected_to_mesh", true},
                                                           {"managed_local_clips_deleted", false},
                                                           {"local_wipe_complete", true}}));
  EXPECT_EQ(dialog.title, "Reset this device?");
  EXPECT_EQ(dialog.text, reset_native_confirmation(true, false));

  // The phone stays, this device is gone from the vault.
  const auto vault = read_vault_file(root_.path());
  EXPECT_FALSE(lists(vault, me_));
  EXPECT_TRUE(lists(vault, phone_));
  // Empty output means that no item of this device's service is left, whatever its account name.
  EXPECT_EQ(items_found(), "");

  // Nothing of the old installation is left locally but the log that goes on, beside the new
  // installation's usage store and the empty jobs database of its folder-sync scheduler.
  log::log("a line after the reset");
  // An exact list: "marker.txt" or any other file that outlived the wipe would show up here as an
  // extra name.
  EXPECT_EQ(entries_of(data_dir()), (std::vector<std::string>{"jobs.db", "logs", "usage.db"}));
  EXPECT_NE(settings::read_log_tail(home_paths(), 1 << 20).find("a line after the reset"),
            std::string::npos);
  EXPECT_NE(settings::read_log_tail(home_paths(), 1 << 20)
                .find("this device reset: local state cleared, config rebuilt fresh"),
            std::string::npos);

  const settings::AppConfig now = d_.state().config.copy();
  // Parsed from the file and not taken from memory, so the next checks cover both the save and its
  // agreement with the running settings.
  auto file = settings::parse_app_config(
      tolvarine_test::read_file(*settings::app_dir(home_paths()) / settings::kConfigFileName));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, now);
  EXPECT_NE(file->device_id, before.device_id);
  EXPECT_EQ(file->telemetry_id, before.telemetry_id);
  // Builds the expected record from another fresh one. The new device id is random and has to be
  // copied from the file; the telemetry id is the one value that must come from the old record.
  settings::AppConfig expected = *settings::testing::fresh_config();
  expected.device_id = file->device_id;
  expected.telemetry_id = before.telemetry_id;
  EXPECT_EQ(*file, expected) << "no field carried over, the identity time and notice included";

  EXPECT_EQ(d_.state().sync.engine(), nullptr) << "no storage is configured to sync with";
  EXPECT_EQ(d_.state().history.search_row_count(), 0u);
  EXPECT_EQ(d_.state().history.search_cache().used_bytes(), 0u);
  EXPECT_TRUE(d_.state().transfers().cancels().empty());
  // Takes the process-wide log off this home, which is removed with the fixture.
  log::init(std::nullopt);
}

// The old file is closed before the folder goes: otherwise the counts after the reset would
// land in a deleted file, under the old id.
TEST_F(ResetDevice, UsageStartsOverInAFreshPrivateFileUnderTheNewId) {
  // The path stays the same across the reset while the file behind it is replaced, so the rows
  // read at the end come from the new file.
  const fs::path file = *usage::usage_db(home_paths());
  usage::Recorder& recorder = *d_.state().usage;
  recorder.store().set(usage::open_for_startup(file));
  const std::string old_id = d_.state().config.copy().device_id;
  EXPECT_EQ(recorder.device_id(), old_id);
  // The row that must vanish. If the old file or the old id lived on, the final count would be 2
  // or the row would carry the wrong id.
  recorder.record("clipboard", "folder", "out", 10);

  Dialog dialog;
  auto report = reset_this_device(d_.state(), dialog.port());
  ASSERT_TRUE(report) << report.error().message;
  const std::string new_id = d_.state().config.copy().device_id;
  ASSERT_NE(new_id, old_id);
  EXPECT_EQ(recorder.device_id(), new_id);

  recorder.record("clipboard", "folder", "in", 5);
  const auto rows = usage::testing::stored_rows(file);
  // Only the "in" event recorded after the reset is there; the "out" event of 10 went with the old
  // file.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, new_id);
  EXPECT_EQ(rows[0].direction, "in");
  // Mode 0600: readable and writable by the owner alone, for the file made by the reset too.
  EXPECT_EQ(tolvarine_test::mode_of(file), 0600u);
}

// The commands hold "history.db" open: closed before the folder goes, so that what they write
// after the reset lands in the new file.
TEST_F(ResetDevice, TheHeldHistoryIsClosedAndWritesGoToTheNewFile) {
  const fs::path db = *history::history_db_path(home_paths());
  {
    // The inner scope gives back what store() returned, but the state keeps the database open. The
    // handle count after it proves that, as otherwise the test would have nothing to close.
    auto held = d_.state().history.store(db);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE((*held)->insert_flagged({"old", 1, "x"}));
  }
  ASSERT_GE(tolvarine_test::handles_on(db).open, 1);

  Dialog dialog;
  auto report = reset_this_device(d_.state(), dialog.port());
  ASSERT_TRUE(report) << report.error().message;
  // Counts handles on a file that has been unlinked. One left over would mean that writes still go
  // into the removed database.
  EXPECT_EQ(tolvarine_test::handles_on(db).deleted, 0) << "the old history is still held";

  {
    auto held = d_.state().history.store(db);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE((*held)->insert_flagged({"new", 2, "y"}));
  }
  history::LocalOnlyRegistry registry;
  // Read through a separate store opened on the path, so the row is known to be in the file now on
  // disk and not only behind a handle held by the state.
  auto fresh = history::HistoryStore::open(db, registry);
  ASSERT_TRUE(fresh) << fresh.error();
  auto rows = fresh->load_meta(10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "new");
}

// The scheduler holds "jobs.db" open: stopped before the folder goes, started on a new file.
TEST_F(ResetDevice, FolderSyncStopsForTheWipeAndStartsAgainWithNoJobs) {
  app::AppState& state = d_.state();
  ASSERT_TRUE(
      jobs::start_jobs_scheduler(state.jobs, state.paths(), state.clock(), state.usage, {}));
  jobs::JobSpec job;
  job.config.name = "usb";
  job.config.source = root_.path();
  job.config.destination = home_.home();
  job.trigger = "manual";
  // The stored job makes the empty list after the reset meaningful: the list held one entry
  // before.
  ASSERT_TRUE(jobs::sync_job_upsert(home_paths(), job));
  ASSERT_EQ(jobs::sync_jobs_list(home_paths())->size(), 1u);

  Dialog dialog;
  auto report = reset_this_device(d_.state(), dialog.port());
  ASSERT_TRUE(report) << report.error().message;
  // The reset starts the scheduler by itself as its last step; the test does not start it again.
  EXPECT_TRUE(d_.state().jobs.running());
  EXPECT_TRUE(jobs::sync_jobs_list(home_paths())->empty());
  EXPECT_TRUE(jobs::sync_job_run(state.jobs, "usb"));
  EXPECT_EQ(tolvarine_test::mode_of(data_dir() / "jobs.db"), 0600u);
  state.jobs.stop();
}

// A transfer that stays in the table makes the reset give up after the user has agreed but before
// anything is erased. The vault, the keychain and the local data must be as before, with sync
// running again.
TEST_F(ResetDevice, ATransferThatIgnoresItsCancelStopsTheResetWithSyncRunningAgain) {
  const std::string vault_before = tolvarine_test::read_file(root_.path() / "vault.json");
  const auto running_before = d_.state().sync.engine();
  Transfer stuck(d_.state(), false);
  Dialog dialog;
  // The wait is shortened: what matters is that the reset gives up after it, never before.
  const QuiesceTiming timing{std::chrono::milliseconds(300)};
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = reset_this_device(d_.state(), dialog.port(), timing);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTransferDidNotStop);
  EXPECT_EQ(refused.error().context, "command");
  // The lower bound shows that the full 300 ms were granted; there is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(waited, timing.wait);
  EXPECT_TRUE(stuck.cancelled());

  ASSERT_NE(d_.state().sync.engine(), nullptr);
  // A different engine shows that the old one was stopped first and that the abort started a new
  // one.
  EXPECT_NE(d_.state().sync.engine(), running_before) << "stopped, then started again";
  EXPECT_EQ(tolvarine_test::read_file(root_.path() / "vault.json"), vault_before);
  EXPECT_NE(items_found().find("vault-key"), std::string::npos);
  EXPECT_EQ(tolvarine_test::read_file(data_dir() / "marker.txt"), "local state");
}

// Given an hour, the wait for transfers still ends as the last one leaves the table.
TEST_F(ResetDevice, TheWaitForTransfersEndsAsTheLastOneLeaves) {
  Transfer finishing(d_.state(), true);
  // Calls the step alone. The transfer leaves after about 300 ms; a wait that ran its full length
  // would hold the test for the hour.
  EXPECT_TRUE(quiesce_filesend_for_reset(d_.state(), {std::chrono::hours(1)}));
  EXPECT_TRUE(finishing.cancelled());
  EXPECT_TRUE(d_.state().transfers().cancels().empty());
}

// Both ways of not getting a yes must leave the vault, the settings file, the keychain and the
// local data alone, and the engine running.
TEST_F(ResetDevice, CancelOrAFailedDialogChangesNothing) {
  const std::string vault_before = tolvarine_test::read_file(root_.path() / "vault.json");
  const std::string config_before =
      tolvarine_test::read_file(*settings::app_dir(home_paths()) / settings::kConfigFileName);
  const std::string items_before = items_found();
  const struct {
    const char* what;
    tolvarine_core::Result<bool> answer;
    std::string message;
    std::string context;
  } cases[] = {
      {"cancel", false, std::string(kResetCancelled), "command"},
      {"the dialog fails", tolvarine_core::fail(tolvarine_core::Error::message("no display")),
       "no display", "reset_this_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dialog dialog;
    dialog.answer = c.answer ? tolvarine_core::Result<bool>(*c.answer)
                             : tolvarine_core::Result<bool>(tolvarine_core::fail(c.answer.error()));
    auto refused = reset_this_device(d_.state(), dialog.port());
    ASSERT_FALSE(refused);
    EXPECT_EQ(dialog.asked, 1);
    EXPECT_EQ(refused.error().message, c.message);
    // A cancel is a bare sentence with the context "command", while an error from the dialog
    // itself names the command that hit it.
    EXPECT_EQ(refused.error().context, c.context);
    EXPECT_NE(d_.state().sync.engine(), nullptr);
    EXPECT_EQ(tolvarine_test::read_file(root_.path() / "vault.json"), vault_before);
    EXPECT_EQ(
        tolvarine_test::read_file(*settings::app_dir(home_paths()) / settings::kConfigFileName),
        config_before);
    EXPECT_EQ(items_found(), items_before);
    EXPECT_EQ(tolvarine_test::read_file(data_dir() / "marker.txt"), "local state");
  }
}

// Connected means that the vault lists this device and at least one more. Two devices of which
// neither condition fails give true; a lone entry gives false whichever device it is.
TEST_F(ResetDevice, ConnectedOnlyWithThisDeviceAndAnotherInTheVault) {
  const struct {
    const char* what;
    std::vector<const DeviceKeypair*> members;
    bool connected;
  } cases[] = {
      {"this device and a phone", {&me_, &phone_}, true},
      {"this device alone", {&me_}, false},
      {"only the phone", {&phone_}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewrites the vault in place for each case, while the identity in the keyring stays the same.
    write_vault_file(root_.path(), vault_of(d_.key(), c.members, true));
    EXPECT_EQ(reset_device_context_from(d_.state().keys, d_.state().config.copy()), c.connected);
  }
}

// --- the same over an in-memory keychain ---

class ResetRefusals : public SettingsHome {
 protected:
  void SetUp() override {
    SettingsHome::SetUp();
    fs::create_directories(data_dir() / "sub");
    tolvarine_test::write_file(data_dir() / "history.db", "rows");
    tolvarine_test::write_file(data_dir() / "sub" / "clip", "bytes");
    // A link outside the data directory that leads into it. Its written path looks harmless, so
    // only the resolved comparison can catch it.
    fs::create_symlink(data_dir() / "sub", home_.home() / "link");
  }
  // Commits the folder as the user's setting. A failing ASSERT leaves only this helper, not the
  // test that called it.
  void use_sync_root(const fs::path& root, const std::string& mode = "folder") {
    ASSERT_TRUE(state().config.commit([&](settings::AppConfig& c) -> Result<void> {
      c.sync_mode = settings::SyncModeSetting::from_key(mode);
      c.sync_root = root;
      return {};
    }));
  }
};

// The first three folders overlap as written and get kOverlaps. The last two show it only when
// resolved: "link/not-yet/Tolvarine" becomes "sub/not-yet/Tolvarine" inside the data directory,
// although neither of the last two names exists.
TEST_F(ResetRefusals, ASyncFolderOverlappingTheDataLeavesTheWholeHomeAsItWas) {
  const struct {
    const char* what;
    fs::path root;
    std::string_view message;
  } cases[] = {
      {"the data directory itself", data_dir(), kOverlaps},
      {"inside it", data_dir() / "sub" / "Tolvarine", kOverlaps},
      {"the home folder, which holds it", home_.home(), kOverlaps},
      {"a link into it", home_.home() / "link", kResolvesInto},
      {"a missing folder under a linked parent", home_.home() / "link" / "not-yet" / "Tolvarine",
       kResolvesInto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_sync_root(c.root);
    // Taken after use_sync_root, which itself writes the settings file; an earlier snapshot would
    // differ for that reason alone.
    const auto before = tree_of(home_.home());
    Dialog dialog;
    auto refused = reset_this_device(state(), dialog.port());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().context, "command");
    EXPECT_EQ(dialog.asked, 0);
    EXPECT_EQ(tree_of(home_.home()), before);
  }
}

// With a random source that fails, no new device id can be made. The reset must find this out
// before it asks the user.
TEST_F(ResetRefusals, AFreshRecordThatCannotBeMadeChangesNothing) {
  tolvarine_test::FailingRandom no_entropy;
  app::AppWorld world =
      tolvarine_test::app_world(keychain_, tolvarine_core::base::system_clock(), no_entropy);
  // A second state over the same home and keychain, with only the random source exchanged. The
  // source is declared first, so it outlives the state that uses it.
  app::AppState starved(state().config.copy(), std::move(world));
  const auto before = tree_of(home_.home());
  Dialog dialog;
  auto refused = reset_this_device(starved, dialog.port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context, "reset_this_device");
  EXPECT_NE(refused.error().detail.find("generate device id"), std::string::npos)
      << refused.error().detail;
  EXPECT_EQ(dialog.asked, 0);
  EXPECT_EQ(tree_of(home_.home()), before);
}

// Empty paths give no data directory, so the reset refuses at its first check, before the
// question.
TEST_F(ResetRefusals, WithoutADataDirectoryNothingIsReset) {
  // The environment named no folders at all.
  app::AppWorld world(keychain_, tolvarine_core::base::system_clock(),
                      tolvarine_core::base::system_random(), settings::AppPaths{});
  app::AppState homeless(state().config.copy(), std::move(world));
  Dialog dialog;
  auto refused = reset_this_device(homeless, dialog.port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNoDataDir);
  EXPECT_EQ(dialog.asked, 0);
}

// The least there can be to reset: no sync folder and no data directory. Removing what is absent
// counts as success, and the directory is made all the same.
TEST_F(ResetRefusals, NoStorageAndNoDataDirectoryYet) {
  fs::remove_all(data_dir());
  const std::string telemetry = state().config.copy().telemetry_id;
  Dialog dialog;
  auto report = reset_this_device(state(), dialog.port());
  ASSERT_TRUE(report) << report.error().message;
  // The values follow the order of the fields: no sync folder, vault left, not connected, no
  // managed clips, wipe complete. Having no storage to leave does not count as a failure to leave.
  EXPECT_EQ(report->to_json(), ResetReport({std::nullopt, true, false, false, true}).to_json());
  EXPECT_EQ(dialog.text, reset_native_confirmation(false, false));
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_EQ(on_disk().telemetry_id, telemetry);
}

// A sync folder inside the data directory is normally refused. Here the mode is "lan_only" and the
// folder is exactly "localsync", so the reset goes ahead and the clips are erased with the rest.
TEST_F(ResetRefusals, TheManagedLanFolderGoesWithTheData) {
  const fs::path managed = data_dir() / "localsync";
  fs::create_directories(managed);
  tolvarine_test::write_file(managed / "clip-1", "lan clip");
  use_sync_root(managed, "lan_only");
  Dialog dialog;
  auto report = reset_this_device(state(), dialog.port());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->managed_local_clips_deleted);
  EXPECT_EQ(report->sync_root, managed.string());
  EXPECT_EQ(dialog.text, reset_native_confirmation(false, true));
  EXPECT_FALSE(fs::exists(managed));
}

// A keychain whose deletes do nothing.
class StickyVault final : public keys::SecretVault {
 public:
  Result<std::optional<SecretBytes>> load(std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::string(account));
    // An unknown account is an empty optional and not an error, so callers can tell "not saved"
    // from a failed read.
    if (it == items_.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(std::string_view(it->second)));
  }
  Result<void> save(std::string_view account, std::string_view value) override {
    std::lock_guard lock(mu_);
    items_[std::string(account)] = value;
    return {};
  }
  void remove(std::string_view) override {}

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// The key is still found after its delete, so the reset must stop with the local rows and the
// settings file unchanged.
TEST_F(ResetRefusals, AVaultKeyThatSurvivesDeletionStopsBeforeTheWipe) {
  StickyVault sticky;
  ASSERT_TRUE(sticky.save("vault-key", "still here"));
  app::AppWorld world = tolvarine_test::app_world(sticky);
  app::AppState stuck(state().config.copy(), std::move(world));
  const std::string config_before = tolvarine_test::read_file(config_file());
  Dialog dialog;
  auto refused = reset_this_device(stuck, dialog.port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kVaultKeyStillPresent);
  EXPECT_EQ(refused.error().context, "reset_this_device");
  EXPECT_EQ(tolvarine_test::read_file(data_dir() / "history.db"), "rows");
  EXPECT_EQ(tolvarine_test::read_file(config_file()), config_before);
}

// The save comes after the wipe, so its failure leaves a mixed state that the test pins down: the
// old database is gone, the file on disk still holds the old record, and memory has the new device
// id.
TEST_F(ResetRefusals, AFailedSaveOfTheFreshRecordComesAfterTheWipe) {
  const settings::AppConfig before = state().config.copy();
  const std::string config_before = tolvarine_test::read_file(config_file());
  state().set_config_faults(WriteFaults{1});
  Dialog dialog;
  auto failed = reset_this_device(state(), dialog.port());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "reset_this_device");
  EXPECT_FALSE(fs::exists(data_dir() / "history.db"));
  EXPECT_EQ(tolvarine_test::read_file(config_file()), config_before);
  EXPECT_NE(state().config.copy().device_id, before.device_id) << "fresh in memory";
}

TEST_F(ResetRefusals, ContextReadsWithoutMintingAnIdentity) {
  tolvarine_test::TempDir root;
  const auto phone = identity_of(2);
  write_vault_file(root.path(), vault_of(keys::testing::random_key(), {&phone}, true));
  use_sync_root(root.path());
  EXPECT_FALSE(reset_device_context_from(state().keys, state().config.copy()));
  // The point of the test: asking whether the device is connected must not create a device key as
  // a side effect. The false above would also follow from a vault that lists only the phone.
  EXPECT_FALSE(keychain_.stored(keys::kDeviceKeyAccount));
}

TEST(ResetPathsResolved, LinksAndMissingTailsResolveAsFarAsTheyExist) {
  tolvarine_test::TempDir dir;
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // canonical form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "a" / "b");
  fs::create_symlink(real / "a", real / "link");
  // In the third case "deeper" and "missing" are set aside, "link" resolves to "a", and the names
  // are put back in order. The fifth has a trailing slash, which must not change the result, and
  // an empty path stays empty.
  const struct {
    fs::path given;
    fs::path expected;
  } cases[] = {
      {real / "a" / "b", real / "a" / "b"},
      {real / "link" / "b", real / "a" / "b"},
      {real / "link" / "missing" / "deeper", real / "a" / "missing" / "deeper"},
      {real / "a" / ".." / "a" / "b", real / "a" / "b"},
      {real / "link" / "b" / "", real / "a" / "b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    EXPECT_EQ(path_for_comparison(c.given), c.expected);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::preferences
