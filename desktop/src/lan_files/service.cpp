/*
 * Sends files to the user's other devices and brings in what they sent. A send first gathers key,
 * names, sync folder and mesh handle into one bundle, tries the mesh, and turns to the sync folder
 * only when there is no mesh or the target could not be reached. On the receiving side a poll
 * moves arrivals from both routes into the stash, where saving and declining look them up by
 * transfer id. Either one then marks a folder offer as handled, so that later polls do not bring
 * it back.
 */
#include "lan_files/service.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "filesend/chunks.hpp"
#include "filesend/folder_offer.hpp"
#include "foundation/device.hpp"
#include "lan_files/limits.hpp"
#include "lan_files/save.hpp"
#include "settings/device_name.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

namespace fs = std::filesystem;
namespace filesend = tolvarine_core::filesend;
namespace log = tolvarine_core::base::log;
using command::cmd_error;
using command::cmd_text;
using command::cmd_typed;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::Unexpected;
using tolvarine_core::error::IoKind;

constexpr std::string_view kSendPath = "send_file_path_to_device";
constexpr std::string_view kSendBytes = "send_file_to_device";
constexpr std::string_view kWriteFolderOffer = "write_folder_offer";
constexpr std::string_view kSave = "save_incoming_lan_file";

// The wrapper fits a CmdResult of any value type, so methods returning a Sender, a string or
// nothing share it.
Unexpected<command::CmdError> refuse(command::CmdError error) {
  return Unexpected(std::move(error));
}

// The mesh found no way to the target: it knows no address, or none answered. A failure after
// the connection opened is the send's own and ends it.
bool unreachable(const Error& e) {
  if (e.code() == Case::PeerNotAvailable) return true;
  // io_error() is read only after this check has shown that the error is an Io one. Other codes,
  // TooLarge for one, give false and end the send without trying the folder.
  if (e.code() != Case::Io) return false;
  const int os = e.io_error().raw_os_error;
  return e.io_error().kind == IoKind::ConnectionRefused || e.io_error().kind == IoKind::TimedOut ||
         os == EHOSTUNREACH || os == ENETUNREACH;
}

// Balanced on every way out of a send.
class LinkWindow {
 public:
  explicit LinkWindow(const LanFilesWorld& world) : world_(world) {
    if (world_.hold_link_window) world_.hold_link_window();
  }
  ~LinkWindow() {
    if (world_.release_link_window) world_.release_link_window();
  }
  // A copy would release the window a second time when destroyed.
  LinkWindow(const LinkWindow&) = delete;
  LinkWindow& operator=(const LinkWindow&) = delete;

 private:
  const LanFilesWorld& world_;
};

std::string file_name_of(const fs::path& path) {
  // A path ending in a slash has an empty filename(), hence the fallback. File names on Linux need
  // not be UTF-8; the lossy form is only what the receiver is told, and the file is still opened
  // by its path.
  const std::string last = path.filename().string();
  return last.empty() ? std::string("file") : tolvarine_core::base::utf8_lossy(last);
}

}  // namespace

// What one send needs, copied out at its start so that a settings change midway cannot mix old and
// new values. Without a mesh the send goes straight to the folder; without a sync_root it has no
// fallback.
struct LanFilesService::Sender {
  tolvarine_core::crypto::Key key;
  std::string from_id;
  std::string from_name;
  std::optional<fs::path> sync_root;
  std::optional<tolvarine_core::mesh::MeshHandle> mesh;
};

LanFilesService::LanFilesService(settings::SettingsStore& settings, LanFilesWorld world)
    : settings_(settings), world_(std::move(world)) {}

void LanFilesService::emit(const LanFileProgressEvent& event) const {
  if (world_.emit) world_.emit(kProgressEvent, event.to_json());
}

CmdResult<LanFilesService::Sender> LanFilesService::sender(
    std::string_view target_device_id) const {
  // The id comes before the key, so a bad id is reported as such even when no session runs.
  if (!tolvarine_core::device::is_valid_device_id(target_device_id)) {
    return refuse(cmd_text(std::string(kInvalidDeviceId)));
  }
  // A missing hook and a hook that fails end the same way. Both routes need the key, so no send
  // starts without it.
  auto key = world_.vault_key ? world_.vault_key()
                              : tolvarine_core::fail(Error::message(std::string(kNoSyncSession)));
  if (!key) return refuse(cmd_text(key.error().user_message()));
  const auto config = settings_.snapshot();
  return Sender{std::move(*key), config->device_id, settings::effective_device_name(*config),
                config->sync_root, world_.mesh ? world_.mesh() : std::nullopt};
}

