#include "transfers/resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "filesend/download_sink.hpp"
#include "settings/app_config.hpp"
#include "transfers/engine_setup.hpp"
#include "transfers/receive_support.hpp"
#include "transfers/supervisor_rules.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;

}  // namespace

std::optional<std::string> resume_send_once(ResumeContext& ctx, const std::string& transfer_id) {
  auto service = ctx.creds.filesend_creds(ctx.settings);
  if (!service) return service.error().user_message();
  auto secret = ctx.creds.filesend_secret();
  if (!secret) return secret.error().user_message();
  if (!ctx.resume) return std::string(kNoResumeStore);
  auto loaded = ctx.resume->load_sender(transfer_id);
  if (!loaded) return loaded.error().user_message();
  if (!*loaded) return std::string(kNoResumeState);
  const filesend::SenderResume& record = **loaded;
  if (older_than(record.started_at_ms, ctx.clock.now_ms(), kResumeRecordLifeMs)) {
    static_cast<void>(ctx.resume->remove(transfer_id, filesend::ResumeKind::Send));
    ctx.list.mark_error(transfer_id, kError, std::string(kExpiredTransfer));
    return std::string(kExpiredTransfer);
  }
  auto device = tolvarine_core::vault::DeviceKeypair::from_secret(secret->bytes());
  if (!device) return device.error().user_message();

  const std::optional<std::string> name = file_name_of(record.file_path);
  const std::uint64_t size = size_on_disk(record.file_path);
  const CancelFlags::Flag cancelled = ctx.cancels.enlist(transfer_id);
  FilesendTransfer row;
  row.transfer_id = transfer_id;
  row.direction = std::string(kSend);
  row.peer_email = record.to_email;
  row.filename = name;
  row.status = std::string(kSending);
  row.transport = "relay";
  row.updated_at = ctx.clock.now_ms();
  row.progress_sent =
      std::min(tolvarine_core::base::saturating_mul(record.next_seq, filesend::kChunkSize), size);
  row.progress_total = size;
  ctx.list.upsert(row);
  if (ctx.telemetry) ctx.telemetry("xfer_resumed", "relay");

  ConfigTofuStore tofu(ctx.settings);
  filesend::Engine engine =
      make_engine(EngineParts{ctx.directory, ctx.signaling, tofu, *device, std::nullopt,
                              std::nullopt, ctx.counters, ctx.clock});
  filesend::SenderResume next = record;
  auto sent = engine.resume_send(
      record, filesend::RelayContext{service->base, service->token.clone(), transfer_id},
      [&](std::uint64_t chunks) {
        ctx.list.update_progress(
            transfer_id,
            std::min(tolvarine_core::base::saturating_mul(chunks, filesend::kChunkSize), size),
            size);
      },
      [cancelled] { return cancelled->load(); },
      [&](std::uint64_t next_seq) {
        next.next_seq = next_seq;
        if (auto kept = ctx.resume->save_sender(next); !kept) {
          ctx.log(
              fmt::format("filesend: resume checkpoint failed: {}", kept.error().user_message()));
        }
      });
  ctx.cancels.remove(transfer_id);
  ctx.cancels.settle(cancelled, sent);

  if (sent) {
    static_cast<void>(ctx.resume->remove(transfer_id, filesend::ResumeKind::Send));
    if (ctx.record_usage) ctx.record_usage(size, "relay");
    row.status = std::string(kComplete);
    row.bytes = size;
    row.progress_sent = 0;
    row.progress_total = 0;
    row.updated_at = ctx.clock.now_ms();
    ctx.list.upsert(std::move(row));
    return std::nullopt;
  }
  const tolvarine_core::Error& error = sent.error();
  switch (resume_class(error)) {
    case ResumeClass::Retryable:
      ctx.log(fmt::format("filesend resume send still interrupted: {}", error.user_message()));
      ctx.list.mark_status(transfer_id, kInterrupted);
      return error.user_message();
    case ResumeClass::Cancelled:
      static_cast<void>(ctx.resume->remove(transfer_id, filesend::ResumeKind::Send));
      ctx.list.mark_status(transfer_id, kCanceled);
      return std::nullopt;
    case ResumeClass::Failed:
      break;
  }
  static_cast<void>(ctx.resume->remove(transfer_id, filesend::ResumeKind::Send));
  ctx.log(fmt::format("filesend resume send failed: {}", error.user_message()));
  if (ctx.telemetry) ctx.telemetry("xfer_failed", xfer_failed_detail(error));
  ctx.list.mark_error(transfer_id, kError, error.user_message());
  return std::nullopt;
}

