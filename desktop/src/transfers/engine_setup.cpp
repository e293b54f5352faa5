/*
 * Translates the application's settings and account records into the values the core file-send
 * engine takes, holding no state between calls.
 */
#include "transfers/engine_setup.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::transfers {

namespace filesend = tolvarine_core::filesend;

filesend::DirectPolicy direct_policy_of(const settings::AppConfig& config) {
  filesend::DirectPolicy policy;
  // The two enums are bridged by their text names. A name the core parser does not know ends as
  // AskFirst, and below as Inherit, instead of failing the whole policy.
  policy.mode = filesend::parse_privacy_mode(settings::name_of(config.privacy_mode))
                    .value_or(filesend::PrivacyMode::AskFirst);
  policy.trusted_contacts = config.trusted_contacts;
  for (const auto& [email, choice] : config.per_contact_direct) {
    policy.per_contact.emplace_back(email,
                                    filesend::parse_contact_override(settings::name_of(choice))
                                        .value_or(filesend::ContactOverride::Inherit));
  }
  return policy;
}

filesend::Engine make_engine(const EngineParts& parts) {
  filesend::EngineConfig config;
  config.directory = parts.directory;
  config.signaling = parts.signaling;
  config.tofu = &parts.tofu;
  config.device_key = &parts.device;
  config.own_email = parts.own_email;
  config.target_device_id = parts.target_device_id;
  // Like the pins and the device key, the counters and the clock go in by address, so they too
  // must live as long as the engine uses them.
  config.counters = &parts.counters;
  config.clock = &parts.clock;
  config.random = &tolvarine_core::base::system_random();
  return filesend::Engine(std::move(config));
}

std::optional<std::string> file_name_of(std::string_view path) {
  const std::filesystem::path p(path);
  // A path ending in a separator, such as "a/b/", has no last component and gives none; "a/b.txt"
  // gives "b.txt".
  if (!p.has_filename()) return std::nullopt;
  return tolvarine_core::base::utf8_lossy(p.filename().string());
}

std::uint64_t size_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::optional<tolvarine_core::vault::PublicBytes> public_key_of(
    const tolvarine_core::account::DirectoryDevice& device) {
  auto decoded = tolvarine_core::base::base64_decode(device.pubkey);
  // The length check has to precede the copy, which writes as many bytes as were decoded and tests
  // no bounds itself.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  tolvarine_core::vault::PublicBytes key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace tolvarine_desktop::transfers
