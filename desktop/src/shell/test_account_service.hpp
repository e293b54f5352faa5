// Where the binary of a build with tests finds the account service its test runs: the base
// address in TOLVARINE_TEST_ACCOUNT_SERVICE and, optionally, the test's certificate authority in
// TOLVARINE_TEST_ACCOUNT_CA. A build without tests (what users run) reads neither and always
// answers nothing.
#pragma once

#include <optional>
#include <string>

namespace tolvarine_desktop::shell {

inline constexpr const char* kTestAccountServiceVariable = "TOLVARINE_TEST_ACCOUNT_SERVICE";
inline constexpr const char* kTestAccountCaVariable = "TOLVARINE_TEST_ACCOUNT_CA";

struct TestAccountService {
  std::string base;
  std::string ca_file;  // empty: the system's trust store
};

std::optional<TestAccountService> test_account_service();

}  // namespace tolvarine_desktop::shell
