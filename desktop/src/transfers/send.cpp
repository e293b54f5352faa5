#include "transfers/send.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "filesend/ladder.hpp"
#include "settings/app_config.hpp"
#include "transfers/engine_setup.hpp"
#include "transfers/receive_support.hpp"
#include "transfers/supervisor_load.hpp"
#include "transfers/supervisor_rules.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
namespace account = tolvarine_core::account;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::error::Case;

std::optional<LanCandidate> candidate_of(const account::DirectoryDevice& device) {
  const auto key = public_key_of(device);
  if (!key) return std::nullopt;
  // The receiver advertises the fingerprint of its own key; the directory's text may differ.
  return LanCandidate{tolvarine_core::vault::fingerprint_of_public(*key), *key};
}

// Who a direct pipe may lead to: own devices (all, or the one named), else the recipient's
// first device when the privacy settings let the transfer be direct.
std::vector<LanCandidate> candidates_for(const settings::AppConfig& config,
                                         filesend::Directory& directory, const SendFiles& request,
                                         bool self_send) {
  std::vector<LanCandidate> out;
  if (!self_send) {
    const filesend::DirectPolicy policy = direct_policy_of(config);
    const std::string own = config.account ? config.account->email : std::string();
    if (!filesend::direct_rungs_allowed(policy, own, request.to_email)) return out;
  }
  auto found = directory.lookup(request.to_email);
  if (!found || found->kind != account::LookupOutcome::Kind::Devices) return out;
  for (const auto& device : found->devices) {
    if (self_send && request.device_id && device.device_id != *request.device_id) continue;
    if (auto c = candidate_of(device)) {
      out.push_back(std::move(*c));
      if (!self_send || request.device_id) break;
    }
  }
  return out;
}

FilesendTransfer send_row(const std::string& id, const SendFiles& request,
                          std::optional<std::string> name, std::string_view status,
                          std::uint64_t now_ms) {
  FilesendTransfer t;
  t.transfer_id = id;
  t.direction = std::string(kSend);
  t.peer_email = request.to_email;
  t.filename = std::move(name);
  t.status = std::string(status);
  t.updated_at = now_ms;
  return t;
}

// The files from `first` on, waiting in the outbox under a new id.
Result<FilesendTransfer> queue(SendContext& ctx, const SendFiles& request, std::size_t first,
                               std::uint32_t attempts, std::uint64_t queued_at) {
  TVR_TRY(std::string id, generate_transfer_id());
  OutboxEntry entry{
      id, request.to_email,
      std::vector<std::string>(request.paths.begin() + static_cast<std::ptrdiff_t>(first),
                               request.paths.end()),
      queued_at, attempts};
  if (ctx.outbox) TVR_TRY_VOID(ctx.outbox->save(entry));
  FilesendTransfer row = outbox_row(entry, kQueued, ctx.clock.now_ms());
  ctx.list.upsert(row);
  return row;
}

}  // namespace

