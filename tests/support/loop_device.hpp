// One full device of the clipboard sync for scenario tests and benchmarks: its own home with
// its data folder, history database and clip store, an engine over the shared medium, and the
// sync loop on its own thread, with the real X clipboard of its own Xvfb or a clipboard the
// test passes. Two of them over one folder (or one WebDAV server) are the two devices of a
// scenario. Header-only: it needs the desktop libraries that only their test binaries link.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/vault_keys.hpp"
#include "history/history_store.hpp"
#include "platform/tool_run.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync/engine.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/loop.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_test {

namespace loop_fixture {
namespace fs = std::filesystem;
namespace engine = tolvarine_core::engine;
namespace sl = tolvarine_desktop::sync_loop;
using tolvarine_core::backend::SyncBackend;

// Every device of one scenario is a member of the same vault.
inline tolvarine_core::crypto::VaultKeys vault_keys() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x5a);
  return tolvarine_core::crypto::VaultKeys{tolvarine_core::crypto::Key(k), 0, {}};
}

inline sl::LoopSettings default_settings() {
  sl::LoopSettings s;
  s.history_limit = 100;
  s.sync_pins = true;
  s.media_budget_bytes = std::uint64_t{2} << 30;
  s.media_max_age_ms = 30ull * 86'400'000;
  s.text_max_age_ms = 0;
  s.sensitive_ttl_ms = 5 * 60'000;
  return s;
}

class RecordingMesh final : public sl::DesktopMesh {
 public:
  void broadcast(std::string name, sl::SharedBytes) override {
    with([&] { broadcasts.push_back(name); });
  }
  void sync_now() override { with([&] { ++sync_nows; }); }
  void marker_event(sl::MarkerEvent e) override { with([&] { events.push_back(std::move(e)); }); }
  void marker_seed(std::vector<sl::MarkerEvent> e) override {
    with([&] { seeds.push_back(std::move(e)); });
  }
  std::optional<sl::Bytes> fetch_clip_from_any_peer(const std::string&) override {
    return std::nullopt;
  }
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }
  std::vector<std::string> broadcasts;
  int sync_nows = 0;
  std::vector<sl::MarkerEvent> events;
  std::vector<std::vector<sl::MarkerEvent>> seeds;

 private:
  template <class F>
  void with(F&& f) {
    std::lock_guard lock(mu_);
    f();
  }
  std::mutex mu_;
};

}  // namespace loop_fixture

struct LoopDeviceOptions {
  std::string device_id;
  std::filesystem::path home;  // an empty folder of the caller's, this device's home
  // Opens this device's own handle on the shared medium; called once for the engine and once
  // for the back-end writer.
  std::function<std::unique_ptr<tolvarine_core::backend::SyncBackend>()> open_medium;
  tolvarine_desktop::sync_loop::LoopSettings settings = loop_fixture::default_settings();
  std::uint64_t max_clip_bytes = 25ull << 20;
  bool with_history = true;
  bool with_mesh = false;
  bool real_clipboard = true;  // its own Xvfb; else `clipboard` below
  std::unique_ptr<tolvarine_desktop::sync_loop::Clipboard> clipboard;
  tolvarine_core::base::Clock* clock = &tolvarine_core::base::system_clock();
  // Injects faults into the back-end writer's handle (wraps what `open_medium` gave).
  std::function<std::unique_ptr<tolvarine_core::backend::SyncBackend>(
      std::unique_ptr<tolvarine_core::backend::SyncBackend>)>
      wrap_writer;
  std::shared_ptr<tolvarine_desktop::sync_loop::WebNotifier> web;  // null: no browser server
};

