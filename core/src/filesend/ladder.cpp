/*
 * Picks the transport for a transfer and decides whether direct rungs may be tried at all.
 * establish walks the connectors in the order given and returns the first transport that opens,
 * counting failures and successes on the way. direct_rungs_allowed is a separate decision from
 * addresses and policy; establish does not consult it, so its answer has to be applied when the
 * connectors are chosen. The name functions turn the enums into fixed texts, and the two parsers
 * search those same texts.
 */
#include "filesend/ladder.hpp"

#include <utility>

#include "base/ascii.hpp"

namespace tolvarine_core::filesend {
namespace {

using relstats::Counter;

// E-mail addresses compared with ASCII letters folded, nothing else (no trimming, no Unicode).
bool same_address(std::string_view a, std::string_view b) {
  return base::equal_ascii_ci(a, b);
}

// The first override whose address matches, ASCII case ignored; Inherit without one.
ContactOverride override_for(const DirectPolicy& policy, std::string_view peer) {
  for (const auto& [address, o] : policy.per_contact) {
    if (same_address(address, peer)) return o;
  }
  return ContactOverride::Inherit;
}

bool is_trusted(const DirectPolicy& policy, std::string_view peer) {
  for (const std::string& address : policy.trusted_contacts) {
    if (same_address(address, peer)) return true;
  }
  return false;
}

}  // namespace

std::string_view rung_name(RungKind kind) {
  switch (kind) {
    case RungKind::Lan:
      return "Lan";
    case RungKind::Punch:
      return "Punch";
    case RungKind::Helper:
      return "Helper";
    case RungKind::Relay:
      return "Relay";
  }
  return "Relay";
}

Result<Established> establish(std::vector<std::unique_ptr<Connector>> connectors,
                              relstats::Counters& counters) {
  // An empty ladder has no error of its own to pass on, and the final return relies on there being
  // one.
  if (connectors.empty()) return fail(Case::Transport, "no connectors");
  std::optional<Error> last_error;
  for (auto& connector : connectors) {
    const RungKind kind = connector->kind();
    auto transport = connector->connect();
    if (!transport) {
      // Every failed rung counts, the last one included: Lan failing before Relay opens gives one
      // fallback and one relay, and three failures out of three give three fallbacks.
      counters.add(Counter::xfer_rung_fallbacks);
      // A later failure replaces an earlier one, so the caller sees only the error of the last
      // rung tried.
      last_error = std::move(transport).error();
      continue;
    }
    switch (kind) {
      case RungKind::Lan:
        counters.add(Counter::xfer_rung_lan);
        break;
      case RungKind::Punch:
        counters.add(Counter::xfer_rung_punch);
        break;
      case RungKind::Relay:
        counters.add(Counter::xfer_rung_relay);
        break;
      case RungKind::Helper:
        break;  // no counter of its own
    }
    // The rest of the ladder is dropped with `connectors`, never called.
    return Established{std::move(transport).value(), kind};
  }
  // last_error is set here, since the list was not empty and each pass either returned or stored
  // an error.
  return fail(std::move(*last_error));
}

Result<std::unique_ptr<Transport>> RelayConnector::connect() {
  TVR_TRY(RelayTransport relay, RelayTransport::open(base_, token_.view(), transfer_id_, options_));
  // The opened relay is moved to the heap so that it can be handed on through the Transport
  // interface.
  return std::unique_ptr<Transport>(std::make_unique<RelayTransport>(std::move(relay)));
}

std::string_view privacy_mode_name(PrivacyMode mode) {
  switch (mode) {
    case PrivacyMode::PreferDirect:
      return "prefer_direct";
    case PrivacyMode::DirectTrusted:
      return "direct_trusted";
    case PrivacyMode::AskFirst:
      return "ask_first";
    case PrivacyMode::RelayDefault:
      return "relay_default";
  }
  // Reached only by a value outside the cases above; it falls back to a mode that does not allow
  // direct rungs by itself.
  return "ask_first";
}

// Compares against the written names, so both directions stay in step. The match is exact, case
// included, and a new mode must be added to this list to be parsed.
std::optional<PrivacyMode> parse_privacy_mode(std::string_view text) {
  for (const PrivacyMode mode : {PrivacyMode::PreferDirect, PrivacyMode::DirectTrusted,
                                 PrivacyMode::AskFirst, PrivacyMode::RelayDefault}) {
    if (text == privacy_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

std::string_view contact_override_name(ContactOverride o) {
  switch (o) {
    case ContactOverride::Inherit:
      return "inherit";
    case ContactOverride::ForceRelay:
      return "force_relay";
    case ContactOverride::AllowDirect:
      return "allow_direct";
  }
  return "inherit";
}

std::optional<ContactOverride> parse_contact_override(std::string_view text) {
  for (const ContactOverride o :
       {ContactOverride::Inherit, ContactOverride::ForceRelay, ContactOverride::AllowDirect}) {
    if (text == contact_override_name(o)) return o;
  }
  return std::nullopt;
}

// The order settles conflicts: one's own address comes first, then the contact's override, then
// the mode. A trusted contact with ForceRelay thus gets false even under DirectTrusted, and
// AllowDirect gives true even under RelayDefault.
bool direct_rungs_allowed(const DirectPolicy& policy, std::string_view own_email,
                          std::string_view peer_email) {
  if (same_address(own_email, peer_email)) return true;
  switch (override_for(policy, peer_email)) {
    case ContactOverride::ForceRelay:
      return false;
    case ContactOverride::AllowDirect:
      return true;
    case ContactOverride::Inherit:
      break;
  }
  switch (policy.mode) {
    case PrivacyMode::PreferDirect:
      return true;
    case PrivacyMode::DirectTrusted:
      // The trusted list counts in this mode only.
      return is_trusted(policy, peer_email);
    // AskFirst gives the same plain no as RelayDefault; nothing here asks the user.
    case PrivacyMode::AskFirst:
    case PrivacyMode::RelayDefault:
      return false;
  }
  return false;
}

}  // namespace tolvarine_core::filesend
