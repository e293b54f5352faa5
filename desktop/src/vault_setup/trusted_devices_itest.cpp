// The trusted-device list and the removal of a device over a real shared folder (and a real
// WebDAV server), with real keychains, engines, local clip stores and X displays: what the
// removed device can still open, which key the keychain and the local store end up under
// when a step fails, and the re-seal of clips a removal left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/format.hpp"
#include "foundation/watermark.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/app_world.hpp"
#include "support/lighttpd.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync/clip_store.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/recovery.hpp"
#include "vault_setup/internal/reseal_passes.hpp"
#include "vault_setup/membership_itest_support.hpp"
#include "vault_setup/trusted_devices.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace clip_store = tolvarine_core::clip_store;
using keys::testing::lists;
using tolvarine_core::crypto::Key;
using namespace itest;

// Opens the entry `who` has in the vault and returns the vault key it wraps. A failed opening is
// recorded as a test failure and a random key comes back, so the caller goes on without reading an
// empty result and its later comparisons fail too.
Key own_key(const VaultFileV3& v, const DeviceKeypair& who) {
  auto key = tolvarine_core::vault::open_v3(v, who.secret_view(), who.public_bytes());
  EXPECT_TRUE(key) << key.error();
  return key ? std::move(*key) : keys::testing::random_key();
}

// The local store of this HOME opened under `key`; a store under another key would be moved
// aside by the opening, so this is the last look a test takes.
std::optional<clip_store::ClipStore> open_local_store(const Key& key) {
  // The caller passes the vault key; the store itself is sealed under a key derived from it, the
  // same derivation the removal uses when it moves the store from the old key to the new one.
  auto store = clip_store::ClipStore::open(
      *sync_control::local_clip_store_dir(settings::AppPaths::from_environment()),
      clip_store::derive_at_rest_key(key), tolvarine_core::base::system_clock(),
      tolvarine_core::base::system_random());
  EXPECT_TRUE(store) << store.error();
  if (!store) return std::nullopt;
  return std::move(*store);
}

// The assertion on a missing store returns from this helper alone, and the calling test runs on.
// Opening can succeed even where the old content had to be moved aside, so the origin must be Read
// before the names mean anything.
void expect_holds(const std::optional<clip_store::ClipStore>& store,
                  const std::vector<std::string>& names) {
  ASSERT_TRUE(store);
  EXPECT_EQ(store->opened_from(), clip_store::OpenedFrom::Read);
  for (const auto& name : names) EXPECT_TRUE(store->find(name)) << name;
}

class TrustedDevices : public MembershipTest {};

TEST_F(TrustedDevices, EachMemberSeesTheFileOrderWithItselfMarked) {
  Device a(root_.path());
  tolvarine_test::TempHome b_home;
  // b works on the same folder as a but under a home of its own, so the two have separate settings
  // and identities. It is no member of the vault until add_member writes its entry.
  Device b(root_.path(), false);
  const DeviceKeypair a_id = identity(a);
  const DeviceKeypair b_id = identity(b);
  add_member(root_.path(), a.key(), b_id, "Desk");
  VaultFileV3 v = read_vault_file(root_.path());
  // A 32-byte key is 44 base64 characters, the last of them one "=". Dropping it leaves 43
  // characters that spell the same bytes but are another text.
  std::string unpadded = a_id.public_base64();
  unpadded.pop_back();
  // The wrap is borrowed from the first entry, as the list shows an entry's key and name and does
  // not try to open its wrap.
  v.trusted_devices.push_back({"not base64!", "Broken", v.trusted_devices[0].wrap});
  v.trusted_devices.push_back({unpadded, "Unpadded", v.trusted_devices[0].wrap});
  write_vault_file(root_.path(), v);

  auto seen_by_a = list_trusted_devices_v3(a.state().config, a.state().keys, a.state().sync);
  ASSERT_TRUE(seen_by_a) << seen_by_a.error().detail;
  ASSERT_EQ(seen_by_a->size(), 4u);
  const std::string a_dev = a.state().config.copy().device_id;
  // No engine runs here, so no watermark has been read: the own row takes its id from the
  // settings, and Desk has none although b exists.
  EXPECT_EQ(
      (*seen_by_a)[0],
      (TrustedDeviceInfo{a_id.public_base64(), "device 0", a_id.fingerprint(), true, {a_dev}}));
  EXPECT_EQ((*seen_by_a)[1],
            (TrustedDeviceInfo{b_id.public_base64(), "Desk", b_id.fingerprint(), false, {}}));
  // A key that cannot be decoded costs the row its fingerprint, not its place in the list.
  EXPECT_EQ((*seen_by_a)[2], (TrustedDeviceInfo{"not base64!", "Broken", "", false, {}}));
  // The stored text is compared as it stands: the same key without its padding is not us.
  EXPECT_EQ((*seen_by_a)[3].device_pub, unpadded);
  EXPECT_FALSE((*seen_by_a)[3].is_this_device);

  auto seen_by_b = list_trusted_devices_v3(b.state().config, b.state().keys, b.state().sync);
  ASSERT_TRUE(seen_by_b) << seen_by_b.error().detail;
  std::vector<bool> marks;
  for (const auto& row : *seen_by_b) marks.push_back(row.is_this_device);
  EXPECT_EQ(marks, (std::vector<bool>{false, true, false, false}));

  // The identity comes from the keychain, so the list gets past its first step and fails on
  // reading the vault, which must still be reported under the list's own command name.
  fs::remove(root_.path() / "vault.json");
  auto none = list_trusted_devices_v3(a.state().config, a.state().keys, a.state().sync);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, tolvarine_core::ErrorKind::Storage);
  EXPECT_EQ(none.error().context, kListDevicesCommand);
}

