// One keychain operation in a process of its own, for tests that need a session bus other than
// their own (locked, or with no secret service). Prints one line and exits 0 on success, 1 on
// an error (the line is "error: <message>"), 2 on bad usage. Values are never printed.
//
//   keychain_probe load ACCOUNT | save ACCOUNT VALUE | load-key | identity | health
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "diagnostics/recent_errors.hpp"
#include "keys/device_identity.hpp"
#include "keys/keychain.hpp"

namespace keys = tolvarine_desktop::keys;

namespace {

int report_error(const tolvarine_core::Error& e) {
  std::printf("error: %s\n", e.user_message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view op = argv[1];
  keys::KeyringVault vault;
  if (op == "load" && argc == 3) {
    auto r = vault.load(argv[2]);
    if (!r) return report_error(r.error());
    std::printf(*r ? "value\n" : "absent\n");
    return 0;
  }
  if (op == "save" && argc == 4) {
    auto r = keys::ProtectedStore(vault).save(argv[2], argv[3]);
    if (!r) return report_error(r.error());
    std::printf("saved\n");
    return 0;
  }
  if (op == "load-key" && argc == 2) {
    auto r = keys::load_key(vault);
    if (!r) return report_error(r.error());
    std::printf(*r ? "key\n" : "absent\n");
    return 0;
  }
  if (op == "identity" && argc == 2) {
    tolvarine_desktop::diagnostics::RecentErrors recent{tolvarine_core::base::system_clock()};
    keys::DeviceIdentity identity(keys::IdentityContext{vault,
                                                        recent,
                                                        {},
                                                        tolvarine_core::base::system_clock(),
                                                        tolvarine_core::base::system_random()});
    auto r = identity.vault_device_keypair();
    if (!r) return report_error(r.error());
    std::printf("identity %s\n", r->fingerprint().c_str());
    return 0;
  }
  if (op == "health" && argc == 2) {
    const auto health = keys::keychain_health();
    std::printf("%s: %s\n", health.pass ? "pass" : "fail", health.detail.c_str());
    return health.pass ? 0 : 1;
  }
  return 2;
}
