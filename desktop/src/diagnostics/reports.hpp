// Support reports: the redacted report bundle (previewed, sent to the account service, its
// diagnostics copied to the clipboard), the anonymous report saved to a file or put in an e-mail
// draft, and the automatic report after a crash or new errors, at most once an hour while the
// user allows it.
//
// Workers only, never the UI thread: building a bundle reads the log, the peer book and the
// diagnostics, and sending blocks for up to the client's 30 s. The settings are read in short
// snapshots and written by commits, never held across the network or a dialog. Failures are the
// commands' `CmdError`s; the automatic report only logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "diagnostics/report_sources.hpp"
#include "peers/book/peer_book.hpp"
#include "report/report_bundle.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::app {
class AppState;
struct AppWorld;
}  // namespace tolvarine_desktop::app
namespace tolvarine_desktop::keys {
class KeysService;
}
namespace tolvarine_desktop::sync_loop {
struct Shared;
}

namespace tolvarine_desktop::diagnostics {

using tolvarine_core::Result;
using tolvarine_core::report::ReportBundle;

inline constexpr std::string_view kUnknownReportKind = "Unknown report kind.";
inline constexpr std::string_view kReportRateLimited =
    "You have sent several reports today already. Try again tomorrow.";
inline constexpr std::string_view kSupportReportFile = "Tolvarine-support-report.txt";
inline constexpr std::string_view kSupportBodyIntro =
    "Please describe what happened above this line.\n\n--- Anonymous diagnostics ---\n";
inline constexpr std::uint64_t kAutoReportGapMs = 3'600'000;
inline constexpr std::chrono::seconds kAutoReportPeriod{60};
inline constexpr const char* kAutoReportThread = "auto-report";
inline constexpr std::string_view kInstallIdNotSaved =
    "warn: report: could not persist the install id";
inline constexpr std::string_view kAutoStampNotSaved =
    "warn: automatic report: saving the config failed";

// What a bundle is built from; each outlives the call.
struct ReportInputs {
  settings::SettingsStore& settings;
  const app::AppWorld& world;  // the folders, randomness, the account service and its transport
  peers::LiveBook& peer_book;
  const ReportSources& sources;
};
ReportInputs report_inputs(app::AppState& state);

struct ReportPreview {
  std::string text;         // the bundle, pretty
  std::uint64_t bytes = 0;  // the compact bundle's length, as it is sent
  std::string kind;
  tolvarine_core::base::Json to_json() const;  // {"text", "bytes", "kind"}
};

// The user's home folder as text (HOME, else the password database), when longer than 3 bytes
// once trimmed; empty when there is none.
std::vector<std::string> report_home_dirs(const settings::AppPaths& paths);

// The names that would identify the user's devices, each trimmed, from 3 characters up, sorted
// and without duplicates: this device's shown and configured names, the trusted devices', the
// peer book's, the machine's host name, and the network label made of each of them (the browser
// access server announces itself as "<label>.local").
std::vector<std::string> report_device_names(const settings::AppConfig& config,
                                             const peers::PeerBook& book,
                                             std::string_view host_name);

// "manual", "crash" or "auto"; any other text fails with "Unknown report kind.".
Result<std::string> validated_report_kind(std::string_view kind);

// The redacted bundle of this moment. Mints and saves the install id when the settings have
// none (an id another report stored first wins); without randomness the id stays empty.
ReportBundle current_bundle(const ReportInputs& in, std::string_view note, std::string_view kind);

// "mailto:<address>?subject=Tolvarine support - v<version>&body=<intro><report>", encoded.
std::string support_mailto(std::string_view address, std::string_view report);

// The commands.
command::CmdResult<ReportPreview> report_preview(const ReportInputs& in, std::string_view note,
                                                 std::string_view kind);
command::CmdResult<std::string> send_report(const ReportInputs& in, std::string_view note,
                                            std::string_view kind);
// The bundle's diagnostics, as the sync loop's own copy (never captured as a clip).
command::CmdResult<void> copy_diagnostics(const ReportInputs& in, keys::KeysService& keys,
                                          sync_loop::Shared& shared);
command::CmdResult<bool> save_support_report(const ReportSources& sources, command::AppHandle& app);
command::CmdResult<void> email_support(const ReportSources& sources, command::AppHandle& app);

// One check of the automatic report: sends one when the user allows it, a crash of the last run
// or new errors wait, and an hour has passed since the last attempt; every attempt, failed or
// not, moves the stamp. Blocking; the loop runs it every 60 s.
void auto_report_if_due(app::AppState& state);

}  // namespace tolvarine_desktop::diagnostics
