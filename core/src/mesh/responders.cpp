/*
 * Answers a peer over a channel that is already open: event exchanges, version-vector syncs and
 * joiner sightings. Each serve function runs one exchange, logs what goes wrong and returns
 * nothing, so a failed exchange is not reported to its caller. Incoming events are parsed,
 * validated and compared with what this device already has before a hook sees them.
 * `believes_events` decides whether a peer's events are applied; the snapshot callbacks that build
 * replies do not consult it.
 */
#include "mesh/responders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "foundation/clip_name.hpp"
#include "lan/event_exchange.hpp"
#include "lan/wire_checks.hpp"
#include "mesh/events.hpp"

namespace tolvarine_core::mesh {
namespace {

constexpr std::uint64_t kSightingMaxAgeMs = 60'000;

// Borrows the payload's memory, so the view must not outlive `bytes`.
std::string_view text_of(lan::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

}  // namespace

// The returned lookup keeps a reference to `env`, which must outlive it. A cache hit shares the
// cached bytes, a store hit allocates a new buffer, and null means neither holds the clip.
lan::ClipLookup cache_then_store(const MeshEnv& env) {
  return [&env](std::string_view name) -> std::shared_ptr<const lan::Bytes> {
    if (auto cached = env.state->get_bytes(name)) return cached;
    if (auto own = env.hooks->own_clip_bytes(name)) {
      return std::make_shared<const lan::Bytes>(std::move(*own));
    }
    return nullptr;
  };
}

// Keeps the kReversePushMax names with the highest parsed values and returns them in ascending
// order, so the newest comes last.
std::vector<std::string> newest_first_capped(std::vector<std::string> names) {
  std::vector<std::pair<std::uint64_t, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    const auto parsed = format::parse_filename(name);
    // A name that does not parse gets key 0, so it sorts to the front and is among the first
    // dropped.
    keyed.emplace_back(parsed ? parsed->value : 0, std::move(name));
  }
  std::sort(keyed.begin(), keyed.end());
  // Tested before subtracting because the sizes are unsigned: three names over the cap drop the
  // first three, and a shorter list drops none.
  const std::size_t drop =
      keyed.size() > lan::kReversePushMax ? keyed.size() - lan::kReversePushMax : 0;
  std::vector<std::string> out;
  out.reserve(keyed.size() - drop);
  for (std::size_t i = drop; i < keyed.size(); ++i) out.push_back(std::move(keyed[i].second));
  return out;
}

void apply_mode_payload(const MeshEnv& env, lan::ByteView payload, const lan::PeerIdentity& peer) {
  if (payload.empty()) return;
  auto event = lan::ModeEvent::parse(text_of(payload));
  if (!event) {
    log(env, fmt::format("lan: mode payload from {} was not a valid event; dropped", peer.id));
    return;
  }
  if (!lan::mode_event_valid(*event, env.state->clock().now_ms())) {
    log(env, fmt::format("lan: mode event from {} failed validation; dropped", peer.id));
    return;
  }
  // An equal timestamp is dropped too, so an echoed event is not applied twice: with 500 applied,
  // 500 stops here and 501 goes on.
  if (event->ts <= env.hooks->applied_mode_ts()) return;
  env.hooks->on_mode(peer.id, peer.name, std::move(*event));
}

void apply_markers_payload(const MeshEnv& env, lan::ByteView payload,
                           const lan::PeerIdentity& peer) {
  if (payload.empty()) return;
  auto events = lan::parse_markers(text_of(payload));
  if (!events) {
    log(env,
        fmt::format("lan: markers payload from {} was not valid events JSON; dropped", peer.id));
    return;
  }
  // Checked before any marker is remembered: an oversized payload is refused whole, not cut to
  // size.
  if (events->size() > kMaxMarkers) {
    log(env, fmt::format("lan: markers payload from {} exceeded {} entries; dropped", peer.id,
                         kMaxMarkers));
    return;
  }
  const std::uint64_t now = env.state->clock().now_ms();
  std::vector<lan::MarkerEvent> kept;
  for (lan::MarkerEvent& event : *events) {
    // One invalid marker costs only itself; the rest of the payload still counts.
    if (lan::marker_event_valid(event, now)) kept.push_back(std::move(event));
  }
  // Only what is news here goes on: a marker already held (our own, echoed in a reply) or one
  // older than ours must not reach the application again.
  std::erase_if(kept,
                [&](const lan::MarkerEvent& event) { return !env.state->remember_marker(event); });
  if (!kept.empty()) env.hooks->on_markers(std::move(kept));
}

void serve_mode(lan::FrameChannel& channel, const MeshEnv& env, const lan::PeerIdentity& peer) {
  // Set once `snapshot` has logged its own error, so the same failure is not logged again below as
  // a failed reply.
  bool encoding_failed = false;
  const auto apply = [&](Result<lan::Bytes> got) {
    if (!got) {
      log(env, fmt::format("lan: receiving mode event from {} failed: {}", peer.id,
                           got.error().user_message()));
      return;
    }
    // The payload of a peer that is not believed is dropped without a log line.
    if (env.believes_events(peer)) apply_mode_payload(env, *got, peer);
  };
  const auto snapshot = [&]() -> Result<lan::Bytes> {
    auto encoded = encode_mode_payload(env.state->mode_snapshot());
    if (!encoded) {
      encoding_failed = true;
      log(env, fmt::format("lan: encoding mode reply for {} failed: {}", peer.id,
                           encoded.error().user_message()));
    }
    return encoded;
  };
  auto served = lan::serve_mode(channel, peer.version, apply, snapshot);
  if (!served && !encoding_failed) {
    log(env,
        fmt::format("lan: mode reply to {} failed: {}", peer.id, served.error().user_message()));
  }
}

void serve_markers(lan::FrameChannel& channel, const MeshEnv& env, const lan::PeerIdentity& peer) {
  bool encoding_failed = false;
  const auto snapshot = [&]() -> Result<lan::Bytes> {
    auto encoded = encode_markers_payload(env.state->marker_snapshot());
    if (!encoded) {
      encoding_failed = true;
      log(env, fmt::format("lan: encoding markers reply for {} failed: {}", peer.id,
                           encoded.error().user_message()));
    }
    return encoded;
  };
  const auto apply = [&](Result<lan::Bytes> got) {
    if (!got) {
      log(env, fmt::format("lan: receiving markers from {} failed: {}", peer.id,
                           got.error().user_message()));
      return;
    }
    if (env.believes_events(peer)) apply_markers_payload(env, *got, peer);
  };
  // Takes `snapshot` before `apply`, the reverse of lan::serve_mode.
  auto served = lan::serve_markers(channel, peer.version, snapshot, apply);
  if (!served && !encoding_failed) {
    log(env,
        fmt::format("lan: markers reply to {} failed: {}", peer.id, served.error().user_message()));
  }
}

// Reads before it writes, matching the dialing side, which sends its vector first; if both read
// first, each would wait for the other.
void serve_sync_vv(lan::FrameChannel& channel, const MeshEnv& env, const lan::PeerIdentity& peer) {
  auto theirs = lan::recv_version_vector(channel);
  if (!theirs) {
    log(env, "lan: reading peer version vector failed: " + theirs.error().user_message());
    return;
  }
  // Without a vector of our own an empty one is sent: the exchange still completes, and there is
  // nothing to push back.
  const version_vector::VersionVector own =
      env.hooks->own_version_vector().value_or(version_vector::VersionVector{});
  if (auto sent = lan::send_version_vector(channel, own); !sent) {
    log(env, "lan: replying with our version vector failed: " + sent.error().user_message());
    return;
  }
  if (peer.version < lan::kReversePushFrom) return;
  const auto ranges = theirs->missing_ranges(own);
  std::vector<std::string> names;
  if (!ranges.empty()) names = newest_first_capped(env.hooks->own_names_for(ranges));
  // Called even with no names, because a dialer of this version goes on to read the pushed clips
  // whether or not there are any.
  auto pushed = lan::push_back_clips(channel, names, cache_then_store(env));
  if (!pushed) {
    log(env,
        fmt::format("lan: reverse push to {} failed: {}", peer.id, pushed.error().user_message()));
    return;
  }
  if (pushed->empty()) return;
  log(env, fmt::format("lan: pushed {} clip(s) back to {} on its own connection", pushed->size(),
                       peer.id));
  env.state->counters().add(relstats::Counter::reverse_push_clips, pushed->size());
  // Marks the names the push returned, not those it was given. A failed push returned earlier, so
  // it marks nothing.
  for (const std::string& name : *pushed) env.state->mark_delivered(name, peer.id);
}

void serve_joiner_seen(lan::FrameChannel& channel, const MeshEnv& env,
                       const lan::PeerIdentity& peer) {
  // Gathers receiving, the device id check and the bounding of the name into one result, so either
  // failure ends in the single log line below.
  auto sighting = [&]() -> Result<lan::JoinerSeen> {
    TVR_TRY(lan::JoinerSeen seen, lan::recv_joiner_seen(channel));
    TVR_TRY_VOID(lan::check_wire_device_id(seen.seen_by));
    seen.name = lan::bound_pair_request_name(seen.name);
    return seen;
  }();
  if (!sighting) {
    log(env, fmt::format("lan: joiner-seen from {} failed: {}", peer.id,
                         sighting.error().user_message()));
    return;
  }
  const std::uint64_t now = env.state->clock().now_ms();
  // A sighting stamped ahead of our clock counts as age 0 instead of wrapping to a huge number.
  // With now at 100000, one seen at 40000 is 60000 old and still passes, while one seen at 39999
  // is dropped.
  const std::uint64_t age = now > sighting->seen_ms ? now - sighting->seen_ms : 0;
  if (age > kSightingMaxAgeMs) {
    log(env, fmt::format("lan: joiner-seen from {} was stale ({}ms); dropped", peer.id, age));
    return;
  }
  if (!env.believes_events(peer)) return;
  // Asked last, so stale sightings and those from peers not believed never reach the rate check.
  if (!env.state->joiner_seen_rate_ok(peer.id, sighting->fingerprint)) return;
  env.hooks->on_joiner_seen(std::move(*sighting));
}

}  // namespace tolvarine_core::mesh
