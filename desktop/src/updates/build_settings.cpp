// What the build says about updates: the host that serves the release manifests and the
// signer's public key, both settings of the build (empty unless a release build sets them:
// cmake -DTOLVARINE_UPDATE_HOST=https://... -DTOLVARINE_UPDATE_PUBLIC_KEY=<152 characters>).
#include "settings/app_version.hpp"
#include "update/updater.hpp"
#include "updates/service.hpp"

#ifndef TVR_UPDATE_HOST
#define TVR_UPDATE_HOST ""
#endif
#ifndef TVR_UPDATE_PUBLIC_KEY
#define TVR_UPDATE_PUBLIC_KEY ""
#endif

namespace tolvarine_desktop::updates {

tolvarine_core::update::UpdaterConfig build_updater_config() {
  tolvarine_core::update::UpdaterConfig c;
  c.endpoints = tolvarine_core::update::manifest_endpoints(TVR_UPDATE_HOST);
  c.public_key = TVR_UPDATE_PUBLIC_KEY;
  c.current_version = std::string(settings::kAppVersion);
  return c;
}

}  // namespace tolvarine_desktop::updates
