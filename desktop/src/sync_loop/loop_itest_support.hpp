// For the loop's integration tests: a clock whose tick sleeps wait for the test (so a test runs
// the loop one tick at a time, and moves the wall clock as a suspend would), a clipboard the
// test fills as another program would, and a medium that fails its listing on request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/log_capture.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"
#include "sync/backend.hpp"
#include "sync/watched_folder.hpp"
#include "sync_loop/apply.hpp"
#include "sync_loop/clipboard.hpp"
#include "sync_loop/loop.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop::itest {

// Sleeps shorter than a tick (the clipboard's retries) pass at once; a tick's sleep blocks
// until `tick()` lets it go. Wall time moves with every sleep, and jumps on `jump_wall`.
class TickClock final : public tolvarine_core::base::Clock {
 public:
  static constexpr std::uint64_t kStartMs = 1'700'000'000'000;

  std::uint64_t now_ms() const override {
    std::lock_guard lock(mu_);
    return wall_ms_;
  }
  tolvarine_core::base::MonoTime monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void sleep_until(tolvarine_core::base::MonoTime t) override {
    std::unique_lock lock(mu_);
    if (t <= mono_) return;
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - mono_);
    if (d >= kTick) {
      ++asleep_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ > 0; });
      --released_;
      --asleep_;
      ++ticks_;
    }
    mono_ = t;
    wall_ms_ += static_cast<std::uint64_t>(d.count());
    changed_.notify_all();
  }

  // Waits (real time) for the loop to reach its tick sleep; false when it did not (it ended).
  // The bound only turns a hang into a failure: a poll over a folder of 50,000 files takes
  // tens of seconds in a sanitizer build on a busy machine.
  bool wait_asleep(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return asleep_ > 0 && released_ == 0; });
  }
  // Lets the loop run one more tick and waits until it sleeps again (false: it ended).
  bool tick() {
    if (!wait_asleep()) return false;
    const std::uint64_t before = ticks_done();
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    changed_.notify_all();
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ticks_ > before; });
    lock.unlock();
    return wait_asleep(std::chrono::seconds(20));
  }
  // Lets the loop go on without waiting for it (it may end).
  void release() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    changed_.notify_all();
  }
  void jump_wall(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    wall_ms_ += static_cast<std::uint64_t>(d.count());
  }
  std::uint64_t ticks_done() const {
    std::lock_guard lock(mu_);
    return ticks_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t wall_ms_ = kStartMs;
  tolvarine_core::base::MonoTime mono_{std::chrono::hours(1)};
  int asleep_ = 0;
  int released_ = 0;
  std::uint64_t ticks_ = 0;
};

// What another program put on the clipboard, and what the loop wrote. `busy`: another program
// holds it, so writes fail as a held clipboard does.
class ScriptedClipboard final : public Clipboard {
 public:
  struct State {
    std::optional<std::string> text;
    std::optional<std::string> png;
    std::optional<std::vector<platform::ClipboardFile>> files;
    std::uint64_t changes = 0;
    bool busy = false;
    std::vector<std::string> written;  // the text or PNG or uri list, in order
  };

  explicit ScriptedClipboard(std::shared_ptr<std::mutex> mu, std::shared_ptr<State> state)
      : mu_(std::move(mu)), state_(std::move(state)) {}

  Result<std::optional<std::string>> read_text() override { return locked()->text; }
  Result<std::optional<std::string>> read_png() override { return locked()->png; }
  Result<std::optional<std::vector<platform::ClipboardFile>>> read_files() override {
    return locked()->files;
  }
  Result<void> write_text(std::string utf8) override { return write(std::move(utf8), true); }
  Result<void> write_png(std::string png) override { return write(std::move(png), false); }
  Result<void> write_files(std::string uris, std::optional<std::string>) override {
    return write(std::move(uris), false);
  }
  std::uint64_t change_count() const override {
    std::lock_guard lock(*mu_);
    return state_->changes;
  }

 private:
  struct Guard {
    std::lock_guard<std::mutex> lock;
    State* state;
    State* operator->() { return state; }
  };
  Guard locked() { return Guard{std::lock_guard<std::mutex>(*mu_), state_.get()}; }
  Result<void> write(std::string what, bool as_text) {
    std::lock_guard lock(*mu_);
    if (state_->busy) {
      return tolvarine_core::fail(
          tolvarine_core::Error(tolvarine_core::Case::Platform, std::string(kClipboardOccupied)));
    }
    // Our own writes offer text only when they are text.
    state_->text = as_text ? std::optional<std::string>(what) : std::nullopt;
    ++state_->changes;
    state_->written.push_back(std::move(what));
    return {};
  }
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<State> state_;
};

// The test's side of a scripted clipboard: what another program does to it.
struct ClipboardScript {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<ScriptedClipboard::State> state = std::make_shared<ScriptedClipboard::State>();

  std::unique_ptr<Clipboard> clipboard() const {
    return std::make_unique<ScriptedClipboard>(mu, state);
  }
  void copy_text(std::string text) {
    std::lock_guard lock(*mu);
    state->text = std::move(text);
    state->png.reset();
    state->files.reset();
    ++state->changes;
  }
  void set_busy(bool busy) {
    std::lock_guard lock(*mu);
    state->busy = busy;
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(*mu);
    return state->written;
  }
};

