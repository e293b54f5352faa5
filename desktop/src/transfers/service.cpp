/*
 * Joins credentials, settings, transfer list and engine into one object that sends, receives,
 * answers, cancels and polls. start() runs a supervisor thread that ticks and a poll thread that
 * fetches offers and controls; offers taken without asking are downloaded on worker threads.
 * Sends, downloads and polls each build a Wire from the credentials of the moment, and share one
 * signaling object as long as address and token stay the same. Cancelling raises a flag for what
 * runs and clears the outbox entry and resume record of what does not. stop() leaves transfers to
 * resume, while quiesce_for_reset() forgets them.
 */
#include "transfers/service.hpp"

#include <fmt/format.h>

#include <utility>

#include "account/client.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/strict_json.hpp"
#include "filesend/ladder.hpp"
#include "transfers/engine_setup.hpp"
#include "transfers/offer_poll.hpp"
#include "transfers/poll_handling.hpp"
#include "transfers/receive_support.hpp"
#include "transfers/resume.hpp"
#include "transfers/supervisor_load.hpp"
#include "transfers/transfers_store.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::transfers {

namespace filesend = tolvarine_core::filesend;
namespace account = tolvarine_core::account;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::base::StopSignal;

std::shared_ptr<filesend::Directory> TransfersService::Wire::directory() const {
  return std::make_shared<filesend::ApiDirectory>(client, token.view());
}

// list_ is built from world_.paths and *world_.clock, so world_ must stay declared before it in
// the class, and the clock must be set. poll_ points either at the record the caller gave, which
// must then outlive this object, or at own_poll_. No credentials are read here; start() or
// load_credentials() does that.
TransfersService::TransfersService(settings::SettingsStore& settings, TransfersWorld world)
    : settings_(settings),
      world_(std::move(world)),
      list_(transfers_db(world_.paths), outbox(), *world_.clock,
            [this](std::string_view line) { log(line); }),
      poll_(world_.poll_record.value_or(PollRecord{&own_poll_.poll_now, &own_poll_.next_poll_at_ms,
                                                   &own_poll_.failed_attempts,
                                                   &own_poll_.unreachable_since_ms})) {}

// Without a notifier the result is an empty function, which the receiving code can test for.
// Otherwise the setting is read at each notice, so switching notifications off also applies to a
// transfer already running.
std::function<void(std::string_view, std::string_view)> TransfersService::notify_filesend() const {
  if (!world_.notify) return {};
  return [this](std::string_view title, std::string_view body) {
    if (settings_.snapshot()->notifications) world_.notify(title, body);
  };
}

void TransfersService::log(std::string_view line) const {
  if (world_.log) {
    world_.log(line);
  } else {
    tolvarine_core::base::log::log(line);
  }
}

// A log given by the world takes plain lines with no level, so the verbose check and the prefix
// are done here for it.
void TransfersService::debug(std::string_view line) const {
  if (world_.log) {
    if (tolvarine_core::base::log::verbose()) world_.log(fmt::format("debug: {}", line));
  } else {
    tolvarine_core::base::log::debug(line);
  }
}

// The slot is overwritten even when nothing was found, so credentials gone from the keychain do
// not live on in memory.
bool TransfersService::load_credentials() {
  auto creds = world_.keychain ? load_filesend_creds(*world_.keychain) : std::nullopt;
  const bool found = creds.has_value();
  creds_.set(std::move(creds));
  return found;
}

// Credentials are loaded before the threads exist, so the first poll can use them. A thread is
// started only when its handle is missing: calling again does not double it, and after a failure
// at the second thread another call starts just that one.
Result<void> TransfersService::start(std::chrono::milliseconds tick) {
  load_credentials();
  std::lock_guard lock(threads_mu_);
  if (!supervisor_thread_) {
    TVR_TRY(auto handle, tolvarine_core::base::spawn_guarded("filesend-supervisor",
                                                             [this, tick](const StopSignal& stop) {
                                                               // Runs on the supervisor's own thread and before its
                                                               // first tick, so start() does not wait for it.
                                                               supervisor_startup();
                                                               while (stop.wait_for(tick))
                                                                 supervisor_tick();
                                                             }));
    supervisor_thread_ = std::move(handle);
  }
  if (!poll_thread_) {
    TVR_TRY(auto handle,
            tolvarine_core::base::spawn_guarded("filesend-poll", [this] { poll_loop(); }));
    poll_thread_ = std::move(handle);
  }
  return {};
}

