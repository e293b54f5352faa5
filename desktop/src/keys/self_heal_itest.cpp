#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "keys/self_heal.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/config_file.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::keys {
namespace {

using namespace testing;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::error::IoError;
using tolvarine_core::error::IoKind;
using Kind = HealAttempt::Kind;
namespace fs = std::filesystem;

// Clips written by put_clip carry this id, so that they count as coming from the other device.
constexpr std::string_view kOtherDeviceId = "0a0b0c0d";

// One desktop device over a private home and keychain, sharing `root` with another device that
// is only a vault member (and, where a test wants one, the writer of a clip).
class World {
 public:
  World() {
    // Opening for writing may create the subfolders, so the layout is there before a test puts a
    // clip or a vault file into it.
    EXPECT_TRUE(tolvarine_core::backend::WatchedFolder::open(root.path()));
    config = configure_folder(root.path());
    settings.emplace(paths, config);
    // store_key wants a gate, but no SelfHeal exists yet, so it gets one that is thrown away.
    HealGate unused;
    EXPECT_TRUE(store_key(*keychain, key, unused));
    restart();
  }

  // A new set of objects over the same configuration directory, as after a restart.
  void restart() {
    // The old object goes before its slots, because its destructor still removes the hook from
    // them.
    heal.reset();
    slots = std::make_unique<HealSlots>();
    heal = std::make_unique<SelfHeal>(SelfHealContext{
        *slots, *settings, *keychain, recent,
        [this](const settings::AppConfig& c) -> Result<std::unique_ptr<AnyBackend>> {
          // Read at each opening, so a test can take the storage away and bring it back without
          // building new objects.
          if (!medium_up) {
            return fail(Error::io(IoError::of(IoKind::NotConnected, "sync folder unavailable")));
          }
          return open_backend(c, *keychain, medium_clock);
        },
        [this]() -> Result<DeviceKeypair> { return me.clone(); }, clock,
        tolvarine_core::base::system_random(), paths});
  }

  void put_clip(const Key& sealing_key, std::uint32_t epoch = 0) {
    const std::string text = "copied elsewhere";
    // The counter is added to the time, so two clips written while the fake clock stands still get
    // different times and sequence numbers.
    const std::uint64_t ms = clock.now_ms() + (++clips);
    auto bytes = tolvarine_core::format::encode_clip_with_seq_at_epoch(
        sealing_key, kOtherDeviceId, ms, clips, tolvarine_core::format::kTextContentType,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false, epoch,
        tolvarine_core::base::system_random());
    ASSERT_TRUE(bytes) << bytes.error();
    auto name = tolvarine_core::format::make_clip_name(ms, kOtherDeviceId,
                                                       tolvarine_core::base::system_random());
    ASSERT_TRUE(name);
    // The file goes straight into the folder and the slots hear nothing of it. A test that wants
    // the arrival noticed has to call note_foreign_clip or set the flag itself.
    tolvarine_test::write_file(root.path() / "clips" / name->to_filename(),
                               std::string(bytes->begin(), bytes->end()));
  }

  // This is the automatic path, which respects the hold-off; vault_heal_now is the one that
  // overrides it.
  std::optional<HealAttempt> heal_now() { return heal->heal_vault_v3_now(settings->copy(), key); }
  // Counts runs that passed the first gate check, including those whose storage then could not be
  // opened.
  std::size_t attempts() const { return log.count("vault heal: attempting"); }

