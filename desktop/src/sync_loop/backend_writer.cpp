#include "sync_loop/backend_writer.hpp"

#include <deque>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::sync_loop {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::Result;
using tolvarine_core::error::IoKind;

struct BackendWriter::State {
  struct Entry {
    std::string name;
    SharedBytes bytes;  // never null
  };

  State(std::shared_ptr<tolvarine_core::backend::SyncBackend> b, Shared& s, const base::Clock& c,
        WriterOptions o)
      : backend(std::move(b)), shared(&s), clock(&c), options(std::move(o)) {}

  const std::shared_ptr<tolvarine_core::backend::SyncBackend> backend;

  std::mutex mu;
  std::condition_variable work;     // an entry arrived, or the writer is closing
  std::condition_variable settled;  // an entry was written (or given up)
  std::condition_variable wake;     // cuts a back-off short once the writer is let go
  std::deque<Entry> queue;
  bool in_flight = false;
  bool closing = false;
  bool abandoned = false;
  bool discarding = false;  // the write in flight is retried no more
  Shared* shared;           // null once `stop` let the thread go: the record may then be gone
  const base::Clock* clock;  // read only while `shared` is set: it lives as long
  const WriterOptions options;

  // With `mu` held.
  void show(std::string_view context, const Error& error) {
    if (shared) record_core_error(*shared, context, error, *clock);
  }

  void write(const Entry& entry) {
    for (std::size_t attempt = 0;; ++attempt) {
      auto put = backend->put(entry.name, *entry.bytes);
      // Another road (a peer, an earlier try whose answer was lost) got it there first.
      if (put || put.error().code() == Case::AlreadyExists ||
          put.error().is_io(IoKind::AlreadyExists)) {
        return;
      }
      std::unique_lock lock(mu);
      log::log("warn: writing clip " + entry.name + " to the shared store failed (attempt " +
               std::to_string(attempt + 1) + "): " + put.error().user_message());
      show("write clip to the shared store", put.error());
      // A refused name or clip would only be refused again; anything else (a flaky mount, a
      // server away, a full disk) may pass later.
      const bool refused = put.error().kind() == tolvarine_core::ErrorKind::Validation ||
                           put.error().code() == Case::MalformedClip;
      if (attempt >= options.backoff.size() || abandoned || discarding || refused) {
        log::log("error: gave up writing clip " + entry.name + " to the shared store");
        return;
      }
      if (wake.wait_for(lock, options.backoff[attempt], [&] { return abandoned || discarding; })) {
        log::log("error: gave up writing clip " + entry.name + " to the shared store");
        return;
      }
    }
  }

  // However the body ends (a throw included), later writes are refused, not queued for no one.
  struct Closed {
    State& state;
    ~Closed() {
      {
        std::lock_guard lock(state.mu);
        state.closing = true;
        state.in_flight = false;
        state.queue.clear();
      }
      state.settled.notify_all();
    }
  };

  void run() {
    Closed closed{*this};
    for (;;) {
      Entry entry;
      {
        std::unique_lock lock(mu);
        work.wait(lock, [&] { return !queue.empty() || closing; });
        if (queue.empty()) return;
        entry = std::move(queue.front());
        queue.pop_front();
        in_flight = true;
        discarding = false;
      }
      write(entry);
      {
        std::lock_guard lock(mu);
        in_flight = false;
      }
      settled.notify_all();
    }
  }
};

Result<std::unique_ptr<BackendWriter>> BackendWriter::start(
    std::shared_ptr<tolvarine_core::backend::SyncBackend> backend, Shared& shared,
    const base::Clock& clock, WriterOptions options) {
  base::SpawnOptions spawn;
  spawn.refuse_errno = options.thread_refusal;
  auto state = std::make_shared<State>(std::move(backend), shared, clock, std::move(options));
  std::unique_ptr<BackendWriter> writer(new BackendWriter(state));
  auto thread = base::spawn_guarded(
      "backend-writer", [state] { state->run(); }, std::move(spawn));
  if (!thread) return tolvarine_core::Unexpected(std::move(thread.error()));
  writer->thread_ = std::move(*thread);
  return writer;
}

