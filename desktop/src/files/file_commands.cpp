/*
 * Moves files between the clipboard history, the disk and the sync loop. For a received file, the
 * history id leads to an entry name, the name to the decrypted payload, and the payload to a file
 * on disk, after which the entry is marked as saved. For a sent file, the path is checked against
 * the size limit, read into memory and handed to the running loop. Refusals are returned as
 * command errors, while a cancelled dialog counts as success with nothing done.
 */
#include "files/file_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "clip_sync/loop_commands.hpp"
#include "files/received_files.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/format.hpp"
#include "history/history_store.hpp"
#include "materialize/safe_names.hpp"
#include "settings/dirs.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::files {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
using command::CmdError;
using command::CmdResult;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::base::SecretBytes;
using tolvarine_core::base::Unexpected;

constexpr std::uint64_t kMiB = 1'048'576;

// Gives one error value that fits a CmdResult of any type, so each early return looks the same.
Unexpected<CmdError> refuse(CmdError error) {
  return Unexpected<CmdError>(std::move(error));
}

// The name is copied out while the history is held, so the caller can load the payload without
// keeping the loop waiting.
std::optional<std::string> entry_name(sync_loop::Shared& shared, std::uint64_t id) {
  return shared.history.with(
      [&](const std::deque<sync_loop::HistoryEntry>& list) -> std::optional<std::string> {
        for (const auto& e : list) {
          if (e.id == id) return e.name;
        }
        return std::nullopt;
      });
}

// A received file's payload by history id, or the command's answer.
CmdResult<SecretBytes> received_payload(history::HistoryService& history,
                                        const settings::AppPaths& paths, app::SyncService& sync,
                                        sync_loop::Shared& shared, std::uint64_t id) {
  const auto name = entry_name(shared, id);
  if (!name) return refuse(command::cmd_text(std::string(kNoSuchItem)));
  auto payload = clip_sync::load_clip_payload(paths, history, sync, *name);
  if (!payload) return refuse(command::cmd_text(payload.error().user_message()));
  return std::move(payload).value();
}

// `save_dir`, else the downloads folder.
std::optional<fs::path> save_folder(const settings::SettingsStore& settings,
                                    const settings::AppPaths& paths) {
  // An unset save_dir falls through to the downloads folder, which can be missing as well; callers
  // must handle an empty result.
  std::optional<fs::path> dir = settings.snapshot()->save_dir;
  return dir ? dir : settings::downloads_dir(paths);
}

// The size is rounded up and the limit down, so the text does not contradict itself: one byte over
// a 10 MiB limit reads "File is 11 MB, over the 10 MB limit", not 10 over 10.
std::string too_large_text(std::uint64_t size, std::uint64_t max) {
  return "File is " + std::to_string((size + kMiB - 1) / kMiB) + " MB, over the " +
         std::to_string(max / kMiB) +
         " MB limit for a same-network device send. Raise \"Max clip size\" in Settings, or "
         "link both devices to your account to send it over the internet.";
}

// The file's bytes, refused before any is read when it is a folder or over the max clip size;
// the read itself stops at that size too, so a file that grows meanwhile is not read whole.
CmdResult<sync_loop::Bytes> read_for_sending(const settings::SettingsStore& settings,
                                             std::string_view context, const fs::path& path) {
  // stat follows links, as the read below does, so the size and the folder check apply to the file
  // that is really read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return refuse(command::cmd_error(context, Error::io_errno(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return refuse(command::cmd_typed(context, ErrorKind::Validation, std::string(kFolderRefused)));
  }
  // Zero means no limit. The size check is then skipped and the read bound becomes the largest
  // size_t.
  const std::uint64_t max = settings.snapshot()->max_clip_bytes;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max != 0 && size > max) {
    return refuse(command::cmd_typed(context, ErrorKind::Validation, too_large_text(size, max)));
  }
  // The limit is 64 bits wide and size_t may be narrower, so it is compared before the cast; a
  // cut-off value would give a far too small bound.
  const std::size_t bound = max != 0 && max < std::numeric_limits<std::size_t>::max()
                                ? static_cast<std::size_t>(max)
                                : std::numeric_limits<std::size_t>::max();
  auto bytes =
      tolvarine_core::base::read_file_bounded(path, bound, tolvarine_core::base::Links::Follow);
  if (!bytes) return refuse(command::cmd_error(context, bytes.error()));
  return sync_loop::Bytes(bytes->begin(), bytes->end());
}

