// Creating, replacing, joining and recovering a vault over a real shared folder and a real
// WebDAV server, with real keychains, engines and X displays; what a refused command leaves
// (nothing), what the join poll logs, and that the setup probes never write.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "keys/self_heal.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/lighttpd.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/recovery.hpp"
#include "vault_setup/membership_itest_support.hpp"
#include "vault_setup/setup_commands.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace fs = std::filesystem;
using itest::identity;
using keys::testing::identity_of;
using keys::testing::read_vault_file;
using keys::testing::vault_of;
using keys::testing::write_vault_file;
using sync_control::itest::Device;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_core::vault::VaultFileV3;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

// The commands as the router calls them, with the services of one device.
command::CmdResult<void> create(app::AppState& s) {
  return create_new_vault_v3(s.paths(), s.config, s.recent_errors, s.keys, s.sync, s);
}
command::CmdResult<void> replace(app::AppState& s) {
  return replace_vault_v3(s.paths(), s.config, s.recent_errors, s.keys, s.sync, s);
}
command::CmdResult<bool> join_by_wrap(app::AppState& s) {
  return join_by_wrap_v3(s.config, s.recent_errors, s.keys, s.sync, s.vault_setup, s);
}
command::CmdResult<void> recover(app::AppState& s, std::string_view passphrase) {
  return recover_vault_v3(s.config, s.recent_errors, s.keys, s.sync, s, passphrase);
}

// "éééé": four characters, eight bytes.
constexpr std::string_view kRecoveryPassword = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";

// Returns bare file names, so callers join them with `root` again. The order is whatever the
// directory gives, which is why callers count the copies or remove them all. A missing `root`
// throws.
std::vector<std::string> replaced_copies(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kReplacedCopyPrefix)) names.push_back(name);
  }
  return names;
}

// Every path under `root` with its size, so a probe that created or changed anything shows.
std::string tree_of(const fs::path& root) {
  // Filesystem errors go into `ec` instead of throwing. A missing root gives "(missing)", while an
  // empty folder gives an empty listing, so creating the root itself would also show as a
  // difference.
  std::error_code ec;
  if (!fs::exists(root, ec)) return "(missing)";
  std::vector<std::string> rows;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Directories get the word "dir" instead of a size. A folder "v2" holding a 30-byte vault file
    // gives the rows "v2 dir" and "v2/vault.json 30".
    const auto size = it->is_regular_file() ? std::to_string(it->file_size()) : "dir";
    rows.push_back(fs::relative(it->path(), root).string() + " " + size);
  }
  // Directory iteration has no fixed order, so without the sort two listings of an unchanged tree
  // could differ.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// Sync counts as running while the sync service has a control to give out. The tests use this
// after each command instead of looking at the engine itself.
bool running(Device& d) {
  return d.state().sync.control().has_value();
}

// Separates a keychain that fails from one without a key: a failed load fails the test here, while
// an absent key is a plain nullopt that the caller must assert on.
std::optional<Key> cached_key(Device& d) {
  auto stored = keys::load_key(d.keychain());
  EXPECT_TRUE(stored) << stored.error();
  return stored ? std::move(*stored) : std::nullopt;
}

// The device's vault key as its own entry in the vault file opens it.
std::optional<Key> own_key(const VaultFileV3& v, const DeviceKeypair& who) {
  // Opening needs both halves of the device's keypair. A vault that does not open for this device
  // gives nullopt without failing the test, so callers assert on the result before using the key.
  auto key = tolvarine_core::vault::open_v3(v, who.secret_view(), who.public_bytes());
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Counts entries whose context and message both match exactly. The context is the command's own
// name, such as "create_new_vault_v3", unlike the "command" context carried by the error the
// caller gets back.
std::size_t recorded(Device& d, std::string_view context, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : d.state().recent_errors.entries()) {
    if (e.context == context && e.message == message) ++n;
  }
  return n;
}

// The failure a command answered: bare text, as the page shows it.
void expect_sentence(const command::CmdError& e, std::string_view sentence) {
  EXPECT_EQ(e.message, sentence);
  EXPECT_EQ(e.context, "command");
  EXPECT_EQ(e.kind, tolvarine_core::ErrorKind::Internal);
  EXPECT_FALSE(e.retryable);
}

