// The direct rungs of the connection ladder, GUI-free:
// - the LAN rung: TCP to the recipient device, the Noise initiator against its key, then the LAN
//   transport's chunk frames; its receiving side accepts until a connection authenticates as
//   the expected sender;
// - the hole-punch rung: candidates out through the signalling, the peer's in, probes, then
//   QUIC on the punched socket (the sender dials, the receiver accepts);
// - the rendezvous-helper rung: a helper ticket, register datagrams until the helper reflects
//   the peer's public address, probes, then QUIC in the role the ticket gives.
// Each connector bounds its own time and is used once. `send_ladder` and `receive_ladder` put
// them in the order a transfer tries them: LAN, hole punch, helper, relay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesend/ladder.hpp"
#include "filesend/noise.hpp"
#include "filesend/quic.hpp"
#include "filesend/signaling.hpp"
#include "lan/socket.hpp"

namespace tolvarine_core::filesend {

struct RungKeys {
  noise::PublicKey local_private{};  // this device's file-transfer key
  noise::PublicKey peer_public{};    // the other device's
};

// How the two ends of the LAN rung find each other on the local link (multicast DNS on the
// desktop). `advertise` says that `port` takes this device's transfer connections until the
// returned handle is dropped; `find` gives the addresses the expected device advertises,
// waiting at most `limit`, empty when none did.
class LanDiscovery {
 public:
  virtual ~LanDiscovery() = default;
  virtual std::shared_ptr<void> advertise(std::uint16_t port) = 0;
  virtual std::vector<lan::SocketAddr> find(std::chrono::milliseconds limit) = 0;
};

struct LanSettings {
  std::chrono::milliseconds find_limit{3'000};
  std::chrono::milliseconds connect_limit{3'000};
  std::chrono::milliseconds handshake_read_limit{5'000};
  std::chrono::milliseconds receive_wait{8'000};
};

class LanConnector final : public Connector {
 public:
  LanConnector(std::shared_ptr<LanDiscovery> discovery, RungKeys keys, LanSettings settings = {})
      : discovery_(std::move(discovery)), keys_(keys), settings_(settings) {}
  RungKind kind() const override { return RungKind::Lan; }
  // The first found address that connects and authenticates as the peer; `Transport`
  // "no lan peer" when the device was not found, else the last address's error.
  Result<std::unique_ptr<Transport>> connect() override;

 private:
  std::shared_ptr<LanDiscovery> discovery_;
  RungKeys keys_;
  LanSettings settings_;
};

// The LAN rung's receiving side: connections on `listener` until `limit`, each authenticated;
// the first whose key is one of `allowed` gives the transport. Strangers and replays are
// dropped and the wait goes on. `Transport` "lan: no sender before timeout" when none came.
Result<std::unique_ptr<Transport>> lan_receive(lan::TcpListener& listener,
                                               const noise::PublicKey& local_private,
                                               std::span<const noise::PublicKey> allowed,
                                               std::chrono::milliseconds limit);

struct PunchSettings {
  std::chrono::milliseconds candidate_wait{8'000};
  std::chrono::milliseconds poll_gap{100};
  std::chrono::milliseconds punch_gap{200};
  std::uint32_t punch_rounds = 10;
  std::optional<std::vector<lan::IpAddr>> local_ips;  // the detected primary address otherwise
  QuicTransport::Options quic;
};

class PunchConnector final : public Connector {
 public:
  PunchConnector(std::string transfer_id, SharedSignaling signaling, RungKeys keys, bool responder,
                 PunchSettings settings = {})
      : transfer_id_(std::move(transfer_id)),
        signaling_(std::move(signaling)),
        keys_(keys),
        responder_(responder),
        settings_(std::move(settings)) {}
  RungKind kind() const override { return RungKind::Punch; }
  Result<std::unique_ptr<Transport>> connect() override;

 private:
  std::string transfer_id_;
  SharedSignaling signaling_;
  RungKeys keys_;
  bool responder_;
  PunchSettings settings_;
};

struct HelperSettings {
  std::chrono::milliseconds reflection_wait{8'000};
  std::chrono::milliseconds register_interval{500};
  std::uint32_t register_sends = 8;
  std::chrono::milliseconds punch_gap{200};
  std::uint32_t punch_rounds = 10;
  QuicTransport::Options quic;
};

class HelperConnector final : public Connector {
 public:
  HelperConnector(std::string transfer_id, SharedSignaling signaling, RungKeys keys,
                  HelperSettings settings = {})
      : transfer_id_(std::move(transfer_id)),
        signaling_(std::move(signaling)),
        keys_(keys),
        settings_(std::move(settings)) {}
  RungKind kind() const override { return RungKind::Helper; }
  Result<std::unique_ptr<Transport>> connect() override;

  // Register datagrams to `helper` until it reflects the peer: the peer's address, or
  // `Transport` "helper: no peer reflection before timeout". Datagrams from anywhere but the
  // helper's exact address, and anything that is not a reflection, are ignored.
  static Result<lan::SocketAddr> await_peer(lan::UdpSocket& socket, const lan::SocketAddr& helper,
                                            std::span<const std::uint8_t> register_datagram,
                                            const HelperSettings& settings);

 private:
  std::string transfer_id_;
  SharedSignaling signaling_;
  RungKeys keys_;
  HelperSettings settings_;
};

// "lan" for the LAN rung, "direct" for the hole punch and the helper, "relay" for the relay:
// the transport a transfer's record names.
std::string_view transport_label(RungKind kind);

// What both ladders of one transfer share.
struct LadderCommon {
  explicit LadderCommon(SharedSignaling s) : signaling(std::move(s)) {}
  std::string transfer_id;
  SharedSignaling signaling;
  std::string relay_base;
  std::string relay_token;
  account::TransportOptions relay_options;
  noise::PublicKey local_private{};
  std::shared_ptr<LanDiscovery> lan;
  LanSettings lan_settings;
  PunchSettings punch;
  HelperSettings helper;
};

// The sender's rungs: LAN, hole punch (initiator), helper and relay when `direct_target`
// (the recipient device's key) is given, else the relay alone. For `establish`.
std::vector<std::unique_ptr<Connector>> send_ladder(
    const LadderCommon& common, const std::optional<noise::PublicKey>& direct_target);

struct Received {
  std::unique_ptr<Transport> transport;
  RungKind kind = RungKind::Relay;
};

// The receiver's walk: with allowed sender keys, the LAN listener, then the hole punch
// (responder) and the helper against the first key; the relay last, and alone when
// `allowed_senders` is empty. Direct failures only fall through (`on_fallback` hears them).
Result<Received> receive_ladder(
    const LadderCommon& common, const std::vector<noise::PublicKey>& allowed_senders,
    const std::function<void(RungKind, const Error&)>& on_fallback = {});

}  // namespace tolvarine_core::filesend
