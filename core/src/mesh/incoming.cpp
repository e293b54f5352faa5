/*
 * Takes one accepted connection from its first frame to its last exchange. The stream is
 * registered with the workers, then the pre-authentication exchange runs under one deadline and
 * ends as a finished vault-meta answer, a pairing request, or an authenticated peer. A pairing
 * request passes a gate and is handed to the hooks with its stream. An authenticated peer is
 * recorded and checked for trust, and its version then decides whether it pushes clips at once or
 * first names an intent that selects one exchange. Cache, trust and rate limits sit in the shared
 * `MeshState`.
 */
#include "mesh/incoming.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "foundation/clip_name.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/event_exchange.hpp"
#include "lan/pre_auth.hpp"
#include "lan/versions.hpp"
#include "mesh/file_offers.hpp"
#include "mesh/responders.hpp"

namespace tolvarine_core::mesh {
namespace {

using relstats::Counter;

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

void set_timeouts(lan::TcpStream& stream, std::chrono::milliseconds read,
                  std::chrono::milliseconds write) {
  (void)stream.set_read_timeout(read);
  (void)stream.set_write_timeout(write);
}

// Holds `tracked` by value, so a refusal drops the registration on return, and only an admitted
// request releases it by hand.
void pairing_gate(const EnvPtr& env, lan::TcpStream& stream, Workers::Tracked tracked,
                  lan::PairRequest request) {
  MeshState& state = *env->state;
  const auto peer = stream.peer_addr();
  // The rate is kept per address, so a stream whose peer address cannot be read is refused instead
  // of passing uncounted.
  if (!peer) {
    state.counters().add(Counter::pair_requests_refused);
    return;
  }
  const lan::IpAddr ip = peer->ip();
  const std::string ip_text = ip.to_string();
  // The rate comes before the request's own log line: a flood must not fill the log.
  if (!state.pair_rate_ok(ip)) {
    state.counters().add(Counter::pair_requests_refused);
    if (env->may_log_failure(ip_text)) {
      log(*env, fmt::format("pair: request from {} refused: too many requests", ip_text));
    }
    return;
  }
  log(*env, fmt::format("pair: request from {} ({}) at {}", request.joiner_name,
                        request.joiner_mesh_id.empty() ? "-" : request.joiner_mesh_id, ip_text));
  if (!env->hooks->pair_requests_open()) {
    state.counters().add(Counter::pair_requests_refused);
    log(*env, "pair: request refused: not accepting requests right now");
    return;
  }
  // The last check, because success takes the slot that `pair_request_done` gives back: a return
  // added between the two would leave it taken.
  if (!state.try_begin_pair_request()) {
    state.counters().add(Counter::pair_requests_refused);
    log(*env, "pair: request refused: already handling another request");
    return;
  }
  // Set while the stream is still here; the hook call below moves it away.
  set_timeouts(stream, env->timeouts.pair_read, env->timeouts.pair_write);
  state.counters().add(Counter::pair_requests_received);
  tracked.release();  // the pairing side owns the stream from here on
  env->hooks->on_pair_request(std::move(stream), std::move(request), ip);
  state.pair_request_done();
}

// Takes clips until the peer ends the stream, a step fails or a name is malformed. The peer's
// version fixes when a clip is acknowledged: either before it is kept, or only after the cache and
// the hook have had it, so that the acknowledgement then means the clip was taken.
void push_receive(const MeshEnv& env, lan::FrameChannel& channel, const lan::PeerIdentity& peer) {
  const bool late = lan::ack_after_take(peer.version);
  for (;;) {
    auto received = lan::recv_clip_unacked(channel);
    if (!received) {
      log(env,
          fmt::format("lan: receive from {} failed: {}", peer.id, received.error().user_message()));
      return;
    }
    if (!*received) return;  // the peer ended the stream
    lan::ReceivedClip clip = std::move(**received);
    // Refused before anything keeps it: a name that is no clip name would be cached, offered
    // again to every peer and quoted in the log.
    if (!format::parse_filename(clip.meta.name)) {
      log(env, fmt::format("lan: refused a clip with a malformed name from {}", peer.id));
      return;
    }
    if (!late) {
      if (auto acked = lan::ack_clip(channel); !acked) {
        log(env,
            fmt::format("lan: receive from {} failed: {}", peer.id, acked.error().user_message()));
        return;
      }
    }
    log(env, fmt::format("lan: received clip {} ({} bytes) from {}", clip.meta.name,
                         clip.bytes.size(), peer.id));
    // Moves the bytes out, so the log line above, which reads their size, has to stay ahead of it.
    // The cache and the hook then share one buffer.
    auto shared = lan::share_received(std::move(clip.bytes));
    // A clip that `remember` turns down is not reported to the hook, but it is still acknowledged,
    // so the peer can go on to its next one.
    if (env.state->remember(clip.meta.name, shared, false)) {
      env.hooks->on_clip(clip.meta.name, std::move(shared));
    }
    if (late) {
      if (auto acked = lan::ack_clip(channel); !acked) {
        log(env, fmt::format("lan: ack to {} failed: {}", peer.id, acked.error().user_message()));
        return;
      }
    }
  }
}

// The returned lookup refers to `env` and must not outlive it. It reads the cache alone, which
// matches the names `have_names` offers in a sync.
lan::ClipLookup cache_lookup(const MeshEnv& env) {
  return [&env](std::string_view name) { return env.state->get_bytes(name); };
}

// Reads one intent and serves one exchange; there is no loop, so a second intent on the same
// connection is not read here.
void serve_intent(const EnvPtr& envp, lan::FrameChannel& channel, const lan::PeerIdentity& peer) {
  const MeshEnv& env = *envp;
  auto intent = lan::read_intent(channel);
  if (!intent) {
    log(env, fmt::format("lan: intent from {} failed: {}", peer.id, intent.error().user_message()));
    return;
  }
  const std::string& op = intent->op;
  if (op == "get") {
    if (auto served = lan::serve_get_by_name(channel, cache_then_store(env)); !served) {
      log(env, fmt::format("lan: serving get-by-name to {} failed: {}", peer.id,
                           served.error().user_message()));
    }
  } else if (op == "sync") {
    auto accepted = lan::serve_sync(channel, env.state->have_names(), cache_lookup(env));
    if (!accepted) {
      log(env, fmt::format("lan: serving sync to {} failed: {}", peer.id,
                           accepted.error().user_message()));
      return;
    }
    // Reached only when the whole sync succeeded. After a failure part way, none of its names is
    // marked as delivered.
    for (const std::string& name : *accepted) env.state->mark_delivered(name, peer.id);
  } else if (op == "sync_vv") {
    serve_sync_vv(channel, env, peer);
  } else if (op == "mode") {
    serve_mode(channel, env, peer);
  } else if (op == "markers") {
    serve_markers(channel, env, peer);
  } else if (op == "usage") {
    auto rows = lan::recv_usage(channel);
    if (!rows) {
      log(env, fmt::format("lan: receiving usage from {} failed: {}", peer.id,
                           rows.error().user_message()));
      return;
    }
    // The rows are read off the channel first and dropped without a log line if this peer's events
    // are not believed.
    if (env.believes_events(peer)) env.hooks->apply_usage_rows(peer.id, std::move(*rows));
  } else if (op == "pair_seen") {
    serve_joiner_seen(channel, env, peer);
  } else if (op == "fileoffer") {
    receive_file_offer(env, channel, peer);
  } else {
    // Any op not matched above is served as a push, so a new op needs its own branch or its frames
    // would be read as clips.
    push_receive(env, channel, peer);
  }
}

// The handshake proves who the peer is, not that it is trusted. An untrusted peer is still noted
// as seen, but its address, its presence and its exchange wait until the trust check has passed.
void authenticated(const EnvPtr& envp, lan::TcpStream& stream, lan::FrameChannel& channel,
                   const lan::PeerIdentity& peer) {
  const MeshEnv& env = *envp;
  if (auto seen = env.state->note_seen(peer.id, peer.name); !seen) {
    log(env, "lan: refusing malformed peer announcement: " + seen.error().user_message());
    return;
  }
  if (!env.state->is_trusted(peer.id)) {
    log(env, fmt::format("lan: authenticated peer {} ({}) is not trusted yet; closing", peer.id,
                         peer.name));
    return;
  }
  if (const auto from = stream.peer_addr()) env.state->note_authenticated_address(from->ip());
  set_timeouts(stream, env.timeouts.io, env.timeouts.io);
  env.hooks->on_peer_present(peer.id);
  // Flushes to the peer's known addresses; this channel is not passed along. It happens before the
  // peer's own exchange is read, which therefore waits for it.
  if (peer.version <= lan::kFlushPendingUpTo) {
    if (auto addresses = env.state->peer_addrs(peer.id)) {
      flush_pending_to_peer(env, peer.id, *addresses);
    }
  }
  // Peers this old send no intent frame; reading one would swallow the start of their first clip.
  if (peer.version < lan::kIntentFrom) {
    push_receive(env, channel, peer);
    return;
  }
  serve_intent(envp, channel, peer);
}

}  // namespace

void handle_incoming(const EnvPtr& env, lan::TcpStream stream) {
  auto tracked = env->workers->track(stream);
  if (!tracked) return;
  // One bound for the whole first exchange, not per read: a few idle or trickling
  // connections must not hold the inbound slots.
  lan::DeadlineStream bounded(stream);
  bounded.set_deadline(std::chrono::steady_clock::now() + env->timeouts.pre_auth);
  lan::FrameChannel channel(bounded);
  auto outcome =
      lan::accept_pre_auth_or_handshake(channel, *env->key, env->own_id, env->own_name,
                                        env->state->random(), env->handshake, env->vault_id);
  // The channel goes on reading through `bounded`, so a deadline left in place would cut off a
  // long transfer.
  bounded.set_deadline(std::nullopt);
  if (!outcome) {
    const auto peer = stream.peer_addr();
    // Connections without a readable address share the key "?" and so share one allowance for log
    // lines.
    if (env->may_log_failure(peer ? peer->ip().to_string() : std::string("?"))) {
      log(*env, "lan: incoming handshake failed: " + outcome.error().user_message());
    }
    return;
  }
  if (std::holds_alternative<lan::VaultMetaAnswered>(*outcome)) return;
  if (auto* pair = std::get_if<lan::PairRequested>(&*outcome)) {
    lan::PairRequest request = std::move(pair->request);
    pairing_gate(env, stream, std::move(*tracked), std::move(request));
    return;
  }
  authenticated(env, stream, channel, std::get<lan::Authenticated>(*outcome).peer);
}

}  // namespace tolvarine_core::mesh