enum class Medium { Folder, WebDav };

// One device of this HOME over the medium of the test's parameter; the vault file is looked
// at on disk in both (the server's document root).
class SetupCommands : public testing::TestWithParam<Medium> {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // a working server whenever the WebDAV medium was asked for.
  void SetUp() override {
    if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
    if (GetParam() == Medium::WebDav) {
      // Made only for WebDAV. From here on a null `server_` means the folder medium, and the
      // helpers below branch on that instead of on the test parameter.
      server_ = std::make_unique<tolvarine_test::Lighttpd>();
      ASSERT_TRUE(server_->ok()) << server_->error();
    }
  }

  const fs::path& root() const { return server_ ? server_->doc_root() : folder_.path(); }
  // The word that ends the telemetry line, so a WebDAV run expects "usage: setup_done webdav".
  std::string method() const { return server_ ? "webdav" : "folder"; }

  // Builds a device pointed at the medium but not yet set up. Call it before taking a footprint:
  // for WebDAV it writes to the keychain, and that write would otherwise look like something the
  // command did.
  std::unique_ptr<Device> device() {
    auto d = std::make_unique<Device>(root(), false);
    if (server_) {
      // The password goes into the keychain, while the address and user name go into the settings.
      // Both must be in place before a command opens the medium.
      EXPECT_TRUE(d->keychain().save(keys::kWebdavPasswordAccount, server_->password()));
      d->state().config.update([&](settings::AppConfig& c) {
        c.sync_mode = settings::SyncMethod::Webdav;
        c.webdav_url = server_->url();
        c.webdav_user = server_->user();
      });
    }
    return d;
  }

  // Covers the shared root and this device's keychain together. Equal footprints before and after
  // a refused command show that it left nothing in either place.
  itest::Footprint footprint(Device& d) { return itest::footprint(root(), d.keychain()); }

  // Declared first, so it is constructed before the other members and destroyed after them. The
  // devices are locals of the test bodies and are gone before any fixture member is.
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir folder_;
  std::unique_ptr<tolvarine_test::Lighttpd> server_;
  keys::testing::HealLog log_;
  // The other member in the vault files these tests write. No device runs for it; the tests write
  // on its behalf.
  const DeviceKeypair phone_ = identity_of(2);
};

// Checks one successful create from each side: the vault file, the keychain, the shadow copy, the
// engine and the log. Then it repeats the command over that working vault to see that the refusal
// disturbs none of it.
TEST_P(SetupCommands, CreateStartsSyncAndASecondCreateChangesNothing) {
  auto a = device();
  const DeviceKeypair a_id = identity(*a);
  auto created = create(a->state());
  ASSERT_TRUE(created) << created.error().detail;

  const VaultFileV3 v = read_vault_file(root());
  ASSERT_EQ(v.trusted_devices.size(), 1u);
  EXPECT_EQ(v.trusted_devices[0].device_pub, a_id.public_base64());
  EXPECT_EQ(v.trusted_devices[0].name, "Laptop");
  // A new vault carries neither form of recovery entry, so at this point the device's own entry is
  // the way to its key.
  EXPECT_FALSE(v.recovery || v.recovery_v2);
  const auto key = own_key(v, a_id);
  ASSERT_TRUE(key);
  const auto cached = cached_key(*a);
  ASSERT_TRUE(cached);
  // The key unwrapped from the file must be the one in the keychain. If they differed, this device
  // would sync with a key that its own vault entry does not yield.
  EXPECT_TRUE(*cached == *key);
  EXPECT_TRUE(keys::vault_shadow::load(a->state().paths()) == v);
  EXPECT_TRUE(running(*a));
  EXPECT_EQ(log_.count("v3 vault created"), 1u);
  EXPECT_EQ(log_.count("setup complete (v3 created), engine running"), 1u);
  EXPECT_EQ(log_.count("usage: setup_done " + method()), 1u);

  // Taken after the first create has finished, so any difference can come only from the second
  // one.
  const itest::Footprint before = footprint(*a);
  auto again = create(a->state());
  ASSERT_FALSE(again);
  expect_sentence(again.error(), kSetupExists);
  EXPECT_EQ(footprint(*a), before);
  EXPECT_TRUE(replaced_copies(root()).empty());
  EXPECT_EQ(log_.count("error: create v3 vault: " + std::string(kSetupExists)), 1u);
  EXPECT_EQ(recorded(*a, "create_new_vault_v3", kSetupExists), 1u);
  // Still one from the first create: the refused call did not get as far as logging a creation.
  EXPECT_EQ(log_.count("v3 vault created"), 1u);
}

