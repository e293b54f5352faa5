// Device directory and contacts; every request carries the token.
//   GET  /devices          -> {"devices":[{"id","name","platform","pubkey",
//                               "last_seen_at"?,"created_at"?,"revoked"?}]}
//   POST /lookup           {"email"} -> {"devices":[{"device_id","pubkey","fingerprint",
//                               "online"?,"last_seen_at"?,"created_at"?}]} | {"status"}
//   POST /contact_request  {"email"}
//   POST /contact_respond  {"accept","account_id"}
// "?" members may be absent or null, except "revoked", which is absent or a boolean.
#include "account/client.hpp"
#include "account/internal/wire.hpp"
#include "base/base64.hpp"

namespace tolvarine_core::account {
namespace {

using base::ObjectReader;
using internal::bad_response;

// The path travels into the reader so that an error names the exact place, such as
// "$.devices[0].name: missing". The fields are read in turn, and the first that fails ends the
// read with its error.
Result<OwnDevice> read_own_device(const base::Json& v, std::string path) {
  TVR_TRY(const auto r, ObjectReader::of(v, std::move(path)));
  OwnDevice d;
  TVR_TRY(d.id, r.string("id"));
  TVR_TRY(d.name, r.string("name"));
  TVR_TRY(d.platform, r.string("platform"));
  TVR_TRY(d.pubkey, r.string("pubkey"));
  TVR_TRY(d.last_seen_at, r.opt_u64("last_seen_at"));
  TVR_TRY(d.created_at, r.opt_u64("created_at"));
  // An absent "revoked" leaves the default false. A null one counts as present, so it reaches
  // boolean() and fails the device, unlike the two times above, where null reads as no value.
  if (r.has("revoked")) {
    TVR_TRY(d.revoked, r.boolean("revoked"));
  }
  return d;
}

Result<std::vector<OwnDevice>> read_own_devices(const base::Json& root) {
  TVR_TRY(const auto r, ObjectReader::of(root));
  TVR_TRY(const base::Json* list, r.array("devices"));
  std::vector<OwnDevice> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // One bad device returns from here, and the devices collected so far are dropped: a caller
    // gets the whole list or an error.
    TVR_TRY(auto d, read_own_device((*list)[i], base::json_path_index("$.devices", i)));
    out.push_back(std::move(d));
  }
  return out;
}

Result<DirectoryDevice> read_directory_device(const base::Json& v, std::string path) {
  TVR_TRY(const auto r, ObjectReader::of(v, std::move(path)));
  DirectoryDevice d;
  TVR_TRY(d.device_id, r.string("device_id"));
  TVR_TRY(d.pubkey, r.string("pubkey"));
  TVR_TRY(d.fingerprint, r.string("fingerprint"));
  TVR_TRY(d.online, r.opt_boolean("online"));
  TVR_TRY(d.last_seen_at, r.opt_u64("last_seen_at"));
  TVR_TRY(d.created_at, r.opt_u64("created_at"));
  return d;
}

Result<LookupOutcome> read_lookup(const base::Json& root) {
  TVR_TRY(const auto r, ObjectReader::of(root));
  // Two forms, tried in order: the devices, else why the account cannot receive.
  auto devices = [&]() -> Result<std::vector<DirectoryDevice>> {
    // Inside the lambda this macro returns from the lambda, not from read_lookup. A failure is
    // therefore held in `devices`, and the status form can still be tried.
    TVR_TRY(const base::Json* list, r.array("devices"));
    std::vector<DirectoryDevice> out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      TVR_TRY(auto d, read_directory_device((*list)[i], base::json_path_index("$.devices", i)));
      out.push_back(std::move(d));
    }
    return out;
  }();
  // An empty list is still the devices form: {"devices":[]} gives Devices with no entries. A
  // "status" beside a readable list is ignored.
  if (devices) return LookupOutcome{LookupOutcome::Kind::Devices, std::move(devices).value()};
  auto status = r.string("status");
  if (!status) {
    // Neither form could be read, so the error of the form the service seems to have meant is
    // returned. {"devices":[{"device_id":"d","pubkey":"K"}]} reports the missing fingerprint,
    // while {} reports the missing status.
    if (!r.has("devices")) return Unexpected(status.error());
    return Unexpected(devices.error());
  }
  // The match is exact, case included: "No_Device" or a status unknown here becomes Unavailable,
  // not an error.
  return LookupOutcome{
      *status == "no_device" ? LookupOutcome::Kind::NoDevice : LookupOutcome::Kind::Unavailable,
      {}};
}

}  // namespace

Result<std::vector<OwnDevice>> ApiClient::own_devices(std::string_view token) const {
  TVR_TRY(const HttpReply reply, send("GET", "/devices", token, BodyKind::None, {}));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  // Must come before success_json, which would report the same lost body as "bad response: "
  // instead of "read body: ".
  if (reply.body_error) return fail(Case::Api, "read body: " + *reply.body_error);
  TVR_TRY(const base::Json json, internal::success_json(reply));
  auto devices = read_own_devices(json);
  if (!devices) return fail(bad_response(devices.error()));
  // Keys are checked once the whole list has been read, so a malformed field in a later device is
  // reported before a bad key in an earlier one. The decoded bytes serve the check alone; callers
  // get the Base64 text.
  for (const OwnDevice& d : *devices) {
    auto key = base::base64_decode(d.pubkey);
    if (!key) return fail(Case::MalformedKey, "device public key is not valid base64");
    if (key->size() != 32) return fail(Case::MalformedKey, "device public key must be 32 bytes");
  }
  return devices;
}

Result<LookupOutcome> ApiClient::lookup(std::string_view token, std::string_view email) const {
  base::Json body = {{"email", email}};
  TVR_TRY(const HttpReply reply, send_json("/lookup", token, body));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  TVR_TRY(const base::Json json, internal::success_json(reply));
  auto outcome = read_lookup(json);
  if (!outcome) return fail(bad_response(outcome.error()));
  return outcome;
}

Result<void> ApiClient::contact_request(std::string_view token, std::string_view email) const {
  base::Json body = {{"email", email}};
  TVR_TRY(const HttpReply reply, send_json("/contact_request", token, body));
  // The status decides alone; the body of a success reply is not looked at.
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

Result<void> ApiClient::contact_respond(std::string_view token, std::int64_t account_id,
                                        bool accept) const {
  base::Json body = {{"account_id", account_id}, {"accept", accept}};
  TVR_TRY(const HttpReply reply, send_json("/contact_respond", token, body));
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

}  // namespace tolvarine_core::account
