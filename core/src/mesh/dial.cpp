/*
 * Turns peer addresses into handshaken connections and sends clips and events over them. Control
 * runs through open_connection, which checks for shutdown, connects, registers the socket with the
 * workers and runs the handshake; the pushers then write one exchange and let the connection close
 * on return. Failures come back as results, and callers that know which device they dialed hand
 * them to note_dial_error, which can reassign the address. The fan-outs copy or share what they
 * need into worker lambdas, since they return before the pushes end.
 */
#include "mesh/dial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/channel.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/event_exchange.hpp"
#include "lan/versions.hpp"
#include "mesh/responders.hpp"

namespace tolvarine_core::mesh {
namespace {

using lan::SocketAddr;
using relstats::Counter;

// Addresses past the fourth are not dialed by dial_first at all; a caller that wants them tried
// has to go through the list itself, as the sweep does.
constexpr std::size_t kRacedAddresses = 4;
// Used in the log text alone. The wait itself is decided by sighting_push_allowed, so the two have
// to agree.
constexpr int kSightingRetrySecs = 60;

Error stopping_error() {
  return Error::io(error::IoError::of(error::IoKind::Interrupted, "the mesh is stopping"));
}

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

// Tries `push` on each address of one peer until one takes it, logging each failure.
template <class Push>
void push_to_target(const MeshEnv& env, const DialTarget& target, std::string_view what,
                    const Push& push) {
  // The order of the list is the order of preference. An empty list does nothing and logs nothing.
  for (const SocketAddr& address : target.addresses) {
    auto pushed = push(address);
    if (pushed) return;
    note_dial_error(env, target.device_id, address, pushed.error());
    log(env, fmt::format("lan: {} push to {} at {} failed: {}", what, target.device_id,
                         address.to_string(), pushed.error().user_message()));
  }
}

// The reply a markers or mode push read back, applied when the peer's frames are protected.
template <class Apply>
void take_reply(const MeshEnv& env, const Connection& connection,
                const lan::EventExchange& exchange, std::string_view what, const Apply& apply) {
  // The push itself went through and just the reply was lost, so this is logged and not returned:
  // an error would make push_to_target send the same event to the next address.
  if (exchange.reply_error) {
    log(env, fmt::format("lan: {} reply from {} failed: {}", what, connection.peer.id,
                         exchange.reply_error->user_message()));
    return;
  }
  // believes_events comes last because it logs once per unprotected peer; asked first, it would
  // report ignored events where no reply had arrived.
  if (exchange.reply && env.believes_events(connection.peer)) apply(*exchange.reply);
}

}  // namespace

Result<Connection> open_connection(const MeshEnv& env, const SocketAddr& to,
                                   std::optional<std::string_view> expected) {
  // Checked before connecting because the socket is not tracked yet and stop could not cut it. A
  // stop that comes during the connect waits for the connect timeout at most, 1.5 s by default.
  if (env.workers->stopping()) return fail(stopping_error());
  TVR_TRY(lan::TcpStream stream, lan::TcpStream::connect(to, env.timeouts.connect));
  Connection c;
  // On the heap so that the stream keeps its address when the Connection is moved: the workers'
  // set holds a pointer to it, and the channel is built on it.
  c.stream = std::make_unique<lan::TcpStream>(std::move(stream));
  auto tracked = env.workers->track(*c.stream);
  // Closes the gap left by the first check. track and stop take the same lock, so a stream is
  // either listed in time to be cut or refused here and closed.
  if (!tracked) return fail(stopping_error());
  c.tracked = std::move(*tracked);
  // Set before the handshake, so that a peer which accepts and then stays silent cannot hold this
  // thread beyond the I/O timeout.
  TVR_TRY_VOID(c.stream->set_read_timeout(env.timeouts.io));
  TVR_TRY_VOID(c.stream->set_write_timeout(env.timeouts.io));
  c.channel = std::make_unique<lan::FrameChannel>(*c.stream);
  // Without an expected id any device that completes the handshake is accepted, and c.peer tells
  // who it was.
  TVR_TRY(c.peer, lan::initiator_handshake(*c.channel, *env.key, env.own_id, env.own_name, expected,
                                           env.state->random(), env.handshake));
  c.address = to;
  return c;
}

Result<Connection> dial_first(const EnvPtr& env, const std::vector<SocketAddr>& addresses,
                              std::optional<std::string> expected) {
  // No address and one address are settled on the caller's thread. From two on, each attempt gets
  // a worker and reports through the channel, and the losers are left to finish by themselves.
  if (addresses.empty()) return fail(Error(error::Case::PeerNotAvailable));
  if (addresses.size() == 1) return open_connection(*env, addresses.front(), expected);
  auto outcomes = base::channel<Result<Connection>>();
  std::size_t started = 0;
  for (std::size_t i = 0; i < std::min(addresses.size(), kRacedAddresses); ++i) {
    auto sender = outcomes.sender;
    // The lambda owns its env, address and expected id because a losing attempt can outlive this
    // call. That is why expected is a string here and not a view.
    const bool spawned =
        env->start("mesh-dial", [env, address = addresses[i], expected, sender]() mutable {
          // A send that finds no receiver is no failure: another address won, and this
          // connection closes with the outcome the send dropped.
          static_cast<void>(sender.send(open_connection(*env, address, expected)));
        });
    // Just the attempts that really began are awaited: with three addresses and one worker
    // refused, two outcomes are read.
    if (spawned) ++started;
  }
  { auto drop = std::move(outcomes.sender); }
  std::optional<Error> last;
  for (std::size_t i = 0; i < started; ++i) {
    // The local sender was dropped above, so once the workers' copies are gone too this returns
    // nothing instead of blocking for an outcome that will not come.
    auto got = outcomes.receiver.recv();
    if (!got) break;
    if (*got) return std::move(*got);
    // Outcomes arrive in order of completion, so the error kept is the slowest attempt's, not
    // necessarily that of the last address in the list.
    last = got->error();
  }
  if (!last) return fail(stopping_error());
  return fail(std::move(*last));
}

void note_dial_error(const MeshEnv& env, std::string_view dialed, const SocketAddr& address,
                     const Error& error) {
  // Other errors, such as a timeout, say nothing about who owns the address, so it stays where it
  // is.
  if (error.code() != error::Case::PeerIdMismatch) return;
  auto moved = env.state->note_address_belongs_to(dialed, error.answered(), address);
  if (!moved) {
    log(env, fmt::format("lan: {} answered with an unusable device id; address not moved: {}",
                         address.to_string(), moved.error().user_message()));
    return;
  }
  log(env, fmt::format("lan: {} answers as {}, not {}; address moved", address.to_string(),
                       error.answered(), dialed));
  // The hook gets the device that lost the address, and runs after the state has accepted the
  // move.
  env.hooks->on_address_moved(dialed, address);
}

// push_one and push_over do not call this, so whoever pushes a clip has to do so after success, or
// the bytes go uncounted.
void record_delivery(const MeshEnv& env, std::size_t bytes) {
  env.hooks->record_usage("clipboard", "lan", "out", bytes);
}

Result<void> push_over(Connection& connection, std::string_view name, lan::ByteView bytes) {
  // Peers from this version on read an intent before anything else; older ones expect the clip at
  // once, so the frame must be left out for them.
  if (connection.peer.version >= lan::kIntentFrom) {
    TVR_TRY_VOID(lan::write_intent(*connection.channel, "push"));
  }
  TVR_TRY_VOID(lan::send_clip(*connection.channel, name, bytes));
  return lan::end_push_stream(*connection.channel);
}

Result<void> push_one(const MeshEnv& env, const SocketAddr& to, std::string_view name,
                      lan::ByteView bytes, std::optional<std::string_view> expected) {
  // Counted before the dial, so failed connects are included. push_over counts nothing, which
  // leaves a raced dial to its caller.
  env.state->counters().add(Counter::dial_attempts);
  TVR_TRY(Connection connection, open_connection(env, to, expected));
  return push_over(connection, name, bytes);
}

void flush_pending_to_peer(const MeshEnv& env, std::string_view peer_id,
                           const std::vector<SocketAddr>& addresses) {
  if (addresses.empty()) return;
  // Every clip gets a connection of its own and starts again at the first address, even if that
  // one failed for the clip before.
  for (const auto& [name, bytes] : env.state->pending_for(peer_id)) {
    bool taken = false;
    for (const SocketAddr& address : addresses) {
      auto pushed = push_one(env, address, name, *bytes, peer_id);
      if (pushed) {
        // Takes the clip off this peer's pending list, so that the next sweep does not send it
        // again.
        env.state->mark_delivered(name, peer_id);
        record_delivery(env, bytes->size());
        log(env, fmt::format("lan: flushed {} to {} on connect (no sweep wait)", name, peer_id));
        taken = true;
        break;
      }
      note_dial_error(env, peer_id, address, pushed.error());
    }
    if (!taken) return;  // the rest waits for the sweep
  }
}

void probe_manual(const MeshEnv& env, const SocketAddr& address) {
  lan::PeerIdentity peer;
  {
    // No id is expected, since just the address is known. The block closes the probe's connection
    // before the flush below opens new ones.
    auto connection = open_connection(env, address, std::nullopt);
    if (!connection) {
      log(env, fmt::format("lan: manual peer probe {} failed: {}", address.to_string(),
                           connection.error().user_message()));
      return;
    }
    peer = connection->peer;
  }
  log(env, fmt::format("lan: manual peer {} ({}) verified at {}", peer.id, peer.name,
                       address.to_string()));
  env.state->add_manual(peer.id, peer.name, address);
  // An untrusted device stays recorded as a manual peer, but is not announced as present and gets
  // no clips.
  if (!env.state->is_trusted(peer.id)) return;
  env.hooks->on_peer_present(peer.id);
  flush_pending_to_peer(env, peer.id, {address});
}

Result<void> push_markers(const MeshEnv& env, const SocketAddr& to, lan::ByteView payload,
                          std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, to, expected));
  TVR_TRY(const lan::EventExchange exchange,
          lan::exchange_markers(*connection.channel, connection.peer.version, payload));
  // The reply is applied under the identity proven in the handshake, not under one named in the
  // payload.
  take_reply(env, connection, exchange, "markers",
             [&](const lan::Bytes& reply) { apply_markers_payload(env, reply, connection.peer); });
  return {};
}

