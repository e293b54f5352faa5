#include "mesh/pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "foundation/clip_name.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/event_exchange.hpp"
#include "lan/pre_auth.hpp"
#include "lan/versions.hpp"
#include "mesh/events.hpp"

namespace tolvarine_core::mesh {
namespace {

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

// The names a "sync" sends are those of the recent cache, and the responder reads no more.
static_assert(kRecentMaxClips <= lan::kHaveListMaxNames);

constexpr std::size_t kGapFetchesPerVisit = 256;
constexpr std::size_t kGapFetchPeers = 3;
constexpr std::size_t kParallelGapFetches = 4;

// A clip a peer sent on its own initiative or on request: refused unless its name parses, so
// that nothing else is cached, offered again to other peers or quoted in the log. `line` is
// logged once the clip is taken.
bool take_clip(const MeshEnv& env, std::string_view from, std::string name, lan::Bytes bytes,
               const std::string& line) {
  if (!format::parse_filename(name)) {
    log(env, fmt::format("lan: refused a clip with a malformed name from {}", from));
    return false;
  }
  log(env, line);
  auto shared = lan::share_received(std::move(bytes));
  if (env.state->remember(name, shared, false))
    env.hooks->on_clip(std::move(name), std::move(shared));
  return true;
}

bool take_pulled(const MeshEnv& env, const lan::PeerIdentity& peer, lan::NamedClip clip,
                 std::string_view how) {
  const std::string line =
      fmt::format("lan: {} {} ({} bytes) from {}", how, clip.name, clip.bytes.size(), peer.id);
  return take_clip(env, peer.id, std::move(clip.name), std::move(clip.bytes), line);
}

// What fetching one gap clip brought: from the visited peer, else from another, else why not.
struct GapFetch {
  Result<std::optional<lan::Bytes>> from_peer;
  std::optional<lan::Bytes> elsewhere;
};

GapFetch fetch_gap(const MeshEnv& env, const lan::SocketAddr& address,
                   const lan::PeerIdentity& peer, const std::string& name) {
  GapFetch got{fetch_by_name(env, address, name, peer.id), std::nullopt};
  if (!got.from_peer || !*got.from_peer) {
    got.elsewhere = fetch_from_peers(env, name, peer.id, kGapFetchPeers);
  }
  return got;
}

// Each gap costs a connection of its own, so a few run at once; what they bring is handed
// over in the order of the gaps all the same, each as soon as those before it are. A fetch
// starts only while fewer than kParallelGapFetches are fetched and not yet handed over, so a
// visit holds that many clips at most, however many gaps it fills.
void fetch_in_parallel(const MeshEnv& env, const lan::SocketAddr& address,
                       const lan::PeerIdentity& peer, const std::vector<std::string>& names,
                       const std::function<void(std::size_t, GapFetch)>& hand_over) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::optional<GapFetch>> fetched(names.size());
  std::size_t next = 0;    // the next gap to fetch
  std::size_t handed = 0;  // the gaps handed over
  const auto may_start = [&] { return next < names.size() && next < handed + kParallelGapFetches; };
  const auto fetch = [&](std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next++;
    lock.unlock();
    GapFetch got = fetch_gap(env, address, peer, names[i]);
    lock.lock();
    fetched[i].emplace(std::move(got));
    changed.notify_all();
  };
  std::size_t started = 0;
  std::size_t finished = 0;
  const std::size_t helpers = std::min(names.size(), kParallelGapFetches) - 1;
  for (std::size_t k = 0; k < helpers; ++k) {
    const bool spawned = env.start("mesh-gap-fetch", [&] {
      std::unique_lock lock(mu);
      for (;;) {
        changed.wait(lock, [&] { return next == names.size() || may_start(); });
        if (next == names.size()) break;
        fetch(lock);
      }
      ++finished;
      changed.notify_all();
    });
    if (spawned) {
      std::lock_guard lock(mu);
      ++started;
    }
  }
  // Gaps no helper took are fetched here: a helper that cannot start costs only speed.
  std::unique_lock lock(mu);
  while (handed < names.size()) {
    if (fetched[handed]) {
      GapFetch got = std::move(*fetched[handed]);
      fetched[handed].reset();
      const std::size_t i = handed++;
      changed.notify_all();
      lock.unlock();
      hand_over(i, std::move(got));
      lock.lock();
    } else if (may_start()) {
      fetch(lock);
    } else {
      changed.wait(lock);
    }
  }
  changed.wait(lock, [&] { return finished == started; });
}

// The clips the peer's vector holds and ours lacks, by name, from the peer or from others.
// `arrived` names what the visit already took: the cache alone may have evicted some of it.
void fetch_gaps(const MeshEnv& env, const lan::SocketAddr& address, const lan::PeerIdentity& peer,
                const version_vector::VersionVector& own,
                const version_vector::VersionVector& theirs, const std::set<std::string>& arrived) {
  const auto ranges = own.missing_ranges(theirs);
  if (ranges.empty()) return;
  std::vector<MissingClip> missing = env.hooks->resolve_missing_clip_names(ranges);
  std::stable_sort(missing.begin(), missing.end(), [](const MissingClip& a, const MissingClip& b) {
    return std::tie(a.device_id, a.seq) < std::tie(b.device_id, b.seq);
  });
  if (missing.size() > kGapFetchesPerVisit) missing.resize(kGapFetchesPerVisit);
  std::vector<std::string> names;
  for (MissingClip& gap : missing) {
    // Arrived meanwhile, by push or reverse push.
    if (arrived.contains(gap.name) || env.state->get_bytes(gap.name)) continue;
    names.push_back(std::move(gap.name));
  }
  if (names.empty()) return;
  fetch_in_parallel(env, address, peer, names, [&](std::size_t i, GapFetch got) {
    const std::string& name = names[i];
    if (got.from_peer && *got.from_peer) {
      const std::string line =
          fmt::format("lan: pulled {} ({} bytes) via version-vector gap fetch from {}", name,
                      (*got.from_peer)->size(), peer.id);
      if (take_clip(env, peer.id, name, std::move(**got.from_peer), line)) {
        env.state->counters().add(relstats::Counter::sweep_gap_clips);
      }
      return;
    }
    if (got.elsewhere) {
      const std::string line = fmt::format(
          "lan: pulled {} ({} bytes) via gap fetch from another peer ({} could not serve it)", name,
          got.elsewhere->size(), peer.id);
      if (take_clip(env, peer.id, name, std::move(*got.elsewhere), line)) {
        env.state->counters().add(relstats::Counter::sweep_gap_fetched_elsewhere);
      }
      return;
    }
    if (!got.from_peer) {
      log(env, fmt::format("lan: version-vector gap fetch of {} from {} failed: {}", name, peer.id,
                           got.from_peer.error().user_message()));
    }
    log(env, fmt::format("lan: gap clip {} not available from any peer yet", name));
  });
}

Result<void> sync_by_version_vectors(const MeshEnv& env, Connection& connection,
                                     const version_vector::VersionVector& own) {
  lan::FrameChannel& channel = *connection.channel;
  const lan::PeerIdentity& peer = connection.peer;
  TVR_TRY_VOID(lan::write_intent(channel, "sync_vv"));
  TVR_TRY_VOID(lan::send_version_vector(channel, own));
  TVR_TRY(const version_vector::VersionVector theirs, lan::recv_version_vector(channel));
  std::set<std::string> arrived;
  if (peer.version >= lan::kReversePushFrom) {
    auto pushed = lan::recv_pushed_back(channel, [&](lan::NamedClip clip) -> Result<void> {
      std::string name = clip.name;
      if (take_pulled(env, peer, std::move(clip), "received pushed clip")) {
        arrived.insert(std::move(name));
      } else {
        return fail(Error(error::Case::LanProtocol, "pushed clip has a malformed name"));
      }
      return {};
    });
    if (!pushed) {
      log(env, fmt::format("lan: reverse push from {} failed: {}", peer.id,
                           pushed.error().user_message()));
    }
  }
  fetch_gaps(env, connection.address, peer, own, theirs, arrived);
  return {};
}

// A vector too large for one frame would fail every visit: the peer is then asked by names.
bool fits_one_frame(const version_vector::VersionVector& vector) {
  return vector.to_json_text().size() <= lan::kEventFrameCap;
}

}  // namespace