// Runs replace over four starting states with the same device, so each pass after the first begins
// with a key already cached from the pass before. The checks at the end of a pass show that this
// older key was superseded.
TEST_P(SetupCommands, ReplaceKeepsTheOldFileBesideAWorkingVault) {
  auto a = device();
  const DeviceKeypair a_id = identity(*a);
  const Key other_key = keys::testing::random_key();
  struct Row {
    const char* what;
    std::optional<std::string> old;
  };
  const Row rows[] = {
      {"another format-3 vault",
       tolvarine_core::vault::write_vault(vault_of(other_key, {&phone_}, true))},
      {"a format-2 vault", std::string(R"({"v": 2, "vault_id": "x"})")},
      {"garbage", std::string("\x01not json")},
      {"nothing", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // From the second row on, the previous replace has left sync running. It is stopped so that no
    // engine works in the folder while the files under it are removed and rewritten.
    a->state().sync.stop();
    // Clears the copies of earlier rows, so that exactly one copy later means this row's file was
    // kept. The names are collected before the first removal, so nothing is deleted under a live
    // directory iterator.
    for (const auto& name : replaced_copies(root())) fs::remove(root() / name);
    fs::remove(root() / "vault.json");
    // The "nothing" row writes no file and expects no copy: replace then acts like a plain create.
    if (row.old) write_file(root() / "vault.json", *row.old);

    auto replaced = replace(a->state());
    ASSERT_TRUE(replaced) << replaced.error().detail;
    const auto copies = replaced_copies(root());
    if (row.old) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(root() / copies[0]), *row.old);
      // The prefix is 20 characters long, so the search starts at index 20. The result is npos
      // when no character from there on is something other than a digit.
      EXPECT_EQ(copies[0].find_first_not_of("0123456789", kReplacedCopyPrefix.size()),
                std::string::npos);
    } else {
      EXPECT_TRUE(copies.empty());
    }
    const VaultFileV3 v = read_vault_file(root());
    ASSERT_EQ(v.trusted_devices.size(), 1u);
    const auto key = own_key(v, a_id);
    ASSERT_TRUE(key);
    // Matters most for the first row, whose old vault holds `other_key`: replacing must make a new
    // key, not carry the old one over.
    EXPECT_FALSE(*key == other_key);
    const auto cached = cached_key(*a);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(*cached == *key);
    EXPECT_TRUE(running(*a));
  }
  EXPECT_EQ(log_.count("setup complete (v3 replaced), engine running"), 4u);
}

// The vault starts with only the phone as a member. The same call is made before and after this
// device is added, so the changed answer comes from the vault file alone.
TEST_P(SetupCommands, JoinAnswersFalseUntilThisDeviceIsWrappedThenSyncs) {
  auto b = device();
  const DeviceKeypair b_id = identity(*b);
  const Key key = keys::testing::random_key();
  write_vault_file(root(), vault_of(key, {&phone_}, true));

  const itest::Footprint before = footprint(*b);
  // Polls several times, as the waiting screen does, so that anything left behind by a repeated
  // "not yet" would show in the footprint, the recent errors or the log.
  for (int i = 0; i < 3; ++i) {
    auto waiting = join_by_wrap(b->state());
    ASSERT_TRUE(waiting) << waiting.error().detail;
    EXPECT_FALSE(*waiting);
  }
  EXPECT_EQ(footprint(*b), before);
  EXPECT_FALSE(running(*b));
  EXPECT_TRUE(b->state().recent_errors.entries().empty());
  EXPECT_EQ(log_.count("error: "), 0u);

  // The phone adds this device, as an approving device does.
  itest::add_member(root(), key, b_id, "Desk");
  auto joined = join_by_wrap(b->state());
  ASSERT_TRUE(joined) << joined.error().detail;
  EXPECT_TRUE(*joined);
  const auto cached = cached_key(*b);
  ASSERT_TRUE(cached);
  // This device was never handed `key` directly. It can have it only by opening the entry that was
  // wrapped for it in the vault file.
  EXPECT_TRUE(*cached == key);
  EXPECT_TRUE(running(*b));
  EXPECT_EQ(log_.count("setup complete (paired via QR), engine running"), 1u);
}

