/*
 * Keeps the offers waiting for an answer and carries out the user's accept or decline.
 * PendingOffers guards two collections with one mutex: the offers in order of arrival, and what a
 * peek into their manifests found, by transfer id. Peeks are pruned whenever offers may have left.
 * filesend_respond takes an offer out of the list before acting on it, then either starts the
 * receive or tells the sender no and records a declined row.
 */
#include "transfers/respond.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

}  // namespace

// The first offer with an id wins: a second one is dropped, not merged, and false tells the caller
// that nothing new came in.
bool PendingOffers::add(filesend::IncomingOffer offer) {
  std::lock_guard lock(mu_);
  const bool listed = std::any_of(offers_.begin(), offers_.end(), [&](const auto& o) {
    return o.transfer_id == offer.transfer_id;
  });
  if (listed) return false;
  offers_.push_back(std::move(offer));
  return true;
}

// Finding and erasing happen under one lock, so of two calls with the same id only one gets the
// offer.
std::optional<filesend::IncomingOffer> PendingOffers::take(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  const auto at = std::find_if(offers_.begin(), offers_.end(),
                               [&](const auto& o) { return o.transfer_id == transfer_id; });
  if (at == offers_.end()) return std::nullopt;
  filesend::IncomingOffer offer = std::move(*at);
  offers_.erase(at);
  prune_peeks_locked();
  return offer;
}

// The answer can be out of date as soon as the lock is released; only take settles who has the
// offer.
bool PendingOffers::contains(std::string_view transfer_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(offers_.begin(), offers_.end(),
                     [&](const auto& o) { return o.transfer_id == transfer_id; });
}

std::vector<filesend::IncomingOffer> PendingOffers::snapshot() const {
  std::lock_guard lock(mu_);
  return offers_;
}

// `change` runs with `mu_` held, so other threads wait until it returns. It may remove offers,
// hence the pruning after it.
void PendingOffers::update(
    const std::function<void(std::vector<filesend::IncomingOffer>&)>& change) {
  std::lock_guard lock(mu_);
  change(offers_);
  prune_peeks_locked();
}

// Goes by the presence of an entry, not by its content: an offer whose peek gave no manifest is
// left out as well, and so is not peeked at again and again.
std::vector<filesend::IncomingOffer> PendingOffers::unpeeked() const {
  std::lock_guard lock(mu_);
  std::vector<filesend::IncomingOffer> out;
  for (const auto& o : offers_) {
    if (!peeked_.contains(o.transfer_id)) out.push_back(o);
  }
  return out;
}

// A missing manifest is stored too, as an empty entry meaning "tried". Of a manifest only the name
// and size are kept; the rest is dropped before the lock is taken.
void PendingOffers::note_peek(std::string_view transfer_id,
                              std::optional<filesend::Manifest> manifest) {
  std::optional<filesend::Manifest> kept;
  if (manifest) {
    kept.emplace();
    kept->filename = std::move(manifest->filename);
    kept->size = manifest->size;
  }
  std::lock_guard lock(mu_);
  const bool waiting = std::any_of(offers_.begin(), offers_.end(),
                                   [&](const auto& o) { return o.transfer_id == transfer_id; });
  // The offer may have been answered while the peek was running. An entry stored then would belong
  // to no offer.
  if (waiting) peeked_.insert_or_assign(std::string(transfer_id), std::move(kept));
}

std::vector<std::pair<filesend::IncomingOffer, std::optional<filesend::Manifest>>>
PendingOffers::listing() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<filesend::IncomingOffer, std::optional<filesend::Manifest>>> out;
  out.reserve(offers_.size());
  for (const auto& o : offers_) {
    const auto at = peeked_.find(o.transfer_id);
    // An offer not yet peeked at and one whose peek found nothing look the same here: both have no
    // manifest.
    out.emplace_back(o, at == peeked_.end() ? std::nullopt : at->second);
  }
  return out;
}