std::string sent_name(const fs::path& path) {
  std::string name = final_name(path);
  return name.empty() ? std::string("file") : name;
}

constexpr const char* kSyncNotRunning = "Sync is not running.";

// The loop takes it between ticks. Without a running loop the file would go nowhere, so the
// command says so instead of answering as sent.
CmdResult<void> hand_to_loop(app::SyncService& sync, std::string_view context, std::string name,
                             sync_loop::Bytes bytes) {
  // The sender is looked at and used inside one with_control call. An empty sender gives false
  // without touching the bytes, and a send that does not report Sent counts as not running too.
  const bool sent = sync.with_control([&](std::optional<sync_loop::ControlSender>& sender) {
    return sender && sender->send(sync_loop::control::SendFile{name, std::move(bytes)}) ==
                         tolvarine_core::base::SendStatus::Sent;
  });
  if (!sent) return refuse(command::cmd_msg(context, kSyncNotRunning));
  return {};
}

}  // namespace

// Saves without asking, into the configured folder, and returns the name the file got there. Each
// step depends on the one before: the entry is marked only once the file exists, so a failed save
// leaves the history unchanged.
CmdResult<std::string> accept_clip_file(settings::SettingsStore& settings,
                                        history::HistoryService& history,
                                        const settings::AppPaths& paths, app::SyncService& sync,
                                        sync_loop::Shared& shared, std::uint64_t id) {
  TVR_TRY(const SecretBytes payload, received_payload(history, paths, sync, shared, id));
  const auto folder = save_folder(settings, paths);
  if (!folder) return refuse(command::cmd_text(std::string(kNoSaveFolder)));
  auto saved = save_file_to_dir(*folder, payload.span());
  if (!saved) return refuse(command::cmd_text(saved.error().user_message()));
  mark_clip_saved(history, paths, shared, id, *saved);
  // The name is taken from the saved path and not from the payload, so it is the one actually used
  // on disk.
  std::string name = final_name(*saved);
  log::log("accepted received file");
  if (!name.empty()) {
    sync_loop::push_arrival(shared.arrivals, sync_loop::ArrivalEntry{name, display_text(*saved)});
  }
  return name;
}

// Like accept_clip_file, but the user picks the place. The payload is loaded and decoded before
// the dialog opens, so nobody chooses a folder for a file that cannot be read.
CmdResult<void> save_clip_file(settings::SettingsStore& settings, history::HistoryService& history,
                               const settings::AppPaths& paths, app::SyncService& sync,
                               sync_loop::Shared& shared, std::uint64_t id,
                               const SaveDialog& dialog) {
  constexpr std::string_view kContext = "save_clip_file";
  TVR_TRY(const SecretBytes payload, received_payload(history, paths, sync, shared, id));
  auto decoded = tolvarine_core::format::decode_file_payload(payload.span());
  if (!decoded) return refuse(command::cmd_error(kContext, decoded.error()));
  if (!dialog) return refuse(command::cmd_msg(kContext, "No save dialog is available."));

  // The name comes from another device: a "/" or ".." in it must not steer the dialog.
  SaveRequest request;
  request.suggested_name = materialize::safe_basename(decoded->meta.name).value_or("file");
  request.folder = save_folder(settings, paths);
  request.confirm_overwrite = true;
  auto chosen = dialog(request);
  if (!chosen) return refuse(command::cmd_error(kContext, chosen.error()));
  // An empty choice means the user cancelled: nothing is written or marked, and no error is shown.
  if (!*chosen) return {};
  if (!(*chosen)->local()) {
    return refuse(command::cmd_typed(kContext, ErrorKind::Validation, std::string(kNotLocal)));
  }
  const fs::path path = (*chosen)->path;
  // The file is written before the entry is marked, so a failed write cannot leave the history
  // pointing at a file that was not saved.
  if (auto written = replace_file(path, decoded->body); !written) {
    return refuse(command::cmd_error(kContext, written.error()));
  }
  mark_clip_saved(history, paths, shared, id, path);
  log::log("saved file clip (" + std::to_string(decoded->body.size()) + " bytes)");
  return {};
}