TEST_P(SetupCommands, RecoveryWithThePasswordStartsSyncAndAWrongOneChangesNothing) {
  const Key key = keys::testing::random_key();
  VaultFileV3 v = vault_of(key, {&phone_}, true);
  // Changes `v` in memory only, so it has to come before the file is written. The vault lists just
  // the phone, which leaves the password as this device's one way to the key.
  ASSERT_TRUE(tolvarine_core::vault::set_recovery_passphrase(
      v, key, kRecoveryPassword, keys::testing::secret_view(phone_),
      tolvarine_core::base::system_random()));
  write_vault_file(root(), v);
  auto b = device();

  const itest::Footprint before = footprint(*b);
  // The right password plus "!" is nine bytes, so it passes the eight-byte minimum. The refusal
  // therefore comes from trying it against the vault, not from the length check.
  auto wrong = recover(b->state(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9!");
  ASSERT_FALSE(wrong);
  expect_sentence(wrong.error(), kWrongRecoveryPassword);
  EXPECT_EQ(footprint(*b), before);
  EXPECT_EQ(recorded(*b, "recover_vault_v3", kWrongRecoveryPassword), 1u);
  EXPECT_EQ(log_.count("error: recover vault: " + std::string(kWrongRecoveryPassword)), 1u);

  auto recovered = recover(b->state(), kRecoveryPassword);
  ASSERT_TRUE(recovered) << recovered.error().detail;
  const auto cached = cached_key(*b);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached == key);
  EXPECT_TRUE(running(*b));
  EXPECT_EQ(log_.count("vault recovered via recovery passphrase"), 1u);
  EXPECT_EQ(log_.count("setup complete (recovered), engine running"), 1u);

  // The start put this device back on the list, as the user asked: no notice of a repair
  // made on its own, in memory or in the settings file.
  const VaultFileV3 after = read_vault_file(root());
  // Recovery itself does not write the vault file; the engine start that follows adds the entry.
  // Without that entry the device would hold the key but not be a listed member.
  EXPECT_TRUE(own_key(after, identity(*b)));
  EXPECT_EQ(log_.count("vault: this device's entry was missing and has been restored"), 1u);
  EXPECT_FALSE(b->state().keys.heal().pending_selfheal());
  // Reads the settings back from disk, because the check above sees only the state in memory and a
  // notice saved to the file would appear at the next start.
  auto stored = settings::testing::load_or_create();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->pending_selfheal);
  EXPECT_EQ(recorded(*b, "self-heal", keys::kVaultEntrySentence), 0u);

  // The waiting screen may still ask whether this device was added: it was, and the setup
  // is not finished a second time.
  auto joined = join_by_wrap(b->state());
  ASSERT_TRUE(joined) << joined.error().detail;
  EXPECT_TRUE(*joined);
  EXPECT_TRUE(running(*b));
  EXPECT_EQ(log_.count("setup complete (paired via QR), engine running"), 0u);
  // The one event comes from the recovery. The join after it found setup already done and sent no
  // second event.
  EXPECT_EQ(log_.count("usage: setup_done " + method()), 1u);
}

// Runs each test of the suite once per medium. The generator's names become the suffix of the test
// name, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Media, SetupCommands, testing::Values(Medium::Folder, Medium::WebDav),
                         [](const testing::TestParamInfo<Medium>& p) {
                           return p.param == Medium::Folder ? "Folder" : "WebDav";
                         });

// The rest holds on any medium; a folder shows it.
class SetupOnFolder : public testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  }
  itest::Footprint footprint(Device& d) { return itest::footprint(root_.path(), d.keychain()); }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  keys::testing::HealLog log_;
  const DeviceKeypair phone_ = identity_of(2);
};