// The poll thread gets no StopSignal of its own: poll_wake_.stop() is what ends its loop, so it
// must come before the handle is dropped. The workers are stopped last, since polling is what
// starts downloads on them.
void TransfersService::stop() {
  // What runs is stopped as by a cancel, but left to resume: a quit is no user's cancel.
  cancels_.quit();
  poll_wake_.stop();
  {
    std::lock_guard lock(threads_mu_);
    supervisor_thread_.reset();
    poll_thread_.reset();
  }
  workers_.stop();
}

Result<void> TransfersService::store_credentials(std::string_view token,
                                                 const tolvarine_core::crypto::Key& key) {
  if (!world_.keychain) return fail(Error::message("no keychain"));
  // The keychain comes first: if it refuses, the slot keeps what it had, and memory does not hold
  // credentials that a restart would not find.
  TVR_TRY_VOID(store_filesend_creds(*world_.keychain, token, key));
  creds_.set(FilesendCreds{tolvarine_core::base::SecretBytes(token), key.clone()});
  return {};
}

void TransfersService::forget_credentials() {
  if (world_.keychain) delete_filesend_credentials(*world_.keychain);
  creds_.set(std::nullopt);
}

// Built anew on each call, so a change of credentials reaches the next operation without further
// steps. The client is shared because the directory and the worker of a cancel notice keep using
// it after the Wire itself is gone.
Result<TransfersService::Wire> TransfersService::wire() const {
  TVR_TRY(auto service, creds_.filesend_creds(settings_));
  TVR_TRY(auto client, account::ApiClient::open(service.base, world_.transport));
  return Wire{std::move(service.base), std::move(service.token),
              std::make_shared<const account::ApiClient>(std::move(client))};
}

// One object per address and token, so the poll and the running transfers work through the same
// one. A caller still holding the old object keeps it alive until it lets go.
std::shared_ptr<filesend::SharedSignaling> TransfersService::shared_signaling(const Wire& w) {
  std::lock_guard lock(signaling_mu_);
  // Made again for another address or token: the old one polls for a device that is gone.
  const std::string key = w.base + '\n' + std::string(w.token.view());
  if (!signaling_ || key != signaling_key_) {
    signaling_ = std::make_shared<filesend::SharedSignaling>(
        filesend::ApiSignaling(*w.client, w.token.view()));
    signaling_key_ = key;
  }
  return signaling_;
}

Result<std::shared_ptr<filesend::Signaling>> TransfersService::signaling() {
  TVR_TRY(const Wire w, wire());
  return std::shared_ptr<filesend::Signaling>(shared_signaling(w));
}

Result<LadderInputs> TransfersService::ladder_inputs(const Wire& w) {
  const auto shared = shared_signaling(w);
  // The ladder needs this device's own key and fails without it. The fingerprint is derived from
  // that key and not stored, so the two cannot disagree.
  TVR_TRY(const tolvarine_core::crypto::Key secret, creds_.filesend_secret());
  TVR_TRY(const auto device, tolvarine_core::vault::DeviceKeypair::from_secret(secret.bytes()));
  LadderInputs in(*shared, counters_);
  in.responders = world_.mdns;
  in.fingerprint = device.fingerprint();
  // Copies as many bytes as local_private holds, so the secret must have at least that many.
  std::copy_n(secret.bytes().begin(), in.local_private.size(), in.local_private.begin());
  in.relay_base = w.base;
  in.relay_token = std::string(w.token.view());
  in.relay_options = world_.transport;
  in.lan = world_.lan;
  in.log = [this](std::string_view line) { log(line); };
  return in;
}

// Null when the state directory, the keychain or the key is missing, or when the store does not
// open; the transfer then goes on without a resume record. Nothing is cached: each call reads the
// key and opens the store again.
std::shared_ptr<filesend::ResumeStore> TransfersService::resume_store() const {
  const auto dir = filesend_state_dir(world_.paths);
  if (!dir || !world_.keychain) return nullptr;
  auto key = keys::load_key(*world_.keychain);
  if (!key || !*key) return nullptr;
  auto store = filesend::ResumeStore::open(*dir, std::move(**key), *world_.random);
  if (!store) return nullptr;
  return std::make_shared<filesend::ResumeStore>(std::move(*store));
}

std::optional<OutboxStore> TransfersService::outbox() const {
  const auto dir = filesend_state_dir(world_.paths);
  return dir ? OutboxStore::open(*dir) : std::nullopt;
}

