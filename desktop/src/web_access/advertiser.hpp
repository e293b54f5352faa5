// The announcement of browser access on the local network, made anew for each start of the
// server: an mDNS advertiser over the system's responder. Any thread; fails, saying why, when
// there is no responder to announce with (no avahi-daemon, no system bus).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "web/advertise.hpp"

namespace tolvarine_desktop::web_access {

tolvarine_core::Result<std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>>
make_web_advertiser();

}  // namespace tolvarine_desktop::web_access
