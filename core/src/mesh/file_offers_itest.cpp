// Files between in-process meshes on loopback: how a send gives up or tries again, and what the
// answering side admits. The scenarios of whole devices as processes are in
// mesh_processes_itest.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mesh/file_offers.hpp"
#include "support/fake_clock.hpp"
#include "support/mesh_devices.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::mesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using error::Case;
using testing::Device;
using testing::has_log;
using testing::logs_of;

constexpr std::uint64_t kMiB = 1'048'576;
const std::string kA = "0000000a";
const std::string kB = "0000000b";

// A port nothing listens on: every connection to it is refused at once.
std::uint16_t closed_port() {
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener);
  return listener->local_addr()->port();
}

// Keeps a send that sleeps on a fake clock from outliving a failed assertion: time runs on
// until it has returned.
template <class T>
struct WakeUntilDone {
  tolvarine_test::FakeClock& clock;
  std::future<T>& sent;
  ~WakeUntilDone() {
    while (sent.valid() && sent.wait_for(10ms) != std::future_status::ready) clock.advance(1h);
  }
};

class FileOffers : public ::testing::Test {
 protected:
  std::unique_ptr<Device> device(const std::string& id, std::uint32_t announce = 0,
                                 base::Clock* clock = nullptr) {
    auto d = testing::start_device(
        id, {id == kA ? kB : kA},
        [&](MeshConfig& c) {
          testing::quiet(c);
          if (announce != 0) c.handshake.announce_version = announce;
        },
        testing::DeviceOptions{0x42, clock, {}});
    d->hooks->set_vault_key(testing::vault_key());
    d->hooks->set_spool_dir(dir_ / (id + "-spool"));
    return d;
  }
  fs::path file_of(std::uint64_t size) {
    const fs::path path = dir_ / ("f" + std::to_string(size));
    tolvarine_test::write_file(path, std::string(size, 'x'));
    return path;
  }
  static Result<void> send_path(const Device& from, const fs::path& path) {
    return from.mesh->send_file_from_path_with_progress(kB, testing::vault_key(), "f.bin",
                                                        "application/octet-stream", "A", path, {});
  }
  static std::size_t failure_lines(const Device& d) {
    return testing::count_logs(d.hooks->logs(), "lan: file send to " + kB + " at ");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const Device* d : {a_.get(), b_.get()}) {
        if (d != nullptr) std::printf("%s", logs_of(*d).c_str());
      }
    }
  }

  tolvarine_test::TempDir dir_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

TEST_F(FileOffers, APeerWithoutAnAddressOrBelowVersionTwoIsNotAvailable) {
  a_ = device(kA);
  const auto no_address = a_->mesh->send_file(kB, testing::vault_key(), "f", "text/plain", "A",
                                              std::vector<std::uint8_t>(3, 1));
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().user_message(), "recipient is not available to receive files");
  EXPECT_EQ(send_path(*a_, file_of(3)).error().code(), Case::PeerNotAvailable);

  b_ = device(kB, 1);
  testing::introduce(*a_, *b_);
  const auto old_peer = a_->mesh->send_file(kB, testing::vault_key(), "f", "text/plain", "A",
                                            std::vector<std::uint8_t>(3, 1));
  ASSERT_FALSE(old_peer);
  EXPECT_EQ(old_peer.error().code(), Case::PeerNotAvailable);
  EXPECT_TRUE(b_->mesh->take_incoming_files().empty());
}

// Every address refusing: three passes, 1 s and then 2 s apart, each failure logged.
TEST_F(FileOffers, APeerThatRefusesEveryConnectionGetsThreePassesWithTheirPauses) {
  tolvarine_test::FakeClock clock;
  a_ = device(kA, 0, &clock);
  a_->mesh->add_peer(kB, "B", {testing::loopback()}, closed_port());
  auto sent = std::async(std::launch::async, [&] { return send_path(*a_, file_of(10)); });
  WakeUntilDone<Result<void>> wake{clock, sent};
  for (const auto pause : {1s, 2s}) {
    const std::size_t passes = pause == 1s ? 1 : 2;
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] { return failure_lines(*a_) == passes && clock.sleepers() == 1; }, 30s, 1ms))
        << "no pause after pass " << passes;
    clock.advance(pause - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "the pause is " << pause.count() << " s";
    clock.advance(1ms);
  }
  const auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_io(error::IoKind::ConnectionRefused)) << result.error();
  EXPECT_EQ(failure_lines(*a_), 3u);
  EXPECT_EQ(testing::count_logs(a_->hooks->logs(), "failed with 0 chunk(s) confirmed: io error"),
            3u);
}

