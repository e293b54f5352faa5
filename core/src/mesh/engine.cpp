/*
 * Runs the mesh on a few long-lived threads that hand the network work to short-lived workers.
 * Most requests on the handle become commands on one channel, and a single thread carries them out
 * in order; fetches, file sends and state queries run directly on the caller's thread. Two timers
 * visit the online trusted peers, one with pending clips and a full catch-up, one with a lighter
 * clip sync, while the accept thread admits inbound connections as slots allow. All of them share
 * one MeshEnv. Shutdown joins the long-lived threads first and the workers last, so that nothing
 * can start work behind it.
 */
#include "mesh/engine.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "foundation/transport.hpp"
#include "lan/frame.hpp"
#include "mesh/dial.hpp"
#include "mesh/file_offers.hpp"
#include "mesh/incoming.hpp"
#include "mesh/pull.hpp"

namespace tolvarine_core::mesh {
namespace {

using lan::SocketAddr;
using relstats::Counter;

// The pause after a failed accept (a full descriptor table, say), so that it cannot spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::size_t kFetchPeers = 3;

namespace cmd {
// The bytes are shared, so the command, the remembered clip and the push workers can use one
// buffer however many peers there are.
struct Broadcast {
  std::string name;
  SharedBytes bytes;
};
struct ProbeManual {
  SocketAddr address;
};
// Queued by add_peer when a peer comes online, to flush its pending clips without waiting for the
// sweep.
struct PeerUp {
  std::string device_id;
};
struct SyncNow {};
struct Marker {
  lan::MarkerEvent event;
};
// Fills the remembered markers without pushing them, unlike Marker, which does both.
struct MarkerSeed {
  std::vector<lan::MarkerEvent> events;
};
struct Mode {
  lan::ModeEvent event;
};
struct JoinerSighting {
  lan::JoinerSeen sighting;
};
// Ends the command thread; commands queued behind it are not run.
struct Shutdown {};
}  // namespace cmd

using Cmd = std::variant<cmd::Broadcast, cmd::ProbeManual, cmd::PeerUp, cmd::SyncNow, cmd::Marker,
                         cmd::MarkerSeed, cmd::Mode, cmd::JoinerSighting, cmd::Shutdown>;

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

// Recognised by the wording of the message. Whoever rewords that phrase where it is made has to
// change it here too, or push_ack_failed stops counting.
bool rejected(const Error& error) {
  return error.user_message().find("rejected clip") != std::string::npos;
}

// The inbound slots: 32 in all, a share per remote address, and a few that only addresses which
// have authenticated before may take; each released by its holder.
class InboundSlots {
 public:
  // Holding a Slot is what counts a connection. A move empties the source's owner_, so the
  // destructor of a moved-from slot gives nothing back and the count drops once.
  class Slot {
   public:
    Slot(std::shared_ptr<InboundSlots> owner, std::string address, bool stranger)
        : owner_(std::move(owner)), address_(std::move(address)), stranger_(stranger) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (owner_) owner_->give_back(address_, stranger_);
    }

   private:
    // Shared, so that a slot held by a worker keeps the counters alive.
    std::shared_ptr<InboundSlots> owner_;
    std::string address_;
    // Fixed when the slot is taken. The address may authenticate while connected, and give_back
    // must still lower the same counters that were raised.
    bool stranger_ = true;
  };
  // Told apart for the caller's sake: Full is dropped in silence, AddressFull is logged at a
  // limited rate.
  enum class Refusal : std::uint8_t { None, Full, AddressFull };

