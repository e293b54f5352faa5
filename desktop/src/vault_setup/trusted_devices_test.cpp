// The answers of the trusted-device commands as the page reads them: camelCase keys in a fixed
// order.
#include "vault_setup/trusted_devices.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

TEST(TrustedDeviceAnswers, KeysComeInThePagesOrder) {
  EXPECT_EQ(
      (TrustedDeviceInfo{"cHVi", "Desk", "ab12 cd34 ef56 7890", true, {"0a0b0c0d", "1a1b1c1d"}})
          .to_json()
          .dump(),
      R"({"devicePub":"cHVi","name":"Desk","fingerprint":"ab12 cd34 ef56 7890",)"
      R"("isThisDevice":true,"deviceIds":["0a0b0c0d","1a1b1c1d"]})");
  EXPECT_EQ((TrustedDeviceInfo{"cHVi", "Desk", "", false, {}}).to_json()["deviceIds"].dump(), "[]");
  EXPECT_EQ((RevokeOutcome{true, 2, true, 4294967295u, 7}).to_json().dump(),
            R"({"rekeyed":true,"remainingDevices":2,"recoveryCleared":true,)"
            R"("clipsResealed":4294967295,"clipsNotResealed":7})");
  EXPECT_EQ((ResealOutcome{3, 1}).to_json().dump(), R"({"clipsResealed":3,"clipsNotResealed":1})");
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
