// One desktop device for the engine start, status and switch tests: its own HOME and XDG dirs,
// a private keychain service, an X display, its settings file, an identity and a vault key that
// opens the vault in its shared folder. The LAN mesh is a recording one. Needs the private
// keyring of with_keyring.sh.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/thread.hpp"
#include "settings/config_file.hpp"
#include "support/desktop/keys.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::sync_control::itest {

// Records what the engine's owner asks of the mesh.
class RecordingMesh final : public app::DesktopMesh {
 public:
  void broadcast(std::string, sync_loop::SharedBytes) override {}
  void sync_now() override {}
  void marker_event(sync_loop::MarkerEvent) override {}
  void marker_seed(std::vector<sync_loop::MarkerEvent>) override {}
  std::optional<sync_loop::Bytes> fetch_clip_from_any_peer(const std::string&) override {
    return std::nullopt;
  }
  void shutdown() override {
    std::lock_guard lock(mu);
    ++shutdowns;
  }
  void mode_event(app::ModeEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::size_t online_peers() const override { return 0; }

  std::vector<app::ModeEvent> mode_events() const {
    std::lock_guard lock(mu);
    return events;
  }
  int shutdown_count() const {
    std::lock_guard lock(mu);
    return shutdowns;
  }

 private:
  mutable std::mutex mu;
  std::vector<app::ModeEvent> events;
  int shutdowns = 0;
};

// The private keyring with a switch to refuse some of its calls, as a locked or failing
// keychain would: `refuse` sees the operation ("load", "save"), the account and, for a save,
// the value, and says whether that call fails.
class FaultyKeychain final : public keys::SecretVault {
 public:
  using Refusal =
      std::function<bool(std::string_view op, std::string_view account, std::string_view value)>;
  explicit FaultyKeychain(std::unique_ptr<keys::KeyringVault> real) : real_(std::move(real)) {}

  void refuse(Refusal rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  tolvarine_core::Result<std::optional<keys::SecretBytes>> load(std::string_view account) override {
    if (refused("load", account, {})) return refusal();
    return real_->load(account);
  }
  tolvarine_core::Result<void> save(std::string_view account, std::string_view value) override {
    if (refused("save", account, value)) return refusal();
    return real_->save(account, value);
  }
  void remove(std::string_view account) override { real_->remove(account); }
  keys::KeyringVault& real() { return *real_; }

 private:
  bool refused(std::string_view op, std::string_view account, std::string_view value) {
    std::lock_guard lock(mu_);
    return rule_ && rule_(op, account, value);
  }
  static tolvarine_core::Unexpected<tolvarine_core::Error> refusal() {
    return tolvarine_core::fail(tolvarine_core::Error::message("the keychain is locked"));
  }

  std::unique_ptr<keys::KeyringVault> real_;
  std::mutex mu_;
  Refusal rule_;
};

struct Meshes {
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingMesh>> started;
  std::vector<app::MeshStartInputs> inputs;
  bool fail = false;
};

// The real clock, with a step a test can run before each sleep: it pins what another thread
// has done by the time a wait in the code under test ends.
class GatedClock : public tolvarine_core::base::Clock {
 public:
  std::uint64_t now_ms() const override { return real().now_ms(); }
  tolvarine_core::base::MonoTime monotonic() const override { return real().monotonic(); }
  void sleep_until(tolvarine_core::base::MonoTime t) override {
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (gate) gate();
    real().sleep_until(t);
  }
  void set_gate(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }

