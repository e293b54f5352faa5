// Switching the sync method on a real device: folder, then a real WebDAV server, then the
// local network; the vault file carried over, the history seeded, the switch announced with the
// WebDAV settings sealed, and a second device following the announcement. Bad input changes
// nothing: the settings file, the keychain and the media are compared before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "history/history_store.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/lighttpd.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"
#include "sync/marker_mac.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/mode_switch.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
using itest::Device;

// The running loop writes its watermark meanwhile: a temporary file may go between the listing
// and its read, and is no part of what the folder holds.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".tmp" || !it->is_regular_file(ec)) continue;
    out[p.lexically_relative(root).string()] = tolvarine_test::read_file(p);
  }
  return out;
}

std::optional<std::string> stored_password(keys::SecretVault& keychain) {
  auto got = keychain.load(keys::kWebdavPasswordAccount);
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->view());
}

std::string config_file_bytes() {
  auto dir = settings::app_dir(settings::AppPaths::from_environment());
  return dir ? tolvarine_test::read_file(*dir / "config.json") : std::string();
}

// Copies `text` on the device's display and waits until its history holds `count` rows.
std::vector<history::ClipMeta> copy_and_wait(Device& d, const std::string& text,
                                             std::size_t count) {
  // xclip stays behind to serve the selection: its output must not hold the pipe open.
  auto copied = tolvarine_test::run_program(
      {"sh", "-c", "xclip -display " + d.display() + " -selection clipboard -i >/dev/null 2>&1"},
      text);
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  std::vector<history::ClipMeta> rows;
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        auto db = d.state().history.open(*history::history_db_path(d.state().paths()));
        if (!db) return false;
        auto got = db->load_meta(100);
        if (!got) return false;
        rows = *got;
        return rows.size() >= count;
      },
      std::chrono::seconds(10)));
  return rows;
}

class ModeSwitch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  }
  tolvarine_test::Lighttpd server_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
};

