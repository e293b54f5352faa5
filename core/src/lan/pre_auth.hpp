// The first frame of every incoming connection, read under the 4,096-byte cap before anything is
// authenticated: a vault-metadata probe (answered with the vault id alone, or refused when there
// is none to give), a pairing request (checked and handed back with the open connection), or the
// `Hello` that starts the handshake. Also the client side of the probe. Blocking; sets no
// timeouts (callers use `kPreAuthTimeout` until the handshake is done); never logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "lan/frame.hpp"
#include "lan/handshake.hpp"
#include "lan/records.hpp"

namespace tolvarine_core::lan {

// Read and write timeout of a connection until its handshake is done.
inline constexpr std::chrono::seconds kPreAuthTimeout{5};

struct PairRequested {
  PairRequest request;  // mesh id checked, name bounded; pv and fingerprint as sent
};
struct Authenticated {
  PeerIdentity peer;
};
// A vault-metadata probe was answered; the connection has nothing more to do.
struct VaultMetaAnswered {};
using AcceptOutcome = std::variant<PairRequested, Authenticated, VaultMetaAnswered>;

// `vault_id` is what a probe is told. Anyone on the network may ask, so the answer carries the
// id alone: salt, KDF parameters and check value stay zero, and nothing that could help guess a
// passphrase leaves the device. None refuses the probe.
Result<AcceptOutcome> accept_pre_auth_or_handshake(
    FrameChannel& channel, const LanAuthKey& key, std::string_view own_id,
    std::string_view own_name, base::RandomSource& random, const HandshakeOptions& options = {},
    std::optional<std::string_view> vault_id = std::nullopt);

Result<VaultMetaResponse> request_vault_meta(ByteStream& stream);

// At most one log line per peer address per minute for failed handshakes, so a flood cannot
// rotate the log away. Keeps a bounded table. Not thread-safe: its owner locks it.
class FailureLogGate {
 public:
  explicit FailureLogGate(const base::Clock& clock) : clock_(clock) {}
  // True when a line about `address` may be written now (and counts it).
  bool should_log(std::string_view address);

 private:
  const base::Clock& clock_;
  std::map<std::string, std::uint64_t, std::less<>> last_ms_;
};

}  // namespace tolvarine_core::lan