// The page knows clips by device id and the vault's devices by key and name: a running device
// names its key in its watermark, and the list gives each entry the ids whose verified
// watermark named its key. A watermark without the key (an older writer), one naming a key the
// vault does not list, or one that does not verify names nothing.
TEST_F(TrustedDevices, EachEntryNamesTheDeviceIdsWhoseWatermarkCarriesItsKey) {
  if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  const settings::AppConfig a_config = a.state().config.copy();
  add_member(root_.path(), a.key(), phone_, "Phone");
  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));
  auto medium = a.state().keys.open_medium(a_config);
  ASSERT_TRUE(medium) << medium.error();
  // Watermarks are authenticated with a key derived from the vault key, so the test needs a's
  // vault key to verify what the engine wrote.
  const auto mac_key = tolvarine_core::crypto::auth_key(a.key());
  std::optional<std::string> a_names;
  // The engine writes its watermark in its own time, so the folder is polled for up to 30 seconds.
  // A failed listing counts as an empty one, and a watermark without a key leaves a_names empty;
  // both simply lead to another try.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        auto marks = (*medium)->list_watermarks();
        for (const auto& m : marks ? *marks : std::vector<tolvarine_core::backend::Watermark>{}) {
          auto read = tolvarine_core::watermark::verify_and_parse(mac_key, m.bytes);
          if (read && read->device_id == a_config.device_id) a_names = read->vault_pub;
        }
        return a_names.has_value();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(*a_names, a_id.public_base64());
  // a is stopped once its watermark lies in the folder: b has to learn a's id from that file.
  a.state().sync.stop();

  // Writes a watermark for device `id`, authenticated under `key`, with `pub` as the vault key it
  // claims. The assertions inside return from the lambda, not from the test.
  const auto plant = [&](const Key& key, const std::string& id, std::optional<std::string> pub) {
    auto file =
        tolvarine_core::watermark::build(tolvarine_core::crypto::auth_key(key), id, 1, {}, 1, pub);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*medium)->put_watermark(id, *file));
  };
  plant(a.key(), "0c0c0c0c", std::nullopt);
  plant(a.key(), "0d0d0d0d", identity_of(7).public_base64());
  // This one names the phone, which the vault does list, so the failed verification is the one
  // thing that keeps 0e0e0e0e out of the Phone row.
  plant(keys::testing::random_key(), "0e0e0e0e", phone_.public_base64());

  tolvarine_test::TempHome b_home;
  Device b(root_.path(), false);
  const DeviceKeypair b_id = identity(b);
  const std::string b_dev = b.state().config.copy().device_id;
  add_member(root_.path(), a.key(), b_id, "Desk");
  // b is handed the vault key a holds, because a's watermark verifies under a key derived from it.
  ASSERT_TRUE(keys::store_key(b.keychain(), a.key(), b.state().keys.heal().gate()));
  const auto ids_seen_by_b = [&] {
    std::map<std::string, std::vector<std::string>> by_name;
    auto rows = list_trusted_devices_v3(b.state().config, b.state().keys, b.state().sync);
    EXPECT_TRUE(rows) << rows.error().detail;
    for (const auto& r : rows ? *rows : std::vector<TrustedDeviceInfo>{})
      by_name[r.name] = r.device_ids;
    return by_name;
  };
  using Ids = std::map<std::string, std::vector<std::string>>;
  // Without an engine there is no source for other devices' ids, so Desk, which is b itself, is
  // the one row with an id.
  EXPECT_EQ(ids_seen_by_b(), (Ids{{"device 0", {}}, {"Phone", {}}, {"Desk", {b_dev}}}));

  ASSERT_TRUE(b.state().sync.start(sync_control::sync_inputs(b.state())).value_or(false));
  // The ids come from what the engine last read, so they appear some time after the start and the
  // list is asked again until they do.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !ids_seen_by_b()["device 0"].empty(); },
                                         std::chrono::seconds(30)));
  // Comparing the whole map also proves what is absent: none of the three planted ids may turn up
  // in a row.
  EXPECT_EQ(ids_seen_by_b(),
            (Ids{{"device 0", {a_config.device_id}}, {"Phone", {}}, {"Desk", {b_dev}}}));
  b.state().sync.stop();
}

