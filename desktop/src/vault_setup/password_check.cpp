/*
 * Answers a typed password with one sentence of advice or with nothing. The policy reads the
 * caller's string, the string is then wiped and emptied, and the result is worded last from the
 * code alone.
 */
#include "vault_setup/password_check.hpp"

#include "base/secret.hpp"
#include "foundation/password_policy.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace policy = tolvarine_core::password_policy;

const char* advice(policy::Code code) {
  switch (code) {
    case policy::Code::TooShort:
      return "Use at least 10 characters.";
    case policy::Code::TooLong:
      return "Use at most 200 characters.";
    case policy::Code::NoLower:
      return "Add a lowercase letter.";
    case policy::Code::NoUpper:
      return "Add an uppercase letter.";
    case policy::Code::NoDigit:
      return "Add a number.";
    case policy::Code::NoSymbol:
      return "Add a symbol.";
    case policy::Code::Predictable:
      return "That password is too common or predictable. Pick something less guessable.";
  }
  // Catches a code outside the named cases, so the function cannot end without a return value.
  return "That password is too common or predictable. Pick something less guessable.";
}

}  // namespace

std::optional<std::string> password_check(std::string& password) {
  const auto broken = policy::check(password);
  // Comes after the check, which needs the characters, and before clear, which would set the size
  // to zero and leave nothing to wipe.
  tolvarine_core::base::wipe(password.data(), password.size());
  password.clear();
  if (!broken) return std::nullopt;
  return std::string(advice(*broken));
}

}  // namespace tolvarine_desktop::vault_setup
