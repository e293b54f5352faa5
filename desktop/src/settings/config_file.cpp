// "config.json" is the record's JSON (layout in app_config.cpp), indented by two spaces, with no
// line break after the closing brace. It is replaced through a hidden, uniquely named sibling
// (".config.json.tmp-XXXXXX", created 0600) that is fsynced and renamed over it.
#include "settings/config_file.hpp"

#include <mutex>
#include <optional>

#include "settings/dirs.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::fail;
using tolvarine_core::with_context;
using tolvarine_core::base::Json;
using tolvarine_core::error::IoKind;

// One writer at a time in this process: the carry-over read and the write that follows must
// not interleave with another save, or a field another routine just stored could be lost.
std::mutex g_write_mutex;

// The user's own directory: a config.json linked elsewhere on purpose is honoured; a FIFO or a
// device in its place is still refused without waiting.
constexpr auto kConfigLinks = tolvarine_core::base::Links::Follow;

// The file's path goes into the system's text ("io error: read <path>: <reason>"), as the
// start-up line shows it.
Error io_at(const Error& e, const std::string& what) {
  if (e.code() != tolvarine_core::Case::Io) return e.with_context(what);
  const auto& io = e.io_error();
  if (io.raw_os_error == 0) {
    return Error::io(tolvarine_core::error::IoError{io.kind, 0, what + ": " + io.text});
  }
  return Error::io_errno(io.raw_os_error, what);
}

Result<std::filesystem::path> config_path() {
  TVR_TRY(std::filesystem::path dir, app_dir());
  return dir / kConfigFileName;
}

Result<void> write_locked(const std::filesystem::path& path, const AppConfig& config,
                          WriteFaults faults) {
  TVR_TRY(std::string text, to_text(config));
  if (auto w = tolvarine_core::base::write_file_atomic(path, text, 0600, faults); !w) {
    return fail(io_at(w.error(), "write " + path.string()));
  }
  // Created 0600 already; this also narrows a file another program loosened.
  tolvarine_core::base::harden_file(path);
  return {};
}

// The file's JSON, read leniently, for the carry-over; nothing on any failure.
std::optional<Json> file_json(const std::filesystem::path& path) {
  auto bytes = tolvarine_core::base::read_file_bounded(path, kMaxConfigBytes, kConfigLinks);
  if (!bytes) return std::nullopt;
  Json j = Json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Result<void> save_locked(const std::filesystem::path& path, const AppConfig& config,
                         WriteFaults faults) {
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
  if (!created_at && !notice) return write_locked(path, config, faults);
  AppConfig copy = config;
  if (created_at) copy.device_identity_created_at = *created_at;
  if (notice) copy.pending_selfheal = std::move(notice);
  return write_locked(path, copy, faults);
}

}  // namespace

Result<void> write_config(const std::filesystem::path& path, const AppConfig& config,
                          WriteFaults faults) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return write_locked(path, config, faults);
}

Result<void> save(const AppConfig& config, WriteFaults faults) {
  TVR_TRY(std::filesystem::path path, config_path());
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return save_locked(path, config, faults);
}

namespace {

// `load_or_create` with the writer lock already held by the caller.
Result<AppConfig> load_or_create_locked(const std::filesystem::path& path, RandomSource& random,
                                        WriteFaults faults) {
  auto bytes = tolvarine_core::base::read_file_bounded(path, kMaxConfigBytes, kConfigLinks);
  if (!bytes) {
    if (!bytes.error().is_io(IoKind::NotFound)) {
      return fail(io_at(bytes.error(), "read " + path.string()));
    }
    TVR_TRY(AppConfig fresh, AppConfig::fresh(random));
    TVR_TRY_VOID(save_locked(path, fresh, faults));
    return fresh;
  }
  TVR_TRY(AppConfig config, parse_app_config(*bytes));
  bool changed = false;
  if (config.update_frequency == "startup") {
    config.update_frequency = "hourly";
    changed = true;
  }
  if (config.telemetry_id.empty()) {
    TVR_TRY(config.telemetry_id,
            with_context(generate_telemetry_id(random), "generate telemetry id"));
    changed = true;
  }
  if (changed) TVR_TRY_VOID(save_locked(path, config, faults));
  return config;
}

}  // namespace

Result<AppConfig> load_or_create(RandomSource& random, WriteFaults faults) {
  TVR_TRY(std::filesystem::path path, config_path());
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return load_or_create_locked(path, random, faults);
}

Result<void> clear_pending_selfheal(RandomSource& random, WriteFaults faults) {
  TVR_TRY(std::filesystem::path path, config_path());
  // One hold from the read to the write: a save landing in between would be undone.
  std::lock_guard<std::mutex> lock(g_write_mutex);
  TVR_TRY(AppConfig config, load_or_create_locked(path, random, faults));
  if (!config.pending_selfheal) return {};
  config.pending_selfheal.reset();
  return write_locked(path, config, faults);
}

std::string load_failure_line(const Error& error) {
  return "error: load config: " + error.user_message();
}

}  // namespace tolvarine_desktop::settings
