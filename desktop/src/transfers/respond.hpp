// The offers that wait for the user's answer, and the answer: accept (the file is downloaded,
// the sender trusted from now on when asked) or decline (the sender is told, the transfer
// recorded as declined). An offer leaves the list only once its answer can be carried out: with
// no credentials it stays, so that the user can answer again after linking. Any thread but the
// UI's: accepting blocks until the file is in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "filesend/offer.hpp"
#include "filesend/signaling.hpp"
#include "settings/settings_store.hpp"
#include "transfers/credentials.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::string_view kNoSuchOffer = "no such pending offer";

// An offer is listed once: a second delivery of an id that already waits adds nothing. What
// the sealed manifest says (name and size) is noted beside an offer once the poll could open
// it, so that listing the offers needs no call to the service.
class PendingOffers {
 public:
  // False (nothing added) when an offer of that id already waits.
  bool add(tolvarine_core::filesend::IncomingOffer offer);
  // The first offer of that id, taken out; none when it is not waiting.
  std::optional<tolvarine_core::filesend::IncomingOffer> take(std::string_view transfer_id);
  bool contains(std::string_view transfer_id) const;
  std::vector<tolvarine_core::filesend::IncomingOffer> snapshot() const;
  // Runs `change` on the list under its lock (the poll's rules for revoked offers).
  void update(
      const std::function<void(std::vector<tolvarine_core::filesend::IncomingOffer>&)>& change);

  // The waiting offers whose manifest has not been looked at yet, in arrival order.
  std::vector<tolvarine_core::filesend::IncomingOffer> unpeeked() const;
  // What opening the manifest of a waiting offer gave (none: it did not open); ignored when
  // the offer no longer waits.
  void note_peek(std::string_view transfer_id,
                 std::optional<tolvarine_core::filesend::Manifest> manifest);
  // Each waiting offer in arrival order, with its file's name and size when they are known.
  std::vector<std::pair<tolvarine_core::filesend::IncomingOffer,
                        std::optional<tolvarine_core::filesend::Manifest>>>
  listing() const;

 private:
  void prune_peeks_locked();

  mutable std::mutex mu_;
  std::vector<tolvarine_core::filesend::IncomingOffer> offers_;
  // By transfer id: the name and size alone (a manifest's chunk list may be long).
  std::map<std::string, std::optional<tolvarine_core::filesend::Manifest>, std::less<>> peeked_;
};

// {"transferId", "fromEmail", "fromAccount", "sizeBucket", "filename", "size"}; the last two
// from the sealed manifest when `manifest` could be opened, else null.
tolvarine_core::base::Json offer_dto(
    const tolvarine_core::filesend::IncomingOffer& offer,
    const std::optional<tolvarine_core::filesend::Manifest>& manifest);

struct RespondContext {
  PendingOffers& pending;
  const CredentialsSlot& creds;
  settings::SettingsStore& settings;
  TransferList& list;
  std::function<void()> poll_now;
  // The download, as `accept_and_download` does it; its failure text on failure.
  std::function<tolvarine_core::Result<void>(const tolvarine_core::filesend::IncomingOffer&)>
      accept;
  std::function<tolvarine_core::Result<std::shared_ptr<tolvarine_core::filesend::Signaling>>()>
      signaling;
  const tolvarine_core::base::Clock& clock;
};

// "filesend_respond".
command::CmdResult<void> filesend_respond(RespondContext& ctx, const std::string& transfer_id,
                                          bool accept, bool trust_sender);

}  // namespace tolvarine_desktop::transfers