  tolvarine_test::TempHome home;
  const settings::AppPaths paths = settings::testing::env_paths();  // after the home it names
  tolvarine_test::TempDir root;
  HealLog log;
  std::unique_ptr<KeyringVault> keychain = private_keyring();
  tolvarine_test::FakeClock clock;
  NoWaitClock medium_clock;
  diagnostics::RecentErrors recent{clock};
  DeviceKeypair me = identity_of(1);
  DeviceKeypair other = identity_of(2);
  Key key = random_key();
  settings::AppConfig config;
  std::optional<settings::SettingsStore> settings;
  bool medium_up = true;
  std::uint64_t clips = 0;
  // Declared before heal and so destroyed after it, which the SelfHeal destructor relies on when
  // it clears the hook.
  std::unique_ptr<HealSlots> slots;
  std::unique_ptr<SelfHeal> heal;
};

// One row describes the vault and the evidence found, then the expected result. A Failed row
// without a notice stands for a failure that gives no verdict about the device.
struct OutcomeCase {
  const char* what;
  bool listed;
  bool with_history;
  // The vault is sealed under a key this device does not hold, as after a change of key made
  // without it.
  bool vault_under_other_key;
  bool clip_from_other_device;
  Kind kind;
  std::optional<std::string_view> notice;
  std::string_view label;
  std::string_view answer;
};

// Each row goes through the user's command and is then checked in all the places a heal reports
// to: the answer, the gate, the trust slot, the file, the facts, the notice and the saved copy.
TEST(SelfHeal, CheckAgainRunsOneHealAndAnswersForEveryOutcome) {
  const OutcomeCase cases[] = {
      {"listed, with history", true, true, false, false, Kind::AlreadyPresent, std::nullopt,
       "already present", kHealNowBack},
      {"listed, no history", true, false, false, false, Kind::ProofStamped, std::nullopt,
       "proof stamped", kHealNowBack},
      {"missing, history proves the key", false, true, false, false, Kind::Healed, std::nullopt,
       "healed", kHealNowBack},
      {"missing, a clip proves the key", false, false, false, true, Kind::Healed, std::nullopt,
       "healed", kHealNowBack},
      {"missing, nothing proves the key yet", false, false, false, false, Kind::Failed,
       kNoProofKind, "failed: missing, no proof", kHealNowNotYet},
      {"missing from a vault re-keyed without it", false, true, true, false, Kind::Failed,
       kStaleKeyKind, "failed: stale key", kStaleKeySentence},
      {"listed, but the entry opens to another key", true, false, true, false, Kind::Failed,
       std::nullopt, "failed: could not complete", kHealNowUnfinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new World for each row, so that no hold-off, notice or saved copy carries over from the
    // row before.
    World w;
    const Key other_key = random_key();
    const Key& vault_key = c.vault_under_other_key ? other_key : w.key;
    VaultFileV3 v = c.listed ? vault_of(vault_key, {&w.other, &w.me}, c.with_history)
                             : vault_of(vault_key, {&w.other}, c.with_history);
    write_vault_file(w.root.path(), v);
    // Sealed under this device's key even where the vault is not, since the clip is there to prove
    // that key.
    if (c.clip_from_other_device) w.put_clip(w.key);
    // An earlier notice is planted so that the three effects can be told apart: replaced by a
    // verdict, kept after an unfinished check, or cleared after a success.
    const VaultTrustNotice earlier{std::string(kNoProofKind), "shown before this run"};
    w.slots->set_vault_trust(earlier);

    auto answer = w.heal->vault_heal_now();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);

    const auto status = w.heal->gate_status();
    EXPECT_EQ(status.last_outcome, c.label);
    // The fake clock has not moved since the run, so the recorded time equals the present one.
    EXPECT_EQ(status.last_attempt_ms, w.clock.now_ms());
    // A failure closes the gate for 900,000 ms, which is 900 s with no time passed; a success sets
    // it to zero.
    EXPECT_EQ(status.seconds_until_next, c.kind == Kind::Failed ? 900u : 0u);

    // A failure that says nothing about this device's place in the list keeps what was shown.
    const auto trust = w.slots->vault_trust();
    if (c.notice) {
      ASSERT_TRUE(trust);
      EXPECT_EQ(trust->kind, *c.notice);
      EXPECT_EQ(trust->sentence, *c.notice == kNoProofKind ? kNoProofSentence : kStaleKeySentence);
    } else if (c.kind == Kind::Failed) {
      EXPECT_EQ(trust, earlier);
    } else {
      EXPECT_FALSE(trust);
    }

    const VaultFileV3 after = read_vault_file(w.root.path());
    // Only a heal adds an entry; a stamped proof or a failure leaves the list as it was.
    const bool listed_now = c.listed || c.kind == Kind::Healed;
    EXPECT_EQ(lists(after, w.me), listed_now);
    const auto facts = w.heal->last_vault_facts();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->this_device_listed, listed_now);
    EXPECT_EQ(facts->trusted_devices, after.trusted_devices.size());
    EXPECT_EQ(facts->format_version, 3u);
    EXPECT_EQ(facts->key_epoch, after.key_epoch);
    EXPECT_EQ(facts->has_key_history, after.key_history.has_value());
    // Stamping the proof means that a vault without key history has one afterwards, which later
    // heals can use.
    if (c.kind == Kind::ProofStamped) {
      EXPECT_TRUE(after.key_history);
    }

    const auto notice = w.heal->pending_selfheal();
    // Only an entry that was really put back raises a notice; finding it present or stamping a
    // proof stays quiet.
    if (c.kind == Kind::Healed) {
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->what, kVaultEntryKind);
      EXPECT_EQ(notice->sentence, kVaultEntrySentence);
      EXPECT_TRUE(w.log.has("vault: this device's entry was missing and has been restored"));
      // The longer log text appears only if the evidence callback said yes, so it tells the clip
      // proof from the history proof.
      EXPECT_EQ(w.log.has("it proved its key by decrypting a clip from another device"),
                c.clip_from_other_device);
    } else {
      EXPECT_FALSE(notice);
    }
    // The copy is saved only for a vault this device verifies with its key.
    EXPECT_EQ(vault_shadow::load(w.paths).has_value(), listed_now && !c.vault_under_other_key);
  }
}

