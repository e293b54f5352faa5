// What every transfer of the application builds its engine from: the directory and signalling
// of the account service, the pins in the settings, this device's key, and the privacy
// settings as the connection ladder reads them; and the small facts of a file and a directory
// entry every transfer reads the same way. Pure construction; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/records.hpp"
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

// The last component of `path` as text (bytes that are no UTF-8 replaced); none without one.
std::optional<std::string> file_name_of(std::string_view path);
// The file's length, links followed; 0 when it cannot be read.
std::uint64_t size_on_disk(const std::filesystem::path& path);
// The device's key as the directory lists it, when it is standard Base64 of 32 bytes.
std::optional<tolvarine_core::vault::PublicBytes> public_key_of(
    const tolvarine_core::account::DirectoryDevice& device);

}  // namespace tolvarine_desktop::transfers
