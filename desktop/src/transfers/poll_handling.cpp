/*
 * Works through one poll in a fixed order: cancellations first, then revocations, then the offers
 * that are left. Cancellations touch the transfer list and the cancel flags, while revocations and
 * new offers meet in the pending list. Because revocations are applied before any offer is looked
 * at, one revoked in the same poll is neither accepted nor announced. The remaining offers are
 * judged against a single settings snapshot, so a change of settings halfway does not split the
 * batch.
 */
#include "transfers/poll_handling.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "filesend/resume_store.hpp"
#include "transfers/offer_poll.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
using tolvarine_core::base::equal_ascii_ci;

bool trusted(const settings::AppConfig& config, std::string_view from_email) {
  return std::any_of(config.trusted_contacts.begin(), config.trusted_contacts.end(),
                     [&](const std::string& t) { return equal_ascii_ci(t, from_email); });
}

}  // namespace

bool accepts_at_once(const settings::AppConfig& config, std::string_view from_email) {
  switch (config.receiving_mode) {
    case settings::ReceivingMode::AutoAcceptAnyVerified:
      return true;
    case settings::ReceivingMode::PromptWithTrustedAutoAccept:
      return trusted(config, from_email);
    case settings::ReceivingMode::AlwaysAsk:
      return false;
  }
  // Reached only when the mode holds a value outside the enumeration; the user is then asked.
  return false;
}

void handle_polled(PollContext& ctx, const std::vector<filesend::IncomingControl>& controls,
                   std::vector<filesend::IncomingOffer> fresh) {
  for (const filesend::IncomingControl& control : controls) {
    if (control.kind != filesend::IncomingControl::Kind::TransferCancelled) continue;
    if (const auto status = ctx.list.current_status(control.transfer_id)) {
      // The direction tells which side cancelled: for a receive the peer is the sender, otherwise
      // the receiver. A transfer gone from the list since the status was read counts as a send.
      const bool receiving = [&] {
        for (const auto& t : ctx.list.snapshot()) {
          if (t.transfer_id == control.transfer_id) return t.direction == kReceive;
        }
        return false;
      }();
      const std::string_view now = receiving ? kCancelledBySender : kCancelledByReceiver;
      ctx.list.mark_status(control.transfer_id, now);
      ctx.log(fmt::format("filesend: transfer cancelled by peer ({})", now));
    }
    // This runs even for an id the list does not know. When no running transfer takes the flag,
    // nothing else would clear its resume data, so it is removed here.
    if (!ctx.cancels.raise(control.transfer_id) && ctx.cleanup_resume) {
      ctx.cleanup_resume(control.transfer_id);
    }
  }
  PolledOffers polled;
  // The new offers come back in `polled.fresh` and are not put on the waiting list yet, since each
  // must still pass the checks below. `fresh` is moved from after this.
  ctx.pending.update([&](std::vector<filesend::IncomingOffer>& waiting) {
    polled = apply_poll_messages(waiting, controls, std::move(fresh));
  });
  for (const std::string& id : polled.revoked) {
    ctx.log("filesend: pending offer revoked (handled on another device)");
    if (ctx.offer_revoked) ctx.offer_revoked(id);
  }
  if (polled.fresh.empty()) return;
  const auto config = ctx.settings.snapshot();
  for (filesend::IncomingOffer& offer : polled.fresh) {
    // An id the commands and the resume records could not name: nothing could answer, cancel
    // or resume such a transfer.
    if (!filesend::valid_transfer_id(offer.transfer_id)) {
      ctx.log("filesend: dropped an offer whose transfer id is not usable");
      continue;
    }
    // Delivered again (the service repeats what it is not sure arrived): listed once.
    if (ctx.pending.contains(offer.transfer_id)) continue;
    // Blocking goes by account and trust by address. This check stands before the accept, so a
    // blocked sender is dropped even when the mode takes any offer.
    if (std::find(config->blocked_contacts.begin(), config->blocked_contacts.end(),
                  offer.from_account) != config->blocked_contacts.end()) {
      ctx.log(fmt::format("filesend: dropped offer from blocked sender {}", offer.from_account));
      continue;
    }
    // The order matters: the worker is started only once the mode agrees. It gets a copy, so that
    // when none starts the offer is still whole and can wait for the user.
    if (accepts_at_once(*config, offer.from_email) && ctx.accept_in_background &&
        ctx.accept_in_background(offer)) {
      continue;
    }
    // Copied out because the offer is moved into the pending list before the notice names its
    // sender.
    const std::string from = offer.from_email;
    if (!ctx.pending.add(std::move(offer))) continue;
    if (ctx.show_files) ctx.show_files();
    if (ctx.notify)
      ctx.notify("Tolvarine file offer", fmt::format("{} wants to send you a file.", from));
  }
}

}  // namespace tolvarine_desktop::transfers
