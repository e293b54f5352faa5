#include "shell/crash_marker.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "settings/dirs.hpp"
#include "sync_control/status.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;

constexpr std::size_t kMaxMarkerBytes = 16 * 1024;

std::string cut(std::string_view text, std::size_t chars) {
  const std::string lossy = base::utf8_lossy(text);
  return lossy.substr(0, base::code_point_prefix(lossy, chars));
}

}  // namespace

std::optional<std::filesystem::path> default_crash_marker_path(const settings::AppPaths& paths) {
  auto dir = settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / kCrashMarkerName;
}

void write_crash_marker(const std::filesystem::path& path, const CrashMarker& marker) {
  base::Json j = base::Json::object();
  j["version"] = cut(marker.version, 64);
  j["thread"] = cut(marker.thread, 80);
  j["what"] = cut(marker.what, kCrashWhatCap);
  j["at_ms"] = marker.at_ms;
  auto text = base::dump_json(j);
  if (!text) {
    log::log("error: write crash marker: " + text.error().user_message());
    return;
  }
  if (auto dir = base::harden_dir(path.parent_path()); !dir) {
    log::log("error: write crash marker: " + dir.error().user_message());
    return;
  }
  if (auto written = base::write_file_atomic(path, *text); !written) {
    log::log("error: write crash marker: " + written.error().user_message());
  }
}

std::optional<CrashMarker> read_crash_marker(const std::filesystem::path& path) {
  auto bytes = base::read_file_bounded(path, kMaxMarkerBytes);
  if (!bytes) {
    if (!bytes.error().is_io(tolvarine_core::error::IoKind::NotFound)) {
      log::log("warn: read crash marker: " + bytes.error().user_message());
    }
    return std::nullopt;
  }
  auto json = base::parse_strict(*bytes);
  if (!json) return std::nullopt;
  auto reader = base::ObjectReader::of(*json);
  if (!reader) return std::nullopt;
  auto version = reader->string("version");
  auto thread = reader->string("thread");
  auto what = reader->string("what");
  auto at = reader->u64("at_ms");
  if (!version || !thread || !what || !at) return std::nullopt;
  return CrashMarker{std::move(*version), std::move(*thread), std::move(*what), *at};
}

std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& path) {
  auto marker = read_crash_marker(path);
  std::error_code removed;
  if (!std::filesystem::remove(path, removed) && removed) {
    log::log("warn: remove crash marker: " + removed.message());
  }
  return marker;
}

tolvarine_core::base::PanicHook crash_hook(std::optional<std::filesystem::path> marker_path,
                                           const std::atomic<bool>& shutting_down,
                                           diagnostics::RecentErrors& recent,
                                           const tolvarine_core::base::Clock& clock) {
  return [marker_path = std::move(marker_path), &shutting_down, &recent, &clock](
             std::string_view name, std::string_view what) {
    const std::string text = "thread " + std::string(name) + " panicked" +
                             (what.empty() ? std::string() : ": " + std::string(what));
    if (shutting_down.load()) {
      recent.record_error("panic", text);
      return;
    }
    if (!marker_path) return;
    write_crash_marker(*marker_path,
                       CrashMarker{std::string(sync_control::kAppVersion), std::string(name),
                                   std::string(what), clock.now_ms()});
  };
}

}  // namespace tolvarine_desktop::shell