namespace {

// Serves both the send and the receive ladder; a plan only needs a transfer_id. The wrapper sees a
// transport that was built, while a ladder's error passes by it unchanged.
template <class Plan>
std::function<Result<std::unique_ptr<filesend::Transport>>(const Plan&)> wrapped(
    std::function<Result<std::unique_ptr<filesend::Transport>>(const Plan&)> ladder,
    const decltype(TransfersWorld::wrap_transport)& wrap) {
  if (!wrap) return ladder;
  return [ladder = std::move(ladder),
          wrap](const Plan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
    TVR_TRY(auto transport, ladder(plan));
    return wrap(plan.transfer_id, std::move(transport));
  };
}

}  // namespace

Result<std::vector<FilesendTransfer>> TransfersService::send_files(const SendFiles& request) {
  TVR_TRY(const Wire w, wire());
  TVR_TRY(LadderInputs ladder, ladder_inputs(w));
  // Signaling is passed as a function and looked up when the send asks for it, with the
  // credentials of that moment. The directory and the ladder stay with the Wire made above.
  SendContext ctx{settings_,
                  list_,
                  creds_,
                  cancels_,
                  w.directory(),
                  [this] { return signaling(); },
                  resume_store(),
                  outbox(),
                  wrapped(make_send_ladder(std::move(ladder)), world_.wrap_transport),
                  [this](std::uint64_t bytes, std::string_view transport) {
                    if (world_.record_usage) world_.record_usage(bytes, transport, "out");
                  },
                  [this](std::string_view line) { log(line); },
                  *world_.clock,
                  counters_,
                  world_.accept_pause,
                  world_.accept_polls};
  return blocking_send_files(ctx, request);
}

Result<void> TransfersService::download(const filesend::IncomingOffer& offer) {
  TVR_TRY(const Wire w, wire());
  TVR_TRY(LadderInputs ladder, ladder_inputs(w));
  DownloadContext ctx{settings_,
                      world_.paths,
                      list_,
                      creds_,
                      cancels_,
                      w.directory(),
                      shared_signaling(w),
                      resume_store(),
                      wrapped(make_receive_ladder(std::move(ladder)), world_.wrap_transport),
                      [this](std::uint64_t bytes, std::string_view transport) {
                        if (world_.record_usage) world_.record_usage(bytes, transport, "in");
                      },
                      notify_filesend(),
                      world_.arrival,
                      [this](std::string_view line) { log(line); },
                      *world_.clock,
                      counters_,
                      60};
  return accept_and_download(ctx, offer);
}

// True means only that the worker was started. The download's own failure comes later and goes to
// the log. The offer is moved into the task because the poll that brought it will be over by then.
bool TransfersService::download_in_background(filesend::IncomingOffer offer) {
  auto started = workers_.spawn("filesend-accept", [this, offer = std::move(offer)] {
    if (auto done = download(offer); !done) {
      log(fmt::format("filesend: auto-accept failed: {}", done.error().user_message()));
    }
  });
  if (!started) {
    log(fmt::format("filesend: auto-accept could not start: {}", started.error().user_message()));
  }
  return started.has_value();
}

command::CmdResult<void> TransfersService::respond(const std::string& transfer_id, bool accept,
                                                   bool trust_sender) {
  RespondContext ctx{pending_,
                     creds_,
                     settings_,
                     list_,
                     [this] { poll_now(); },
                     [this](const filesend::IncomingOffer& offer) { return download(offer); },
                     [this] { return signaling(); },
                     *world_.clock};
  return filesend_respond(ctx, transfer_id, accept, trust_sender);
}

