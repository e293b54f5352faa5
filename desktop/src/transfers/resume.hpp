// Carrying on an interrupted transfer from its resume record, over the relay alone, as the
// supervisor does: the row back to "sending" or "receiving", the rest of the file moved from
// the record's chunk, and the outcome recorded. Blocks the supervisor's thread for the
// transfer's time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "filesend/engine.hpp"
#include "filesend/resume_store.hpp"
#include "foundation/relstats.hpp"
#include "settings/settings_store.hpp"
#include "transfers/credentials.hpp"
#include "transfers/download.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::string_view kNoResumeStore = "vault key unavailable; cannot resume";
inline constexpr std::string_view kNoResumeState = "no resume state for this transfer";
inline constexpr std::string_view kExpiredTransfer = "transfer expired (older than 24h)";

struct ResumeContext {
  settings::SettingsStore& settings;
  const settings::AppPaths& paths;
  TransferList& list;
  const CredentialsSlot& creds;
  CancelFlags& cancels;
  std::shared_ptr<tolvarine_core::filesend::Directory> directory;
  std::shared_ptr<tolvarine_core::filesend::Signaling> signaling;
  std::shared_ptr<tolvarine_core::filesend::ResumeStore> resume;  // none: nothing to resume
  std::function<void(std::uint64_t bytes, std::string_view transport)> record_usage;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<void(std::string name, std::string path)> arrival;
  // The relay pipe of a resumed receive (the service's address and token are the caller's).
  std::function<tolvarine_core::Result<std::unique_ptr<tolvarine_core::filesend::Transport>>(
      const std::string& transfer_id)>
      relay;
  // The telemetry events "xfer_resumed" and "xfer_failed" with their detail.
  std::function<void(std::string_view event, std::string_view detail)> telemetry;
  TransferList::LogLine log;
  tolvarine_core::base::Clock& clock;
  tolvarine_core::relstats::Counters& counters;
};

// Nothing when the transfer ended for good (done, cancelled or failed: its row says which);
// else the text of a failure worth another try later.
std::optional<std::string> resume_send_once(ResumeContext& ctx, const std::string& transfer_id);
// The same for a receive, continuing into the record's partial file in the receive folder.
std::optional<std::string> resume_receive_once(ResumeContext& ctx, const std::string& transfer_id);

}  // namespace tolvarine_desktop::transfers
