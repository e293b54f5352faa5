/*
 * Finds a peer on the local network over mDNS and opens a connection to it. The receiving side
 * binds a listener, publishes its port and waits in the core for a sender. The sending side
 * browses for the fingerprints it wants, then passes the one address it found to the core's
 * connector, together with the key belonging to that fingerprint. Responders are ended by scope
 * objects, so early returns need no cleanup of their own.
 */
#include "transfers/lan_rung.hpp"

#include <algorithm>
#include <variant>

#include "base/secret.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
namespace lan = tolvarine_core::lan;
namespace mdns = platform::mdns;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::error::Case;

// DNS-SD keys compare without case (RFC 6763, 6.4); the value is what is matched exactly.
std::optional<std::string_view> fp_of(const mdns::Resolved& service) {
  for (const auto& p : service.txt) {
    // The size test comes first so that both indexes exist. Setting bit 0x20 folds ASCII case: 'F'
    // is 0x46 and becomes 0x66, 'f'. The returned view points into the service's record and must
    // not outlive it.
    if (p.key.size() == 2 && (p.key[0] | 0x20) == 'f' && (p.key[1] | 0x20) == 'p') return p.value;
  }
  return std::nullopt;
}

// The caller dials one address only; IPv4 avoids a link-local address still being set up.
const mdns::ScopedAddr& pick(const std::vector<mdns::ScopedAddr>& addrs) {
  // The list must not be empty, because front() is the fallback. The result refers into that list:
  // for an IPv6 entry followed by an IPv4 one it is the second.
  const auto v4 = std::find_if(addrs.begin(), addrs.end(),
                               [](const mdns::ScopedAddr& a) { return a.ip.is_v4(); });
  return v4 != addrs.end() ? *v4 : addrs.front();
}

// The one address the search found, for the core connector.
class FoundAt final : public filesend::LanDiscovery {
 public:
  explicit FoundAt(lan::SocketAddr at) : at_(std::move(at)) {}
  // The dialling side has nothing to announce, and the search is already over, so find() below
  // answers at once and ignores its limit.
  std::shared_ptr<void> advertise(std::uint16_t) override { return nullptr; }
  std::vector<lan::SocketAddr> find(std::chrono::milliseconds) override { return {at_}; }

 private:
  lan::SocketAddr at_;
};

// Ends a search's responder on whichever return is taken, a failed browse included. The pointer
// must not be null.
class ShutdownOnExit {
 public:
  explicit ShutdownOnExit(std::shared_ptr<mdns::Responder> r) : r_(std::move(r)) {}
  ~ShutdownOnExit() { r_->shutdown(); }
  ShutdownOnExit(const ShutdownOnExit&) = delete;
  ShutdownOnExit& operator=(const ShutdownOnExit&) = delete;

 private:
  std::shared_ptr<mdns::Responder> r_;
};

}  // namespace