Result<void> TransfersService::poll_once() {
  TVR_TRY(const Wire w, wire());
  TVR_TRY(const tolvarine_core::crypto::Key secret, creds_.filesend_secret());
  TVR_TRY(const auto device, tolvarine_core::vault::DeviceKeypair::from_secret(secret.bytes()));
  const auto config = settings_.snapshot();
  ConfigTofuStore tofu(settings_);
  filesend::Engine engine = make_engine(EngineParts{
      w.directory(), shared_signaling(w), tofu, device,
      config->account ? std::optional<std::string>(config->account->email) : std::nullopt,
      std::nullopt, counters_, *world_.clock});
  // A failed poll returns here, before the waiting offers are touched. The controls are taken
  // after it because this engine is new and has none until it has polled, and they would go with
  // it at the end of the call.
  TVR_TRY(auto fresh, engine.poll_incoming());
  const auto controls = engine.take_controls();
  PollContext ctx{
      settings_,
      list_,
      pending_,
      cancels_,
      [this](const std::string& id) {
        // The store is opened only when a clean-up is asked for, so an ordinary poll does not read
        // the key from the keychain.
        if (auto store = resume_store()) cleanup_dead_resume_state(*store, id);
      },
      [this](filesend::IncomingOffer offer) { return download_in_background(std::move(offer)); },
      notify_filesend(),
      world_.show_files,
      [this](const std::string& id) {
        if (world_.emit) {
          world_.emit("filesend-offer-revoked", tolvarine_core::base::Json{{"transferId", id}});
        }
      },
      [this](std::string_view line) { log(line); }};
  handle_polled(ctx, controls, std::move(fresh));
  // What the waiting offers are, read here where the service may be asked for the senders'
  // keys, so that listing them asks nothing. Listing pins nothing.
  for (const filesend::IncomingOffer& offer : pending_.unpeeked()) {
    auto manifest = engine.peek(offer);
    // A failure that may pass notes nothing, so the offer stays among the unpeeked ones and the
    // next poll tries it again.
    if (manifest) {
      pending_.note_peek(offer.transfer_id, std::move(*manifest));
    } else if (!manifest.error().retryable()) {
      pending_.note_peek(offer.transfer_id, std::nullopt);  // it will not open: not asked again
    }
  }
  return {};
}

// Best effort: the service's answer is dropped and only a worker that could not start is logged.
// The task holds its own copy of the token and a share of the client, since the caller's Wire may
// be gone before it runs.
void TransfersService::tell_cancelled(const std::optional<Wire>& w,
                                      const std::string& transfer_id) {
  if (!w) return;
  // Never on the caller's thread: the service may take its 30 s to answer.
  auto told = workers_.spawn(
      "filesend-cancel",
      [client = w->client, token = tolvarine_core::base::SecretBytes(w->token.view()),
       transfer_id] { static_cast<void>(client->transfer_cancel(token.view(), transfer_id)); });
  if (!told) log(fmt::format("filesend: cancel notice not sent: {}", told.error().user_message()));
}

void TransfersService::cancel(const std::string& transfer_id) {
  // Raised before anything is looked up, so a running transfer begins to stop whatever the disk
  // says.
  cancels_.raise(transfer_id);
  const auto box = outbox();
  // With no outbox this is a successful "no entry", so one test covers both cases.
  auto waiting = box ? box->load(transfer_id) : Result<std::optional<OutboxEntry>>(std::nullopt);
  if (waiting && *waiting) {
    // Never offered, so nobody is there to tell.
    static_cast<void>(box->remove(transfer_id));
    list_.mark_status(transfer_id, kCanceled);
    return;
  }
  // The row is marked here when there was a resume record to clear. Without one it is left alone,
  // and the service is told in either case.
  if (auto store = resume_store(); store && cleanup_dead_resume_state(*store, transfer_id)) {
    list_.mark_status(transfer_id, kCanceled);
  }
  auto w = wire();
  tell_cancelled(w ? std::optional<Wire>(std::move(*w)) : std::nullopt, transfer_id);
}

// The wire, outbox and resume store are opened once and used for all rows. The result counts every
// listed row, also those already ended: with five rows of which two are active, two are cancelled
// and 5 is returned.
std::size_t TransfersService::cancel_all(bool clear_history) {
  const auto listed = list_.statuses();
  auto w = wire();
  const std::optional<Wire> told = w ? std::optional<Wire>(std::move(*w)) : std::nullopt;
  const auto box = outbox();
  const auto store = resume_store();
  for (const auto& [id, status] : listed) {
    if (!is_active(status)) continue;
    const bool running = cancels_.raise(id);
    bool waited = false;
    if (box) {
      // Read before the removal, since afterwards nothing would show whether this send had been
      // waiting.
      auto entry = box->load(id);
      waited = entry && *entry;
      static_cast<void>(box->remove(id));
    }
    if (store) cleanup_dead_resume_state(*store, id);
    // A running transfer writes its own end; the others end here.
    if (!running) list_.mark_status(id, kCanceled);
    // A waiting send was never offered: nobody is there to tell.
    if (!waited) tell_cancelled(told, id);
  }
  if (clear_history) {
    if (const auto db = history_db()) {
      if (auto history = TransfersStore::open(*db)) {
        // Goes by the rows listed at the start, ended ones included; a history entry that was not
        // in the list stays.
        for (const auto& [id, status] : listed) static_cast<void>(history->remove(id));
      }
    }
    list_.clear();
  }
  return listed.size();
}

std::optional<std::filesystem::path> TransfersService::history_db() const {
  return transfers_db(world_.paths);
}

