// The service's mailbox as the transfer engine reads it. What each polled message's body is
// expected to hold (anything else in a body is skipped):
//   "candidates"          {"transfer_id": <text>, "candidates": [<candidate>, ...]}
//   "offer_response"      {"transfer_id": <text>, "accept": true | <anything else: declined>}
//   "transfer_cancelled"  {"transfer_id": <text>}
// Candidate and answer messages nobody has asked for yet are kept up to `kBufferCap` each, the
// newest winning, so that a peer's flood cannot grow them without bound; every other message
// waits for `poll`, whose consumer (the desktop) decides what to keep.
#include "filesend/signaling.hpp"

#include <cstddef>
#include <iterator>

#include "base/strict_json.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::PolledMessage;

// Whether the body names this transfer: "transfer_id" a string equal to `id`.
bool for_transfer(const PolledMessage& m, std::string_view id) {
  // Callers look up further keys only in a body that has passed this test, so they can rely on its
  // being an object.
  if (!m.body.is_object()) return false;
  const auto it = m.body.find("transfer_id");
  // The type is tested before get_ref, which throws when the value is not a string.
  return it != m.body.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Keeps the newest `cap` messages.
void trim(std::vector<PolledMessage>& buffer, std::size_t cap) {
  // New messages are added at the back, so the oldest are at the front: with 5 messages and a cap
  // of 3 the first 2 go. Returning early also keeps the unsigned subtraction below from wrapping.
  if (buffer.size() <= cap) return;
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - cap));
}

// The candidates one message carries; nothing for a message whose list is not read whole.
void append_candidates(const PolledMessage& m, std::vector<Candidate>& out) {
  const auto it = m.body.find("candidates");
  if (it == m.body.end() || !it->is_array()) return;
  // All or nothing: if the list fails to parse, `out` stays as it was and the message adds no
  // candidates.
  auto parsed = parse_candidates(*it);
  if (!parsed) return;
  out.insert(out.end(), std::make_move_iterator(parsed->begin()),
             std::make_move_iterator(parsed->end()));
}

// Only the JSON value true accepts. A missing key, the text "true" or the number 1 all count as
// declined.
bool accepts(const PolledMessage& m) {
  const auto it = m.body.find("accept");
  return it != m.body.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// --- ApiDirectory ---------------------------------------------------------------------------

Result<std::vector<account::DirectoryDevice>> ApiDirectory::own_devices() {
  TVR_TRY(const auto devices, client_->own_devices(token_.view()));
  std::vector<account::DirectoryDevice> out;
  out.reserve(devices.size());
  for (const account::OwnDevice& d : devices) {
    // Revoked devices are left out, so the result may be shorter than the reserved size.
    if (d.revoked) continue;
    account::DirectoryDevice dd;
    dd.device_id = d.id;
    dd.pubkey = d.pubkey;
    dd.last_seen_at = d.last_seen_at;
    dd.created_at = d.created_at;
    out.push_back(std::move(dd));
  }
  return out;
}

Result<account::LookupOutcome> ApiDirectory::lookup(std::string_view email) {
  return client_->lookup(token_.view(), email);
}

// --- ApiSignaling ---------------------------------------------------------------------------

Result<void> ApiSignaling::refresh() {
  // The drains, reflexive_ip and poll all start here. If the request fails, the error returns
  // before any buffer or the last address has changed.
  TVR_TRY(auto reply, client_.poll_with_ip(token_.view()));
  last_ip_ = std::move(reply.your_ip);
  for (PolledMessage& m : reply.messages) {
    // Sorts by type alone; which transfer a message belongs to is decided when it is drained.
    if (m.type == "candidates") {
      candidates_.push_back(std::move(m));
    } else if (m.type == "offer_response") {
      answers_.push_back(std::move(m));
    } else {
      other_.push_back(std::move(m));
    }
  }
  // Trimmed after the whole reply is in, so the newest messages of a large batch survive. The cap
  // covers all transfers together: many messages for one can push out those of another.
  trim(candidates_, kBufferCap);
  trim(answers_, kBufferCap);
  return {};
}

// Asking for the address is a full poll, so messages that arrive with it are buffered for the
// later drains.
Result<std::optional<std::string>> ApiSignaling::reflexive_ip() {
  TVR_TRY_VOID(refresh());
  return last_ip_;
}

Result<void> ApiSignaling::offer_respond(std::string_view transfer_id, bool accept) {
  return client_.offer_respond(token_.view(), transfer_id, accept);
}

Result<void> ApiSignaling::send_candidates(std::string_view transfer_id,
                                           const std::vector<Candidate>& candidates) {
  return client_.signal_candidates(token_.view(), transfer_id, candidates_json(candidates));
}

// Takes the candidates of one transfer, in order of arrival, and leaves the other transfers'
// messages buffered in their order. A message for this transfer is used up even if its list could
// not be parsed.
Result<std::vector<Candidate>> ApiSignaling::drain_candidates(std::string_view transfer_id) {
  TVR_TRY_VOID(refresh());
  std::vector<Candidate> out;
  std::vector<PolledMessage> rest;
  for (PolledMessage& m : candidates_) {
    if (for_transfer(m, transfer_id)) {
      append_candidates(m, out);
    } else {
      rest.push_back(std::move(m));
    }
  }
  candidates_ = std::move(rest);
  return out;
}

Result<void> ApiSignaling::offer_send_multi(std::string_view to_email,
                                            const std::vector<account::SealedFor>& devices,
                                            std::string_view sealed_manifest, std::uint64_t size,
                                            std::string_view transfer_id) {
  return client_.offer_send_multi(token_.view(), to_email, devices, sealed_manifest, size,
                                  transfer_id);
}

Result<std::optional<HelperTicket>> ApiSignaling::helper_rendezvous(std::string_view transfer_id) {
  TVR_TRY(auto resp, client_.helper_ticket(token_.view(), transfer_id));
  // No ticket is a normal outcome and gives an empty optional, not an error.
  if (!resp) return std::optional<HelperTicket>();
  HelperTicket t;
  if (resp->role == "initiator") {
    t.role = HelperTicket::Role::Initiator;
  } else if (resp->role == "responder") {
    t.role = HelperTicket::Role::Responder;
  } else {
    // An unknown role fails rather than falling back to one of the two.
    return fail(Case::Api, "bad helper role: " + resp->role);
  }
  t.host = std::move(resp->helper_host);
  t.port = resp->helper_port;
  t.expiry = resp->expiry;
  t.ticket = std::move(resp->ticket);
  return std::optional<HelperTicket>(std::move(t));
}

// Consumes at most one message per call. An empty result means that neither an answer nor a
// cancellation has arrived yet, and the caller may ask again.
Result<std::optional<OfferAnswer>> ApiSignaling::drain_offer_response(
    std::string_view transfer_id) {
  TVR_TRY_VOID(refresh());
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (!for_transfer(*it, transfer_id)) continue;
    // Read before the erase, which invalidates `it`. The return straight after means the loop
    // never uses the stale iterator.
    const OfferAnswer answer = accepts(*it) ? OfferAnswer::Accepted : OfferAnswer::Declined;
    answers_.erase(it);
    return std::optional<OfferAnswer>(answer);
  }
  // A cancellation only counts when no answer is waiting: the answer came first, and the
  // cancellation then stays for whoever polls.
  for (auto it = other_.begin(); it != other_.end(); ++it) {
    if (it->type != "transfer_cancelled" || !for_transfer(*it, transfer_id)) continue;
    other_.erase(it);
    return std::optional<OfferAnswer>(OfferAnswer::PeerCancelled);
  }
  return std::optional<OfferAnswer>();
}

