// The LAN rung of a transfer between two devices: a DNS-SD service of its own
// ("_tolvarine-fs._tcp"), advertised by a receiver only while it waits for a sender, with its
// fingerprint in TXT "fp" and the port of a fresh listener; a sender browses for one of the
// fingerprints it expects, dials it and runs the Noise handshake against that device's key.
// The advert proves nothing; the handshake does. The advert goes out under the host's own name
// and addresses, as the daemon announces them.
//
// Every advert and every search has a responder of its own and ends it when it ends. Each call
// blocks only its caller's thread, for at most its limit; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "filesend/direct_rungs.hpp"
#include "filesend/ladder.hpp"
#include "lan/socket.hpp"
#include "platform/mdns.hpp"
#include "transfers/send.hpp"

namespace tolvarine_desktop::transfers {

// The service passes `[] { return Responder::create(); }`; empty: no LAN rung at all.
using ResponderFactory =
    std::function<tolvarine_core::Result<std::shared_ptr<platform::mdns::Responder>>()>;

inline constexpr std::string_view kLanServiceType = "_tolvarine-fs._tcp";

// `fingerprint` without any "-" or ":"; every other character, spaces too, stays.
std::string lan_instance_name(std::string_view fingerprint);

class LanAdvert {
 public:
  // Registers `fingerprint` (TXT "fp", unchanged) and `port` on a responder of its own; the
  // responder's error when it cannot be made or refuses the advert.
  static tolvarine_core::Result<LanAdvert> start(const ResponderFactory& responders,
                                                 const std::string& fingerprint,
                                                 std::uint16_t port);
  LanAdvert(LanAdvert&& other) noexcept = default;
  LanAdvert& operator=(LanAdvert&& other) noexcept;
  LanAdvert(const LanAdvert&) = delete;
  LanAdvert& operator=(const LanAdvert&) = delete;
  // Withdraws the advert and ends its responder, waiting for neither; never fails.
  ~LanAdvert();

  // As asked for; the daemon may have renamed it after a conflict.
  const std::string& instance() const { return instance_; }

 private:
  LanAdvert(std::shared_ptr<platform::mdns::Responder> responder, std::uint64_t id,
            std::string instance)
      : responder_(std::move(responder)), id_(id), instance_(std::move(instance)) {}
  void end();

  std::shared_ptr<platform::mdns::Responder> responder_;
  std::uint64_t id_ = 0;
  std::string instance_;
};

// The first advert, heard within `limit` of the browse's start, whose TXT "fp" equals one of
// `fingerprints` byte for byte and which has an address: that address (IPv4 when it has one;
// an IPv6 link-local one with its scope) with the advert's port, and the fingerprint it
// advertised. None after the limit, or at once for an empty list (no responder is made) or
// when no responder answers.
std::optional<std::pair<tolvarine_core::lan::SocketAddr, std::string>> find_peer_any(
    const ResponderFactory& responders, const std::vector<std::string>& fingerprints,
    std::chrono::milliseconds limit);

// The sender's LAN rung: a device advertising one of the candidates' fingerprints within
// `settings.find_limit`, then TCP and the Noise initiator against that candidate's key, under
// the settings' connect and handshake limits. `Transport` "no lan peer" when none was found;
// TCP and handshake errors as they came.
class LanSendConnector final : public tolvarine_core::filesend::Connector {
 public:
  LanSendConnector(std::vector<LanCandidate> candidates,
                   const tolvarine_core::filesend::noise::PublicKey& local_private,
                   ResponderFactory responders, tolvarine_core::filesend::LanSettings settings = {})
      : candidates_(std::move(candidates)),
        local_private_(local_private),
        responders_(std::move(responders)),
        settings_(settings) {}
  ~LanSendConnector() override;
  tolvarine_core::filesend::RungKind kind() const override {
    return tolvarine_core::filesend::RungKind::Lan;
  }
  tolvarine_core::Result<std::unique_ptr<tolvarine_core::filesend::Transport>> connect() override;

 private:
  std::vector<LanCandidate> candidates_;
  tolvarine_core::filesend::noise::PublicKey local_private_{};
  ResponderFactory responders_;
  tolvarine_core::filesend::LanSettings settings_;
};

// The receiver's LAN rung: a fresh listener advertised under `fingerprint` for at most `wait`,
// and the first connection that authenticates as one of `allowed`. None at once for an empty
// list or an advert that cannot start; none after the wait. The advert ends when it returns.
std::optional<std::unique_ptr<tolvarine_core::filesend::Transport>> try_lan_receive(
    const ResponderFactory& responders, const std::string& fingerprint,
    const tolvarine_core::filesend::noise::PublicKey& local_private,
    std::span<const tolvarine_core::filesend::noise::PublicKey> allowed,
    std::chrono::milliseconds wait);

}  // namespace tolvarine_desktop::transfers
