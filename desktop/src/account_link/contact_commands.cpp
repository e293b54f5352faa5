/*
 * Carries out the contact commands along two paths. Those that ask the service take the device's
 * credentials first, then open a client or, for the contact list, build the HTTP request by hand.
 * Those that edit the trusted and blocked lists hand a small change to save(), which commits it to
 * the settings. The accepted contacts kept by the account service are replaced once a fetched list
 * has been parsed, so an earlier failure leaves them as they were.
 */
#include "account_link/contact_commands.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "account/client.hpp"
#include "account_link/invite.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::account_link {
namespace {

namespace account = tolvarine_core::account;
namespace base = tolvarine_core::base;
using command::cmd_error;
using command::cmd_msg;
using command::cmd_text;
using tolvarine_core::Result;
using tolvarine_core::base::Unexpected;

// Names the command in transport, status and body errors. Credential and parse errors go through
// cmd_text instead, which takes no context.
constexpr std::string_view kContext = "contacts_sync";

// Commits `change`; a failed save keeps it in memory and answers the save's error.
CmdResult<void> save(settings::SettingsStore& settings, std::string_view context,
                     const std::function<void(settings::AppConfig&)>& change, bool always) {
  // Adapts the change to the callback the store expects. It refuses nothing itself, so an error
  // below comes from the commit.
  const auto apply = [&](settings::AppConfig& c) {
    change(c);
    return Result<void>{};
  };
  // With `always` false, a change that leaves the settings equal is not written, as when an entry
  // is already listed.
  auto saved = always ? settings.commit(apply) : settings.commit_if_changed(apply);
  if (!saved) {
    // The change may run a second time here, so it must be repeatable: the list changes look
    // before they add, or erase every copy.
    settings.update(change);
    return Unexpected(cmd_error(context, saved.error()));
  }
  return {};
}

CmdResult<account::ApiClient> service_client(AccountService& account, const std::string& base) {
  auto api = account.client(base);
  if (!api) return Unexpected(cmd_text(api.error().user_message()));
  return std::move(*api);
}

}  // namespace

CmdResult<ContactsView> contacts_sync(AccountService& account, settings::SettingsStore& settings) {
  auto creds = account.credentials(settings);
  // Without a linked device the command ends here, before any request is made.
  if (!creds) return Unexpected(cmd_text(creds.error().user_message()));
  // The token goes only to an address the client would send it to.
  auto service = account::service_base(creds->base);
  if (!service) return Unexpected(cmd_msg(kContext, service.error().user_message()));

  // A copy, so the shorter time limit below does not reach the service's other requests.
  auto options = account.transport();
  options.timeout = kContactListTimeout;
  const auto transport = account::make_curl_transport(std::move(options));
  account::HttpRequest req;
  req.url = *service + "/contact_list";
  req.bearer.emplace(creds->token.clone());
  req.body_kind = account::BodyKind::Json;
  req.body = base::SecretBytes(std::string_view("{}"));
  req.max_body = kContactListMaxBytes;
  auto reply = transport->exchange(req);
  if (!reply) return Unexpected(cmd_msg(kContext, reply.error().text()));
  // The status is judged before the body, so a refusal is told as one even if its body could not
  // be read. A 401 reads "<url>: status code 401".
  if (reply->status >= 400) {
    return Unexpected(
        cmd_msg(kContext, req.url + ": status code " + std::to_string(reply->status)));
  }
  if (reply->body_error) {
    const std::string why = reply->body_over_cap ? std::string(kTooBig) : *reply->body_error;
    return Unexpected(cmd_msg(kContext, "read body: " + why));
  }
  auto view = parse_contact_list_json(base::utf8_lossy(reply->text()));
  if (!view) return Unexpected(cmd_text(view.error().user_message()));
  // The list is copied, not moved, because the page still gets the whole view on the next line.
  account.contacts().replace(view->accepted);
  return std::move(*view);
}