std::optional<std::string> resume_receive_once(ResumeContext& ctx, const std::string& transfer_id) {
  auto service = ctx.creds.filesend_creds(ctx.settings);
  if (!service) return service.error().user_message();
  auto secret = ctx.creds.filesend_secret();
  if (!secret) return secret.error().user_message();
  if (!ctx.resume) return std::string(kNoResumeStore);
  auto loaded = ctx.resume->load_receiver(transfer_id);
  if (!loaded) return loaded.error().user_message();
  if (!*loaded) return std::string(kNoResumeState);
  const filesend::ReceiverResume record = **loaded;
  const auto folder = settings::effective_save_dir(ctx.paths, *ctx.settings.snapshot());
  if (!folder) return std::string("no download folder is available");
  const auto drop_state = [&] {
    static_cast<void>(ctx.resume->remove(transfer_id, filesend::ResumeKind::Receive));
    std::error_code ec;
    std::filesystem::remove(record.temp_path, ec);
  };
  if (older_than(record.started_at_ms, ctx.clock.now_ms(), kResumeRecordLifeMs)) {
    drop_state();
    ctx.list.mark_error(transfer_id, kError, std::string(kExpiredTransfer));
    return std::string(kExpiredTransfer);
  }
  auto device = tolvarine_core::vault::DeviceKeypair::from_secret(secret->bytes());
  if (!device) return device.error().user_message();

  const CancelFlags::Flag cancelled = ctx.cancels.enlist(transfer_id);
  FilesendTransfer row;
  row.transfer_id = transfer_id;
  row.direction = std::string(kReceive);
  row.peer_email = record.from_email;
  row.status = std::string(kReceiving);
  row.transport = "relay";
  row.updated_at = ctx.clock.now_ms();
  row.progress_sent = record.bytes_done;
  ctx.list.upsert(row);

  filesend::DownloadSink sink(*folder, {}, ctx.clock);
  sink.resume_into(record.temp_path);
  if (ctx.telemetry) ctx.telemetry("xfer_resumed", "relay");
  ConfigTofuStore tofu(ctx.settings);
  filesend::Engine engine =
      make_engine(EngineParts{ctx.directory, ctx.signaling, tofu, *device, std::nullopt,
                              std::nullopt, ctx.counters, ctx.clock});
  filesend::ReceiveRequest request;
  request.connect = [&ctx, &transfer_id] { return ctx.relay(transfer_id); };
  request.sink = &sink;
  request.is_cancelled = [cancelled] { return cancelled->load(); };
  request.on_progress =
      make_receive_persist(ctx.list, transfer_id, ctx.resume, record, nullptr, nullptr, ctx.log);
  auto received = engine.resume_receive(record, request);
  ctx.cancels.remove(transfer_id);
  ctx.cancels.settle(cancelled, received);

  if (received) {
    static_cast<void>(ctx.resume->remove(transfer_id, filesend::ResumeKind::Receive));
    record_received(ctx.list, std::move(row), *received, record.from_email, "relay",
                    ReceivedHooks{ctx.record_usage, ctx.notify, ctx.arrival}, ctx.clock.now_ms());
    return std::nullopt;
  }
  const tolvarine_core::Error& error = received.error();
  switch (resume_class(error)) {
    case ResumeClass::Retryable:
      ctx.log(fmt::format("filesend resume receive still interrupted: {}", error.user_message()));
      ctx.list.mark_status(transfer_id, kInterrupted);
      return error.user_message();
    case ResumeClass::Cancelled:
      drop_state();
      ctx.list.mark_error(transfer_id, kCanceled, std::nullopt);
      return std::nullopt;
    case ResumeClass::Failed:
      break;
  }
  ctx.log(fmt::format("filesend resume receive failed: {}", error.user_message()));
  if (ctx.telemetry) ctx.telemetry("xfer_failed", xfer_failed_detail(error));
  drop_state();
  ctx.list.mark_error(transfer_id, kError, error.user_message());
  return std::nullopt;
}

}  // namespace tolvarine_desktop::transfers