// The caller must hold `mu_`. With peeks for a and b and only b still offered, the entry for a
// goes.
void PendingOffers::prune_peeks_locked() {
  std::erase_if(peeked_, [&](const auto& entry) {
    return std::none_of(offers_.begin(), offers_.end(),
                        [&](const auto& o) { return o.transfer_id == entry.first; });
  });
}

// What is unknown is written as null and not left out, so the object has the same six keys for
// each offer.
Json offer_dto(const filesend::IncomingOffer& offer,
               const std::optional<filesend::Manifest>& manifest) {
  Json j = Json::object();
  j["transferId"] = offer.transfer_id;
  j["fromEmail"] = offer.from_email;
  j["fromAccount"] = offer.from_account;
  j["sizeBucket"] = offer.size_bucket ? Json(*offer.size_bucket) : Json(nullptr);
  j["filename"] = manifest ? Json(manifest->filename) : Json(nullptr);
  j["size"] = manifest ? Json(manifest->size) : Json(nullptr);
  return j;
}

// The steps run from harmless to final: look, check credentials, take the offer out, then answer.
// Up to the take, a refusal leaves the offer in the list for another try.
command::CmdResult<void> filesend_respond(RespondContext& ctx, const std::string& transfer_id,
                                          bool accept, bool trust_sender) {
  if (!ctx.pending.contains(transfer_id)) {
    return Unexpected(command::cmd_text(std::string(kNoSuchOffer)));
  }
  // Checked before the offer leaves the list: without credentials nothing can be answered, and
  // an offer taken out then would be lost to the user.
  if (auto creds = ctx.creds.filesend_creds(ctx.settings); !creds) {
    return Unexpected(command::cmd_text(creds.error().user_message()));
  }
  auto offer = ctx.pending.take(transfer_id);
  // Another call may have taken the offer since the check above, so the same answer is given
  // again.
  if (!offer) return Unexpected(command::cmd_text(std::string(kNoSuchOffer)));
  if (ctx.poll_now) ctx.poll_now();

  if (accept) {
    if (trust_sender) {
      const std::string address = tolvarine_core::base::ascii_lower(offer->from_email);
      // Saved only when the address is new.
      auto saved = ctx.settings.commit_if_changed(
          [&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
            auto& trusted = c.trusted_contacts;
            if (std::find(trusted.begin(), trusted.end(), address) == trusted.end()) {
              trusted.push_back(address);
            }
            return {};
          });
      if (!saved) return Unexpected(command::cmd_error("filesend_respond", saved.error()));
    }
    if (auto done = ctx.accept(*offer); !done) {
      return Unexpected(command::cmd_typed("filesend_respond", tolvarine_core::ErrorKind::Internal,
                                           done.error().user_message()));
    }
    return {};
  }

  auto signaling = ctx.signaling();
  if (!signaling) return Unexpected(command::cmd_text(signaling.error().user_message()));
  std::optional<command::CmdError> answer;
  std::optional<std::string> failure;
  // A failed answer is kept and not returned at once, because the declined row still has to be
  // written.
  if (auto told = (*signaling)->offer_respond(transfer_id, false); !told) {
    answer = command::cmd_error("filesend_respond", told.error());
    failure = told.error().user_message();
  }
  FilesendTransfer row;
  row.transfer_id = transfer_id;
  row.direction = std::string(kReceive);
  row.peer_email = offer->from_email;
  row.status = std::string(kDeclined);
  // Empty when the sender was told. Otherwise the row is still "declined" and carries the
  // failure's text.
  row.error = failure;
  row.updated_at = ctx.clock.now_ms();
  ctx.list.upsert(std::move(row));
  // The list is up to date by now, so the caller gets the error without losing the record of the
  // decline.
  if (answer) return Unexpected(std::move(*answer));
  return {};
}

}  // namespace tolvarine_desktop::transfers