CmdResult<ContactsDto> contacts_list(settings::SettingsStore& settings) {
  // Both lists come from one snapshot, so they belong to the same state of the settings.
  const auto config = settings.snapshot();
  return ContactsDto{config->trusted_contacts, config->blocked_contacts};
}

CmdResult<void> contacts_add(settings::SettingsStore& settings, const std::string& email) {
  const std::string entry = base::ascii_lower(base::trim_white_space(email));
  if (entry.empty()) return Unexpected(cmd_text("An email address is required."));
  return save(
      settings, "contacts_add",
      [&entry](settings::AppConfig& c) {
        auto& list = c.trusted_contacts;
        // Looked up inside the change, against the very settings being committed, not an earlier
        // snapshot.
        if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
      },
      false);
}

CmdResult<void> contacts_block(settings::SettingsStore& settings, const std::string& account_id) {
  // No trimming here: "1002 " and "1002" are two different entries.
  return save(
      settings, "contacts_block",
      [&account_id](settings::AppConfig& c) {
        auto& list = c.blocked_contacts;
        if (std::find(list.begin(), list.end(), account_id) == list.end()) {
          list.push_back(account_id);
        }
      },
      false);
}

CmdResult<void> contacts_unblock(settings::SettingsStore& settings, const std::string& account_id) {
  return save(
      settings, "contacts_unblock",
      [&account_id](settings::AppConfig& c) { std::erase(c.blocked_contacts, account_id); }, true);
}

CmdResult<void> contact_request(AccountService& account, settings::SettingsStore& settings,
                                const std::string& email) {
  auto creds = account.credentials(settings);
  if (!creds) return Unexpected(cmd_text(creds.error().user_message()));
  TVR_TRY(const auto api, service_client(account, creds->base));
  if (auto asked = api.contact_request(creds->token.view(), email); !asked) {
    return Unexpected(cmd_error("contact_request", asked.error()));
  }
  return {};
}

CmdResult<AddOutcome> contact_add(AccountService& account, settings::SettingsStore& settings,
                                  const std::string& email) {
  auto creds = account.credentials(settings);
  if (!creds) return Unexpected(cmd_text(creds.error().user_message()));
  TVR_TRY(const auto api, service_client(account, creds->base));
  const auto found = api.lookup(creds->token.view(), email);
  AddOutcome out;
  // Both flags stay false, so the page cannot tell a failed lookup from an address that nobody
  // uses.
  if (!found) return out;
  using Kind = account::LookupOutcome::Kind;
  // A Devices answer with an empty list does not count; an account without a device is asked only
  // when the kind says NoDevice.
  const bool ask =
      (found->kind == Kind::Devices && !found->devices.empty()) || found->kind == Kind::NoDevice;
  if (!ask) return out;
  if (auto asked = api.contact_request(creds->token.view(), email); !asked) {
    return Unexpected(cmd_error("contact_add", asked.error()));
  }
  // Set after the request went through; a refused request is an error, not an outcome. NoDevice
  // gives {true, true}, a found device {true, false}.
  out.requested = true;
  out.no_device = found->kind == Kind::NoDevice;
  return out;
}

CmdResult<void> contact_respond(AccountService& account, settings::SettingsStore& settings,
                                std::int64_t account_id, bool accept) {
  auto creds = account.credentials(settings);
  if (!creds) return Unexpected(cmd_text(creds.error().user_message()));
  TVR_TRY(const auto api, service_client(account, creds->base));
  if (auto answered = api.contact_respond(creds->token.view(), account_id, accept); !answered) {
    return Unexpected(cmd_error("contact_respond", answered.error()));
  }
  return {};
}

CmdResult<void> contact_invite(command::AppHandle& app, const std::string& email) {
  if (auto opened = app.open_url(build_invite_mailto(email)); !opened) {
    return Unexpected(cmd_msg("contact_invite", opened.error().user_message()));
  }
  return {};
}

}  // namespace tolvarine_desktop::account_link
