// The loop's one back-end writer: newly sealed clips of this device go to the shared medium on
// a thread of their own, through a queue of 64, so that a slow folder or server never holds up
// a tick. A failed write is logged, shown in the loop's error state and retried with back-off;
// a file of that name already there counts as written. The fetch threads ask LAN peers for a
// second copy of a clip that did not open and report only through the control channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "sync/backend.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

inline constexpr std::size_t kWriterQueue = 64;
inline constexpr std::size_t kMaxFetchesPerPoll = 3;

struct WriterOptions {
  // The waits before each retry of a failed write; after the last the write is given up.
  std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(5), std::chrono::seconds(15),
                                                 std::chrono::seconds(30)};
  // How long `stop` waits for the queue to drain before it leaves the rest unwritten.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(10)};
  // How long `discard_pending` waits for the write in flight.
  std::chrono::milliseconds discard_wait{std::chrono::seconds(2)};
  // Tests: the errno with which the system refuses the writer's thread; 0 starts it.
  int thread_refusal = 0;
};

enum class Queued : std::uint8_t { Yes, Full, Gone };

class BackendWriter {
 public:
  // `backend` is the loop's own handle on the medium (it must take calls while the engine uses
  // its own); the writer keeps it alive as long as its thread runs. `shared` and `clock` (the
  // time of a shown error) must outlive the writer object (not its thread: a thread left behind
  // by `stop` no longer touches them).
  static tolvarine_core::Result<std::unique_ptr<BackendWriter>> start(
      std::shared_ptr<tolvarine_core::backend::SyncBackend> backend, Shared& shared,
      const tolvarine_core::base::Clock& clock, WriterOptions options = {});

  BackendWriter(const BackendWriter&) = delete;
  BackendWriter& operator=(const BackendWriter&) = delete;
  ~BackendWriter();  // stops

  // Never blocks. A refused write is logged and shown in the error state; the clip still
  // reaches the LAN peers and stays in the local store and the history.
  Queued try_write(std::string name, std::vector<std::uint8_t> sealed);
  // The same, sharing the caller's buffer instead of copying it.
  Queued try_write(std::string name, SharedBytes sealed);

  // Writes what is queued, waiting at most `stop_wait`; what is left then is logged as lost, the
  // back-offs are cut short and the thread goes to the process's own group (base/thread.hpp),
  // which joins it once its current write returns. Idempotent.
  void stop();

  // Drops the queued writes (their clips are being deleted everywhere) and cuts the retries of
  // the one in flight short, then waits at most `discard_wait` for it to settle, so that a
  // listing made afterwards sees it. Returns the names dropped.
  std::vector<std::string> discard_pending();

  // For the status view and tests: queued plus in flight.
  std::size_t backlog() const;

  struct State;

 private:
  explicit BackendWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  tolvarine_core::base::ThreadHandle thread_;
};

// Up to three fetch threads, owned by the process's group, one per name in order, each sending one
// `SecondCopy`. Without a mesh nothing is fetched. Fails only when a thread cannot be started (the
// names before it are being fetched).
tolvarine_core::Result<void> start_second_copy_fetches(std::shared_ptr<DesktopMesh> mesh,
                                                       const ControlSender& control,
                                                       const std::vector<std::string>& names);

}  // namespace tolvarine_desktop::sync_loop
