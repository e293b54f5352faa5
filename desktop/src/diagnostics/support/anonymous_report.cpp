/*
 * Reduces the live application state to flags and enum values, then renders those as fixed words.
 * `support_snapshot` does all the reading and passes the raw settings, times and error text
 * through the three small classifiers; `build_support_report` sees only the resulting snapshot.
 * Free text such as the last error or the WebDAV address therefore ends at the classifiers and
 * cannot reach the report.
 */
#include "diagnostics/support/anonymous_report.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "base/ascii.hpp"
#include "keys/keychain.hpp"
#include "platform/clip_backend.hpp"
#include "settings/app_version.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

// Inclusive upper bounds in milliseconds. `last_sync_age` returns at the first one that holds, so
// they must stay in ascending order.
constexpr std::uint64_t kRecentMs = 300'000;
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDayMs = 86'400'000;

// Looked at in this order: the first word the text holds decides.
constexpr std::pair<std::string_view, IssueClass> kIssueWords[] = {
    {"permission", IssueClass::StoragePermission},
    {"access denied", IssueClass::StoragePermission},
    {"authentication", IssueClass::Authentication},
    {"unauthorized", IssueClass::Authentication},
    {"401", IssueClass::Authentication},
    {"403", IssueClass::Authentication},
    {"not found", IssueClass::StorageMissing},
    {"no such file", IssueClass::StorageMissing},
    {"missing", IssueClass::StorageMissing},
    {"timeout", IssueClass::StorageUnreachable},
    {"timed out", IssueClass::StorageUnreachable},
    {"unreachable", IssueClass::StorageUnreachable},
    {"connection refused", IssueClass::StorageUnreachable},
    {"dns", IssueClass::StorageUnreachable},
    {"vault", IssueClass::SetupProblem},
    {"decrypt", IssueClass::SetupProblem},
    {"corrupt", IssueClass::SetupProblem},
    {"setup", IssueClass::SetupProblem},
};

// With no default branch, a compiler that warns about switches can point out a new enumerator. The
// value that breaks out shares the final return, so every path yields a word; the two functions
// below follow the same pattern.
std::string_view method_word(SupportMethod method) {
  switch (method) {
    case SupportMethod::SharedFolder:
      return "shared_folder";
    case SupportMethod::Webdav:
      return "webdav";
    case SupportMethod::LocalNetwork:
      break;
  }
  return "local_network";
}

std::string_view age_word(SyncAge age) {
  switch (age) {
    case SyncAge::Recent:
      return "recent";
    case SyncAge::WithinHour:
      return "within_one_hour";
    case SyncAge::WithinDay:
      return "within_one_day";
    case SyncAge::OverDay:
      return "over_one_day";
    case SyncAge::Never:
      break;
  }
  return "never";
}

std::string_view issue_word(IssueClass issue) {
  switch (issue) {
    case IssueClass::StoragePermission:
      return "storage_permission";
    case IssueClass::Authentication:
      return "authentication";
    case IssueClass::StorageUnreachable:
      return "storage_unreachable";
    case IssueClass::StorageMissing:
      return "storage_missing";
    case IssueClass::SetupProblem:
      return "setup_problem";
    case IssueClass::OtherSyncProblem:
      return "other_sync_problem";
    case IssueClass::None:
      break;
  }
  return "none";
}

// Success outranks everything else. "checking" needs both no sync so far and no issue; a device
// that synced before and now fails without an error text is a "problem".
std::string_view storage_word(const SupportSnapshot& s) {
  if (s.sync_ok) return "ok";
  if (s.last_sync == SyncAge::Never && s.issue == IssueClass::None) return "checking";
  return "problem";
}

}  // namespace

SupportMethod support_method(std::string_view sync_mode, std::string_view webdav_url) {
  std::string_view mode = sync_mode;
  // The address is consulted only when no mode is set, so an explicit "folder" stays a folder even
  // with an address filled in.
  if (mode.empty()) mode = webdav_url.empty() ? "folder" : "webdav";
  if (mode == "webdav") return SupportMethod::Webdav;
  if (mode == "folder") return SupportMethod::SharedFolder;
  return SupportMethod::LocalNetwork;
}

