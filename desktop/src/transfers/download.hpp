// Receiving one offered file: the keys a direct pipe's peer may show (by the privacy settings),
// the cancel flag, the "receiving" row, the engine's accept with the sink into the download
// folder and a checkpoint per chunk, and the outcome: a saved file (usage, notification,
// arrival), a transfer left to resume ("interrupted"), or a failure. Blocks the calling worker
// until the file is in or the receive has ended; any thread but the UI's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "filesend/engine.hpp"
#include "filesend/resume_store.hpp"
#include "foundation/relstats.hpp"
#include "settings/settings_store.hpp"
#include "transfers/credentials.hpp"
#include "transfers/transfer_list.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::transfers {

// The flags a cancel raises, one per running transfer. Any thread.
class CancelFlags {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // A fresh flag under the id, in place of an older one.
  Flag enlist(const std::string& transfer_id);
  // True when a running transfer had a flag, now raised.
  bool raise(std::string_view transfer_id);
  void remove(std::string_view transfer_id);

  // The application quits: every flag is raised, now and from now on.
  void quit();
  // A reset: every running transfer is cancelled, and the wait ends once all have ended (true)
  // or after `limit` (false).
  bool cancel_all_and_wait(std::chrono::nanoseconds limit);
  bool empty() const;
  // How a transfer whose flag was raised ended: whatever failure followed the raise is the
  // cancel's doing (the service may drop the transfer under a put), so it reads as cancelled;
  // but a raise by the quit is no user's cancel, and leaves the transfer to resume at the next
  // start.
  template <class T>
  void settle(const Flag& flag, tolvarine_core::Result<T>& result) const {
    if (result || !flag->load()) return;
    if (quitting_.load()) {
      result = tolvarine_core::fail(tolvarine_core::error::Case::Transport,
                                    "stopped as the application quit");
    } else if (result.error().code() != tolvarine_core::error::Case::CancelledByPeer) {
      result = tolvarine_core::fail(tolvarine_core::error::Case::Cancelled);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::atomic<bool> quitting_{false};
};

// What the receive ladder is given: which peers a direct pipe may lead to (none: the relay
// alone) and where it tells which rung carried the file ("lan", "direct" or "relay").
struct ReceivePlan {
  std::string transfer_id;
  std::vector<tolvarine_core::vault::PublicBytes> allowed_keys;
  std::shared_ptr<std::string> rung_label;
};
using ReceiveLadder =
    std::function<tolvarine_core::Result<std::unique_ptr<tolvarine_core::filesend::Transport>>(
        const ReceivePlan& plan)>;

struct DownloadContext {
  settings::SettingsStore& settings;
  const settings::AppPaths& paths;
  TransferList& list;
  const CredentialsSlot& creds;
  CancelFlags& cancels;
  std::shared_ptr<tolvarine_core::filesend::Directory> directory;
  std::shared_ptr<tolvarine_core::filesend::Signaling> signaling;
  std::shared_ptr<tolvarine_core::filesend::ResumeStore> resume;  // none: nothing resumes
  ReceiveLadder ladder;
  std::function<void(std::uint64_t bytes, std::string_view transport)> record_usage;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<void(std::string name, std::string path)> arrival;
  TransferList::LogLine log;
  tolvarine_core::base::Clock& clock;
  tolvarine_core::relstats::Counters& counters;
  // Relay asks for a chunk that is not there yet before the receive counts as stalled.
  std::uint32_t chunk_attempts = 60;
};

// The keys a direct pipe's peer may present for a file from `from_email`: every device of
// this account's own, else the sender's device when the privacy settings let it be direct,
// else none (the relay alone). A failed lookup gives none.
std::vector<tolvarine_core::vault::PublicBytes> allowed_sender_keys(
    const settings::AppConfig& config, tolvarine_core::filesend::Directory& directory,
    std::string_view from_email);

// The offer, already taken out of the waiting list. Before a row is written it fails with the
// text of what is missing: the device key, a download folder ("no download folder is
// available").
tolvarine_core::Result<void> accept_and_download(
    DownloadContext& ctx, const tolvarine_core::filesend::IncomingOffer& offer);

}  // namespace tolvarine_desktop::transfers
