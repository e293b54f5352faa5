// Three devices in one vault, each a process of its own with its own HOME, session bus,
// keyring and X display, on a shared folder and on a real WebDAV server: one creates the vault,
// one joins once it is approved by its code, one comes in with the recovery password alone; a
// device is removed (the key rotates and it can read nothing written after) and one leaves.
// The devices that stay take the new key while they run, with nobody restarting them.
// Bad input writes nothing: the vault file, the device's keychain and its settings file are
// compared before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.hpp"
#include "foundation/format.hpp"
#include "support/keyring.hpp"
#include "support/lighttpd.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "vault/vault_file.hpp"
#include "vault_setup/approve_device.hpp"
#include "vault_setup/recovery_passphrase.hpp"
#include "vault_setup/setup_commands.hpp"
#include "vault_setup/setup_errors.hpp"
#include "vault_setup/trusted_devices.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;
using tolvarine_core::vault::VaultFileV3;

// Generous: a sanitizer build with several of these scenarios at once, each with three
// keyrings, three displays and Argon2id in some commands.
constexpr auto kStartUp = std::chrono::seconds(120);
constexpr auto kAnswer = std::chrono::seconds(120);
constexpr auto kArrival = std::chrono::seconds(60);
// How often a running device reads the vault file for a re-key made elsewhere.
constexpr const char* kWatchMs = "2000";

enum class Medium { Folder, WebDav };

void PrintTo(Medium m, std::ostream* os) {
  *os << (m == Medium::Folder ? "folder" : "WebDAV");
}

// One device process and the requests a test sends it.
class Device {
 public:
  Device(std::string name, const fs::path& log_dir, const std::vector<std::string>& medium)
      : name_(std::move(name)), log_(log_dir / (name_ + ".log")) {
    std::vector<std::string> argv{tolvarine_test::with_keyring_script(),
                                  TVR_DEVICE_DRIVER,
                                  "--name",
                                  name_,
                                  "--watch-ms",
                                  kWatchMs};
    argv.insert(argv.end(), medium.begin(), medium.end());
    std::string why;
    process_ = tolvarine_test::LineProcess::start(argv, log_, why);
    if (!process_) {
      ADD_FAILURE() << name_ << ": " << why;
      return;
    }
    const auto ready = process_->read_line(kStartUp);
    if (!ready || !Json::parse(*ready, nullptr, false).contains("ready")) {
      ADD_FAILURE() << name_ << " did not come up: " << ready.value_or("(no answer)");
      process_.reset();
    }
  }

  bool up() const { return process_ != nullptr; }
  const std::string& name() const { return name_; }
  std::string log() const { return tolvarine_test::read_file(log_); }
  std::size_t sync_starts() const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find("sync loop started"); at != std::string::npos;
         at = text.find("sync loop started", at + 1)) {
      ++n;
    }
    return n;
  }
  // Whether the sync loop has polled its medium since it last started. Clips a restarted loop
  // finds on its first poll are old news to it: only the last of that poll reaches the
  // clipboard.
  bool polled_since_start() const {
    const std::string text = log();
    const auto start = text.rfind("sync loop started");
    return start != std::string::npos &&
           text.find("poll: backend answered", start) != std::string::npos;
  }

  // The whole answer: {"ok": ...} or {"error": {...}}; an empty object when none came.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    if (!process_) return Json::object();
    Json request = Json::object();
    request["cmd"] = cmd;
    request["args"] = args;
    const auto line = process_->request(request.dump(), kAnswer);
    if (!line) {
      ADD_FAILURE() << name_ << ": no answer to " << cmd;
      return Json::object();
    }
    Json answer = Json::parse(*line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      ADD_FAILURE() << name_ << ": " << cmd << " answered " << *line;
      return Json::object();
    }
    return answer;
  }

  // The answer of a command that must succeed (null when it failed).
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = call(cmd, args);
    if (!answer.contains("ok")) {
      ADD_FAILURE() << name_ << ": " << cmd << " failed: " << answer.dump();
      return nullptr;
    }
    return answer["ok"];
  }

  // The command error of a command that must fail (empty when it did not).
  Json error(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = call(cmd, args);
    if (!answer.contains("error")) {
      ADD_FAILURE() << name_ << ": " << cmd << " should have failed: " << answer.dump();
      return Json::object();
    }
    return answer["error"];
  }

  std::string text(const std::string& cmd) {
    const Json got = ok(cmd);
    return got.is_string() ? got.get<std::string>() : std::string();
  }

  // Ends the process as the user quits: its exit status (an ASan report makes it non-zero).
  int quit() {
    if (!process_) return -1;
    call("quit");
    return process_->finish(std::chrono::seconds(60));
  }

 private:
  std::string name_;
  fs::path log_;
  std::unique_ptr<tolvarine_test::LineProcess> process_;
};