TEST(SelfHeal, FailureHoldsAutomaticRunsOffButNotTheUser) {
  World w;
  write_vault_file(w.root.path(), vault_of(w.key, {&w.other}, false));
  // No history and no clip, so this run fails and sets the next allowed time 900,000 ms ahead.
  auto first = w.heal_now();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Failed);
  const auto facts = w.heal->last_vault_facts();
  const auto status = w.heal->gate_status();

  // New evidence, but the engine restarts within 15 minutes: nothing is looked at.
  w.put_clip(w.key);
  // One second later 899,000 ms remain, which the log line below shows as 899 s.
  w.clock.advance(std::chrono::seconds(1));
  auto second = w.heal_now();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::Skipped);
  EXPECT_TRUE(w.log.has("vault heal: skipped, next attempt allowed in 899 s"));
  EXPECT_EQ(w.attempts(), 1u);
  // A skipped run returns before it reaches the slots, the facts or the gate's record, so all of
  // them must read as after the first run.
  EXPECT_EQ(w.slots->vault_trust()->kind, kNoProofKind);
  EXPECT_EQ(w.heal->last_vault_facts(), facts);
  EXPECT_EQ(w.heal->gate_status().last_attempt_ms, status.last_attempt_ms);
  EXPECT_FALSE(lists(read_vault_file(w.root.path()), w.me));

  // The same clip that the skipped run did not look at now serves as proof, because the command
  // opens the gate first.
  auto answer = w.heal->vault_heal_now();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kHealNowBack);
  EXPECT_TRUE(lists(read_vault_file(w.root.path()), w.me));
  EXPECT_FALSE(w.slots->vault_trust());
}

TEST(SelfHeal, UnreachableStorageAttemptsNothing) {
  World w;
  write_vault_file(w.root.path(), vault_of(w.key, {&w.other}, false));
  w.medium_up = false;
  auto answer = w.heal->vault_heal_now();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kHealNowUnreadable);
  const auto status = w.heal->gate_status();
  // The run ended before the heal itself, so it left no label, no time and no hold-off, and the
  // user can try again at once.
  EXPECT_EQ(status.last_outcome, "");
  EXPECT_EQ(status.last_attempt_ms, 0u);
  EXPECT_EQ(w.heal->gate().next_attempt_ms.load(), 0u);
  EXPECT_FALSE(w.heal->last_vault_facts());

  w.medium_up = true;
  // A file cut off in the middle probes as something other than valid, and the user gets the same
  // answer as for missing storage.
  tolvarine_test::write_file(w.root.path() / "vault.json", "{\"v\": 3");
  EXPECT_EQ(*w.heal->vault_heal_now(), kHealNowUnreadable) << "an unreadable vault file";
}