Result<lan::PeerIdentity> sync_clips_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                                               std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, address, expected));
  const lan::PeerIdentity peer = connection.peer;
  if (peer.version < lan::kSyncFrom) return peer;
  const auto own = env.hooks->own_version_vector();
  if (peer.version >= lan::kSyncVvFrom && own && fits_one_frame(*own)) {
    TVR_TRY_VOID(sync_by_version_vectors(env, connection, *own));
    return peer;
  }
  TVR_TRY_VOID(lan::write_intent(*connection.channel, "sync"));
  // Each clip is handed over as it arrives: the stream may carry many more than memory holds.
  TVR_TRY_VOID(lan::pull_sync(*connection.channel, env.state->have_names(),
                              [&](lan::NamedClip clip) -> Result<void> {
                                take_pulled(env, peer, std::move(clip), "pulled");
                                return {};
                              }));
  return peer;
}

Result<std::optional<lan::Bytes>> fetch_by_name(const MeshEnv& env, const lan::SocketAddr& address,
                                                std::string_view name, std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, address, expected));
  return lan::request_get(*connection.channel, connection.peer.version, name);
}

std::optional<lan::Bytes> fetch_from_peers(const MeshEnv& env, std::string_view name,
                                           std::optional<std::string_view> leave_out,
                                           std::size_t max_peers) {
  std::size_t asked = 0;
  for (const DialTarget& target : env.state->online_trusted_targets()) {
    if (asked == max_peers) break;
    if (leave_out && target.device_id == *leave_out) continue;
    ++asked;
    for (const lan::SocketAddr& address : target.addresses) {
      auto fetched = fetch_by_name(env, address, name, target.device_id);
      if (!fetched) continue;  // another address of the same peer may answer
      if (*fetched) return std::move(*fetched);
      break;  // it answered that it does not hold the clip
    }
  }
  return std::nullopt;
}

