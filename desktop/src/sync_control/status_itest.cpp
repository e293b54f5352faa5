// The status record's view of the medium and the keychain while sync is stopped: real folders,
// a real WebDAV server, the real keychain of a private keyring, and a server that takes the
// request and does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "keys/medium.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/http_stub.hpp"
#include "support/lighttpd.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync/vault_medium.hpp"
#include "sync/webdav.hpp"
#include "sync_control/status.hpp"
#include "sync_control/storage_rules.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keys::testing::random_key;
using tolvarine_core::crypto::Key;

// What the record says of the medium and the keychain.
struct Facts {
  bool vault_exists = false;
  bool key_stored = false;
  bool needs_migration = false;
  std::optional<std::string> storage_attention;
  bool operator==(const Facts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Facts& f) {
  return os << "{vault " << f.vault_exists << ", key " << f.key_stored << ", migration "
            << f.needs_migration << ", attention "
            << (f.storage_attention ? *f.storage_attention : "null") << "}";
}

Facts facts_of(const Status& s) {
  return Facts{s.vault_exists, s.key_stored, s.needs_migration, s.storage_attention};
}

// Equal to the defaults, which is also what the record shows before a probe has handed in facts.
const Facts kNothing{};
const Facts kNotReadyFacts{false, false, false, std::string(kNotReady)};

// Runs the status code on a temporary home, a keychain of its own and a real AppState. A test
// arranges disk and keychain, calls make with a config, then reads the record through settled,
// which lets the background probe finish first.
class StatusStorage : public ::testing::Test {
 public:  // the case tables' set-ups use these
  StatusStorage() {
    auto fresh = settings::testing::fresh_config();
    // A constructor cannot use ASSERT, so a failure is recorded here and the test goes on with a
    // default base_.
    EXPECT_TRUE(fresh) << fresh.error();
    if (fresh) base_ = std::move(*fresh);
    base_.device_name = "Laptop";
  }

  app::AppState& make(const settings::AppConfig& config) {
    state_.reset();
    app::AppWorld world(*keychain_, tolvarine_core::base::system_clock(),
                        tolvarine_core::base::system_random(),
                        settings::AppPaths::from_environment());
    state_ = std::make_unique<app::AppState>(config, std::move(world));
    return *state_;
  }

  // The record once a probe for the current settings has handed in its facts.
  Status settled() {
    (void)status_of(*state_);
    // The call above starts a probe if it finds no fresh facts. Both conditions are needed: no
    // probe is running also before one starts, and facts alone may belong to earlier settings.
    const std::string fingerprint = storage_fingerprint(state_->config.copy());
    EXPECT_TRUE(tolvarine_test::wait_until([&] {
      const auto facts = state_->sync.storage_facts();
      return !state_->sync.storage_probe_running() && facts &&
             facts->config_fingerprint == fingerprint;
    }));
    return status_of(*state_);
  }

  void cache_key(const Key& key) {
    keys::HealGate hold_off;
    // ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_TRUE(keys::store_key(*keychain_, key, hold_off));
  }

  // The folder may not exist yet. The key given here is not put in the keychain: a case that wants
  // key_stored must call cache_key too.
  void write_v3_vault(const fs::path& root, const Key& key) {
    auto identity = keys::testing::identity_of(7);
    fs::create_directories(root);
    keys::testing::write_vault_file(root, keys::testing::vault_of(key, {&identity}, false));
  }

  static void write_v2_vault(const fs::path& root) {
    fs::create_directories(root);
    // No version is set, so the migration cases rely on write_vault producing a file that the
    // probe reports as OtherVersion.
    tolvarine_core::vault::VaultFile old;
    old.vault_id = "0123456789abcdef";
    old.m_cost = 65536;
    old.t_cost = 3;
    old.parallelism = 1;
    tolvarine_test::write_file(root / "vault.json", tolvarine_core::vault::write_vault(old));
  }

