#include "mesh/pull.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "foundation/clip_name.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/event_exchange.hpp"
#include "lan/pre_auth.hpp"
#include "lan/versions.hpp"

namespace tolvarine_core::mesh {
namespace {

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

// A clip a peer sent on its own initiative or on request: refused unless its name parses, so
// that nothing else is cached, offered again to other peers or quoted in the log.
bool take_clip(const MeshEnv& env, const lan::PeerIdentity& peer, lan::NamedClip clip,
               std::string_view how) {
  if (!format::parse_filename(clip.name)) {
    log(env, fmt::format("lan: refused a clip with a malformed name from {}", peer.id));
    return false;
  }
  log(env,
      fmt::format("lan: {} {} ({} bytes) from {}", how, clip.name, clip.bytes.size(), peer.id));
  if (env.state->remember(clip.name, std::make_shared<const lan::Bytes>(clip.bytes), false)) {
    env.hooks->on_clip(std::move(clip.name), std::move(clip.bytes));
  }
  return true;
}

Result<void> sync_by_version_vectors(const MeshEnv& env, Connection& connection,
                                     const version_vector::VersionVector& own) {
  lan::FrameChannel& channel = *connection.channel;
  const lan::PeerIdentity& peer = connection.peer;
  TVR_TRY_VOID(lan::write_intent(channel, "sync_vv"));
  TVR_TRY_VOID(lan::send_version_vector(channel, own));
  TVR_TRY(const version_vector::VersionVector theirs, lan::recv_version_vector(channel));
  (void)theirs;
  if (peer.version < lan::kReversePushFrom) return {};
  auto pushed = lan::recv_pushed_back(channel, [&](lan::NamedClip clip) -> Result<void> {
    if (!take_clip(env, peer, std::move(clip), "received pushed clip")) {
      return fail(Error(error::Case::LanProtocol, "pushed clip has a malformed name"));
    }
    return {};
  });
  if (!pushed) {
    log(env, fmt::format("lan: reverse push from {} failed: {}", peer.id,
                         pushed.error().user_message()));
  }
  return {};
}

}  // namespace

Result<lan::PeerIdentity> sync_clips_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                                               std::string_view expected) {
  TVR_TRY(Connection connection, open_connection(env, address, expected));
  const lan::PeerIdentity peer = connection.peer;
  if (peer.version < lan::kSyncFrom) return peer;
  const auto own = env.hooks->own_version_vector();
  if (peer.version >= lan::kSyncVvFrom && own) {
    TVR_TRY_VOID(sync_by_version_vectors(env, connection, *own));
    return peer;
  }
  TVR_TRY_VOID(lan::write_intent(*connection.channel, "sync"));
  TVR_TRY(std::vector<lan::NamedClip> clips,
          lan::pull_sync(*connection.channel, env.state->have_names()));
  for (lan::NamedClip& clip : clips) take_clip(env, peer, std::move(clip), "pulled");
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
  TVR_TRY(lan::TcpStream stream, lan::TcpStream::connect(address, timeouts.connect));
  TVR_TRY_VOID(stream.set_read_timeout(timeouts.io));
  TVR_TRY_VOID(stream.set_write_timeout(timeouts.io));
  return lan::request_vault_meta(stream);
}

Result<void> sync_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                            std::string_view expected) {
  TVR_TRY_VOID(sync_clips_with_peer(env, address, expected));
  return {};
}

}  // namespace tolvarine_core::mesh
