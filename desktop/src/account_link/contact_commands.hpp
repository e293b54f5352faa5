// The contact commands of the pages: fetching the service's contact list (which the tray's
// quick send then offers), the trusted and blocked lists of the settings, asking for, adding and
// answering contacts at the service, and inviting a person by e-mail. Those that ask the service
// block a worker; the lists of the settings are changed under the settings' save, so two changes
// never interleave. A failed save keeps the change in memory for the next save.
#pragma once

#include <cstdint>
#include <string>

#include "account_link/contacts.hpp"
#include "account_link/service.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::account_link {

inline constexpr std::chrono::milliseconds kContactListTimeout{10'000};
inline constexpr std::string_view kTooBig = "response too big for into_string";

// "contacts_sync": POST "<base>/contact_list" with the device's token, a 10 s limit on the whole
// exchange, at most 10 MiB of reply; on success the accepted contacts are kept for the tray.
CmdResult<ContactsView> contacts_sync(AccountService& account, settings::SettingsStore& settings);

CmdResult<ContactsDto> contacts_list(settings::SettingsStore& settings);
// Trimmed, ASCII capitals lowered, never twice; "An email address is required." when blank.
CmdResult<void> contacts_add(settings::SettingsStore& settings, const std::string& email);
// Exactly as given, never twice.
CmdResult<void> contacts_block(settings::SettingsStore& settings, const std::string& account_id);
// Every copy goes; the settings are saved also when none was there.
CmdResult<void> contacts_unblock(settings::SettingsStore& settings, const std::string& account_id);

CmdResult<void> contact_request(AccountService& account, settings::SettingsStore& settings,
                                const std::string& email);
// Asks only when the lookup finds an account with a device, or one that has none yet; a lookup
// that fails is no error (nothing is asked).
CmdResult<AddOutcome> contact_add(AccountService& account, settings::SettingsStore& settings,
                                  const std::string& email);
CmdResult<void> contact_respond(AccountService& account, settings::SettingsStore& settings,
                                std::int64_t account_id, bool accept);
// Opens the invitation draft in the mail program; does not wait for it.
CmdResult<void> contact_invite(command::AppHandle& app, const std::string& email);

}  // namespace tolvarine_desktop::account_link
