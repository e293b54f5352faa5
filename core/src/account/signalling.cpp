// Transfer signalling; every request carries the token.
//   POST /poll              {} -> {"messages":[{"type","body","from_account"?,"created_at"?}],
//                                  "your_ip"?}
//   POST /offer_send        {"sealed_manifest","sealed_manifests":[{"device_id",
//                            "sealed_manifest"}],"size","to_email","transfer_id"}
//                           -> {"ok":true} | {"status"}     409, 413 {"cap"}, 422 {"error"}
//   POST /offer_respond     {"accept","transfer_id"}
//   POST /transfer_cancel   {"transfer_id"}                 404 counts as done
//   POST /signal_candidates {"candidates":[...],"transfer_id"}
//   POST /helper_ticket     {"transfer_id"} -> {"expiry","helper_host","helper_port","role",
//                                               "ticket"} | {"status"}
#include "account/client.hpp"
#include "account/internal/wire.hpp"

namespace tolvarine_core::account {
namespace {

using base::ObjectReader;
using internal::bad_response;

// One unreadable message fails the whole poll, and those read before it are dropped. The indexed
// path tells which one it was, as in "$.messages[2].type".
Result<PollResponse> read_poll(const base::Json& root) {
  TVR_TRY(const auto r, ObjectReader::of(root));
  TVR_TRY(const base::Json* list, r.array("messages"));
  PollResponse out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    TVR_TRY(const auto m, ObjectReader::of((*list)[i], base::json_path_index("$.messages", i)));
    PolledMessage msg;
    TVR_TRY(msg.type, m.string("type"));
    TVR_TRY(msg.from_account, m.opt_string("from_account"));
    TVR_TRY(const base::Json* body, m.any("body"));
    // A copy, because the parsed reply belongs to poll_with_ip and ends with that call, while the
    // message is handed to its caller.
    msg.body = *body;
    if (m.has("created_at")) {
      TVR_TRY(const base::Json* created, m.any("created_at"));
      // A null "created_at" is treated like an absent one, whereas a null "body" above is kept as
      // a value.
      if (!created->is_null()) msg.created_at = *created;
    }
    out.messages.push_back(std::move(msg));
  }
  TVR_TRY(out.your_ip, r.opt_string("your_ip"));
  return out;
}

// Takes the reader and not the JSON value, because helper_ticket goes on to look for "status" with
// the same reader if this fails.
Result<HelperTicketResp> read_ticket(const ObjectReader& r) {
  HelperTicketResp t;
  TVR_TRY(t.helper_host, r.string("helper_host"));
  TVR_TRY(t.helper_port, r.u16("helper_port"));
  TVR_TRY(t.role, r.string("role"));
  TVR_TRY(t.expiry, r.u64("expiry"));
  TVR_TRY(t.ticket, r.string("ticket"));
  return t;
}

}  // namespace

Result<PollResponse> ApiClient::poll_with_ip(std::string_view token) const {
  // A default-constructed Json is null; object() makes the body {}.
  base::Json body = base::Json::object();
  TVR_TRY(const HttpReply reply, send_json("/poll", token, body));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  TVR_TRY(const base::Json json, internal::success_json(reply));
  auto poll = read_poll(json);
  if (!poll) return fail(bad_response(poll.error()));
  return poll;
}