  // `known`: the address has authenticated before.
  static Refusal try_take(const std::shared_ptr<InboundSlots>& self, const std::string& address,
                          bool known, std::optional<Slot>& out) {
    // Tests and increments happen under one lock, so two connections cannot both take the last
    // place. `out` must be empty on entry: replacing a held slot would run its destructor, which
    // locks the same mutex.
    std::lock_guard lock(self->mu_);
    if (self->total_ >= kInboundMax) return Refusal::Full;
    // Creates a zero entry for a new address. The refusal of strangers below has to erase it
    // again, or refused addresses would pile up in the map.
    std::size_t& mine = self->per_address_[address];
    if (mine >= kInboundPerAddressMax) return Refusal::AddressFull;
    // Known addresses do not count as strangers. If 4 of the 32 slots were kept, strangers would
    // be refused from the 28th on, while known addresses could go on to 32.
    if (!known && self->strangers_ >= kInboundMax - kInboundKept) {
      if (mine == 0) self->per_address_.erase(address);
      return Refusal::Full;
    }
    ++mine;
    ++self->total_;
    if (!known) ++self->strangers_;
    out.emplace(self, address, !known);
    return Refusal::None;
  }
  std::size_t in_flight() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  void give_back(const std::string& address, bool stranger) {
    std::lock_guard lock(mu_);
    --total_;
    if (stranger) --strangers_;
    auto it = per_address_.find(address);
    // Dropped at zero, so the map holds no address without an open connection.
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::size_t strangers_ = 0;
  std::map<std::string, std::size_t> per_address_;
};

// Pairs of clip name and device id that one sweep has tried, shared by its workers. A new sweep
// starts with an empty set.
struct SentPairs {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> pairs;
};

// Pushes the pending clips first and then visits the peer to catch up. The peer was admitted by
// try_begin_dial, so both ways out must end in a finish_dial call; a new early return without one
// would leave the dial open.
void sweep_worker(const EnvPtr& env, const DialTarget& target,
                  const std::shared_ptr<SentPairs>& sent) {
  MeshState& state = *env->state;
  const std::string& id = target.device_id;
  bool raced = false;
  for (const auto& [name, bytes] : state.pending_for(id)) {
    bool fresh = false;
    {
      std::lock_guard lock(sent->mu);
      // True for the first try of this clip for this peer within the sweep; a repeat is counted as
      // a resend.
      fresh = sent->pairs.emplace(name, id).second;
    }
    state.counters().add(fresh ? Counter::push_sent : Counter::push_resent);
    bool delivered = false;
    // One race per visit, for the first clip. With three clips and two addresses, the first is
    // raced and the other two go through the addresses in order.
    if (!raced && target.addresses.size() >= 2) {
      raced = true;
      // The race counts as one attempt, however many addresses take part in it.
      state.counters().add(Counter::dial_attempts);
      // A race that fails as a whole is not noted here, because its error does not say which
      // address it belongs to. The loop below dials them one by one and notes each failure.
      if (auto connection = dial_first(env, target.addresses, id)) {
        const SocketAddr winner = connection->address;
        if (auto pushed = push_over(*connection, name, *bytes)) {
          state.counters().add(Counter::push_acked);
          state.note_dial_success(id, winner, *env->hooks);
          state.mark_delivered(name, id);
          record_delivery(*env, bytes->size());
          log(*env, fmt::format("lan: redelivered {} to {} (raced dial, won by {})", name, id,
                                winner.to_string()));
          delivered = true;
        } else {
          // Counts a refusal by the peer, not a connection that broke.
          if (rejected(pushed.error())) state.counters().add(Counter::push_ack_failed);
          note_dial_error(*env, id, winner, pushed.error());
        }
      }
    }
    // Skipped when the race delivered the clip. Otherwise it starts from the first address,
    // including the one that won the race and then failed.
    for (std::size_t i = 0; !delivered && i < target.addresses.size(); ++i) {
      const SocketAddr& address = target.addresses[i];
      auto pushed = push_one(*env, address, name, *bytes, id);
      if (pushed) {
        state.counters().add(Counter::push_acked);
        state.note_dial_success(id, address, *env->hooks);
        state.mark_delivered(name, id);
        record_delivery(*env, bytes->size());
        log(*env, fmt::format("lan: redelivered {} to {}", name, id));
        delivered = true;
      } else {
        if (rejected(pushed.error())) state.counters().add(Counter::push_ack_failed);
        note_dial_error(*env, id, address, pushed.error());
      }
    }
    if (!delivered) break;  // the rest waits for the next sweep; the catch-up still runs
  }
  // Runs with nothing pending and after failed pushes as well, since an address may still answer
  // now. The first successful visit ends the work.
  for (const SocketAddr& address : target.addresses) {
    state.counters().add(Counter::dial_attempts);
    auto visited = sync_with_peer(*env, address, id);
    if (visited) {
      // The note_ calls above report progress during the visit; the finish_ calls end it, so each
      // path makes exactly one of them, and makes it last.
      state.finish_dial_success(id, address, *env->hooks);
      return;
    }
    note_dial_error(*env, id, address, visited.error());
    log(*env, fmt::format("lan: sync_with_peer {} at {} failed: {}", id, address.to_string(),
                          visited.error().user_message()));
  }
  state.finish_dial_failure(id);
}

// The light counterpart of sweep_worker: it pushes no pending clips, and failures go to
// note_dial_error without a log line, which would otherwise return every fast period.
void fast_sync_worker(const EnvPtr& env, const DialTarget& target) {
  for (const SocketAddr& address : target.addresses) {
    auto visited = sync_clips_with_peer(*env, address, target.device_id);
    if (visited) {
      env->state->finish_dial_success(target.device_id, address, *env->hooks);
      return;
    }
    note_dial_error(*env, target.device_id, address, visited.error());
  }
  env->state->finish_dial_failure(target.device_id);
}

// Starts one worker per admitted peer; a peer whose worker cannot start is let go again.
template <class Work>
void visit_each(const EnvPtr& env, const char* name, const Work& work) {
  for (DialTarget& target : env->state->online_trusted_targets()) {
    // Sweep and fast sync ask the same gate. A peer that it refuses is left out of this round.
    if (!env->state->try_begin_dial(target.device_id)) continue;
    // Copied because target is moved into the lambda, and the id is still needed if the worker
    // cannot start.
    const std::string id = target.device_id;
    if (!env->start(name, [env, work, target = std::move(target)] { work(env, target); })) {
      // No worker will make the closing call for this peer, so it is made here; otherwise the peer
      // would stay marked as being dialed.
      env->state->finish_dial_failure(id);
    }
  }
}

void sweep(const EnvPtr& env) {
  // The table's lock is a temporary that ends with this statement, so it is not held while the
  // visits start.
  filesend::lock_resume_table(env->state->resume())->expire();
  // Captured by value below, because the workers go on after this function has returned.
  auto sent = std::make_shared<SentPairs>();
  visit_each(env, "mesh-sweep",
             [sent](const EnvPtr& e, const DialTarget& t) { sweep_worker(e, t, sent); });
}

void fast_sync(const EnvPtr& env) {
  visit_each(env, "mesh-fast-sync", fast_sync_worker);
}

void broadcast(const EnvPtr& env, const std::string& name, const SharedBytes& bytes) {
  // Remembered before any push, so a peer that cannot be reached now can get the clip from a later
  // sweep.
  env->state->remember(name, bytes, true);
  for (DialTarget& target : env->state->online_trusted_targets()) {
    env->start("mesh-broadcast", [env, name, bytes, target = std::move(target)] {
      MeshState& state = *env->state;
      for (const SocketAddr& address : target.addresses) {
        auto pushed = push_one(*env, address, name, *bytes, target.device_id);
        if (pushed) {
          state.note_dial_success(target.device_id, address, *env->hooks);
          state.mark_delivered(name, target.device_id);
          log(*env, fmt::format("lan: pushed {} to {} at {}", name, target.device_id,
                                address.to_string()));
          record_delivery(*env, bytes->size());
          return;
        }
        note_dial_error(*env, target.device_id, address, pushed.error());
        log(*env, fmt::format("lan: push to {} at {} failed: {}", target.device_id,
                              address.to_string(), pushed.error().user_message()));
      }
      // Noted once, after every address failed. It is note_ and not finish_ because a broadcast
      // does not pass through try_begin_dial.
      state.note_dial_failure(target.device_id);
    });
  }
}

// Carries out one command; false for `Shutdown`.
bool run_command(const EnvPtr& env, Cmd& command) {
  MeshState& state = *env->state;
  // Runs on the command thread, where a blocking call would hold up every later command. Dials and
  // pushes therefore go to workers, and just quick state changes are made here.
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Broadcast>) {
          broadcast(env, c.name, c.bytes);
        } else if constexpr (std::is_same_v<C, cmd::ProbeManual>) {
          env->start("mesh-probe", [env, address = c.address] { probe_manual(*env, address); });
        } else if constexpr (std::is_same_v<C, cmd::PeerUp>) {
          // Trust and addresses are looked up when the command runs, not when it was queued, as
          // both may have changed in between. True means go on with the next command.
          if (!state.is_trusted(c.device_id)) return true;
          auto addresses = state.peer_addrs(c.device_id);
          if (!addresses) return true;
          env->start("mesh-flush", [env, id = c.device_id, addresses = std::move(*addresses)] {
            flush_pending_to_peer(*env, id, addresses);
          });
        } else if constexpr (std::is_same_v<C, cmd::SyncNow>) {
          sweep(env);
        } else if constexpr (std::is_same_v<C, cmd::Marker>) {
          (void)state.remember_marker(c.event);
          push_marker_event(env, c.event);
        } else if constexpr (std::is_same_v<C, cmd::MarkerSeed>) {
          // Remembered only: seeding sends nothing to the peers.
          for (const lan::MarkerEvent& event : c.events) (void)state.remember_marker(event);
        } else if constexpr (std::is_same_v<C, cmd::Mode>) {
          state.remember_mode(c.event);
          push_mode_event(env, c.event);
        } else if constexpr (std::is_same_v<C, cmd::JoinerSighting>) {
          push_joiner_sighting_event(env, c.sighting);
        } else {
          // Reached by whatever has no branch above, which is Shutdown alone. A new command
          // without its own branch would end the command thread here.
          return false;
        }
        return true;
      },
      command);
}

