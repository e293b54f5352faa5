// A label is tried only when no other machine answers for its host name, and kept only when
// none does once our own records answer too: the second probe, and the responder's own
// probing, catch a machine that took the name in between.
#include "web_access/mdns_advertiser.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"

namespace tolvarine_desktop::web_access {
namespace {

using tolvarine_core::base::Unexpected;
using tolvarine_core::lan::IpAddr;
using tolvarine_core::web::WebError;
namespace log = tolvarine_core::base::log;
namespace hostname = tolvarine_core::web::hostname;

// The responder's service type has no domain.
std::string service_type() {
  std::string_view t = advertise::kServiceType;
  constexpr std::string_view kDomain = ".local.";
  if (t.ends_with(kDomain)) t.remove_suffix(kDomain.size());
  return std::string(t);
}

}  // namespace

WebResult<std::unique_ptr<MdnsAdvertiser>> MdnsAdvertiser::create(
    std::optional<std::string> bus_address) {
  auto responder = mdns::Responder::create(std::move(bus_address));
  if (!responder) {
    return Unexpected(WebError::advertise("mdns daemon: " + responder.error().user_message()));
  }
  return std::make_unique<MdnsAdvertiser>(std::move(*responder));
}

MdnsAdvertiser::MdnsAdvertiser(std::shared_ptr<mdns::Responder> responder)
    : responder_(std::move(responder)) {}

MdnsAdvertiser::~MdnsAdvertiser() {
  std::lock_guard lock(mu_);
  withdraw();
  responder_->shutdown();
}

WebResult<advertise::AdvertisedName> MdnsAdvertiser::start(
    const advertise::AdvertiseRequest& request) {
  std::lock_guard lock(mu_);
  withdraw();
  std::vector<mdns::TxtProperty> txt;
  std::string keys;
  for (auto& [key, value] : advertise::txt_record(request)) {
    keys += (keys.empty() ? "" : ", ") + key;
    txt.push_back({std::move(key), std::move(value)});
  }
  for (unsigned n = 1; n <= kMaxLabelVariants; ++n) {
    const std::string label =
        n == 1 ? request.host_label : hostname::with_suffix(request.host_label, n);
    const std::string host = label + ".local.";
    if (host_taken_by_someone_else(*responder_, host, request.addresses)) continue;

    const mdns::HostService advert{
        {service_type(), label, request.port, txt}, label, request.addresses};
    if (auto ok = mdns::check_host_service(advert); !ok) {
      return Unexpected(WebError::advertise("service info: " + ok.error().user_message()));
    }
    auto id = responder_->publish_host(advert);
    if (!id) return Unexpected(WebError::advertise("register: " + id.error().user_message()));
    current_ = *id;
    const auto collided = [&] {
      return responder_->advert_state(*id) == mdns::AdvertState::Collision;
    };
    if (collided() || host_taken_by_someone_else(*responder_, host, request.addresses) ||
        collided()) {
      withdraw();
      continue;
    }
    log::log(fmt::format("web: advertising {} as {}.local on port {} (txt: {})", label, label,
                         request.port, keys));
    return advertise::AdvertisedName{label + ".local", label};
  }
  return Unexpected(WebError::name_taken(request.host_label));
}

WebResult<advertise::AdvertisedName> MdnsAdvertiser::refresh(
    const advertise::AdvertiseRequest& request) {
  return start(request);
}

void MdnsAdvertiser::stop() {
  std::lock_guard lock(mu_);
  withdraw();
}

void MdnsAdvertiser::withdraw() {
  const auto id = std::exchange(current_, std::nullopt);
  if (!id) return;
  // Whether the daemon acknowledged in time changes nothing: the registration is forgotten.
  if (auto r = responder_->withdraw(*id, kUnregisterWait); !r) {
    log::log("web: unregister failed: " + r.error().user_message());
  }
}

bool host_taken_by_someone_else(mdns::Responder& responder, std::string_view host,
                                const std::vector<IpAddr>& own) {
  const auto deadline = std::chrono::steady_clock::now() + kHostProbeTimeout;
  auto answers = responder.resolve_host(host, kHostProbeTimeout);
  if (!answers) {
    log::log(
        fmt::format("web: hostname probe for {} failed: {}", host, answers.error().user_message()));
    return false;
  }
  while (true) {
    auto got = answers->recv_until(deadline);
    if (!got) return false;  // timed out, or the lookup ended
    // The interface an address was seen on says nothing about whose it is.
    if (own.empty() || std::find(own.begin(), own.end(), got->ip) == own.end()) return true;
  }
}

}  // namespace tolvarine_desktop::web_access
