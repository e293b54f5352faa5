/*
 * Answers one query for usage totals and writes the answer as JSON. usage_detail checks the scope
 * and holds the window to its range, then fills one view from one of two sources: the account
 * service's figures, or the local store's rollup when the service is not asked or fails. Quota and
 * peer count are filled apart from the totals, so missing either does not fail the query.
 */
#include "usage/account/view.hpp"

#include <algorithm>
#include <utility>

#include "account/client.hpp"
#include "account_link/service.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "settings/settings_store.hpp"
#include "usage/account/upload.hpp"

namespace tolvarine_desktop::usage {
namespace {

namespace account = tolvarine_core::account;
namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// Keys come out in the order they are assigned here, and the view's test compares the output as
// text, so reordering these lines changes the answer.
Json agg_json(const AggRow& r) {
  Json j = Json::object();
  j["category"] = r.category;
  j["transport"] = r.transport;
  j["direction"] = r.direction;
  j["bytes"] = r.bytes;
  j["count"] = r.count;
  return j;
}

Json device_json(const UsageDeviceView& d) {
  Json j = Json::object();
  j["deviceId"] = d.device_id;
  j["label"] = d.label;
  j["bytesOut"] = d.bytes_out;
  j["bytesIn"] = d.bytes_in;
  return j;
}

// The service's figures for every device of the account, or none (logged) when it cannot give
// them.
std::optional<account::UsageDetailResp> server_detail(const account::ApiClient* client,
                                                      std::string_view token,
                                                      std::uint32_t window_days) {
  // No client and a failed request end alike: one log line and no value, which sends the caller on
  // to the local rollup.
  if (client != nullptr) {
    auto detail = client->usage_detail(token, window_days);
    if (detail) return std::move(*detail);
  }
  log::log(kServerDetailFailedLine);
  return std::nullopt;
}

}  // namespace

Json UsageDetailView::to_json() const {
  Json j = Json::object();
  j["scope"] = scope;
  j["windowDays"] = window_days;
  j["linked"] = linked;
  j["source"] = source;
  // The record comes as JSON text; parsing it back nests it as an object instead of a quoted
  // string.
  j["quota"] = quota ? Json::parse(account::usage_json(*quota)) : Json(nullptr);
  Json r = Json::array();
  for (const AggRow& row : rows) r.push_back(agg_json(row));
  j["rows"] = std::move(r);
  Json d = Json::array();
  for (const UsageDeviceView& dev : devices) d.push_back(device_json(dev));
  j["devices"] = std::move(d);
  j["peerCount"] = peer_count;
  return j;
}

command::CmdResult<UsageDetailView> usage_detail(account_link::AccountService& account,
                                                 settings::SettingsStore& settings, Recorder& usage,
                                                 const std::string& scope,
                                                 std::uint32_t window_days) {
  if (scope != "all" && scope != "device") {
    return Unexpected(
        command::cmd_typed(kDetailContext, tolvarine_core::ErrorKind::Validation, "invalid scope"));
  }
  const bool all = scope == "all";
  UsageDetailView view;
  view.scope = scope;
  // The view reports the held value, not the asked one: 0 becomes 1 and 1000 becomes 365.
  view.window_days = std::clamp<std::uint32_t>(window_days, 1, kMaxWindowDays);

  const std::string device_id = settings.snapshot()->device_id;
  auto creds = account.credentials(settings);
  view.linked = creds.has_value();
  // This must come before the service is asked below, so that its figures can include this
  // device's newest rows.
  if (view.linked && all) push_usage_if_linked(account, settings, usage);

  const std::int64_t first_day = day_number_back(usage.now_secs(), view.window_days);
  // A store that cannot count gives 0 rather than an error.
  view.peer_count = usage.store()
                        .with([&](UsageStore& store) { return store.known_peer_count(device_id); })
                        .value_or(0);

  if (view.linked) {
    auto client = account.client(creds->base);
    const account::ApiClient* api = client ? &*client : nullptr;
    if (api != nullptr) {
      // Asked for either scope. A failure leaves the quota empty, and a quota once fetched stays
      // even when the totals then come from the local store.
      if (auto quota = api->usage(creds->token.view())) view.quota = std::move(*quota);
    }
    if (all) {
      if (auto detail = server_detail(api, creds->token.view(), view.window_days)) {
        view.source = "server";
        for (auto& r : detail->rows) {
          view.rows.push_back({std::move(r.category), std::move(r.transport),
                               std::move(r.direction), r.bytes, r.count});
        }
        for (auto& d : detail->devices) {
          view.devices.push_back(
              {std::move(d.device_id), std::move(d.label), d.bytes_out, d.bytes_in});
        }
        return view;
      }
    }
  }

  // Reached for scope "device", without a link, or after the service failed. The server branch
  // fills rows and devices only when it then returns, so both are still empty here.
  auto rolled = usage.store().with([&](UsageStore& store) { return store.rollup(all, first_day); });
  if (!rolled) return Unexpected(command::cmd_msg(kDetailContext, "usage rollup failed"));
  view.source = "local";
  view.rows = std::move(rolled->groups);
  for (auto& d : rolled->devices) {
    view.devices.push_back({std::move(d.device_id), std::string(), d.bytes_out, d.bytes_in});
  }
  return view;
}

}  // namespace tolvarine_desktop::usage
