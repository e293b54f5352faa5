/*
 * Exercises the command router from both ends: the static table of names and modes, and live calls
 * through a worker pool. The `CommandTable` tests need no application state and compare the table
 * with lists written out by hand, so adding, renaming or re-moding a command means editing those
 * lists too. The `RouterTest` tests share a fixture's state, pool, application double and log,
 * send calls as a page would, and check the reply together with what the call left behind: the
 * config, the recent errors, the log lines and the requests made of the application.
 */
#include "command/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "account_link/service.hpp"
#include "app/telemetry.hpp"
#include "lan_files/service.hpp"
#include "shell/app_commands.hpp"
#include "shell/deep_link.hpp"
#include "shell/router_test_support.hpp"
#include "shell/shell_commands.hpp"
#include "shell/shell_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "sync_control/status.hpp"
#include "transfers/service.hpp"
#include "updates/service.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::shell {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::base::Json;

// A refusal as the pages read it: the one error shape, internal, with nothing behind it.
Json refusal(std::string_view command, std::string message) {
  // Tests compare this object whole, so a changed kind, a filled detail or an additional key fails
  // them as surely as a changed message. The context is the command's name, also when the cause is
  // the calling window or the stopped pool.
  return Json{{"kind", "internal"},
              {"message", std::move(message)},
              {"detail", ""},
              {"retryable", false},
              {"context", command}};
}

