// What the account tests share: one computer's account service over its own HOME, settings
// file, in-memory keychain and credential cache, and a stand-in account service on loopback with
// the helpers that play the user's other devices. Needs nothing of the desktop session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "account_link/service.hpp"
#include "base/strict_json.hpp"
#include "settings/config_file.hpp"
#include "support/account_standin.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::account_link::testing {

using namespace std::chrono_literals;
namespace account = tolvarine_core::account;
using tolvarine_core::base::Json;

inline constexpr const char* kPassword = "Correct-Horse-9-Battery";

// Logins only when woken (a confirmed code), never on the interval.
inline SignupTiming woken_only() {
  return SignupTiming{.interval = 1h, .max_interval = 2h, .slice = 20ms, .lifetime = 24h};
}
inline SignupTiming brisk() {
  return SignupTiming{.interval = 20ms, .max_interval = 40ms, .slice = 10ms, .lifetime = 24h};
}

// One computer: its HOME, settings file, keychain, the transfers' credential cache and the
// account service over them.
struct Device {
  Device(const std::string& base, SignupTiming timing = woken_only(),
         tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock())
      : paths(settings::AppPaths::below_home(home.path())) {
    settings::AppConfig initial;
    initial.device_id = "dev-local";
    initial.device_name = "Desk";
    settings = std::make_unique<settings::SettingsStore>(paths, initial);
    AccountWorld world;
    world.keychain = &vault;
    world.credentials = &creds;
    world.clock = &clock;
    world.random = &tolvarine_core::base::system_random();
    world.default_base = base;
    world.emit = [this](std::string_view event, const Json& payload) {
      if (event == kStatusEvent && payload.is_null()) ++events;
    };
    world.signup = timing;
    service = std::make_unique<AccountService>(*settings, std::move(world));
  }
  ~Device() { service.reset(); }

  // The link as the settings file holds it; null when none.
  Json link_on_disk() const {
    auto path = settings::config_file_path(paths);
    std::ifstream in(*path);
    const Json j = Json::parse(in, nullptr, false);
    return j.is_object() && j.contains("account") ? j["account"] : Json("no file");
  }
  std::string public_key() {
    auto key = transfers::load_filesend_secret(vault);
    return tolvarine_core::vault::DeviceKeypair::from_secret((*key)->bytes())->public_base64();
  }

  tolvarine_test::TempDir home;
  settings::AppPaths paths;
  tolvarine_test::MemoryVault vault;
  transfers::CredentialsSlot creds;
  std::unique_ptr<settings::SettingsStore> settings;
  std::atomic<int> events{0};
  std::unique_ptr<AccountService> service;
};

class AccountItest : public ::testing::Test {
 protected:
  AccountItest() : standin_(std::make_unique<tolvarine_test::AccountStandin>()) {}

  std::string base() const { return standin_->base_url(); }
  // A fresh link code of `email`'s account, as another device of it would make one.
  std::string link_code(const std::string& email) {
    const auto api = account::ApiClient::open(base()).value();
    const auto login = api.login(email, kPassword).value();
    EXPECT_EQ(login.status, account::LoginStatus::Ok);
    return api.link_start(login.token.view()).value();
  }
  // Requests to `path` (without the prefix) as the stand-in recorded them.
  std::vector<tolvarine_test::RecordedRequest> sent(const std::string& path) const {
    std::vector<tolvarine_test::RecordedRequest> out;
    for (auto& r : standin_->recorded()) {
      if (r.target == "/api/v1" + path) out.push_back(r);
    }
    return out;
  }
  // Whether `token` still opens its device's registration.
  bool registered(const std::string& token) const {
    return account::ApiClient::open(base()).value().own_devices(token).has_value();
  }

  tolvarine_test::LogCapture log_;
  std::unique_ptr<tolvarine_test::AccountStandin> standin_;
};

}  // namespace tolvarine_desktop::account_link::testing
