/*
 * Checks how the settings record is read from JSON text, written back and made new, along with
 * helpers for two of its mode enumerations. The reader's tests go from text to a record or an
 * error through parse_app_config; the writer's tests go through to_text and feed the result to the
 * reader again. Cases of one shape sit in tables, with SCOPED_TRACE naming the row that failed.
 * The tests share no state, so they can run in any order.
 */
#include "settings/app_config.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "support/desktop/config.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::base::Json;

// The four keys a file must have, followed by whatever a case adds.
std::string minimal(const std::string& extra = {}) {
  // The literal leaves the object open so that `extra` lands inside it. An addition must therefore
  // begin with its own comma and must not repeat one of these four keys, which the reader would
  // refuse as a duplicate.
  return R"({"device_id": "0a1b2c3d", "max_clip_bytes": 1000, "history_limit": 100, "text_only": false)" +
         extra + "}";
}

TEST(AppConfigReader, MinimalFileTakesTheValuesForMissingKeys) {
  const auto c = parse_app_config(minimal());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->device_id, "0a1b2c3d");
  EXPECT_EQ(c->max_clip_bytes, 1000u);
  EXPECT_EQ(c->display_limit, 10u);
  for (bool on : {c->sync_pins, c->lan_enabled, c->notifications, c->hotkey_enabled,
                  c->skip_sensitive, c->telemetry_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {c->paused, c->auto_update, c->auto_save_received, c->autostart_default_applied,
                   c->main_window_open, c->auto_send_reports}) {
    EXPECT_FALSE(off);
  }
  EXPECT_EQ(c->lan_port, 41952);
  // A missing sync_mode stays empty, whereas a fresh record gets LanOnly: the reader does not fill
  // gaps with a new record's choices.
  EXPECT_TRUE(c->sync_mode.empty());
  EXPECT_EQ(c->telemetry_id, "");
  EXPECT_EQ(c->sensitive_mode, std::nullopt);
  EXPECT_EQ(c->media_budget_bytes, 2147483648u);
  EXPECT_EQ(c->media_max_age_days, 30u);
  EXPECT_EQ(c->sensitive_ttl_minutes, 5u);
  EXPECT_EQ(c->privacy_mode, PrivacyMode::AskFirst);
  EXPECT_EQ(c->receiving_mode, ReceivingMode::PromptWithTrustedAutoAccept);
  EXPECT_EQ(c->update_frequency, "hourly");
  EXPECT_EQ(c->hotkey, "CmdOrCtrl+Shift+V");
  EXPECT_EQ(c->web_permission, "read_only");
  EXPECT_EQ(c->account, std::nullopt);
  EXPECT_EQ(c->pending_selfheal, std::nullopt);
}