// The command table as the pages know it, by owner.
const std::vector<std::string_view> kSyncCommands = {
    // Sync engine and storage
    "default_lan_storage_path",
    "detect_cloud_folders",
    "get_status",
    "retry_start_engine",
    "set_setup_lan_root",
    "set_sync_mode",
    "set_webdav",
    // Clipboard sync loop
    "accept_clip_file",
    "approve_file_clip",
    "clip_files_state",
    "file_clip_band",
    "get_clipboard_files",
    "set_ignore_patterns",
    "set_paused",
    "set_skip_sensitive",
    "set_sync_pins",
    "set_text_only",
    "sync_poll_now",
    "take_arrivals",
    // Clipboard history
    "copy_history_item",
    "delete_history_item",
    "get_history",
    "media_usage",
    "preview_history_item",
    "search_history",
    "set_clip_pinned",
    "set_history_privacy_settings",
    "set_limits",
    "set_media_bounds",
    "set_retention",
    // Settings and local state
    "set_auto_send_reports",
    "set_autostart",
    "set_device_name",
    "set_hotkey",
    "set_notifications",
    "set_telemetry_enabled",
    "set_verbose_logging",
    // Desktop vault and keys
    "copy_this_device_pairing_code",
    "dismiss_selfheal_notice",
    "incompatible_vault_exists",
    "legacy_sync_passphrase_available",
    "parse_join_bundle",
    "render_qr",
    "selfheal_notice",
    "this_device_fingerprint",
    "this_device_pairing_payload",
    "this_device_short_code",
    "vault_exists",
    "vault_heal_now",
    // Application shell
    "hide_picker",
    "open_link",
    "open_project_page",
    "open_third_party_licenses",
    "quit_app",
    "take_pending_tab",
    // Device mesh
    "add_manual_peer",
    "get_peers",
    "mesh_sync_now",
    "p2p_window",
    "set_peer_trust",
    "sync_status",
    // LAN pairing
    "setup_waiting_start",
    "setup_waiting_stop",
    // Desktop file transfer service
    "filesend_cancel",
    "filesend_cancel_all",
    "filesend_get_privacy",
    "filesend_offers",
    "filesend_poll_now",
    "filesend_resume_now",
    "filesend_set_privacy",
    "filesend_transfers",
    "open_received_path",
    "reveal_received_path",
    "set_auto_save_received",
    "set_download_dir",
    "set_receiving_mode",
    "transfers_clear_finished",
    "transfers_file_state",
    "transfers_remove",
    "transfers_search",
    // Folder sync jobs
    "sync_job_delete",
    "sync_job_run",
    "sync_job_upsert",
    "sync_jobs_list",
    "sync_runs_recent",
    // Browser access server
    "web_disconnect",
    "web_disconnect_all",
    "web_regenerate_code",
    "web_sessions",
    "web_set_permission",
    "web_start",
    "web_status",
    "web_stop",
    // Account, contacts and updates
    "account_cancel_pending",
    "account_status",
    "contacts_add",
    "contacts_block",
    "contacts_list",
    "contacts_unblock",
    "password_check",
    "set_auto_update",
    "set_update_frequency",
    "take_pending_deep_link",
    // Diagnostics, reports, usage and telemetry
    "copy_diagnostics",
    "crash_notice",
    "diagnostics",
    "dismiss_crash_notice",
    "email_support",
    "open_log_folder",
    "report_preview",
    "send_report",
    "support_health",
};
// The mode decides where arguments are read, not where the handler runs. These commands read
// theirs on the pool task, so a refusal comes after `invoke` has returned; the ones in the list
// above are refused while `invoke` is still running. Handlers of both kinds run on a worker.
const std::vector<std::string_view> kAsyncCommands = {
    // Sync engine and storage
    "choose_folder",
    "set_sync_folder",
    "webdav_test",
    // Clipboard sync loop
    "clear_remote_history",
    "save_clip_file",
    "send_file",
    "send_file_path",
    // Settings and local state
    "reset_this_device",
    // Desktop vault and keys
    "create_new_vault_v3",
    "generate_join_bundle",
    "join_by_wrap_v3",
    "join_vault",
    "list_trusted_devices_v3",
    "pair_new_device",
    "recover_vault_v3",
    "remove_trusted_device_v3",
    "reveal_passphrase",
    "set_vault_recovery_passphrase",
    "unlock_vault",
    // Application shell
    "pick_folder_path",
    // LAN pairing
    "lan_approve_accept_cmd",
    "lan_approve_accept_poll_cmd",
    "lan_approve_browse_poll_cmd",
    "lan_approve_browse_start_cmd",
    "lan_approve_browse_stop_cmd",
    "lan_approve_deliver_cmd",
    "lan_approve_dial_address_cmd",
    "lan_join_address_cmd",
    "lan_join_confirm_cmd",
    "lan_join_dial_address_cmd",
    "lan_join_dial_cmd",
    "lan_join_found_cmd",
    "lan_join_pending_cmd",
    "lan_join_reject_cmd",
    "lan_join_start_cmd",
    "lan_pair_code_cancel_cmd",
    "lan_pair_code_create_cmd",
    "lan_pair_code_status_cmd",
    "lan_pair_request_dismiss_cmd",
    "lan_pair_request_notice_cmd",
    "lan_setup_present",
    "probe_lan_vault",
    "setup_waiting_present",
    // Desktop file transfer service
    "decline_incoming_lan_file",
    "filesend_own_devices",
    "filesend_respond",
    "filesend_send",
    "filesend_usage",
    "pick_files_for_send",
    "poll_incoming_lan_files",
    "save_incoming_lan_file",
    "send_file_path_to_device",
    "send_file_to_device",
    "set_save_dir",
    // Account, contacts and updates
    "account_link",
    "account_unlink",
    "check_for_update",
    "check_updates_now",
    "contact_add",
    "contact_invite",
    "contact_request",
    "contact_respond",
    "contacts_sync",
    "create_account",
    "resend_verification",
    "sign_in",
    "update_available",
    "verify_code",
    // Diagnostics, reports, usage and telemetry
    "save_support_report",
    "usage_detail",
};

