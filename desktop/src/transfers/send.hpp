// Sending files to a person or to one of the user's own devices through the account service:
// the recipient checked (all devices away: the files wait in the outbox), the devices a direct
// pipe may lead to (by the privacy settings), then each file offered, accepted and streamed in
// turn, its row kept up to date, a resume record kept, and a send nobody accepted in time put
// back in the outbox or, after five tries or 15 minutes, given up. Blocks the calling worker
// until every file has ended or waits in the outbox; any thread but the UI's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "filesend/engine.hpp"
#include "filesend/resume_store.hpp"
#include "foundation/relstats.hpp"
#include "settings/settings_store.hpp"
#include "transfers/credentials.hpp"
#include "transfers/download.hpp"
#include "transfers/outbox.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::string_view kGaveUpNotAccepted =
    "gave up -- recipient did not accept after repeated attempts";

// A device a direct pipe may lead to.
struct LanCandidate {
  std::string fingerprint;
  tolvarine_core::vault::PublicBytes key{};
};
struct SendPlan {
  std::string transfer_id;
  std::vector<LanCandidate> candidates;  // the first is the direct target; none: the relay
  std::shared_ptr<std::string> rung_label;
};
using SendLadder =
    std::function<tolvarine_core::Result<std::unique_ptr<tolvarine_core::filesend::Transport>>(
        const SendPlan& plan)>;

struct SendContext {
  settings::SettingsStore& settings;
  TransferList& list;
  const CredentialsSlot& creds;
  CancelFlags& cancels;
  std::shared_ptr<tolvarine_core::filesend::Directory> directory;
  std::function<tolvarine_core::Result<std::shared_ptr<tolvarine_core::filesend::Signaling>>()>
      signaling;
  std::shared_ptr<tolvarine_core::filesend::ResumeStore> resume;  // none: nothing resumes
  std::optional<OutboxStore> outbox;                              // none: nothing waits
  SendLadder ladder;
  std::function<void(std::uint64_t bytes, std::string_view transport)> record_usage;
  TransferList::LogLine log;
  tolvarine_core::base::Clock& clock;
  tolvarine_core::relstats::Counters& counters;
  std::chrono::milliseconds accept_pause{2'000};
  std::uint32_t accept_polls = 150;
};

struct SendFiles {
  std::string to_email;
  std::vector<std::string> paths;
  std::optional<std::string> device_id;  // one own device, for a send to the own account
  bool from_outbox = false;
  std::uint32_t attempts = 0;
  std::optional<std::uint64_t> queued_at_ms;
};

// The rows the files ended with, in path order, or one "queued" row for what waits in the
// outbox. Fails (nothing written) with the text of missing credentials.
tolvarine_core::Result<std::vector<FilesendTransfer>> blocking_send_files(SendContext& ctx,
                                                                          const SendFiles& request);

}  // namespace tolvarine_desktop::transfers
