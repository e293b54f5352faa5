// The vault file on both media, one test body each: a real folder and a real lighttpd WebDAV
// server. Both keep the file under a local root, where the tests plant what other devices,
// older versions and broken sync clients leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/device_keys.hpp"
#include "support/fake_clock.hpp"
#include "support/http_stub.hpp"
#include "support/launcher.hpp"
#include "support/lighttpd.hpp"
#include "support/temp_dir.hpp"
#include "sync/any_backend.hpp"
#include "sync/media_test_support.hpp"
#include "sync/vault_medium.hpp"
#include "vault/vault.hpp"
#include "vault/vault_heal.hpp"

namespace tolvarine_core::backend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::device_keys;
using tolvarine_test::DeviceKeys;
using tolvarine_test::read_file;
using tolvarine_test::write_file;
using vault::VaultFileV3;

using FolderMedium = testing_media::FolderMediumBase;
using DavMedium = testing_media::DavMediumBase;
using namespace std::chrono_literals;

// Passes every wait at once: for tests that go through a pause without looking at it.
class NoWaitClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return base::system_clock().now_ms(); }
  base::MonoTime monotonic() const override { return base::system_clock().monotonic(); }
  // Only the wait is dropped. Both readings still come from the system clock, so a broken file's
  // copy kept through this clock is named after the real time, and monotonic() does not jump ahead
  // to the time asked for.
  void sleep_until(base::MonoTime) override {}
};

// Gives a test a fresh medium, a handle on it whose waits return at once, and device A's new vault
// with its key. That vault is in memory only: the medium starts empty, and a test that needs a
// file there stores or plants it first.
template <class Medium>
class VaultMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a working lighttpd the WebDAV instances are skipped; the folder's why_not() is
    // empty, so its instances go on. The skip returns before backend_ is set, and gtest then
    // leaves out the test body, which would dereference it.
    if (const std::string why = medium_.why_not(); !why.empty()) GTEST_SKIP() << why;
    backend_ = std::make_unique<AnyBackend>(medium_.open(no_wait_));
    auto made = vault::create_v3(a_.pub, "A", base::system_clock().now_ms(), base::system_random());
    ASSERT_TRUE(made) << made.error();
    vault_ = std::move(made->vault);
    key_.emplace(std::move(made->key));
  }
  AnyBackend& backend() { return *backend_; }
  fs::path file() const { return medium_.root() / "vault.json"; }
  // There is a key only once SetUp has made the vault, so nothing may call this earlier.
  const crypto::Key& key() const { return *key_; }
  // Repairs as device A around key(), so a vault rebuilt here carries the id made from that key
  // and opens with A's secret.
  Result<VaultFileV3> repair() {
    return repair_vault_v3(backend(), key(), a_.secret, a_.pub, "A", base::system_clock().now_ms(),
                           base::system_random());
  }
  // Through the server where there is one: it answers from what it knows of its files.
  void plant(const std::string& content) {
    // Overwrite lets a test plant one content after another over whatever is there. A failed
    // ASSERT leaves only this helper: the failure is recorded and the calling test goes on.
    ASSERT_TRUE(backend().write_root_file(kVaultFile, FileBytes(content.begin(), content.end()),
                                          RootWrite::Overwrite));
  }

  // A handle whose waits pass only as the test moves `clock_`.
  AnyBackend& paused() {
    // Opened at the first call and then kept, so the cases of one test share a handle, on a clock
    // that the pauses before have already moved on.
    if (!paused_) paused_ = std::make_unique<AnyBackend>(medium_.open(clock_));
    return *paused_;
  }
  // Runs `write` on a worker through `paused()`, and `during` when its pause is a millisecond
  // short of its end (the worker still asleep), then lets the pause end.
  Result<void> across_the_pause(const std::function<Result<void>(AnyBackend&)>& write,
                                const std::function<void()>& during) {
    // Stays a failure until the worker assigns it, so a write that gave no result is not taken for
    // a success.
    Result<void> result = fail(Case::Io);
    // Fetched on this thread before the worker starts, so that opening the handle on first use
    // happens on one thread.
    AnyBackend& handle = paused();
    std::thread worker([&] { result = write(handle); });
    // EXPECT and not ASSERT: this function returns a value, and leaving early would destroy a
    // thread that is not joined yet, which ends the whole test program.
    EXPECT_TRUE(clock_.wait_for_sleepers(1)) << "no pause before the write";
    // With kCorruptRecheck at 2000 ms this moves the clock by 1999 ms. A worker still asleep then,
    // and done after 1 ms more, pins the pause to its full length.
    clock_.advance(kCorruptRecheck - 1ms);
    EXPECT_TRUE(clock_.wait_for_sleepers(1)) << "the pause ended early";
    // Runs on the calling thread between the worker's first look at the file and its second, so
    // whatever is planted here is what the second look finds.
    during();
    clock_.advance(1ms);
    // The worker writes result without a lock, so it may be read only after the join.
    worker.join();
    return result;
  }
  // The kept copies of broken vault files, name to bytes.
  std::map<std::string, std::string> kept_copies() const {
    // Lists the directory itself instead of asking the backend for a name, so a copy under an
    // unexpected number shows up too. The map lets a test compare names and bytes in one step.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(medium_.root())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kCorruptCopyPrefix)) out[name] = read_file(e.path());
    }
    return out;
  }
  // The prefix also matches the kept copies, "vault.json.corrupt-<ms>", so a case does not count
  // the copies of the case before it.
  void clear_vault_files() const {
    for (const auto& e : fs::directory_iterator(medium_.root()))
      if (e.path().filename().string().starts_with("vault.json")) fs::remove(e.path());
  }

  // Declared before the handles and so destroyed after them: backend_ and paused_ work on this
  // medium and on the two clocks until they are gone.
  Medium medium_;
  NoWaitClock no_wait_;
  tolvarine_test::FakeClock clock_;
  std::unique_ptr<AnyBackend> backend_;
  std::unique_ptr<AnyBackend> paused_;
  DeviceKeys a_ = device_keys(1), b_ = device_keys(2), c_ = device_keys(3), d_ = device_keys(4);
  VaultFileV3 vault_;
  std::optional<crypto::Key> key_;
};

