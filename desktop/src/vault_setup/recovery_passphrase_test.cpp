// The reveal's answer as the page reads it: both keys always there, the one not given null.
#include "vault_setup/recovery_passphrase.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

TEST(RevealAnswer, TheUnsetKeyIsNull) {
  EXPECT_EQ((RevealOutcome{"pw", std::nullopt}).to_json().dump(),
            R"({"passphrase":"pw","guidance":null})");
  EXPECT_EQ((RevealOutcome{std::nullopt, "say so"}).to_json().dump(),
            R"({"passphrase":null,"guidance":"say so"})");
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
