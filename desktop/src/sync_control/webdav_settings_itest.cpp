// The WebDAV settings against the real keychain (a private keyring), a real config.json in a
// temp home and a real lighttpd on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keys/medium.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/lighttpd.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_control/webdav_settings.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::WriteFaults;
using tolvarine_test::read_file;

// Runs set_webdav against a real config file and keyring. config_ is the configuration that the
// next AppState starts from, so a test that wants a second start to see saved settings copies them
// back into config_ first. The helpers look at the three places a call can change: the live
// settings, the file and the keychain.
class WebdavSettingsItest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = settings::testing::load_or_create();
    ASSERT_TRUE(config) << config.error();
    config_ = std::move(*config);
    auto dir = settings::app_dir(settings::AppPaths::from_environment());
    ASSERT_TRUE(dir);
    config_file_ = *dir / settings::kConfigFileName;
  }

  // Builds the application as a new start would, from config_ as it stands. `faults` chooses the
  // step at which writing the settings file fails. A null `keychain` means the fixture's own
  // keyring; a vault passed in stays owned by the caller and has to live as long as the state.
  std::unique_ptr<app::AppState> state(WriteFaults faults = {},
                                       keys::SecretVault* keychain = nullptr) {
    app::AppWorld world(*(keychain != nullptr ? keychain : keychain_.get()),
                        tolvarine_core::base::system_clock(), tolvarine_core::base::system_random(),
                        settings::AppPaths::from_environment());
    world.config_faults = faults;
    return std::make_unique<app::AppState>(config_, std::move(world));
  }

  // What the keychain holds now; "(none)" for no entry.
  std::string stored_password() {
    auto loaded = keychain_->load(keys::kWebdavPasswordAccount);
    EXPECT_TRUE(loaded) << loaded.error();
    // There are two levels here: a failed read and a successful read that found no entry. Both
    // return "(none)", but the failed read has already failed the test through the EXPECT above,
    // so a passing test only gets "(none)" for an entry that is absent.
    if (!loaded || !*loaded) return "(none)";
    return std::string((*loaded)->view());
  }

  // Loads the file again instead of asking a running state, so it shows what was really saved.
  // After a load error the test has already failed, and the default config only lets it run on to
  // its end.
  settings::AppConfig on_disk() {
    auto loaded = settings::testing::load_or_create();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : settings::AppConfig{};
  }

  // Members are built in this order, so the temporary home exists before the keyring is made and
  // before SetUp looks up any path.
  tolvarine_test::TempHome home_;
  std::unique_ptr<keys::KeyringVault> keychain_ = keys::testing::private_keyring();
  settings::AppConfig config_;
  fs::path config_file_;
};

TEST_F(WebdavSettingsItest, StoresTrimmedFieldsAndTheExactPasswordThenClearsAll) {
  tolvarine_test::LogCapture log;
  auto s = state();
  auto set = set_webdav(s->config, s->keys, s->sync, "  https://dav.example.org/remote.php/dav \t",
                        " ann ", "  pw  ");
  ASSERT_TRUE(set) << set.error().message;
  // The same values are expected in memory and in the file, because a successful call has to leave
  // the two in step.
  for (const auto& config : {s->config.copy(), on_disk()}) {
    EXPECT_EQ(config.webdav_url, "https://dav.example.org/remote.php/dav");
    EXPECT_EQ(config.webdav_user, "ann");
    // Storing the server details must not switch the sync method; it stays what it was at the
    // start.
    EXPECT_EQ(config.sync_mode, config_.sync_mode);
  }
  EXPECT_EQ(stored_password(), "  pw  ");
  EXPECT_EQ(log.count("webdav backend configured"), 1u);

  // The method still reaches the server with what was stored.
  auto settings_now = s->config.copy();
  // The method is changed only in this copy, since set_webdav leaves it alone and the live
  // settings should stay as they are.
  settings_now.sync_mode = settings::SyncMethod::Webdav;
  ASSERT_TRUE(s->keys.open_medium_read_only(settings_now));

  // An address of nothing but white space is the request to clear. The user name and password
  // given with it are dropped, not stored.
  auto cleared = set_webdav(s->config, s->keys, s->sync, " \n ", "ignored", "ignored");
  ASSERT_TRUE(cleared) << cleared.error().message;
  for (const auto& config : {s->config.copy(), on_disk()}) {
    EXPECT_EQ(config.webdav_url, "");
    EXPECT_EQ(config.webdav_user, "");
  }
  // The entry itself has to be gone; an empty password left in the slot would give "" here and
  // fail.
  EXPECT_EQ(stored_password(), "(none)");
  EXPECT_EQ(log.count("webdav backend cleared"), 1u);
}

