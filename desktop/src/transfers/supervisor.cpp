// The supervisor's steps of the transfers service: the start-up load, and the tick that hands
// waiting sends back and resumes interrupted transfers on their schedule.
#include <fmt/format.h>

#include <utility>

#include "account/client.hpp"
#include "filesend/ladder.hpp"
#include "transfers/resume.hpp"
#include "transfers/service.hpp"
#include "transfers/supervisor_load.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {

namespace filesend = tolvarine_core::filesend;
using tolvarine_core::Result;

// The error text left on a row once its retry schedule has run out.
inline constexpr std::string_view kGaveUpRetrying = "gave up after repeated retries";

void TransfersService::supervisor_startup() {
  const auto resume = resume_store();
  supervisor_startup_load(list_, transfers_db(world_.paths), resume.get(), outbox(),
                          world_.clock->now_ms(), [this](std::string_view line) { log(line); });
}

// Takes the lock that a tick holds from start to end, so a call made during a tick waits for it,
// including any transfer that tick is resuming.
std::optional<RetrySchedule::Entry> TransfersService::retry_entry(
    std::string_view transfer_id) const {
  std::lock_guard lock(tick_mu_);
  return schedule_.entry(transfer_id);
}

void TransfersService::supervisor_tick() {
  std::lock_guard lock(tick_mu_);
  if (!settings_.snapshot()->account) return;  // everything waits for a linked account
  const std::uint64_t now = world_.clock->now_ms();

  std::vector<std::string> requests;
  {
    // Requests are swapped out under their own short lock, so whoever asks for a resume never
    // waits for the transfers this tick runs.
    std::lock_guard requests_lock(requests_mu_);
    requests.swap(resume_requests_);
  }
  bool pass_outbox = false;
  const auto box = outbox();
  // An id may name a waiting send or an interrupted transfer. The outbox is asked first; no
  // outbox, a failed load and an unknown id all lead to the resume schedule.
  for (std::string& id : requests) {
    auto entry = box ? box->load(id) : Result<std::optional<OutboxEntry>>(std::nullopt);
    if (entry && *entry) {
      // A waiting send asked for again: its week starts over and the pass comes now.
      OutboxEntry& e = **entry;
      e.queued_at_ms = now;
      e.attempts = 0;
      static_cast<void>(box->save(e));
      list_.upsert(outbox_row(e, kQueued, now));
      pass_outbox = true;
    } else {
      schedule_.request_now(id, now);
    }
  }
  if (pass_outbox || older_than(last_outbox_pass_ms_, now, kOutboxPassEveryMs)) {
    outbox_pass(now);
  }

  const auto interrupted = list_.interrupted();
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, direction] : interrupted) ids.insert(id);
  // Entries whose row is no longer interrupted are dropped, including a request just noted above
  // for such a row.
  schedule_.keep_only(ids);
  for (const auto& [id, direction] : interrupted) {
    // The first sighting only starts the schedule: a row noted at time 0 is not due until 30 s
    // later, so this tick passes over it.
    if (!schedule_.entry(id)) schedule_.note_interrupted(id, now);
    if (!schedule_.due(id, now)) continue;
    const auto failure = attempt_resume(id, direction);
    if (!failure) {
      schedule_.forget(id);
      continue;
    }
    // The clock is read again because the attempt may have taken long; the pause counts from its
    // end, not from the start of the tick.
    const auto verdict = schedule_.failed(id, world_.clock->now_ms());
    if (std::holds_alternative<RetrySchedule::GiveUp>(verdict)) {
      // The resume record and any partial file go with the row's last hope, otherwise the record
      // would outlive the transfer.
      if (auto store = resume_store()) cleanup_dead_resume_state(*store, id);
      if (world_.telemetry) world_.telemetry("xfer_failed", "network");
      list_.mark_error(id, kError, std::string(kGaveUpRetrying));
    } else {
      const auto& retry = std::get<RetrySchedule::RetryIn>(verdict);
      debug(fmt::format("filesend: transfer will be retried in {} s (attempt {})",
                        retry.pause_ms / 1'000, retry.attempt));
    }
  }
}

// Runs under the tick's lock. Each entry is skipped, dropped, shown as expired, left waiting or
// handed to a worker, and one entry's outcome does not stop the others.
void TransfersService::outbox_pass(std::uint64_t now) {
  const auto box = outbox();
  if (!box) return;
  auto entries = box->load_all();
  if (!entries || entries->empty()) return;  // not counted: the next tick looks again
  if (auto w = wire()) {
    for (OutboxEntry& entry : *entries) {
      {
        std::lock_guard lock(handing_mu_);
        // A worker that has not yet removed its entry leaves it visible in the outbox; the mark
        // keeps a later pass from sending it twice.
        if (handing_.contains(entry.id)) continue;
      }
      if (list_.current_status(entry.id) == kCanceled) {
        static_cast<void>(box->remove(entry.id));
        continue;
      }
      if (older_than(entry.queued_at_ms, now, kOutboxEntryLifeMs)) {
        list_.upsert(outbox_row(entry, kExpired, now));  // the file stays for the user to see
        continue;
      }
      if (!recipient_reachable(w->client->lookup(w->token.view(), entry.to_email))) continue;
      {
        std::lock_guard lock(handing_mu_);
        // Marked before the worker is started, so the worker's own erase cannot come first and
        // leave the mark behind for good.
        handing_.insert(entry.id);
      }
      // The entry leaves the outbox only once its worker runs, so a send that could not
      // start still waits there.
      auto started = workers_.spawn("filesend-outbox", [this, entry] {
        // The entry must go before the mark is cleared, or a pass in between would find it
        // unmarked and hand it over again.
        list_.remove(entry.id);  // the row, and the entry with it
        {
          std::lock_guard lock(handing_mu_);
          handing_.erase(entry.id);
        }
        SendFiles request;
        request.to_email = entry.to_email;
        request.paths = entry.paths;
        request.from_outbox = true;
        // The entry is gone by now, so its count of attempts and its queue time travel with the
        // request.
        request.attempts = entry.attempts;
        request.queued_at_ms = entry.queued_at_ms;
        if (auto sent = send_files(request); !sent) {
          log(fmt::format("filesend: outbox send failed: {}", sent.error().user_message()));
        }
      });
      if (!started) {
        // With no worker to clear the mark it is cleared here, so a later pass can take the entry
        // again.
        std::lock_guard lock(handing_mu_);
        handing_.erase(entry.id);
        log(fmt::format("filesend: outbox send could not start: {}",
                        started.error().user_message()));
      }
    }
  }
  last_outbox_pass_ms_ = now;
}

// Returns a message when the attempt failed and is worth repeating, and none when the transfer
// needs no further try, whether it completed or ended for good. Failing to get the wire or the
// ladder inputs also counts as a failed attempt.
std::optional<std::string> TransfersService::attempt_resume(const std::string& id,
                                                            const std::string& direction) {
  auto w = wire();
  if (!w) return w.error().user_message();
  auto ladder = ladder_inputs(*w);
  if (!ladder) return ladder.error().user_message();
  ResumeContext ctx{
      settings_,
      world_.paths,
      list_,
      creds_,
      cancels_,
      w->directory(),
      shared_signaling(*w),
      resume_store(),
      [this, out = direction == kSend](std::uint64_t bytes, std::string_view transport) {
        if (world_.record_usage) world_.record_usage(bytes, transport, out ? "out" : "in");
      },
      notify_filesend(),
      world_.arrival,
      make_resume_relay(std::move(*ladder)),
      world_.telemetry,
      [this](std::string_view line) { log(line); },
      *world_.clock,
      counters_};
  return direction == kSend ? resume_send_once(ctx, id) : resume_receive_once(ctx, id);
}

}  // namespace tolvarine_desktop::transfers