BackendWriter::~BackendWriter() {
  stop();
}

Queued BackendWriter::try_write(std::string name, std::vector<std::uint8_t> sealed) {
  return try_write(std::move(name), std::make_shared<const Bytes>(std::move(sealed)));
}

Queued BackendWriter::try_write(std::string name, SharedBytes sealed) {
  if (!sealed) sealed = std::make_shared<const Bytes>();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return Queued::Gone;
    if (state_->queue.size() < kWriterQueue) {
      state_->queue.push_back({std::move(name), std::move(sealed)});
      state_->work.notify_one();
      return Queued::Yes;
    }
    log::log("warn: the shared store is not keeping up; dropped the write of clip " + name + " (" +
             std::to_string(kWriterQueue) + " writes waiting)");
    if (state_->shared) {
      set_error_kind(*state_->shared,
                     "The sync folder is not keeping up: a clip was kept on this device only. It "
                     "is safe in your history.",
                     tolvarine_core::ErrorKind::Storage, *state_->clock);
    }
  }
  return Queued::Full;
}

void BackendWriter::stop() {
  if (!thread_.joinable()) return;
  bool drained = false;
  {
    std::unique_lock lock(state_->mu);
    state_->closing = true;
    state_->work.notify_all();
    drained = state_->settled.wait_for(lock, state_->options.stop_wait,
                                       [&] { return state_->queue.empty() && !state_->in_flight; });
    if (!drained) {
      log::log("error: the shared store did not take " +
               std::to_string(state_->queue.size() + (state_->in_flight ? 1 : 0)) +
               " queued clip write(s) in time; they stay on this device only");
      state_->queue.clear();
      state_->abandoned = true;
      state_->shared = nullptr;
      state_->wake.notify_all();
    }
  }
  if (drained) {
    thread_.join();
  } else {
    // It holds the state, and ends once the back end returns from the call it is in.
    base::process_threads().adopt(std::move(thread_));
  }
}

std::vector<std::string> BackendWriter::discard_pending() {
  std::vector<std::string> dropped;
  std::unique_lock lock(state_->mu);
  for (auto& entry : state_->queue) dropped.push_back(std::move(entry.name));
  state_->queue.clear();
  if (state_->in_flight) {
    state_->discarding = true;
    state_->wake.notify_all();
    if (!state_->settled.wait_for(lock, state_->options.discard_wait,
                                  [&] { return !state_->in_flight; })) {
      log::log("warn: a clip write still in flight may reach the shared store after the clear");
    }
  }
  if (!dropped.empty()) {
    log::log("dropped " + std::to_string(dropped.size()) +
             " queued clip write(s): their clips are being deleted");
  }
  return dropped;
}

std::size_t BackendWriter::backlog() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + (state_->in_flight ? 1 : 0);
}

Result<void> start_second_copy_fetches(std::shared_ptr<DesktopMesh> mesh,
                                       const ControlSender& control,
                                       const std::vector<std::string>& names) {
  if (!mesh) return {};
  const std::size_t n = std::min(names.size(), kMaxFetchesPerPoll);
  for (std::size_t i = 0; i < n; ++i) {
    // Guarded: a throw would otherwise take the whole process down, not just this fetch. The
    // process's group owns it: nobody waits for a fetch, and it ends by the mesh's own bound.
    TVR_TRY_VOID(base::process_threads().spawn(
        "second-copy-fetch", [mesh, sender = ControlSender(control), name = names[i]]() mutable {
          auto bytes = mesh->fetch_clip_from_any_peer(name);
          // The loop may be gone by now; its result is then simply lost.
          if (sender.send(control::SecondCopy{std::move(bytes), name}) != base::SendStatus::Sent) {
            log::debug("sync: second copy of " + name + " came after the loop ended");
          }
        }));
  }
  return {};
}

}  // namespace tolvarine_desktop::sync_loop