using Media = ::testing::Types<FolderMedium, DavMedium>;
TYPED_TEST_SUITE(VaultMediumTest, Media, testing_media::MediumNames<FolderMedium>);

// Goes by the public key, not by the device's name, so an entry with the right name and another
// key does not count.
bool lists(const VaultFileV3& v, const DeviceKeys& d) {
  for (const auto& e : v.trusted_devices)
    if (e.device_pub == d.pub_b64()) return true;
  return false;
}

TYPED_TEST(VaultMediumTest, AnEmptyMediumHasNoVault) {
  auto probe = probe_vault_v3(this->backend());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->kind, VaultProbe::Kind::Missing);
  EXPECT_FALSE(*vault_exists(this->backend()));
  EXPECT_FALSE(*incompatible_vault_exists(this->backend()));
  // The star takes the value out of the Result, and the optional in it must be empty: here a
  // missing file is a success without a vault, while load() below reports it as NoVault.
  EXPECT_FALSE(*load_vault_v3(this->backend()));
  EXPECT_FALSE(*load_vault(this->backend()));
  auto loaded = this->backend().load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), Case::NoVault);
}

TYPED_TEST(VaultMediumTest, CreateIsCreateOnlyAndOnlyOverwriteOrRestoreReplace) {
  ASSERT_TRUE(store_vault_v3(this->backend(), this->vault_));
  const std::string first = read_file(this->file());
  EXPECT_EQ(first, vault::write_vault(this->vault_));
  EXPECT_TRUE(*vault_exists(this->backend()));

  // One changed member is enough to make the bytes differ, so a refused write that reached the
  // file all the same would show in the comparison with first.
  VaultFileV3 other = this->vault_;
  other.vault_id = "another vault";
  auto again = store_vault_v3(this->backend(), other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Case::AlreadyExists);
  // The error names the file as the medium shows it: the full path for a folder, plain
  // "vault.json" for WebDAV.
  EXPECT_EQ(again.error().text(), this->medium_.shown());
  auto restored = restore_vault_v3(this->backend(), other);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code(), Case::AlreadyExists);
  EXPECT_EQ(restored.error().text(), this->medium_.shown());
  EXPECT_EQ(read_file(this->file()), first);

  ASSERT_TRUE(overwrite_vault_v3(this->backend(), other));
  EXPECT_EQ(**load_vault_v3(this->backend()), other);
  // This handle has not called load() yet, so publish is expected here to replace the vault
  // without a load before it.
  ASSERT_TRUE(this->backend().publish(this->vault_));
  EXPECT_EQ(*this->backend().load(), this->vault_);
}