TEST_F(TrustedDevices, RemovalRekeysResealsAndRestartsSyncOnTheNewKey) {
  if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  add_member(root_.path(), a.key(), phone_, "Phone");
  {
    // A recovery password as this application sets it: the newer record only.
    VaultFileV3 v = read_vault_file(root_.path());
    ASSERT_TRUE(tolvarine_core::vault::set_recovery_passphrase(
        v, a.key(), "correct horse", a_id.secret_view(), tolvarine_core::base::system_random()));
    write_vault_file(root_.path(), v);
  }
  const VaultFileV3 before = read_vault_file(root_.path());
  const auto config = a.state().config.copy();
  // The last argument puts the clips into the local store as well as the shared folder, which the
  // check at the end of this test relies on.
  const auto names = seed_clips(config, a.keychain(), keys_of(before, a.key()), 5, true);
  // No member can open this clip, so no pass can re-seal it: it is the 1 in the counts below.
  plant_foreign_clip(config, a.keychain());
  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));
  const auto engine_before = a.state().sync.engine();

  auto out = remove_trusted_device_v3(a.state(), phone_.public_base64());
  ASSERT_TRUE(out) << out.error().detail;
  // Two members less the phone leave 1, the recovery password set above is cleared, the 5 seeded
  // clips are re-sealed and the foreign one is left.
  EXPECT_EQ(*out, (RevokeOutcome{true, 1, true, 5, 1}));
  EXPECT_EQ(log_.count("revoked a trusted device and rekeyed the v3 vault"), 1u);
  EXPECT_EQ(log_.count("re-sealed 5 clips under the new vault key (1 left)"), 1u);

  const VaultFileV3 after = read_vault_file(root_.path());
  EXPECT_EQ(after.key_epoch, before.key_epoch + 1);
  EXPECT_FALSE(lists(after, phone_));
  EXPECT_FALSE(after.recovery_v2);
  const Key new_key = own_key(after, a_id);
  EXPECT_FALSE(new_key == a.key());
  auto cached = keys::load_key(a.keychain());
  // Two checks in one: the keychain could be read, and its slot holds a key.
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE(**cached == new_key);

  // The phone keeps only what it held: no entry opens for it, and no clip sealed since does.
  auto phone_entry =
      tolvarine_core::vault::open_v3_or_none(after, phone_.secret_view(), phone_.public_bytes());
  // A missing entry is a successful answer with nothing in it, so the result is checked before its
  // content.
  ASSERT_TRUE(phone_entry);
  EXPECT_FALSE(*phone_entry);
  // The phone's key set is rebuilt from the vault as it stood before the removal. It ends at the
  // old epoch, while a re-sealed clip names the new one, so opening fails with UnknownKeyEpoch
  // before any decryption could be tried with a wrong key.
  const VaultKeys phone_keys = keys_of(before, a.key());
  const VaultKeys member_keys = keys_of(after, new_key);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto by_phone = open_clip(config, a.keychain(), phone_keys, name);
    ASSERT_FALSE(by_phone);
    EXPECT_EQ(by_phone.error().code(), tolvarine_core::Case::UnknownKeyEpoch);
    EXPECT_TRUE(open_clip(config, a.keychain(), member_keys, name));
  }

  const auto engine_after = a.state().sync.engine();
  ASSERT_TRUE(engine_after);
  EXPECT_NE(engine_after, engine_before);
  EXPECT_TRUE(engine_after->keys().current == new_key);
  EXPECT_EQ(engine_after->keys().epoch, after.key_epoch);
  ASSERT_EQ(a.meshes()->started.size(), 2u);
  // The removal calls stop twice, once before the vault is published and once before the local
  // store is re-sealed. The second call finds sync already stopped, so the first mesh is shut down
  // a single time.
  EXPECT_EQ(a.meshes()->started[0]->shutdown_count(), 1);
  // Sync has to stop before the store is opened here, since a running engine holds it and would
  // write its index again.
  a.state().sync.stop();
  expect_holds(open_local_store(new_key), names);
}

