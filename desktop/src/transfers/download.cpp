/*
 * Takes an accepted offer through to its final row in the transfer list. The receive is enlisted
 * under a cancel flag, the engine pulls chunks into a sink in the download folder, and a
 * checkpoint runs as progress is made. Whatever the engine returns is first adjusted for a raised
 * flag and then sorted into interrupted, complete, cancelled or failed. The flags are shared
 * between the receiving workers and whoever cancels, so the map is touched only under its mutex,
 * while the workers poll their own flag without it.
 */
#include "transfers/download.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "filesend/download_sink.hpp"
#include "filesend/ladder.hpp"
#include "settings/app_config.hpp"
#include "transfers/engine_setup.hpp"
#include "transfers/receive_support.hpp"
#include "transfers/supervisor_rules.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::error::Case;
using tolvarine_core::vault::PublicBytes;

// The download sink, telling the progress display the size the manifest gives.
class SizedSink final : public filesend::ReceiveSink {
 public:
  SizedSink(filesend::DownloadSink& inner, std::shared_ptr<std::atomic<std::uint64_t>> size)
      : inner_(inner), size_(std::move(size)) {}
  Result<void> on_manifest(const filesend::Manifest& manifest) override {
    // Stored before the inner sink sees the manifest, so the size is known even if that sink
    // refuses it.
    size_->store(manifest.size);
    return inner_.on_manifest(manifest);
  }
  Result<void> on_chunk(std::span<const std::uint8_t> plain) override {
    return inner_.on_chunk(plain);
  }
  Result<std::filesystem::path> on_complete() override { return inner_.on_complete(); }
  std::optional<std::filesystem::path> partial_file() const override {
    return inner_.partial_file();
  }
  void discard() override { inner_.discard(); }

 private:
  filesend::DownloadSink& inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> size_;
};

// Fills only what the offer tells; the transport and the error text are left for the caller to set
// where they apply.
FilesendTransfer receive_row(const filesend::IncomingOffer& offer, std::string_view status,
                             std::uint64_t now_ms) {
  FilesendTransfer t;
  t.transfer_id = offer.transfer_id;
  t.direction = std::string(kReceive);
  t.peer_email = offer.from_email;
  t.status = std::string(status);
  t.updated_at = now_ms;
  return t;
}

}  // namespace

CancelFlags::Flag CancelFlags::enlist(const std::string& transfer_id) {
  std::lock_guard lock(mu_);
  // Reading the quit mark under the same lock that quit() holds leaves no gap: either quit() finds
  // this flag in the map, or the flag starts out raised.
  auto flag = std::make_shared<std::atomic<bool>>(quitting_.load());
  // The holder of a replaced flag keeps its own pointer to it, but a later raise() under this id
  // reaches only the new one.
  flags_.insert_or_assign(transfer_id, flag);
  return flag;
}

bool CancelFlags::raise(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  const auto at = flags_.find(transfer_id);
  if (at == flags_.end()) return false;
  at->second->store(true);
  return true;
}

void CancelFlags::quit() {
  std::lock_guard lock(mu_);
  quitting_.store(true);
  for (auto& [id, flag] : flags_) flag->store(true);
}

void CancelFlags::remove(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  // The flag itself lives on while a worker holds its pointer, so it can still be read after the
  // removal.
  if (auto at = flags_.find(transfer_id); at != flags_.end()) flags_.erase(at);
  if (flags_.empty()) emptied_.notify_all();
}

// Leaves the quit mark alone, so transfers enlisted afterwards start with a lowered flag. The wait
// gives up the lock while it sleeps, which is what lets remove() empty the map; with nothing
// enlisted it returns true at once.
bool CancelFlags::cancel_all_and_wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  for (auto& [id, flag] : flags_) flag->store(true);
  return emptied_.wait_for(lock, limit, [&] { return flags_.empty(); });
}

bool CancelFlags::empty() const {
  std::lock_guard lock(mu_);
  return flags_.empty();
}

std::vector<PublicBytes> allowed_sender_keys(const settings::AppConfig& config,
                                             filesend::Directory& directory,
                                             std::string_view from_email) {
  const std::string own = config.account ? config.account->email : std::string();
  // Without the check for an empty own address, an unlinked account would match an offer whose
  // sender address is empty too.
  const bool same_account = !own.empty() && tolvarine_core::base::equal_ascii_ci(own, from_email);
  // This account's own devices skip the privacy settings altogether; anyone else must pass them
  // before the directory is asked.
  if (!same_account && !filesend::direct_rungs_allowed(direct_policy_of(config), own, from_email))
    return {};
  auto found = directory.lookup(from_email);
  if (!found || found->kind != tolvarine_core::account::LookupOutcome::Kind::Devices) return {};
  std::vector<PublicBytes> keys;
  for (const auto& device : found->devices) {
    // A device whose key cannot be read is passed over, so for another person the result is the
    // first readable key, not necessarily that of the first device.
    if (auto key = public_key_of(device)) {
      keys.push_back(*key);
      if (!same_account) break;  // a person's device: the one the directory names first
    }
  }
  return keys;
}

