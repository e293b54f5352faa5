// "config.json" is the record's JSON (layout in app_config.cpp), indented by two spaces, with no
// line break after the closing brace. It is replaced through a hidden, uniquely named sibling
// (".config.json.tmp-XXXXXX", created 0600) that is fsynced and renamed over it.
#include "settings/config_file.hpp"

#include "settings/dirs.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::fail;
using tolvarine_core::with_context;
using tolvarine_core::error::IoKind;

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

Result<void> write_at(const std::filesystem::path& path, const AppConfig& config,
                      WriteFaults faults) {
  TVR_TRY(std::string text, to_text(config));
  if (auto w = tolvarine_core::base::write_file_atomic(path, text, 0600, faults); !w) {
    return fail(io_at(w.error(), "write " + path.string()));
  }
  // Created 0600 already; this also narrows a file another program loosened.
  tolvarine_core::base::harden_file(path);
  return {};
}

}  // namespace

Result<std::filesystem::path> config_file_path(const AppPaths& paths) {
  TVR_TRY(std::filesystem::path dir, app_dir(paths));
  return dir / kConfigFileName;
}

Result<void> write_config(const std::filesystem::path& path, const AppConfig& config,
                          WriteFaults faults) {
  return write_at(path, config, faults);
}

Result<void> save(const AppPaths& paths, const AppConfig& config, WriteFaults faults) {
  TVR_TRY(std::filesystem::path path, config_file_path(paths));
  return write_at(path, config, faults);
}

Result<AppConfig> load_or_create(const AppPaths& paths, RandomSource& random, WriteFaults faults) {
  TVR_TRY(std::filesystem::path path, config_file_path(paths));
  auto bytes = tolvarine_core::base::read_file_bounded(path, kMaxConfigBytes, kConfigLinks);
  if (!bytes) {
    if (!bytes.error().is_io(IoKind::NotFound)) {
      return fail(io_at(bytes.error(), "read " + path.string()));
    }
    TVR_TRY(AppConfig fresh, AppConfig::fresh(random));
    TVR_TRY_VOID(write_at(path, fresh, faults));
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
  if (changed) TVR_TRY_VOID(write_at(path, config, faults));
  return config;
}

std::string load_failure_line(const Error& error) {
  return "error: load config: " + error.user_message();
}

}  // namespace tolvarine_desktop::settings