// Hands over what is neither a candidate nor an answer message and leaves that buffer empty, so
// each message is delivered once. Buffered candidates and answers are not returned; they wait for
// their drains.
Result<std::vector<PolledMessage>> ApiSignaling::poll() {
  TVR_TRY_VOID(refresh());
  return std::exchange(other_, {});
}

// --- SharedSignaling ------------------------------------------------------------------------

Result<std::optional<std::string>> SharedSignaling::reflexive_ip() {
  // The lock is held for the whole inner call, its request to the service included, so users of
  // the same state wait for one another. std::mutex is not recursive: code running inside the call
  // must not come back through this object.
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.reflexive_ip();
}

Result<void> SharedSignaling::offer_respond(std::string_view transfer_id, bool accept) {
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.offer_respond(transfer_id, accept);
}

Result<void> SharedSignaling::send_candidates(std::string_view transfer_id,
                                              const std::vector<Candidate>& candidates) {
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.send_candidates(transfer_id, candidates);
}

Result<std::vector<Candidate>> SharedSignaling::drain_candidates(std::string_view transfer_id) {
  // Polling, adding to the buffers and taking from them form one step under the lock. Otherwise
  // another thread's refresh could change candidates_ while this call walks it.
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.drain_candidates(transfer_id);
}

Result<void> SharedSignaling::offer_send_multi(std::string_view to_email,
                                               const std::vector<account::SealedFor>& devices,
                                               std::string_view sealed_manifest, std::uint64_t size,
                                               std::string_view transfer_id) {
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.offer_send_multi(to_email, devices, sealed_manifest, size, transfer_id);
}

Result<std::optional<HelperTicket>> SharedSignaling::helper_rendezvous(
    std::string_view transfer_id) {
  // This call touches no message buffer, but it uses the same client and token as the others, so
  // it takes its turn too.
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.helper_rendezvous(transfer_id);
}

Result<std::optional<OfferAnswer>> SharedSignaling::drain_offer_response(
    std::string_view transfer_id) {
  // A message for another transfer that this call polls stays in the shared buffers, where that
  // transfer's own drain finds it.
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inner.drain_offer_response(transfer_id);
}

Result<std::vector<PolledMessage>> SharedSignaling::poll() {
  const std::lock_guard<std::mutex> hold(state_->lock);
  // The returned vector is complete before the guard releases the lock, so the caller can use it
  // without holding anything.
  return state_->inner.poll();
}

}  // namespace tolvarine_core::filesend
