// A device of the transfers service tests: its own home, keychain and settings, linked to an
// account on the stand-in service, and its service; a restart builds the service again over
// the same home, as a new process would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/client.hpp"
#include "base/strict_json.hpp"
#include "keys/heal_gate.hpp"
#include "settings/config_file.hpp"
#include "support/account_standin.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfers/service.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::transfers::testing {

inline std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1'664'525 + 1'013'904'223;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// How a device in a lab of network namespaces reaches the service and its LAN neighbours; the
// defaults are those of a device on loopback with no LAN rung.
struct DeviceNet {
  tolvarine_core::account::TransportOptions transport;
  decltype(TransfersWorld::mdns) mdns;
  tolvarine_core::filesend::LanSettings lan;
};

// What outlives a restart: the folders and the keychain.
struct DeviceHome {
  tolvarine_test::TempDir dir;
  tolvarine_test::MemoryVault vault;
  settings::AppPaths paths = settings::AppPaths::below_home(dir.path());
};

class Device {
 public:
  // A device linked afresh to `email`'s account.
  Device(tolvarine_test::AccountStandin& svc, const std::string& email, const std::string& name,
         tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock(),
         DeviceNet net = {})
      : home_(std::make_shared<DeviceHome>()),
        clock_(&clock),
        net_(std::move(net)),
        settings_(home_->paths, settings::AppConfig{}),
        service_(std::make_unique<TransfersService>(settings_, world())) {
    auto client = tolvarine_core::account::ApiClient::open(svc.base_url(), net_.transport).value();
    auto login = client.login(email, "a password");
    EXPECT_TRUE(login) << login.error();
    auto code = client.link_start(login->token.view());
    const auto key =
        tolvarine_core::vault::DeviceKeypair::generate(tolvarine_core::base::system_random())
            .value();
    auto linked = client.link_claim(*code, name, "linux", key.public_base64());
    EXPECT_TRUE(linked) << linked.error();
    // As the account link will: the credentials in the keychain, the link in the settings.
    EXPECT_TRUE(service_->store_credentials(
        linked->device_token.view(),
        tolvarine_core::crypto::Key::from_bytes(key.secret_view()).value()));
    EXPECT_TRUE(settings_.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
      c.account = settings::AccountLink{email, linked->device_id, svc.base_url()};
      c.save_dir = home_->dir.path() / "Received";
      return {};
    }));
    // The vault key the resume records are sealed with.
    keys::HealGate gate;
    EXPECT_TRUE(keys::store_key(
        home_->vault, tolvarine_core::crypto::Key(std::array<std::uint8_t, 32>{7}), gate));
  }
  // The same device after a restart: its settings read back from their file.
  Device(std::shared_ptr<DeviceHome> home, tolvarine_core::base::Clock& clock)
      : home_(std::move(home)),
        clock_(&clock),
        settings_(
            home_->paths,
            settings::load_or_create(home_->paths, tolvarine_core::base::system_random()).value()),
        service_(std::make_unique<TransfersService>(settings_, world())) {}
  ~Device() { service_->stop(); }

  // Start-up as the application does it: the credentials from the keychain, the load.
  void start_without_threads() {
    EXPECT_TRUE(service_->load_credentials());
    service_->supervisor_startup();
  }

  std::shared_ptr<DeviceHome> home() const { return home_; }
  TransfersService& service() { return *service_; }
  settings::SettingsStore& settings() { return settings_; }
  std::filesystem::path received() const { return home_->dir.path() / "Received"; }
  std::filesystem::path file(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(home_->dir.path() / "out");
    const std::filesystem::path p = home_->dir.path() / "out" / name;
    tolvarine_test::write_file(p, content);
    return p;
  }
  void set_mode(settings::ReceivingMode mode) {
    ASSERT_TRUE(settings_.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
      c.receiving_mode = mode;
      return {};
    }));
  }
  // Polls until `ready` holds; each poll must succeed. `between` runs after each poll.
  bool poll_until(const std::function<bool()>& ready, const std::function<void()>& between = {}) {
    return tolvarine_test::wait_until(
        [&] {
          auto polled = service_->poll_once();
          EXPECT_TRUE(polled) << polled.error();
          if (between) between();
          return ready();
        },
        std::chrono::seconds(60));
  }
  std::optional<FilesendTransfer> row(const std::string& id) {
    for (auto& t : service_->list().snapshot()) {
      if (t.transfer_id == id) return t;
    }
    return std::nullopt;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  using Wrap = std::function<std::unique_ptr<tolvarine_core::filesend::Transport>(
      std::string_view, std::unique_ptr<tolvarine_core::filesend::Transport>)>;
  // What first attempts' pipes go through from now on.
  void set_wrap(Wrap wrap) {
    std::lock_guard lock(mu_);
    wrap_ = std::move(wrap);
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  TransfersWorld world() {
    TransfersWorld w;
    w.keychain = &home_->vault;
    w.clock = clock_;
    w.random = &tolvarine_core::base::system_random();
    w.paths = home_->paths;
    w.notify = [this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mu_);
      notices_.push_back(std::string(title) + ": " + std::string(body));
    };
    w.emit = [this](std::string_view event, const tolvarine_core::base::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + payload.dump());
    };
    w.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    w.wrap_transport = [this](std::string_view id,
                              std::unique_ptr<tolvarine_core::filesend::Transport> t) {
      Wrap wrap;
      {
        std::lock_guard lock(mu_);
        wrap = wrap_;
      }
      return wrap ? wrap(id, std::move(t)) : std::move(t);
    };
    w.accept_pause = std::chrono::milliseconds(10);
    w.accept_polls = 100'000;
    w.mdns = net_.mdns;
    w.transport = net_.transport;
    w.lan = net_.lan;
    return w;
  }

  std::shared_ptr<DeviceHome> home_;
  tolvarine_core::base::Clock* clock_;
  DeviceNet net_;
  settings::SettingsStore settings_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> notices_;
  std::vector<std::string> logs_;
  Wrap wrap_;
  std::unique_ptr<TransfersService> service_;
};

}  // namespace tolvarine_desktop::transfers::testing