// "AB:CD-12" becomes "ABCD12". This form serves as the instance name; searches compare the
// unchanged text in the TXT record.
std::string lan_instance_name(std::string_view fingerprint) {
  std::string out;
  out.reserve(fingerprint.size());
  for (const char c : fingerprint) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

Result<LanAdvert> LanAdvert::start(const ResponderFactory& responders,
                                   const std::string& fingerprint, std::uint16_t port) {
  if (!responders) return fail(Case::Platform, "mDNS is not available: LAN discovery is off");
  TVR_TRY(std::shared_ptr<mdns::Responder> responder, responders());
  std::string instance = lan_instance_name(fingerprint);
  auto id = responder->publish(
      mdns::Service{std::string(kLanServiceType), instance, port, {{"fp", fingerprint}}});
  if (!id) {
    // No LanAdvert exists yet whose destructor would end the responder, so it is done by hand
    // here.
    responder->shutdown();
    return fail(std::move(id).error());
  }
  return LanAdvert(std::move(responder), *id, std::move(instance));
}

LanAdvert& LanAdvert::operator=(LanAdvert&& other) noexcept {
  if (this != &other) {
    // The advert held so far has to be withdrawn first; overwriting the pointer alone would drop
    // its responder without unpublishing.
    end();
    responder_ = std::move(other.responder_);
    id_ = other.id_;
    instance_ = std::move(other.instance_);
  }
  return *this;
}

LanAdvert::~LanAdvert() {
  end();
}

void LanAdvert::end() {
  // Null after a move or an earlier end, which makes this a no-op for a moved-from advert. The id
  // belongs to this responder, so it is withdrawn before the shutdown.
  if (!responder_) return;
  responder_->unpublish(id_);
  responder_->shutdown();
  responder_.reset();
}

std::optional<std::pair<lan::SocketAddr, std::string>> find_peer_any(
    const ResponderFactory& responders, const std::vector<std::string>& fingerprints,
    std::chrono::milliseconds limit) {
  if (fingerprints.empty() || !responders) return std::nullopt;
  auto responder = responders();
  if (!responder) return std::nullopt;
  const ShutdownOnExit ends(*responder);
  // One fixed point in time for the whole loop, so that a stream of unrelated adverts cannot
  // prolong the search.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto events = (*responder)->browse(kLanServiceType);
  if (!events) return std::nullopt;
  for (;;) {
    // Timed out, or the daemon went away: either way nobody is found.
    auto got = events->recv_until(deadline);
    if (!got) return std::nullopt;
    const auto* service = std::get_if<mdns::Resolved>(&*got);
    if (service == nullptr) continue;
    const auto fp = fp_of(*service);
    if (!fp || std::find(fingerprints.begin(), fingerprints.end(), *fp) == fingerprints.end()) {
      continue;
    }
    // Its host's addresses may come in a later report of the same advert.
    if (service->addrs.empty()) continue;
    const mdns::ScopedAddr& at = pick(service->addrs);
    // The fingerprint is copied because its view points into the event, which is gone after the
    // return.
    return std::pair{lan::SocketAddr(at.ip, service->port, at.scope), std::string(*fp)};
  }
}

LanSendConnector::~LanSendConnector() {
  tolvarine_core::base::wipe(local_private_);
}

Result<std::unique_ptr<filesend::Transport>> LanSendConnector::connect() {
  std::vector<std::string> wanted;
  wanted.reserve(candidates_.size());
  for (const auto& c : candidates_) wanted.push_back(c.fingerprint);
  const auto found = find_peer_any(responders_, wanted, settings_.find_limit);
  if (!found) return fail(Case::Transport, "no lan peer");
  // The fingerprint heard decides which candidate's key the handshake will expect; the first match
  // counts if two candidates share one.
  const auto candidate =
      std::find_if(candidates_.begin(), candidates_.end(),
                   [&](const LanCandidate& c) { return c.fingerprint == found->second; });
  if (candidate == candidates_.end()) {
    return fail(Case::Transport, "lan peer fp not in candidate set");
  }
  filesend::LanConnector dial(std::make_shared<FoundAt>(found->first),
                              filesend::RungKeys{local_private_, candidate->key}, settings_);
  return dial.connect();
}

std::optional<std::unique_ptr<filesend::Transport>> try_lan_receive(
    const ResponderFactory& responders, const std::string& fingerprint,
    const filesend::noise::PublicKey& local_private,
    std::span<const filesend::noise::PublicKey> allowed, std::chrono::milliseconds wait) {
  if (allowed.empty() || !responders) return std::nullopt;
  // Both families, so that whichever address of this host a sender picks reaches it.
  auto listener = lan::TcpListener::bind_dual_stack(0);
  // Falls back to IPv4 alone where a dual-stack socket cannot be bound. Port 0 lets the system
  // choose a free port, so the real number is read back below for the advert.
  if (!listener)
    listener = lan::TcpListener::bind(lan::SocketAddr(lan::IpAddr::v4({0, 0, 0, 0}), 0));
  if (!listener) return std::nullopt;
  const auto local = listener->local_addr();
  if (!local) return std::nullopt;
  // Published after the listener is bound, so the advertised port already accepts connections.
  // Being declared later, the advert is also destroyed first, and is withdrawn before the listener
  // closes.
  const auto advert = LanAdvert::start(responders, fingerprint, local->port());
  if (!advert) return std::nullopt;
  auto got = filesend::lan_receive(*listener, local_private, allowed, wait);
  // A timeout and an error both become none, which lets the caller go on to its next rung.
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace tolvarine_desktop::transfers