// Checks the table in both directions: a command missing from it, one added without being listed
// here, and one listed with the other mode each make the two maps differ.
TEST(CommandTable, HoldsExactlyTheCommandsOfThePagesWithTheirModes) {
  std::map<std::string_view, CommandMode> want;
  for (auto n : kSyncCommands) want.emplace(n, CommandMode::Sync);
  for (auto n : kAsyncCommands) want.emplace(n, CommandMode::Async);
  // The sizes are pinned so that a line lost from a list by accident is reported here as a wrong
  // count, apart from any difference with the table itself.
  ASSERT_EQ(kSyncCommands.size(), 112u);
  ASSERT_EQ(kAsyncCommands.size(), 70u);
  // 112 + 70 = 182 holds only when no name stands twice, within a list or across both. `emplace`
  // drops a repeated key and keeps the first mode, so a single repeat would leave 181.
  ASSERT_EQ(want.size(), 182u);
  // Three beyond the pages' first list: starting over in a folder that holds a setup,
  // re-sealing what a removal left under the old key, and this device's address for another
  // to type.
  for (auto n : {"replace_vault_v3", "reseal_remaining_clips", "lan_own_address"}) {
    // These join after the size checks, so the counts above stay those of the two lists while the
    // table is expected to hold 185 names.
    want.emplace(n, CommandMode::Async);
  }

  std::map<std::string_view, CommandMode> have;
  for (const auto& c : command_table()) {
    // The table keeps a row for each listed entry, even a repeated one, while lookup serves only
    // the first row of a name. A duplicate would therefore be silent at run time, and this failed
    // insert is what exposes it.
    EXPECT_TRUE(have.emplace(c.name, c.mode).second) << "twice: " << c.name;
    // Lookup turns away names outside the table's shortest and longest lengths before hashing
    // them. The two bounds are real names: `sign_in` has 7 bytes and
    // `legacy_sync_passphrase_available` has 32. A new name outside them has to change these
    // limits.
    EXPECT_GE(c.name.size(), 7u) << c.name;
    EXPECT_LE(c.name.size(), 32u) << c.name;
    // No command has 26, 30 or 31 bytes, though all three lie inside the 7 to 32 range.
    // `MatchesNamesExactly` sends made-up names of just these lengths, which pass the length check
    // and must be turned down by the lookup itself.
    for (std::size_t n : {26u, 30u, 31u}) {
      EXPECT_NE(c.name.size(), n) << c.name;
    }
    const auto* found = find_command(c.name);
    // Asserted rather than expected, because the next line reads through the pointer.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->name, c.name);
  }
  // Map equality covers keys and modes together, so a command that moved from synchronous to
  // asynchronous fails here even though its name is unchanged.
  EXPECT_EQ(have, want);
}

// A handler names its services by type; a service the root forgot to provide would fail every
// call of that command at run time.
TEST_F(RouterTest, TheRootProvidesEveryServiceACommandTakes) {
  for (const command::CommandEntry* e : app_commands().entries()) {
    // An entry without a bind has no handler, so there are no needs to read from it; such a
    // command is answered as not available.
    if (!e->bind) continue;
    for (const std::type_info* t : e->bind.needs()) {
      // The check works on the types a bind declares, without calling any handler, so it also
      // covers commands that no other test here invokes. The message names both the command and
      // the type it lacks.
      EXPECT_TRUE(state_->services().has(*t)) << e->name << " takes " << command::type_name(*t);
    }
  }
}

// A handler takes the services it uses; the whole state only where it starts the engine (the
// inputs of a start are gathered in one place) or tears most of the device down.
TEST(CommandTable, OnlyTheseCommandsTakeTheWholeState) {
  std::vector<std::string_view> whole;
  for (const command::CommandEntry* e : app_commands().entries()) {
    if (!e->bind) continue;
    for (const std::type_info* t : e->bind.needs()) {
      // The whole state counts as one more service type in a handler's needs, which is how a
      // command that asks for it can be told from one that takes only narrower services.
      if (*t == typeid(app::AppState)) whole.push_back(e->name);
    }
  }
  // Table order says nothing about this rule, so the names are sorted before the comparison.
  // Reordering a feature's commands then leaves the test passing.
  std::sort(whole.begin(), whole.end());
  // A command added here gains access to everything the state holds. The groups give the accepted
  // reasons, and a new name should fit one of them; otherwise its handler should take the single
  // services it uses.
  const std::vector<std::string_view> want = {
      // They start the engine (or, setup_waiting_start, read the status a start leaves).
      "create_new_vault_v3", "join_by_wrap_v3", "join_vault", "lan_join_confirm_cmd",
      "recover_vault_v3", "replace_vault_v3", "retry_start_engine", "set_sync_mode",
      "setup_waiting_start", "unlock_vault",
      // They take the device apart or end the application.
      "quit_app", "remove_trusted_device_v3", "reset_this_device",
      // They read across the whole device for support.
      "diagnostics", "support_health"};
  // The expected names are grouped by reason, not by alphabet, so a sorted copy is compared and
  // the grouping above can stay readable.
  std::vector<std::string_view> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(whole, sorted_want);
}

