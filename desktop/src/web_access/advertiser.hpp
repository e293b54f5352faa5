// The announcement of browser access on the local network, made anew for each start of the
// server. Any thread; fails, saying why, when nothing can announce it.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "web/advertise.hpp"

namespace tolvarine_desktop::web_access {

tolvarine_core::Result<std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>>
make_web_advertiser();

}  // namespace tolvarine_desktop::web_access
