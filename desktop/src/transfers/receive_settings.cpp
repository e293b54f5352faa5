/*
 * Turns the arguments of the settings commands into changes of the stored config. Where a setter
 * checks its input, it does so in full before committing, so a refused argument leaves the config
 * as it was. The saves all go through the local `commit`, which runs the change on the config
 * inside the store's own commit and labels a failure with the command's name. Reading the privacy
 * settings needs only a snapshot.
 */
#include "transfers/receive_settings.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// One change saved; the command's name is the context of a failed save.
template <class F>
CmdResult<void> commit(settings::SettingsStore& store, std::string_view context, F&& change) {
  // The change itself cannot refuse: it returns nothing, and this wrapper reports success for it.
  // Checks therefore belong before the call, and an error here comes from the store.
  auto saved = store.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    change(c);
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error(context, saved.error()));
  return {};
}

// The value whose name is exactly `text`.
template <class E, std::size_t N>
std::optional<E> named(std::string_view text, const E (&values)[N]) {
  for (const E value : values) {
    if (settings::name_of(value) == text) return value;
  }
  return std::nullopt;
}

// These two arrays are the whole set of names a caller may set. A value added to either
// enumeration is refused until it is listed here, even though `filesend_get_privacy` would already
// report it.
constexpr settings::PrivacyMode kPrivacyModes[] = {
    settings::PrivacyMode::PreferDirect, settings::PrivacyMode::DirectTrusted,
    settings::PrivacyMode::AskFirst, settings::PrivacyMode::RelayDefault};
constexpr settings::ContactOverride kOverrides[] = {settings::ContactOverride::Inherit,
                                                    settings::ContactOverride::ForceRelay,
                                                    settings::ContactOverride::AllowDirect};

}  // namespace

CmdResult<std::optional<std::string>> set_save_dir(settings::SettingsStore& settings,
                                                   command::AppHandle& app) {
  // There are three outcomes to tell apart: an error from the chooser, success without a folder
  // when the user cancelled, and a chosen folder.
  auto chosen = app.pick_folder();
  if (!chosen) return Unexpected(command::cmd_error("set_save_dir", chosen.error()));
  // Cancelling is no error and commits nothing, so the folder saved earlier stays in force.
  if (!*chosen) return std::optional<std::string>();
  // The setting holds a file system path, so a folder that is not local is refused before anything
  // is saved.
  if (!(*chosen)->local()) {
    return Unexpected(command::cmd_msg("set_save_dir", "the chosen folder is not a local folder"));
  }
  const std::filesystem::path folder = (*chosen)->path;
  TVR_TRY_VOID(
      commit(settings, "set_save_dir", [&](settings::AppConfig& c) { c.save_dir = folder; }));
  log::log("download folder selected");
  // The config keeps the path itself. Only the returned text is made valid UTF-8, so for a folder
  // name in other bytes it can differ from what was saved and should serve for display.
  return std::optional<std::string>(tolvarine_core::base::utf8_lossy(folder.string()));
}

CmdResult<void> set_download_dir(settings::SettingsStore& settings,
                                 std::optional<std::string> path) {
  // Only a missing path clears the setting. An empty string is still a value and is stored as an
  // empty path.
  return commit(settings, "set_download_dir", [&](settings::AppConfig& c) {
    c.save_dir = path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
  });
}

CmdResult<void> set_auto_save_received(settings::SettingsStore& settings, bool enabled) {
  TVR_TRY_VOID(commit(settings, "set_auto_save_received",
                      [&](settings::AppConfig& c) { c.auto_save_received = enabled; }));
  log::log(fmt::format("auto_save_received = {}", enabled));
  return {};
}

CmdResult<void> set_receiving_mode(settings::SettingsStore& settings, const Json& mode) {
  // Parsed before the commit, so an unknown mode is answered with the parser's message and never
  // reaches the config.
  auto parsed = settings::receiving_mode_from_json(mode);
  if (!parsed) {
    return Unexpected(
        command::cmd_msg("set_receiving_mode",
                         fmt::format("invalid args `mode` for command `set_receiving_mode`: {}",
                                     parsed.error().bare_message())));
  }
  return commit(settings, "set_receiving_mode",
                [&](settings::AppConfig& c) { c.receiving_mode = *parsed; });
}

Json filesend_get_privacy(settings::SettingsStore& settings) {
  // Mode and overrides are read from one snapshot, so the answer cannot mix the state before a
  // save with the state after it.
  const auto config = settings.snapshot();
  Json per_contact = Json::object();
  for (const auto& [email, choice] : config->per_contact_direct) {
    per_contact[email] = std::string(settings::name_of(choice));
  }
  Json view = Json::object();
  view["mode"] = std::string(settings::name_of(config->privacy_mode));
  view["perContact"] = std::move(per_contact);
  return view;
}

// The map replaces the saved one instead of being merged into it: a contact left out loses its
// override, and an empty object removes them all.
CmdResult<void> filesend_set_privacy(settings::SettingsStore& settings, const std::string& mode,
                                     const Json& per_contact) {
  const auto privacy = named(mode, kPrivacyModes);
  if (!privacy) return Unexpected(command::cmd_msg("filesend_set_privacy", "bad mode"));
  if (!per_contact.is_object()) {
    return Unexpected(command::cmd_msg(
        "filesend_set_privacy",
        "invalid args `perContact` for command `filesend_set_privacy`: expected an object"));
  }
  // Collected aside first, so that one bad entry refuses the whole call. With a valid override for
  // one address and the number 5 for the next, neither is saved.
  std::map<std::string, settings::ContactOverride> overrides;
  for (const auto& [email, value] : per_contact.items()) {
    // The type is tested first because `get` throws for a value that is not a string; such a value
    // ends as "bad override" like an unknown name.
    const auto choice = value.is_string() ? named(value.get<std::string>(), kOverrides)
                                          : std::optional<settings::ContactOverride>();
    if (!choice) return Unexpected(command::cmd_msg("filesend_set_privacy", "bad override"));
    overrides.insert_or_assign(email, *choice);
  }
  // Both settings go into one commit, so they are saved together or not at all. The move empties
  // `overrides`, which makes this change fit for a single run.
  return commit(settings, "filesend_set_privacy", [&](settings::AppConfig& c) {
    c.privacy_mode = *privacy;
    c.per_contact_direct = std::move(overrides);
  });
}

}  // namespace tolvarine_desktop::transfers