// Whether a file is there decides the refusal, not what it holds: a readable vault, other formats
// and plain garbage all give the same sentence.
TEST_F(SetupOnFolder, CreateLeavesAnyVaultFileThereAsItWas) {
  Device a(root_.path(), false);
  identity(a);  // made on first use, even by a command that fails
  const Key other_key = keys::testing::random_key();
  struct Row {
    const char* what;
    std::string bytes;
  };
  const Row rows[] = {
      {"format 3", tolvarine_core::vault::write_vault(vault_of(other_key, {&phone_}, false))},
      {"format 2", R"({"v": 2, "vault_id": "legacy", "salt": "AAAAAAAAAAAAAAAAAAAAAA=="})"},
      {"format 9", R"({"v": 9})"},
      {"garbage", "\x89PNG\r\n"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(root_.path() / "vault.json", row.bytes);
    // Taken after this row's file is written, and after the identity was made above, so neither
    // can pass for a change made by create.
    const itest::Footprint before = footprint(a);
    auto created = create(a.state());
    ASSERT_FALSE(created);
    expect_sentence(created.error(), kSetupExists);
    EXPECT_EQ(footprint(a), before);
    EXPECT_EQ(read_file(root_.path() / "vault.json"), row.bytes);
    EXPECT_FALSE(running(a));
  }
  EXPECT_TRUE(replaced_copies(root_.path()).empty());
  EXPECT_EQ(log_.count("v3 vault created"), 0u);
}

// A vault file that cannot be kept is not written over.
TEST_F(SetupOnFolder, ReplaceThatCannotKeepTheOldFileWritesNothing) {
  Device a(root_.path(), false);
  identity(a);
  // Past the bound a vault file is read at all.
  const std::string huge(1'000'001, ' ');
  // One byte over a bound of 1,000,000. The file exists but cannot be read for copying, so replace
  // has to stop before it writes anything.
  write_file(root_.path() / "vault.json", huge);
  const itest::Footprint before = footprint(a);
  auto replaced = replace(a.state());
  ASSERT_FALSE(replaced);
  // Only the context is checked, not the wording, since the sentence depends on how the read
  // failed.
  EXPECT_EQ(replaced.error().context, "command");
  EXPECT_EQ(footprint(a), before);
  EXPECT_TRUE(replaced_copies(root_.path()).empty());
  EXPECT_FALSE(running(a));
  EXPECT_EQ(log_.count("error: replace vault: "), 1u);
  EXPECT_EQ(log_.count("v3 vault created"), 0u);
}

TEST_F(SetupOnFolder, NoStorageIsRefusedBeforeAnythingElse) {
  Device a(root_.path(), false);
  // Clears both the folder and the server address, so neither sync method has a place to go. The
  // empty return value reports success, which lets the commit go through.
  ASSERT_TRUE(a.state().config.commit([](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    c.sync_root.reset();
    c.webdav_url.clear();
    return {};
  }));
  const itest::Footprint before = footprint(a);
  struct Row {
    const char* what;
    // The commands return different result types, void and bool. Wrapping each call to give an
    // optional error lets them share one table.
    std::function<std::optional<command::CmdError>()> run;
    std::string_view sentence;
  };
  auto error_of = [](auto result) -> std::optional<command::CmdError> {
    // A command that succeeds becomes nullopt, which the assertion in the loop below then reports
    // as a failure.
    if (result) return std::nullopt;
    return result.error();
  };
  const Row rows[] = {
      {"create", [&] { return error_of(create(a.state())); }, kChooseFolderFirst},
      {"replace", [&] { return error_of(replace(a.state())); }, kChooseFolderFirst},
      {"join", [&] { return error_of(join_by_wrap(a.state())); }, kChooseFolderFirst},
      // The user's words, not the opener's: a raw "no sync folder configured" says nothing
      // of what to do.
      {"recover", [&] { return error_of(recover(a.state(), "long enough")); },
       kChooseStorageBeforeRecovery},
  };
  // The recover row uses an 11-byte password on purpose: length is checked before storage, so a
  // shorter one would be answered with the length sentence instead.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto e = row.run();
    ASSERT_TRUE(e);
    expect_sentence(*e, row.sentence);
    EXPECT_EQ(footprint(a), before);
  }
  // Three, for create, replace and join. These refusals are logged under "command", not under a
  // command's own prefix such as "create v3 vault".
  EXPECT_EQ(log_.count("error: command: " + std::string(kChooseFolderFirst)), 3u);
  EXPECT_EQ(log_.count("error: command: " + std::string(kChooseStorageBeforeRecovery)), 1u);
  EXPECT_EQ(log_.count("no sync folder configured"), 0u);
  EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(SetupOnFolder, RecoveryPasswordLengthCountsBytesAndIsCheckedFirst) {
  // The folder does not exist yet: opening it would create it.
  const fs::path absent = root_.path() / "not-yet";
  Device a(absent, false);
  struct Row {
    const char* what;
    std::string password;
    bool long_enough;
  };
  const Row rows[] = {
      {"seven ASCII bytes", "1234567", false},
      {"four characters, seven bytes", "\xC3\xA9\xC3\xA9\xC3\xA9!", false},
      {"four characters, eight bytes", std::string(kRecoveryPassword), true},
  };
  // Each "é" is two bytes, so "ééé!" is 3 × 2 + 1 = 7 bytes and is refused, while "éééé" is 8 and
  // passes. The long row must stay last: it creates the folder whose absence the short rows check.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = recover(a.state(), row.password);
    ASSERT_FALSE(r);
    if (row.long_enough) {
      // Past the check, the medium is opened and holds no vault.
      expect_sentence(r.error(), kNoSetup);
      EXPECT_TRUE(fs::exists(absent));
    } else {
      expect_sentence(r.error(), kRecoveryTooShort);
      EXPECT_FALSE(fs::exists(absent));
    }
  }
}