  settings::AppConfig folder_config(const fs::path& root) const {
    settings::AppConfig c = base_;
    c.sync_mode = settings::SyncMethod::Folder;
    c.sync_root = root;
    return c;
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir tmp_;
  std::unique_ptr<keys::KeyringVault> keychain_ = keys::testing::private_keyring();
  settings::AppConfig base_;
  std::unique_ptr<app::AppState> state_;  // last: its probe is joined before the rest goes
};

// Each case prepares its folder and keychain and returns a config. The loop then checks the record
// twice: before any reading, where it must show nothing, and after the probe, against the case's
// facts.
TEST_F(StatusStorage, FoldersAndKeysAsTheProbeFindsThem) {
  struct Case {
    const char* name;
    std::function<settings::AppConfig(StatusStorage&, const fs::path& root)> setup;
    Facts facts;
    std::optional<std::string> sync_root;  // "" for the case's own folder
    bool managed = false;
  };
  const Case cases[] = {
      {"nothing configured, no key", [](auto& t, const fs::path&) { return t.base_; }, kNothing,
       std::nullopt},
      {"a shared folder without vault.json",
       [](auto& t, const fs::path& root) {
         fs::create_directories(root);
         return t.folder_config(root);
       },
       kNotReadyFacts, ""},
      {"a shared folder that is not there",
       [](auto& t, const fs::path& root) { return t.folder_config(root); }, kNotReadyFacts, ""},
      {"a shared folder whose vault.json is broken",
       [](auto& t, const fs::path& root) {
         fs::create_directories(root);
         // Cut off in the middle of the object, so it cannot be parsed; the probe then finds
         // neither a valid vault nor one of another version.
         tolvarine_test::write_file(root / "vault.json", "{\"v\": 3, \"vault_id\": ");
         return t.folder_config(root);
       },
       kNotReadyFacts, ""},
      {"the app-managed folder without vault.json",
       [](auto& t, const fs::path&) {
         // A vault is not yet expected in the app's own folder, so its absence brings no notice,
         // unlike in a shared folder.
         settings::AppConfig c = t.base_;
         c.sync_mode = settings::SyncMethod::LanOnly;
         c.sync_root = settings::lan_only_root(settings::AppPaths::from_environment());
         return c;
       },
       kNothing, "managed", true},
      {"a format-3 vault, no key",
       [](auto& t, const fs::path& root) {
         t.write_v3_vault(root, random_key());
         return t.folder_config(root);
       },
       Facts{true, false, false, std::nullopt}, ""},
      {"a format-3 vault and its key",
       [](auto& t, const fs::path& root) {
         const Key key = random_key();
         t.write_v3_vault(root, key);
         t.cache_key(key);
         return t.folder_config(root);
       },
       Facts{true, true, false, std::nullopt}, ""},
      {"only a format-2 vault, a key cached",
       [](auto& t, const fs::path& root) {
         write_v2_vault(root);
         // An unrelated key will do: needs_migration asks whether one is stored, not whether it
         // opens the vault.
         t.cache_key(random_key());
         return t.folder_config(root);
       },
       Facts{false, true, true, std::nullopt}, ""},
      {"only a format-2 vault, no key",
       [](auto& t, const fs::path& root) {
         write_v2_vault(root);
         return t.folder_config(root);
       },
       Facts{false, false, false, std::nullopt}, ""},
      {"a WebDAV address kept while the folder method is on",
       [](auto& t, const fs::path& root) {
         // The folder holds a vault, so vault_exists can be true only if the folder was read;
         // sync_root still shows the address.
         t.write_v3_vault(root, random_key());
         settings::AppConfig c = t.folder_config(root);
         // Nothing listens there: the folder, not the address, must be read.
         c.webdav_url = "http://127.0.0.1:9/dav/";
         return c;
       },
       Facts{true, false, false, std::nullopt}, "webdav: http://127.0.0.1:9/dav/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.reset();                                // its probe may still use the keychain
    keychain_ = keys::testing::private_keyring();  // a keychain of the case's own
    const fs::path root = tmp_.path() / ("case-" + std::to_string(n++));
    const settings::AppConfig config = c.setup(*this, root);
    make(config);

    // What is known before anything was read, whatever the medium holds.
    EXPECT_EQ(facts_of(status_of(*state_)), kNothing);
    const Status s = settled();
    EXPECT_EQ(facts_of(s), c.facts);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.managed_lan_storage, c.managed);
    std::optional<std::string> shown = c.sync_root;
    if (shown && shown->empty()) shown = root.string();
    // The managed folder's path is known only from the config, so the table uses this word for it.
    if (shown && *shown == "managed") shown = config.sync_root->string();
    EXPECT_EQ(s.sync_root, shown);
  }
}

// Facts are cached with sync stopped, then their sources are removed and sync is marked running.
// The record must still say ready, without touching the cache or starting a probe.
TEST_F(StatusStorage, RunningMeansReadyWhateverTheMediumHolds) {
  const fs::path root = tmp_.path() / "share";
  const Key key = random_key();
  write_v3_vault(root, key);
  cache_key(key);
  make(folder_config(root));
  ASSERT_EQ(facts_of(settled()), (Facts{true, true, false, std::nullopt}));
  const auto cached = state_->sync.storage_facts();
  ASSERT_TRUE(cached);

  // The vault file vanishes and the key leaves the keychain while sync runs.
  fs::remove(root / "vault.json");
  keychain_->remove(keys::kVaultKeyAccount);
  // Handing over a sender is what makes running() true here; the test starts no loop of its own.
  auto channel = tolvarine_core::base::channel<sync_loop::Control>();
  state_->sync.set_control(channel.sender);
  const Status s = status_of(*state_);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(facts_of(s), (Facts{true, true, false, std::nullopt}));
  // Nothing was read for it: the cache is as it was and no probe started.
  EXPECT_FALSE(state_->sync.storage_probe_running());
  const auto after = state_->sync.storage_facts();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->read_at_ms, cached->read_at_ms);
  EXPECT_TRUE(after->vault_exists);
}

// Adds a lighttpd server to the fixture, and configs that can point at it or at a stub.
class StatusOverWebdav : public StatusStorage {
 protected:
  void SetUp() override {
    // In SetUp a skip keeps the test body from running, so a machine where the server cannot start
    // skips these tests instead of failing them.
    if (!server_.ok()) GTEST_SKIP() << server_.error();
  }

