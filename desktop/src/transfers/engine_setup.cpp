#include "transfers/engine_setup.hpp"

namespace tolvarine_desktop::transfers {

namespace filesend = tolvarine_core::filesend;

filesend::DirectPolicy direct_policy_of(const settings::AppConfig& config) {
  filesend::DirectPolicy policy;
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
  config.counters = &parts.counters;
  config.clock = &parts.clock;
  config.random = &tolvarine_core::base::system_random();
  return filesend::Engine(std::move(config));
}

}  // namespace tolvarine_desktop::transfers
