// What the settings and reset tests share: an application state over a private HOME and an
// in-memory keychain, the autostart and shortcut plug-ins played by recording stand-ins, and
// the file tree of a folder as a map that a refusal must leave exactly as it was.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "platform/autostart.hpp"
#include "preferences/settings_commands.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/config.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::preferences::testing {

namespace fs = std::filesystem;
using tolvarine_core::Error;
using tolvarine_core::Result;

// Launch at login held in memory; each answer can be made to fail.
class FakeAutostart final : public platform::Autostart {
 public:
  Result<void> enable() override {
    std::lock_guard lock(mu_);
    calls_.push_back("enable");
    if (fail_enable_) return tolvarine_core::fail(Error::message(*fail_enable_));
    on_ = true;
    return {};
  }
  Result<void> disable() override {
    std::lock_guard lock(mu_);
    calls_.push_back("disable");
    if (fail_disable_) return tolvarine_core::fail(Error::message(*fail_disable_));
    on_ = false;
    return {};
  }
  Result<bool> is_enabled() override {
    std::lock_guard lock(mu_);
    calls_.push_back("is_enabled");
    if (fail_query_) return tolvarine_core::fail(Error::message("cannot tell"));
    return on_;
  }
  void set_on(bool on) { on_ = on; }
  bool on() const { return on_; }
  void fail_enable(std::optional<std::string> text) { fail_enable_ = std::move(text); }
  void fail_disable(std::optional<std::string> text) { fail_disable_ = std::move(text); }
  void fail_query(bool fail) { fail_query_ = fail; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  bool fail_query_ = false;
  std::optional<std::string> fail_enable_;
  std::optional<std::string> fail_disable_;
  std::vector<std::string> calls_;
};

// The shortcut layer: what is registered now, and the accelerators it refuses.
class FakeHotkeys {
 public:
  static constexpr const char* kRefusal = "the combination is already grabbed";

  Hotkeys port() {
    return Hotkeys{[this](std::string_view a) -> Result<void> {
                     std::lock_guard lock(mu_);
                     calls_.push_back("register " + std::string(a));
                     if (refused_.count(std::string(a)) != 0) {
                       return tolvarine_core::fail(Error::message(kRefusal));
                     }
                     registered_.insert(std::string(a));
                     return {};
                   },
                   [this](std::string_view a) {
                     std::lock_guard lock(mu_);
                     calls_.push_back("unregister " + std::string(a));
                     registered_.erase(std::string(a));
                   }};
  }
  void refuse(std::string accel) { refused_.insert(std::move(accel)); }
  void hold(std::string accel) { registered_.insert(std::move(accel)); }
  std::set<std::string> registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  std::set<std::string> registered_;
  std::vector<std::string> calls_;
};

// Every entry under `root` (links not followed): its kind, mode and content or target.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(p, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      what += " " + tolvarine_test::read_file(p);
    }
    out[fs::relative(p, root, ec).string()] = what;
  }
  return out;
}

// A private HOME with its settings file and an application state over an in-memory keychain.
class SettingsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = settings::testing::load_or_create();
    ASSERT_TRUE(config) << config.error();
    app::AppWorld world = tolvarine_test::app_world(keychain_);
    state_ = std::make_unique<app::AppState>(*config, std::move(world));
  }
  app::AppState& state() { return *state_; }
  // In the HOME of the moment (a test may give itself another).
  fs::path config_file() const {
    auto dir = settings::app_dir(settings::AppPaths::from_environment());
    EXPECT_TRUE(dir) << dir.error();
    return dir ? *dir / settings::kConfigFileName : fs::path();
  }
  settings::AppConfig on_disk() const {
    auto parsed = settings::parse_app_config(tolvarine_test::read_file(config_file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : settings::AppConfig{};
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault keychain_;
  std::unique_ptr<app::AppState> state_;
};

}  // namespace tolvarine_desktop::preferences::testing
