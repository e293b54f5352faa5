// What the browser access server announces on the local network, and the interface through
// which it drives whoever announces it (the desktop's mDNS advertiser). The record and the
// host-name helpers are pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan/ip_addr.hpp"
#include "web/web_error.hpp"

namespace tolvarine_core::web::advertise {

inline constexpr std::string_view kServiceType = "_tolvarine-web._tcp.local.";

struct AdvertiseRequest {
  std::string host_label;  // `hostname::sanitize` of the device name
  std::string device_name;
  std::string version;
  std::vector<lan::IpAddr> addresses;
  std::uint16_t port = 0;
  bool operator==(const AdvertiseRequest&) const = default;
};

struct AdvertisedName {
  std::string host;   // "<label>.local", no final dot
  std::string label;  // the label finally used: the base, or the base with "-2" ... "-9"
  bool operator==(const AdvertisedName&) const = default;
};

// "service", "deviceName", "version", "port", in this order.
std::vector<std::pair<std::string, std::string>> txt_record(const AdvertiseRequest& request);

// Drops control characters (C0, DEL, C1) and cuts to at most 63 bytes of whole characters.
std::string txt_safe(std::string_view text);

// Called by the manager one operation at a time; `start` and `refresh` first withdraw what is
// announced. Implementations may block (probing the network) for a few seconds.
class WebAdvertiser {
 public:
  virtual ~WebAdvertiser() = default;
  virtual WebResult<AdvertisedName> start(const AdvertiseRequest& request) = 0;
  virtual WebResult<AdvertisedName> refresh(const AdvertiseRequest& request) = 0;
  virtual void stop() = 0;
};

}  // namespace tolvarine_core::web::advertise

namespace tolvarine_core::web::hostname {

// A DNS label of at most 63 bytes of "a"-"z", "0"-"9" and "-" made from a device name;
// "tolvarine" when nothing is left.
std::string sanitize(std::string_view text);

// "<label>-<n>", the label cut (and stripped of a trailing "-") so that it fits 63 bytes.
std::string with_suffix(std::string_view label, unsigned n);

}  // namespace tolvarine_core::web::hostname
