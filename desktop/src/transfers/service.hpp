// File transfers with the account service as one service of the application: the live list
// and its history, the offers waiting for an answer, the cancel flags, this device's
// credentials, the one signalling client, and the two threads that keep transfers moving
// without the user: the offer poll (every 5 s, backing off to 5 minutes while the service does
// not answer) and the supervisor (every 3 s: waiting sends handed back, interrupted transfers
// resumed over the relay). Sends, answers and auto-accepted downloads block a worker, never the
// poll or the UI. Any thread; every part has its own lock, none is held across a network call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/client.hpp"
#include "account/http.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "base/stop_signal.hpp"
#include "base/thread.hpp"
#include "command/command.hpp"
#include "filesend/resume_store.hpp"
#include "filesend/signaling.hpp"
#include "foundation/relstats.hpp"
#include "keys/keychain.hpp"
#include "platform/mdns.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "transfers/credentials.hpp"
#include "transfers/download.hpp"
#include "transfers/ladders.hpp"
#include "transfers/outbox.hpp"
#include "transfers/respond.hpp"
#include "transfers/send.hpp"
#include "transfers/supervisor_rules.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::chrono::milliseconds kSupervisorTick{3'000};

// Where the poll's rhythm is published for the status report.
struct PollRecord {
  std::atomic<bool>* poll_now = nullptr;
  std::atomic<std::uint64_t>* next_poll_at_ms = nullptr;
  std::atomic<std::uint32_t>* failed_attempts = nullptr;
  std::atomic<std::uint64_t>* unreachable_since_ms = nullptr;
};

// What the service meets outside itself; every hook may be empty (nothing happens).
struct TransfersWorld {
  keys::SecretVault* keychain = nullptr;  // the credentials and the vault key; outlives it
  tolvarine_core::base::Clock* clock = nullptr;
  tolvarine_core::base::RandomSource* random = nullptr;
  settings::AppPaths paths;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<void(std::string name, std::string path)> arrival;
  // A window event ("filesend-offer-revoked").
  std::function<void(std::string_view event, const tolvarine_core::base::Json& payload)> emit;
  std::function<void()> show_files;  // the main window on its files tab
  std::function<void(std::uint64_t bytes, std::string_view transport, std::string_view direction)>
      record_usage;
  std::function<void(std::string_view event, std::string_view detail)> telemetry;
  std::function<void(std::string_view context, std::string_view message)> record_error;
  TransferList::LogLine log;  // empty: the process log
  // The mDNS responder of the LAN rung, one per advert or search; empty: no LAN rung.
  std::function<tolvarine_core::Result<std::shared_ptr<platform::mdns::Responder>>()> mdns;
  tolvarine_core::account::TransportOptions transport;  // how the service is reached
  std::optional<PollRecord> poll_record;                // none: the service keeps its own
  // Last word on the pipe a first attempt of a transfer won (tests cut or hold it).
  std::function<std::unique_ptr<tolvarine_core::filesend::Transport>(
      std::string_view transfer_id, std::unique_ptr<tolvarine_core::filesend::Transport>)>
      wrap_transport;
  std::chrono::milliseconds accept_pause{2'000};  // between looks for an answer
  std::uint32_t accept_polls = 150;
  tolvarine_core::filesend::LanSettings lan;  // the LAN rung's limits
};

class TransfersService {
 public:
  TransfersService(settings::SettingsStore& settings, TransfersWorld world);
  TransfersService(const TransfersService&) = delete;
  TransfersService& operator=(const TransfersService&) = delete;
  ~TransfersService() { stop(); }

  // The credentials from the keychain, the supervisor's start-up load, then both threads. A
  // thread that cannot start is the error (what started keeps running).
  tolvarine_core::Result<void> start(std::chrono::milliseconds tick = kSupervisorTick);
  // Running transfers stop where they are (left to resume at the next start), then the
  // threads and the workers are joined. Idempotent.
  void stop();

  // The credentials the keychain holds, into memory; false when there are none.
  bool load_credentials();
  // What linking the device gives: kept in the keychain and in memory.
  tolvarine_core::Result<void> store_credentials(std::string_view token,
                                                 const tolvarine_core::crypto::Key& key);
  // Unlinking: both gone.
  void forget_credentials();

  TransferList& list() { return list_; }
  PendingOffers& pending() { return pending_; }
  CancelFlags& cancels() { return cancels_; }
  const CredentialsSlot& credentials() const { return creds_; }
  CredentialsSlot& credentials() { return creds_; }
  // What the transfers raised since the start, for the diagnostics.
  const tolvarine_core::relstats::Counters& counters() const { return counters_; }

  // The one signalling client, made again only when the service's address or token changed.
  tolvarine_core::Result<std::shared_ptr<tolvarine_core::filesend::Signaling>> signaling();

  // "filesend_send": blocks until every file has ended or waits in the outbox.
  tolvarine_core::Result<std::vector<FilesendTransfer>> send_files(const SendFiles& request);
  // "filesend_respond".
  command::CmdResult<void> respond(const std::string& transfer_id, bool accept, bool trust_sender);
  // Stops a running transfer (its own thread records how it ended), or ends a waiting send or
  // a resumable one as "canceled"; the other side is told in the background. Never fails.
  void cancel(const std::string& transfer_id);
  // Every transfer of the list that runs or waits is cancelled as by `cancel` (the other sides
  // told in the background, one thread each); those that do not run read "canceled" at once,
  // the running ones record their own end. The history stays, unless `clear_history`: then
  // every row the list held is deleted from transfers.db and the list is emptied (a running
  // transfer's final record comes back when it ends). The number of records the list held.
  std::size_t cancel_all(bool clear_history);
  // One look for offers and control messages; its failure text otherwise.
  tolvarine_core::Result<void> poll_once();

