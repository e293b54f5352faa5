// The connection ladder: each possible pipe for a transfer's chunks is a `Connector` (one rung);
// `establish` tries them in the caller's order and returns the first pipe that opens. The
// desktop orders them LAN, hole punch, rendezvous helper, relay, so the cheapest and most
// private pipe wins and the relay is the last resort. One rung at a time, on the caller's
// thread; each rung bounds its own time.
//
// `PrivacyMode` and `ContactOverride` decide whether the direct rungs are offered to another
// person at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "filesend/transport.hpp"
#include "foundation/relstats.hpp"

namespace tolvarine_core::filesend {

enum class RungKind : std::uint8_t { Lan = 0, Punch = 1, Helper = 2, Relay = 3 };
// "Lan", "Punch", "Helper", "Relay" (log lines).
std::string_view rung_name(RungKind kind);

class Connector {
 public:
  virtual ~Connector() = default;
  virtual RungKind kind() const = 0;
  // The whole rung, blocking; gives a pipe chunks can be put on at once. Called at most once.
  virtual Result<std::unique_ptr<Transport>> connect() = 0;
};

struct Established {
  std::unique_ptr<Transport> transport;
  RungKind kind = RungKind::Relay;
};

// The first connector that connects wins and the rest are dropped uncalled; every failure
// counts in `xfer_rung_fallbacks`, a win in its rung's counter (none for the helper). With
// every rung failed, the last rung's error; with none, `Transport` "no connectors".
Result<Established> establish(std::vector<std::unique_ptr<Connector>> connectors,
                              relstats::Counters& counters);

// The relay rung: builds the relay transport for the transfer, no network exchange.
class RelayConnector final : public Connector {
 public:
  RelayConnector(std::string base, std::string_view token, std::string transfer_id,
                 account::TransportOptions options = {})
      : base_(std::move(base)),
        token_(token),
        transfer_id_(std::move(transfer_id)),
        options_(std::move(options)) {}
  RungKind kind() const override { return RungKind::Relay; }
  Result<std::unique_ptr<Transport>> connect() override;

 private:
  std::string base_;
  base::SecretBytes token_;
  std::string transfer_id_;
  account::TransportOptions options_;
};

enum class PrivacyMode : std::uint8_t {
  PreferDirect = 0,   // "prefer_direct"
  DirectTrusted = 1,  // "direct_trusted": only with trusted contacts
  AskFirst = 2,       // "ask_first": relay only; the default
  RelayDefault = 3,   // "relay_default": relay only
};
enum class ContactOverride : std::uint8_t {
  Inherit = 0,      // "inherit"
  ForceRelay = 1,   // "force_relay"
  AllowDirect = 2,  // "allow_direct"
};

std::string_view privacy_mode_name(PrivacyMode mode);
std::optional<PrivacyMode> parse_privacy_mode(std::string_view text);
std::string_view contact_override_name(ContactOverride o);
std::optional<ContactOverride> parse_contact_override(std::string_view text);

struct DirectPolicy {
  PrivacyMode mode = PrivacyMode::AskFirst;
  std::vector<std::string> trusted_contacts;  // e-mail addresses
  // e-mail address -> override; an address without one inherits.
  std::vector<std::pair<std::string, ContactOverride>> per_contact;
};

// Whether the direct rungs are offered when the other party is `peer_email` and this account's
// address is `own_email`: always between devices of one account (ASCII case ignored); else the
// peer's override first, then the mode.
bool direct_rungs_allowed(const DirectPolicy& policy, std::string_view own_email,
                          std::string_view peer_email);

}  // namespace tolvarine_core::filesend