void accept_loop(const EnvPtr& env, lan::TcpListener& listener,
                 const std::shared_ptr<InboundSlots>& slots, const base::StopSignal& stop) {
  while (!stop.stopped()) {
    auto accepted = listener.accept_until(stop);
    if (!accepted) {
      stop.wait_for(kAcceptRetry);
      continue;
    }
    if (!*accepted) return;  // stopped
    lan::TcpStream stream = std::move(**accepted);
    const auto peer = stream.peer_addr();
    // Connections whose remote address cannot be read share the name "?", and with it one
    // per-address quota, and count as unknown.
    const std::string address = peer ? peer->ip().to_string() : std::string("?");
    const bool known = peer && env->state->authenticated_before(peer->ip());
    std::optional<InboundSlots::Slot> slot;
    // Decided before anything is read from the connection. On a refusal the stream goes out of
    // scope and closes.
    const auto refusal = InboundSlots::try_take(slots, address, known, slot);
    if (refusal == InboundSlots::Refusal::Full) continue;  // closed unread
    if (refusal == InboundSlots::Refusal::AddressFull) {
      if (env->may_log_failure(address)) {
        log(*env, fmt::format("lan: {} already holds {} connections; closing another", address,
                              kInboundPerAddressMax));
      }
      continue;
    }
    // std::function needs a copyable callable, and both the stream and the slot can only be moved,
    // hence the shared boxes. If no worker starts, dropping the lambda closes the connection and
    // frees the slot; otherwise the slot is held until the finished task is discarded.
    auto stream_box = std::make_shared<lan::TcpStream>(std::move(stream));
    auto slot_box = std::make_shared<InboundSlots::Slot>(std::move(*slot));
    env->start("mesh-incoming",
               [env, stream_box, slot_box] { handle_incoming(env, std::move(*stream_box)); });
  }
}

}  // namespace