TEST_F(RouterTest, TheRootProvidesItsServicesInTheOrderItBuildsThem) {
  // The position of each type matters as well as its presence: two services swapped fail the test
  // just as a missing one does. The whole state comes last, after the services it is listed with.
  const std::vector<std::type_index> want = {typeid(app::AppWorld),
                                             typeid(settings::AppPaths),
                                             typeid(tolvarine_core::base::Clock),
                                             typeid(sync_loop::Shared),
                                             typeid(settings::SettingsStore),
                                             typeid(diagnostics::RecentErrors),
                                             typeid(diagnostics::ReportSources),
                                             typeid(history::HistoryService),
                                             typeid(usage::Recorder),
                                             typeid(app::ShellSlots),
                                             typeid(app::LanSlots),
                                             typeid(peers::LiveBook),
                                             typeid(app::VaultSetupSlots),
                                             typeid(tolvarine_core::pairing::Registry),
                                             typeid(keys::KeysService),
                                             typeid(app::SyncService),
                                             typeid(jobs::SchedulerSlot),
                                             typeid(app::Telemetry),
                                             typeid(transfers::TransfersService),
                                             typeid(lan_files::LanFilesService),
                                             typeid(web_access::WebAccessService),
                                             typeid(updates::UpdatesService),
                                             typeid(account_link::AccountService),
                                             typeid(app::PairingSlotsHolder),
                                             typeid(app::AppState)};
  EXPECT_EQ(state_->services().order(), want);
}

TEST(CommandTable, ServesEveryCommandOfThisBuild) {
  // This loop covers only the rows that exist, so a table that had lost a whole feature would
  // still pass it. The names looked up below close that gap with commands from each of the parts.
  for (const auto& c : command_table()) EXPECT_TRUE(c.served) << c.name;
  // Every part is in it.
  for (std::string_view name : {"get_status",
                                "usage_detail",
                                "set_paused",
                                "set_download_dir",
                                "set_auto_save_received",
                                "search_history",
                                "set_history_privacy_settings",
                                "create_new_vault_v3",
                                "join_by_wrap_v3",
                                "pair_new_device",
                                "render_qr",
                                "quit_app",
                                "hide_picker",
                                "pick_folder_path",
                                "take_pending_tab",
                                "take_pending_deep_link",
                                "send_file_path",
                                "choose_folder",
                                "lan_join_start_cmd",
                                "lan_join_confirm_cmd",
                                "lan_approve_deliver_cmd",
                                "lan_pair_code_create_cmd",
                                "setup_waiting_start",
                                "probe_lan_vault",
                                "sync_jobs_list",
                                "sync_job_upsert",
                                "check_for_update",
                                "set_update_frequency",
                                "filesend_send",
                                "filesend_respond",
                                "filesend_get_privacy",
                                "filesend_set_privacy",
                                "set_receiving_mode",
                                "filesend_cancel",
                                "filesend_cancel_all",
                                "filesend_resume_now",
                                "filesend_poll_now",
                                "filesend_offers",
                                "filesend_transfers",
                                "web_start",
                                "web_status",
                                "transfers_search",
                                "transfers_clear_finished",
                                "transfers_remove",
                                "transfers_file_state",
                                "open_received_path",
                                "reveal_received_path",
                                "diagnostics",
                                "support_health",
                                "open_log_folder",
                                "filesend_usage",
                                "filesend_own_devices",
                                "pick_files_for_send",
                                "sync_job_delete",
                                "sync_job_run",
                                "sync_runs_recent",
                                "send_file_path_to_device",
                                "poll_incoming_lan_files",
                                "save_incoming_lan_file",
                                "account_status",
                                "account_link",
                                "account_unlink",
                                "create_account",
                                "verify_code",
                                "sign_in",
                                "contacts_sync",
                                "contact_add",
                                "contact_invite",
                                "contacts_block",
                                "report_preview",
                                "send_report",
                                "copy_diagnostics",
                                "save_support_report",
                                "email_support"}) {
    const auto* c = find_command(name);
    // A name absent from the table ends the test here, before the pointer is read. A name that is
    // present but has no handler gets as far as the `served` check and fails there.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_TRUE(c->served) << name;
  }
}