// Over the local network alone a device's vault file knows only the devices paired on it: the
// list also shows the others its mesh trusts, one row a device (pairing gives a device the same
// label in both), and a removal takes the removed device's trust with it.
TEST_F(TrustedDevices, ANetworkOnlyVaultListsTheDevicesItsMeshTrusts) {
  if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  const std::string a_dev = a.state().config.copy().device_id;
  add_member(root_.path(), a.key(), phone_, "Phone");
  // "Phone" is a label in both the vault and the mesh's list, "Tablet" in the mesh's alone. That
  // gives one device to merge and one to list by itself.
  a.state().config.update([](settings::AppConfig& c) {
    c.trusted_devices = {{"0000000b", "Phone"}, {"0000000c", "Tablet"}};
  });
  const auto listed = [&] {
    auto rows = list_trusted_devices_v3(a.state().config, a.state().keys, a.state().sync);
    EXPECT_TRUE(rows) << rows.error().detail;
    return rows ? *rows : std::vector<TrustedDeviceInfo>{};
  };
  const TrustedDeviceInfo self{a_id.public_base64(), "device 0", a_id.fingerprint(), true, {a_dev}};
  const TrustedDeviceInfo tablet{"", "Tablet", "", false, {"0000000c"}};
  // A shared folder's vault file lists every device already.
  EXPECT_EQ(listed(),
            (std::vector<TrustedDeviceInfo>{
                self, {phone_.public_base64(), "Phone", phone_.fingerprint(), false, {}}}));

  // Nothing but the sync mode changes, and that alone brings the mesh's list in: 0000000b joins
  // the Phone entry through the shared label, and Tablet follows as a row without a key.
  a.state().config.update(
      [](settings::AppConfig& c) { c.sync_mode = settings::SyncMethod::LanOnly; });
  EXPECT_EQ(listed(),
            (std::vector<TrustedDeviceInfo>{
                self,
                {phone_.public_base64(), "Phone", phone_.fingerprint(), false, {"0000000b"}},
                tablet}));

  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));
  auto out = remove_trusted_device_v3(a.state(), phone_.public_base64());
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_TRUE(out->rekeyed);
  // The removal was given a key, yet the mesh trust is found by the label of the entry removed:
  // "Phone" takes 0000000b with it, and Tablet stays trusted.
  EXPECT_EQ(a.state().config.copy().trusted_devices,
            (std::vector<settings::TrustedDevice>{{"0000000c", "Tablet"}}));
  const TrustedDeviceInfo rekeyed_self{
      a_id.public_base64(), "device 0", a_id.fingerprint(), true, {a_dev}};
  // Had the trust of the phone stayed in the settings, it would be listed again here, as a row of
  // its own like Tablet. This device's row is unchanged, because a new vault key does not touch
  // the device's own key pair.
  EXPECT_EQ(listed(), (std::vector<TrustedDeviceInfo>{rekeyed_self, tablet}));
  a.state().sync.stop();
}

