/*
 * Turns two environment variables into an optional service address, or into a plain nullopt in a
 * build without TVR_AUTOMATION.
 */
#include "shell/test_account_service.hpp"

#include <cstdlib>

namespace tolvarine_desktop::shell {

std::optional<TestAccountService> test_account_service() {
#if TVR_AUTOMATION
  const char* base = std::getenv(kTestAccountServiceVariable);
  if (base == nullptr || *base == '\0') return std::nullopt;
  const char* ca = std::getenv(kTestAccountCaVariable);
  // A std::string cannot be built from null, so an unset variable becomes an empty one.
  return TestAccountService{base, ca != nullptr ? ca : ""};
#else
  return std::nullopt;
#endif
}

}  // namespace tolvarine_desktop::shell
