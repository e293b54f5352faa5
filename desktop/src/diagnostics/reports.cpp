/*
 * Builds the support reports and carries out what the user or the timer does with them.
 * `current_bundle` is the centre: it makes sure there is an install id, gathers settings, log tail
 * and diagnostics, and returns only the redacted form, which previewing, sending, copying and the
 * automatic report all share. Saving and e-mailing use the anonymous text instead and build no
 * bundle. Sending goes through `post_bundle`, which also names the host for the error sentence.
 * The automatic report keeps its own state: a stamp in the settings and a count of errors already
 * covered.
 */
#include "diagnostics/reports.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <span>

#include "account/client.hpp"
#include "account_link/texts.hpp"
#include "app/app_state.hpp"
#include "app/telemetry.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "report/mailto.hpp"
#include "report/redactor.hpp"
#include "settings/app_version.hpp"
#include "settings/device_name.hpp"
#include "settings/dirs.hpp"
#include "sync_loop/capture.hpp"
#include "web/advertise.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
namespace report = tolvarine_core::report;
using base::Json;
using command::CmdError;
using command::CmdResult;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;

constexpr std::string_view kNotLocal = "The chosen location is not on this computer.";
// What the network label of a name falls back to when nothing of the name is left: the product's
// own name, which identifies no one and must stay readable in the log.
constexpr std::string_view kLabelFallback = "tolvarine";
// Members the diagnostics snapshot may carry that name the account holder.
constexpr std::string_view kAccountMembers[] = {"accountEmail", "accountPendingEmail",
                                                "account_email", "account_pending_email"};

// Lets one error value be returned from commands of different result types, since `Unexpected`
// converts to each `CmdResult`.
base::Unexpected<CmdError> refuse(CmdError error) {
  return base::Unexpected<CmdError>(std::move(error));
}

std::string account_base(const app::AppWorld& world) {
  return world.account_base.empty() ? settings::default_api_base() : world.account_base;
}

// Object keys in ascending byte order at every depth, as the snapshot's value form has them.
Json sorted_keys(const Json& v) {
  // Arrays keep the order of their items, which may carry meaning; only the objects inside them
  // are sorted.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(sorted_keys(item));
    return out;
  }
  if (!v.is_object()) return v;
  // Views and pointers into `v`, which stays unchanged while they are used, so no subtree is
  // copied just for sorting.
  std::vector<std::pair<std::string_view, const Json*>> items;
  for (const auto& [k, item] : v.items()) items.emplace_back(k, &item);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Members are inserted in sorted order, so {"b": 1, "a": 2} is rebuilt as {"a": 2, "b": 1} even
  // where the JSON type keeps insertion order.
  Json out = Json::object();
  for (const auto& [k, item] : items) out[std::string(k)] = sorted_keys(*item);
  return out;
}

// Cleans the snapshot before the general redaction sees it. A failing source costs the report its
// diagnostics, not the report itself.
Json diagnostics_value(const ReportSources& sources) {
  Json value;
  try {
    if (sources.diagnostics_json) value = sources.diagnostics_json();
  } catch (const std::exception& e) {
    log::log(std::string("warn: report: diagnostics snapshot failed: ") + e.what());
  }
  // Covers an unset source, one that threw and one that returned something else: `value` is then
  // null or no object, and the code below needs an object.
  if (!value.is_object()) return Json::object();
  // Erasing a key that is not there does nothing, so both spellings can be tried on each snapshot.
  for (const std::string_view key : kAccountMembers) value.erase(std::string(key));
  // Replaced here outright because the redactor is given only the names in the settings, the peer
  // book and the host name; a peer seen on the network need not be among them.
  if (const auto peer = value.find("lastLanPeer"); peer != value.end() && peer->is_string()) {
    *peer = report::device_alias(peer->get_ref<const std::string&>());
  }
  return sorted_keys(value);
}

// An unset source and one that throws both give an empty text, so callers need no error path; only
// the exception leaves a line in the log.
std::string text_of(const std::function<std::string()>& source) {
  try {
    return source ? source() : std::string();
  } catch (const std::exception& e) {
    log::log(std::string("warn: report: ") + e.what());
    return {};
  }
}

// The settings' install id, made and saved first when there is none.
void ensure_install_id(settings::SettingsStore& settings,
                       tolvarine_core::base::RandomSource& random) {
  // The usual case once an id exists: no randomness is drawn and nothing is written.
  if (!settings.snapshot()->telemetry_id.empty()) return;
  // Drawn without the settings held; an id another caller stores meanwhile wins.
  auto minted = settings::generate_telemetry_id(random);
  // Without an id the report still goes ahead, with the field empty.
  if (!minted) return;
  // The emptiness is checked again inside the change. If two reports both found no id, the second
  // finds the first one's id here and drops its own, so both go out under the same id.
  const auto adopt = [&](settings::AppConfig& c) {
    if (c.telemetry_id.empty()) c.telemetry_id = *minted;
  };
  auto saved = settings.commit_if_changed([&](settings::AppConfig& c) {
    adopt(c);
    return Result<void>{};
  });
  // The save failed, so the id is applied through `update` instead, for this report to carry it.
  // Running `adopt` a second time is harmless because it leaves an existing id alone.
  if (!saved) {
    log::log(kInstallIdNotSaved);
    settings.update(adopt);
  }
}