TEST(CommandTable, MatchesNamesExactly) {
  // The misses fall on both sides of the length check. `get_` and `quit` have 4 bytes and the last
  // one has more than 32, so they end without a lookup; `quit_ap` has exactly 7 and has to miss in
  // the map. The name with an embedded NUL is built with its length, 12, since a plain literal
  // would be cut at the NUL and become the valid `get_status`.
  const std::string_view misses[] = {
      "Get_status",
      "GET_STATUS",
      "get_status ",
      " get_status",
      "get_statu",
      "get_",
      std::string_view("get_status\0x", 12),
      "",
      "quit",
      "quit_ap",
      "abcdefghijklmnopqrstuvwxyz",                 // 26 bytes
      "abcdefghijklmnopqrstuvwxyz0123",             // 30
      "abcdefghijklmnopqrstuvwxyz01234",            // 31
      "set_history_privacy_settings_and_more_too",  // over 32
  };
  for (auto name : misses) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(find_command(name), nullptr);
  }
  // The counterpart to the last miss, which begins with this same 28-byte name: the full name is
  // found, and a longer text starting with it is not.
  EXPECT_NE(find_command("set_history_privacy_settings"), nullptr);
  // Beyond the table, and served.
  for (std::string_view extra : {"replace_vault_v3", "reseal_remaining_clips"}) {
    const auto* c = find_command(extra);
    ASSERT_NE(c, nullptr) << extra;
    EXPECT_TRUE(c->served);
    EXPECT_EQ(c->mode, CommandMode::Async);
  }
}

// A real application state over a private home and an in-memory keychain.

TEST_F(RouterTest, ANameThatIsNoCommandIsLeftToTheCallerUnanswered) {
  // `handled` is what `invoke` returned. The first two names are near misses, by letter case and
  // by an unused length; the third has 18 bytes, so it passes the length check and fails only in
  // the lookup.
  for (auto name : {"Get_status", "abcdefghijklmnopqrstuvwxyz0123", "plugin:dialog|open"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).handled);
  }
}