// While the removal re-seals the medium, sync already runs on the new key: a clip copied then
// is sealed under it, and the removed device's key does not open it.
TEST_F(TrustedDevices, AClipCopiedWhileTheRemovalReSealsIsUnderTheNewKey) {
  if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  Device a(root_.path());
  add_member(root_.path(), a.key(), phone_, "Phone");
  const VaultFileV3 before = read_vault_file(root_.path());
  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));
  const std::string device = a.state().config.copy().device_id;
  const std::string text = "copied during the re-seal";

  std::optional<std::string> written;
  RemovalFaults faults;
  // The hook is called after sync has started on the new key and before the first pass, and the
  // passes wait until it returns. The clip is therefore copied, sealed and published by the
  // running engine inside that gap.
  faults.before_reseal = [&] {
    // xclip stays in the background to serve the selection. With its output sent to /dev/null it
    // does not keep the pipes of run_program open after the shell has ended.
    auto copied = tolvarine_test::run_program(
        {"sh", "-c", "xclip -display " + a.display() + " -selection clipboard -i >/dev/null 2>&1"},
        text);
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] {
          // A history entry is not enough, as the file may follow later; both must be there. The
          // bytes are kept at this moment, before any pass can touch the file, so the checks below
          // judge what sync itself wrote.
          for (const auto& e : a.state().shared->history.get()) {
            if (e.preview == text && e.device == device &&
                fs::exists(root_.path() / "clips" / e.name)) {
              written = tolvarine_test::read_file(root_.path() / "clips" / e.name);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30)))
        << "the clip was never published";
  };
  auto out = remove_trusted_device_v3(a.state(), phone_.public_base64(), faults);
  ASSERT_TRUE(out) << out.error().detail;
  // This also proves that the hook ran, since `written` is set nowhere else.
  ASSERT_TRUE(written);

  const VaultFileV3 after = read_vault_file(root_.path());
  // The span only points into `written`, which has to stay alive and unchanged while it is used.
  const auto sealed = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(written->data()), written->size());
  auto header = tolvarine_core::format::parse_header(sealed);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->header.key_epoch, after.key_epoch);
  // a.key() is the vault key from before the removal, the one the phone held. It must not decode
  // the clip, and the key set of the old vault must have no key for the clip's epoch either.
  EXPECT_FALSE(tolvarine_core::format::decode_clip(a.key(), sealed));
  EXPECT_FALSE(keys_of(before, a.key()).key_for(header->header.key_epoch));
  a.state().sync.stop();
}

TEST_F(TrustedDevices, AKeyTheVaultDoesNotListChangesAndRestartsNothing) {
  Device a(root_.path());
  add_member(root_.path(), a.key(), phone_, "Phone");
  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));
  const auto engine_before = a.state().sync.engine();
  const Footprint was = footprint(root_.path(), a.keychain());

  // The key belongs to no entry, so the re-key returns before the step that stops sync. The 2 in
  // the outcome is the number of entries still in the vault, and the same engine must go on
  // running.
  auto out = remove_trusted_device_v3(a.state(), identity_of(9).public_base64());
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_EQ(*out, (RevokeOutcome{false, 2, false, 0, 0}));
  EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
  EXPECT_EQ(a.state().sync.engine(), engine_before);
  EXPECT_EQ(a.meshes()->started.size(), 1u);
  EXPECT_EQ(log_.count("revoked a trusted device"), 0u);
  a.state().sync.stop();
}

TEST_F(TrustedDevices, ThisDeviceIsReferredToTheResetWithoutTouchingStorage) {
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  auto rows = list_trusted_devices_v3(a.state().config, a.state().keys, a.state().sync);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_TRUE((*rows)[0].is_this_device);

  // Any opening of this storage would create the folder.
  const fs::path elsewhere = root_.path() / "not yet";
  a.state().config.update([&](settings::AppConfig& c) { c.sync_root = elsewhere; });
  const Footprint was = footprint(root_.path(), a.keychain());
  // The given key is compared with this device's own as soon as the identity is loaded, ahead of
  // any opening of the medium. Hence the folder that does not exist yet must still not exist
  // afterwards.
  auto out = remove_trusted_device_v3(a.state(), a_id.public_base64());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), command::cmd_text(std::string(kRemoveThisDevice)));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
}