TEST(SelfHeal, CheckAgainWithoutACachedKeyIsRefused) {
  World w;
  // Takes away the key that World stored, which leaves a keychain that works but has no entry.
  w.keychain->remove(kVaultKeyAccount);
  auto answer = w.heal->vault_heal_now();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), tolvarine_core::ErrorKind::Permission);
  EXPECT_EQ(answer.error().context(), "vault_heal_now");
  EXPECT_NE(answer.error().user_message().find(kNoKeyYet), std::string::npos);
  // The refusal comes before the heal, so not even an attempt is logged.
  EXPECT_EQ(w.attempts(), 0u);
}

TEST(SelfHeal, CheckAgainWithAnUnreadableKeychainFailsWithItsError) {
  World w;
  write_vault_file(w.root.path(), vault_of(w.key, {&w.other}, false));
  tolvarine_test::MemoryVault locked;
  locked.set_locked(true);
  // Only the vault key is read from the locked keychain; the medium opener keeps the working one.
  // The error can therefore come from nowhere but loading the key.
  w.heal = std::make_unique<SelfHeal>(SelfHealContext{
      *w.slots, *w.settings, locked, w.recent, medium_opener(*w.keychain, w.medium_clock),
      [&w]() -> Result<DeviceKeypair> { return w.me.clone(); }, w.clock,
      tolvarine_core::base::system_random(), w.paths});
  auto answer = w.heal->vault_heal_now();
  ASSERT_FALSE(answer);
  // Compares the start only, because lower layers may add context of their own after it.
  EXPECT_TRUE(answer.error().context().starts_with("vault_heal_now")) << answer.error();
  EXPECT_NE(answer.error().user_message().find(tolvarine_test::MemoryVault::kLockedText),
            std::string::npos)
      << answer.error();
  EXPECT_EQ(w.attempts(), 0u);
}

// The status request asks every 2 s; a heal may follow only new evidence, at most once a minute.
TEST(SelfHeal, EvidenceRetriesAreSpacedAndNeedANewClip) {
  World w;
  write_vault_file(w.root.path(), vault_of(w.key, {&w.other}, false));
  ASSERT_EQ(w.heal_now()->kind, Kind::Failed);
  // Moves the clock before each call, so a span of 10 s makes five calls, at 2, 4, 6, 8 and 10 s.
  const auto poll_for = [&](std::chrono::seconds span) {
    for (auto t = std::chrono::seconds(0); t < span; t += std::chrono::seconds(2)) {
      w.clock.advance(std::chrono::seconds(2));
      w.heal->retry_vault_heal_on_new_evidence();
    }
  };
  poll_for(std::chrono::minutes(3));
  EXPECT_EQ(w.attempts(), 1u) << "no clip arrived";

  // The flag is set without a clip in the folder, so the retry runs but fails again and the device
  // goes on waiting for proof.
  w.slots->foreign_clip = true;  // a clip that proves nothing
  // The first of the five calls uses up the flag and heals; the other four come too soon after it.
  poll_for(std::chrono::seconds(10));
  EXPECT_EQ(w.attempts(), 2u);
  EXPECT_FALSE(w.slots->foreign_clip.load());

  w.slots->foreign_clip = true;  // the next one arrives soon after
  // The retry ran 2 s into the last span, so 8 s had passed at its end and 58 s have passed at the
  // end of this one, just short of the minute.
  poll_for(std::chrono::seconds(50));
  EXPECT_EQ(w.attempts(), 2u) << "within a minute of the last retry";
  // The first call here comes exactly 60 s after the retry, which is no longer too early, and the
  // flag set before is still waiting.
  poll_for(std::chrono::seconds(10));
  EXPECT_EQ(w.attempts(), 3u);

  // The device still fails, but with the other kind of notice; neither the waiting flag nor two
  // minutes of calls may start a heal.
  w.slots->set_vault_trust(VaultTrustNotice{std::string(kStaleKeyKind), "x"});
  w.slots->foreign_clip = true;
  poll_for(std::chrono::minutes(2));
  EXPECT_EQ(w.attempts(), 3u) << "a stale key is not waiting for a clip";
}