Result<lan::VaultMetaResponse> fetch_vault_meta(const MeshTimeouts& timeouts,
                                                const lan::SocketAddr& address) {
  // Whoever answers is not authenticated yet: like an incoming first frame, the whole probe
  // has the pre-auth time, so a peer that trickles its answer cannot hold the caller.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.pre_auth;
  TVR_TRY(lan::TcpStream stream,
          lan::TcpStream::connect(address, std::min(timeouts.connect, timeouts.pre_auth)));
  TVR_TRY_VOID(stream.set_read_timeout(timeouts.io));
  TVR_TRY_VOID(stream.set_write_timeout(timeouts.io));
  lan::DeadlineStream bounded(stream);
  bounded.set_deadline(deadline);
  return lan::request_vault_meta(bounded);
}

Result<void> sync_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                            std::string_view expected) {
  TVR_TRY(const lan::PeerIdentity peer, sync_clips_with_peer(env, address, expected));
  // Each later step is a connection of its own; none of them fails the visit.
  if (peer.version >= lan::kUsageFrom) {
    if (const auto rows = env.hooks->own_usage_rows()) {
      const lan::ByteView bytes(reinterpret_cast<const std::uint8_t*>(rows->data()), rows->size());
      if (auto pushed = push_usage(env, address, bytes, peer.id); !pushed) {
        log(env, fmt::format("lan: usage exchange with {} failed: {}", peer.id,
                             pushed.error().user_message()));
      }
    }
  }
  if (peer.version < lan::kEventsFrom) return {};
  const auto markers = env.state->marker_snapshot();
  if (!markers.empty() || peer.version >= lan::kEventRepliesFrom) {
    auto payload = encode_markers_payload(markers);
    if (!payload) {
      log(env, fmt::format("lan: encoding marker sweep for {} failed: {}", peer.id,
                           payload.error().user_message()));
    } else if (auto pushed = push_markers(env, address, *payload, peer.id); !pushed) {
      log(env, fmt::format("lan: marker sweep to {} failed: {}", peer.id,
                           pushed.error().user_message()));
    }
  }
  const auto mode = env.state->mode_snapshot();
  if (mode || peer.version >= lan::kEventRepliesFrom) {
    auto payload = encode_mode_payload(mode);
    if (!payload) {
      log(env, fmt::format("lan: encoding mode sweep for {} failed: {}", peer.id,
                           payload.error().user_message()));
    } else if (auto pushed = push_mode(env, address, *payload, peer.id); !pushed) {
      log(env,
          fmt::format("lan: mode sweep to {} failed: {}", peer.id, pushed.error().user_message()));
    }
  }
  return {};
}

}  // namespace tolvarine_core::mesh
