/*
 * Connects the command names that the pages use to the functions that carry them out. Each table
 * entry gives a name, a sync or async kind, and a binding that lists the arguments to read from
 * the request. The small wrappers turn member functions of the account service into plain
 * functions that can be bound, while the contact commands are bound directly. commands() hands the
 * table out.
 */
#include "account_link/commands.hpp"

#include <cstdint>
#include <string>

#include "account_link/contact_commands.hpp"
#include "account_link/service.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::account_link {
namespace {

using command::kAsync;
using command::kSync;
using command::Req;
using Text = std::string;
using tolvarine_core::base::Unexpected;

AccountStatus status(AccountService& account) {
  return account.status();
}

void cancel_pending(AccountService& account) {
  account.cancel_pending();
}

// Any failure is told whole, every step's words before its cause's.
CmdResult<AccountStatus> link(AccountService& account, const Text& code) {
  auto linked = account.link(code);
  if (!linked) return Unexpected(command::cmd_msg("account_link", linked.error().user_message()));
  return std::move(*linked);
}

// Returns the core result as it is, unlike link(), so no command context is put in front of a
// failure here.
tolvarine_core::Result<void> unlink(AccountService& account) {
  return account.unlink();
}

CmdResult<AccountStatus> create_account(AccountService& account, const Text& email, Text password) {
  return account.create_account(email, password);
}

CmdResult<AccountStatus> sign_in(AccountService& account, const Text& email, Text password) {
  return account.sign_in(email, password);
}

CmdResult<std::string> verify(AccountService& account, const Text& code) {
  return account.verify_code(code);
}

CmdResult<std::string> resend(AccountService& account) {
  return account.resend_verification();
}

// The Req names are the keys a page must send, and their types matter: "accountId" is text for
// blocking but an integer for contact_respond. Mind the near-twins: contacts_add edits the trusted
// list of the settings, whereas contact_add asks the service.
constexpr command::CommandEntry kCommands[] = {
    {"account_cancel_pending", kSync, command::bind<&cancel_pending>},
    {"account_status", kSync, command::bind<&status>},
    {"contacts_add", kSync, command::bind<&contacts_add, Req<Text, "email">>},
    {"contacts_block", kSync, command::bind<&contacts_block, Req<Text, "accountId">>},
    {"contacts_list", kSync, command::bind<&contacts_list>},
    {"contacts_unblock", kSync, command::bind<&contacts_unblock, Req<Text, "accountId">>},
    {"account_link", kAsync, command::bind<&link, Req<Text, "code">>},
    {"account_unlink", kAsync, command::bind<&unlink>},
    {"contact_add", kAsync, command::bind<&contact_add, Req<Text, "email">>},
    {"contact_invite", kAsync, command::bind<&contact_invite, Req<Text, "email">>},
    {"contact_request", kAsync, command::bind<&contact_request, Req<Text, "email">>},
    {"contact_respond", kAsync,
     command::bind<&contact_respond, Req<std::int64_t, "accountId">, Req<bool, "accept">>},
    {"contacts_sync", kAsync, command::bind<&contacts_sync>},
    {"create_account", kAsync,
     command::bind<&create_account, Req<Text, "email">, Req<Text, "password">>},
    {"resend_verification", kAsync, command::bind<&resend>},
    {"sign_in", kAsync, command::bind<&sign_in, Req<Text, "email">, Req<Text, "password">>},
    {"verify_code", kAsync, command::bind<&verify, Req<Text, "code">>},
};

}  // namespace

// The table has static storage, so a list that merely refers to it stays valid.
command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::account_link