SyncAge last_sync_age(std::uint64_t last_sync_ms, std::uint64_t now_ms) {
  if (last_sync_ms == 0) return SyncAge::Never;
  // The subtraction is unsigned: with a last sync at 1000 and now at 400 it would wrap to a huge
  // age and read as over a day. The comparison turns that case into age 0, which is recent.
  const std::uint64_t age = now_ms > last_sync_ms ? now_ms - last_sync_ms : 0;
  if (age <= kRecentMs) return SyncAge::Recent;
  if (age <= kHourMs) return SyncAge::WithinHour;
  if (age <= kDayMs) return SyncAge::WithinDay;
  return SyncAge::OverDay;
}

IssueClass issue_class(bool sync_ok, const std::optional<std::string>& last_error) {
  // An error text passed along with a successful sync is ignored, so a success is never given an
  // issue.
  if (sync_ok || !last_error) return IssueClass::None;
  // The words in the table are in lower case, so the text has to be lowered too; a table entry
  // with a capital letter would never match.
  const std::string text = tolvarine_core::base::ascii_lower(*last_error);
  // The loop runs over the table, not over the text. For "dns: no such file" the entry "no such
  // file" is reached before "dns", giving StorageMissing although "dns" stands first in the text.
  // Moving a row can therefore change the class of an error that holds several words.
  for (const auto& [word, issue] : kIssueWords) {
    if (text.find(word) != std::string::npos) return issue;
  }
  // Also reached by an empty text: an error that is present but unrecognised still counts as an
  // issue.
  return IssueClass::OtherSyncProblem;
}

SupportSnapshot support_snapshot(app::AppState& state) {
  SupportSnapshot out;
  // Taken once, so the pause flag, update flag, sync mode and address all come from the same
  // configuration.
  const auto config = state.config.snapshot();
  out.paused = config->paused;
  out.auto_update = config->auto_update;

  out.engine_running = state.sync.engine() != nullptr;
  out.clipboard_available = platform::backend() != platform::ClipboardBackend::None;
  out.keychain_healthy = keys::keychain_health().pass;

  // Without a mesh both network flags keep their default of false. One online row is enough to set
  // `peers_online`, and no count or name is kept.
  if (const auto mesh = state.sync.mesh()) {
    out.lan_running = true;
    for (const auto& row : mesh->view()) out.peers_online |= row.online;
  }

  const sync_loop::Shared& shared = *state.shared;
  out.sync_ok = shared.sync_ok.load();
  const std::uint64_t last_sync_ms = shared.last_sync_ms.load();
  const std::optional<std::string> last_error = shared.last_error.get();

  out.method = support_method(config->sync_mode.key(), config->webdav_url);
  out.last_sync = last_sync_age(last_sync_ms, state.clock().now_ms());
  // Uses the `sync_ok` already stored in the snapshot instead of loading it again, so a report
  // that says the storage is "ok" cannot also name an issue.
  out.issue = issue_class(out.sync_ok, last_error);
  return out;
}

std::string build_support_report(const SupportSnapshot& s) {
  const auto yes_no = [](bool b, std::string_view yes, std::string_view no) {
    return b ? yes : no;
  };
  std::string out;
  // The key brings its own ": ", which lets the title and the privacy line go through the same
  // helper with an empty value.
  const auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(value).push_back('\n');
  };
  line("Tolvarine anonymous support report", "");
  line("report_schema: ", "1");
  line("app_version: ", settings::kAppVersion);
  line("platform: ", "linux");
  // The engine is checked first, so a stopped engine reads "stopped" even while the pause setting
  // is on.
  line("app_state: ", !s.engine_running ? "stopped" : s.paused ? "paused" : "running");
  line("clipboard_access: ", yes_no(s.clipboard_available, "available", "unavailable"));
  line("secure_storage: ", yes_no(s.keychain_healthy, "available", "unavailable"));
  line("sync_method: ", method_word(s.method));
  line("sync_storage: ", storage_word(s));
  line("last_successful_sync: ", age_word(s.last_sync));
  line("lan_service: ", yes_no(s.lan_running, "on", "off"));
  line("other_devices_online: ", yes_no(s.peers_online, "yes", "no"));
  line("automatic_updates: ", yes_no(s.auto_update, "on", "off"));
  line("issue_class: ", issue_word(s.issue));
  // The adjacent literals join into a single line; a line feed between them would change the line
  // count.
  line(
      "privacy: no clip contents, filenames, paths, URLs, names, email addresses, IP addresses, "
      "device identifiers, keys, tokens, or raw logs are included.",
      "");
  return out;
}

}  // namespace tolvarine_desktop::diagnostics
