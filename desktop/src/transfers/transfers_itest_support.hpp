// What the transfer tests share: a settings store over a private home, and the ids of the
// offers waiting for the user.
#pragma once

#include <string>
#include <vector>

#include "settings/settings_store.hpp"
#include "support/temp_home.hpp"
#include "transfers/respond.hpp"

namespace tolvarine_desktop::transfers::testing {

struct SettingsHome {
  tolvarine_test::TempHome home;
  settings::SettingsStore settings{settings::AppPaths::below_home(home.home()),
                                   settings::AppConfig{}};
};

inline std::vector<std::string> waiting_ids(const PendingOffers& pending) {
  std::vector<std::string> out;
  for (const auto& o : pending.snapshot()) out.push_back(o.transfer_id);
  return out;
}

}  // namespace tolvarine_desktop::transfers::testing
