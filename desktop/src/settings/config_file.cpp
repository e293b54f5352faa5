// "config.json" is the record's JSON (layout in app_config.cpp), indented by two spaces, with no
// line break after the closing brace. It is replaced through a hidden, uniquely named sibling
// (".config.json.tmp-XXXXXX", created 0600) that is fsynced and renamed over it.
#include "settings/config_file.hpp"

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/files.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::Case;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// One writer at a time in this process: the carry-over read and the write that follows must
// not interleave with another save, or a field another routine just stored could be lost.
std::mutex g_write_mutex;

Unexpected<SettingsError> failure(Error cause, std::string context = {}) {
  return Unexpected(SettingsError{std::move(context), std::move(cause)});
}

Unexpected<SettingsError> io_failure(const std::error_code& ec, const std::string& what) {
  return failure(Error::io_errno(ec.value(), what));
}

SettingsResult<std::filesystem::path> config_path() {
  auto dir = app_dir();
  if (!dir) return failure(dir.error());
  return *dir / kConfigFileName;
}

SettingsResult<void> write_locked(const std::filesystem::path& path, const AppConfig& config) {
  auto text = to_text(config);
  if (!text) return failure(Error::json(text.error()));
  if (auto w = tolvarine_core::base::write_file_atomic(path, *text); !w) {
    return io_failure(w.error(), "write " + path.string());
  }
  // Created 0600 already; this also narrows a file another program loosened.
  tolvarine_core::base::harden_file(path);
  return {};
}

// The file's JSON, read leniently, for the carry-over; nothing on any failure.
std::optional<Json> file_json(const std::filesystem::path& path) {
  auto bytes = tolvarine_core::base::read_file_bounded(path, kMaxConfigBytes);
  if (!bytes) return std::nullopt;
  Json j = Json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

SettingsResult<void> save_locked(const std::filesystem::path& path, const AppConfig& config) {
  std::optional<std::uint64_t> created_at;
  std::optional<SelfHealRecord> notice;
  if (config.device_identity_created_at == 0 || !config.pending_selfheal) {
    if (const auto j = file_json(path)) {
      if (config.device_identity_created_at == 0) {
        const auto it = j->find("device_identity_created_at");
        if (it != j->end() && it->is_number_unsigned() && it->get<std::uint64_t>() != 0) {
          created_at = it->get<std::uint64_t>();
        }
      }
      if (!config.pending_selfheal) {
        const auto it = j->find("pending_selfheal");
        if (it != j->end() && !it->is_null()) {
          if (auto r = selfheal_from_json(*it)) notice = std::move(*r);
        }
      }
    }
  }
  if (!created_at && !notice) return write_locked(path, config);
  AppConfig copy = config;
  if (created_at) copy.device_identity_created_at = *created_at;
  if (notice) copy.pending_selfheal = std::move(notice);
  return write_locked(path, copy);
}

}  // namespace

SettingsResult<void> write_config(const std::filesystem::path& path, const AppConfig& config) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return write_locked(path, config);
}

SettingsResult<void> save(const AppConfig& config) {
  auto path = config_path();
  if (!path) return Unexpected(path.error());
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return save_locked(*path, config);
}

SettingsResult<AppConfig> load_or_create() {
  auto path = config_path();
  if (!path) return Unexpected(path.error());
  auto bytes = tolvarine_core::base::read_file_bounded(*path, kMaxConfigBytes);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      return io_failure(bytes.error(), "read " + path->string());
    }
    auto fresh = AppConfig::fresh();
    if (!fresh) return Unexpected(fresh.error());
    if (auto s = save(*fresh); !s) return Unexpected(s.error());
    return fresh;
  }
  auto parsed = parse_app_config(*bytes);
  if (!parsed) return failure(Error::json(parsed.error()));
  AppConfig config = std::move(*parsed);
  bool changed = false;
  if (config.update_frequency == "startup") {
    config.update_frequency = "hourly";
    changed = true;
  }
  if (config.telemetry_id.empty()) {
    auto id = generate_telemetry_id();
    if (!id) return failure(id.error(), "generate telemetry id");
    config.telemetry_id = std::move(*id);
    changed = true;
  }
  if (changed) {
    if (auto s = save(config); !s) return Unexpected(s.error());
  }
  return config;
}

SettingsResult<void> clear_pending_selfheal() {
  auto path = config_path();
  if (!path) return Unexpected(path.error());
  auto config = load_or_create();
  if (!config) return Unexpected(config.error());
  if (!config->pending_selfheal) return {};
  config->pending_selfheal.reset();
  return write_config(*path, *config);
}

std::string load_failure_line(const SettingsError& error) {
  return "error: load config: " + error.message();
}

}  // namespace tolvarine_desktop::settings