TEST_F(RouterTest, ArgumentsThatCannotBeReadAreRefusedBeforeTheHandlerRuns) {
  // A row with a text must match the complete error object. A row without one is checked only up
  // to the start of the parser's message, so that its wording may change without breaking the
  // test.
  struct Row {
    std::string_view command;
    std::string_view args;
    std::string text;
  };
  const Row rows[] = {
      {"set_paused", "{}",
       "invalid args `paused` for command `set_paused`: command set_paused missing required key "
       "paused"},
      {"set_paused", "",
       "invalid args `paused` for command `set_paused`: command set_paused "
       "missing required key paused"},
      {"set_paused", R"({"paused": null})",
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"set_paused", R"({"paused": "yes"})",
       "invalid args `paused` for command `set_paused`: invalid type: a string, expected a "
       "boolean"},
      {"set_paused", "[true]",
       "invalid args `paused` for command `set_paused`: command set_paused expected a value for "
       "key paused but the IPC call used a bytes payload"},
      {"set_history_privacy_settings",
       R"({"maxClipMb": 10, "historyLimit": -1, "displayLimit": 10, "mediaBudgetMb": 500,
           "mediaMaxAgeDays": 30, "textRetentionDays": 0, "sensitiveMode": "off",
           "sensitiveTtlMinutes": 5, "ignorePatterns": []})",
       "invalid args `historyLimit` for command `set_history_privacy_settings`: invalid value: "
       "integer `-1`, expected an unsigned integer"},
      {"search_history", R"({"query": "a", "limit": 1.5, "offset": 0})",
       "invalid args `limit` for command `search_history`: invalid type: floating point `1.5`, "
       "expected an unsigned integer"},
      {"set_ignore_patterns", R"({"patterns": ["a", 2]})",
       "invalid args `patterns` for command `set_ignore_patterns`: invalid type: integer `2`, "
       "expected a string at index 1"},
      {"set_paused", R"({"paused": tru})", ""},  // the parser's own words
  };
  // Taken before the first row, so that one comparison after the loop shows that none of the
  // refused calls changed a setting.
  const auto before = state_->config.copy();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + std::string(row.args));
    const auto got = call(row.command, row.args);
    ASSERT_TRUE(got.handled);
    EXPECT_FALSE(got.reply.ok);
    // The message is read out of the reply as a member, which needs an object, so the shape is
    // asserted first and the raw reply is printed when it is something else.
    ASSERT_TRUE(got.reply.value.is_object()) << got.reply.value.dump();
    const std::string said = got.reply.value.value("message", "");
    if (!row.text.empty()) {
      EXPECT_EQ(got.reply.value, refusal(row.command, row.text));
    } else {
      // For text that does not parse, the error still names the key the command wanted. The `$`
      // after the colon is where the parser's part begins, and nothing beyond it is compared.
      EXPECT_TRUE(said.starts_with("invalid args `paused` for command `set_paused`: $")) << said;
    }
    // A synchronous command's arguments are read, and refused, before `invoke` returns.
    EXPECT_TRUE(got.inline_answer);
  }
  EXPECT_EQ(state_->config.copy(), before);
  // Equal settings in memory would not show a needless save, so the file is checked as well: it
  // must not have been created at all.
  EXPECT_FALSE(std::filesystem::exists(home_.config_home() / "tolvarine" / "config.json"));
  // A refusal is not an error of the command: nothing is listed.
  EXPECT_TRUE(state_->recent_errors.entries().empty());
}

TEST_F(RouterTest, AnAsynchronousCommandIsRefusedByItsTaskWithTheSameText) {
  // `folder` is an unknown key and is ignored, so what gets reported is the missing `path`. The
  // refusal text has the same form as for a synchronous command.
  const auto got = call("set_sync_folder", R"({"folder": "/tmp"})");
  ASSERT_TRUE(got.handled);
  EXPECT_FALSE(got.reply.ok);
  EXPECT_EQ(got.reply.value, refusal("set_sync_folder",
                                     "invalid args `path` for command `set_sync_folder`: command "
                                     "set_sync_folder missing required key path"));
  // The reply did not come during `invoke`: for this mode the arguments are read by the task on
  // the pool, and the refusal is sent from there.
  EXPECT_FALSE(got.inline_answer);
}

TEST_F(RouterTest, ACallAfterTheWorkersStoppedIsRefusedAndNotRecorded) {
  // With the pool stopped, `submit` turns the task down and the router answers by itself, so a
  // page still gets its one reply instead of waiting for a task that will not run.
  pool_.shutdown();
  for (auto name : {"get_status", "set_sync_folder"}) {
    SCOPED_TRACE(name);
    // The argument has to be valid for the message to be the expected one. `set_sync_folder` needs
    // `path`, and `get_status` ignores it. A synchronous command reads its arguments before the
    // pool is asked, so bad ones would be reported in place of the shutdown.
    const auto got = call(name, R"({"path": "/tmp"})");
    ASSERT_TRUE(got.handled);
    EXPECT_EQ(got.reply.value, refusal(name, "the application is shutting down"));
  }
  EXPECT_TRUE(state_->recent_errors.entries().empty());
  EXPECT_EQ(log_.count("error:"), 0u);
}

