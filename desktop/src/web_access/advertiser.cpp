/*
 * Creates the mDNS advertiser and hands it over as a WebAdvertiser the caller owns; a failed
 * creation comes back as a message error with the same text.
 */
#include "web_access/advertiser.hpp"

#include "web_access/mdns_advertiser.hpp"

namespace tolvarine_desktop::web_access {

tolvarine_core::Result<std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>>
make_web_advertiser() {
  auto made = MdnsAdvertiser::create();
  if (!made) return tolvarine_core::fail(tolvarine_core::Error::message(made.error().text));
  return std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>(std::move(*made));
}

}  // namespace tolvarine_desktop::web_access
