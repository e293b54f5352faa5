// Usage figures and support reports.
//   POST /usage         Bearer, {} -> {"day","window_days","relay":{"used_today","cap",
//                        "transfer_max_bytes"},"totals":{"sent_count","sent_bytes","recv_count",
//                        "recv_bytes","ok_count","fail_count","relay_bytes"}}
//   POST /usage_detail  Bearer, {"window_days"} -> {"rows":[{"category","transport",
//                        "direction","bytes","count"}],"devices":[{"device_id","label",
//                        "bytes_out","bytes_in"}]}
//   POST /usage_report  Bearer, {"rows":[{"bytes","category","count","day","direction",
//                        "reported_at","transport"}]}
//   POST /report        the report as it stands, no token -> {"report_id"}
//                        4xx: "error" (+ "message")
#include <fmt/format.h>

#include "account/client.hpp"
#include "account/internal/wire.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::account {
namespace {

using base::ObjectReader;
using internal::bad_response;

// Counted in bytes and applied after trimming, so white space around an id does not use up the
// limit.
constexpr std::size_t kMaxReportId = 32;

// Each TVR_TRY leaves at the first failure, so a half-filled Usage never reaches the caller, and
// the order of the reads decides which fault is named when there are several. Members that are not
// asked for are ignored, which lets the service add figures without breaking this reader.
Result<Usage> read_usage(const base::Json& root) {
  TVR_TRY(const auto r, ObjectReader::of(root));
  Usage u;
  TVR_TRY(u.day, r.u64("day"));
  // Read as 32 bits, unlike the other figures: 4294967296 is one too large and fails the whole
  // reply.
  TVR_TRY(u.window_days, r.u32("window_days"));
  TVR_TRY(const auto relay, r.object("relay"));
  TVR_TRY(u.relay.used_today, relay.u64("used_today"));
  TVR_TRY(u.relay.cap, relay.u64("cap"));
  TVR_TRY(u.relay.transfer_max_bytes, relay.u64("transfer_max_bytes"));
  TVR_TRY(const auto t, r.object("totals"));
  TVR_TRY(u.totals.sent_count, t.u64("sent_count"));
  TVR_TRY(u.totals.sent_bytes, t.u64("sent_bytes"));
  TVR_TRY(u.totals.recv_count, t.u64("recv_count"));
  TVR_TRY(u.totals.recv_bytes, t.u64("recv_bytes"));
  TVR_TRY(u.totals.ok_count, t.u64("ok_count"));
  TVR_TRY(u.totals.fail_count, t.u64("fail_count"));
  TVR_TRY(u.totals.relay_bytes, t.u64("relay_bytes"));
  return u;
}

// Both arrays must be present, though either may be empty. One bad row or device discards
// everything gathered so far, because the error returns before out does.
Result<UsageDetailResp> read_usage_detail(const base::Json& root) {
  TVR_TRY(const auto r, ObjectReader::of(root));
  UsageDetailResp out;
  TVR_TRY(const base::Json* rows, r.array("rows"));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // The element's own path is handed to the reader so that an error can point at the row
    // concerned and not just at the array.
    TVR_TRY(const auto row, ObjectReader::of((*rows)[i], base::json_path_index("$.rows", i)));
    UsageAggRow a;
    TVR_TRY(a.category, row.string("category"));
    TVR_TRY(a.transport, row.string("transport"));
    TVR_TRY(a.direction, row.string("direction"));
    TVR_TRY(a.bytes, row.u64("bytes"));
    TVR_TRY(a.count, row.u64("count"));
    out.rows.push_back(std::move(a));
  }
  TVR_TRY(const base::Json* devices, r.array("devices"));
  for (std::size_t i = 0; i < devices->size(); ++i) {
    TVR_TRY(const auto dev, ObjectReader::of((*devices)[i], base::json_path_index("$.devices", i)));
    UsageDeviceRow d;
    TVR_TRY(d.device_id, dev.string("device_id"));
    TVR_TRY(d.label, dev.string("label"));
    TVR_TRY(d.bytes_out, dev.u64("bytes_out"));
    TVR_TRY(d.bytes_in, dev.u64("bytes_in"));
    out.devices.push_back(std::move(d));
  }
  return out;
}

// Accepts 1 to 32 ASCII letters and digits. The explicit ranges keep the answer independent of the
// locale, and they reject each byte of a multi-byte UTF-8 character, so "caf" followed by an
// accented e fails.
bool is_report_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxReportId) return false;
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Used only when the refusal has a code but no message of its own. An unknown code is quoted in
// the text: "too_big" gives "The server rejected this report (too_big)."
std::string default_rejection_message(std::string_view code) {
  if (code == "invalid") return "The server could not accept this report.";
  if (code == "rate_limited") {
    return "Too many reports have been sent from this install. Try again later.";
  }
  return fmt::format("The server rejected this report ({}).", code);
}

}  // namespace

