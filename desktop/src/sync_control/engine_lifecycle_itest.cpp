// Engine start and stop over a real folder, keychain and X display: the slots, repeated and
// concurrent starts, the refusals that leave nothing running, the repairs of the vault file in
// the app-managed storage, and the mesh step.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "keys/vault_shadow.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/lighttpd.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/storage_rules.hpp"
#include "usage/usage_store.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
namespace backend = tolvarine_core::backend;
using itest::Device;

bool running(app::AppState& s) {
  return s.sync.control().has_value();
}

class EngineLifecycle : public testing::Test {
 protected:
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
};

TEST_F(EngineLifecycle, StartsStopsAndStartsAgain) {
  Device device(root_.path());
  auto& s = device.state();
  auto started = s.sync.start(sync_inputs(s));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);
  EXPECT_TRUE(running(s));
  const auto engine = s.sync.engine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") == 1; }));

  // Already running: nothing changes.
  ASSERT_TRUE(s.sync.start(sync_inputs(s)).value_or(false));
  EXPECT_EQ(s.sync.engine(), engine);

  s.sync.stop();
  EXPECT_FALSE(running(s));
  EXPECT_FALSE(s.sync.engine());
  EXPECT_FALSE(s.sync.mesh());
  s.sync.stop();  // nothing runs: nothing happens

  ASSERT_TRUE(s.sync.start(sync_inputs(s)).value_or(false));
  EXPECT_TRUE(running(s));
  EXPECT_NE(s.sync.engine(), engine);
  s.sync.stop();
  EXPECT_EQ(log_.count("sync loop started"), 2u);
}

// A restart finds the clipboard as it left it: that is no new copy for the history or the medium.
TEST_F(EngineLifecycle, ARestartDoesNotCaptureTheUnchangedClipboardAgain) {
  if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  Device device(root_.path());
  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  auto copied = tolvarine_test::run_program(
      {"sh", "-c",
       "xclip -display " + device.display() + " -selection clipboard -i >/dev/null 2>&1"},
      "copied once");
  ASSERT_EQ(copied.exit_code, 0);
  const auto clips = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_.path() / "clips")) {
      n += e.path().extension() == ".tvr" ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return clips() == 1; }));
  device.state().sync.stop();

  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  // Several ticks of the new loop, each of which reads the clipboard.
  const auto& shared = *device.state().shared;
  const std::uint64_t first = shared.next_poll_at_ms.load();
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return shared.next_poll_at_ms.load() > first + 2'000; }));
  EXPECT_EQ(clips(), 1u);
  EXPECT_EQ(shared.history.get().size(), 1u);
  device.state().sync.stop();
}

TEST_F(EngineLifecycle, TheLoopCountsACapturedClipInTheApplicationsUsageStore) {
  if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  Device device(root_.path());
  auto& s = device.state();
  auto memory = usage::UsageStore::open_in_memory();
  ASSERT_TRUE(memory) << memory.error();
  s.usage->store().set(std::move(*memory));
  ASSERT_TRUE(s.sync.start(sync_inputs(s)).value_or(false));
  auto copied = tolvarine_test::run_program(
      {"sh", "-c",
       "xclip -display " + device.display() + " -selection clipboard -i >/dev/null 2>&1"},
      "counted once");
  ASSERT_EQ(copied.exit_code, 0);

  const auto own = [&] {
    return s.usage->store().with(
        [&](usage::UsageStore& store) { return store.own_rows(s.usage->device_id(), 0); });
  };
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    auto rows = own();
    return rows && rows->size() == 1;
  }));
  const auto row = own()->at(0);
  EXPECT_EQ(row.device_id, s.config.copy().device_id);
  EXPECT_EQ(std::tie(row.category, row.transport, row.direction, row.count),
            std::make_tuple("clipboard", "folder", "out", 1u));
  EXPECT_GT(row.bytes, 0u);
  s.sync.stop();
}