Result<void> accept_and_download(DownloadContext& ctx, const filesend::IncomingOffer& offer) {
  TVR_TRY(const tolvarine_core::crypto::Key secret, ctx.creds.filesend_secret());
  const auto config = ctx.settings.snapshot();
  const auto folder = settings::effective_save_dir(ctx.paths, *config);
  if (!folder) return fail(Error::message("no download folder is available"));
  TVR_TRY(const tolvarine_core::vault::DeviceKeypair device,
          tolvarine_core::vault::DeviceKeypair::from_secret(secret.bytes()));

  ConfigTofuStore tofu(ctx.settings);
  filesend::Engine engine = make_engine(EngineParts{
      ctx.directory, ctx.signaling, tofu, device,
      config->account ? std::optional<std::string>(config->account->email) : std::nullopt,
      std::nullopt, ctx.counters, ctx.clock});

  // The label is behind a shared pointer because the ladder gets the plan as const and still has
  // to write which rung it took.
  ReceivePlan plan{offer.transfer_id,
                   allowed_sender_keys(*config, *ctx.directory, offer.from_email),
                   std::make_shared<std::string>()};
  // Enlisted before the row appears, so a cancel made on seeing the row finds a flag to raise.
  const CancelFlags::Flag cancelled = ctx.cancels.enlist(offer.transfer_id);
  ctx.list.upsert(receive_row(offer, kReceiving, ctx.clock.now_ms()));

  filesend::DownloadSink sink(*folder, {}, ctx.clock);
  // Written by the sized sink when the manifest arrives and passed to the checkpoint as well; 0
  // means that no manifest has come yet.
  auto expected = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto saved = std::make_shared<std::atomic<bool>>(false);
  filesend::ReceiveRequest request;
  request.connect = [&ctx, &plan] { return ctx.ladder(plan); };
  request.chunk_attempts = ctx.chunk_attempts;
  SizedSink sized(sink, expected);
  request.sink = &sized;
  request.is_cancelled = [cancelled] { return cancelled->load(); };
  const auto checkpoint = make_receive_persist(
      ctx.list, offer.transfer_id, ctx.resume,
      FreshReceive{offer, [&sink] { return sink.temp_path(); }, ctx.clock.now_ms()}, expected,
      saved, ctx.log);
  request.on_progress = checkpoint;
  auto received = engine.accept_offer_resumable(offer, request);
  // The local pointer keeps the flag readable for settle() after it has left the map.
  ctx.cancels.remove(offer.transfer_id);
  // Has to run before the branches below, since it may rewrite the error they sort by: a user's
  // cancel becomes Cancelled, a quit becomes a transport error.
  ctx.cancels.settle(cancelled, received);
  const std::string transport = *plan.rung_label;

  // Only this ending keeps both the partial file and the resume record, so it returns before the
  // clean-up further down.
  if (!received && saved->load() && resume_class(received.error()) == ResumeClass::Retryable) {
    ctx.log(fmt::format("filesend receive interrupted: {}", received.error().user_message()));
    auto row = receive_row(offer, kInterrupted, ctx.clock.now_ms());
    row.error = received.error().user_message();
    row.transport = transport;
    ctx.list.upsert(std::move(row));
    return fail(std::move(received).error());
  }
  // Reached on success and on final failure alike, so no record outlives a receive that will not
  // be carried on.
  if (saved->load() && ctx.resume) {
    static_cast<void>(ctx.resume->remove(offer.transfer_id, filesend::ResumeKind::Receive));
  }
  if (received) {
    record_received(ctx.list, receive_row(offer, kComplete, 0), *received, offer.from_email,
                    transport, ReceivedHooks{ctx.record_usage, ctx.notify, ctx.arrival},
                    ctx.clock.now_ms());
    return {};
  }
  sink.discard();
  const Error& error = received.error();
  auto row = receive_row(offer, kError, ctx.clock.now_ms());
  row.transport = transport;
  if (error.code() == Case::Cancelled) {
    // The current status must be read before the upsert below replaces it; it is the only trace
    // here that the sender, not this user, cancelled.
    const bool by_sender = ctx.list.current_status(offer.transfer_id) == kCancelledBySender;
    row.status = std::string(by_sender ? kCancelledBySender : kCanceled);
  } else {
    ctx.log(fmt::format("filesend accept error: {}", error.user_message()));
    row.error = error.user_message();
  }
  ctx.list.upsert(std::move(row));
  return fail(error);
}

}  // namespace tolvarine_desktop::transfers