// What a handle owns. The threads and workers capture the env and the parts they need but not Core
// itself, so no running thread keeps it alive and its destructor can stop them.
struct MeshHandle::Core {
  std::shared_ptr<MeshEnv> env;
  // Held by pointer because env->workers refers to it for as long as the threads run.
  std::unique_ptr<Workers> workers = std::make_unique<Workers>();
  std::optional<base::Sender<Cmd>> commands;  // set once started
  // A command sent before the channel is set, or after its receiver is gone, is dropped without an
  // error.
  void send(Cmd command) {
    if (commands) (void)commands->send(std::move(command));
  }
  std::shared_ptr<InboundSlots> slots = std::make_shared<InboundSlots>();
  std::uint16_t port = 0;
  std::mutex threads_mu;
  std::vector<base::ThreadHandle> threads;  // accept, sweep, fast sync, commands
  std::atomic<bool> stopped{false};

  ~Core() { stop(); }
  void stop() {
    // The first caller does the work. A later one, the destructor included, returns at once.
    if (stopped.exchange(true)) return;
    send(cmd::Shutdown{});
    std::vector<base::ThreadHandle> joining;
    {
      std::lock_guard lock(threads_mu);
      // Taken out under the lock and joined without it, so the mutex is not held during a long
      // wait.
      joining = std::move(threads);
    }
    // All are signalled before the first is joined, so they wind down together and the wait is
    // about the slowest thread's, not the sum.
    for (base::ThreadHandle& t : joining) t.request_stop();
    for (base::ThreadHandle& t : joining) t.join();
    // Last, because the threads joined above are the ones that start workers. This cuts the
    // tracked sockets, so blocked reads and writes end early.
    workers->stop();
  }
};