// Written by hand to fix the key order, which follows the service's reply; the round-trip test
// compares the text byte for byte. Doubled braces are fmt's escape for literal ones. Every value
// is an integer, so nothing needs JSON escaping, but a text field added here would.
std::string usage_json(const Usage& u) {
  return fmt::format(
      "{{\"day\":{},\"window_days\":{},\"relay\":{{\"used_today\":{},\"cap\":{},"
      "\"transfer_max_bytes\":{}}},\"totals\":{{\"sent_count\":{},\"sent_bytes\":{},"
      "\"recv_count\":{},\"recv_bytes\":{},\"ok_count\":{},\"fail_count\":{},"
      "\"relay_bytes\":{}}}}}",
      u.day, u.window_days, u.relay.used_today, u.relay.cap, u.relay.transfer_max_bytes,
      u.totals.sent_count, u.totals.sent_bytes, u.totals.recv_count, u.totals.recv_bytes,
      u.totals.ok_count, u.totals.fail_count, u.totals.relay_bytes);
}

Result<Usage> ApiClient::usage(std::string_view token) const {
  base::Json body = base::Json::object();
  TVR_TRY(const HttpReply reply, send_json("/usage", token, body));
  // The status is judged before the body is decoded, since a refusal has a different shape and
  // would otherwise show up as a missing figure.
  if (!internal::is_success(reply)) return fail(api_err(reply));
  TVR_TRY(const base::Json json, internal::success_json(reply));
  auto u = read_usage(json);
  // Puts the "bad response: " prefix on the reader's bare path and reason, as in "bad response:
  // $.devices: missing" from the detail call.
  if (!u) return fail(bad_response(u.error()));
  return u;
}

Result<UsageDetailResp> ApiClient::usage_detail(std::string_view token,
                                                std::uint32_t window_days) const {
  base::Json body = {{"window_days", window_days}};
  TVR_TRY(const HttpReply reply, send_json("/usage_detail", token, body));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  // Has to come before decoding: a body cut short by a broken connection would otherwise be blamed
  // on the service as malformed JSON.
  if (reply.body_error) return fail(Case::Api, "read body: " + *reply.body_error);
  TVR_TRY(const base::Json json, internal::success_json(reply));
  auto d = read_usage_detail(json);
  if (!d) return fail(bad_response(d.error()));
  return d;
}

// Success rests on the status alone and the reply's body is not looked at. With no rows, the
// request is still sent, holding an empty array.
Result<void> ApiClient::usage_report(std::string_view token,
                                     std::span<const UsageReportRow> rows) const {
  base::Json list = base::Json::array();
  for (const UsageReportRow& row : rows) {
    list.push_back({{"day", row.day},
                    {"category", row.category},
                    {"transport", row.transport},
                    {"direction", row.direction},
                    {"bytes", row.bytes},
                    {"count", row.count},
                    {"reported_at", row.reported_at}});
  }
  base::Json body = {{"rows", std::move(list)}};
  TVR_TRY(const HttpReply reply, send_json("/usage_report", token, body));
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

// Goes out without a token, so it needs no signed-in account. The outcome depends on the status:
// success must yield a usable id, a 4xx with a code becomes a rejection with a text to show, and
// anything else takes the general error path.
Result<std::string> ApiClient::send_report(const base::Json& report) const {
  TVR_TRY(base::SecretBytes bytes, internal::write_sorted(report));
  TVR_TRY(const HttpReply reply,
          send("POST", "/report", std::nullopt, BodyKind::Json, std::move(bytes)));
  if (internal::is_success(reply)) {
    TVR_TRY(const base::Json json, internal::success_json(reply));
    // A reply that is valid JSON but not an object, such as a bare "abc", is passed on as no
    // object at all. It then ends in the same error as an object whose report_id is missing or not
    // a string.
    const auto id = internal::string_member(
        json.is_object() ? std::optional<base::Json>(json) : std::nullopt, "report_id");
    if (!id) return fail(Case::Api, "report accepted without an id");
    const std::string_view trimmed = base::trim_white_space(*id);
    if (!is_report_id(trimmed)) return fail(Case::Api, "bad response: malformed report id");
    // trimmed is only a view, so the id is copied into a string of its own before the local it
    // came from goes away.
    return std::string(trimmed);
  }
  // A 5xx skips this branch even when its body has both error and message; it is reported as a
  // plain Api error, not as a rejection of the report.
  if (reply.status >= 400 && reply.status <= 499) {
    const auto body = internal::error_body(reply);
    auto code = internal::string_member(body, "error");
    // Without a textual code there is nothing to classify, so a message alone is not used: a 400
    // with a numeric error gives "http 400".
    if (!code) return fail(Case::Api, "http " + std::to_string(reply.status));
    auto message = internal::string_member(body, "message");
    // The default text is built from code here, before the next statement moves code away;
    // swapping the two would format an emptied string.
    std::string text = message ? std::move(*message) : default_rejection_message(*code);
    return fail(Error::api_rejected(std::move(*code), std::move(text)));
  }
  return fail(api_err(reply));
}

}  // namespace tolvarine_core::account
