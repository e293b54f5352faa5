// What one offer poll does with what the service held for this device: transfers the other side
// cancelled are marked and stopped, revoked offers leave the waiting list (the window is told),
// and each new offer is dropped (a blocked sender, or an id no transfer may have), accepted at
// once (by the receiving mode) or kept for the user (the window opens on its files and a notice
// says who); an offer that already waits is listed once and announced once. An accept at once
// runs on a worker of its own: a slow sender never holds up the next poll. The poll's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filesend/offer.hpp"
#include "settings/settings_store.hpp"
#include "transfers/download.hpp"
#include "transfers/respond.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

struct PollContext {
  settings::SettingsStore& settings;
  TransferList& list;
  PendingOffers& pending;
  CancelFlags& cancels;
  // Removes what a transfer that no longer runs left to resume.
  std::function<void(const std::string& transfer_id)> cleanup_resume;
  // Starts the download of an offer accepted at once, on a worker; false when none could start
  // (the offer then waits for the user).
  std::function<bool(tolvarine_core::filesend::IncomingOffer offer)> accept_in_background;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<void()> show_files;
  // The window's event "filesend-offer-revoked" with {"transferId": id}.
  std::function<void(const std::string& transfer_id)> offer_revoked;
  TransferList::LogLine log;
};

void handle_polled(PollContext& ctx,
                   const std::vector<tolvarine_core::filesend::IncomingControl>& controls,
                   std::vector<tolvarine_core::filesend::IncomingOffer> fresh);

// Whether the receiving mode takes an offer from `from_email` without asking.
bool accepts_at_once(const settings::AppConfig& config, std::string_view from_email);

}  // namespace tolvarine_desktop::transfers