// The waiting screen asks every 2.5 s: a run of one failure is logged and recorded once.
TEST_F(SetupOnFolder, TheJoinPollLogsARunOfOneFailureOnce) {
  Device b(root_.path(), false);
  const std::string no_vault_line = "error: join by wrap: " + std::string(kNoSetup);
  // An assertion that fails in here leaves only the lambda; the test itself goes on to the next
  // poll.
  auto poll_fails_with = [&](std::string_view sentence) {
    auto r = join_by_wrap(b.state());
    ASSERT_FALSE(r);
    expect_sentence(r.error(), sentence);
  };
  // Five equal failures in a row make one log line and one recent error, yet each call still
  // answers the caller with the full sentence.
  for (int i = 0; i < 5; ++i) poll_fails_with(kNoSetup);
  EXPECT_EQ(log_.count(no_vault_line), 1u);
  EXPECT_EQ(recorded(b, "join_by_wrap_v3", kNoSetup), 1u);

  // Another failure is news, and so is the first one again after it.
  write_file(root_.path() / "vault.json", "{");
  poll_fails_with("vault metadata is corrupt: vault.json is not valid JSON");
  poll_fails_with("vault metadata is corrupt: vault.json is not valid JSON");
  fs::remove(root_.path() / "vault.json");
  poll_fails_with(kNoSetup);
  // One line from the first run of five and one from after the corrupt file. Had the poll
  // remembered every failure it ever met, instead of just the last, this would still be one.
  EXPECT_EQ(log_.count(no_vault_line), 2u);
  EXPECT_EQ(log_.count("error: join by wrap: vault metadata is corrupt"), 1u);

  // A "not yet" ends the run: the next failure is logged again.
  write_vault_file(root_.path(), vault_of(keys::testing::random_key(), {&phone_}, false));
  auto waiting = join_by_wrap(b.state());
  ASSERT_TRUE(waiting) << waiting.error().detail;
  EXPECT_FALSE(*waiting);
  fs::remove(root_.path() / "vault.json");
  poll_fails_with(kNoSetup);
  poll_fails_with(kNoSetup);
  EXPECT_EQ(log_.count(no_vault_line), 3u);
  EXPECT_EQ(recorded(b, "join_by_wrap_v3", kNoSetup), 3u);
}