// Passes the vault key slot's saves through only until told to refuse them.
class RefusingKeychain final : public keys::SecretVault {
 public:
  explicit RefusingKeychain(keys::SecretVault& inner) : inner_(&inner) {}
  tolvarine_core::Result<std::optional<tolvarine_core::base::SecretBytes>> load(
      std::string_view account) override {
    return inner_->load(account);
  }
  tolvarine_core::Result<void> save(std::string_view account, std::string_view value) override {
    // Refusing this one account lets the rest of the keychain work as usual, so the removal gets
    // as far as caching the new key and fails exactly there.
    if (refuse && account == keys::kVaultKeyAccount) {
      return tolvarine_core::fail(tolvarine_core::Case::Platform, "the keychain refused the item");
    }
    return inner_->save(account, value);
  }
  void remove(std::string_view account) override { inner_->remove(account); }

  std::atomic<bool> refuse{false};

 private:
  // Borrowed, not owned: the wrapped keychain has to outlive this object.
  keys::SecretVault* inner_;
};

TEST_F(TrustedDevices, AKeychainRefusingTheNewKeyLeavesTheStoreUnderTheCachedKey) {
  // The order of these declarations matters: the wrapper points at `inner` and the application
  // works on the wrapper, and locals are destroyed in reverse, so the application goes first.
  auto inner = keys::testing::private_keyring();
  RefusingKeychain keychain(*inner);
  app::AppWorld world = tolvarine_test::app_world(keychain);
  app::AppState state(keys::testing::configure_folder(root_.path()), std::move(world));
  auto a_id = state.keys.identity().vault_device_keypair();
  ASSERT_TRUE(a_id) << a_id.error();
  const Key old_key = keys::testing::random_key();
  write_vault_file(root_.path(), keys::testing::vault_of(old_key, {&*a_id, &phone_}, true));
  ASSERT_TRUE(keys::store_key(keychain, old_key, state.keys.heal().gate()));
  const VaultFileV3 before = read_vault_file(root_.path());
  const auto names = seed_clips(state.config.copy(), keychain, keys_of(before, old_key), 3, true);
  // Switched on only now, because storing the old key above has to succeed for the cache to hold
  // anything.
  keychain.refuse = true;

  // The vault is published before the new key is cached, so the refusal comes too late to undo the
  // rotation. The command fails on it and never reaches the re-seal of the local store.
  auto out = remove_trusted_device_v3(state, phone_.public_base64());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().context, kRemoveDeviceCommand);
  EXPECT_NE(out.error().detail.find("the keychain refused the item"), std::string::npos);
  // The vault stays rotated; everything local stays on the key the keychain holds.
  const VaultFileV3 after = read_vault_file(root_.path());
  EXPECT_EQ(after.key_epoch, before.key_epoch + 1);
  EXPECT_FALSE(lists(after, phone_));
  auto cached = keys::load_key(keychain);
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE(**cached == old_key);
  // The store must match the cached key: under the new one, which no keychain slot holds, it could
  // not be opened from the cache.
  expect_holds(open_local_store(old_key), names);
}

TEST_F(TrustedDevices, AFailedLocalStoreResealLeavesAStoreTheNewKeyOpens) {
  if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  add_member(root_.path(), a.key(), phone_, "Phone");
  const auto config = a.state().config.copy();
  const auto names =
      seed_clips(config, a.keychain(), keys_of(read_vault_file(root_.path()), a.key()), 3, true);
  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));

  // The write fault hits the re-seal of the local store alone. That failure is logged and not
  // returned, so the removal succeeds and sync starts on the new key all the same.
  auto out = remove_trusted_device_v3(a.state(), phone_.public_base64(),
                                      RemovalFaults{tolvarine_core::base::WriteFaults{1, 0}, {}});
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_TRUE(out->rekeyed);
  EXPECT_EQ(log_.count("warn: re-sealing the local clip store failed: "), 1u);
  ASSERT_TRUE(a.state().sync.engine());
  a.state().sync.stop();
  const Key new_key = own_key(read_vault_file(root_.path()), a_id);
  auto cached = keys::load_key(a.keychain());
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE(**cached == new_key);
  // The re-seal failed, so the store was still under the old key when the engine started. The
  // engine opened it through the vault's key history, and after the stop it must read under the
  // new key with every clip in place.
  expect_holds(open_local_store(new_key), names);
}

