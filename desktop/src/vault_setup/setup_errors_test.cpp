/*
 * Checks what a core error has become by the time a user reads it. The tests are tables: a row
 * pairs an error with the text wanted from setup_error_message, and the loop runs it through more
 * than one flow. The last test goes one step further, through setup_cmd_error, so that text, kind,
 * context and retry flag are checked together.
 */
#include "vault_setup/setup_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::vault_setup {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;

// Every flow reads the eight vault failures the same, except where the shared sentence would
// mislead: a recovery password is not the older setup password, and a vault of another format
// met by the older unlock is not necessarily an older one.
TEST(SetupErrors, EachVaultFailureReadsAsItsSentenceInEveryFlow) {
  struct Row {
    Error error;
    std::string_view general;
    std::string_view recovery;
    std::string_view legacy_unlock;
  };
  // Two rows differ between their columns: the wrong passphrase under Recovery and the other
  // format under LegacyUnlock. Some errors carry a detail, such as a path, which must not show up
  // in the fixed sentence.
  const std::vector<Row> rows = {
      {Error(Case::WrongPassphrase), kWrongPassphrase, kWrongRecoveryPassword, kWrongPassphrase},
      {Error::incompatible_vault_version(2), kIncompatibleVault, kIncompatibleVault,
       kOtherFormatVault},
      {Error(Case::MalformedJoinBundle, "missing join-bundle prefix"), kMalformedJoinCode,
       kMalformedJoinCode, kMalformedJoinCode},
      {Error(Case::AlreadyExists, "/srv/sync/vault.json"), kSetupExists, kSetupExists,
       kSetupExists},
      {Error(Case::NoVault), kNoSetup, kNoSetup, kNoSetup},
      {Error(Case::NotTrustedDevice), kNotApproved, kNotApproved, kNotApproved},
      {Error(Case::NoRecovery), kNoRecovery, kNoRecovery, kNoRecovery},
      {Error(Case::VaultWriteLost, "vault.json"), kVaultWriteLost, kVaultWriteLost,
       kVaultWriteLost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(tolvarine_core::error::case_name(row.error.code())));
    // Leaving the flow out also pins the default argument to General.
    EXPECT_EQ(setup_error_message(row.error), row.general);
    EXPECT_EQ(setup_error_message(row.error, SetupFlow::Recovery), row.recovery);
    EXPECT_EQ(setup_error_message(row.error, SetupFlow::LegacyUnlock), row.legacy_unlock);
    // The words a caller put on top do not hide the failure beneath.
    EXPECT_EQ(setup_error_message(row.error.with_context("load vault").with_context("join")),
              row.general);
  }
}

TEST(SetupErrors, AnyOtherFailureReadsAsItsOwnText) {
  struct Row {
    const char* what;
    Error error;
    std::string want;
  };
  // None of these cases has a branch in the switch, so the default returns user_message(). A
  // context stays in front of that text: "save vault-key" over "the keychain is locked" reads
  // "save vault-key: the keychain is locked".
  const Row rows[] = {
      {"a core failure without a sentence",
       Error(Case::MalformedVault, "vault.json is not valid JSON"),
       "vault metadata is corrupt: vault.json is not valid JSON"},
      {"an opener's own sentence", Error::message("no sync folder configured"),
       "no sync folder configured"},
      {"a keychain failure with its context",
       Error::message("the keychain is locked").with_context("save vault-key"),
       "save vault-key: the keychain is locked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(setup_error_message(row.error), row.want);
    EXPECT_EQ(setup_error_message(row.error, SetupFlow::Recovery), row.want);
  }
}

TEST(SetupErrors, TheCommandErrorKeepsTheCoreKindAndIsNeverRetryable) {
  struct Row {
    Error error;
    ErrorKind kind;
    std::string_view message;
  };
  // The "pair" context of the first row is absent from the wanted message, because a fixed
  // sentence replaces the whole text.
  const Row rows[] = {
      {Error(Case::NotTrustedDevice).with_context("pair"), ErrorKind::Permission, kNotApproved},
      {Error(Case::MalformedJoinBundle, "bad base64"), ErrorKind::Validation, kMalformedJoinCode},
      {Error(Case::VaultWriteLost, "vault.json"), ErrorKind::Storage, kVaultWriteLost},
      {Error::message("no sync folder configured"), ErrorKind::Internal,
       "no sync folder configured"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.message));
    const command::CmdError e = setup_cmd_error("pair_new_device", row.error);
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.message, row.message);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.context, "pair_new_device");
  }
  // The wrapper has to hand the flow on: if it dropped it, this would read kWrongPassphrase.
  EXPECT_EQ(setup_cmd_error("recover_vault_v3", Error(Case::WrongPassphrase), SetupFlow::Recovery)
                .message,
            kWrongRecoveryPassword);
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
