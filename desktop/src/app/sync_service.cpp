#include "app/sync_service.hpp"

#include <cstdlib>
#include <utility>

#include "base/log.hpp"

namespace tolvarine_desktop::app {

bool SyncThread::finish(std::chrono::milliseconds wait) {
  if (!thread.joinable()) return true;
  if (thread.wait_ended(wait)) {
    thread.join();
    return true;
  }
  tolvarine_core::base::log::log(
      "warn: sync: the sync medium still holds the sync thread; it ends on its own once the "
      "medium answers");
  tolvarine_core::base::process_threads().adopt(std::move(thread));
  return false;
}

SyncEnvironment SyncEnvironment::from_environment() {
  SyncEnvironment env;
  if (const char* passphrase = std::getenv(kPassphraseVariable)) env.dev_passphrase = passphrase;
  return env;
}

SyncService::~SyncService() {
  shut_down();
}

void SyncService::shut_down() {
  // First: a restart by the watch could otherwise start a loop after the wait below.
  vault_watch_.stop();
  // A loop that is gone already has no receiver; the wait below then ends at once.
  if (auto sender = control_.take()) {
    if (sender->send(sync_loop::control::Stop{}) != tolvarine_core::base::SendStatus::Sent) {
      tolvarine_core::base::log::log("sync: the loop had already ended at shutdown");
    }
  }
  if (auto running = engine_.take()) running->request_stop();
  std::lock_guard lock(sync_thread_lock_);
  if (sync_thread_) sync_thread_->finish(stop_wait_);
}

void SyncService::stop() {
  const auto lock = lock_lifecycle();
  stop_locked();
}

void SyncService::stop_locked() {
  if (auto sender = take_control()) {
    if (sender->send(sync_loop::control::Stop{}) != tolvarine_core::base::SendStatus::Sent) {
      tolvarine_core::base::log::debug("sync: the loop had already ended before its stop");
    }
  }
  if (auto mesh = take_mesh()) mesh->shutdown();
  // Cuts a poll in progress short; a medium that holds it even so is not waited out here.
  if (auto engine = take_engine()) engine->request_stop();
  finish_thread();
}

void SyncService::install_thread(tolvarine_core::base::ThreadHandle thread) {
  std::lock_guard lock(sync_thread_lock_);
  // A loop that ended on its own: its thread is leaving, and is joined once it has.
  if (sync_thread_) tolvarine_core::base::process_threads().adopt(std::move(sync_thread_->thread));
  sync_thread_ = SyncThread{std::move(thread)};
}

void SyncService::finish_thread() {
  std::lock_guard lock(sync_thread_lock_);
  if (sync_thread_) sync_thread_->finish(stop_wait_);
  sync_thread_.reset();
}

Result<void> SyncService::start_storage_probe(std::function<StorageFacts()> read) {
  bool idle = false;
  if (!storage_probe_running_.compare_exchange_strong(idle, true)) return {};
  auto posted = storage_probe_.post([this, read = std::move(read)] {
    struct GiveBack {
      std::atomic<bool>* running;
      ~GiveBack() {
        if (running) running->store(false);
      }
    } give_back{&storage_probe_running_};
    StorageFacts facts = read();
    storage_facts_.with([&](std::optional<StorageFacts>& slot) {
      slot = std::move(facts);
      storage_probe_running_.store(false);
    });
    give_back.running = nullptr;
  });
  if (!posted) storage_probe_running_.store(false);
  return posted;
}

}  // namespace tolvarine_desktop::app