TYPED_TEST(VaultMediumTest, FilesThatAreNoUsableVaultAreSortedApart) {
  vault::VaultFile legacy;
  legacy.vault_id = "legacy";
  legacy.m_cost = 19456;
  legacy.t_cost = 2;
  legacy.parallelism = 1;
  // One file content with what each reader must make of it. load_v3 is not optional because none
  // of these contents is a usable format-3 vault.
  struct Planted {
    const char* what;
    std::string content;
    VaultProbe probe;
    Case load_v3;
    std::optional<Case> load_v2;  // none: loads as a format-2 vault
    bool repaired;                // repair rebuilds it (else writes nothing)
  };
  using K = VaultProbe::Kind;
  // The last case needs care: {"v":3} has a readable version, so load_vault turns it away as
  // another format, while the probe and load_vault_v3 go on to the members, miss them and call the
  // file broken. That is why repair may rebuild it, but not formats 2 and 7.
  const std::vector<Planted> cases = {
      {"format 2",
       vault::write_vault(legacy),
       {K::OtherVersion, 2},
       Case::IncompatibleVaultVersion,
       std::nullopt,
       false},
      {"format 7",
       R"({"v":7,"future":true})",
       {K::OtherVersion, 7},
       Case::IncompatibleVaultVersion,
       Case::IncompatibleVaultVersion,
       false},
      {"not JSON",
       "<html>sign in</html>",
       {K::Corrupt, 0},
       Case::MalformedVault,
       Case::MalformedVault,
       true},
      {"format 3 missing members",
       R"({"v":3})",
       {K::Corrupt, 0},
       Case::MalformedVault,
       Case::IncompatibleVaultVersion,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also replaces the vault that the repair of an earlier case left behind.
    this->plant(c.content);
    auto probe = probe_vault_v3(this->backend());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, c.probe);
    EXPECT_FALSE(*vault_exists(this->backend()));
    // True for broken files as well as for other formats: at the main location both mean that a
    // file is there which cannot be used.
    EXPECT_TRUE(*incompatible_vault_exists(this->backend()));
    auto v3 = load_vault_v3(this->backend());
    ASSERT_FALSE(v3);
    EXPECT_EQ(v3.error().code(), c.load_v3);
    auto v2 = load_vault(this->backend());
    if (c.load_v2) {
      ASSERT_FALSE(v2);
      EXPECT_EQ(v2.error().code(), *c.load_v2);
    } else {
      ASSERT_TRUE(v2) << v2.error();
      EXPECT_EQ(**v2, legacy);
    }

    auto repaired = this->repair();
    if (!c.repaired) {
      ASSERT_FALSE(repaired);
      EXPECT_EQ(repaired.error().code(), Case::IncompatibleVaultVersion);
      // The error alone would not show that the file was left as it was, so its bytes are compared
      // too.
      EXPECT_EQ(read_file(this->file()), c.content);
      continue;
    }
    ASSERT_TRUE(repaired) << repaired.error();
    // The planted content holds no id to take over. The expected id follows from the key alone, so
    // devices that rebuild around the same key arrive at the same vault id.
    EXPECT_EQ(repaired->vault_id, vault::vault_id_from_key(this->key()));
    ASSERT_EQ(repaired->trusted_devices.size(), 1u);
    EXPECT_EQ(**load_vault_v3(this->backend()), *repaired);
    // Opening with A's secret must give back the very key that was passed in: repair wraps the old
    // key again and does not make a new one.
    EXPECT_TRUE(*vault::open_v3(*repaired, this->a_.secret, this->a_.pub) == this->key());
  }
}

TYPED_TEST(VaultMediumTest, RepairKeepsAReadableVaultEvenWithoutThisDevice) {
  auto theirs =
      vault::create_v3(this->b_.pub, "B", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(store_vault_v3(this->backend(), theirs->vault));
  const std::string before = read_file(this->file());
  // A is not listed in this vault and key() is not its key. Repair still returns it from its first
  // load, before anything is rebuilt, because it asks only whether the file reads as format 3.
  auto repaired = this->repair();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, theirs->vault);
  EXPECT_EQ(read_file(this->file()), before);

  // And a format-3 file is no format-2 vault.
  auto v2 = load_vault(this->backend());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().code(), Case::IncompatibleVaultVersion);
  // The error carries the version that was read, so a caller can say which format it met.
  EXPECT_EQ(v2.error().version(), 3u);
}

TYPED_TEST(VaultMediumTest, AVaultTooLargeToReadWholeIsNeverWrittenOver) {
  // A good vault padded past the bound (JSON allows the trailing blanks): cutting it short
  // would make it look broken, and a repair would then replace it with a one-device vault.
  const std::string big = vault::write_vault(this->vault_) + std::string(kVaultReadCap, ' ');
  // The padding alone is kVaultReadCap blanks, so the file is past the bound whatever the length
  // of the vault in front of it.
  this->plant(big);
  auto probe = probe_vault_v3(this->backend());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), Case::TooLarge);
  EXPECT_EQ(probe.error().cap(), kVaultReadCap);
  // Both writes run while this list is built, before the first check in the body. The lambda drops
  // the vault from repair's result so that both fit one type.
  for (const auto& [what, result] : std::vector<std::pair<const char*, Result<void>>>{
           {"restore", restore_vault_v3(this->backend(), this->vault_)},
           {"repair", [&]() -> Result<void> {
              auto r = this->repair();
              if (!r) return fail(std::move(r).error());
              return {};
            }()}}) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Case::TooLarge);
  }
  EXPECT_EQ(read_file(this->file()), big);
}

