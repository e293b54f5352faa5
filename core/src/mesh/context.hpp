// What every mesh thread shares: this device's credentials, the shared state and hooks, the
// timeouts, and `Workers`, the owner of the short-lived threads (one per connection, peer, dial
// attempt or pushed event) and of the sockets they hold. The engine owns the workers and joins
// them when it stops, after cutting every socket they still hold, so no mesh thread outlives the
// engine and none waits out a 30 s timeout at shutdown. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "lan/handshake.hpp"
#include "lan/pre_auth.hpp"
#include "lan/socket.hpp"
#include "mesh/hooks.hpp"
#include "mesh/mesh_state.hpp"

namespace tolvarine_core::mesh {

struct MeshTimeouts {
  std::chrono::milliseconds connect{1'500};
  std::chrono::milliseconds io{30'000};
  // Until the handshake is done: a few idle connections must not hold the slots for long.
  std::chrono::milliseconds pre_auth{5'000};
  std::chrono::milliseconds pair_read{120'000};
  std::chrono::milliseconds pair_write{5'000};
};

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { stop(); }

  // Runs `body` on a thread of its own, guarded: an idle worker when one waits, else a new
  // one. A worker waits a while for more work before it ends, since making a thread costs
  // more than most of what the mesh gives one to do. Fails once stopping (or when no thread
  // can be made).
  Result<void> spawn(std::string name, std::function<void()> body);

  // While alive, `stop` cuts the stream so a blocked read or write returns at once.
  class Tracked {
   public:
    Tracked() = default;
    Tracked(Tracked&& other) noexcept { *this = std::move(other); }
    Tracked& operator=(Tracked&& other) noexcept;
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { release(); }
    void release();

   private:
    friend class Workers;
    Tracked(Workers* owner, lan::TcpStream* stream) : owner_(owner), stream_(stream) {}
    Workers* owner_ = nullptr;
    lan::TcpStream* stream_ = nullptr;
  };
  // None once stopping: the caller closes the stream instead of using it.
  std::optional<Tracked> track(lan::TcpStream& stream);

  bool stopping() const;
  // Cuts every tracked stream, then joins every thread; idempotent.
  void stop();
  // Threads not yet joined (ended ones are joined as new ones start).
  std::size_t running() { return group_.reap(); }

 private:
  struct Task {
    std::string name;
    std::function<void()> body;
  };
  // A worker waiting for its next task.
  struct Idle {
    std::condition_variable wake;
    std::optional<Task> task;
  };
  void work(Task first);

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::set<lan::TcpStream*> streams_;
  std::vector<Idle*> idle_;  // the most recently idle last
  base::ThreadGroup group_;
};

struct MeshEnv {
  std::string own_id;
  std::string own_name;
  std::optional<std::string> vault_id;  // what a pre-auth vault-metadata probe is told
  std::shared_ptr<const lan::LanAuthKey> key;
  std::shared_ptr<MeshState> state;
  std::shared_ptr<MeshHooks> hooks;
  lan::HandshakeOptions handshake;
  MeshTimeouts timeouts;
  Workers* workers = nullptr;  // owned by the engine, outlives every thread that uses it

  // Events (markers, mode, usage, sightings) are believed only over protected frames: a peer of
  // an older protocol could have had them injected on the way. Logs that once per peer.
  bool believes_events(const lan::PeerIdentity& peer) const;
  // Runs `body` on a worker; a worker that cannot start is logged (unless the mesh is stopping,
  // when nothing new should start) and what it was for waits for the next sweep.
  bool start(std::string name, std::function<void()> body) const;
  // At most one line a minute per address about failed handshakes and refused pairing
  // requests, so that a flood cannot rotate the log away.
  bool may_log_failure(std::string_view address) const;

 private:
  mutable std::mutex failure_log_mu_;
  mutable std::optional<lan::FailureLogGate> failure_log_;
  mutable std::mutex unprotected_mu_;
  mutable std::set<std::string, std::less<>> unprotected_logged_;
};

}  // namespace tolvarine_core::mesh