// What a command may write: the vault file on the medium, the device's keychain, its settings.
struct Written {
  std::string vault;
  Json keychain;
  Json config;
};

void expect_unchanged(const Written& before, const Written& after) {
  EXPECT_EQ(after.vault, before.vault) << "vault.json changed";
  EXPECT_EQ(after.keychain, before.keychain) << "the keychain changed";
  EXPECT_EQ(after.config, before.config) << "config.json changed";
}

// The code as a user might type it: lower case, "O" for "0" and "l" for "1", a dash left out
// and another one turned into spaces.
std::string typed_loosely(const std::string& code) {
  std::string out;
  int dashes = 0;
  for (const char c : code) {
    if (c == '-') {
      if (dashes++ == 1) out += "  ";
    } else if (c == '0') {
      out += 'O';
    } else if (c == '1') {
      out += 'l';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

bool lists(const VaultFileV3& vault, const std::string& device_pub) {
  return std::any_of(vault.trusted_devices.begin(), vault.trusted_devices.end(),
                     [&](const auto& d) { return d.device_pub == device_pub; });
}

class ThreeDevices : public testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"Xvfb", "xclip", "secret-tool", "dbus-run-session", "gnome-keyring-daemon"}) {
      if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (GetParam() == Medium::Folder) {
      root_ = folder_.path();
      medium_ = {"--folder", root_.string()};
    } else {
      server_ = std::make_unique<tolvarine_test::Lighttpd>();
      ASSERT_TRUE(server_->ok()) << server_->error();
      root_ = server_->doc_root();
      medium_ = {"--webdav", server_->url(), server_->user(), server_->password()};
    }
  }

  void TearDown() override {
    for (auto& d : devices_) {
      if (d->up()) {
        EXPECT_EQ(d->quit(), 0) << d->name() << " did not end cleanly";
      }
    }
    if (HasFailure()) {
      for (auto& d : devices_) {
        std::string log = d->log();
        if (log.size() > 60'000) log = "..." + log.substr(log.size() - 60'000);
        std::printf("----- %s -----\n%s\n", d->name().c_str(), log.c_str());
      }
    }
  }

  Device& device(const std::string& name) {
    devices_.push_back(std::make_unique<Device>(name, logs_.path(), medium_));
    return *devices_.back();
  }

  std::string vault_bytes() const { return tolvarine_test::read_file(root_ / "vault.json"); }

  // The vault file as the medium holds it now (a writer replaces it whole, so a read that
  // does not parse is retried).
  VaultFileV3 vault() const {
    std::optional<VaultFileV3> got;
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          auto parsed = tolvarine_core::vault::parse_vault_v3_bytes(vault_bytes());
          if (parsed) got = std::move(*parsed);
          return parsed.has_value();
        },
        std::chrono::seconds(10)))
        << "vault.json does not parse: " << vault_bytes();
    return got.value_or(VaultFileV3{});
  }

  Written written(Device& d) {
    return {vault_bytes(), d.ok("keychain_entries"), d.ok("config_file")};
  }

  // The clip files of the medium.
  std::vector<std::string> clip_names() const {
    std::vector<std::string> out;
    if (!fs::exists(root_ / "clips")) return out;
    for (const auto& e : fs::directory_iterator(root_ / "clips")) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tvr")) out.push_back(name);
    }
    return out;
  }

  std::optional<std::uint64_t> epoch_of_clip(const std::string& name) const {
    const std::string bytes = tolvarine_test::read_file(root_ / "clips" / name);
    auto parsed = tolvarine_core::format::parse_header(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!parsed) return std::nullopt;
    return parsed->header.key_epoch;
  }

  // Copies `text` on `from` and waits until every one of `to` pastes it.
  void expect_synced(Device& from, const std::string& text, const std::vector<Device*>& to) {
    ASSERT_TRUE(from.ok("copy_text", {{"text", text}}).is_null());
    for (Device* d : to) {
      SCOPED_TRACE(from.name() + " -> " + d->name());
      EXPECT_TRUE(tolvarine_test::wait_until(
          [&] {
            const Json pasted = d->ok("clipboard_text");
            return pasted.is_string() && pasted.get<std::string>() == text;
          },
          kArrival, std::chrono::milliseconds(250)))
          << d->name() << " never pasted \"" << text << "\"";
    }
  }

  // A loop takes what the medium holds when it starts as old news: listed, never pasted. So a
  // device that has just started sync must have polled once more before it is sent a clip that
  // it has to paste.
  void wait_polling(Device& d) {
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return d.polled_since_start(); }, kArrival,
                                           std::chrono::milliseconds(250)))
        << d.name() << "'s sync never polled after it started";
  }

  // How often `d`'s history lists the clip of that name.
  std::size_t times_listed(Device& d, const std::string& name) {
    const Json rows = d.ok("history_names");
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const Json& e) { return e["name"] == name; }));
  }

  // The medium's clip file of a text `d` copied, once its sync published it.
  std::string clip_of(Device& d, const std::string& text) {
    std::string name;
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          for (const Json& e : d.ok("history_names")) {
            if (e["preview"] == text && !e["name"].get<std::string>().empty() &&
                fs::exists(root_ / "clips" / e["name"].get<std::string>())) {
              name = e["name"];
              return true;
            }
          }
          return false;
        },
        kArrival, std::chrono::milliseconds(250)))
        << d.name() << " never published \"" << text << "\"";
    return name;
  }

  tolvarine_test::TempDir logs_;
  tolvarine_test::TempDir folder_;
  std::unique_ptr<tolvarine_test::Lighttpd> server_;
  fs::path root_;
  std::vector<std::string> medium_;
  std::vector<std::unique_ptr<Device>> devices_;
};

