/*
 * Reports the size band of the copied files and sends a selection the user approves. Both commands
 * start from the same shared file list and saved clip limit. The approval judges the listed sizes
 * first, which needs no file contents, then reads the files under a byte limit and checks the real
 * sizes again before moving them into a control message for the loop.
 */
#include "clip_sync/file_clip_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/strict_json.hpp"
#include "clip_sync/loop_commands.hpp"
#include "sync_loop/file_band.hpp"

namespace tolvarine_desktop::clip_sync {

namespace {

using tolvarine_core::ErrorKind;
using tolvarine_core::base::Unexpected;

// Pins the sum at the maximum instead of letting it wrap. A wrapped sum would come out small and
// slip under the limit check in `approve_file_clip`.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

command::CmdError invalid(std::string message) {
  return command::cmd_typed(kSendFilesContext, ErrorKind::Validation, std::move(message));
}

}  // namespace

CmdResult<tolvarine_core::base::Json> file_clip_band(settings::SettingsStore& settings,
                                                     sync_loop::Shared& shared) {
  const std::vector<platform::ClipboardFile> files = shared.clipboard_files.get();
  const std::uint64_t max_clip_bytes = settings.copy().max_clip_bytes;
  return sync_loop::to_json(sync_loop::file_clip_band_info(files, max_clip_bytes));
}

CmdResult<void> approve_file_clip(settings::SettingsStore& settings, app::SyncService& sync,
                                  sync_loop::Shared& shared) {
  const std::vector<platform::ClipboardFile> files = shared.clipboard_files.get();
  if (files.empty()) return Unexpected(command::cmd_text(std::string(kNoFilesToSend)));
  // One copy serves the whole approval, so the paused, text-only and size checks agree with each
  // other even if the settings change meanwhile.
  const settings::AppConfig config = settings.copy();
  if (config.paused) return Unexpected(command::cmd_text(std::string(kPausedNoSend)));
  if (config.text_only) return Unexpected(invalid(std::string(kTextOnlyNoFiles)));

  const sync_loop::FileClipClass judged =
      sync_loop::classify_file_clip(files, config.max_clip_bytes);
  if (judged.band == sync_loop::FileClipBand::UnsafeNames) {
    return Unexpected(invalid(sync_loop::file_clip_unsafe_name_message(judged.unsafe_count)));
  }
  if (judged.band == sync_loop::FileClipBand::TooLarge) {
    return Unexpected(invalid(
        sync_loop::file_clip_reject_message(files.size(), judged.total, judged.hard_bytes)));
  }

  // Nothing could take them: no reason to read up to 200 MiB.
  if (!sync.control().has_value()) {
    return Unexpected(command::cmd_text(std::string(kSyncStoppedNoSend)));
  }

  // What one clip may carry bounds the memory taken, however much the files grew since they
  // were listed; a hand-edited max above the cap does not raise it.
  const std::uint64_t limit = std::min(config.max_clip_bytes, sync_loop::kFileClipCap);
  sync_loop::SelectionRead read = sync_loop::read_selection(files, limit);
  if (read.over_total) {
    return Unexpected(invalid(
        sync_loop::file_clip_reject_message(read.over_count, *read.over_total, judged.hard_bytes)));
  }
  if (read.files.empty()) return Unexpected(command::cmd_text(std::string(kFilesGone)));
  // The manifest shares the limit with the contents: files totalling one byte less than `limit`
  // are still refused if the headroom is more than one byte. The headroom is taken from
  // `read.listed`, not from the files that could be read.
  if (sat_add(read.total, sync_loop::manifest_headroom(read.listed)) > limit) {
    return Unexpected(invalid(
        sync_loop::file_clip_reject_message(read.files.size(), read.total, judged.hard_bytes)));
  }
  // The loop may have stopped during the read, so the earlier check does not settle it. The
  // contents are moved out here, so `read.files` must not be used afterwards.
  if (!try_send_control(sync, sync_loop::control::ApprovedSelection{std::move(read.files)})) {
    return Unexpected(command::cmd_text(std::string(kSyncStoppedNoSend)));
  }
  return {};
}

}  // namespace tolvarine_desktop::clip_sync