Result<std::vector<FilesendTransfer>> blocking_send_files(SendContext& ctx,
                                                          const SendFiles& request) {
  const std::uint64_t start = request.queued_at_ms.value_or(ctx.clock.now_ms());
  TVR_TRY_VOID(ctx.creds.filesend_creds(ctx.settings));
  TVR_TRY(const tolvarine_core::crypto::Key secret, ctx.creds.filesend_secret());
  TVR_TRY(const tolvarine_core::vault::DeviceKeypair device,
          tolvarine_core::vault::DeviceKeypair::from_secret(secret.bytes()));
  const auto config = ctx.settings.snapshot();
  const std::optional<std::string> own =
      config->account ? std::optional<std::string>(config->account->email) : std::nullopt;
  const bool self_send = own && tolvarine_core::base::equal_ascii_ci(*own, request.to_email);

  bool recipient_known = true;
  if (!request.from_outbox && !self_send) {
    auto found = ctx.directory->lookup(request.to_email);
    if (!found || found->kind != account::LookupOutcome::Kind::Devices) {
      recipient_known = false;
    } else {
      const auto& devices = found->devices;
      recipient_known = std::any_of(devices.begin(), devices.end(),
                                    [](const auto& d) { return d.online.has_value(); });
      if (recipient_known && !recipient_reachable(found)) {
        TVR_TRY(FilesendTransfer row, queue(ctx, request, 0, request.attempts, start));
        return std::vector<FilesendTransfer>{std::move(row)};
      }
    }
  }

  const std::vector<LanCandidate> candidates =
      candidates_for(*config, *ctx.directory, request, self_send);
  ConfigTofuStore tofu(ctx.settings);
  std::vector<FilesendTransfer> rows;
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    const std::string& path = request.paths[i];
    TVR_TRY(const std::string id, generate_transfer_id());
    const std::optional<std::string> name = file_name_of(path);
    const std::uint64_t size = size_on_disk(path);
    const CancelFlags::Flag cancelled = ctx.cancels.enlist(id);
    auto sending = send_row(id, request, name, kSending, ctx.clock.now_ms());
    sending.progress_total = size;
    ctx.list.upsert(sending);

    auto signaling = ctx.signaling();
    if (!signaling) {
      // Not left "sending" for ever.
      ctx.cancels.remove(id);
      auto failed = send_row(id, request, name, kError, ctx.clock.now_ms());
      failed.error = signaling.error().user_message();
      ctx.list.upsert(std::move(failed));
      return fail(std::move(signaling).error());
    }
    filesend::Engine engine = make_engine(EngineParts{ctx.directory, *signaling, tofu, device, own,
                                                      self_send ? request.device_id : std::nullopt,
                                                      ctx.counters, ctx.clock});

    SendPlan plan{id, candidates, std::make_shared<std::string>()};
    bool accepted = false;
    bool saved = false;
    filesend::SendRequest send;
    send.to_email = request.to_email;
    send.path = path;
    send.transfer_id = id;
    send.connect = [&ctx, &plan] { return ctx.ladder(plan); };
    send.accept_attempts = ctx.accept_polls;
    send.between_polls = [&ctx] { ctx.clock.sleep_for(ctx.accept_pause); };
    send.is_cancelled = [cancelled] { return cancelled->load(); };
    send.on_event = [&](const filesend::SendEvent& event) {
      if (event.kind == filesend::SendEvent::Kind::Accepted) {
        accepted = true;
      } else {
        const std::uint64_t done = std::min(
            tolvarine_core::base::saturating_mul(event.seq + 1, filesend::kChunkSize), size);
        ctx.list.update_progress(id, done, size);
      }
    };
    send.persist = [&](const filesend::SenderResume& record) {
      if (!ctx.resume) return;
      if (auto kept = ctx.resume->save_sender(record); !kept) {
        ctx.log(fmt::format("filesend: resume checkpoint failed: {}", kept.error().user_message()));
        return;
      }
      saved = true;
    };
    auto sent = engine.send_file_resumable(send);
    ctx.cancels.remove(id);
    ctx.cancels.settle(cancelled, sent);
    const std::string transport = *plan.rung_label;

    if (!sent && sent.error().code() == Case::SignalingTimeout && !accepted && recipient_known) {
      if (saved && ctx.resume) {
        static_cast<void>(ctx.resume->remove(id, filesend::ResumeKind::Send));
      }
      ctx.list.remove(id);
      const std::uint32_t attempts = request.attempts + 1;
      if (attempts >= kResumeAttemptsMax ||
          older_than(start, ctx.clock.now_ms(), kResumeGiveUpAfterMs)) {
        // Named with what is left, so no file waits unseen.
        const std::size_t left = request.paths.size() - i - 1;
        auto gave_up = send_row(id, request,
                                left == 0 ? name
                                          : std::optional<std::string>(fmt::format(
                                                "{} (+{} more)", name.value_or(path), left)),
                                kError, ctx.clock.now_ms());
        gave_up.error = std::string(kGaveUpNotAccepted);
        gave_up.transport = transport;
        ctx.list.upsert(gave_up);
        rows.push_back(std::move(gave_up));
        return rows;
      }
      TVR_TRY(FilesendTransfer row, queue(ctx, request, i, attempts, start));
      rows.push_back(std::move(row));
      return rows;
    }

    auto done = send_row(id, request, name, kComplete, ctx.clock.now_ms());
    done.transport = transport;
    if (!sent) {
      const Error& error = sent.error();
      if (error.code() == Case::Cancelled) {
        done.status = ctx.list.current_status(id) == kCancelledByReceiver
                          ? std::string(kCancelledByReceiver)
                          : std::string(kCanceled);
      } else if (error.code() == Case::CancelledByPeer) {
        done.status = std::string(kCancelledByReceiver);
      } else if (saved && resume_class(error) == ResumeClass::Retryable) {
        ctx.log(fmt::format("filesend send interrupted: {}", error.user_message()));
        done.status = std::string(kInterrupted);
        done.error = error.user_message();
      } else {
        ctx.log(fmt::format("filesend send error: {}", error.user_message()));
        done.status = std::string(kError);
        done.error = error.user_message();
      }
    }
    if (saved && ctx.resume && done.status != kInterrupted) {
      static_cast<void>(ctx.resume->remove(id, filesend::ResumeKind::Send));
    }
    if (sent) {
      done.bytes = size_on_disk(path);
      if (ctx.record_usage) ctx.record_usage(done.bytes, transport);
    }
    ctx.list.upsert(done);
    rows.push_back(std::move(done));
  }
  return rows;
}

}  // namespace tolvarine_desktop::transfers
