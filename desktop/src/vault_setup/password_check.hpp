// The strength advice the password forms show while the user types (the recovery password, the
// account's): the sentence naming the first rule a password breaks, or nothing when it passes.
// Pure and quick, so the forms may ask on every key; any thread. The password is wiped.
#pragma once

#include <optional>
#include <string>

namespace tolvarine_desktop::vault_setup {

// "password_check": consumes `password` (wiped on return).
std::optional<std::string> password_check(std::string& password);

}  // namespace tolvarine_desktop::vault_setup
