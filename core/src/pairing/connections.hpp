// How the connection of a pairing comes about, and each attempt tied to the code registry.
// Either the approver dials the joiner's join listener (an ephemeral port the joiner
// advertises) and sends `HelloA` at once, or the joiner dials the approver's LAN sync port with
// a pairing request, which the approver's mesh parks until the user accepts it here. In both,
// the approver claims its code for the attempt and burns it after a delivery, and the user
// types the code on the joiner.
//
// Threads: the listener's accept thread and one per accepted connection (in the registry's
// group), and up to 4 "tvr-pair-connect" threads per batch of a racing dial. The dialing
// operations block their caller for the whole attempt. Blocking sockets throughout; no lock
// is held across socket input or output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "pairing/exchange.hpp"
#include "pairing/registry.hpp"

namespace tolvarine_core::pairing {

inline constexpr std::chrono::milliseconds kAcceptIdle{100};
inline constexpr std::uint64_t kMaxListenerInFlight = 16;
inline constexpr std::chrono::seconds kListenerReadWrite{5};
inline constexpr std::size_t kRaceWidth = 4;

struct ConnectTimings {
  std::chrono::milliseconds per_address{6'000};
  std::chrono::milliseconds per_batch{7'000};
};

struct DialTimings {
  ConnectTimings connect;
  std::chrono::milliseconds decision{180'000};  // the approver's user deciding, then `HelloA`
  std::chrono::milliseconds write{5'000};
  std::chrono::milliseconds code_typed{90'000};
  std::chrono::milliseconds rest{20'000};
};

struct ApproveTimings {
  ConnectTimings connect;
  std::chrono::milliseconds before_hello{5'000};
  std::chrono::milliseconds reply_max{90'000};  // capped further by the code's life left
};

// 3 unless the own mesh id is valid and the peer announced a version; then that version
// within 3..5.
std::uint32_t version_to_speak(std::string_view own_mesh_id,
                               std::optional<std::uint32_t> announced);
// The mDNS instance label of a joiner's advert: the text without its spaces (U+0020 only).
std::string pair_advert_label(std::string_view text);

// Joiner: opens the join listener (dual-stack, IPv4 alone when that fails), replacing any
// running one and clearing every pending offer. Offers go into `registry`.
struct ListenerStarted {
  std::uint16_t port = 0;
  std::uint32_t highest_version = 0;  // 5 with a valid own mesh id, else 3
};
Result<ListenerStarted> start_join_listener(Registry& registry, const OwnIdentity& self);
void stop_join_listener(Registry& registry);

// Every host (an address text resolves to itself; one that does not resolve is skipped), each
// address once, IPv4 before IPv6, tried in batches of up to 4 racing connects. `Io` "no address
// for peer" when nothing resolves; else the last batch's error. `on_attempt` hears of each
// address as its batch starts, on the calling thread.
using AttemptHook = std::function<void(const lan::SocketAddr&)>;
Result<lan::TcpStream> connect_with_timeout(const std::vector<std::string>& hosts,
                                            std::uint16_t port, const ConnectTimings& timings = {},
                                            const AttemptHook& on_attempt = {});

// The joiner's one dial in progress, so that another thread can break it off.
class JoinerDialHandle {
 public:
  JoinerDialHandle();
  // Shuts the registered connection down; a dial blocked in a read fails at once.
  void abandon() const;

 private:
  friend Result<JoinOutcome> joiner_dial_cancelable(const std::vector<lan::IpAddr>&, std::uint16_t,
                                                    const lan::PairRequest&,
                                                    base::Receiver<base::SecretBytes>&,
                                                    const OwnIdentity&, const JoinerDialHandle&,
                                                    const DialTimings&);
  struct Slot {
    std::mutex mu;
    int fd = -1;  // a second handle to the dial's socket
  };
  std::shared_ptr<Slot> slot_;
};

// Dials an approver's LAN sync port, sends the pairing request, waits for the decision and
// `HelloA`, then for the code the user types (sent on `typed_code`), and runs the exchange.
Result<JoinOutcome> joiner_dial_cancelable(const std::vector<lan::IpAddr>& addrs,
                                           std::uint16_t port, const lan::PairRequest& request,
                                           base::Receiver<base::SecretBytes>& typed_code,
                                           const OwnIdentity& self, const JoinerDialHandle& handle,
                                           const DialTimings& timings = {});

// What the approver learns of the joiner it delivered to.
using ApproveOutcome = ApproverDelivered;
using PairingOutcome = ApproverDelivered;

// The vault the approver hands over.
struct VaultCredentials {
  std::string vault_id;
  const crypto::Key& vault_key;
};

// Approver dials a listening joiner with the code `code_id` shown to the user.
Result<ApproveOutcome> approve_deliver(Registry& registry, std::string_view code_id,
                                       const std::vector<std::string>& joiner_hosts,
                                       std::uint16_t joiner_port, const OwnIdentity& self,
                                       std::optional<std::uint32_t> announced_version,
                                       const VaultCredentials& vault,
                                       const ApproveTimings& timings = {});

// Everything the approver needs to answer a parked pairing request.
struct ApproverContext {
  std::string code_id;
  OwnIdentity self;
  std::string vault_id;
  crypto::Key vault_key;
};

// Approver answers a parked request on its connection (which keeps the timeouts it was parked
// with, and stays the caller's). `watch` runs once `HelloA` is out; its error ends the attempt.
Result<PairingOutcome> approver_accept_watched(
    Registry& registry, lan::TcpStream& connection, const lan::PairRequest& request,
    const ApproverContext& context, const std::function<Result<void>()>& watch,
    FrameWait reply_wait = FrameWait{std::chrono::milliseconds{120'000}});

}  // namespace tolvarine_core::pairing