  // Before a reset of the device: the cached credentials and signalling go, every running
  // transfer is cancelled, and once all have ended (false if one did not within `limit`,
  // everything else then left as it was) the offers, the list and the resume requests are
  // emptied.
  bool quiesce_for_reset(std::chrono::nanoseconds limit);
  // The poll's wait ends at once; the next-poll time reads now.
  void poll_now();
  // The supervisor tries the transfer (or the waiting send) at its next tick.
  void resume_now(std::string transfer_id);

  // transfers.db; none when the platform names no local data directory.
  std::optional<std::filesystem::path> history_db() const;
  // The waiting offers in arrival order, each with the name and size its manifest gave when the
  // poll could open it; none of those while this device holds no transfer key.
  std::vector<std::pair<tolvarine_core::filesend::IncomingOffer,
                        std::optional<tolvarine_core::filesend::Manifest>>>
  offers() const;
  const tolvarine_core::base::Clock& clock() const { return *world_.clock; }

  // The service's address, the token and a client for them: what a request to the account
  // service needs. Blocking requests belong on a worker, never a command's delivering thread.
  struct Wire {
    std::string base;
    tolvarine_core::base::SecretBytes token;
    std::shared_ptr<const tolvarine_core::account::ApiClient> client;
    std::shared_ptr<tolvarine_core::filesend::Directory> directory() const;
  };
  // The credentials' text ("no account is linked ...", "no device token; relink the account")
  // when they are missing.
  tolvarine_core::Result<Wire> wire() const;

  struct PollStatus {
    std::uint64_t next_poll_ms = 0;
    std::uint32_t failed_attempts = 0;
    std::uint64_t unreachable_since_ms = 0;
  };
  PollStatus poll_status() const;

  // The supervisor's steps, which its thread runs; tests drive them under their own clock.
  void supervisor_startup();
  void supervisor_tick();
  std::optional<RetrySchedule::Entry> retry_entry(std::string_view transfer_id) const;

 private:
  // The cached client for `w`'s address and token.
  std::shared_ptr<tolvarine_core::filesend::SharedSignaling> shared_signaling(const Wire& w);
  // What a transfer's ladder is made from: this device's key, the signalling, the relay.
  tolvarine_core::Result<LadderInputs> ladder_inputs(const Wire& w);
  std::shared_ptr<tolvarine_core::filesend::ResumeStore> resume_store() const;
  std::optional<OutboxStore> outbox() const;
  tolvarine_core::Result<void> download(const tolvarine_core::filesend::IncomingOffer& offer);
  bool download_in_background(tolvarine_core::filesend::IncomingOffer offer);
  // The other side of `transfer_id` is told of its cancel on a thread of its own.
  void tell_cancelled(const std::optional<Wire>& w, const std::string& transfer_id);
  void poll_loop();
  void outbox_pass(std::uint64_t now_ms);
  std::optional<std::string> attempt_resume(const std::string& id, const std::string& direction);
  void log(std::string_view line) const;
  // The world's notification, unless the user switched notifications off.
  std::function<void(std::string_view title, std::string_view body)> notify_filesend() const;
  void debug(std::string_view line) const;

  settings::SettingsStore& settings_;
  TransfersWorld world_;
  tolvarine_core::relstats::Counters counters_;
  TransferList list_;
  PendingOffers pending_;
  CancelFlags cancels_;
  CredentialsSlot creds_;

  mutable std::mutex signaling_mu_;
  std::string signaling_key_;  // base and token it was made for
  std::shared_ptr<tolvarine_core::filesend::SharedSignaling> signaling_;

  std::mutex requests_mu_;
  std::vector<std::string> resume_requests_;

  // The record's values, unless the world names where the status reads them.
  struct OwnPollRecord {
    std::atomic<bool> poll_now{false};
    std::atomic<std::uint64_t> next_poll_at_ms{0};
    std::atomic<std::uint32_t> failed_attempts{0};
    std::atomic<std::uint64_t> unreachable_since_ms{0};
  } own_poll_;
  PollRecord poll_;

  mutable std::mutex tick_mu_;  // the supervisor's own state, one tick at a time
  RetrySchedule schedule_;
  std::uint64_t last_outbox_pass_ms_ = 0;
  // Waiting sends handed to a worker that has not yet taken them out of the outbox.
  std::mutex handing_mu_;
  std::set<std::string, std::less<>> handing_;

  tolvarine_core::base::StopSignal poll_wake_;  // stopped at stop; woken by poll_now
  std::mutex threads_mu_;
  std::optional<tolvarine_core::base::ThreadHandle> poll_thread_;
  std::optional<tolvarine_core::base::ThreadHandle> supervisor_thread_;
  tolvarine_core::base::ThreadGroup workers_;  // sends, answers, downloads, cancel notices
};

}  // namespace tolvarine_desktop::transfers