std::vector<std::pair<filesend::IncomingOffer, std::optional<filesend::Manifest>>>
TransfersService::offers() const {
  auto listed = pending_.listing();
  // Without this device's key nothing of an offer is readable here any more.
  if (!creds_.filesend_secret()) {
    // Clears the manifests in the returned copy only. The pending offers keep theirs, so they show
    // again once the key is back, without a new peek.
    for (auto& [offer, manifest] : listed) manifest.reset();
  }
  return listed;
}

// Credentials go first, so no new Wire can be made while the running transfers are waited for. If
// the limit passes, the result is false with credentials and signaling already gone, but offers,
// rows and resume requests still in place.
bool TransfersService::quiesce_for_reset(std::chrono::nanoseconds limit) {
  creds_.set(std::nullopt);
  {
    // Held only for the reset: a running transfer may need this lock through signaling(), and
    // holding it during the wait below could keep that transfer from ending.
    std::lock_guard lock(signaling_mu_);
    signaling_.reset();
    signaling_key_.clear();
  }
  if (!cancels_.cancel_all_and_wait(limit)) return false;
  // Cleared only after the wait, because a transfer that is still ending may write its row.
  pending_.update([](auto& offers) { offers.clear(); });
  list_.clear();
  std::lock_guard lock(requests_mu_);
  resume_requests_.clear();
  return true;
}

// The flag is set before the wake. The other way round, the loop could wake, find no request and
// go back to waiting.
void TransfersService::poll_now() {
  poll_.poll_now->store(true);
  poll_.next_poll_at_ms->store(world_.clock->now_ms());
  poll_wake_.wake();
}

// The request is queued before the poll is woken, and the lock is released by then.
void TransfersService::resume_now(std::string transfer_id) {
  {
    std::lock_guard lock(requests_mu_);
    resume_requests_.push_back(std::move(transfer_id));
  }
  poll_now();
}

// Three separate reads, so the values may come from different moments of a running poll.
TransfersService::PollStatus TransfersService::poll_status() const {
  return PollStatus{poll_.next_poll_at_ms->load(), poll_.failed_attempts->load(),
                    poll_.unreachable_since_ms->load()};
}

// Waits first and polls after, so the first poll comes one pause after the start unless poll_now()
// was called. Only this thread uses the streak; others see it through the values copied out at the
// end of each round.
void TransfersService::poll_loop() {
  PollStreak streak([this](const StreakNote& note) {
    log(note.message);
    // A continuing outage is logged but not recorded as an error again, so a long one does not
    // fill the error record.
    if (note.kind != StreakNote::Kind::StillUnreachable && world_.record_error) {
      world_.record_error("filesend poll", note.message);
    }
  });
  while (!poll_wake_.stopped()) {
    const std::uint64_t now = world_.clock->now_ms();
    // The pause depends on the failures so far. The second argument is the clock's millisecond
    // part in nanoseconds: a time ending in 250 ms gives 250,000,000, so it stays below one
    // second.
    const std::uint64_t wait =
        poll_wait_ms(poll_pause_ms(streak.failures()), (now % 1'000) * std::uint64_t{1'000'000});
    poll_.next_poll_at_ms->store(tolvarine_core::base::saturating_add(now, wait));
    // Real time, whatever the clock: the wait is cut short by a request or the stop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    // Taking the request clears it, so several during one wait lead to one poll, and one made
    // while a poll runs skips the next wait. A wake without a request goes round again for the
    // time that is left.
    while (!poll_.poll_now->exchange(false)) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      if (poll_wake_.wait_or_wake(left) == StopSignal::Wake::Stopped) return;
    }
    // A stop that arrives together with a request wins: no poll is begun.
    if (poll_wake_.stopped()) return;
    // With no account linked there is nothing to ask and nothing has failed, so the counts go to
    // zero and a later link starts with a clean streak.
    if (!settings_.snapshot()->account) {
      streak.reset();
      poll_.failed_attempts->store(0);
      poll_.unreachable_since_ms->store(0);
      continue;
    }
    if (auto polled = poll_once(); !polled) {
      const std::string why = polled.error().user_message();
      debug(fmt::format("filesend poll: attempt failed: {}", why));
      streak.fail(why, world_.clock->now_ms());
    } else {
      streak.ok(world_.clock->now_ms());
    }
    // Copied out after success and failure alike, so poll_status() drops back to zero failures
    // once the service answers.
    poll_.failed_attempts->store(streak.failures());
    poll_.unreachable_since_ms->store(streak.since_ms());
  }
}

}  // namespace tolvarine_desktop::transfers