TEST_F(EngineLifecycle, ConcurrentStartsRunOneSyncThread) {
  Device device(root_.path());
  std::atomic<int> yes{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      if (device.state().sync.start(sync_inputs(device.state())).value_or(false)) ++yes;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(yes.load(), 4);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") >= 1; }));
  device.state().sync.stop();
  EXPECT_EQ(log_.count("sync loop started"), 1u);
  EXPECT_EQ(device.meshes()->started.size(), 1u);
}

// Each refusal leaves no sender, engine, thread or mesh, and writes nothing to the folder.
TEST_F(EngineLifecycle, RefusalsStartNothing) {
  {
    SCOPED_TRACE("not configured");
    Device device(root_.path(), false);
    device.state().config.update([](settings::AppConfig& c) {
      c.sync_root.reset();
      c.webdav_url.clear();
    });
    auto r = device.state().sync.start(sync_inputs(device.state()));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    SCOPED_TRACE("no vault.json in the shared folder");
    Device device(root_.path(), false);
    auto r = device.state().sync.start(sync_inputs(device.state()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().user_message(), kNotReady);
    EXPECT_TRUE(fs::is_empty(root_.path()));
    EXPECT_FALSE(running(device.state()));
  }
  {
    SCOPED_TRACE("a vault, but no key cached");
    Device device(root_.path());
    for (const auto& account : {"vault-key", "vault-key-hw"}) device.keychain().remove(account);
    auto r = device.state().sync.start(sync_inputs(device.state()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(device.state().sync.engine());
  }
  fs::remove_all(root_.path() / "clips");
  fs::remove_all(root_.path() / "vv");
  fs::remove(root_.path() / "vault.json");
  {
    SCOPED_TRACE("only an older-format vault: the guided re-setup");
    Device device(root_.path());
    fs::remove(root_.path() / "vault.json");
    tolvarine_test::write_file(root_.path() / "vault.json",
                               R"({"v":2,"kdf":"argon2id","salt":"AAAA","check":"AAAA"})");
    auto r = device.state().sync.start(sync_inputs(device.state()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(log_.count("routing to guided re-setup"), 1u);
    EXPECT_FALSE(running(device.state()));
    EXPECT_TRUE(device.meshes()->started.empty());
  }
}

// The development passphrase is what start-up read, never what the process environment holds
// at the time of a start.
TEST_F(EngineLifecycle, DevPassphraseIsTheOneGivenAtStartUp) {
  struct Case {
    const char* name;
    std::optional<std::string> process_env;
    std::string given;
    bool passphrase_mode;
  };
  const Case cases[] = {
      {"set in the process after start-up only", "pw", "", false},
      {"given at start-up", std::nullopt, "pw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempDir root;
    home_.set_env(app::kPassphraseVariable, std::nullopt);
    Device device(root.path(), true, app::kSyncStopWait, {}, {}, app::SyncEnvironment{c.given});
    home_.set_env(app::kPassphraseVariable, c.process_env);
    // Only an older-format vault, which the passphrase does not open.
    fs::remove(root.path() / "vault.json");
    tolvarine_test::write_file(root.path() / "vault.json",
                               R"({"v":2,"kdf":"argon2id","salt":"AAAA","check":"AAAA"})");
    const auto before = log_.count("routing to guided re-setup");
    auto r = device.state().sync.start(sync_inputs(device.state()));
    if (c.passphrase_mode) {
      EXPECT_FALSE(r) << "the passphrase opened a vault it does not fit";
      EXPECT_EQ(log_.count("routing to guided re-setup"), before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
      EXPECT_EQ(log_.count("routing to guided re-setup"), before + 1);
    }
    EXPECT_FALSE(running(device.state()));
  }
}

TEST_F(EngineLifecycle, NoLocalDataDirectoryFailsTheStoreStepAndLeavesNothing) {
  // The world is made after: it reads where things go once.
  home_.set_env("XDG_DATA_HOME", "relative/not/used");
  home_.set_env("HOME", std::nullopt);
  Device device(root_.path());
  auto r = device.state().sync.start(sync_inputs(device.state()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_message(), "no local data directory available for the clip store");
  EXPECT_FALSE(running(device.state()));
  EXPECT_FALSE(device.state().sync.engine());
  EXPECT_TRUE(device.meshes()->started.empty());
}

TEST_F(EngineLifecycle, AppManagedStorageGetsItsMissingVaultBackFromTheCachedKey) {
  const auto managed = settings::lan_only_root(settings::AppPaths::from_environment());
  ASSERT_TRUE(managed);
  Device device(*managed);
  device.state().config.update(
      [&](settings::AppConfig& c) { c.sync_mode = settings::SyncMethod::LanOnly; });
  fs::remove(*managed / "vault.json");
  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  EXPECT_EQ(log_.count("startup: repaired a missing/corrupt vault.json locally"), 1u);
  EXPECT_TRUE(fs::exists(*managed / "vault.json"));
  device.state().sync.stop();
}

// The readiness check of a shared folder must not keep out the restore of this device's own
// copy: a damaged vault.json goes back and sync starts. A missing one may still be on its way
// from the cloud client, so it still waits.
TEST_F(EngineLifecycle, ADamagedVaultFileIsPutBackFromTheLastGoodCopyBeforeTheReadinessCheck) {
  const struct {
    const char* what;
    bool damaged;  // false: vault.json is missing
  } cases[] = {{"damaged", true}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t restored = log_.count("restored this device's last-good copy");
    tolvarine_test::TempDir root;
    Device device(root.path());
    auto identity = device.state().keys.identity().vault_device_keypair();
    ASSERT_TRUE(identity) << identity.error();
    const std::string genuine = tolvarine_test::read_file(root.path() / "vault.json");
    ASSERT_TRUE(keys::vault_shadow::save(device.state().paths(),
                                         keys::testing::read_vault_file(root.path()), device.key(),
                                         *identity, device.state().keys.random()));
    if (c.damaged) {
      tolvarine_test::write_file(root.path() / "vault.json", "{\"v\": 3, \"trusted");
    } else {
      fs::remove(root.path() / "vault.json");
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      auto r = device.state().sync.start(sync_inputs(device.state()));
      if (c.damaged) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r);
        EXPECT_TRUE(running(device.state()));
        EXPECT_EQ(tolvarine_test::read_file(root.path() / "vault.json"), genuine);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().user_message(), kNotReady);
        EXPECT_FALSE(fs::exists(root.path() / "vault.json"));
      }
      device.state().sync.stop();
    }
    EXPECT_EQ(log_.count("restored this device's last-good copy"), restored + (c.damaged ? 1 : 0));
  }
}

TEST_F(EngineLifecycle, MeshStartsWithParsedPeersAndItsFailureDoesNotStopTheEngine) {
  Device device(root_.path());
  device.state().config.update([](settings::AppConfig& c) {
    c.manual_peers = {"127.0.0.1", "no such host .invalid", "[::1]:5000"};
  });
  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  ASSERT_EQ(device.meshes()->inputs.size(), 1u);
  ASSERT_EQ(device.meshes()->inputs[0].manual_peers.size(), 2u);
  EXPECT_EQ(device.meshes()->inputs[0].manual_peers[0].to_string(), "127.0.0.1:41952");
  EXPECT_EQ(device.meshes()->inputs[0].manual_peers[1].to_string(), "[::1]:5000");
  EXPECT_EQ(log_.count("error: manual peer 'no such host .invalid'"), 1u);
  ASSERT_TRUE(device.state().sync.mesh());
  const auto mesh = device.meshes()->started[0];
  device.state().sync.stop();
  EXPECT_EQ(mesh->shutdown_count(), 1);

  device.meshes()->fail = true;
  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  EXPECT_EQ(log_.count("error: lan mesh failed to start: port taken"), 1u);
  EXPECT_FALSE(device.state().sync.mesh());
  EXPECT_TRUE(running(device.state()));
  device.state().sync.stop();

  device.state().config.update([](settings::AppConfig& c) { c.lan_enabled = false; });
  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  EXPECT_EQ(log_.count("lan mesh disabled in config"), 1u);
  device.state().sync.stop();
}

// A poll that waits on a frozen server is cut short by the stop: the thread ends well inside
// the stop's wait, while the server still answers nothing.
TEST_F(EngineLifecycle, AStopCutsShortAPollThatWaitsOnTheServer) {
  tolvarine_test::Lighttpd server;
  ASSERT_TRUE(server.ok()) << server.error();
  Device device(server.doc_root(), true, std::chrono::minutes(5));
  ASSERT_TRUE(device.keychain().save(keys::kWebdavPasswordAccount, server.password()));
  device.state().config.update([&](settings::AppConfig& c) {
    c.sync_mode = settings::SyncMethod::Webdav;
    c.webdav_url = server.url();
    c.webdav_user = server.user();
  });
  ASSERT_TRUE(device.state().sync.start(sync_inputs(device.state())).value_or(false));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") == 1; }));
  ASSERT_TRUE(server.pause());
  // The loop stops finishing its ticks: it sits in a request the server will not answer (its
  // first poll, or the next one it was due for).
  auto& shared = *device.state().shared;
  const auto& clock = tolvarine_core::base::system_clock();
  const std::uint64_t paused_at = clock.now_ms();
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        const std::uint64_t now = clock.now_ms();
        const std::uint64_t due = shared.next_poll_at_ms.load();
        return now > paused_at + 1'500 && (due == 0 || now > due + 1'000);
      },
      std::chrono::seconds(10)));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    device.state().sync.stop();
    stopped = true;
  });
  // Far inside both the stop's wait and the request's own 30 s limit.
  const bool in_time =
      tolvarine_test::wait_until([&] { return stopped.load(); }, std::chrono::seconds(15));
  ASSERT_TRUE(server.resume());
  stopper.join();
  EXPECT_TRUE(in_time) << "the stop waited on the frozen server";
  EXPECT_EQ(log_.count("still holds the sync thread"), 0u) << "the thread was let go, not ended";
  EXPECT_FALSE(device.state().sync.engine());
  EXPECT_FALSE(running(device.state()));
}

