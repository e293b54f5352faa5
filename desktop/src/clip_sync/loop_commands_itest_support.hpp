// For the loop commands' integration tests: one real device (its own home, keychain, X display,
// settings file and vault folder) whose sync loop is started for real, with what a test needs to
// copy on its display, read config.json and the history, and wait for the loop.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "history/history_store.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::clip_sync::itest {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;

class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
    device_ = std::make_unique<sync_control::itest::Device>(root_.path());
  }
  void TearDown() override {
    if (device_) state().sync.stop();
    device_.reset();
  }

  app::AppState& state() { return device_->state(); }
  bool running() { return state().sync.control().has_value(); }

  void start() {
    const std::size_t before = log_.count("sync loop started");
    auto started = state().sync.start(sync_control::sync_inputs(state()));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(*started);
    // A loaded machine's start-up pass over a store of big clips can take longer than 10 s.
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") > before; },
                                           std::chrono::seconds(60)));
  }

  static fs::path config_path() {
    return *settings::app_dir(settings::AppPaths::from_environment()) / settings::kConfigFileName;
  }
  static std::string config_bytes() { return tolvarine_test::read_file(config_path()); }
  static Json config_json() { return Json::parse(config_bytes()); }

  // Another program copies: xclip stays behind as the owner, so its output must not hold the
  // pipe open.
  void copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    auto copied = tolvarine_test::run_program(
        {"sh", "-c",
         "xclip -display " + device_->display() + " -selection clipboard -t " + target +
             " -i >/dev/null 2>&1"},
        bytes);
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
  }
  std::string paste(const std::string& target = "UTF8_STRING") {
    return tolvarine_test::run_program({"xclip", "-display", device_->display(), "-selection",
                                        "clipboard", "-t", target, "-o"})
        .out;
  }

  std::vector<history::ClipMeta> rows() {
    auto db = state().history.open(*history::history_db_path(state().paths()));
    if (!db) return {};
    auto got = db->load_meta(1000);
    return got ? *got : std::vector<history::ClipMeta>{};
  }
  // Waits for the history to hold `count` rows; the rows, oldest first.
  std::vector<history::ClipMeta> wait_rows(std::size_t count) {
    std::vector<history::ClipMeta> got;
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          got = rows();
          return got.size() >= count;
        },
        std::chrono::seconds(60)))
        << "history has " << got.size() << " rows, wanted " << count;
    return got;
  }
  // Waits until the loop has read a file selection of `count` files from the clipboard.
  bool wait_selection(std::size_t count) {
    return tolvarine_test::wait_until(
        [&] { return state().shared->clipboard_files.get().size() == count; },
        std::chrono::seconds(15));
  }

  std::vector<std::string> medium_clips() {
    std::vector<std::string> out;
    const fs::path dir = root_.path() / "clips";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
  std::unique_ptr<sync_control::itest::Device> device_;
};

}  // namespace tolvarine_desktop::clip_sync::itest