TEST(AppConfigReader, RefusesBadInputWithItsMessage) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // the start of the reader's message
  } cases[] = {
      {"no text_only", R"({"device_id": "a", "max_clip_bytes": 1, "history_limit": 1})",
       "missing field `text_only`"},
      {"required keys in their fixed order", R"({"max_clip_bytes": 1, "history_limit": 1})",
       "missing field `device_id`"},
      {"history before text_only", R"({"device_id": "a", "max_clip_bytes": 1})",
       "missing field `history_limit`"},
      {"duplicate key", minimal(R"(, "paused": true, "paused": false)"),
       "duplicate field `paused`"},
      {"duplicate key in a sub-record",
       minimal(R"(, "account": {"email": "a", "email": "b", "device_id": "d"})"),
       "duplicate field `email`"},
      {"null for a boolean", minimal(R"(, "paused": null)"),
       "invalid type: null, expected a boolean"},
      {"null for a list", minimal(R"(, "manual_peers": null)"),
       "invalid type: null, expected a sequence"},
      {"port beyond 16 bits", minimal(R"(, "lan_port": 70000)"),
       "invalid value: integer `70000`, expected u16"},
      {"negative size", minimal(R"(, "display_limit": -1)"),
       "invalid value: integer `-1`, expected u64"},
      {"fraction for an integer", minimal(R"(, "display_limit": 1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"string for an integer", minimal(R"(, "sync_mode_ts": "5")"),
       "invalid type: string \"5\", expected u64"},
      {"names are case-sensitive", minimal(R"(, "sensitive_mode": "Off")"),
       "unknown variant `Off`, expected one of `off`, `local_only`, `sync`"},
      {"unknown privacy mode", minimal(R"(, "privacy_mode": {"never": null})"),
       "unknown variant `never`, expected one of `prefer_direct`, `direct_trusted`, `ask_first`, "
       "`relay_default`"},
      {"number for an enumeration", minimal(R"(, "receiving_mode": 1)"),
       "invalid type: integer `1`, expected variant identifier"},
      {"account without its device id", minimal(R"(, "account": {"email": "a@b.c"})"),
       "missing field `device_id`"},
      {"trusted device of the wrong shape", minimal(R"(, "trusted_devices": ["x"])"),
       "invalid type: string \"x\", expected struct TrustedDevice"},
      {"notice without its sentence",
       minimal(R"(, "pending_selfheal": {"at_ms": 1, "what": "dedupe"})"),
       "missing field `sentence`"},
      {"text after the closing brace", minimal() + " {}", "syntax error while parsing value"},
      {"nesting without end", minimal(", \"x\": " + std::string(100, '[') + std::string(100, ']')),
       "recursion limit exceeded"},
      {"not JSON at all", "device_id = 1", "syntax error while parsing value"},
      {"not an object", R"("config")",
       "invalid type: string \"config\", expected struct AppConfig"},
      {"array form too short", R"(["0a1b2c3d", null, 1])",
       "invalid length 3, expected struct AppConfig with 49 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse_app_config(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Json);
    // Only the start is compared, because the reader may add the position and, for syntax errors,
    // further detail. A message shorter than the expected one is compared whole and so fails.
    EXPECT_EQ(r.error().text().substr(0, c.message.size()), c.message) << r.error();
  }
}

TEST(AppConfigReader, MessagesNameTheLineAndColumn) {
  const std::string text = "{\n  \"device_id\": \"a\",\n  \"paused\": 1,\n  \"paused\": 2\n}";
  const auto dup = parse_app_config(text);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `paused` at line 4 column 10");

  // A wrong type is also placed at the end of its key, column 10, not at the value in column 13,
  // and it is reported ahead of the missing required keys.
  const auto type = parse_app_config("{\n  \"paused\": 1\n}");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().text(),
            "invalid type: integer `1`, expected a boolean at line 2 column 10");

  const auto syntax = parse_app_config("{\n  \"paused\": tru\n}");
  ASSERT_FALSE(syntax);
  const std::string& text_of = syntax.error().text();
  // The detail between the first 33 and the last 20 characters is left open. The unfinished `tru`
  // begins in column 13, so column 15 is its `u`, the last character before the line break.
  EXPECT_EQ(text_of.substr(0, 33), "syntax error while parsing value ") << text_of;
  EXPECT_EQ(text_of.substr(text_of.size() - 20), " at line 2 column 15") << text_of;
}

