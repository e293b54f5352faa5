/*
 * Decides where a sync root lies and whether a location may serve as one, using path comparison
 * and a few file checks. Paths are split into components and tested as prefixes, as written and
 * again with links resolved; the private-data check builds on that overlap test. The
 * managed-folder test compares as written only, and the readiness check asks it first, so the
 * app's own folder is not reported as an unready shared one. Nothing is kept between calls.
 */
#include "sync_control/storage_rules.hpp"

#include <system_error>

#include "keys/medium.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;

// A path as a list of its meaningful components: "." and trailing separators say nothing.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  // Whole components are compared, so "/a/data" is a prefix of "/a/data/logs" but not of
  // "/a/database".
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool overlap_as_written(const fs::path& a, const fs::path& b) {
  const auto ca = components(a.lexically_normal());
  const auto cb = components(b.lexically_normal());
  return is_prefix(ca, cb) || is_prefix(cb, ca);
}

// Resolves what exists and keeps the rest as written, so a root not made yet still compares.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : out;
}

}  // namespace

fs::path sync_root_for_new_setup(const fs::path& chosen) {
  std::error_code ec;
  // The status is taken without following links, so even a dangling link called vault.json makes
  // the chosen folder itself the root.
  const auto st = fs::symlink_status(chosen / "vault.json", ec);
  if (!ec && fs::exists(st)) return chosen;
  return chosen / "Tolvarine";
}

bool is_app_managed_lan_storage(const settings::AppPaths& paths,
                                const settings::AppConfig& config) {
  if (config.sync_mode != settings::SyncMethod::LanOnly) return false;
  // The managed folder's path, without creating it the way `lan_only_root` does.
  const auto data = settings::data_dir(paths);
  // Without a data directory there is no path to compare, so only a config with no root counts as
  // managed.
  if (!data) return !config.sync_root.has_value();
  if (!config.sync_root) return false;
  return components(*config.sync_root) == components(*data / "localsync");
}

std::optional<std::string> shared_folder_attention(const settings::AppPaths& paths,
                                                   const settings::AppConfig& config) {
  if (is_app_managed_lan_storage(paths, config)) return std::nullopt;
  if (settings::effective_sync_method(config) == settings::SyncMethod::Webdav) return std::nullopt;
  if (!config.sync_root) return std::nullopt;
  std::error_code ec;
  const fs::path vault = *config.sync_root / "vault.json";
  if (fs::is_regular_file(vault, ec) && !ec) {
    const auto size = fs::file_size(vault, ec);
    // An error from either file call falls through to the not-ready sentence.
    if (!ec && size > 0) return std::nullopt;
  }
  return std::string(kNotReady);
}

bool paths_overlap(const fs::path& a, const fs::path& b) {
  // The second comparison catches a link into the other folder, whose written path shares no
  // prefix with it.
  return overlap_as_written(a, b) || overlap_as_written(resolved(a), resolved(b));
}

std::optional<std::string> private_data_conflict(const settings::AppPaths& paths,
                                                 const fs::path& root) {
  const auto data = settings::data_dir(paths);
  if (!data) return std::string(kNoLocalDataDir);
  if (paths_overlap(root, *data)) return std::string(kReservedLocation);
  return std::nullopt;
}

}  // namespace tolvarine_desktop::sync_control