// A success status alone does not mean the offer was taken: the reply must also say "ok" true. The
// statuses 409, 413 and 422 have meanings of their own here, and other failures go through
// api_err.
Result<void> ApiClient::offer_send_multi(std::string_view token, std::string_view to_email,
                                         std::span<const SealedFor> devices,
                                         std::string_view sealed_manifest, std::uint64_t size,
                                         std::string_view transfer_id) const {
  // Made an array at once, so that an empty `devices` is sent as [] and not as null.
  base::Json per_device = base::Json::array();
  for (const SealedFor& d : devices) {
    // Both inner lists are pairs that begin with a string, which is what makes the outer list an
    // object and not an array of arrays.
    per_device.push_back({{"device_id", d.device_id}, {"sealed_manifest", d.sealed_manifest}});
  }
  base::Json body = {{"sealed_manifest", sealed_manifest},
                     {"sealed_manifests", std::move(per_device)},
                     {"size", size},
                     {"to_email", to_email},
                     {"transfer_id", transfer_id}};
  TVR_TRY(const HttpReply reply, send_json("/offer_send", token, body));
  if (internal::is_success(reply)) {
    TVR_TRY(const base::Json json, internal::success_json(reply));
    auto r = ObjectReader::of(json);
    if (!r) return fail(bad_response(r.error()));
    // The result is held, not returned on failure, because a reply without a usable "ok" may still
    // be the status form.
    auto ok = r->boolean("ok");
    // "ok" false is no acceptance, whatever else the reply says.
    if (ok) {
      if (*ok) return {};
      return fail(Case::Api, "offer refused by the service (ok is false)");
    }
    // Reached when "ok" is absent or not a boolean. {"status":"private"} gives PeerNotAvailable
    // whatever the text says, while {} has neither form and reports the error about "ok".
    if (r->string("status")) return fail(Case::PeerNotAvailable);
    return fail(bad_response(ok.error()));
  }
  if (reply.status == 409) return fail(Case::OfferDuplicate);
  if (reply.status == 413) {
    // Stays 0 when the reply gives no usable cap, so 0 here means that the limit is not known.
    std::uint64_t cap = 0;
    if (const auto b = internal::error_body(reply)) {
      const auto it = b->find("cap");
      // A negative, fractional or repeated cap reads as none.
      if (it != b->end() && it->is_number_unsigned()) cap = it->get<std::uint64_t>();
    }
    return fail(Error::offer_too_large(cap));
  }
  if (reply.status == 422) {
    // {"error":"no_device"} becomes PeerNoDevice, and another code becomes the text of an `Api`
    // error. An unreadable body, or one without a string "error", leaves just "http 422".
    auto code = internal::string_member(internal::error_body(reply), "error");
    if (!code) return fail(Case::Api, "http 422");
    if (*code == "no_device") return fail(Case::PeerNoDevice);
    return fail(Case::Api, std::move(*code));
  }
  return fail(api_err(reply));
}

Result<void> ApiClient::offer_respond(std::string_view token, std::string_view transfer_id,
                                      bool accept) const {
  base::Json body = {{"accept", accept}, {"transfer_id", transfer_id}};
  TVR_TRY(const HttpReply reply, send_json("/offer_respond", token, body));
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

Result<void> ApiClient::transfer_cancel(std::string_view token,
                                        std::string_view transfer_id) const {
  base::Json body = {{"transfer_id", transfer_id}};
  TVR_TRY(const HttpReply reply, send_json("/transfer_cancel", token, body));
  // Cancelling a transfer that the service answers with 404 is a success for the caller, so a
  // repeated cancel need not be told apart from the first.
  if (internal::is_success(reply) || reply.status == 404) return {};
  return fail(api_err(reply));
}

Result<void> ApiClient::signal_candidates(std::string_view token, std::string_view transfer_id,
                                          const base::Json& candidates) const {
  // The candidates go in as the caller built them; their shape is not checked here.
  base::Json body = {{"candidates", candidates}, {"transfer_id", transfer_id}};
  TVR_TRY(const HttpReply reply, send_json("/signal_candidates", token, body));
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

// Has three results: a ticket, an empty optional when the service answers with a status instead,
// and an error. Callers must test the optional as well as the Result.
Result<std::optional<HelperTicketResp>> ApiClient::helper_ticket(
    std::string_view token, std::string_view transfer_id) const {
  base::Json body = {{"transfer_id", transfer_id}};
  TVR_TRY(const HttpReply reply, send_json("/helper_ticket", token, body));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  // Comes before success_json so that a lost body reads "read body: ", as in own_devices, and not
  // "bad response: ".
  if (reply.body_error) return fail(Case::Api, "read body: " + *reply.body_error);
  TVR_TRY(const base::Json json, internal::success_json(reply));
  auto r = ObjectReader::of(json);
  if (!r) return fail(bad_response(r.error()));
  auto ticket = read_ticket(*r);
  // A complete ticket wins even if a "status" stands beside it.
  if (ticket) return std::optional<HelperTicketResp>(std::move(ticket).value());
  if (r->string("status")) return std::optional<HelperTicketResp>();
  // Neither form was readable, so the ticket's error is given: for {} that is the missing
  // "helper_host", the first field read.
  return fail(bad_response(ticket.error()));
}

}  // namespace tolvarine_core::account