TEST_F(TrustedDevices, ResealingRemainingClipsBringsThemToTheCurrentEpoch) {
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  const DeviceKeypair tablet = identity_of(3);
  add_member(root_.path(), a.key(), phone_, "Phone");
  add_member(root_.path(), a.key(), tablet, "Tablet");
  const auto config = a.state().config.copy();
  // These clips are sealed before the tablet is removed, so they stay at the old epoch when the
  // vault moves on.
  const auto names =
      seed_clips(config, a.keychain(), keys_of(read_vault_file(root_.path()), a.key()), 4, false);
  plant_foreign_clip(config, a.keychain());
  // The phone removed the tablet and re-sealed nothing.
  VaultFileV3 v = read_vault_file(root_.path());
  // The re-key is done on the vault in memory and then written to the folder. Neither the clips
  // nor a's keychain is touched, which is the state another member's unfinished removal leaves
  // behind.
  ASSERT_TRUE(tolvarine_core::vault::revoke_device_v3(v, a.key(), tablet.public_base64(),
                                                      tolvarine_core::base::system_clock().now_ms(),
                                                      tolvarine_core::base::system_random()));
  write_vault_file(root_.path(), v);

  // a's keychain still caches the old key. The command does not use it: it opens a's own entry in
  // the vault and takes the current key from there.
  auto out = reseal_remaining_clips(a.state().config, a.state().keys);
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_EQ(*out, (ResealOutcome{4, 1}));
  EXPECT_EQ(log_.count("re-sealed 4 clips under the current vault key (1 left)"), 1u);
  auto medium = a.state().keys.open_medium(config);
  ASSERT_TRUE(medium);
  for (const auto& name : names) {
    auto file = (*medium)->get(name);
    ASSERT_TRUE(file);
    auto header = tolvarine_core::format::parse_header(*file);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->header.key_epoch, v.key_epoch) << name;
  }
  // Clips already current count in neither number.
  auto again = reseal_remaining_clips(a.state().config, a.state().keys);
  ASSERT_TRUE(again);
  // The four clips now at the current epoch are passed over, while the foreign one is tried and
  // counted again.
  EXPECT_EQ(*again, (ResealOutcome{0, 1}));

  // A device that is no member has no key to re-seal with, and writes nothing.
  keys::testing::drop_member(v, a_id);
  // With a's entry gone the vault key cannot be opened, so the command is refused before a re-seal
  // engine exists, and the folder and keychain must look as they did.
  write_vault_file(root_.path(), v);
  const Footprint was = footprint(root_.path(), a.keychain());
  auto refused = reseal_remaining_clips(a.state().config, a.state().keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, tolvarine_core::ErrorKind::Permission);
  EXPECT_EQ(refused.error().context, kResealCommand);
  EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
}

