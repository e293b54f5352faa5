/*
 * Checks the sentences for refused registrations, the host taken from several address forms and
 * two login outcomes. The expected sentences are written out in full, so a change of wording in
 * the code must be made here too.
 */
#include "account_link/texts.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::account_link {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;

// The code "email_taken" appears twice on purpose: as Api it has no sentence of its own and gets
// the general one, while as a rejection the service's message is passed through. The Json row is
// the one that uses the host.
TEST(AccountTexts, ARefusedRegistrationIsToldInTheUsersWords) {
  struct Row {
    Error error;
    std::string text;
  };
  const Row rows[] = {
      {Error(Case::Api, "rate_limited"), "Please wait a moment and try again."},
      {Error(Case::Api, "invalid_email"), "That email looks invalid."},
      {Error(Case::Api, "weak_password"),
       "Use 10 or more characters with upper and lowercase letters, a number and a symbol, and "
       "avoid common passwords."},
      {Error(Case::Api, "email_taken"), "Could not create the account. Please try again."},
      // The client reports a failed connection as `Api` with its own description.
      {Error(Case::Api, "https://acct.example/register: Connection refused"),
       "Could not create the account. Please try again."},
      {Error::api_rejected("email_taken", "An account with this e-mail address already exists."),
       "An account with this e-mail address already exists."},
      {Error(Case::Json, "bad"),
       "Could not reach acct.example. Check your connection and try again."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.user_message());
    EXPECT_EQ(friendly_register_error(row.error, "acct.example"), row.text);
  }
}

TEST(AccountTexts, TheServiceIsNamedByItsHost) {
  EXPECT_EQ(host_of("https://api.tolvarine.app/api/v1"), "api.tolvarine.app");
  EXPECT_EQ(host_of("https://127.0.0.1:8443/api/v1"), "127.0.0.1");
  // The port is dropped but the brackets stay, and the colons inside them must not be taken for
  // the start of a port.
  EXPECT_EQ(host_of("http://[::1]:80/x"), "[::1]");
  EXPECT_EQ(host_of("https://acct.example"), "acct.example");
  EXPECT_EQ(login_outcome_message(tolvarine_core::account::LoginStatus::Ok), std::nullopt);
  EXPECT_EQ(login_outcome_message(tolvarine_core::account::LoginStatus::Suspended),
            "This account has been suspended. Contact support.");
}

}  // namespace
}  // namespace tolvarine_desktop::account_link