// The sentence a failed send shows; `host` names the service.
CmdError send_failure(const Error& error, std::string_view host) {
  // Tells a refusal by the service apart from everything else. `ApiRejected` with the text
  // "rate_limited" gets the daily-limit sentence, other rejections name the host, and the
  // remaining errors are shown as the service being out of reach.
  std::string message;
  if (error.code() == Case::ApiRejected) {
    message = error.text() == "rate_limited"
                  ? std::string(kReportRateLimited)
                  : fmt::format("{} could not accept this report.", host);
  } else {
    message = account_link::unreachable(host);
  }
  // The original error's kind is kept, so the caller can still tell the failures apart when the
  // sentence hides the details.
  return command::cmd_typed("send_report", error.kind(), std::move(message));
}

// Posts the bundle to the service of the settings (no token); the host it went to in `host`.
Result<std::string> post_bundle(const ReportInputs& in, const ReportBundle& bundle,
                                std::string& host) {
  const std::string base = app::telemetry_base(*in.settings.snapshot(), account_base(in.world));
  // Set before anything can fail, because `send_failure` needs the host even when the client could
  // not be opened.
  host = account_link::host_of(base);
  TVR_TRY(const auto client,
          tolvarine_core::account::ApiClient::open(base, in.world.account_transport));
  return client.send_report(bundle.to_json());
}

std::vector<std::string> peer_names(const peers::PeerBook& book) {
  std::vector<std::string> out;
  for (const auto& [id, record] : book.peers) out.push_back(record.name);
  return out;
}

}  // namespace

// The result holds references into `state` and copies nothing, so it must not outlive it.
ReportInputs report_inputs(app::AppState& state) {
  return ReportInputs{state.config, state.world(), *state.peer_book, state.report_sources};
}

// `text` is itself JSON but travels as a string, which keeps the layout the user is to see.
Json ReportPreview::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["bytes"] = bytes;
  j["kind"] = kind;
  return j;
}

std::vector<std::string> report_home_dirs(const settings::AppPaths& paths) {
  std::string home;
  if (paths.home) {
    home = paths.home->string();
  } else {
    // No home among the paths: the password database is asked. The entry's strings point into
    // `buf`, so the folder is copied into `home` before the buffer goes out of scope.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // A return of 0 with `found` still null means there is no entry for this user, hence both
    // checks. In either failure `home` stays empty and the function returns no folder.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  const std::string shown = base::utf8_lossy(home);
  const std::string_view trimmed = base::trim_white_space(shown);
  // Very short homes would match far too much: with "/" as the home, each separator in each path
  // would count as the user's folder. "/root" has 5 bytes and is kept.
  if (trimmed.size() <= 3) return {};
  return {std::string(trimmed)};
}

std::vector<std::string> report_device_names(const settings::AppConfig& config,
                                             const peers::PeerBook& book,
                                             std::string_view host_name) {
  // The shown and the configured name are often the same; duplicates are removed at the end.
  std::vector<std::string> names{settings::effective_device_name(config), config.device_name};
  for (const auto& device : config.trusted_devices) names.push_back(device.name);
  for (auto& name : peer_names(book)) names.push_back(std::move(name));
  names.emplace_back(host_name);
  // What the browser access server announces on the network is the label of a name, not the
  // name: a log line of its advertisement must not give the device away either.
  const std::size_t given = names.size();
  // The loop appends to the vector it reads, so it runs only up to the count taken before, and
  // labels are not turned into labels again. `name` views into `names` and must not be used after
  // the `push_back`, which may move the strings.
  for (std::size_t i = 0; i < given; ++i) {
    const std::string_view name = base::trim_white_space(names[i]);
    if (name.empty()) continue;
    std::string label = tolvarine_core::web::hostname::sanitize(name);
    // "Kitchen PC" adds "kitchen-pc". A name that leaves only the fallback adds nothing, otherwise
    // the product's name would be hidden throughout the log.
    if (label != kLabelFallback) names.push_back(std::move(label));
  }
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::string_view trimmed = base::trim_white_space(name);
    std::size_t chars = 0;
    // Counts code points, not bytes, and stops at the third: "é1" is 3 bytes but 2 characters and
    // is left out. `next_code_point` moves `i` forward. Shorter names would match inside ordinary
    // words.
    for (std::size_t i = 0; i < trimmed.size() && chars < 3; ++chars) {
      base::next_code_point(trimmed, i);
    }
    if (chars >= 3) out.emplace_back(trimmed);
  }
  // `unique` drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::string> validated_report_kind(std::string_view kind) {
  // The match is exact: "Manual" and an empty text are refused.
  if (kind == "manual" || kind == "crash" || kind == "auto") return std::string(kind);
  return tolvarine_core::fail(Error::message(std::string(kUnknownReportKind)));
}