// The reader checks shape and type, not whether values suit each other, so a display limit of 5000
// over a history limit of 100 is kept as written.
TEST(AppConfigReader, AcceptsWhatTheCommandsWouldRefuse) {
  struct Case {
    const char* what;
    std::string extra;
    std::function<void(const AppConfig&)> check;
  } cases[] = {
      {"display limit above the history limit", R"(, "display_limit": 5000)",
       [](const AppConfig& c) { EXPECT_EQ(c.display_limit, 5000u); }},
      {"null sensitive mode", R"(, "sensitive_mode": null)",
       [](const AppConfig& c) { EXPECT_EQ(c.sensitive_mode, std::nullopt); }},
      {"one-key object form of an enumeration", R"(, "sensitive_mode": {"local_only": null})",
       [](const AppConfig& c) { EXPECT_EQ(c.sensitive_mode, SensitiveMode::LocalOnly); }},
      {"account without api_base", R"(, "account": {"email": "a@b.c", "device_id": "d1"})",
       [](const AppConfig& c) {
         ASSERT_TRUE(c.account);
         EXPECT_EQ(c.account->api_base, default_api_base());
       }},
      {"unknown keys, even with fractions", R"(, "future_key": {"ratio": 0.5}, "other": [1, 2])",
       [](const AppConfig& c) { EXPECT_EQ(c.device_id, "0a1b2c3d"); }},
      {"u64 at its maximum", R"(, "last_auto_report_ms": 18446744073709551615)",
       [](const AppConfig& c) { EXPECT_EQ(c.last_auto_report_ms, UINT64_MAX); }},
      {"maps",
       R"(, "filesend_pinned_keys": {"k": "v"}, "per_contact_direct": {"a@b.c": "force_relay"})",
       [](const AppConfig& c) {
         EXPECT_EQ(c.filesend_pinned_keys.at("k"), "v");
         EXPECT_EQ(c.per_contact_direct.at("a@b.c"), ContactOverride::ForceRelay);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse_app_config(minimal(c.extra));
    ASSERT_TRUE(r) << r.error();
    c.check(*r);
  }
  // Written out in full because minimal() already gives these keys, and repeating them would be
  // refused. Zero limits are kept as they are, not replaced by the values for missing keys.
  const auto zero = parse_app_config(
      R"({"device_id": "a", "max_clip_bytes": 0, "history_limit": 0, "text_only": true})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->history_limit, 0u);

  // A key given twice at the top level is refused, but one inside an unknown value is not ours
  // to judge either way: it is refused too, as the file as a whole must be strict JSON.
  EXPECT_FALSE(parse_app_config(minimal(R"(, "future": {"a": 1, "a": 2})")));
}

// A record written in full reads back as the same record, keys in field order.
TEST(AppConfigWriter, RoundTripsEveryFieldInOrder) {
  // Starts from a complete new record and moves many fields off the reader's defaults: a field
  // still at its default would come back equal even if the writer had dropped it.
  auto fresh = testing::fresh_config();
  ASSERT_TRUE(fresh) << fresh.error();
  AppConfig c = *fresh;
  c.sync_root = "/srv/sync dir";
  c.save_dir = "/home/u/Downloads/ü";
  c.trusted_devices = {{"1a2b3c4d", "Studio"}, {"5e6f7a8b", "Laptop \"x\""}};
  c.manual_peers = {"192.168.1.4:41952"};
  c.ignore_patterns = {"^secret", "\\d{16}"};
  c.account = AccountLink{"a@b.c", "dev-1", "https://accounts.example"};
  c.receiving_mode = ReceivingMode::AutoAcceptAnyVerified;
  c.trusted_contacts = {"t@x.y"};
  c.blocked_contacts = {"b@x.y"};
  c.filesend_pinned_keys = {{"peer", "key"}};
  c.privacy_mode = PrivacyMode::RelayDefault;
  c.per_contact_direct = {{"t@x.y", ContactOverride::AllowDirect}};
  c.pending_selfheal = SelfHealRecord{1700000000000, "identity", "Repaired."};
  c.device_identity_created_at = 1699999999999;
  // Set through the method, not by assignment, because skip_sensitive has to follow the mode.
  c.set_sensitive_mode(SensitiveMode::LocalOnly);
  c.lan_port = 65535;
  // The largest u64 would be rounded if it passed through a double, so equality after reading
  // shows that it stays an integer all the way.
  c.last_update_check = UINT64_MAX;
  c.device_name = "Kitchen\tPC\u00e9";

  const auto text = to_text(c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->front(), '{');
  EXPECT_EQ(text->back(), '}');
  const auto back = parse_app_config(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  // The order checks depend on Json keeping the keys as they were read; in sorted order `account`
  // would come before `device_id`.
  const Json j = Json::parse(*text);
  ASSERT_EQ(j.size(), kFieldCount);
  const char* first_keys[] = {"device_id", "sync_root", "max_clip_bytes", "history_limit",
                              "display_limit"};
  // The first five keys and the last are named here; the array form below covers the positions
  // between them, where a misplaced value would land in another field.
  auto it = j.begin();
  for (const char* k : first_keys) EXPECT_EQ((it++).key(), k);
  EXPECT_EQ((--j.end()).key(), "web_permission");

  // The never-written array form reads as the same record.
  Json as_array = Json::array();
  // Taking the values in key order puts each at its field's position, the only thing the array
  // form is matched by. The length counts too: the refusal table has a three-element array that
  // fails for it.
  for (const auto& [k, v] : j.items()) as_array.push_back(v);
  const auto from_array = parse_app_config(as_array.dump());
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, c);
}

TEST(AppConfigWriter, RefusesAPathThatIsNotUtf8) {
  AppConfig c;
  c.save_dir = std::filesystem::path("/tmp/\xff");
  const auto text = to_text(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");

  // Cleared first so that the second refusal can come only from device_name, an ordinary string
  // and not a path.
  c.save_dir.reset();
  c.device_name = "\xff";
  EXPECT_FALSE(to_text(c));
}

TEST(AppConfigFresh, NewIdsAndTheValuesOfANewRecord) {
  const auto a = testing::fresh_config();
  const auto b = testing::fresh_config();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->device_id, b->device_id);
  EXPECT_NE(a->telemetry_id, b->telemetry_id);
  const auto lower_hex = [](const std::string& s) {
    // An empty string would pass this check as well, so the exact sizes asserted below are what
    // rule it out; 8 and 32 hex digits hold 4 and 16 bytes.
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_EQ(a->device_id.size(), 8u);
  EXPECT_EQ(a->telemetry_id.size(), 32u);
  EXPECT_TRUE(lower_hex(a->device_id) && lower_hex(a->telemetry_id));
  EXPECT_EQ(a->sync_mode, settings::SyncMethod::LanOnly);
  EXPECT_EQ(a->sensitive_mode, SensitiveMode::Off);
  EXPECT_TRUE(a->skip_sensitive);
  EXPECT_EQ(a->max_clip_bytes, 26214400u);
}

TEST(AppConfigFresh, RandomFailureNamesWhatWasBeingMade) {
  struct Case {
    // How many draws succeed before the source fails. With 0 the device id already fails; with 1
    // it is made and the telemetry id fails, which fixes both the order of the two ids and one
    // draw for each.
    std::size_t good_draws;
    const char* message;
  } cases[] = {
      {0, "generate device id: could not get randomness: entropy gone"},
      {1, "generate telemetry id: could not get randomness: entropy gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.good_draws);
    tolvarine_test::FailingRandom random("entropy gone", c.good_draws);
    const auto r = AppConfig::fresh(random);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Random);
    EXPECT_EQ(r.error().user_message(), c.message);
  }
}

TEST(SensitiveMode, NamesAndTheEffectiveMode) {
  struct Name {
    const char* text;
    // Empty when the text is not a name. Matching is exact, so a capital letter, a leading space
    // and the empty text each give no mode.
    std::optional<SensitiveMode> mode;
  } names[] = {{"off", SensitiveMode::Off},   {"local_only", SensitiveMode::LocalOnly},
               {"sync", SensitiveMode::Sync}, {"Off", std::nullopt},
               {" off", std::nullopt},        {"", std::nullopt}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(sensitive_mode_from_str_opt(n.text), n.mode);
  }

  // A stored mode wins even against a contrary skip_sensitive: in the last row Off stays Off
  // although skip is false. Without a stored mode the boolean decides, true giving Off and false
  // giving Sync.
  struct Effective {
    std::optional<SensitiveMode> stored;
    bool skip;
    SensitiveMode expected;
  } effective[] = {{std::nullopt, true, SensitiveMode::Off},
                   {std::nullopt, false, SensitiveMode::Sync},
                   {SensitiveMode::LocalOnly, true, SensitiveMode::LocalOnly},
                   {SensitiveMode::Off, false, SensitiveMode::Off}};
  for (const auto& e : effective) {
    AppConfig c;
    c.sensitive_mode = e.stored;
    c.skip_sensitive = e.skip;
    EXPECT_EQ(effective_sensitive_mode(c), e.expected);
  }

  AppConfig c;
  c.set_sensitive_mode(SensitiveMode::Sync);
  EXPECT_FALSE(c.skip_sensitive);
  c.set_sensitive_mode(SensitiveMode::Off);
  EXPECT_TRUE(c.skip_sensitive);
}

TEST(ReceivingMode, ReadFromACommandArgument) {
  EXPECT_EQ(receiving_mode_from_json(Json("always_ask")).value_or(ReceivingMode{}),
            ReceivingMode::AlwaysAsk);
  // The one-key object form is taken with null as its value; with 1 in that place it is refused
  // below, as is a name in different letter case.
  EXPECT_EQ(receiving_mode_from_json(Json::parse(R"({"auto_accept_any_verified": null})"))
                .value_or(ReceivingMode{}),
            ReceivingMode::AutoAcceptAnyVerified);
  EXPECT_FALSE(receiving_mode_from_json(Json("Always_Ask")));
  EXPECT_FALSE(receiving_mode_from_json(Json::parse(R"({"always_ask": 1})")));
}

}  // namespace
}  // namespace tolvarine_desktop::settings
