// The usage view's answer as the page reads it: every key, in its order, with the quota as the
// service's record or null.
#include "usage/account/view.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::usage {
namespace {

TEST(UsageDetailView, WritesItsKeysInOrderAndTheQuotaAsTheServicesRecordOrNull) {
  UsageDetailView view;
  view.scope = "all";
  view.window_days = 30;
  view.linked = true;
  view.source = "server";
  view.rows = {{"clipboard", "lan", "out", 10, 2}};
  view.devices = {{"d-1", "Desk", 10, 3}};
  view.peer_count = 4;
  // The quota's totals are left unset and still appear in the text below, as zeros.
  tolvarine_core::account::Usage quota;
  quota.day = 20440;
  quota.window_days = 30;
  quota.relay = {5, 100, 7};
  view.quota = quota;
  // Comparing the whole text pins the order of the keys as well as their values. The outer keys
  // are camel case while the quota keeps the snake case of the service's record: windowDays beside
  // window_days.
  EXPECT_EQ(
      view.to_json().dump(),
      R"({"scope":"all","windowDays":30,"linked":true,"source":"server","quota":{"day":20440,)"
      R"("window_days":30,"relay":{"used_today":5,"cap":100,"transfer_max_bytes":7},)"
      R"("totals":{"sent_count":0,"sent_bytes":0,"recv_count":0,"recv_bytes":0,)"
      R"("ok_count":0,"fail_count":0,"relay_bytes":0}},"rows":[{"category":"clipboard",)"
      R"("transport":"lan","direction":"out","bytes":10,"count":2}],"devices":[)"
      R"({"deviceId":"d-1","label":"Desk","bytesOut":10,"bytesIn":3}],"peerCount":4})");

  view.quota.reset();
  view.source = "local";
  view.rows.clear();
  view.devices.clear();
  // Scope, window, link and peer count keep their first values. An absent quota is written as null
  // and empty lists as [], so no key drops out.
  EXPECT_EQ(view.to_json().dump(),
            R"({"scope":"all","windowDays":30,"linked":true,"source":"local","quota":null,)"
            R"("rows":[],"devices":[],"peerCount":4})");
}

}  // namespace
}  // namespace tolvarine_desktop::usage