CmdResult<void> LanFilesService::send_file_to_device(const std::string& target_device_id,
                                                     std::span<const std::uint8_t> bytes,
                                                     const std::string& name,
                                                     const std::string& mime) {
  TVR_TRY(Sender from, sender(target_device_id));
  // Bytes travel in one offer, and a folder offer carries no more either: refused before a
  // dial, whichever way the file would have gone.
  if (bytes.size() > kSmallFileMax) {
    return refuse(cmd_error(kSendBytes, Error::too_large(bytes.size(), kSmallFileMax)));
  }
  if (from.mesh) {
    auto sent = from.mesh->send_file(target_device_id, from.key, name, mime, from.from_name, bytes);
    if (sent) return {};
    // Falls through to the folder only for an unreachable target. Other failures are final, which
    // keeps a file the target may already have from being offered again.
    if (!unreachable(sent.error())) return refuse(cmd_error(kSendBytes, sent.error()));
  }
  if (!from.sync_root) {
    return refuse(cmd_typed(kSendBytes, ErrorKind::Storage, std::string(kNoSyncFolder)));
  }
  auto written =
      filesend::write_folder_offer(*from.sync_root, target_device_id, from.from_id, from.from_name,
                                   from.key, filesend::FolderOfferFile{name, mime, bytes});
  if (!written) return refuse(cmd_error(kWriteFolderOffer, written.error()));
  return {};
}