TYPED_TEST(VaultMediumTest, RestorePutsACopyBackWhereNoUsableVaultIs) {
  // The two contents take different ways through restore_vault_v3: with no file it creates one at
  // once, with the cut-off JSON it waits, looks again, keeps a copy and then replaces.
  for (const std::optional<std::string>& planted :
       {std::optional<std::string>(), std::optional<std::string>("{\"v\":3")}) {
    SCOPED_TRACE(planted.value_or("(missing)"));
    std::error_code ec;
    // In the second round this takes away the vault that the first one restored, which would
    // otherwise still be there if planting failed.
    fs::remove(this->file(), ec);
    if (planted) this->plant(*planted);
    ASSERT_TRUE(restore_vault_v3(this->backend(), this->vault_));
    EXPECT_EQ(read_file(this->file()), vault::write_vault(this->vault_));
  }
}

// Several devices find no vault and each rebuilds one at once: all of them end up with the
// one vault that the medium keeps.
TYPED_TEST(VaultMediumTest, RacingRepairsAgreeOnTheVaultTheMediumKeeps) {
  constexpr int kDevices = 4;
  tolvarine_test::TempDir out;
  int gate[2];
  // The pipe is a starting gate. Nothing is written to it; read() returns 0 in the children once
  // every write end is closed. So the parent closes its end after the last fork, and each child
  // has to close the end it inherited, or the reads would go on waiting.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<tolvarine_test::Child> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(tolvarine_test::Child::fork_run([&, i] {
      ::close(gate[1]);
      // Each child has its own handle, device keys and random vault key, so vaults rebuilt by
      // different children have different ids and a wrong winner would be noticed. The numbers 10
      // to 13 stay clear of the fixture's devices 1 to 4.
      AnyBackend mine = this->medium_.open(base::system_clock());
      const DeviceKeys keys = device_keys(static_cast<std::uint8_t>(10 + i));
      auto own_key = crypto::random_key(base::system_random());
      char c;
      if (::read(gate[0], &c, 1) < 0) return 2;  // released when the parent closes its end
      // One child's create-only write lands. A child that loses gets AlreadyExists inside repair
      // and loads the winner's vault, and one that comes later finds it at its first load.
      auto got = repair_vault_v3(mine, *own_key, keys.secret, keys.pub, "D" + std::to_string(i),
                                 base::system_clock().now_ms(), base::system_random());
      if (!got) return 2;
      // The children are processes and share no memory with the parent, so each hands back its id
      // in a file of its own, outside the medium.
      write_file(out.path() / std::to_string(i), got->vault_id);
      return 0;
    }));
    ASSERT_TRUE(devices.back()) << devices.back().error();
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (auto& device : devices) {
    const auto ended = device.wait();
    EXPECT_EQ(ended.code(), 0) << ended.status;
  }
  auto kept = load_vault_v3(this->backend());
  ASSERT_TRUE(kept && *kept);
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(read_file(out.path() / std::to_string(i)), (*kept)->vault_id) << i;
}