 private:
  static tolvarine_core::base::Clock& real() { return tolvarine_core::base::system_clock(); }
  std::mutex mu_;
  std::function<void()> gate_;
};

class Device {
 public:
  // `with_vault`: a vault of this device alone in `root`, its key cached in the keychain.
  // `stop_wait`: how long a stop waits for the sync thread; `wrap_medium`: the world's;
  // `start_mesh`: a real mesh in place of the recording one; `sync_env`: what start-up read of
  // the environment.
  Device(const std::filesystem::path& root, bool with_vault = true,
         std::chrono::milliseconds stop_wait = app::kSyncStopWait,
         decltype(app::AppWorld::wrap_medium) wrap_medium = {}, app::MeshStarter start_mesh = {},
         app::SyncEnvironment sync_env = {})
      : keychain_(std::make_unique<FaultyKeychain>(keys::testing::private_keyring())),
        xvfb_(tolvarine_test::Xvfb::start()) {
    config_ = keys::testing::configure_folder(root);
    app::AppWorld world(*keychain_, clock_, tolvarine_core::base::system_random(),
                        settings::AppPaths::from_environment());
    world.sync_stop_wait = stop_wait;
    world.sync_env = std::move(sync_env);
    world.wrap_medium = std::move(wrap_medium);
    world.start_mesh = [m = meshes_](app::AppState&, const app::MeshStartInputs& in)
        -> tolvarine_core::Result<std::shared_ptr<app::DesktopMesh>> {
      std::lock_guard lock(m->mu);
      if (m->fail) return tolvarine_core::fail(tolvarine_core::Error::message("port taken"));
      auto mesh = std::make_shared<RecordingMesh>();
      m->started.push_back(mesh);
      app::MeshStartInputs copy;
      copy.device_id = in.device_id;
      copy.device_name = in.device_name;
      copy.port = in.port;
      copy.manual_peers = in.manual_peers;
      copy.trusted = in.trusted;
      m->inputs.push_back(std::move(copy));
      return mesh;
    };
    if (start_mesh) world.start_mesh = std::move(start_mesh);
    world.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(notes_mu_);
      notes_.push_back(title + ": " + body);
    };
    const std::string display = xvfb_ ? xvfb_->display() : std::string();
    world.prepare_loop = [display](sync_loop::LoopInputs& in) {
      in.clipboard_backend = platform::ClipboardBackend::X11;
      in.display = display;
      in.is_sensitive = [] { return false; };
    };
    state_ = std::make_unique<app::AppState>(config_, std::move(world));
    if (with_vault) make_vault(root);
  }
  // A sync thread a stop left behind still holds an X clipboard on this device's display, and
  // Xlib ends the process when its server goes: those threads end before the display does.
  ~Device() {
    state_.reset();
    EXPECT_TRUE(tolvarine_test::wait_until(
        [] { return tolvarine_core::base::process_threads().reap() == 0; },
        std::chrono::seconds(60)))
        << "a sync thread left behind never ended";
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void make_vault(const std::filesystem::path& root) {
    auto identity = state_->keys.identity().vault_device_keypair();
    ASSERT_TRUE(identity) << identity.error();
    key_ = keys::testing::random_key();
    keys::testing::write_vault_file(root, keys::testing::vault_of(key_, {&*identity}, true));
    ASSERT_TRUE(keys::store_key(*keychain_, key_, state_->keys.heal().gate()));
  }

  app::AppState& state() { return *state_; }
  std::string display() const { return xvfb_ ? xvfb_->display() : std::string(); }
  keys::SecretVault& keychain() { return *keychain_; }
  FaultyKeychain& faulty_keychain() { return *keychain_; }
  GatedClock& clock() { return clock_; }
  const tolvarine_core::crypto::Key& key() const { return key_; }
  std::shared_ptr<Meshes> meshes() { return meshes_; }
  std::vector<std::string> notes() {
    std::lock_guard lock(notes_mu_);
    return notes_;
  }

 private:
  GatedClock clock_;  // before the state, which uses it
  std::unique_ptr<FaultyKeychain> keychain_;
  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  settings::AppConfig config_;
  std::shared_ptr<Meshes> meshes_ = std::make_shared<Meshes>();
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  tolvarine_core::crypto::Key key_ = keys::testing::random_key();
  std::unique_ptr<app::AppState> state_;  // last: it goes first
};

}  // namespace tolvarine_desktop::sync_control::itest
