// The pairing advert of a device waiting to join ("_tolvarine-pair._tcp": its listener's port,
// its name and the highest pairing version it speaks) and the approver's browse of those
// adverts, a live table of the joiners it hears. Each object has its own mDNS responder, so a
// device can advertise and browse at once, and withdraws what it did when dropped.
//
// Threads: "pair-advert" (re-announces every 30 s) and "pair-browser" (re-queries every 15 s,
// forgets joiners not resolved for 60 s), each owned by its object and joined when it goes;
// a stop wakes either at once. Any thread may call the members.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/thread.hpp"
#include "command/cmd_error.hpp"
#include "platform/mdns.hpp"

namespace tolvarine_desktop::peers {

namespace mdns = platform::mdns;
using tolvarine_core::Result;

// How every advert and browser of pairing gets a responder of its own.
using ResponderFactory = std::function<Result<std::shared_ptr<mdns::Responder>>()>;
ResponderFactory system_responders();

inline constexpr std::string_view kPairServiceType = "_tolvarine-pair._tcp";

// One row of the approver's list of waiting joiners.
struct LanJoinerInfo {
  std::vector<std::string> hosts;
  std::uint16_t port = 0;  // 0 for a joiner that dialled in
  std::string name;        // as received
  std::optional<std::uint32_t> pv;
  std::string source;  // "found", "via", "asked" or "typed"
  std::optional<std::string> request_id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> via;
  // {"hosts","port","name","pv","source","requestId","fingerprint","via"}, absent as null.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const LanJoinerInfo&) const = default;
};

// The "found" row of a resolved pairing advert; none for port 0 or no address.
std::optional<LanJoinerInfo> joiner_from_service(const mdns::Resolved& service);

// The value of a TXT property (keys compare without case); none when absent.
std::optional<std::string> txt_property(const mdns::Resolved& service, std::string_view key);
// The addresses as text, every IPv4 one first, each group in the order given.
std::vector<std::string> hosts_ipv4_first(const std::vector<mdns::ScopedAddr>& addrs);

class PairAdvert {
 public:
  // Publishes `label` (the instance) with TXT "name", "pv", in that order, on the host's own
  // name. `clock` (outlives the advert) times the re-announcements.
  static Result<std::unique_ptr<PairAdvert>> start(
      const ResponderFactory& responders, const std::string& label, const std::string& name,
      std::uint16_t port, std::uint32_t pv,
      const tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock());
  ~PairAdvert();
  PairAdvert(const PairAdvert&) = delete;
  PairAdvert& operator=(const PairAdvert&) = delete;

  struct Parts;
  explicit PairAdvert(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

class PairBrowser {
 public:
  // `clock` (outlives the browser) times the re-queries and the ages of the rows.
  static Result<std::unique_ptr<PairBrowser>> start(
      const ResponderFactory& responders,
      const tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock());
  ~PairBrowser();
  PairBrowser(const PairBrowser&) = delete;
  PairBrowser& operator=(const PairBrowser&) = delete;

  // False once its thread has ended (the daemon went, a re-query failed).
  bool alive() const;
  // The joiners, sorted by name and then by full service name.
  std::vector<LanJoinerInfo> snapshot() const;
  // (full service name, row) in key order: what the pair-watch loop shares.
  std::vector<std::pair<std::string, LanJoinerInfo>> rows() const;

  struct Parts;
  explicit PairBrowser(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace tolvarine_desktop::peers