TEST(SelfHeal, RaisedNoticeIsKeptUntilDismissedAcrossRestarts) {
  World w;
  // Raised directly, without a heal, because this test follows the notice and not its cause.
  w.heal->raise_selfheal(kVaultEntryKind, kVaultEntrySentence);
  auto stored = settings::testing::load_or_create();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->pending_selfheal);
  EXPECT_EQ(stored->pending_selfheal->what, kVaultEntryKind);
  EXPECT_EQ(stored->pending_selfheal->at_ms, w.clock.now_ms());
  EXPECT_EQ(w.settings->copy().pending_selfheal, stored->pending_selfheal) << "memory is the file";
  ASSERT_FALSE(w.recent.entries().empty());
  EXPECT_EQ(w.recent.entries().back().context, "self-heal");

  auto shown = w.heal->selfheal_notice();
  ASSERT_TRUE(shown && *shown);
  // The exact text is compared, so the field names and their order are fixed for whoever reads
  // this JSON.
  EXPECT_EQ(to_json(**shown).dump(),
            "{\"what\":\"vault_entry\",\"sentence\":\"It put this device back into the device "
            "list.\",\"at_ms\":" +
                std::to_string(w.clock.now_ms()) + "}");
  EXPECT_EQ(w.slots->selfheal_notice(), **shown);
  // A later commit of another setting must not undo it.
  ASSERT_TRUE(w.settings->commit([](settings::AppConfig& c) -> Result<void> {
    // The commit works on the settings held in memory, so the notice survives it only if raising
    // put it there as well as in the file.
    c.device_name = "later";
    return {};
  }));

  // New slots and a new SelfHeal forget the notice; the settings file is what carries it over.
  w.restart();
  EXPECT_FALSE(*w.heal->selfheal_notice()) << "nothing until start-up restores it";
  w.heal->restore_selfheal_notice(*settings::testing::load_or_create());
  EXPECT_EQ(*w.heal->selfheal_notice(), **shown);

  ASSERT_TRUE(w.heal->dismiss_selfheal_notice());
  EXPECT_FALSE(*w.heal->selfheal_notice());
  EXPECT_FALSE(settings::testing::load_or_create()->pending_selfheal);
  // A second restart shows that the dismissal reached the file and did not just empty the slot.
  w.restart();
  w.heal->restore_selfheal_notice(*settings::testing::load_or_create());
  EXPECT_FALSE(*w.heal->selfheal_notice());
}

TEST(SelfHeal, DismissRightAfterRaiseLeavesNoNoticeAnywhere) {
  World w;
  w.settings->update([&](settings::AppConfig& c) {
    // An older stored record stands in the way, so the test also shows that raising replaces it
    // and that dismissing leaves neither.
    c.pending_selfheal = settings::SelfHealRecord{1, "dedupe", "older"};
  });
  w.heal->raise_selfheal(kDeviceListBackupKind, kDeviceListBackupSentence);
  // Nobody has asked for the notice yet, so it is still in raised_ and not in the slot. Clearing
  // the slot alone would let the next request bring it back.
  ASSERT_TRUE(w.heal->dismiss_selfheal_notice());
  EXPECT_FALSE(w.heal->pending_selfheal()) << "process slot and record";
  EXPECT_FALSE(w.slots->selfheal_notice());
  EXPECT_FALSE(w.settings->copy().pending_selfheal);
  EXPECT_FALSE(settings::testing::load_or_create()->pending_selfheal);
}