TEST_P(ThreeDevices, CreateJoinRecoverRemoveAndLeave) {
  Device& a = device("Laptop A");
  Device& b = device("Desk B");
  ASSERT_TRUE(a.up() && b.up());
  const std::string pub_a = a.text("this_device_pairing_payload");
  const std::string pub_b = b.text("this_device_pairing_payload");
  const std::string code_b = b.text("this_device_short_code");
  ASSERT_EQ(pub_b.size(), 44u);
  ASSERT_EQ(code_b.size(), 15u) << code_b;

  {
    SCOPED_TRACE("1. A creates the vault; B is not listed yet");
    const bool folder = GetParam() == Medium::Folder;
    if (folder) {
      EXPECT_EQ(a.ok("vault_exists", {{"path", root_.string()}}), false);
    }
    ASSERT_TRUE(a.ok("create_new_vault_v3").is_null());
    if (folder) {
      EXPECT_EQ(a.ok("vault_exists", {{"path", root_.string()}}), true);
    }
    const VaultFileV3 v = vault();
    ASSERT_EQ(v.trusted_devices.size(), 1u);
    EXPECT_EQ(v.trusted_devices[0].device_pub, pub_a);
    EXPECT_EQ(v.trusted_devices[0].name, "Laptop A");
    EXPECT_EQ(v.key_epoch, 0u);
    EXPECT_FALSE(v.recovery || v.recovery_v2);
    const Json rows = a.ok("list_trusted_devices_v3");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["devicePub"], pub_a);
    EXPECT_EQ(rows[0]["isThisDevice"], true);
    EXPECT_TRUE(a.ok("keychain_entries").contains("vault-key"));

    const Written before = written(b);
    EXPECT_EQ(b.ok("join_by_wrap_v3"), false);
    const Json again = b.error("create_new_vault_v3");
    EXPECT_EQ(again["message"], std::string(kSetupExists)) << again.dump();
    expect_unchanged(before, written(b));
  }

  {
    SCOPED_TRACE("2. A approves B by its code; B joins and syncs with A");
    std::string wrong_code = code_b;
    wrong_code[0] = wrong_code[0] == 'A' ? 'B' : 'A';
    const struct {
      const char* what;
      std::string pub;
      std::string code;
    } refused[] = {
        {"a code that is not B's", pub_b, wrong_code},
        {"B's code with another key", pub_a, code_b},
        {"a key that is not base64", "not a key", code_b},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.what);
      const Written before = written(a);
      const Json e =
          a.error("pair_new_device", {{"newPubB64", c.pub}, {"shortCode", c.code}, {"name", "B"}});
      EXPECT_EQ(e["message"], std::string(kCodeMismatch)) << e.dump();
      expect_unchanged(before, written(a));
    }
    EXPECT_EQ(b.ok("join_by_wrap_v3"), false);

    const std::string typed = typed_loosely(code_b);
    SCOPED_TRACE("typed as " + typed);
    ASSERT_TRUE(
        a.ok("pair_new_device", {{"newPubB64", pub_b}, {"shortCode", typed}, {"name", "  Desk B "}})
            .is_null());
    const VaultFileV3 v = vault();
    ASSERT_EQ(v.trusted_devices.size(), 2u);
    EXPECT_EQ(v.trusted_devices[1].device_pub, pub_b);
    EXPECT_EQ(v.trusted_devices[1].name, "Desk B");
    EXPECT_EQ(b.ok("join_by_wrap_v3"), true);
    EXPECT_EQ(b.ok("keychain_entries")["vault-key"], a.ok("keychain_entries")["vault-key"]);
    wait_polling(b);
    expect_synced(a, "first words from A", {&b});
    expect_synced(b, "B answers", {&a});
  }

  Device& c = device("Tablet C");
  ASSERT_TRUE(c.up());
  const std::string pub_c = c.text("this_device_pairing_payload");
  // Eight bytes in four characters: the rule counts bytes.
  const std::string recovery = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F";  // "äöüß"
  {
    SCOPED_TRACE("3. A sets a recovery password; C recovers with it alone and syncs");
    {
      const Written before = written(a);
      const Json e = a.error("set_vault_recovery_passphrase", {{"passphrase", "1234567"}});
      EXPECT_EQ(e["kind"], "validation") << e.dump();
      EXPECT_EQ(e["message"], std::string(kRecoveryTooShort));
      expect_unchanged(before, written(a));
    }
    ASSERT_TRUE(a.ok("set_vault_recovery_passphrase", {{"passphrase", recovery}}).is_null());
    ASSERT_TRUE(vault().recovery_v2);

    const Written before = written(c);
    const struct {
      const char* passphrase;
      std::string_view message;
    } refused[] = {
        {"1234567", kRecoveryTooShort},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", kRecoveryTooShort},  // three characters, six bytes
        {"not the password", kWrongRecoveryPassword},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.passphrase);
      EXPECT_EQ(c.error("recover_vault_v3", {{"passphrase", r.passphrase}})["message"],
                std::string(r.message));
    }
    expect_unchanged(before, written(c));
    // On the medium before C starts: C's first look takes it into its history, once.
    expect_synced(a, "A before C is back", {&b});
    const std::string early = clip_of(a, "A before C is back");
    ASSERT_TRUE(c.ok("recover_vault_v3", {{"passphrase", recovery}}).is_null());
    EXPECT_EQ(c.ok("keychain_entries")["vault-key"], a.ok("keychain_entries")["vault-key"]);
    wait_polling(c);
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return times_listed(c, early) > 0; }, kArrival,
                                           std::chrono::milliseconds(250)))
        << "C lost a clip that was there when it started";
    EXPECT_EQ(times_listed(c, early), 1u);
    expect_synced(a, "A greets C", {&b, &c});
    expect_synced(c, "C is here", {&a, &b});
    // Recovery leaves the vault file alone; C's own sync lists it.
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return lists(vault(), pub_c); }, kArrival,
                                           std::chrono::milliseconds(250)))
        << "C never listed itself";
  }

  {
    SCOPED_TRACE("4. A removes B: the key rotates, B reads nothing new, A and C go on");
    {
      const Written before = written(a);
      const std::size_t starts = a.sync_starts();
      const Json self = a.error("remove_trusted_device_v3", {{"devicePub", pub_a}});
      EXPECT_EQ(self["message"], std::string(kRemoveThisDevice)) << self.dump();
      const std::string stranger = std::string(43, 'A') + "=";  // a key no device has
      const Json none = a.ok("remove_trusted_device_v3", {{"devicePub", stranger}});
      EXPECT_EQ(none["rekeyed"], false) << none.dump();
      EXPECT_EQ(none["remainingDevices"], 3);
      EXPECT_EQ(none["recoveryCleared"], false);
      EXPECT_EQ(none["clipsResealed"], 0);
      EXPECT_EQ(none["clipsNotResealed"], 0);
      expect_unchanged(before, written(a));
      EXPECT_EQ(a.sync_starts(), starts) << "sync was restarted";
    }

    const std::string old_clip = clip_of(a, "first words from A");
    const Json old_open = b.ok("open_clip", {{"name", old_clip}});
    ASSERT_EQ(old_open["opened"], true) << old_open.dump();
    EXPECT_EQ(old_open["text"], "first words from A");
    const std::size_t clips = clip_names().size();
    const Json old_key = a.ok("keychain_entries")["vault-key"];
    const std::size_t starts = a.sync_starts();
    const std::size_t c_starts = c.sync_starts();

    const Json out = a.ok("remove_trusted_device_v3", {{"devicePub", pub_b}});
    EXPECT_EQ(out["rekeyed"], true) << out.dump();
    EXPECT_EQ(out["remainingDevices"], 2);
    EXPECT_EQ(out["recoveryCleared"], true);
    EXPECT_EQ(out["clipsResealed"], clips);
    EXPECT_EQ(out["clipsNotResealed"], 0);
    const VaultFileV3 v = vault();
    EXPECT_EQ(v.key_epoch, 1u);
    EXPECT_FALSE(lists(v, pub_b));
    EXPECT_TRUE(lists(v, pub_a) && lists(v, pub_c));
    EXPECT_FALSE(v.recovery || v.recovery_v2);
    EXPECT_NE(a.ok("keychain_entries")["vault-key"], old_key);
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return a.sync_starts() == starts + 1; }))
        << "sync was not restarted once on the new key";
    for (const std::string& name : clip_names()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(epoch_of_clip(name), 1u);
    }
    EXPECT_EQ(b.ok("open_clip", {{"name", old_clip}})["opened"], false);

    ASSERT_TRUE(a.ok("copy_text", {{"text", "after B was removed"}}).is_null());
    const std::string new_clip = clip_of(a, "after B was removed");
    EXPECT_EQ(epoch_of_clip(new_clip), 1u);
    EXPECT_EQ(a.ok("open_clip", {{"name", new_clip}})["opened"], true);
    EXPECT_EQ(b.ok("open_clip", {{"name", new_clip}})["opened"], false);
    // C takes the new key by itself (woken by that clip or by its period) and restarts its sync
    // once; the clip may be old news for the restarted loop, so the next one must arrive.
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return c.sync_starts() == c_starts + 1; },
                                           kArrival, std::chrono::milliseconds(250)))
        << "C never restarted its sync on the new key";
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return c.polled_since_start(); }, kArrival,
                                           std::chrono::milliseconds(250)))
        << "C's restarted sync never polled";
    EXPECT_NE(c.log().find("vault: the vault key was rotated elsewhere (epoch 0 -> 1)"),
              std::string::npos);
    expect_synced(a, "A again, after C took the new key", {&c});
    expect_synced(c, "C still syncs", {&a});
    // What C writes after the removal is sealed under the new key as well.
    const std::string c_clip = clip_of(c, "C still syncs");
    EXPECT_EQ(epoch_of_clip(c_clip), 1u);
    EXPECT_EQ(b.ok("open_clip", {{"name", c_clip}})["opened"], false);
    EXPECT_NE(b.ok("clipboard_text"), "C still syncs");
    EXPECT_EQ(c.sync_starts(), c_starts + 1) << "C restarted its sync more than once";
  }

  {
    SCOPED_TRACE("5. C leaves: the key rotates once more and recovery is gone");
    ASSERT_TRUE(
        a.ok("set_vault_recovery_passphrase", {{"passphrase", "a second password"}}).is_null());
    const VaultFileV3 before = vault();
    ASSERT_TRUE(before.recovery_v2);
    const std::size_t a_starts = a.sync_starts();
    // As the reset does: sync stops first.
    ASSERT_TRUE(c.ok("stop").is_null());
    const Json c_key = c.ok("keychain_entries")["vault-key"];
    ASSERT_TRUE(c.ok("leave").is_null());
    const VaultFileV3 after = vault();
    EXPECT_EQ(after.key_epoch, before.key_epoch + 1);
    ASSERT_EQ(after.trusted_devices.size(), 1u);
    EXPECT_EQ(after.trusted_devices[0].device_pub, pub_a);
    EXPECT_FALSE(after.recovery || after.recovery_v2);

    // Nobody tells A: its period finds the new key, and what it writes next C cannot read.
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return a.sync_starts() == a_starts + 1; },
                                           kArrival, std::chrono::milliseconds(250)))
        << "A never restarted its sync on the new key";
    ASSERT_TRUE(a.ok("copy_text", {{"text", "after C left"}}).is_null());
    const std::string a_clip = clip_of(a, "after C left");
    EXPECT_EQ(epoch_of_clip(a_clip), after.key_epoch);
    EXPECT_EQ(a.ok("open_clip", {{"name", a_clip}})["opened"], true);
    // C still holds the key it had: it must not open this clip.
    ASSERT_EQ(c.ok("keychain_entries")["vault-key"], c_key);
    EXPECT_EQ(c.ok("open_clip", {{"name", a_clip}})["opened"], false);

    // The last device may not leave: nobody could open the vault after it.
    ASSERT_TRUE(a.ok("stop").is_null());
    const Written last = written(a);
    const Json e = a.error("leave");
    EXPECT_NE(e["message"].get<std::string>().find("last device"), std::string::npos) << e.dump();
    expect_unchanged(last, written(a));
  }
}

INSTANTIATE_TEST_SUITE_P(Media, ThreeDevices, testing::Values(Medium::Folder, Medium::WebDav),
                         [](const auto& p) {
                           return p.param == Medium::Folder ? "Folder" : "WebDav";
                         });

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
