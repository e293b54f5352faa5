// The vault file on both media, one test body each: a real folder and a real lighttpd WebDAV
// server. Both keep the file under a local root, where the tests plant what other devices,
// older versions and broken sync clients leave.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/device_keys.hpp"
#include "support/fake_clock.hpp"
#include "support/http_stub.hpp"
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

template <class Medium>
class VaultMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = medium_.why_not(); !why.empty()) GTEST_SKIP() << why;
    backend_ = std::make_unique<AnyBackend>(medium_.open());
    auto made = vault::create_v3(a_.pub, "A");
    ASSERT_TRUE(made) << made.error();
    vault_ = std::move(made->vault);
    key_.emplace(std::move(made->key));
  }
  AnyBackend& backend() { return *backend_; }
  fs::path file() const { return medium_.root() / "vault.json"; }
  const crypto::Key& key() const { return *key_; }
  Result<VaultFileV3> repair() { return repair_vault_v3(backend(), key(), a_.secret, a_.pub, "A"); }
  // Through the server where there is one: it answers from what it knows of its files.
  void plant(const std::string& content) {
    ASSERT_TRUE(backend().write_root_file(kVaultFile, FileBytes(content.begin(), content.end()),
                                          RootWrite::Overwrite));
  }

  Medium medium_;
  std::unique_ptr<AnyBackend> backend_;
  DeviceKeys a_ = device_keys(1), b_ = device_keys(2), c_ = device_keys(3), d_ = device_keys(4);
  VaultFileV3 vault_;
  std::optional<crypto::Key> key_;
};

using Media = ::testing::Types<FolderMedium, DavMedium>;
TYPED_TEST_SUITE(VaultMediumTest, Media, testing_media::MediumNames<FolderMedium>);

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

  VaultFileV3 other = this->vault_;
  other.vault_id = "another vault";
  auto again = store_vault_v3(this->backend(), other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Case::AlreadyExists);
  EXPECT_EQ(again.error().text(), this->medium_.shown());
  auto restored = restore_vault_v3(this->backend(), other);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code(), Case::AlreadyExists);
  EXPECT_EQ(restored.error().text(), this->medium_.shown());
  EXPECT_EQ(read_file(this->file()), first);

  ASSERT_TRUE(overwrite_vault_v3(this->backend(), other));
  EXPECT_EQ(**load_vault_v3(this->backend()), other);
  ASSERT_TRUE(this->backend().publish(this->vault_));
  EXPECT_EQ(*this->backend().load(), this->vault_);
}

TYPED_TEST(VaultMediumTest, FilesThatAreNoUsableVaultAreSortedApart) {
  vault::VaultFile legacy;
  legacy.vault_id = "legacy";
  legacy.m_cost = 19456;
  legacy.t_cost = 2;
  legacy.parallelism = 1;
  struct Planted {
    const char* what;
    std::string content;
    VaultProbe probe;
    Case load_v3;
    std::optional<Case> load_v2;  // none: loads as a format-2 vault
    bool repaired;                // repair rebuilds it (else writes nothing)
  };
  using K = VaultProbe::Kind;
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
    this->plant(c.content);
    auto probe = probe_vault_v3(this->backend());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, c.probe);
    EXPECT_FALSE(*vault_exists(this->backend()));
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
      EXPECT_EQ(read_file(this->file()), c.content);
      continue;
    }
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(repaired->vault_id, vault::vault_id_from_key(this->key()));
    ASSERT_EQ(repaired->trusted_devices.size(), 1u);
    EXPECT_EQ(**load_vault_v3(this->backend()), *repaired);
    EXPECT_TRUE(*vault::open_v3(*repaired, this->a_.secret, this->a_.pub) == this->key());
  }
}

TYPED_TEST(VaultMediumTest, RepairKeepsAReadableVaultEvenWithoutThisDevice) {
  auto theirs = vault::create_v3(this->b_.pub, "B");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(store_vault_v3(this->backend(), theirs->vault));
  const std::string before = read_file(this->file());
  auto repaired = this->repair();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, theirs->vault);
  EXPECT_EQ(read_file(this->file()), before);

  // And a format-3 file is no format-2 vault.
  auto v2 = load_vault(this->backend());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().code(), Case::IncompatibleVaultVersion);
  EXPECT_EQ(v2.error().version(), 3u);
}

TYPED_TEST(VaultMediumTest, AVaultTooLargeToReadWholeIsNeverWrittenOver) {
  // A good vault padded past the bound (JSON allows the trailing blanks): cutting it short
  // would make it look broken, and a repair would then replace it with a one-device vault.
  const std::string big = vault::write_vault(this->vault_) + std::string(kVaultReadCap, ' ');
  this->plant(big);
  auto probe = probe_vault_v3(this->backend());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), Case::TooLarge);
  EXPECT_EQ(probe.error().cap(), kVaultReadCap);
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
  for (const std::optional<std::string>& planted :
       {std::optional<std::string>(), std::optional<std::string>("{\"v\":3")}) {
    SCOPED_TRACE(planted.value_or("(missing)"));
    std::error_code ec;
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
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kDevices; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      AnyBackend mine = this->medium_.open();
      const DeviceKeys keys = device_keys(static_cast<std::uint8_t>(10 + i));
      auto own_key = crypto::random_key();
      char c;
      (void)::read(gate[0], &c, 1);
      auto got = repair_vault_v3(mine, *own_key, keys.secret, keys.pub, "D" + std::to_string(i));
      if (!got) ::_exit(2);
      write_file(out.path() / std::to_string(i), got->vault_id);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto kept = load_vault_v3(this->backend());
  ASSERT_TRUE(kept && *kept);
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(read_file(out.path() / std::to_string(i)), (*kept)->vault_id) << i;
}

