/*
 * The helpers run `secret-tool` as a separate process and judge it by its exit code or output. The
 * fixture reads the mode from the environment and clears the service before and after a test only
 * when that mode is "unlocked", so elsewhere no item is deleted.
 */
#include "support/keyring.hpp"

#include <cstdlib>

#include "support/run.hpp"

namespace tolvarine_test {

namespace {
constexpr const char* kService = "tolvarine";
}  // namespace

std::optional<std::string> private_keyring_mode() {
  const char* mode = std::getenv("TOLVARINE_TEST_KEYRING");
  if (mode == nullptr || *mode == '\0') return std::nullopt;
  return std::string(mode);
}

std::string with_keyring_script() {
  return source_dir() + "/tests/support/with_keyring.sh";
}

std::optional<std::string> secret_tool_lookup(const std::string& service,
                                              const std::string& account) {
  auto r = run_program({"secret-tool", "lookup", "service", service, "account", account});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

bool secret_tool_store(const std::string& service, const std::string& account,
                       const std::string& value) {
  // The secret goes in on standard input, not among the arguments.
  return run_program({"secret-tool", "store", "--label=planted by a test", "service", service,
                      "account", account},
                     value)
             .exit_code == 0;
}

std::size_t secret_tool_count(const std::string& service, const std::string& account) {
  auto r = run_program({"secret-tool", "search", "--all", "service", service, "account", account});
  std::size_t n = 0;
  // Counts the label lines in the listing; the exit code is not looked at, so output without one
  // gives 0.
  for (std::size_t at = r.out.find("label = "); at != std::string::npos;
       at = r.out.find("label = ", at + 1)) {
    ++n;
  }
  return n;
}

void secret_tool_clear_service(const std::string& service) {
  run_program({"secret-tool", "clear", "service", service});
}

void PrivateKeyring::SetUp() {
  // An absent mode also compares unequal to "unlocked". GTEST_SKIP returns from SetUp, so the
  // clear below is not reached.
  if (private_keyring_mode() != "unlocked") {
    GTEST_SKIP()
        << "needs a private keyring: run through tests/support/with_keyring.sh (ctest does)";
  }
  if (!have_program("secret-tool")) GTEST_SKIP() << "secret-tool not installed";
  secret_tool_clear_service(kService);
}

void PrivateKeyring::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped, hence the second check.
  if (private_keyring_mode() == "unlocked") secret_tool_clear_service(kService);
}

}  // namespace tolvarine_test