// A and B, both members, each let a new device in at the same moment through their own handle.
TYPED_TEST(VaultMediumTest, ConcurrentConfirmedAddsBothLand) {
  // B has to be a member first, because its add below works with nothing but B's own secret.
  ASSERT_TRUE(vault::add_trusted_device(this->vault_, this->key(), this->b_.pub, "B",
                                        base::system_random()));
  ASSERT_TRUE(vault::ensure_currency_proof(this->vault_, this->key(), base::system_random()));
  // Which write comes first is left to the scheduler, so the race is run several times. Each round
  // first puts back the vault with just A and B; without that, C and D from the round before would
  // hide a lost entry.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(overwrite_vault_v3(this->backend(), this->vault_));
    AnyBackend at_a = this->medium_.open(base::system_clock()),
               at_b = this->medium_.open(base::system_clock());
    std::barrier start(2);
    // Both start as failures, so a thread that set no result fails the checks after the joins.
    Result<VaultFileV3> by_a = fail(Case::Io), by_b = fail(Case::Io);
    std::thread ta([&] {
      start.arrive_and_wait();
      by_a = vault_heal::add_trusted_device_confirmed(at_a, this->a_.secret, this->c_.pub, "C",
                                                      base::system_random());
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      by_b = vault_heal::add_trusted_device_confirmed(at_b, this->b_.secret, this->d_.pub, "D",
                                                      base::system_random());
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(by_a) << by_a.error();
    ASSERT_TRUE(by_b) << by_b.error();
    auto now = this->backend().load();
    ASSERT_TRUE(now) << now.error();
    EXPECT_TRUE(lists(*now, this->c_)) << "C lost";
    EXPECT_TRUE(lists(*now, this->d_)) << "D lost";
  }
}

TYPED_TEST(VaultMediumTest, HealingAfterAnOverwriteWithoutThisDevicePutsItBack) {
  ASSERT_TRUE(vault::add_trusted_device(this->vault_, this->key(), this->b_.pub, "B",
                                        base::system_random()));
  ASSERT_TRUE(vault::ensure_currency_proof(this->vault_, this->key(), base::system_random()));
  ASSERT_TRUE(store_vault_v3(this->backend(), this->vault_));
  // B writes back a copy of its own in which A's entry is missing.
  VaultFileV3 without_a = this->vault_;
  // A made the vault and B was added after it, so the first entry is A's.
  without_a.trusted_devices.erase(without_a.trusted_devices.begin());
  AnyBackend at_b = this->medium_.open(base::system_clock());
  // A plain overwrite carries no tag, so it replaces the file whatever version is there, as a
  // device without the version check would.
  ASSERT_TRUE(overwrite_vault_v3(at_b, without_a));

  auto healed = vault_heal::heal_own_entry_with_evidence(
      this->backend(), this->key(), this->a_.secret, "A", nullptr, base::system_random());
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(*healed, vault_heal::HealOutcome::Healed);
  // Read through B's handle, so the healed entry is known to be in the medium and not just in the
  // handle that wrote it. B's own entry must have survived as well.
  auto now = at_b.load();
  ASSERT_TRUE(now) << now.error();
  EXPECT_TRUE(lists(*now, this->b_));
  EXPECT_TRUE(*vault::open_v3(*now, this->a_.secret, this->a_.pub) == this->key());
}

// A vault file that reads broken may be one a sync client is still bringing in: it is looked at
// again after a pause, and its bytes are kept beside it before anything replaces it.
TYPED_TEST(VaultMediumTest, ABrokenFileIsKeptBesideItBeforeItIsReplaced) {
  // Cut off mid-way, with bytes that are no text: the copy must be the file, byte for byte.
  const std::string broken =
      vault::write_vault(this->vault_).substr(0, 60) + std::string("\xff\x00\x01 cut", 7);
  // Restore and repair must both pass through the same wait and copy. The third case makes the
  // first name fail, so the copy has to move on to the next one.
  const struct {
    const char* what;
    bool repair;
    bool name_taken;  // a copy of that very millisecond is there already
  } cases[] = {
      {"restore", false, false}, {"repair", true, false}, {"restore, name taken", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    this->clear_vault_files();
    // The content ends in bytes that include a zero, so a step that took it for a C string would
    // shorten the copy and fail the comparison below.
    this->plant(broken);
    // The copy is named after the handle's clock once the pause is over: a clock at 5000 ms gives
    // the name ending in 7000. It is worked out anew in each case because the case before moved
    // the clock on.
    const std::uint64_t ms = this->clock_.now_ms() + kCorruptRecheck.count();
    const std::string first_name = std::string(kCorruptCopyPrefix) + std::to_string(ms);
    std::map<std::string, std::string> want_copies;
    if (c.name_taken) {
      ASSERT_TRUE(this->backend().write_root_file(first_name, FileBytes{'o', 'l', 'd'},
                                                  RootWrite::CreateOnly));
      want_copies[first_name] = "old";
      // The name for ms is refused with AlreadyExists and the next try, ms + 1, is free. The older
      // copy must keep its own bytes.
      want_copies[std::string(kCorruptCopyPrefix) + std::to_string(ms + 1)] = broken;
    } else {
      want_copies[first_name] = broken;
    }

    auto written = this->across_the_pause(
        [&](AnyBackend& b) -> Result<void> {
          if (!c.repair) return restore_vault_v3(b, this->vault_);
          // The time passed here goes into the rebuilt vault. The copy's name does not depend on
          // it, as that comes from the handle's fake clock.
          TVR_TRY_VOID(repair_vault_v3(b, this->key(), this->a_.secret, this->a_.pub, "A",
                                       base::system_clock().now_ms(), base::system_random()));
          return {};
        },
        [&] {
          // Nothing is touched while the pause lasts.
          EXPECT_EQ(read_file(this->file()), broken);
          EXPECT_EQ(this->kept_copies().size(), c.name_taken ? 1u : 0u);
        });
    ASSERT_TRUE(written) << written.error();
    // Comparing whole maps also catches a copy too many, not just a missing or damaged one.
    EXPECT_EQ(this->kept_copies(), want_copies);
    auto now = load_vault_v3(this->backend());
    ASSERT_TRUE(now && *now);
    EXPECT_TRUE(*vault::open_v3(**now, this->a_.secret, this->a_.pub) == this->key());
  }
}

// A half-synced file that is whole by the second look is never written over, nor copied.
TYPED_TEST(VaultMediumTest, ABrokenFileThatBecomesWholeDuringThePauseIsLeftAlone) {
  auto theirs =
      vault::create_v3(this->b_.pub, "B", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(theirs);
  const std::string whole = vault::write_vault(theirs->vault);
  const std::string future = R"({"v":7,"future":true})";
  // The same arrival ends differently for the two calls. Restore reports AlreadyExists when a
  // vault arrived, while repair takes that error as its cue to load the vault that is there and
  // succeeds. Another format is an error for both.
  const struct {
    const char* what;
    bool repair;
    std::string arrives;
    std::optional<Case> refused;  // none: success, with the vault that arrived
  } cases[] = {
      {"restore, a vault arrives", false, whole, Case::AlreadyExists},
      {"repair, a vault arrives", true, whole, std::nullopt},
      {"restore, another format arrives", false, future, Case::IncompatibleVaultVersion},
      {"repair, another format arrives", true, future, Case::IncompatibleVaultVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    this->clear_vault_files();
    // Half of the JSON does not parse, so the first look finds the file broken and the pause
    // begins.
    this->plant(whole.substr(0, whole.size() / 2));
    std::optional<VaultFileV3> repaired;
    auto written = this->across_the_pause(
        [&](AnyBackend& b) -> Result<void> {
          if (!c.repair) return restore_vault_v3(b, this->vault_);
          TVR_TRY(repaired, repair_vault_v3(b, this->key(), this->a_.secret, this->a_.pub, "A",
                                            base::system_clock().now_ms(), base::system_random()));
          return {};
        },
        [&] { this->plant(c.arrives); });
    if (c.refused) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code(), *c.refused);
    } else {
      ASSERT_TRUE(written) << written.error();
      // The one case without an expected error is a repair, so repaired has been set by then. It
      // must be B's vault, not one rebuilt around A's key.
      EXPECT_EQ(repaired, theirs->vault);
    }
    EXPECT_EQ(read_file(this->file()), c.arrives);
    // The second look returns before the step that keeps a copy, so a file that was merely late
    // leaves nothing behind.
    EXPECT_TRUE(this->kept_copies().empty());
  }
}

// The confirm wait of a vault write passes on the clock it was given, so nothing in a test has
// to sleep through it, and it lasts its whole time.
TEST(VaultStoreOfAMedium, SettleWaitsItsTimeOnTheGivenClock) {
  tolvarine_test::TempDir tmp;
  tolvarine_test::FakeClock clock;
  auto folder = WatchedFolder::open(tmp.path());
  ASSERT_TRUE(folder) << folder.error();
  AnyBackend medium(std::make_unique<WatchedFolder>(std::move(*folder)), clock);
  // Atomic because the main thread reads it while the waiter is still running.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    medium.settle();
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One millisecond short of kVaultSettle the waiter must still be asleep. Waiting for the sleeper
  // before looking at done gives a waiter that woke too early no chance to pass unseen.
  clock.advance(kVaultSettle - std::chrono::milliseconds(1));
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::milliseconds(1));
  // Nothing moves the fake clock after this point, so a settle() that waited longer than
  // kVaultSettle would hang here.
  waiter.join();
  EXPECT_TRUE(done);
}

// Over WebDAV a vault write replaces only the version it was made from. B loads, A's whole
// confirmed add lands, then B publishes what it made of its now stale copy: without the check
// B's read-back would show its own entry and A's would be gone for good.
TEST(VaultStoreOverWebDav, AWriterThatLostTheRaceStartsOverAndBothEntriesLand) {
  DavMedium medium;
  if (!medium.server.ok()) GTEST_SKIP() << medium.server.error();
  NoWaitClock no_wait;
  // Two handles, so that what A loads and publishes does not go through B's.
  AnyBackend at_a = medium.open(no_wait), at_b = medium.open(no_wait);
  const DeviceKeys a = device_keys(1), b = device_keys(2), c = device_keys(3), d = device_keys(4);
  auto made = vault::create_v3(a.pub, "A", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(made);
  ASSERT_TRUE(vault::add_trusted_device(made->vault, made->key, b.pub, "B", base::system_random()));
  ASSERT_TRUE(vault::ensure_currency_proof(made->vault, made->key, base::system_random()));
  ASSERT_TRUE(store_vault_v3(at_a, made->vault));

  std::vector<int> attempts;
  const vault_heal::Mutation<std::monostate> add_d =
      [&](int attempt, const VaultFileV3& loaded) -> Result<vault_heal::Change<std::monostate>> {
    attempts.push_back(attempt);
    // This runs between B's load and B's publish, so A's whole add falls into that gap without
    // threads or timing. It is done on attempt 0 alone; repeated on each attempt, it would make
    // every copy of B's stale again.
    if (attempt == 0) {
      auto by_a = vault_heal::add_trusted_device_confirmed(at_a, a.secret, c.pub, "C",
                                                           base::system_random());
      if (!by_a) return fail(std::move(by_a).error());
    }
    // Built from what this attempt loaded, so on the second attempt the copy already contains C
    // and adding D keeps it.
    VaultFileV3 copy = loaded;
    TVR_TRY_VOID(vault::add_trusted_device(copy, made->key, d.pub, "D", base::system_random()));
    return vault_heal::Change<std::monostate>{{}, std::move(copy)};
  };
  // The last argument tells whether the vault read back holds the change, here D's entry.
  auto by_b = vault_heal::commit_vault_update<std::monostate>(
      at_b, add_d, [&](const VaultFileV3& v, const std::monostate&) { return lists(v, d); });
  ASSERT_TRUE(by_b) << by_b.error();
  // Attempt 0 publishes with the tag from before A's add and is refused; attempt 1 starts from a
  // fresh load and goes through. A single 0 would mean that the stale copy had replaced A's.
  EXPECT_EQ(attempts, (std::vector<int>{0, 1})) << "the stale publish was not refused";
  auto now = at_a.load();
  ASSERT_TRUE(now) << now.error();
  EXPECT_TRUE(lists(*now, c)) << "C lost";
  EXPECT_TRUE(lists(*now, d)) << "D lost";
}

// Two confirmed writes may share one handle: each publish sends the tag of what its own thread
// loaded, never the other's.
TEST(VaultStoreOverWebDav, APublishReplacesOnlyWhatItsOwnThreadLoaded) {
  DavMedium medium;
  if (!medium.server.ok()) GTEST_SKIP() << medium.server.error();
  NoWaitClock no_wait;
  AnyBackend shared = medium.open(no_wait);
  const DeviceKeys a = device_keys(1), c = device_keys(3), d = device_keys(4);
  auto made = vault::create_v3(a.pub, "A", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(made);
  ASSERT_TRUE(store_vault_v3(shared, made->vault));
  // Both copies come from the same stored vault, so whichever is written second would drop the
  // other's entry.
  VaultFileV3 with_c = made->vault, with_d = made->vault;
  ASSERT_TRUE(vault::add_trusted_device(with_c, made->key, c.pub, "C", base::system_random()));
  ASSERT_TRUE(vault::add_trusted_device(with_d, made->key, d.pub, "D", base::system_random()));

  std::barrier step(2);
  Result<void> late = fail(Case::Io);
  // The barrier is passed twice to fix the order: this thread loads, the main thread loads and
  // publishes with_c, then this thread publishes with_d. By then the tag of its own load names a
  // version that is gone.
  std::thread other([&] {
    EXPECT_TRUE(shared.load());
    step.arrive_and_wait();  // loaded
    step.arrive_and_wait();  // the main thread has loaded and published
    late = shared.publish(with_d);
  });
  step.arrive_and_wait();
  ASSERT_TRUE(shared.load());
  ASSERT_TRUE(shared.publish(with_c));
  step.arrive_and_wait();
  other.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Case::VaultWriteLost);
  // The refused publish must have written nothing, so the file still holds exactly what the main
  // thread published.
  EXPECT_EQ(read_file(medium.root() / "vault.json"), vault::write_vault(with_c));
}

TEST(VaultMediumFolder, TheOlderLocationCountsOnlyWhenItHoldsAnotherFormat) {
  tolvarine_test::TempDir tmp;
  auto folder = WatchedFolder::open(tmp.path());
  ASSERT_TRUE(folder) << folder.error();
  struct Old {
    std::string content;
    bool incompatible;
  };
  fs::create_directory(tmp.path() / "tolvarine");
  // Only the version counts here: format 2 is reported though its other members mean nothing, and
  // {"v":3} is not, though it is no whole vault. Content without a readable version does not count
  // either, unlike a broken file at the main location.
  for (const auto& c :
       {Old{R"({"v":2,"anything":1})", true}, Old{R"({"v":3})", false}, Old{"not json", false}}) {
    SCOPED_TRACE(c.content);
    write_file(tmp.path() / "tolvarine" / "vault.json", c.content);
    // The probe looks at the main location alone, so it finds nothing whatever the older one
    // holds.
    EXPECT_EQ(probe_vault_v3(*folder)->kind, VaultProbe::Kind::Missing);
    EXPECT_EQ(*incompatible_vault_exists(*folder), c.incompatible);
  }
}

TEST(VaultMediumFolder, AVaultPathThatIsNoFileIsAnErrorNotAMissingVault) {
  tolvarine_test::TempDir tmp;
  auto folder = WatchedFolder::open(tmp.path());
  ASSERT_TRUE(folder);
  // A directory under the vault's name cannot be read as a file, yet something is there, so
  // Missing would be the wrong answer and would invite a create.
  fs::create_directory(folder->vault_path());
  auto made = vault::create_v3(device_keys(1).pub, "A", base::system_clock().now_ms(),
                               base::system_random());
  ASSERT_TRUE(made);
  auto probe = probe_vault_v3(*folder);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), Case::Io);
  const DeviceKeys a = device_keys(1);
  // The first load fails with Io, which is neither a missing nor an unparsable file, so repair
  // hands the error on before it rebuilds anything.
  auto repaired = repair_vault_v3(*folder, made->key, a.secret, a.pub, "A",
                                  base::system_clock().now_ms(), base::system_random());
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().code(), Case::Io);
  EXPECT_TRUE(fs::is_directory(folder->vault_path()));
}