class LoopDevice {
 public:
  explicit LoopDevice(LoopDeviceOptions options) : options_(std::move(options)) {
    namespace fs = std::filesystem;
    namespace engine = tolvarine_core::engine;
    shared_ = std::make_shared<tolvarine_desktop::sync_loop::Shared>();
    shared_->web = options_.web;
    auto medium = options_.open_medium();
    engine_ = std::shared_ptr<engine::SyncEngine>(engine::SyncEngine::new_with_keys(
        std::move(medium), loop_fixture::vault_keys(), options_.device_id,
        engine::EngineOptions{options_.max_clip_bytes, options_.settings.history_limit, false,
                              false},
        tolvarine_core::base::system_clock(), tolvarine_core::base::system_random()));
    if (auto store = engine_->enable_local_store(data_dir() / "tolvarine" / "clip-store"); !store) {
      throw std::runtime_error("clip store: " + store.error().user_message());
    }
    if (options_.real_clipboard) {
      xvfb_ = Xvfb::start();
      if (!xvfb_) throw std::runtime_error("Xvfb did not start");
    }
    if (options_.with_mesh) mesh_ = std::make_shared<loop_fixture::RecordingMesh>();
  }
  ~LoopDevice() { stop(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  void start() {
    namespace sl = tolvarine_desktop::sync_loop;
    auto channel = tolvarine_core::base::channel<sl::Control>();
    control_ = channel.sender;
    sl::LoopInputs in(engine_, shared_, std::move(channel.receiver), channel.sender,
                      *options_.clock);
    in.settings = options_.settings;
    in.mesh = mesh_;
    auto writer_medium = options_.open_medium();
    if (options_.wrap_writer) writer_medium = options_.wrap_writer(std::move(writer_medium));
    in.writer_backend = std::move(writer_medium);
    in.writer_options.stop_wait = std::chrono::seconds(5);
    if (options_.real_clipboard && xvfb_) {
      in.clipboard_backend = tolvarine_desktop::platform::ClipboardBackend::X11;
      in.display = xvfb_->display();
    } else {
      in.clipboard = std::move(options_.clipboard);
    }
    in.is_sensitive = [] { return false; };
    if (options_.with_history) {
      in.history_db = data_dir() / "tolvarine" / "history.db";
      // Not owned: the device outlives its loop.
      in.local_only = std::shared_ptr<tolvarine_desktop::history::LocalOnlyRegistry>(
          std::shared_ptr<void>(), &local_only_);
    }
    in.materializer = tolvarine_desktop::materialize::Materializer(data_dir());
    running_ = true;
    thread_ = std::thread([in = std::move(in), this]() mutable {
      tolvarine_desktop::sync_loop::run(std::move(in));
      running_ = false;
    });
  }

  // Until the loop has made its start-up pass over the medium and its first poll. A clip another
  // device publishes before then goes to the history only (a device that starts does not take
  // over the clipboard with what was copied while it was off), so a test that copies on a peer
  // and expects a paste here waits for this first.
  bool wait_listening(std::chrono::milliseconds within = std::chrono::seconds(60)) const {
    return wait_until([this] { return shared_->last_sync_ms.load() != 0 || !running_; },
                      within) &&
           running_;
  }

  void send(tolvarine_desktop::sync_loop::Control message) {
    if (control_) (void)control_->send(std::move(message));
  }

  // Sends Stop and waits for the loop (and its writer's drain) to end.
  void stop() {
    if (!thread_.joinable()) return;
    send(tolvarine_desktop::sync_loop::control::Stop{});
    thread_.join();
    control_.reset();
  }
  bool running() const { return running_; }
  // A clone of the loop's control sender, as the browser server holds one; none while stopped.
  std::optional<tolvarine_desktop::sync_loop::ControlSender> control() const { return control_; }

  // The clipboard as another program sees it.
  std::optional<std::string> paste(const std::string& target = "UTF8_STRING") const {
    return tool({"xclip", "-selection", "clipboard", "-t", target, "-o"}, {});
  }
  bool copy(const std::string& bytes, const std::string& target = "UTF8_STRING") const {
    return tool({"xclip", "-selection", "clipboard", "-t", target, "-i"}, bytes).has_value();
  }
  // A history database of its own, opened beside the loop's (as the commands do).
  tolvarine_core::Result<tolvarine_desktop::history::HistoryStore> open_history() {
    return tolvarine_desktop::history::HistoryStore::open(data_dir() / "tolvarine" / "history.db",
                                                          local_only_);
  }

  std::filesystem::path data_dir() const { return options_.home / ".local" / "share"; }
  const std::string& display() const { return xvfb_->display(); }
  tolvarine_desktop::sync_loop::Shared& shared() { return *shared_; }
  tolvarine_core::engine::SyncEngine& engine() { return *engine_; }
  // The registry of local-only names that every store of this device's history shares.
  tolvarine_desktop::history::LocalOnlyRegistry& local_only() { return local_only_; }
  loop_fixture::RecordingMesh* mesh() { return mesh_.get(); }
  const std::string& id() const { return options_.device_id; }

 private:
  std::optional<std::string> tool(std::vector<std::string> argv, const std::string& in) const {
    if (!xvfb_) return std::nullopt;
    tolvarine_desktop::platform::ToolRun r;
    r.argv = {"env", "DISPLAY=" + xvfb_->display()};
    r.argv.insert(r.argv.end(), argv.begin(), argv.end());
    const bool writing = !in.empty();
    if (writing) r.stdin_bytes = in;
    r.capture_stdout = !writing;
    r.wait_for_eof = !writing;  // xclip -i forks the owner, which keeps our pipes
    r.stdout_cap = std::size_t{64} << 20;
    r.deadline = std::chrono::seconds(90);  // only a hung tool meets it
    auto out = tolvarine_desktop::platform::run_tool(r);
    if (!out.ok()) return std::nullopt;
    return std::move(out.out);
  }

  LoopDeviceOptions options_;
  std::unique_ptr<Xvfb> xvfb_;
  std::shared_ptr<tolvarine_desktop::sync_loop::Shared> shared_;
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine_;
  std::shared_ptr<loop_fixture::RecordingMesh> mesh_;
  tolvarine_desktop::history::LocalOnlyRegistry local_only_;
  std::optional<tolvarine_desktop::sync_loop::ControlSender> control_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace tolvarine_test