TEST_F(ModeSwitch, FolderToWebdavToLanOnlyCarriesTheVaultSeedsAndAnnounces) {
  std::optional<app::ModeEvent> webdav_event;
  std::optional<tolvarine_core::crypto::Key> key_a;
  std::string vault_bytes;
  {
    tolvarine_test::TempHome home_a;
    Device a(root_.path());
    key_a.emplace(a.key().clone());
    ASSERT_TRUE(a.state().sync.start(sync_inputs(a.state())).value_or(false));
    const auto rows = copy_and_wait(a, "first clip", 1);
    copy_and_wait(a, "second clip", 2);
    ASSERT_FALSE(rows.empty());
    const std::string pinned = rows.front().name;
    {
      auto db = a.state().history.open(*history::history_db_path(a.state().paths()));
      ASSERT_TRUE(db && db->set_pinned(pinned, true));
    }
    vault_bytes = tolvarine_test::read_file(root_.path() / "vault.json");

    auto switched = set_sync_mode(a.state().sync, a.state(), "webdav", " " + server_.url() + " ",
                                  " " + server_.user() + " ", server_.password(), std::nullopt);
    ASSERT_TRUE(switched) << switched.error().message;
    const auto config = a.state().config.copy();
    EXPECT_EQ(config.sync_mode, settings::SyncMethod::Webdav);
    EXPECT_EQ(config.webdav_url, server_.url());
    EXPECT_EQ(config.webdav_user, server_.user());
    EXPECT_EQ(stored_password(a.keychain()), server_.password());
    EXPECT_TRUE(a.state().sync.control().has_value());

    const fs::path dav = server_.doc_root();
    EXPECT_EQ(tolvarine_test::read_file(dav / "vault.json"), vault_bytes);  // carried as it was
    EXPECT_TRUE(fs::exists(dav / "clips" / pinned));
    const std::string pin = tolvarine_test::read_file(dav / "clips" / (pinned + ".pin"));
    const auto mac = tolvarine_core::engine::marker::seal(a.key(), pinned + ".pin");
    EXPECT_EQ(pin, std::string(mac.begin(), mac.end()));
    EXPECT_EQ(log_.count("seeded 2 clips, 1 markers to new sync backend (0 already present, 0 "
                         "failed)"),
              1u);

    ASSERT_GE(a.meshes()->started.size(), 2u);
    const auto events = a.meshes()->started.back()->mode_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mode, "webdav");
    EXPECT_EQ(events[0].ts, config.sync_mode_ts);
    ASSERT_TRUE(events[0].webdav);
    auto opened = unseal_webdav(a.key(), *events[0].webdav);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->url, server_.url());
    EXPECT_EQ(opened->pass, server_.password());
    webdav_event = events[0];
    EXPECT_EQ(a.notes().back(), "Tolvarine: Sync method: WebDAV server");

    // Then the local network only: the managed folder gets the vault, the event has no secrets.
    ASSERT_TRUE(set_sync_mode(a.state().sync, a.state(), "lan_only", std::nullopt, std::nullopt,
                              std::nullopt, "/ignored/for/this/method"));
    const auto lan = settings::lan_only_root(settings::AppPaths::from_environment());
    ASSERT_TRUE(lan);
    EXPECT_EQ(a.state().config.copy().sync_root, *lan);
    EXPECT_EQ(tolvarine_test::read_file(*lan / "vault.json"), vault_bytes);
    const auto lan_events = a.meshes()->started.back()->mode_events();
    ASSERT_EQ(lan_events.size(), 1u);
    EXPECT_EQ(lan_events[0].mode, "lan_only");
    EXPECT_FALSE(lan_events[0].webdav);
    a.state().sync.stop();
  }

  // A second device of the same vault follows the WebDAV announcement.
  tolvarine_test::TempHome home_b;
  tolvarine_test::TempDir root_b;
  Device b(root_b.path(), false);
  tolvarine_test::write_file(root_b.path() / "vault.json", vault_bytes);
  ASSERT_TRUE(keys::store_key(b.keychain(), *key_a, b.state().keys.heal().gate()));
  b.state().sync.follow_mode_event(sync_inputs(b.state()), *webdav_event, "Laptop A");
  const auto config = b.state().config.copy();
  EXPECT_EQ(config.sync_mode, settings::SyncMethod::Webdav);
  EXPECT_EQ(config.webdav_url, server_.url());
  EXPECT_EQ(config.sync_mode_ts, webdav_event->ts);
  EXPECT_EQ(stored_password(b.keychain()), server_.password());
  EXPECT_TRUE(b.state().sync.control().has_value());
  EXPECT_EQ(b.notes().back(), "Tolvarine: Sync method: WebDAV server (switched by Laptop A)");

  // The same announcement again is old news.
  const auto before = log_.count("sync method switched to webdav");
  b.state().sync.follow_mode_event(sync_inputs(b.state()), *webdav_event, "Laptop A");
  EXPECT_EQ(log_.count("sync method switched to webdav"), before);
  b.state().sync.stop();
}