TEST_F(WebdavSettingsItest, ARefusedAddressChangesNothing) {
  auto s = state();
  // Good values are stored first, so that a refused call which overwrote or cleared something
  // would show up as a difference.
  ASSERT_TRUE(
      set_webdav(s->config, s->keys, s->sync, "https://old.example.org", "old", "old password"));
  const settings::AppConfig before = s->config.copy();
  const std::string file_before = read_file(config_file_);

  struct Row {
    const char* url;
    std::string_view message;
  };
  const std::vector<Row> rows = {
      {"nas.local/dav", kUrlPrefix},
      // Basic auth in the clear to another machine.
      {"http://192.168.1.5/dav", kClearText},
      {"https://ann@dav.example.org", kAddressExtras},
      {"https://dav.example.org/dav#x", kAddressExtras},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto set = set_webdav(s->config, s->keys, s->sync, row.url, "new", "new password");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, row.message);
    // A refused address arrives here as plain text with context "command" and kind Internal,
    // unlike webdav_test, which reports the same sentences as Validation under its own context.
    EXPECT_EQ(set.error().context, "command");
    EXPECT_EQ(set.error().kind, ErrorKind::Internal);
    // Live settings, file bytes and keychain are compared one by one, as a call that checked too
    // late could change just one of them.
    EXPECT_EQ(s->config.copy(), before);
    EXPECT_EQ(read_file(config_file_), file_before);
    EXPECT_EQ(stored_password(), "old password");
  }
}

TEST_F(WebdavSettingsItest, AFailedSaveLeavesFileMemoryAndKeychainAsTheyWere) {
  {
    // The first state writes the old values without faults and is gone at the end of the block.
    // Copying its settings into config_ makes the states below start from exactly what the file
    // holds.
    auto s = state();
    ASSERT_TRUE(
        set_webdav(s->config, s->keys, s->sync, "https://old.example.org", "old", "old password"));
    config_ = s->config.copy();
  }
  const std::string file_before = read_file(config_file_);
  // Steps before the rename: the file keeps its old bytes.
  for (int k = 1; k < tolvarine_core::base::kAtomicWriteSteps; ++k) {
    // The two addresses cover both paths through set_webdav: the first replaces the password, the
    // blank one removes it. After a failed save each path has to bring the old password back.
    for (const char* url : {"https://new.example.org", "  "}) {
      SCOPED_TRACE(testing::Message() << "step " << k << ", address '" << url << "'");
      // A new state for each case keeps a failure at one step from influencing the next.
      auto s = state(WriteFaults{k});
      auto set = set_webdav(s->config, s->keys, s->sync, url, "new", "new password");
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().context, "set_webdav");
      EXPECT_EQ(s->config.copy(), config_);
      EXPECT_EQ(read_file(config_file_), file_before);
      EXPECT_EQ(stored_password(), "old password");
    }
  }
}