CmdResult<void> LanFilesService::send_file_path_to_device(
    const std::string& target_device_id, const fs::path& path,
    const std::optional<std::string>& progress_id) {
  // stat() follows links: a link to a file is sent as that file, and a link to a folder is refused
  // as a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(cmd_error(kSendPath, Error::io_errno(errno)));
  if (S_ISDIR(st.st_mode)) {
    return refuse(cmd_typed(kSendPath, ErrorKind::Validation, std::string(kFoldersCannotBeSent)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the limit passes. The size is judged before the target id, so a file that is
  // too big is refused for its size even when the id is bad too.
  if (size > kDirectSendMax) {
    return refuse(cmd_typed(kSendPath, ErrorKind::Validation, direct_send_too_large_message(size)));
  }
  const std::string name = file_name_of(path);
  return send_file_from_path_to_device_inner(target_device_id, path, name,
                                             filesend::guess_mime(name), progress_id);
}

CmdResult<void> LanFilesService::send_file_from_path_to_device_inner(
    const std::string& target_device_id, const fs::path& path, const std::string& name,
    const std::string& mime, const std::optional<std::string>& progress_id) {
  // sender() checks the id as well, but doing it here keeps a bad id from opening the link window.
  if (!tolvarine_core::device::is_valid_device_id(target_device_id)) {
    return refuse(cmd_text(std::string(kInvalidDeviceId)));
  }
  // Held before the mesh handle is fetched and until this method returns, the folder fallback
  // included.
  const LinkWindow window(world_);
  TVR_TRY(Sender from, sender(target_device_id));

  if (from.mesh) {
    // The callback refers to this local, which works because the send blocks until it is done.
    // Without a progress id it stays empty and the callback does nothing.
    std::optional<SendProgressEvents> events;
    if (progress_id) events.emplace(*progress_id, *world_.clock, world_.emit);
    const auto progress = [&events](std::uint64_t done, std::uint64_t total) {
      if (events) (*events)(done, total);
    };
    auto sent = from.mesh->send_file_from_path_with_progress(target_device_id, from.key, name, mime,
                                                             from.from_name, path, progress);
    if (sent) return {};
    const Error& e = sent.error();
    // Tested before unreachability, to name the size and cap carried by the error: 52'428'801
    // bytes against a 50 MiB cap reads as 51 MB.
    if (e.code() == Case::TooLarge) {
      return refuse(cmd_typed(kSendPath, ErrorKind::Validation,
                              lan_directed_too_large_message(e.size(), e.cap())));
    }
    if (!unreachable(e)) return refuse(cmd_error(kSendPath, e));
  }

  if (!from.sync_root) return refuse(cmd_text(std::string(kNoSyncFolder)));
  // Looked at again because the file may have changed during the mesh attempt, and because the
  // folder carries far less: a 60 MiB file passes the first check but is refused here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return refuse(cmd_text(Error::io_errno(errno).user_message()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kSmallFileMax) {
    return refuse(
        cmd_typed(kSendPath, ErrorKind::Validation, folder_fallback_too_large_message(size)));
  }
  // The bound still holds if the file grows after the stat. Links are followed, as they were by
  // stat().
  auto bytes = tolvarine_core::base::read_file_bounded(path, kSmallFileMax,
                                                       tolvarine_core::base::Links::Follow);
  if (!bytes) return refuse(cmd_text(bytes.error().user_message()));
  // Only a view into bytes, which has to live until the offer is written.
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size());
  auto written =
      filesend::write_folder_offer(*from.sync_root, target_device_id, from.from_id, from.from_name,
                                   from.key, filesend::FolderOfferFile{name, mime, view});
  if (!written) {
    // The offer carries the name beside the bytes: a file just under the limit can still be
    // too big for it, and the user hears the limit, not the framing.
    if (written.error().code() == Case::TooLarge) {
      return refuse(
          cmd_typed(kSendPath, ErrorKind::Validation, folder_fallback_too_large_message(size)));
    }
    return refuse(cmd_error(kWriteFolderOffer, written.error()));
  }
  return {};
}

std::vector<IncomingLanFileRow> LanFilesService::poll_incoming_lan_files() {
  // Both routes are gathered before anything is admitted, with the mesh's arrivals ahead of the
  // folder's.
  std::vector<IncomingLanFile> arrived;
  if (auto mesh = world_.mesh ? world_.mesh() : std::nullopt) {
    for (auto& offer : mesh->take_incoming_files()) {
      arrived.push_back(incoming_of(std::move(offer), IncomingLanFileSource::Mesh));
    }
  }
  const auto config = settings_.snapshot();
  if (config->sync_root && world_.vault_key) {
    // No key or an unreadable outbox: only the mesh's arrivals this time.
    if (auto key = world_.vault_key()) {
      // The folder is listed afresh on each poll, so an offer still waiting turns up again.
      // Outcomes other than Refused are passed over silently below.
      auto listed = filesend::list_folder_offers(*config->sync_root, config->device_id, *key);
      if (listed) {
        for (auto& offer : *listed) {
          arrived.push_back(incoming_of(std::move(offer), IncomingLanFileSource::Folder));
        }
      }
    }
  }
  for (IncomingLanFile& file : arrived) {
    // Copied before the file is moved into the stash, since a refusal is reported after that.
    const std::string id = file.row.transfer_id;
    const std::uint64_t size = file.row.size;
    const IncomingLanFileSource source = file.source;
    const auto admission = stash_.admit(std::move(file));
    if (admission.outcome != LanFileStash::Admitted::Refused) continue;
    // A refused folder offer can be listed and refused again at the next poll, which would repeat
    // the log line. The pages get the event for either source.
    if (source == IncomingLanFileSource::Mesh) {
      log::log(fmt::format("lan file-send: incoming offer refused ({} bytes): {}", size,
                           admission.refusal));
    }
    emit(receive_error_event(id, admission.refusal));
  }
  return stash_.rows();
}

CmdResult<std::string> LanFilesService::save_incoming_lan_file(const std::string& transfer_id) {
  // The folder first: without one the entry is not even taken out.
  const auto folder = settings::effective_save_dir(world_.paths, *settings_.snapshot());
  if (!folder) return refuse(cmd_text(std::string(kNoSaveFolder)));
  auto loan = stash_.lend(transfer_id);
  if (!loan) return refuse(cmd_text(loan.error().user_message()));

  // Refers into the loan, so it is used only while the loan is held and unsettled.
  const IncomingLanFile& file = loan->file();
  auto saved = stream_incoming_lan_file(*folder, file.row.name, file.offer);
  // A failed save leaves the entry where it was (the loan goes back), to try again or decline.
  if (!saved) return refuse(cmd_error(kSave, saved.error()));
  // Marked before the entry is settled. The other way round, a poll in between could find the
  // offer in the folder but not in the stash, and bring the saved file back.
  tombstone_lan_file_if_folder(file.source, transfer_id);
  loan->settle();
  log::log(fmt::format("lan file-send: saved incoming file ({} bytes)", saved->bytes));
  return saved->path.string();
}

void LanFilesService::decline_incoming_lan_file(const std::string& transfer_id) {
  auto file = stash_.take(transfer_id);
  // Declining twice ends here the second time, as the first call took the entry out.
  if (!file) return;
  tombstone_lan_file_if_folder(file->source, transfer_id);
}

void LanFilesService::tombstone_lan_file_if_folder(IncomingLanFileSource source,
                                                   std::string_view transfer_id) {
  // A mesh arrival has no offer in the sync folder to mark.
  if (source != IncomingLanFileSource::Folder) return;
  const auto config = settings_.snapshot();
  if (!config->sync_root) return;
  auto marked =
      filesend::tombstone_folder_offer(*config->sync_root, config->device_id, transfer_id);
  // Nothing is returned, so a save still succeeds when the marking fails.
  if (!marked) {
    log::log("lan file-send: folder offer not marked handled; it stays in the sync folder: " +
             marked.error().user_message());
  }
}

}  // namespace tolvarine_desktop::lan_files