Result<MeshHandle> MeshHandle::start(MeshConfig config, lan::LanAuthKey key,
                                     std::shared_ptr<MeshHooks> hooks, MeshWorld world) {
  auto listener = lan::TcpListener::bind(SocketAddr(config.bind_ip, config.port));
  if (!listener) {
    // A taken port does not stop the mesh: port 0 lets the system choose a free one. Just a second
    // failure is returned.
    hooks->log(fmt::format("lan: port {} unavailable ({}); falling back to ephemeral", config.port,
                           listener.error().user_message()));
    listener = lan::TcpListener::bind(SocketAddr(config.bind_ip, 0));
    if (!listener) return fail(std::move(listener).error());
  }
  // Asked of the listener, because after the fallback the configured port is not the one in use.
  TVR_TRY(const SocketAddr bound, listener->local_addr());

  auto core = std::make_shared<Core>();
  core->port = bound.port();
  auto env = std::make_shared<MeshEnv>();
  env->own_id = config.device_id;
  env->own_name = config.device_name;
  env->vault_id = config.vault_id;
  env->key = std::make_shared<const lan::LanAuthKey>(std::move(key));
  env->state =
      std::make_shared<MeshState>(world.clock, world.random, world.counters, config.trusted);
  env->hooks = std::move(hooks);
  env->handshake = config.handshake;
  env->timeouts = config.timeouts;
  env->workers = core->workers.get();
  core->env = env;
  auto channel = base::channel<Cmd>();
  // Core keeps a copy and the local sender is dropped below, which leaves Core's as the one that
  // feeds the command thread.
  core->commands.emplace(channel.sender);

  env->hooks->log(fmt::format("lan: listening on port {} as {}", core->port, config.device_id));

  // Shared with the accept thread's body, which is the one holder left after start returns; the
  // port stays open as long as that body exists.
  auto listener_box = std::make_shared<lan::TcpListener>(std::move(*listener));
  auto receiver = std::make_shared<base::Receiver<Cmd>>(std::move(channel.receiver));
  { auto drop = std::move(channel.sender); }
  const EnvPtr shared_env = env;
  const auto sweep_period = config.sweep_period;
  const auto fast_period = config.fast_sync_period;
  auto slots = core->slots;

  std::vector<base::ThreadHandle> threads;
  auto spawn = [&](const char* name, auto body) -> Result<void> {
    TVR_TRY(base::ThreadHandle handle, base::spawn_guarded(name, std::move(body)));
    threads.push_back(std::move(handle));
    return {};
  };
  // Called on the spot, so the first thread that cannot be made skips the rest, while those
  // already running stay in `threads` to be stopped.
  auto started = [&]() -> Result<void> {
    TVR_TRY_VOID(
        spawn("mesh-accept", [shared_env, listener_box, slots](const base::StopSignal& stop) {
          accept_loop(shared_env, *listener_box, slots, stop);
        }));
    TVR_TRY_VOID(
        spawn("mesh-sweep-timer", [shared_env, sweep_period](const base::StopSignal& stop) {
          for (;;) {
            // Drawn anew for every round, so that devices started together do not keep sweeping at
            // the same moment. The wait comes first: the first sweep is one period after the
            // start.
            const double u = transport::jitter_unit(shared_env->state->random());
            if (!stop.wait_for(transport::jittered(sweep_period, u))) return;
            sweep(shared_env);
          }
        }));
    TVR_TRY_VOID(spawn("mesh-fast-sync", [shared_env, fast_period](const base::StopSignal& stop) {
      while (stop.wait_for(fast_period)) fast_sync(shared_env);
    }));
    // Big received clips lend their buffers to the next ones for a few seconds, never to an
    // idle process.
    TVR_TRY_VOID(spawn("mesh-buffers", [](const base::StopSignal& stop) {
      lan::ReceiveBufferReuse reuse;
      while (stop.wait_for(lan::kReceiveBufferAge)) reuse.age();
    }));
    TVR_TRY_VOID(spawn("mesh-commands", [shared_env, receiver](const base::StopSignal& stop) {
      for (;;) {
        // Empty when the thread is told to stop or no sender is left. One reader keeps the
        // commands in the order they were queued.
        auto next = receiver->recv(stop);
        if (!next) return;
        if (!run_command(shared_env, *next)) return;
      }
    }));
    return {};
  }();
  {
    // Stored before `started` is checked, so that stop below also joins the threads of a start
    // that failed halfway.
    std::lock_guard lock(core->threads_mu);
    core->threads = std::move(threads);
  }
  if (!started) {
    core->stop();
    return fail(std::move(started).error());
  }
  return MeshHandle(std::move(core));
}