// With nothing stored earlier, undoing the change means emptying the keychain slot, not writing an
// old value back.
TEST_F(WebdavSettingsItest, AFailedFirstSaveLeavesNoPasswordBehind) {
  auto s = state(WriteFaults{1});
  ASSERT_FALSE(
      set_webdav(s->config, s->keys, s->sync, "https://new.example.org", "new", "new password"));
  EXPECT_EQ(stored_password(), "(none)");
  EXPECT_EQ(s->config.copy().webdav_url, "");
}

// A failed save must not leave the new password beside the old address: where the old one
// cannot be read first, or cannot be written back, the slot is cleared instead.
TEST_F(WebdavSettingsItest, AFailedSaveNeverPairsTheNewPasswordWithTheOldAddress) {
  struct Row {
    const char* what;
    // Called with the operation, the account and the value; returning true makes the keychain
    // refuse that operation.
    itest::FaultyKeychain::Refusal rule;
  };
  const Row rows[] = {
      {"the old password cannot be read",
       [](std::string_view op, std::string_view account, std::string_view) {
         // Only reading the password account is refused, so the new password can still be written
         // and the slot can still be cleared.
         return op == "load" && account == keys::kWebdavPasswordAccount;
       }},
      {"the old password cannot be put back",
       [](std::string_view op, std::string_view, std::string_view value) {
         // Matching on the value separates two saves to the same slot: storing "new password"
         // passes, and only putting "old password" back is refused.
         return op == "save" && value == "old password";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The wrapped vault uses the same service name as keychain_, so stored_password(), which reads
    // through keychain_, sees what was written through this one.
    itest::FaultyKeychain faulty(std::make_unique<keys::KeyringVault>(keychain_->service()));
    {
      // The old values are stored before any refusal is set. The second row needs this again,
      // because the first one ends with an empty slot.
      auto s = state({}, &faulty);
      ASSERT_TRUE(set_webdav(s->config, s->keys, s->sync, "https://old.example.org", "old",
                             "old password"));
      config_ = s->config.copy();
    }
    faulty.refuse(row.rule);
    auto s = state(WriteFaults{1}, &faulty);
    auto set =
        set_webdav(s->config, s->keys, s->sync, "https://new.example.org", "new", "new password");
    faulty.refuse({});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().context, "set_webdav");
    EXPECT_EQ(s->config.copy(), config_);
    // The old password is lost in both rows. That is accepted, because the alternative is sending
    // the new password to the old address.
    EXPECT_EQ(stored_password(), "(none)");
  }
}

// Every path under `root`, sorted: what a request created or removed shows.
std::vector<std::string> paths_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(entry.path(), root).string());
  // Directory iteration has no specified order, so two listings can only be compared once they are
  // sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs webdav_test against a local server whose "sync" folder has a clips collection with a few
// files in it.
class WebdavTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable server the tests are skipped instead of failed; a skip in SetUp also keeps
    // the test body from running.
    if (!server_.ok()) GTEST_SKIP() << server_.error();
    const fs::path clips = server_.doc_root() / "sync" / "clips";
    fs::create_directories(clips);
    // Three of the four names carry ".tvr" and notes.txt does not, in line with the count of 3
    // expected below.
    for (const char* name : {"42-0a1b2c3d-9f3e.tvr", "43-0a1b2c3d-9f3f.tvr",
                             "42-0a1b2c3d-9f3e.tvr.pin", "notes.txt"}) {
      tolvarine_test::write_file(clips / name, "x");
    }
  }
  tolvarine_test::Lighttpd server_;
};

TEST_F(WebdavTestCommand, CountsTheClipFilesAndCreatesNothing) {
  // Address and user name are padded with spaces to show that they are trimmed; the password is
  // passed exactly.
  auto reply = webdav_test("  " + server_.url("/sync/") + " ", " " + server_.user() + " ",
                           server_.password());
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(*reply, "Connected. The server answered and this folder holds 3 clip file(s).");

  // An empty server: nothing is made there by the test.
  auto empty = webdav_test(server_.url("/elsewhere"), server_.user(), server_.password());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().context, "webdav_test");
  // A client that made its folders on connecting would leave this one behind.
  EXPECT_FALSE(fs::exists(server_.doc_root() / "elsewhere"));
}