// A medium whose listing fails with `error` while one is set; everything else passes through.
class FlakyMedium final : public tolvarine_core::backend::SyncBackend {
 public:
  using FileBytes = tolvarine_core::backend::FileBytes;
  explicit FlakyMedium(std::unique_ptr<SyncBackend> inner,
                       std::shared_ptr<Locked<std::optional<tolvarine_core::Error>>> error)
      : inner_(std::move(inner)), error_(std::move(error)) {}

  Result<void> put(std::string_view n, const FileBytes& b) override { return inner_->put(n, b); }
  Result<void> overwrite_clip(std::string_view n, const FileBytes& b) override {
    return inner_->overwrite_clip(n, b);
  }
  Result<std::vector<std::string>> list() override {
    if (auto e = error_->get()) return tolvarine_core::fail(std::move(*e));
    return inner_->list();
  }
  Result<FileBytes> get(std::string_view n) override { return inner_->get(n); }
  Result<void> remove(std::string_view n) override { return inner_->remove(n); }
  Result<void> put_watermark(std::string_view d, const FileBytes& b) override {
    return inner_->put_watermark(d, b);
  }
  Result<std::vector<tolvarine_core::backend::Watermark>> list_watermarks() override {
    return inner_->list_watermarks();
  }
  std::optional<std::filesystem::path> local_clips_dir() const override {
    return inner_->local_clips_dir();
  }
  Result<std::optional<FileBytes>> read_root_file(std::string_view p,
                                                  std::uint64_t cap) const override {
    return inner_->read_root_file(p, cap);
  }
  Result<void> write_root_file(std::string_view p, const FileBytes& b,
                               tolvarine_core::backend::RootWrite how) const override {
    return inner_->write_root_file(p, b, how);
  }
  std::string shown_root_file(std::string_view p) const override {
    return inner_->shown_root_file(p);
  }
  std::optional<std::string_view> older_vault_file() const override {
    return inner_->older_vault_file();
  }

 private:
  std::unique_ptr<SyncBackend> inner_;
  std::shared_ptr<Locked<std::optional<tolvarine_core::Error>>> error_;
};

namespace fs = std::filesystem;
namespace engine = tolvarine_core::engine;
using tolvarine_core::Error;
using tolvarine_test::LoopDevice;
using tolvarine_test::LoopDeviceOptions;

inline constexpr const char* kIdA = "0a0a0a0a";
inline constexpr const char* kIdB = "0b0b0b0b";

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::unique_ptr<tolvarine_core::backend::SyncBackend> folder_at(const fs::path& root) {
  auto folder = tolvarine_core::backend::WatchedFolder::open(root);
  if (!folder) throw std::runtime_error(folder.error().user_message());
  return std::make_unique<tolvarine_core::backend::WatchedFolder>(std::move(*folder));
}

inline std::vector<std::string> recent_names(Shared& shared) {
  std::vector<std::string> names;
  shared.history.with([&](const std::deque<HistoryEntry>& list) {
    for (const HistoryEntry& e : list) names.push_back(e.name);
  });
  return names;
}

// Device A's loop under a tick clock with a scripted clipboard; device B is a bare engine on
// the same folder that plays the other device.
class LoopFixture : public testing::Test {
 protected:
  void SetUp() override {
    other_ = engine::SyncEngine::new_with_keys(
        folder_at(root_.path()), tolvarine_test::loop_fixture::vault_keys(), kIdB,
        engine::EngineOptions{25u << 20, 100, false, false}, tolvarine_core::base::system_clock(),
        tolvarine_core::base::system_random());
  }

  LoopDeviceOptions options(bool with_history = true) {
    LoopDeviceOptions o;
    o.device_id = kIdA;
    o.home = home_.path();
    o.open_medium = [this] {
      return std::make_unique<FlakyMedium>(folder_at(root_.path()), list_error_);
    };
    o.with_history = with_history;
    o.with_mesh = true;
    o.real_clipboard = false;
    o.clipboard = clipboard_.clipboard();
    o.clock = &clock_;
    return o;
  }
  void start(LoopDeviceOptions o) {
    device_ = std::make_unique<LoopDevice>(std::move(o));
    device_->start();
    ASSERT_TRUE(clock_.wait_asleep()) << "the loop never reached its first sleep";
  }
  std::string capture_on_b(const std::string& text) {
    auto out = other_->capture_impl("text/plain", bytes_of(text), clock_.now_ms(), false);
    EXPECT_TRUE(out) << out.error();
    return std::get<engine::Captured>(*out).name;
  }
  void TearDown() override {
    if (device_ && device_->running()) {
      device_->send(control::Stop{});
      clock_.release();
    }
    device_.reset();
  }

  tolvarine_test::TempDir root_;
  tolvarine_test::TempDir home_;
  tolvarine_test::LogCapture log_;
  TickClock clock_;
  ClipboardScript clipboard_;
  std::shared_ptr<Locked<std::optional<Error>>> list_error_ =
      std::make_shared<Locked<std::optional<Error>>>();
  std::unique_ptr<engine::SyncEngine> other_;
  std::unique_ptr<LoopDevice> device_;
};

}  // namespace tolvarine_desktop::sync_loop::itest
