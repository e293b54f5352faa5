/*
 * Publishes a one-entry table that binds the name "usage_detail" to its handler as an asynchronous
 * command taking a string scope and a 32-bit windowDays.
 */
#include "usage/account/commands.hpp"

#include <cstdint>
#include <string>

#include "account_link/service.hpp"
#include "settings/settings_store.hpp"
#include "usage/account/view.hpp"

namespace tolvarine_desktop::usage {
namespace {

using command::kAsync;
using command::Req;

constexpr command::CommandEntry kCommands[] = {
    {"usage_detail", kAsync,
     command::bind<&usage_detail, Req<std::string, "scope">, Req<std::uint32_t, "windowDays">>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::usage