// A folder made for a new setup holds nothing yet: its clips collection comes with the first
// sync, so the test must not call that a failure, nor leave a server's raw status on screen.
TEST_F(WebdavTestCommand, AFolderWithoutClipsYetIsAGoodConnection) {
  const fs::path root = server_.doc_root();
  // "new" is entirely empty, "half" has another folder but no clips, and "none-yet" has an empty
  // clips collection. The last one is answered with a count of 0, not with the empty-folder
  // sentence.
  fs::create_directories(root / "new");
  fs::create_directories(root / "half" / "vv");
  fs::create_directories(root / "none-yet" / "clips");
  struct Row {
    const char* folder;
    bool ok;
    std::string_view answer;
  };
  const Row rows[] = {
      {"new", true, kWebdavFolderEmpty},
      {"half", true, kWebdavFolderEmpty},
      {"none-yet", true, "Connected. The server answered and this folder holds 0 clip file(s)."},
      {"missing", false, kWebdavNoFolder},
      {"missing/deeper", false, kWebdavNoFolder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    // The listing is taken anew for each row and compared after the call, so anything the test
    // request created or removed in the server's folders is noticed.
    const std::vector<std::string> before = paths_under(root);
    auto reply =
        webdav_test(server_.url("/" + std::string(row.folder)), server_.user(), server_.password());
    if (row.ok) {
      ASSERT_TRUE(reply) << reply.error().detail;
      EXPECT_EQ(*reply, row.answer);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().context, "webdav_test");
      EXPECT_EQ(reply.error().kind, ErrorKind::Validation);
      EXPECT_EQ(reply.error().message, row.answer);
    }
    EXPECT_EQ(paths_under(root), before);
  }
  // A refused login is still told as one, not taken for an empty folder.
  auto refused = webdav_test(server_.url("/new"), server_.user(), "wrong password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Permission) << refused.error().detail;
}

TEST_F(WebdavTestCommand, FailuresKeepTheirKind) {
  std::string gone_url;
  {
    // This second server lives only inside the block. Its address is kept, so that later nothing
    // is expected to answer there and the request fails as a Network error.
    tolvarine_test::Lighttpd gone;
    if (!gone.ok()) GTEST_SKIP() << gone.error();
    gone_url = gone.url("/sync");
  }
  struct Row {
    const char* name;
    std::string url;
    std::string user;
    std::string pass;
    ErrorKind kind;
    std::string message;  // empty: the server's own
  };
  // Some rows fix an order or an exact rule. A password with a space added in front must be
  // refused, which shows that it is sent untrimmed. A bad address is reported before a blank user
  // name. The loopback address with "u@" would be allowed over http, so only the user name in it
  // is wrong.
  const std::vector<Row> rows = {
      {"refused login", server_.url("/sync"), server_.user(), "wrong password",
       ErrorKind::Permission, ""},
      {"password trimmed is another password", server_.url("/sync"), server_.user(),
       " " + server_.password(), ErrorKind::Permission, ""},
      {"server gone", gone_url, "u", "p", ErrorKind::Network, ""},
      {"blank user", server_.url("/sync"), "  ", "p", ErrorKind::Validation,
       std::string(kEnterUser)},
      {"bad address wins over blank user", "http://192.168.1.5/dav", "", "p", ErrorKind::Validation,
       std::string(kClearText)},
      {"user name in the address", "http://u@127.0.0.1:1/dav", "u", "p", ErrorKind::Validation,
       std::string(kAddressExtras)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = webdav_test(row.url, row.user, row.pass);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().context, "webdav_test");
    EXPECT_EQ(reply.error().kind, row.kind) << reply.error().detail;
    if (!row.message.empty()) {
      EXPECT_EQ(reply.error().message, row.message);
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