void MeshHandle::broadcast(std::string name, lan::Bytes bytes) {
  broadcast(std::move(name), std::make_shared<const lan::Bytes>(std::move(bytes)));
}
void MeshHandle::broadcast(std::string name, SharedBytes bytes) {
  // The workers dereference the pointer without a check, so null becomes an empty clip here.
  if (!bytes) bytes = std::make_shared<const lan::Bytes>();
  core_->send(cmd::Broadcast{std::move(name), std::move(bytes)});
}
void MeshHandle::add_manual_peer(const SocketAddr& address) {
  // Returns once queued. The outcome of the probe shows in the log and the peer list, not here.
  core_->send(cmd::ProbeManual{address});
}
void MeshHandle::sync_now() {
  core_->send(cmd::SyncNow{});
}
void MeshHandle::marker_event(lan::MarkerEvent event) {
  core_->send(cmd::Marker{std::move(event)});
}
void MeshHandle::marker_seed(std::vector<lan::MarkerEvent> events) {
  core_->send(cmd::MarkerSeed{std::move(events)});
}
void MeshHandle::mode_event(lan::ModeEvent event) {
  core_->send(cmd::Mode{std::move(event)});
}
void MeshHandle::share_joiner_sighting(lan::JoinerSeen sighting) {
  core_->send(cmd::JoinerSighting{std::move(sighting)});
}

std::optional<lan::Bytes> MeshHandle::fetch_clip_from_any_peer(std::string_view name) const {
  // Goes round the command channel and runs on the caller's thread, since the caller needs the
  // result.
  return fetch_from_peers(*core_->env, name, std::nullopt, kFetchPeers);
}

Result<void> MeshHandle::send_file(std::string_view peer_id, const crypto::Key& key,
                                   std::string name, std::string mime, std::string from_name,
                                   std::span<const std::uint8_t> bytes) const {
  // Qualified because the member function of the same name would otherwise hide the free one.
  return mesh::send_file(*core_->env, peer_id, key,
                         FileToSend{std::move(name), std::move(mime), std::move(from_name)}, bytes);
}

Result<void> MeshHandle::send_file_from_path_with_progress(
    std::string_view peer_id, const crypto::Key& key, std::string name, std::string mime,
    std::string from_name, const std::filesystem::path& path,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) const {
  return send_file_from_path(*core_->env, peer_id, key,
                             FileToSend{std::move(name), std::move(mime), std::move(from_name)},
                             path, progress);
}

std::vector<filesend::LanFileOffer> MeshHandle::take_incoming_files() const {
  return core_->env->state->take_incoming_files();
}

void MeshHandle::put_back_incoming_files(std::vector<filesend::LanFileOffer> offers) const {
  core_->env->state->put_back_incoming_files(std::move(offers));
}

void MeshHandle::set_trusted(std::string_view device_id, bool trusted) {
  // Takes effect at once, also for a PeerUp still in the queue, which checks trust when it runs.
  core_->env->state->set_trusted(device_id, trusted);
}
std::vector<PeerView> MeshHandle::view() const {
  return core_->env->state->view();
}

bool MeshHandle::add_peer(std::string_view device_id, std::string name,
                          std::vector<lan::IpAddr> addrs, std::uint16_t port) {
  const auto registered =
      core_->env->state->add_peer(device_id, std::move(name), std::move(addrs), port);
  // Only the change to online queues a flush; registering a peer again while it is online does
  // not. The return value is false for a refused peer alone.
  if (registered == MeshState::Registered::CameOnline) {
    core_->send(cmd::PeerUp{std::string(device_id)});
  }
  return registered != MeshState::Registered::Refused;
}
void MeshHandle::add_seeded_peer(std::string_view device_id, std::string_view name,
                                 std::vector<SocketAddr> seeds) {
  // Queues no PeerUp, so clips pending for a seeded peer wait for a sweep.
  core_->env->state->add_seeded_peer(device_id, name, std::move(seeds));
}
void MeshHandle::remove_peer(std::string_view device_id) {
  core_->env->state->remove_peer(device_id);
}

void MeshHandle::shutdown() {
  core_->stop();
}
std::uint16_t MeshHandle::port() const {
  return core_->port;
}
const std::string& MeshHandle::device_id() const {
  return core_->env->own_id;
}
MeshState& MeshHandle::state() const {
  // The reference is good for as long as the handle's Core lives, so it must not be kept beyond
  // that.
  return *core_->env->state;
}
std::size_t MeshHandle::inbound_in_flight() const {
  // Counts connections from admission on, so those still in the handshake are included.
  return core_->slots->in_flight();
}

}  // namespace tolvarine_core::mesh
