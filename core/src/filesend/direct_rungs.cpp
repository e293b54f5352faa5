/*
 * Sets up a transfer's connection by trying routes in order: LAN, UDP hole punch, rendezvous
 * helper and, last, the relay. The sender gets its rungs as a list of connectors to walk, while
 * the receiver walks its own here and reports each one that fails. The LAN rung authenticates a
 * TCP stream with Noise. Punch and helper differ in how they learn the peer's address, then both
 * punch from one UDP socket and start QUIC on it. Without a peer key the direct rungs are left out
 * and the relay alone remains.
 */
#include "filesend/direct_rungs.hpp"

#include <netdb.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "filesend/helper_datagram.hpp"
#include "filesend/punch.hpp"

namespace tolvarine_core::filesend {
namespace {

using Clock = std::chrono::steady_clock;
using error::Case;

Unexpected<Error> transport_error(std::string text) {
  return fail(Case::Transport, std::move(text));
}

// LAN connections after the handshake read under this limit, so a stalled peer fails the
// transfer instead of holding it.
constexpr std::chrono::milliseconds kLanReadLimit{60'000};
constexpr std::chrono::milliseconds kLanHandshakeReadLimit{5'000};
// The accept loop looks for a winner between slices, so this bounds how long a finished handshake
// goes unnoticed.
constexpr std::chrono::milliseconds kLanAcceptSlice{20};

// Port 0 lets the system pick a free port. Callers keep this one socket from the first datagram
// through to QUIC, because a router's mapping belongs to the local port it was opened from.
Result<lan::UdpSocket> any_udp_socket() {
  return lan::UdpSocket::bind(lan::SocketAddr(lan::IpAddr::v4({0, 0, 0, 0}), 0));
}

// Returns the first address in the resolver's order, or nothing if the lookup fails. The datagram
// hint keeps the list to entries usable for UDP, and the address is read out before freeaddrinfo
// releases the list.
std::optional<lan::SocketAddr> resolve_first(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  std::optional<lan::SocketAddr> first;
  if (found != nullptr) first = lan::SocketAddr::from_raw(found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  return first;
}

// Takes over the socket. The responder waits for the peer to arrive and does not use the peer
// address; the initiator dials it. Both sides pass the peer's public key.
Result<std::unique_ptr<Transport>> quic_link(lan::UdpSocket socket, bool responder,
                                             const lan::SocketAddr& peer, const RungKeys& keys,
                                             const QuicTransport::Options& options) {
  if (responder) {
    TVR_TRY(auto accepted, QuicTransport::accept_responder(std::move(socket), keys.local_private,
                                                           keys.peer_public, options));
    return std::unique_ptr<Transport>(std::move(accepted.transport));
  }
  TVR_TRY(auto dialled,
          QuicTransport::connect_initiator(std::move(socket), peer, keys.local_private,
                                           keys.peer_public, options));
  return std::unique_ptr<Transport>(std::move(dialled));
}

}  // namespace

// Tries the discovered addresses in turn and returns the first that authenticates as the expected
// peer. Without a discovery object the list is empty, which ends the rung at once with "no lan
// peer".
Result<std::unique_ptr<Transport>> LanConnector::connect() {
  const auto addresses =
      discovery_ ? discovery_->find(settings_.find_limit) : std::vector<lan::SocketAddr>{};
  if (addresses.empty()) return transport_error("no lan peer");
  std::optional<Error> last;
  for (const auto& address : addresses) {
    auto stream = lan::TcpStream::connect(address, settings_.connect_limit);
    if (!stream) {
      last = stream.error();
      continue;
    }
    // The handshake, too, is bounded: a device that takes the connection and says nothing
    // must not hold the rung. A stream whose limit cannot be set is not used.
    auto authed = stream->set_read_timeout(settings_.handshake_read_limit);
    if (authed) authed = noise::initiator_auth(*stream, keys_.local_private, keys_.peer_public);
    // The longer transfer limit replaces the handshake limit after the peer has proved its key,
    // not before.
    if (authed) authed = stream->set_read_timeout(kLanReadLimit);
    if (!authed) {
      last = authed.error();
      continue;
    }
    return std::unique_ptr<Transport>(
        new LanTransport(std::make_unique<lan::TcpStream>(std::move(*stream))));
  }
  // last is set here: the list was not empty, and each pass either returned or stored an error.
  return fail(*last);
}

// Accepts connections until one authenticates as an allowed sender, accepting fails or the limit
// runs out. All handshake threads are joined before it returns, which is what lets them hold
// references to keys and local_private.
Result<std::unique_ptr<Transport>> lan_receive(lan::TcpListener& listener,
                                               const noise::PublicKey& local_private,
                                               std::span<const noise::PublicKey> allowed,
                                               std::chrono::milliseconds limit) {
  // Each connection is authenticated on a thread of its own, so a device that connects and
  // says nothing, or a stranger, cannot keep the sender waiting behind it.
  struct Shared {
    // Guards open and winner, which the accept loop and the handshake threads both use.
    std::mutex mutex;
    std::vector<std::shared_ptr<lan::TcpStream>> open;
    std::shared_ptr<lan::TcpStream> winner;
  };
  const auto shared = std::make_shared<Shared>();
  const std::vector<noise::PublicKey> keys(allowed.begin(), allowed.end());
  std::vector<std::thread> handshakes;
  // Shutting the losing streams down wakes threads blocked in a read, so the joins need not wait
  // out their read limits. The lock must be released before joining, because a finishing thread
  // takes the same mutex.
  const auto settle = [&] {
    {
      std::lock_guard lock(shared->mutex);
      for (const auto& conn : shared->open) {
        if (conn != shared->winner) conn->shutdown();
      }
    }
    for (auto& t : handshakes) t.join();
  };
  const auto deadline = Clock::now() + limit;
  std::optional<Error> failed;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->winner) break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Short waits, so that a handshake won on another thread ends this one soon.
    auto conn = listener.accept_within(std::min(left, kLanAcceptSlice));
    if (!conn) {
      failed = conn.error();
      break;
    }
    if (!*conn) continue;
    // The thread and the open list share the stream. Its read limit is the time left, capped at
    // five seconds: with 8 s left it gets 5 s, with 300 ms left it gets 300 ms.
    auto stream = std::make_shared<lan::TcpStream>(std::move(**conn));
    // Unbounded, it could hold a thread until the peer goes: such a connection is dropped.
    if (!stream->set_read_timeout(
            std::clamp(left, std::chrono::milliseconds(1), kLanHandshakeReadLimit))) {
      continue;
    }
    {
      std::lock_guard lock(shared->mutex);
      // Listed before its thread starts, so that settle can reach the stream and the thread's own
      // erase finds it.
      shared->open.push_back(stream);
    }
    handshakes.emplace_back([shared, stream, &local_private, &keys] {
      // Runs without the lock; holding it here would make one silent device block the other
      // handshakes and the accept loop.
      auto learned = noise::responder_auth(*stream, local_private);
      // Anyone who is not an allowed sender, or a replay of one's first message, is dropped.
      const bool allowed_sender =
          learned && std::find(keys.begin(), keys.end(), *learned) != keys.end();
      std::lock_guard lock(shared->mutex);
      // The first allowed sender wins. A later one, though allowed, is shut down like a stranger.
      if (allowed_sender && !shared->winner) {
        shared->winner = stream;
        return;
      }
      stream->shutdown();
      std::erase(shared->open, stream);
    });
  }
  settle();
  // The threads are joined, so winner can be read without the lock. An accept error counts only if
  // no handshake won in the meantime.
  if (!shared->winner) {
    if (failed) return fail(*failed);
    return transport_error("lan: no sender before timeout");
  }
  TVR_TRY_VOID(shared->winner->set_read_timeout(kLanReadLimit));
  return std::unique_ptr<Transport>(
      new LanTransport(std::make_unique<lan::TcpStream>(std::move(*shared->winner))));
}

// The socket is bound first because its port goes into the candidates sent to the peer. The same
// socket then punches and carries QUIC.
Result<std::unique_ptr<Transport>> PunchConnector::connect() {
  TVR_TRY(lan::UdpSocket socket, any_udp_socket());
  TVR_TRY(const lan::SocketAddr local, socket.local_addr());
  TVR_TRY(const auto reflexive, signaling_.reflexive_ip());
  const auto mine = settings_.local_ips
                        ? gather_candidates_from(local.port(), reflexive, *settings_.local_ips)
                        : gather_candidates(local.port(), reflexive);
  TVR_TRY_VOID(signaling_.send_candidates(transfer_id_, mine));
  const auto deadline = Clock::now() + settings_.candidate_wait;
  std::vector<Candidate> theirs;
  for (;;) {
    // Drained before the deadline is checked, so candidates that are already waiting are found
    // even with a wait of zero.
    TVR_TRY(theirs, signaling_.drain_candidates(transfer_id_));
    if (!theirs.empty()) break;
    if (Clock::now() >= deadline)
      return transport_error("punch: no peer candidates before timeout");
    std::this_thread::sleep_for(settings_.poll_gap);
  }
  const auto addresses = candidate_socketaddrs(theirs);
  if (addresses.empty()) return transport_error("punch: peer candidates had no parseable address");
  // Punching covers all of the peer's addresses, although QUIC then dials just one.
  punch(socket, addresses, settings_.punch_rounds, settings_.punch_gap);
  // The peer lists its public address first, so the first address is the one to dial.
  return quic_link(std::move(socket), responder_, addresses.front(), keys_, settings_.quic);
}

// Registers with the helper, repeating at intervals up to the allowed number of sends, and listens
// in between for the peer's address. Datagrams from another source, or that do not parse, are
// ignored and the wait goes on.
Result<lan::SocketAddr> HelperConnector::await_peer(lan::UdpSocket& socket,
                                                    const lan::SocketAddr& helper,
                                                    std::span<const std::uint8_t> datagram,
                                                    const HelperSettings& settings) {
  const auto deadline = Clock::now() + settings.reflection_wait;
  std::uint32_t sends_left = settings.register_sends;
  auto next_send = Clock::now();
  std::array<std::uint8_t, 64> buffer{};
  do {
    if (Clock::now() >= next_send && sends_left > 0) {
      // A lost or refused registration is sent again at the next interval.
      (void)socket.send_to(datagram, helper);
      next_send = Clock::now() + settings.register_interval;
      --sends_left;
    }
    // Waits at most 250 ms, so resends are not held up long, and at least 1 ms, so a deadline that
    // has just passed gives no zero or negative wait. With 90 ms left it waits 90 ms.
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(250),
        std::max<std::chrono::milliseconds>(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
    TVR_TRY(const auto got, socket.receive_within(buffer, wait));
    if (got && got->from == helper) {
      if (auto peer = parse_peer(std::span(buffer).first(got->size))) return *peer;
    }
  } while (Clock::now() < deadline);
  return transport_error("helper: no peer reflection before timeout");
}

Result<std::unique_ptr<Transport>> HelperConnector::connect() {
  TVR_TRY(const auto ticket, signaling_.helper_rendezvous(transfer_id_));
  if (!ticket) return transport_error("helper: not available");
  const auto helper = resolve_first(ticket->host, ticket->port);
  if (!helper) return transport_error("helper: host did not resolve");
  TVR_TRY(lan::UdpSocket socket, any_udp_socket());
  // The role comes from the ticket, not from which side is sending, and it decides both the
  // registration byte and who dials in quic_link.
  const bool responder = ticket->role == HelperTicket::Role::Responder;
  TVR_TRY(const auto datagram, build_register(responder ? 1 : 0, ticket->ticket, transfer_id_));
  TVR_TRY(const lan::SocketAddr peer, await_peer(socket, *helper, datagram, settings_));
  punch(socket, {peer}, settings_.punch_rounds, settings_.punch_gap);
  return quic_link(std::move(socket), responder, peer, keys_, settings_.quic);
}

// Helper counts as "direct" because the helper just introduces the peers; the QUIC link then runs
// between them.
std::string_view transport_label(RungKind kind) {
  switch (kind) {
    case RungKind::Lan:
      return "lan";
    case RungKind::Punch:
    case RungKind::Helper:
      return "direct";
    case RungKind::Relay:
      break;
  }
  return "relay";
}

// Builds the rungs without connecting them. Their order is the order of preference, and the relay
// is added even when there is no direct target.
std::vector<std::unique_ptr<Connector>> send_ladder(
    const LadderCommon& common, const std::optional<noise::PublicKey>& direct_target) {
  std::vector<std::unique_ptr<Connector>> rungs;
  if (direct_target) {
    const RungKeys keys{common.local_private, *direct_target};
    rungs.push_back(std::make_unique<LanConnector>(common.lan, keys, common.lan_settings));
    rungs.push_back(std::make_unique<PunchConnector>(common.transfer_id, common.signaling, keys,
                                                     /*responder=*/false, common.punch));
    rungs.push_back(std::make_unique<HelperConnector>(common.transfer_id, common.signaling, keys,
                                                      common.helper));
  }
  rungs.push_back(std::make_unique<RelayConnector>(common.relay_base, common.relay_token,
                                                   common.transfer_id, common.relay_options));
  return rungs;
}

// Returns the first rung that connects, together with its kind. A direct rung's failure goes to
// on_fallback and the walk continues.
Result<Received> receive_ladder(const LadderCommon& common,
                                const std::vector<noise::PublicKey>& allowed_senders,
                                const std::function<void(RungKind, const Error&)>& on_fallback) {
  const auto fell = [&](RungKind kind, const Error& e) {
    if (on_fallback) on_fallback(kind, e);
  };
  if (!allowed_senders.empty()) {
    // Punch and helper expect a single peer key and use the first allowed sender. The LAN rung
    // checks against the whole list.
    const RungKeys keys{common.local_private, allowed_senders.front()};
    // Without discovery the LAN rung is skipped silently, so no fallback is reported for it.
    if (common.lan) {
      auto listener = lan::TcpListener::bind(lan::SocketAddr(lan::IpAddr::v4({0, 0, 0, 0}), 0));
      if (!listener) {
        fell(RungKind::Lan, listener.error());
      } else if (auto port = listener->local_addr(); !port) {
        fell(RungKind::Lan, port.error());
      } else {
        // The port was chosen by the system, so it has to be read back before it can be
        // advertised. advert stays in scope while lan_receive waits for a sender.
        const auto advert = common.lan->advertise(port->port());
        auto got = lan_receive(*listener, common.local_private, allowed_senders,
                               common.lan_settings.receive_wait);
        if (got) return Received{std::move(*got), RungKind::Lan};
        fell(RungKind::Lan, got.error());
      }
    }
    PunchConnector punch(common.transfer_id, common.signaling, keys, /*responder=*/true,
                         common.punch);
    auto punched = punch.connect();
    if (punched) return Received{std::move(*punched), RungKind::Punch};
    fell(RungKind::Punch, punched.error());
    HelperConnector helper(common.transfer_id, common.signaling, keys, common.helper);
    auto helped = helper.connect();
    if (helped) return Received{std::move(*helped), RungKind::Helper};
    fell(RungKind::Helper, helped.error());
  }
  // Nothing is left to fall back to, so a relay error is returned to the caller instead of going
  // to on_fallback.
  TVR_TRY(auto relayed, RelayConnector(common.relay_base, common.relay_token, common.transfer_id,
                                       common.relay_options)
                            .connect());
  return Received{std::move(relayed), RungKind::Relay};
}

}  // namespace tolvarine_core::filesend