// Statuses a real server will not give on demand: a refused read is an error, never a missing
// vault, and nothing is written after it.
TEST(VaultMediumWebDav, AFailedReadIsAnErrorAndNothingIsWritten) {
  // A refused login, a server error and a redirect must all come out as the same kind of error,
  // and none of them as a missing vault.
  for (int status : {401, 500, 301}) {
    SCOPED_TRACE(status);
    tolvarine_test::HttpStub stub([&](const tolvarine_test::StubRequest&) {
      return tolvarine_test::StubReply{status, {{"Location", "http://127.0.0.2/elsewhere"}}, "no"};
    });
    ASSERT_TRUE(stub.ok());
    AnyBackend dav(webdav::WebDav::connect_read_only(stub.url("/dav"), "u", "p"),
                   base::system_clock());
    auto probe = probe_vault_v3(dav);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().code(), Case::LanProtocol);
    EXPECT_TRUE(probe.error().text().starts_with("webdav: ")) << probe.error().text();

    const DeviceKeys a = device_keys(1);
    auto key = crypto::random_key(base::system_random());
    auto repaired = repair_vault_v3(dav, *key, a.secret, a.pub, "A", base::system_clock().now_ms(),
                                    base::system_random());
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().code(), Case::LanProtocol);
    // Covers the requests of both calls above: repair has to stop at its failed read, so no PUT
    // may appear.
    for (const auto& r : stub.requests()) EXPECT_EQ(r.method, "GET");
  }
}