// The first attempt fails on B's side; the file grows before the second, which then refuses to
// send it and tries no more.
TEST_F(FileOffers, AFileThatChangesBetweenAttemptsIsNotSentAgain) {
  tolvarine_test::FakeClock clock;
  a_ = device(kA, 0, &clock);
  b_ = device(kB);
  b_->hooks->set_vault_key(std::nullopt);
  testing::introduce(*a_, *b_);
  const fs::path path = file_of(3 * kMiB);
  auto sent = std::async(std::launch::async, [&] { return send_path(*a_, path); });
  WakeUntilDone<Result<void>> wake{clock, sent};
  ASSERT_TRUE(clock.wait_for_sleepers(1, 30s)) << "the first attempt did not fail";
  EXPECT_TRUE(has_log(b_->hooks->calls(),
                      "lan: file offer from " + kA + " but no vault key wired; dropping"));
  EXPECT_EQ(b_->mesh->state().file_receives(), 0u);
  tolvarine_test::write_file(path, std::string(3 * kMiB + 1, 'x'));
  b_->hooks->set_vault_key(testing::vault_key());
  clock.advance(1s);
  const auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_io(error::IoKind::InvalidData)) << result.error();
  EXPECT_EQ(result.error().user_message(),
            "io error: the source file changed while it was being sent");
  EXPECT_EQ(failure_lines(*a_), 2u);
  EXPECT_TRUE(b_->mesh->take_incoming_files().empty());
}

// Four receives hold B at once; a fifth is refused and leaves the count at four. Offers that
// end before their header carry no transfer to report an error for.
TEST_F(FileOffers, AtMostFourOffersAreReceivedAtOnce) {
  b_ = device(kB);
  std::vector<testing::RawPeer> open;
  for (int i = 0; i < 4; ++i) {
    auto raw = testing::dial_as(*b_, kA);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(lan::write_intent(*raw->channel, "fileoffer"));
    open.push_back(std::move(*raw));
  }
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return b_->mesh->state().file_receives() == 4; },
                                         30s, 10ms));
  auto fifth = testing::dial_as(*b_, kA);
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(lan::write_intent(*fifth->channel, "fileoffer"));
  ASSERT_TRUE(b_->hooks->wait_for(
      [](const auto& calls) {
        return has_log(calls,
                       "lan: file offer refused: too many concurrent transfers (from " + kA + ")");
      },
      30s));
  EXPECT_EQ(b_->mesh->state().file_receives(), 4u);
  EXPECT_EQ(b_->mesh->state().spool_reserved(), 4 * kSpoolReservation);
  open.clear();
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return b_->mesh->state().file_receives() == 0 && b_->mesh->state().spool_reserved() == 0 &&
               testing::count_logs(b_->hooks->logs(),
                                   "lan: receiving file offer from " + kA + " failed: ") == 4;
      },
      30s, 10ms));
  EXPECT_TRUE(b_->hooks->calls().file_progress.empty());
}

// Without a spool folder a file is received in memory and reports no progress; with the
// budget taken, an offer is refused before a byte of it is read.
TEST_F(FileOffers, TheSpoolFolderAndItsBudgetDecideWhereAFileMayGo) {
  a_ = device(kA);
  b_ = device(kB);
  testing::introduce(*a_, *b_);
  b_->hooks->set_spool_dir(std::nullopt);
  ASSERT_TRUE(send_path(*a_, file_of(2 * kMiB + 3)));
  // The sender is done once the last chunk is written, maybe before B has queued the file.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return b_->mesh->state().incoming_file_count() == 1; }, 30s, 1ms));
  auto taken = b_->mesh->take_incoming_files();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<base::SecretBytes>(taken[0].data));
  EXPECT_EQ(taken[0].size, 2 * kMiB + 3);
  EXPECT_TRUE(b_->hooks->calls().file_progress.empty());
  EXPECT_TRUE(has_log(b_->hooks->calls(), "lan: received file offer (" +
                                              std::to_string(2 * kMiB + 3) + " bytes) from " + kA));

  b_->hooks->set_spool_dir(dir_ / "b-spool");
  std::vector<SpoolAdmission> taken_space;
  for (int i = 0; i < 4; ++i) taken_space.push_back(*b_->mesh->state().try_reserve_spool());
  // A whole offer has no answer: what the sender learns depends on when B closed.
  (void)a_->mesh->send_file(kB, testing::vault_key(), "f", "text/plain", "A",
                            std::vector<std::uint8_t>(3, 1));
  ASSERT_TRUE(b_->hooks->wait_for(
      [](const auto& calls) {
        return has_log(calls, "lan: file offer refused: spool disk budget full (from " + kA + ")");
      },
      30s));
  EXPECT_EQ(b_->mesh->state().incoming_file_count(), 0u);
  taken_space.clear();
  ASSERT_TRUE(a_->mesh->send_file(kB, testing::vault_key(), "f", "text/plain", "A",
                                  std::vector<std::uint8_t>(3, 1)));
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return b_->mesh->state().incoming_file_count() == 1; }, 30s, 1ms));
}

}  // namespace
}  // namespace tolvarine_core::mesh