// Each refusal leaves config.json, the keychain and both media as they were, and the engine
// running on the old medium.
TEST_F(ModeSwitch, RefusalsChangeNothing) {
  tolvarine_test::TempHome home;
  Device d(root_.path());
  ASSERT_TRUE(d.keychain().save(keys::kWebdavPasswordAccount, "the working one"));
  ASSERT_TRUE(d.state().sync.start(sync_inputs(d.state())).value_or(false));
  const auto data = settings::data_dir(settings::AppPaths::from_environment());
  ASSERT_TRUE(data);
  const fs::path inside_private = *data / "somewhere";
  const fs::path dav = server_.doc_root();

  struct Case {
    const char* what;
    std::string mode;
    std::optional<std::string> url;
    std::optional<std::string> root;
    tolvarine_core::base::WriteFaults faults;
    std::string error_start;
  };
  const Case cases[] = {
      {"unknown mode", "WebDAV", std::nullopt, std::nullopt, {}, "unknown sync method 'WebDAV'"},
      {"clear-text password to another machine",
       "webdav",
       std::string("http://192.168.1.5/dav"),
       std::nullopt,
       {},
       "Use https://"},
      {"a relative folder",
       "folder",
       std::nullopt,
       std::string("relative/dir"),
       {},
       "Choose an absolute local folder."},
      {"the private data folder",
       "folder",
       std::nullopt,
       inside_private.string(),
       {},
       "That location is reserved"},
      {"a server that is down",
       "webdav",
       std::string("http://127.0.0.1:9/dav"),
       std::nullopt,
       {},
       "Could not reach the new sync backend; nothing was changed."},
      {"a save that fails", "webdav", server_.url(), std::nullopt,
       tolvarine_core::base::WriteFaults{1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config_before = config_file_bytes();
    const auto folder_before = files_under(root_.path());
    const auto in_memory = d.state().config.copy();
    d.state().set_config_faults(c.faults);
    auto r = set_sync_mode(d.state().sync, d.state(), c.mode, c.url, server_.user(),
                           server_.password(), c.root);
    d.state().set_config_faults({});
    ASSERT_FALSE(r);
    if (!c.error_start.empty()) {
      EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
    }
    EXPECT_EQ(config_file_bytes(), config_before);
    EXPECT_EQ(d.state().config.copy().sync_mode, in_memory.sync_mode);
    EXPECT_EQ(d.state().config.copy().webdav_url, in_memory.webdav_url);
    EXPECT_EQ(stored_password(d.keychain()), "the working one");
    EXPECT_TRUE(d.state().sync.control().has_value());
    // The old folder is untouched; a vault copied to the new place before the save stays there.
    const auto folder_after = files_under(root_.path());
    EXPECT_EQ(folder_after.count("vault.json"), 1u);
    EXPECT_EQ(folder_after.at("vault.json"), folder_before.at("vault.json"));
  }
  EXPECT_FALSE(fs::exists(inside_private));
  d.state().sync.stop();
}

// What the keychain holds after a switch to WebDAV that failed must go with the settings that
// stayed: the working password, or none when it could not be put back. A working password that
// cannot be read refuses the switch before the new one is written.
TEST_F(ModeSwitch, AFailedSwitchNeverLeavesTheNewPasswordStored) {
  tolvarine_test::TempHome home;
  Device d(root_.path());
  ASSERT_TRUE(d.state().sync.start(sync_inputs(d.state())).value_or(false));
  struct Row {
    const char* what;
    itest::FaultyKeychain::Refusal rule;
    std::optional<std::string> stored;
  };
  const Row rows[] = {
      {"the working password cannot be put back",
       [](std::string_view op, std::string_view, std::string_view value) {
         return op == "save" && value == "the working one";
       },
       std::nullopt},
      {"the working password cannot be read",
       [](std::string_view op, std::string_view account, std::string_view) {
         return op == "load" && account == keys::kWebdavPasswordAccount;
       },
       "the working one"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(d.keychain().save(keys::kWebdavPasswordAccount, "the working one"));
    const std::string config_before = config_file_bytes();
    d.faulty_keychain().refuse(row.rule);
    d.state().set_config_faults(tolvarine_core::base::WriteFaults{1});
    auto r = set_sync_mode(d.state().sync, d.state(), "webdav", server_.url(), server_.user(),
                           server_.password(), std::nullopt);
    d.state().set_config_faults({});
    d.faulty_keychain().refuse({});
    ASSERT_FALSE(r);
    EXPECT_EQ(config_file_bytes(), config_before);
    EXPECT_EQ(stored_password(d.keychain()), row.stored);
    EXPECT_TRUE(d.state().sync.control().has_value());
  }
  d.state().sync.stop();
}

TEST(ModeSwitchLabels, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"lan_only", "Local network"},
      {"webdav", "WebDAV server"},
      {"folder", "Shared cloud or NAS folder"},
      {"", "Shared cloud or NAS folder"},
      {"lan", "Shared cloud or NAS folder"},
  };
  for (const auto& [mode, label] : cases) EXPECT_EQ(sync_mode_label(mode), label) << mode;
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