// What a real server will not fail on demand: a broken file whose copy cannot be kept is not
// written over, and one whose copy is kept is replaced only in the version that was copied.
TEST(VaultMediumWebDav, ABrokenFileIsReplacedOnlyOnceItsCopyIsKept) {
  // In the first case replace_status is not used, since the refused copy ends the restore before
  // the vault itself is written.
  const struct {
    const char* what;
    int copy_status;
    int replace_status;
    std::optional<Case> refused;
  } cases[] = {
      {"the copy is refused", 507, 0, Case::LanProtocol},
      {"the copy is kept", 201, 204, std::nullopt},
      {"the file changed after the copy", 201, 412, Case::VaultWriteLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::HttpStub stub([&](const tolvarine_test::StubRequest& r) {
      // Gives the vault file the tag "broken-1", which the replacing PUT must send back.
      if (r.method == "PROPFIND")
        return tolvarine_test::StubReply{
            207, {}, "<D:multistatus><D:getetag>\"broken-1\"</D:getetag></D:multistatus>"};
      // Every look at the vault gets the same cut-off JSON. So the second look still finds it
      // broken, and so does the last probe after the 412, which is why the third case ends with
      // VaultWriteLost and not AlreadyExists.
      if (r.method == "GET") return tolvarine_test::StubReply{200, {}, "{\"v\":3"};
      if (r.target.starts_with("/dav/vault.json.corrupt-"))
        return tolvarine_test::StubReply{c.copy_status, {}, ""};
      // What is left is the PUT to the vault file itself; the copy, whose name begins with the
      // same text, was answered above.
      return tolvarine_test::StubReply{c.replace_status, {}, ""};
    });
    ASSERT_TRUE(stub.ok());
    // Passes the recheck pause at once; each case would otherwise take two real seconds.
    NoWaitClock no_wait;
    AnyBackend dav(webdav::WebDav::connect_read_only(stub.url("/dav"), "u", "p"), no_wait);
    auto made = vault::create_v3(device_keys(1).pub, "A", base::system_clock().now_ms(),
                                 base::system_random());
    ASSERT_TRUE(made);
    auto restored = restore_vault_v3(dav, made->vault);
    if (c.refused) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().code(), *c.refused);
    } else {
      ASSERT_TRUE(restored) << restored.error();
    }
    std::vector<tolvarine_test::StubRequest> puts;
    for (const auto& r : stub.requests())
      if (r.method == "PUT") puts.push_back(r);
    ASSERT_FALSE(puts.empty());
    // The order matters as much as the content: the copy must come first, be create-only so that
    // it covers up no earlier copy, and hold the broken bytes unchanged.
    EXPECT_TRUE(puts[0].target.starts_with("/dav/vault.json.corrupt-")) << puts[0].target;
    EXPECT_EQ(puts[0].headers.at("if-none-match"), "*");
    EXPECT_EQ(puts[0].body, "{\"v\":3");
    // With the copy refused, a second PUT would have destroyed the sole copy of the broken bytes.
    if (c.copy_status != 201) {
      EXPECT_EQ(puts.size(), 1u) << "written over without a copy";
      continue;
    }
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].target, "/dav/vault.json");
    // The replacement is tied to the version whose bytes were copied, so a file that changed in
    // between is answered with 412 and stays.
    EXPECT_EQ(puts[1].headers.at("if-match"), "\"broken-1\"");
  }
}

}  // namespace
}  // namespace tolvarine_core::backend