// The real medium, whose clip reads wait, once the gate is shut, until it opens again: a stop
// cannot cut them short, as it cannot a folder read on a stalled mount.
class StalledMedium final : public backend::SyncBackend {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    bool shut = true;
    int waiting = 0;
    void open() {
      std::lock_guard lock(mu);
      shut = false;
      changed.notify_all();
    }
    bool wait_for_readers(int n) {
      std::unique_lock lock(mu);
      return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= n; });
    }
  };

  StalledMedium(std::unique_ptr<backend::SyncBackend> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  Result<backend::FileBytes> get(std::string_view name) override {
    {
      std::unique_lock lock(gate_->mu);
      ++gate_->waiting;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [&] { return !gate_->shut; });
      --gate_->waiting;
    }
    return inner_->get(name);
  }
  Result<void> put(std::string_view name, const backend::FileBytes& bytes) override {
    return inner_->put(name, bytes);
  }
  Result<void> overwrite_clip(std::string_view name, const backend::FileBytes& bytes) override {
    return inner_->overwrite_clip(name, bytes);
  }
  Result<std::vector<std::string>> list() override { return inner_->list(); }
  Result<void> remove(std::string_view name) override { return inner_->remove(name); }
  Result<void> put_watermark(std::string_view device_id, const backend::FileBytes& bytes) override {
    return inner_->put_watermark(device_id, bytes);
  }
  Result<std::vector<backend::Watermark>> list_watermarks() override {
    return inner_->list_watermarks();
  }
  std::optional<fs::path> local_clips_dir() const override { return inner_->local_clips_dir(); }
  Result<std::optional<backend::FileBytes>> read_root_file(std::string_view rel_path,
                                                           std::uint64_t cap) const override {
    return inner_->read_root_file(rel_path, cap);
  }
  Result<void> write_root_file(std::string_view rel_path, const backend::FileBytes& bytes,
                               backend::RootWrite how) const override {
    return inner_->write_root_file(rel_path, bytes, how);
  }
  std::string shown_root_file(std::string_view rel_path) const override {
    return inner_->shown_root_file(rel_path);
  }
  std::optional<std::string_view> older_vault_file() const override {
    return inner_->older_vault_file();
  }

 private:
  std::unique_ptr<backend::SyncBackend> inner_;
  std::shared_ptr<Gate> gate_;
};