TEST(SelfHeal, OnlyTheFourKindsOfStoredNoticeAreShownAfterRestart) {
  // The rejected rows differ from a known kind in case or by a trailing space, or are unknown or
  // empty, which holds the match to exact text.
  const struct {
    const char* what;
    bool shown;
  } cases[] = {{"vault_entry", true},   {"identity", true}, {"device_list_backup", true},
               {"dedupe", true},        {"Dedupe", false},  {"VAULT_ENTRY", false},
               {"vault_entry ", false}, {"other", false},   {"", false}};
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(selfheal_kind(c.what).has_value(), c.shown);
    // A local copy that is never saved: restoring reads the configuration it is given, not the
    // store.
    settings::AppConfig stored = w.config;
    stored.pending_selfheal = settings::SelfHealRecord{42, c.what, "sentence"};
    // Gives the row empty slots, so a notice from the row before cannot pass for this one.
    w.restart();
    w.heal->restore_selfheal_notice(stored);
    const auto notice = w.slots->selfheal_notice();
    EXPECT_EQ(notice.has_value(), c.shown);
    if (notice) {
      EXPECT_EQ(*notice, (SelfHealNotice{c.what, "sentence", 42}));
    }
  }
}

// A notice the settings could not drop is still gone from this run, and kept on disk.
TEST(SelfHeal, UnsavableDismissIsLoggedAndStillClearsTheShownNotice) {
  World w;
  const fs::path file = w.home.config_home() / "tolvarine" / "config.json";
  w.heal->raise_selfheal(kVaultEntryKind, kVaultEntrySentence);
  // The file as it stands with the notice in it, to show below that the failed write left every
  // byte in place.
  const std::string recorded = tolvarine_test::read_file(file);
  auto shown = w.heal->pending_selfheal();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->what, kVaultEntryKind);

  // Makes the next settings write fail at its first step, so the dismissal cannot reach the disk.
  w.settings->set_faults(tolvarine_core::base::WriteFaults{1});
  ASSERT_TRUE(w.heal->dismiss_selfheal_notice()) << "answers no value even then";
  EXPECT_TRUE(w.log.has("self-heal: could not clear the notice: "));
  EXPECT_FALSE(w.slots->selfheal_notice());
  EXPECT_EQ(tolvarine_test::read_file(file), recorded);
  // The failed commit must not change the settings in memory either, or a later commit would
  // quietly write the dismissal.
  EXPECT_TRUE(w.settings->copy().pending_selfheal) << "memory follows the file";
}

TEST(SelfHeal, FailedSettingsWriteIsLoggedAndLeavesNoTemporary) {
  World w;
  const fs::path dir = w.home.config_home() / "tolvarine";
  // Each round makes the write fail one step later, so that a temporary file left behind at any of
  // these steps would be found.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    w.settings->set_faults(tolvarine_core::base::WriteFaults{step});
    w.heal->raise_selfheal(kVaultEntryKind, kVaultEntrySentence);
    EXPECT_TRUE(w.log.has("self-heal: could not record the notice: "));
    EXPECT_FALSE(settings::testing::load_or_create()->pending_selfheal);
    // Raising fills raised_ before it writes the settings, so the failed write does not cost the
    // user the notice.
    EXPECT_TRUE(w.heal->pending_selfheal()) << "still shown in this run";
    for (const auto& e : fs::directory_iterator(dir)) {
      // The only file allowed in the directory is the settings file itself.
      EXPECT_EQ(e.path().filename(), "config.json");
    }
  }
}

// Pairs one kind of damage with the answer expected from the restore.
struct RestoreCase {
  const char* what;
  // Changes the shared folder after the copy was saved; returns whether the copy must come back.
  std::function<bool(World&)> damage;
};