// The passes with small limits stand for 8 x 4,096: each lists afresh, so a clip is re-sealed
// once, and more left after the last pass is said in the log.
TEST_F(TrustedDevices, PassesStopWhenNothingIsLeftOrTheirNumberIsUsedUp) {
  struct Case {
    const char* name;
    int clips;
    bool foreign;
    int epoch_offset;  // 1: an epoch the vault has not published
    internal::ResealCounts expected;
    std::size_t unfinished_lines;
    std::size_t failed_lines;
  };
  constexpr std::string_view kUnfinished =
      "warn: the sync folder was not fully re-sealed in one go";
  constexpr std::string_view kPassFailed = "warn: re-sealing the sync folder failed: ";
  // The limits used below allow 2 x 3 = 6 clips. Seven clips give 6 re-sealed and one "not fully"
  // line; six fill the passes exactly and log nothing; three and a foreign one stay within the
  // limit and count as 3 and 1. With the unpublished epoch a pass fails, which logs the failure as
  // well as the unfinished line.
  const Case cases[] = {
      {"more than the passes hold", 7, false, 0, {6, 0}, 1, 0},
      {"exactly what the passes hold", 6, false, 0, {6, 0}, 0, 0},
      {"a clip nobody can open", 3, true, 0, {3, 1}, 0, 0},
      {"an epoch not yet published", 3, false, 1, {0, 0}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempDir root;
    tolvarine_test::MemoryVault keychain;  // a folder needs no secret
    const auto config = keys::testing::configure_folder(root.path());
    const Key key = keys::testing::random_key();
    VaultFileV3 v = keys::testing::vault_of(key, {&phone_}, true);
    seed_clips(config, keychain, keys_of(v, key), c.clips, false);
    if (c.foreign) plant_foreign_clip(config, keychain);
    // The clips were seeded under the old key; only now does the vault get its new key and epoch.
    // The engine below needs both, the old key to open a clip and the new one to seal it.
    auto fresh =
        tolvarine_core::vault::rekey_v3_for(v, key, 1, tolvarine_core::base::system_random());
    ASSERT_TRUE(fresh);
    auto medium = keys::open_backend(config, keychain, tolvarine_core::base::system_clock());
    ASSERT_TRUE(medium);
    // The log gathers lines over all cases, so each case counts what was there before and compares
    // the difference.
    const std::size_t unfinished_before = log_.count(kUnfinished);
    const std::size_t failed_before = log_.count(kPassFailed);
    auto engine = internal::reseal_engine(std::move(*medium), keys_of(v, *fresh), config.device_id,
                                          tolvarine_core::base::system_clock(),
                                          tolvarine_core::base::system_random());
    // With an offset of 1 the target lies one epoch past the newest in the engine's key set, so
    // there is no key to seal under and both counts stay 0.
    const auto counts = internal::reseal_in_passes(
        *engine, v.key_epoch + static_cast<std::uint32_t>(c.epoch_offset), {2, 3});
    EXPECT_EQ(counts.resealed, c.expected.resealed);
    EXPECT_EQ(counts.not_resealed, c.expected.not_resealed);
    EXPECT_EQ(log_.count(kUnfinished) - unfinished_before, c.unfinished_lines);
    EXPECT_EQ(log_.count(kPassFailed) - failed_before, c.failed_lines);
  }
}

TEST_F(TrustedDevices, RemovalOverWebDavRekeysTheServersVaultAndRestarts) {
  if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  tolvarine_test::Lighttpd server;
  ASSERT_TRUE(server.ok()) << server.error();
  // The device is set up on the server's document root as a plain folder and switched to WebDAV
  // afterwards. The helpers can then read and write the vault file on disk, while the application
  // reaches the same file through the server.
  Device a(server.doc_root());
  const DeviceKeypair a_id = identity(a);
  ASSERT_TRUE(a.keychain().save(keys::kWebdavPasswordAccount, server.password()));
  a.state().config.update([&](settings::AppConfig& c) {
    c.sync_mode = settings::SyncMethod::Webdav;
    c.webdav_url = server.url();
    c.webdav_user = server.user();
  });
  add_member(server.doc_root(), a.key(), phone_, "Phone");
  const VaultFileV3 before = read_vault_file(server.doc_root());
  const auto config = a.state().config.copy();
  const auto names = seed_clips(config, a.keychain(), keys_of(before, a.key()), 3, false);
  ASSERT_TRUE(a.state().sync.start(sync_control::sync_inputs(a.state())).value_or(false));

  auto out = remove_trusted_device_v3(a.state(), phone_.public_base64());
  ASSERT_TRUE(out) << out.error().detail;
  // No recovery password was set and no foreign clip planted, so nothing is reported cleared and
  // all 3 clips are re-sealed.
  EXPECT_EQ(*out, (RevokeOutcome{true, 1, false, 3, 0}));
  const VaultFileV3 after = read_vault_file(server.doc_root());
  EXPECT_EQ(after.key_epoch, before.key_epoch + 1);
  EXPECT_FALSE(lists(after, phone_));
  const VaultKeys member_keys = keys_of(after, own_key(after, a_id));
  for (const auto& name : names) EXPECT_TRUE(open_clip(config, a.keychain(), member_keys, name));
  EXPECT_EQ(a.meshes()->started.size(), 2u);
  a.state().sync.stop();
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