// A read the medium holds past the stop: a stop and a restart return within their bound all
// the same, and the thread left behind ends on its own once the read returns, letting its
// engine go.
TEST_F(EngineLifecycle, AStopAndARestartDoNotWaitForAReadTheMediumHolds) {
  auto gate = std::make_shared<StalledMedium::Gate>();
  Device device(root_.path(), true, std::chrono::seconds(1),
                [gate](std::unique_ptr<backend::SyncBackend> medium) {
                  return std::make_unique<StalledMedium>(std::move(medium), gate);
                });
  struct Opened {
    StalledMedium::Gate& gate;
    ~Opened() { gate.open(); }  // whatever fails, nothing stays held past the test
  } opened{*gate};
  auto& s = device.state();
  // A peer's clip for the poll to read.
  fs::create_directories(root_.path() / "clips");
  tolvarine_test::write_file(root_.path() / "clips" / "1700000000000-0b0b0b0b-00aa.tvr", "x");
  ASSERT_TRUE(s.sync.start(sync_inputs(s)).value_or(false));
  ASSERT_TRUE(gate->wait_for_readers(1)) << "the poll never reached its read";

  const std::weak_ptr<tolvarine_core::engine::SyncEngine> first = s.sync.engine();
  const auto within_bound = [&](const std::function<void()>& step) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      step();
      done = true;
    });
    // Far beyond the stop's wait of 1 s; without the bound the step waits for the gate.
    const bool in_time =
        tolvarine_test::wait_until([&] { return done.load(); }, std::chrono::seconds(30));
    if (!in_time) gate->open();
    worker.join();
    return in_time;
  };
  ASSERT_TRUE(within_bound([&] { s.sync.stop(); })) << "the stop waited for the held read";
  EXPECT_EQ(log_.count("still holds the sync thread"), 1u);
  EXPECT_FALSE(running(s));
  EXPECT_FALSE(s.sync.engine());
  EXPECT_FALSE(first.expired()) << "the thread left behind lost its engine";

  // A new loop starts beside the one left behind, and a restart of it does not wait either.
  ASSERT_TRUE(s.sync.start(sync_inputs(s)).value_or(false));
  ASSERT_TRUE(gate->wait_for_readers(2));
  tolvarine_core::engine::SyncEngine* second = s.sync.engine().get();
  bool restarted = false;
  ASSERT_TRUE(within_bound([&] {
    const auto r = s.sync.restart_if(sync_inputs(s), second);
    restarted = r && *r && **r;
  })) << "the restart waited for the held read";
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(running(s));

  // The medium answers: the threads left behind end by themselves and let their engines go.
  gate->open();
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return first.expired(); }));
  s.sync.stop();
  EXPECT_FALSE(running(s));
  EXPECT_EQ(log_.count("still holds the sync thread"), 2u);
}