ReportBundle current_bundle(const ReportInputs& in, std::string_view note, std::string_view kind) {
  // Must come before the settings are copied below, or the first report would go out without the
  // id just made.
  ensure_install_id(in.settings, *in.world.random);
  Json diagnostics = diagnostics_value(in.sources);
  // One copy serves both the id and the device names, so a change to the settings meanwhile cannot
  // mix two states in one report.
  const settings::AppConfig config = in.settings.copy();

  // This bundle still holds the user's paths, names and note in clear. Only `redacted` may be
  // returned.
  ReportBundle bundle;
  bundle.install_id = config.telemetry_id;
  bundle.app = "desktop";
  bundle.version = settings::kAppVersion;
  bundle.platform = "linux";
  bundle.os = text_of(in.sources.os_version);
  bundle.kind = kind;
  bundle.note = note;
  // Only the end of the log is taken, bounded by `kLogTailBytes`, which also limits the size of
  // the report.
  bundle.log = settings::read_log_tail(in.world.paths, report::kLogTailBytes);
  bundle.diagnostics = std::move(diagnostics);

  const auto homes = report_home_dirs(in.world.paths);
  const auto names = report_device_names(config, in.peer_book.snapshot(), settings::host_name());
  ReportBundle redacted = report::Redactor(homes, names).bundle(bundle);
  // Runs after the redaction on purpose: home paths already shortened to "~" stay, and what still
  // looks like the user's folder is removed. A home written in capitals, for instance, is not
  // turned into "~", so that member is dropped here.
  report::drop_unredacted_paths(redacted.diagnostics, report_home_dirs(in.world.paths));
  return redacted;
}

std::string support_mailto(std::string_view address, std::string_view report_text) {
  const std::string subject = "Tolvarine support - v" + std::string(settings::kAppVersion);
  const std::string body = std::string(kSupportBodyIntro) + std::string(report_text);
  // Subject and body are encoded one by one before joining. Encoding the whole link would also
  // escape the "?" and "&" that separate its parts, and a bare "&" in the report would end the
  // body early.
  return "mailto:" + std::string(address) + "?subject=" + report::mailto_encode(subject) +
         "&body=" + report::mailto_encode(body);
}

CmdResult<ReportPreview> report_preview(const ReportInputs& in, std::string_view note,
                                        std::string_view kind) {
  // Checked before the bundle is built, so a wrong kind neither reads the log nor mints an install
  // id.
  auto valid = validated_report_kind(kind);
  if (!valid) return refuse(command::cmd_msg("report_preview", std::string(kUnknownReportKind)));
  const ReportBundle bundle = current_bundle(in, note, *valid);
  auto text = report::pretty_json(bundle);
  if (!text) return refuse(command::cmd_error("report_preview", text.error()));
  // The user sees the indented form, but the size told is that of the compact one. It is 0 if the
  // compact form cannot be made.
  const auto compact = report::compact_json(bundle);
  return ReportPreview{std::move(*text), compact ? compact->size() : 0, std::move(*valid)};
}

CmdResult<std::string> send_report(const ReportInputs& in, std::string_view note,
                                   std::string_view kind) {
  auto valid = validated_report_kind(kind);
  if (!valid) return refuse(command::cmd_msg("send_report", std::string(kUnknownReportKind)));
  const ReportBundle bundle = current_bundle(in, note, *valid);
  std::string host;
  auto id = post_bundle(in, bundle, host);
  // `host` was filled in by `post_bundle`, also when the send failed.
  if (!id) return refuse(send_failure(id.error(), host));
  log::log(fmt::format("report sent: {} ({})", *id, *valid));
  // Moved out last, since the log line above still reads the id.
  return std::move(*id);
}