// A and B, both members, each let a new device in at the same moment through their own handle.
TYPED_TEST(VaultMediumTest, ConcurrentConfirmedAddsBothLand) {
  ASSERT_TRUE(vault::add_trusted_device(this->vault_, this->key(), this->b_.pub, "B"));
  ASSERT_TRUE(vault::ensure_currency_proof(this->vault_, this->key()));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(overwrite_vault_v3(this->backend(), this->vault_));
    AnyBackend at_a = this->medium_.open(), at_b = this->medium_.open();
    std::barrier start(2);
    Result<VaultFileV3> by_a = fail(Case::Io), by_b = fail(Case::Io);
    std::thread ta([&] {
      start.arrive_and_wait();
      by_a = vault_heal::add_trusted_device_confirmed(at_a, this->a_.secret, this->c_.pub, "C");
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      by_b = vault_heal::add_trusted_device_confirmed(at_b, this->b_.secret, this->d_.pub, "D");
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
  ASSERT_TRUE(vault::add_trusted_device(this->vault_, this->key(), this->b_.pub, "B"));
  ASSERT_TRUE(vault::ensure_currency_proof(this->vault_, this->key()));
  ASSERT_TRUE(store_vault_v3(this->backend(), this->vault_));
  // B writes back a copy of its own in which A's entry is missing.
  VaultFileV3 without_a = this->vault_;
  without_a.trusted_devices.erase(without_a.trusted_devices.begin());
  AnyBackend at_b = this->medium_.open();
  ASSERT_TRUE(overwrite_vault_v3(at_b, without_a));

  auto healed = vault_heal::heal_own_entry_with_evidence(this->backend(), this->key(),
                                                         this->a_.secret, "A", nullptr);
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(*healed, vault_heal::HealOutcome::Healed);
  auto now = at_b.load();
  ASSERT_TRUE(now) << now.error();
  EXPECT_TRUE(lists(*now, this->b_));
  EXPECT_TRUE(*vault::open_v3(*now, this->a_.secret, this->a_.pub) == this->key());
}

// The confirm wait of a vault write passes on the clock it was given, so nothing in a test has
// to sleep through it, and it lasts its whole time.
TEST(VaultStoreOfAMedium, SettleWaitsItsTimeOnTheGivenClock) {
  tolvarine_test::TempDir tmp;
  tolvarine_test::FakeClock clock;
  auto folder = WatchedFolder::open(tmp.path());
  ASSERT_TRUE(folder) << folder.error();
  AnyBackend medium(std::make_unique<WatchedFolder>(std::move(*folder)), clock);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    medium.settle();
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kVaultSettle - std::chrono::milliseconds(1));
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_TRUE(done);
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
  for (const auto& c :
       {Old{R"({"v":2,"anything":1})", true}, Old{R"({"v":3})", false}, Old{"not json", false}}) {
    SCOPED_TRACE(c.content);
    write_file(tmp.path() / "tolvarine" / "vault.json", c.content);
    EXPECT_EQ(probe_vault_v3(*folder)->kind, VaultProbe::Kind::Missing);
    EXPECT_EQ(*incompatible_vault_exists(*folder), c.incompatible);
  }
}

TEST(VaultMediumFolder, AVaultPathThatIsNoFileIsAnErrorNotAMissingVault) {
  tolvarine_test::TempDir tmp;
  auto folder = WatchedFolder::open(tmp.path());
  ASSERT_TRUE(folder);
  fs::create_directory(folder->vault_path());
  auto made = vault::create_v3(device_keys(1).pub, "A");
  ASSERT_TRUE(made);
  auto probe = probe_vault_v3(*folder);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), Case::Io);
  const DeviceKeys a = device_keys(1);
  auto repaired = repair_vault_v3(*folder, made->key, a.secret, a.pub, "A");
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().code(), Case::Io);
  EXPECT_TRUE(fs::is_directory(folder->vault_path()));
}

// Statuses a real server will not give on demand: a refused read is an error, never a missing
// vault, and nothing is written after it.
TEST(VaultMediumWebDav, AFailedReadIsAnErrorAndNothingIsWritten) {
  for (int status : {401, 500, 301}) {
    SCOPED_TRACE(status);
    tolvarine_test::HttpStub stub([&](const tolvarine_test::StubRequest&) {
      return tolvarine_test::StubReply{status, {{"Location", "http://127.0.0.2/elsewhere"}}, "no"};
    });
    ASSERT_TRUE(stub.ok());
    AnyBackend dav = webdav::WebDav::connect_read_only(stub.url("/dav"), "u", "p");
    auto probe = probe_vault_v3(dav);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().code(), Case::LanProtocol);
    EXPECT_TRUE(probe.error().text().starts_with("webdav: ")) << probe.error().text();

    const DeviceKeys a = device_keys(1);
    auto key = crypto::random_key();
    auto repaired = repair_vault_v3(dav, *key, a.secret, a.pub, "A");
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().code(), Case::LanProtocol);
    for (const auto& r : stub.requests()) EXPECT_EQ(r.method, "GET");
  }
}

}  // namespace
}  // namespace tolvarine_core::backend
