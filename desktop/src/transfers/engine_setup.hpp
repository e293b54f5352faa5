// What every transfer of the application builds its engine from: the directory and signalling
// of the account service, the pins in the settings, this device's key, and the privacy
// settings as the connection ladder reads them. Pure construction; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "filesend/engine.hpp"
#include "filesend/ladder.hpp"
#include "foundation/relstats.hpp"
#include "settings/app_config.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::transfers {

// The settings' privacy mode, trusted contacts and per-contact overrides.
tolvarine_core::filesend::DirectPolicy direct_policy_of(const settings::AppConfig& config);

struct EngineParts {
  std::shared_ptr<tolvarine_core::filesend::Directory> directory;
  std::shared_ptr<tolvarine_core::filesend::Signaling> signaling;
  tolvarine_core::filesend::TofuStore& tofu;           // outlives the engine
  const tolvarine_core::vault::DeviceKeypair& device;  // outlives the engine
  std::optional<std::string> own_email;
  std::optional<std::string> target_device_id;
  tolvarine_core::relstats::Counters& counters;
  tolvarine_core::base::Clock& clock;
};
tolvarine_core::filesend::Engine make_engine(const EngineParts& parts);

}  // namespace tolvarine_desktop::transfers