TEST_F(RouterTest, ExtraKeysAreIgnoredAndOptionalOnesMayBeMissingOrNull) {
  // The `window` key here is only an unread argument. The window that decides what a call may do
  // is passed to `invoke` separately, so a page cannot name another one through its arguments.
  const auto paused = call("set_paused", R"({"paused": true, "window": "main", "n": [1]})");
  ASSERT_TRUE(paused.reply.ok) << paused.reply.value.dump();
  // A command with nothing to return answers JSON null with `ok` set, so success has to be read
  // from `ok` and not from the value.
  EXPECT_EQ(paused.reply.value, nullptr);
  EXPECT_TRUE(state_->config.copy().paused);

  // "syncRoot" null and no WebDAV keys: the handler runs, and it is the handler that refuses.
  const auto mode = call("set_sync_mode", R"({"mode": "carrier-pigeon", "syncRoot": null})");
  ASSERT_FALSE(mode.reply.ok);
  ASSERT_TRUE(mode.reply.value.is_object()) << mode.reply.value.dump();
  EXPECT_EQ(mode.reply.value["context"], "set_sync_mode");
}

TEST_F(RouterTest, RealCommandsAnswerWithTheirResults) {
  const auto status = call("get_status");
  ASSERT_TRUE(status.reply.ok) << status.reply.value.dump();
  EXPECT_EQ(status.reply.value["app_version"], sync_control::kAppVersion);
  EXPECT_EQ(status.reply.value["running"], false);
  // `get_status` is synchronous, yet its answer is not inline: only the reading of arguments
  // happens inside `invoke`, and the handler's result comes from a worker.
  EXPECT_FALSE(status.inline_answer);

  const auto history = call("get_history");
  ASSERT_TRUE(history.reply.ok);
  // An empty history is an empty array rather than null, so a page can loop over it without a
  // special case.
  EXPECT_EQ(history.reply.value, Json::array());

  const auto qr = call("render_qr", R"({"text": "tolvarine"})");
  ASSERT_TRUE(qr.reply.ok);
  EXPECT_TRUE(qr.reply.value.get<std::string>().starts_with("<svg"));

  // Probes answer a boolean, whatever the path.
  for (auto args : {R"({"path": "relative/dir"})", R"({"path": "/no/such/folder"})"}) {
    const auto exists = call("vault_exists", args);
    ASSERT_TRUE(exists.reply.ok);
    EXPECT_EQ(exists.reply.value, false);
  }

  // The usage view of a device with neither an account nor figures, its window held to a day.
  const auto usage = call("usage_detail", R"({"scope": "device", "windowDays": 0})");
  ASSERT_TRUE(usage.reply.ok) << usage.reply.value.dump();
  // Compared as text, which also fixes the order of the keys and the difference between null and
  // an empty list. The requested `windowDays` of 0 comes back as 1.
  EXPECT_EQ(usage.reply.value.dump(),
            R"({"scope":"device","windowDays":1,"linked":false,"source":"local","quota":null,)"
            R"("rows":[],"devices":[],"peerCount":0})");

  // Two requests before the page asks leave one pending tab: `settings` replaces `about`. Taking
  // it clears it, so the second take answers null.
  show_main_window_tab(state_->shell, app_, "about");
  show_main_window_tab(state_->shell, app_, "settings");
  EXPECT_EQ(call("take_pending_tab").reply.value, "settings");
  EXPECT_EQ(call("take_pending_tab").reply.value, nullptr);
}