// The engine start is the last step of create. This test makes only that step fail and checks that
// the vault, the cached key and the shadow copy from the earlier steps all survive and agree.
TEST_F(SetupOnFolder, AFailedEngineStartAfterCreateKeepsWhatWasMade) {
  Device a(root_.path(), false);
  const DeviceKeypair a_id = identity(a);
  // The local clip store cannot be made where a file stands.
  const auto store = sync_control::local_clip_store_dir(settings::AppPaths::from_environment());
  ASSERT_TRUE(store);
  // The parent folders are made so that the file can be written at the store's own path, leaving
  // that path as the one obstacle to the start.
  fs::create_directories(store->parent_path());
  write_file(*store, "in the way");

  auto created = create(a.state());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().context, "command");
  EXPECT_FALSE(running(a));
  const VaultFileV3 v = read_vault_file(root_.path());
  const auto key = own_key(v, a_id);
  ASSERT_TRUE(key);
  const auto cached = cached_key(a);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached == *key);
  EXPECT_TRUE(keys::vault_shadow::load(a.state().paths()) == v);
  // The expected line is built from the answered message, so the log and the user are shown to get
  // the same reason without fixing its wording here.
  EXPECT_EQ(log_.count("error: engine start after setup: " + created.error().message), 1u);
  EXPECT_EQ(log_.count("setup complete"), 0u);
  // The event is sent only once the engine runs, so a setup that stopped short is not counted as
  // done.
  EXPECT_EQ(log_.count("usage: setup_done"), 0u);

  // The next create finds the vault; joining by wrap takes its key.
  fs::remove(*store);
  auto again = create(a.state());
  ASSERT_FALSE(again);
  expect_sentence(again.error(), kSetupExists);
  // Works without another device's approval, because the failed create had already written this
  // device's entry. With the obstacle removed, the join opens that entry and starts sync.
  auto joined = join_by_wrap(a.state());
  ASSERT_TRUE(joined) << joined.error().detail;
  EXPECT_TRUE(*joined);
  EXPECT_TRUE(running(a));
}

// The setup screens probe whatever folder a page names: nothing may be created or changed.
TEST(SetupProbes, AnswerWithoutWritingAnything) {
  tolvarine_test::TempDir dir;
  const fs::path base = dir.path();
  const Key key = keys::testing::random_key();
  const DeviceKeypair phone = identity_of(2);
  // Makes one folder per case. `vault` is written at the usual place and `older` in the
  // "tolvarine" subfolder; nullopt for either leaves that file out.
  auto folder = [&](const std::string& name, std::optional<std::string> vault,
                    std::optional<std::string> older = std::nullopt) {
    const fs::path p = base / name;
    fs::create_directories(p);
    if (vault) write_file(p / "vault.json", *vault);
    if (older) {
      fs::create_directories(p / "tolvarine");
      write_file(p / "tolvarine" / "vault.json", *older);
    }
    return p.string();
  };
  const std::string v2 = R"({"v": 2, "vault_id": "legacy"})";
  write_file(base / "a-file", "not a folder");
  struct Row {
    const char* what;
    std::string path;
    bool exists;
    bool incompatible;
  };
  const Row rows[] = {
      {"missing folder", (base / "absent" / "deeper").string(), false, false},
      {"empty folder", folder("empty", std::nullopt), false, false},
      {"format 3", folder("v3", tolvarine_core::vault::write_vault(vault_of(key, {&phone}, true))),
       true, false},
      {"format 2", folder("v2", v2), false, true},
      {"claims format 3, does not parse", folder("broken3", R"({"v": 3, "vault_id": 7})"), false,
       true},
      {"garbage", folder("garbage", "\x01\x02"), false, true},
      {"format 2 at the older place", folder("older", std::nullopt, v2), false, true},
      {"a file", (base / "a-file").string(), false, false},
      {"relative", "empty", false, false},
      {"empty path", "", false, false},
  };
  // Filling the table above already created all the folders, so this listing is the complete
  // starting state and later differences can come only from the probes.
  const std::string before = tree_of(base);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The two answers are never both true. A file that claims format 3 but has a number as its
    // "vault_id" counts as incompatible, not as existing, while a path with no vault file gives
    // false for both.
    EXPECT_EQ(vault_exists(row.path), row.exists);
    EXPECT_EQ(incompatible_vault_exists(row.path), row.incompatible);
  }
  EXPECT_EQ(tree_of(base), before);
  EXPECT_FALSE(fs::exists(base / "absent"));
  EXPECT_TRUE(fs::is_empty(base / "empty"));
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
