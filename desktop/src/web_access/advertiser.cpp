#include "web_access/advertiser.hpp"

namespace tolvarine_desktop::web_access {

tolvarine_core::Result<std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>>
make_web_advertiser() {
  return tolvarine_core::fail(
      tolvarine_core::Error::message("announcing on the local network is not in this build yet"));
}

}  // namespace tolvarine_desktop::web_access