Result<void> push_mode(const MeshEnv& env, const SocketAddr& to, lan::ByteView payload,
                       std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, to, expected));
  TVR_TRY(const lan::EventExchange exchange,
          lan::exchange_mode(*connection.channel, connection.peer.version, payload));
  take_reply(env, connection, exchange, "mode",
             [&](const lan::Bytes& reply) { apply_mode_payload(env, reply, connection.peer); });
  return {};
}

Result<void> push_usage(const MeshEnv& env, const SocketAddr& to, lan::ByteView rows_json,
                        std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, to, expected));
  TVR_TRY_VOID(lan::exchange_usage(*connection.channel, connection.peer.version, rows_json));
  return {};
}

Result<void> push_joiner_seen(const MeshEnv& env, const SocketAddr& to,
                              const lan::JoinerSeen& sighting, std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, to, expected));
  TVR_TRY_VOID(lan::exchange_joiner_seen(*connection.channel, connection.peer.version, sighting));
  return {};
}

namespace {

// One worker per online trusted peer, each pushing `payload` with `push` until an address takes it.
using EventPusher = Result<void> (*)(const MeshEnv&, const SocketAddr&, lan::ByteView,
                                     std::string_view);
void fan_out(const EnvPtr& env, std::string payload_text, const char* what, EventPusher push) {
  // Encoded once and shared: each worker holds a reference, so the bytes stay valid until the last
  // push is over.
  auto payload = std::make_shared<const std::string>(std::move(payload_text));
  for (DialTarget& target : env->state->online_trusted_targets()) {
    // The result is ignored: a peer whose worker cannot start misses this push, and the others
    // still get theirs.
    env->start("mesh-event-push", [env, payload, what, push, target = std::move(target)] {
      const lan::ByteView bytes(reinterpret_cast<const std::uint8_t*>(payload->data()),
                                payload->size());
      push_to_target(*env, target, what, [&](const SocketAddr& address) {
        return push(*env, address, bytes, target.device_id);
      });
    });
  }
}

}  // namespace