CmdResult<void> copy_diagnostics(const ReportInputs& in, keys::KeysService& keys,
                                 sync_loop::Shared& shared) {
  constexpr std::string_view kContext = "copy_diagnostics";
  const ReportBundle bundle = current_bundle(in, "", "manual");
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
  // handler would throw.
  const std::string text = bundle.diagnostics.dump(2, ' ', false, Json::error_handler_t::replace);
  keys::TextClipboard& clipboard = keys.text_clipboard();
  // Opened before the suppression is set up, so a missing clipboard leaves nothing to undo.
  if (auto opened = clipboard.open(); !opened) {
    return refuse(command::cmd_msg(
        kContext, "could not open the system clipboard: " + opened.error().user_message()));
  }
  // Told before the text is on the clipboard: a capture pass in between would take it as a clip.
  sync_loop::suppress_local_copy(
      shared, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (auto set = clipboard.set_text(text); !set) {
    // Each way out after a successful `open` has to release the clipboard.
    clipboard.release();
    shared.suppressed_copy.set(std::nullopt);  // nothing of ours to pass over after all
    return refuse(command::cmd_msg(
        kContext, "could not write to the system clipboard: " + set.error().user_message()));
  }
  clipboard.release();
  return {};
}

CmdResult<bool> save_support_report(const ReportSources& sources, command::AppHandle& app) {
  constexpr std::string_view kContext = "save_support_report";
  const std::string text = text_of(sources.anonymous_report);
  command::SaveRequest request;
  request.suggested_name = kSupportReportFile;
  auto chosen = app.save_file(request);
  // Two levels: the outer result fails when the dialog itself fails, while an empty optional
  // inside means the user chose nothing. The latter returns false and is no error.
  if (!chosen) return refuse(command::cmd_error(kContext, chosen.error()));
  if (!*chosen) return false;
  if (!(*chosen)->local()) {
    return refuse(command::cmd_typed(kContext, ErrorKind::Validation, std::string(kNotLocal)));
  }
  // A document of the user's: readable as their other files are.
  if (auto written = base::write_file_atomic((*chosen)->path, text, 0644); !written) {
    return refuse(command::cmd_error(kContext, written.error()));
  }
  return true;
}

CmdResult<void> email_support(const ReportSources& sources, command::AppHandle& app) {
  // If the anonymous report cannot be made, its text is empty and the draft still opens with the
  // introduction.
  const std::string link =
      support_mailto(settings::default_support_address(), text_of(sources.anonymous_report));
  if (auto opened = app.open_url(link); !opened) {
    return refuse(command::cmd_error("email_support", opened.error()));
  }
  return {};
}

void auto_report_if_due(app::AppState& state) {
  // Read once and used for both the check and the stamp, so the hour counts from the start of the
  // attempt, not from the end of a slow send.
  const std::uint64_t now = state.clock().now_ms();
  const auto settings_now = state.config.snapshot();
  if (!settings_now->auto_send_reports) return;
  const std::uint64_t last = settings_now->last_auto_report_ms;

  // Strictly newer than the stamp: once a report has gone out, the same crash is not reported
  // again.
  const bool crash_pending = state.shared->last_crash.with(
      [&](const std::optional<CrashInfo>& crash) { return crash && crash->at_ms > last; });
  const auto errors = state.recent_errors.entries();
  // Either sign is enough: more errors than the last attempt covered, or a newest error later than
  // the stamp. With one error already covered, one from 3 hours ago and a stamp 2 hours old give
  // nothing, while one from a moment ago counts. Without a stamp only the number decides.
  const bool errors_pending = errors.size() > state.auto_report_covered.load() ||
                              (last != 0 && !errors.empty() && errors.back().at_ms > last);

  const settings::AppConfig config = state.config.copy();
  // A stamp ahead of the clock would make the unsigned difference wrap to a huge value and look
  // long overdue. It counts as 0 ms, so nothing is sent until the clock has passed the stamp by an
  // hour.
  const std::uint64_t since =
      now < config.last_auto_report_ms ? 0 : now - config.last_auto_report_ms;
  // Exactly 3,600,000 ms is enough; one less is not.
  if (!(crash_pending || errors_pending) || !config.auto_send_reports || since < kAutoReportGapMs) {
    return;
  }

  // A crash takes precedence when errors wait as well; the report covers both.
  const std::string kind = crash_pending ? "crash" : "auto";
  const ReportInputs in = report_inputs(state);
  const ReportBundle bundle = current_bundle(in, "", kind);
  std::string host;
  if (auto id = post_bundle(in, bundle, host)) {
    log::log(fmt::format("automatic report sent: {} ({})", *id, kind));
  } else {
    log::log(fmt::format("warn: automatic report failed ({})", kind));
  }

  // Failed or not: a service that refuses is asked again only an hour later.
  state.auto_report_covered.store(errors.size());
  const auto stamp = [now](settings::AppConfig& c) { c.last_auto_report_ms = now; };
  auto saved = state.config.commit([&](settings::AppConfig& c) {
    stamp(c);
    return Result<void>{};
  });
  // Applied through `update` even though saving failed; otherwise the next check, a minute later,
  // would find the old stamp and send again.
  if (!saved) {
    log::log(kAutoStampNotSaved);
    state.config.update(stamp);
  }
}

}  // namespace tolvarine_desktop::diagnostics