// Only a missing or unreadable file may be replaced, and only by a copy that this device can still
// open; the other rows must leave the folder as it is.
TEST(SelfHeal, MissingOrBrokenVaultFileIsRestoredFromTheLastGoodCopy) {
  const RestoreCase cases[] = {
      {"deleted",
       [](World& w) {
         fs::remove(w.root.path() / "vault.json");
         return true;
       }},
      {"unparsable",
       [](World& w) {
         tolvarine_test::write_file(w.root.path() / "vault.json", "{\"v\": 3, \"trusted");
         return true;
       }},
      {"a valid vault is there",
       [](World& w) {
         // This vault is under a foreign key and does not list the device, yet it is valid, so the
         // older copy must not overwrite it.
         write_vault_file(w.root.path(), vault_of(random_key(), {&w.other}, true));
         return false;
       }},
      {"an older-format vault in the older place",
       [](World& w) {
         fs::remove(w.root.path() / "vault.json");
         tolvarine_core::vault::VaultFile legacy;
         // The current place is empty, but the older-format file shows that a vault exists, so
         // nothing new may be stored beside it.
         legacy.vault_id = "older";
         fs::create_directories(w.root.path() / "tolvarine");
         tolvarine_test::write_file(w.root.path() / "tolvarine" / "vault.json",
                                    tolvarine_core::vault::write_vault(legacy));
         return false;
       }},
      {"the cached key no longer opens the copy",
       [](World& w) {
         fs::remove(w.root.path() / "vault.json");
         // The copy was saved before this change, so it opens to the old key only and fails the
         // check against the new one.
         w.key = random_key();
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const VaultFileV3 good = vault_of(w.key, {&w.other, &w.me}, true);
    write_vault_file(w.root.path(), good);
    // Saved directly and not through a heal, so the test depends on the restore alone.
    ASSERT_TRUE(
        vault_shadow::save(w.paths, good, w.key, w.me, tolvarine_core::base::system_random()));
    const bool restores = c.damage(w);
    // An absent file is kept as no value, so the comparison below also catches a file that was
    // created where none should be.
    const auto before = fs::exists(w.root.path() / "vault.json")
                            ? std::optional(tolvarine_test::read_file(w.root.path() / "vault.json"))
                            : std::nullopt;

    auto medium = open_backend(w.config, *w.keychain, w.medium_clock);
    ASSERT_TRUE(medium);
    EXPECT_EQ(w.heal->restore_vault_from_last_good(**medium, w.key), restores);
    const auto notice = w.heal->pending_selfheal();
    if (restores) {
      EXPECT_EQ(read_vault_file(w.root.path()), good);
      // The count comes from the copy, which lists the other device and this one.
      EXPECT_TRUE(
          w.log.has("startup: vault.json was missing/unreadable; restored this device's "
                    "last-good copy (2 devices)"));
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->what, kDeviceListBackupKind);
      EXPECT_EQ(notice->sentence, kDeviceListBackupSentence);
      EXPECT_EQ(settings::testing::load_or_create()->pending_selfheal->what, kDeviceListBackupKind);
    } else {
      const auto after =
          fs::exists(w.root.path() / "vault.json")
              ? std::optional(tolvarine_test::read_file(w.root.path() / "vault.json"))
              : std::nullopt;
      EXPECT_EQ(after, before);
      EXPECT_FALSE(notice);
    }
  }
}

TEST(SelfHeal, EvidenceHookRetriesOnItsOwnThreadOnlyWhileWaitingForProof) {
  World w;
  write_vault_file(w.root.path(), vault_of(w.key, {&w.other}, false));
  w.heal->install_evidence_hook();
  // No trust notice is set at this point, so the hook returns before it starts a thread.
  w.slots->note_foreign_clip();  // nothing is waiting yet
  // This failure sets the no_proof notice, which is what makes the hook act on the next arrival.
  ASSERT_EQ(w.heal_now()->kind, Kind::Failed);
  ASSERT_EQ(w.slots->vault_trust()->kind, kNoProofKind);

  // The clip has to be in the folder before the arrival is announced, because the retry may look
  // for it at once.
  w.put_clip(w.key);
  w.slots->note_foreign_clip();
  // The notice is cleared after the heal has written the file, so once it is gone the entry can be
  // checked without another wait.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !w.slots->vault_trust(); }));
  EXPECT_TRUE(lists(read_vault_file(w.root.path()), w.me));
  EXPECT_EQ(w.attempts(), 2u) << "the arrival before the failure started nothing";
}

}  // namespace
}  // namespace tolvarine_desktop::keys