void push_mode_event(const EnvPtr& env, const lan::ModeEvent& event) {
  auto encoded = event.encode();
  if (!encoded) {
    log(*env, "lan: encoding mode event failed: " + encoded.error().user_message());
    return;
  }
  fan_out(env, std::move(*encoded), "mode", &push_mode);
}

void push_marker_event(const EnvPtr& env, const lan::MarkerEvent& event) {
  // A list of one, so that a single marker travels through the same exchange as several.
  auto encoded = lan::encode_markers({event});
  if (!encoded) {
    log(*env, fmt::format("lan: encoding marker event for {} failed: {}", event.name,
                          encoded.error().user_message()));
    return;
  }
  fan_out(env, std::move(*encoded), "marker", &push_markers);
}

void push_joiner_sighting_event(const EnvPtr& env, const lan::JoinerSeen& sighting) {
  for (DialTarget& target : env->state->online_trusted_targets()) {
    // Asked before a worker is started, so a peer that is being held off costs no thread.
    if (!env->state->sighting_push_allowed(target.device_id)) continue;
    env->start("mesh-sighting-push", [env, sighting, target = std::move(target)] {
      std::optional<Error> last_error;
      for (const SocketAddr& address : target.addresses) {
        auto pushed = push_joiner_seen(*env, address, sighting, target.device_id);
        if (pushed) {
          env->state->note_sighting_push_success(target.device_id);
          return;
        }
        note_dial_error(*env, target.device_id, address, pushed.error());
        last_error = pushed.error();
      }
      // Reported once per peer after all its addresses failed, not once per address. An empty
      // answer means that this failure is not to be logged.
      const auto skipped = env->state->note_sighting_push_failure(target.device_id);
      if (!skipped || !last_error || target.addresses.empty()) return;
      const std::string head =
          fmt::format("lan: joiner-seen push to {} at {} failed: {}", target.device_id,
                      target.addresses.back().to_string(), last_error->user_message());
      // With none skipped the line ends "(not retried for 60s)"; with 3 it ends "(3 more skipped;
      // not retried for 60s)".
      log(*env, *skipped == 0 ? fmt::format("{} (not retried for {}s)", head, kSightingRetrySecs)
                              : fmt::format("{} ({} more skipped; not retried for {}s)", head,
                                            *skipped, kSightingRetrySecs));
    });
  }
}

}  // namespace tolvarine_core::mesh
