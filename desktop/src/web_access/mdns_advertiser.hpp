// The browser access server's announcement on the local network: the service
// "_tolvarine-web._tcp" on a host name of its own, "<label>.local", with the first label of the
// base, "<base>-2" ... "<base>-9" that no other machine answers for. The advertiser holds a
// responder of its own and withdraws what it announced when it goes.
//
// Threads: one operation at a time, from any thread (the server's owner calls it). `start` and
// `refresh` block while they probe the network: two probes of 1.5 s for a free first label.
// Failures are `WebError`s: `Advertise` for what the responder refuses, `NameTaken` when every
// label is taken; a failed withdrawal is only logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/ip_addr.hpp"
#include "platform/mdns.hpp"
#include "web/advertise.hpp"

namespace tolvarine_desktop::web_access {

namespace mdns = platform::mdns;
using tolvarine_core::web::WebResult;
namespace advertise = tolvarine_core::web::advertise;

inline constexpr std::chrono::milliseconds kHostProbeTimeout{1500};
inline constexpr std::chrono::milliseconds kUnregisterWait{1000};
inline constexpr unsigned kMaxLabelVariants = 9;

class MdnsAdvertiser final : public advertise::WebAdvertiser {
 public:
  // Over a responder of the system's avahi-daemon (or of the one on `bus_address`, for tests).
  static WebResult<std::unique_ptr<MdnsAdvertiser>> create(
      std::optional<std::string> bus_address = std::nullopt);
  explicit MdnsAdvertiser(std::shared_ptr<mdns::Responder> responder);
  ~MdnsAdvertiser() override;
  MdnsAdvertiser(const MdnsAdvertiser&) = delete;
  MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

  WebResult<advertise::AdvertisedName> start(const advertise::AdvertiseRequest& request) override;
  WebResult<advertise::AdvertisedName> refresh(const advertise::AdvertiseRequest& request) override;
  void stop() override;

 private:
  void withdraw();

  std::mutex mu_;
  std::shared_ptr<mdns::Responder> responder_;
  std::optional<std::uint64_t> current_;  // the registration announced now
};

// True when an address none of `own` holds answers for `host` ("<label>.local.") within
// `kHostProbeTimeout`; with an empty `own`, any address. A lookup that cannot be made is logged
// and counts as no answer.
bool host_taken_by_someone_else(mdns::Responder& responder, std::string_view host,
                                const std::vector<tolvarine_core::lan::IpAddr>& own);

}  // namespace tolvarine_desktop::web_access