// Tells for each id whether its saved file is still on disk. Ids that are unknown or were never
// saved get no key at all, which differs from false: asking for 4 and 9 when only 4 was saved and
// then deleted gives {"4": false}.
Json clip_files_state(sync_loop::Shared& shared, const std::vector<std::uint64_t>& ids) {
  std::vector<std::pair<std::uint64_t, std::string>> saved;
  shared.history.with([&](const std::deque<sync_loop::HistoryEntry>& list) {
    for (const std::uint64_t id : ids) {
      for (const auto& e : list) {
        if (e.id != id) continue;
        if (e.saved_path) saved.emplace_back(id, *e.saved_path);
        // Stops at the first entry with this id, whether or not it has a saved path.
        break;
      }
    }
  });
  // Looked at after the list's lock is released: a slow disk must not hold up the loop.
  Json out = Json::object();
  for (const auto& [id, path] : saved) {
    struct stat st {};
    // Any failure of stat counts as gone, so a file in a folder that cannot be entered also gives
    // false.
    out[std::to_string(id)] = ::stat(path.c_str(), &st) == 0;
  }
  return out;
}

// Lists the files last stored in the shared state; the disk is not looked at, so a size may be out
// of date.
Json get_clipboard_files(sync_loop::Shared& shared) {
  Json out = Json::array();
  for (const platform::ClipboardFile& f : shared.clipboard_files.get()) {
    Json j = Json::object();
    j["path"] = f.path;
    j["name"] = f.name;
    j["size"] = f.size;
    out.push_back(std::move(j));
  }
  return out;
}

// Asks for a file, reads it whole and queues it. Success means that the loop's channel took the
// file, not that a peer has received it.
CmdResult<void> send_file(settings::SettingsStore& settings, app::SyncService& sync,
                          const FilePicker& picker) {
  constexpr std::string_view kContext = "send_file";
  if (!picker) return refuse(command::cmd_msg(kContext, "No file picker is available."));
  // Checked first so that the user does not pick a file for nothing. hand_to_loop checks again,
  // since the loop can stop while the picker is open.
  if (!sync.control()) return refuse(command::cmd_msg(kContext, kSyncNotRunning));
  auto chosen = picker();
  if (!chosen) return refuse(command::cmd_error(kContext, chosen.error()));
  if (!*chosen) return {};
  if (!(*chosen)->local()) {
    return refuse(command::cmd_typed(kContext, ErrorKind::Validation, std::string(kNotLocal)));
  }
  const fs::path path = (*chosen)->path;
  TVR_TRY(auto bytes, read_for_sending(settings, kContext, path));
  return hand_to_loop(sync, kContext, sent_name(path), std::move(bytes));
}

// The same path as send_file without the picker. The loop is checked before the file is read, to
// save reading a large file that nothing would take.
CmdResult<std::string> send_file_path(settings::SettingsStore& settings, app::SyncService& sync,
                                      std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  if (!sync.control()) return refuse(command::cmd_msg("send_file_path", kSyncNotRunning));
  TVR_TRY(auto bytes, read_for_sending(settings, "send_file_path", path));
  std::string name = sent_name(path);
  // The name is passed by copy, so it is still whole for the return below, while the bytes are
  // moved.
  TVR_TRY_VOID(hand_to_loop(sync, "send_file_path", name, std::move(bytes)));
  return name;
}

}  // namespace tolvarine_desktop::files