  settings::AppConfig webdav_config(const std::string& url) const {
    settings::AppConfig c = base_;
    c.sync_mode = settings::SyncMethod::Webdav;
    c.webdav_url = url;
    c.webdav_user = server_.user();
    return c;
  }

  tolvarine_test::Lighttpd server_;
};

// The key is cached in each case, so key_stored stays true and the cases differ by what the server
// holds and whether a password is stored.
TEST_F(StatusOverWebdav, ServerStatesAsTheProbeFindsThem) {
  struct Case {
    const char* name;
    bool vault_on_server;
    bool password_stored;
    Facts facts;
  };
  const Case cases[] = {
      {"a vault and its key", true, true, Facts{true, true, false, std::nullopt}},
      {"no vault yet", false, true, Facts{false, true, false, std::string(kNotReady)}},
      {"no password in the keychain", true, false,
       Facts{false, true, false, std::string(kNotReady)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.reset();
    keychain_ = keys::testing::private_keyring();
    // A path of its own keeps a vault stored by an earlier case out of sight: the second case
    // looks in /case-1/, not /case-0/.
    const std::string path = "/case-" + std::to_string(n++) + "/";
    const Key key = random_key();
    cache_key(key);
    // Without it the medium cannot be opened, which must give the same notice as a missing vault.
    if (c.password_stored) {
      ASSERT_TRUE(keychain_->save(keys::kWebdavPasswordAccount, server_.password()));
    }
    if (c.vault_on_server) {
      auto dav = tolvarine_core::webdav::WebDav::open(server_.url(path), server_.user(),
                                                      server_.password());
      ASSERT_TRUE(dav) << dav.error();
      auto identity = keys::testing::identity_of(7);
      ASSERT_TRUE(tolvarine_core::backend::store_vault_v3(
          *dav, keys::testing::vault_of(key, {&identity}, false)));
    }
    make(webdav_config(server_.url(path)));
    const Status s = settled();
    EXPECT_EQ(facts_of(s), c.facts);
    EXPECT_EQ(s.sync_root, "webdav: " + server_.url(path));
    EXPECT_EQ(s.sync_mode, "webdav");
  }
}

// A server that has taken the request and not answered: the record answers at once from what it
// knows, the one probe waits for the server, and its result is shown once the server answers.
TEST_F(StatusOverWebdav, AServerThatDoesNotAnswerNeverHoldsUpTheRecord) {
  const Key key = random_key();
  cache_key(key);
  ASSERT_TRUE(keychain_->save(keys::kWebdavPasswordAccount, server_.password()));
  auto identity = keys::testing::identity_of(7);
  const std::string vault_text =
      tolvarine_core::vault::write_vault(keys::testing::vault_of(key, {&identity}, false));

  // mu guards answer. requests is atomic, being raised in the stub's handler and read by the test.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  std::atomic<int> requests{0};
  tolvarine_test::HttpStub stalled([&](const tolvarine_test::StubRequest& req) {
    ++requests;
    std::unique_lock lock(mu);
    // The limit lets the handler finish even if answer is never set.
    cv.wait_for(lock, 20s, [&] { return answer; });
    if (req.method == "GET" && req.target == "/sync/vault.json") {
      return tolvarine_test::StubReply{200, {}, vault_text};
    }
    return tolvarine_test::StubReply{404, {}, ""};
  });
  ASSERT_TRUE(stalled.ok());
  // answer is set under the lock, so a handler about to wait cannot miss the notify.
  const auto let_it_answer = [&] {
    std::lock_guard lock(mu);
    answer = true;
    cv.notify_all();
  };
  // An ASSERT below may return early. As release is declared after stalled, it is destroyed first
  // and frees a waiting handler before the stub goes.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{let_it_answer};

  make(webdav_config(stalled.url("/sync/")));
  // A bound for correctness: the record must not wait on the server at all.
  const auto timed_status = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    Status s = status_of(*state_);
    // Well under the 20 s the handler may hold a request, so a record that waited for the server
    // would fail this.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the server holds its answer for good
    return s;
  };
  EXPECT_EQ(facts_of(timed_status()), kNothing);
  // From here on the probe is known to be waiting on the handler.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return requests.load() == 1; }));
  // Each of these finds no facts and asks for a probe again; the request count must stay at 1.
  for (int i = 0; i < 3; ++i) {
    const Status s = timed_status();
    EXPECT_EQ(facts_of(s), kNothing);
    EXPECT_FALSE(s.running);
  }
  EXPECT_TRUE(state_->sync.storage_probe_running());
  EXPECT_EQ(requests.load(), 1);  // one probe at a time

  let_it_answer();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !state_->sync.storage_probe_running(); }));
  // Relies on the facts being in the cache by the time storage_probe_running turns false.
  EXPECT_EQ(facts_of(status_of(*state_)), (Facts{true, true, false, std::nullopt}));
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