TEST_F(RouterTest, AFailureIsAnsweredAsItsErrorAndRecordedOnce) {
  const auto got = call("open_link", R"({"target": "Website"})");
  ASSERT_FALSE(got.reply.ok);
  EXPECT_EQ(got.reply.value,
            command::cmd_msg("open_link", "unknown link target: Website").to_json());
  // The newline at the end of the pattern ties the count to a complete line, and the count of one
  // shows that the failure was not logged a second time on its way to the page.
  EXPECT_EQ(log_.count("error: open_link: unknown link target: Website\n"), 1u);

  // The setup commands record their own failures; the router does not record them again.
  const auto recover = call("recover_vault_v3", R"({"passphrase": "short"})");
  ASSERT_FALSE(recover.reply.ok);
  const auto entries = state_->recent_errors.entries();
  // One entry for each of the two failures. If the router recorded the setup command's failure
  // again, there would be three. The entries come oldest first, so `open_link` is at index 0.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].context, "open_link");
  EXPECT_EQ(entries[1].message, recover.reply.value["message"]);
}

TEST_F(RouterTest, ThePickerGetsItsThreeCommandsAndNothingElse) {
  const auto history = call_from(command::kPickerWindow, "get_history");
  EXPECT_TRUE(history.reply.ok);
  const auto hidden = call_from(command::kPickerWindow, "hide_picker");
  EXPECT_TRUE(hidden.reply.ok);
  // The test has put nothing into the history, so there is no item 7 and the handler fails. That
  // failure is the proof wanted here: the call got past the window check.
  const auto copy = call_from(command::kPickerWindow, "copy_history_item", R"({"id": 7})");
  EXPECT_TRUE(copy.reply.value.is_object()) << "served, and failing on an unknown id";

  for (auto name : {"reset_this_device", "set_paused", "get_status", "quit_app"}) {
    SCOPED_TRACE(name);
    // The argument would be valid for `set_paused`, so only the window can be the cause of the
    // refusal. The window is checked before any arguments are read, which is why the other names
    // may be sent the same object.
    const auto got = call_from(command::kPickerWindow, name, R"({"paused": true})");
    ASSERT_TRUE(got.handled);
    EXPECT_EQ(got.reply.value,
              refusal(name, "command " + std::string(name) + " is not allowed from window picker"));
  }
  // Labels are compared exactly, so `Main` is not the main window. `get_status` is refused here
  // although the main window may call it, which shows that an unknown label gets no commands of
  // its own.
  for (auto window : {"settings", "", "Main"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(call_from(window, "get_status").reply.value,
              refusal("get_status",
                      "command get_status is not allowed from window " + std::string(window)));
  }
  // Only the served copy's failure is listed; the refusals are not.
  EXPECT_EQ(state_->recent_errors.entries().size(), 1u);
  // The refusal texts alone would not prove that nothing ran. The setting is still off, the picker
  // was hidden once, by the permitted call, and no exit was requested by `quit_app`.
  EXPECT_FALSE(state_->config.copy().paused);
  const auto what = app_.what();
  EXPECT_EQ(std::count(what.begin(), what.end(), "hide picker"), 1);
  EXPECT_EQ(std::count(what.begin(), what.end(), "exit 0"), 0);
}

TEST_F(RouterTest, HandlersNeverRunOnTheThreadThatDeliversTheCall) {
  // Two synchronous commands and one asynchronous one, each of which makes a request of the
  // application. That lets the test double note the thread each handler ran on.
  ASSERT_TRUE(call("hide_picker").reply.ok);
  ASSERT_TRUE(call("open_project_page").reply.ok);
  ASSERT_TRUE(call("pick_folder_path").reply.ok);
  const auto requests = app_.requests();
  // Without the exact count the loop below could pass on an empty list and prove nothing.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.what);
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }
}

TEST_F(RouterTest, ADeepLinkCodeWaitsForThePageAndIsTakenOnce) {
  // The link arrives before any page has asked for it, so its code and base are kept in the shell
  // state. The first take returns both and clears them; the second answers null, so one link
  // cannot be acted on twice.
  handle_deep_link(state_->shell, app_, "tolvarine://link?code=AB-12&base=https://a.example");
  const auto taken = call("take_pending_deep_link");
  ASSERT_TRUE(taken.reply.ok);
  EXPECT_EQ(taken.reply.value, (Json{{"code", "AB-12"}, {"base", "https://a.example"}}));
  EXPECT_EQ(call("take_pending_deep_link").reply.value, nullptr);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
