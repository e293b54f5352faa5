/*
 * Decides whether a path named by a page may be opened or revealed, and does so if it may. Both
 * commands run through show_received, which gathers the allowed places, checks the text against
 * them and hands the canonical path to the app. The places are collected anew for each call, so a
 * changed folder or history counts at once. Links are resolved on both sides before folders are
 * compared.
 */
#include "transfers/received_paths.hpp"

#include <sys/stat.h>

#include <system_error>

#include "settings/app_config.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Unexpected;

// canonical follows links, removes "." and ".." and needs the path to exist. With the error code
// it reports failure instead of throwing, so a missing file becomes none.
std::optional<fs::path> resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

// `show` is the one step in which opening and revealing differ, and it runs only on a checked
// path. The reason for a refusal is dropped, while a failure of `show` itself is passed on under
// `context`.
template <class Show>
command::CmdResult<void> show_received(settings::SettingsStore& settings,
                                       const settings::AppPaths& paths, sync_loop::Shared& shared,
                                       const std::string& path, std::string_view context,
                                       Show show) {
  const auto checked = validate_received_path(received_places(settings, paths, shared), path);
  if (!checked) return Unexpected(command::cmd_text(std::string(kFileGone)));
  if (auto shown = show(*checked); !shown) {
    return Unexpected(command::cmd_error(context, shown.error()));
  }
  return {};
}

}  // namespace

// The saved paths are copied out while the history is locked, so the caller can check them after
// the lock is released. Entries without a saved path are skipped.
ReceivedPlaces received_places(const settings::SettingsStore& settings,
                               const settings::AppPaths& paths, const sync_loop::Shared& shared) {
  ReceivedPlaces out;
  out.folder = settings::effective_save_dir(paths, *settings.snapshot());
  shared.history.with([&](const std::deque<sync_loop::HistoryEntry>& entries) {
    for (const sync_loop::HistoryEntry& e : entries) {
      if (e.saved_path) out.saved_paths.push_back(*e.saved_path);
    }
  });
  return out;
}

// Cheap tests on the text come first, then the file system. A NUL is refused because lstat reads a
// C string: "/a", NUL, "x" would be examined as "/a".
std::optional<fs::path> validate_received_path(const ReceivedPlaces& places,
                                               std::string_view text) {
  // The pages only ever hold absolute paths we gave them; a relative one would be read
  // against wherever this process happens to run.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path given{std::string(text)};
  if (!given.is_absolute()) return std::nullopt;
  // A received file is never a link: a link named as one is somebody else's, wherever it
  // leads.
  struct stat st {};
  // lstat looks at the last name itself, where stat would follow it. Links in the folders above it
  // get past this line and are judged by where the canonical path ends up.
  if (::lstat(given.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  const auto resolved = resolved_path(given);
  if (!resolved) return std::nullopt;
  const fs::path parent = resolved->parent_path();
  if (places.folder) {
    // Comparing the direct parent keeps subfolders out: for "sub/deep.txt" the parent is "sub",
    // not the folder. A receive folder that cannot be resolved is no error; the saved paths are
    // still tried.
    if (const auto folder = resolved_path(*places.folder); folder && parent == *folder) {
      return resolved;
    }
  }
  // Only the first entry saved under exactly this text is looked at.
  for (const std::string& saved : places.saved_paths) {
    if (saved != text) continue;
    // The file must really lie in the folder its text names. For a text ending in "/x/sub/.." the
    // named parent is "/x/sub", but the resolved path is "/x" with parent "/", so it is refused.
    const auto given_parent = resolved_path(given.parent_path());
    if (given_parent && *given_parent == parent) return resolved;
    break;
  }
  return std::nullopt;
}

command::CmdResult<void> open_received_path(settings::SettingsStore& settings,
                                            const settings::AppPaths& paths,
                                            sync_loop::Shared& shared, command::AppHandle& app,
                                            const std::string& path) {
  return show_received(settings, paths, shared, path, "open_received_path",
                       [&](const fs::path& p) { return app.open_path(p); });
}

command::CmdResult<void> reveal_received_path(settings::SettingsStore& settings,
                                              const settings::AppPaths& paths,
                                              sync_loop::Shared& shared, command::AppHandle& app,
                                              const std::string& path) {
  return show_received(settings, paths, shared, path, "reveal_received_path",
                       [&](const fs::path& p) { return app.reveal_path(p); });
}

}  // namespace tolvarine_desktop::transfers
