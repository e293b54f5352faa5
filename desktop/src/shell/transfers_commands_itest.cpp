// The file-transfer commands as the pages will call them, through the router, over the state's
// own transfers service: what a send and an answer say before the device is linked, and the
// receive and privacy settings they keep.
#include <gtest/gtest.h>

#include <string>

#include "shell/router_test_support.hpp"
#include "transfers/service.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::base::Json;

class TransferCommands : public RouterTest {};

TEST_F(TransferCommands, WithoutALinkedAccountASendAndAnAnswerSayWhatIsMissing) {
  struct Case {
    const char* command;
    const char* args;
    Json answer;
  };
  const std::string unlinked = "no account is linked on this device; link it to your account first";
  const Case cases[] = {
      {"filesend_send", R"({"toEmail": "ben@example.org", "paths": ["/tmp/a.txt"]})",
       Json{{"kind", "internal"},
            {"message", unlinked},
            {"detail", unlinked},
            {"retryable", false},
            {"context", "filesend_send"}}},
      {"filesend_respond", R"({"transferId": "t1", "accept": true, "trustSender": false})",
       Json{{"kind", "internal"},
            {"message", "no such pending offer"},
            {"detail", "no such pending offer"},
            {"retryable", false},
            {"context", "command"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto got = call(c.command, c.args);
    ASSERT_TRUE(got.handled);
    EXPECT_FALSE(got.reply.ok);
    EXPECT_EQ(got.reply.value, c.answer);
    EXPECT_FALSE(got.inline_answer) << "answered off the delivering thread";
  }
  EXPECT_TRUE(state_->transfers().list().snapshot().empty()) << "nothing recorded";
}

TEST_F(TransferCommands, PrivacyAndReceivingModeAreKeptAndABadNameChangesNothing) {
  auto set = call("filesend_set_privacy",
                  R"({"mode": "prefer_direct", "perContact": {"ben@example.org": "force_relay"}})");
  ASSERT_TRUE(set.reply.ok) << set.reply.value.dump();
  auto refused = call("filesend_set_privacy", R"({"mode": "everything", "perContact": {}})");
  EXPECT_FALSE(refused.reply.ok);
  auto privacy = call("filesend_get_privacy");
  ASSERT_TRUE(privacy.reply.ok);
  EXPECT_EQ(privacy.reply.value, Json::parse(R"({"mode": "prefer_direct",
                            "perContact": {"ben@example.org": "force_relay"}})"));

  ASSERT_TRUE(call("set_receiving_mode", R"({"mode": "always_ask"})").reply.ok);
  EXPECT_FALSE(call("set_receiving_mode", R"({"mode": "sometimes"})").reply.ok);
  EXPECT_EQ(state_->config.snapshot()->receiving_mode, settings::ReceivingMode::AlwaysAsk);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