TEST(EngineLifecycleValues, LoopSettingsFloorAndSaturate) {
  settings::AppConfig c;
  c.media_budget_bytes = 0;
  c.media_max_age_days = 300'000'000'000'000ULL;
  c.text_retention_days = 2;
  c.sensitive_ttl_minutes = 5;
  const auto s = loop_settings_of(c);
  EXPECT_EQ(s.media_budget_bytes, kMinMediaBudget);
  EXPECT_EQ(s.media_max_age_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.text_max_age_ms, 2u * 86'400'000u);
  EXPECT_EQ(s.sensitive_ttl_ms, 300'000u);
}

TEST(EngineLifecycleValues, PeerAddresses) {
  const struct {
    const char* entry;
    const char* want;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:41952", ""},
      {"  127.0.0.1:9 ", "127.0.0.1:9", ""},
      {"[::1]:5000", "[::1]:5000", ""},
      {"[::1]", "[::1]:41952", ""},
      // The last group of an IPv6 address outside brackets reads like a port.
      {"fe80::1:41952", "", "an IPv6 address must be written in square brackets"},
      {"::1", "", "an IPv6 address must be written in square brackets"},
      {"127.0.0.1:0", "", "invalid port '0'"},
      {"127.0.0.1:70000", "", "invalid port '70000'"},
      {"[::1", "", "unclosed '['"},
      {"", "", "no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = parse_peer_addr(c.entry);
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().user_message().find(c.error), std::string::npos)
          << got.error().user_message();
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->to_string(), c.want);
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
