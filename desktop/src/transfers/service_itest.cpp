// The transfers service as two devices run it, each with its own home, keychain and settings,
// linked to accounts on one stand-in service: offers held for the user or taken at once by the
// receiving mode, the files in the download folder, the rows on both sides, a decline, the
// sibling that hears an offer was taken elsewhere, and the poll and supervisor threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "base/strict_json.hpp"
#include "keys/heal_gate.hpp"
#include "support/account_standin.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfers/service.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
namespace account = tolvarine_core::account;
using tolvarine_core::Result;
using tolvarine_core::base::Json;
using tolvarine_test::wait_until;

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1'664'525 + 1'013'904'223;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// One linked device: its folders, settings, keychain and service, and what it told the user.
class Device {
 public:
  Device(tolvarine_test::AccountStandin& svc, const std::string& email, const std::string& name)
      : paths_(settings::AppPaths::below_home(dir_.path())),
        settings_(paths_, settings::AppConfig{}),
        service_(settings_, world()) {
    auto client = account::ApiClient::open(svc.base_url()).value();
    auto login = client.login(email, "a password");
    EXPECT_TRUE(login) << login.error();
    auto code = client.link_start(login->token.view());
    const auto key =
        tolvarine_core::vault::DeviceKeypair::generate(tolvarine_core::base::system_random())
            .value();
    auto linked = client.link_claim(*code, name, "linux", key.public_base64());
    EXPECT_TRUE(linked) << linked.error();
    // As the account link will: the credentials in the keychain, the link in the settings.
    EXPECT_TRUE(service_.store_credentials(
        linked->device_token.view(),
        tolvarine_core::crypto::Key::from_bytes(key.secret_view()).value()));
    EXPECT_TRUE(settings_.commit([&](settings::AppConfig& c) -> Result<void> {
      c.account = settings::AccountLink{email, linked->device_id, svc.base_url()};
      c.save_dir = dir_.path() / "Received";
      return {};
    }));
    // The vault key the resume records are sealed with.
    keys::HealGate gate;
    EXPECT_TRUE(keys::store_key(
        vault_, tolvarine_core::crypto::Key(std::array<std::uint8_t, 32>{7}), gate));
  }
  ~Device() { service_.stop(); }

  TransfersService& service() { return service_; }
  settings::SettingsStore& settings() { return settings_; }
  fs::path received() const { return dir_.path() / "Received"; }
  fs::path file(const std::string& name, const std::string& content) const {
    fs::create_directories(dir_.path() / "out");
    const fs::path p = dir_.path() / "out" / name;
    tolvarine_test::write_file(p, content);
    return p;
  }
  void set_mode(settings::ReceivingMode mode) {
    ASSERT_TRUE(settings_.commit([&](settings::AppConfig& c) -> Result<void> {
      c.receiving_mode = mode;
      return {};
    }));
  }
  // Polls until `ready` holds; each poll must succeed.
  bool poll_until(const std::function<bool()>& ready) {
    return wait_until(
        [&] {
          auto polled = service_.poll_once();
          EXPECT_TRUE(polled) << polled.error();
          return ready();
        },
        std::chrono::seconds(30));
  }
  std::optional<FilesendTransfer> row(const std::string& id) const {
    for (auto& t : const_cast<Device*>(this)->service_.list().snapshot()) {
      if (t.transfer_id == id) return t;
    }
    return std::nullopt;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  TransfersWorld world() {
    TransfersWorld w;
    w.keychain = &vault_;
    w.clock = &tolvarine_core::base::system_clock();
    w.random = &tolvarine_core::base::system_random();
    w.paths = paths_;
    w.notify = [this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mu_);
      notices_.push_back(std::string(title) + ": " + std::string(body));
    };
    w.emit = [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + payload.dump());
    };
    w.log = [](std::string_view) {};
    w.accept_pause = std::chrono::milliseconds(10);
    w.accept_polls = 100'000;
    return w;
  }

  tolvarine_test::TempDir dir_;
  settings::AppPaths paths_;
  settings::SettingsStore settings_;
  tolvarine_test::MemoryVault vault_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> notices_;
  TransfersService service_;
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.add_verified_account("ann@example.org", "a password");
    svc_.add_verified_account("ben@example.org", "a password");
    ann_ = std::make_unique<Device>(svc_, "ann@example.org", "ann-laptop");
    ben_ = std::make_unique<Device>(svc_, "ben@example.org", "ben-desk");
    // Seen online, so that a send to him is offered rather than queued.
    ASSERT_TRUE(ben_->service().poll_once());
  }

  // Ann's send of `paths` to Ben, on a worker as the command runs it.
  std::future<Result<std::vector<FilesendTransfer>>> send(std::vector<fs::path> paths) {
    SendFiles request;
    request.to_email = "ben@example.org";
    for (const auto& p : paths) request.paths.push_back(p.string());
    return std::async(std::launch::async,
                      [this, request] { return ann_->service().send_files(request); });
  }

  tolvarine_test::AccountStandin svc_;
  std::unique_ptr<Device> ann_;
  std::unique_ptr<Device> ben_;
};

TEST_F(TwoDevices, HeldOffersAreAnsweredAndEachFileLandsOnceUnderASafeFreeName) {
  ben_->set_mode(settings::ReceivingMode::AlwaysAsk);
  fs::create_directories(ben_->received());
  tolvarine_test::write_file(ben_->received() / "report.pdf", "already here");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"report.pdf", pattern(5 * 1024 * 1024, 1)},  // two relay chunks
      {"notes\x01\u202e.txt", pattern(1000, 2)},    // a control and a direction character
      {"empty.bin", ""},
  };
  std::vector<fs::path> paths;
  for (const auto& [name, content] : files) paths.push_back(ann_->file(name, content));
  auto sent = send(paths);

  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(ben_->poll_until([&] { return !ben_->service().pending().snapshot().empty(); }));
    const auto offer = ben_->service().pending().snapshot().front();
    EXPECT_EQ(offer.from_email, "ann@example.org");
    auto answered = ben_->service().respond(offer.transfer_id, true, false);
    ASSERT_TRUE(answered) << answered.error().message;
  }
  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);

  const std::vector<std::string> landed = {"report (2).pdf", "notes.txt", "empty.bin"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(landed[i]);
    const auto& mine = (*rows)[i];
    EXPECT_EQ(mine.status, "complete");
    EXPECT_EQ(mine.transport, "relay");
    EXPECT_EQ(mine.bytes, files[i].second.size());
    const auto theirs = ben_->row(mine.transfer_id);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, "complete");
    EXPECT_EQ(theirs->transport, "relay");
    const fs::path saved = ben_->received() / landed[i];
    EXPECT_EQ(theirs->path, saved.string());
    EXPECT_TRUE(tolvarine_test::read_file(saved) == files[i].second) << "the bytes differ";
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(tolvarine_test::read_file(ben_->received() / "report.pdf"), "already here");
  std::size_t in_folder = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ben_->received())) ++in_folder;
  EXPECT_EQ(in_folder, 4u) << "each file once, no partial file left";
  EXPECT_EQ(ben_->notices().front(),
            "Tolvarine file offer: ann@example.org wants to send you a file.");
}

TEST_F(TwoDevices, ATrustedSenderIsTakenAtOnceAndTheSiblingHearsTheOfferIsGone) {
  // Ben's second device holds every offer; his first takes Ann's at once.
  Device sibling(svc_, "ben@example.org", "ben-phone");
  sibling.set_mode(settings::ReceivingMode::AlwaysAsk);
  ASSERT_TRUE(ben_->settings().commit([](settings::AppConfig& c) -> Result<void> {
    c.trusted_contacts = {"ann@example.org"};
    return {};
  }));
  const std::string content = pattern(70'000, 3);
  auto sent = send({ann_->file("photo.jpg", content)});

  ASSERT_TRUE(sibling.poll_until([&] { return !sibling.service().pending().snapshot().empty(); }));
  const std::string id = sibling.service().pending().snapshot().front().transfer_id;
  ASSERT_TRUE(ben_->poll_until([&] {
    const auto row = ben_->row(id);
    return row && row->status == "complete";
  }));
  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->at(0).status, "complete");
  EXPECT_EQ(tolvarine_test::read_file(ben_->received() / "photo.jpg"), content);

  ASSERT_TRUE(sibling.poll_until([&] { return sibling.service().pending().snapshot().empty(); }));
  EXPECT_EQ(sibling.events(),
            std::vector<std::string>{"filesend-offer-revoked {\"transferId\":\"" + id + "\"}"});
  EXPECT_FALSE(sibling.row(id)) << "nothing was received there";
}

TEST_F(TwoDevices, ADeclineEndsBothSides) {
  ben_->set_mode(settings::ReceivingMode::AlwaysAsk);
  auto sent = send({ann_->file("plan.txt", "the plan")});
  ASSERT_TRUE(ben_->poll_until([&] { return !ben_->service().pending().snapshot().empty(); }));
  const std::string id = ben_->service().pending().snapshot().front().transfer_id;
  ASSERT_TRUE(ben_->service().respond(id, false, false));

  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->at(0).status, "error");
  EXPECT_EQ(rows->at(0).error, "recipient declined the file offer");
  EXPECT_EQ(ben_->row(id)->status, "declined");
  EXPECT_FALSE(fs::exists(ben_->received() / "plan.txt"));
}

TEST_F(TwoDevices, TheRunningServicePollsByItselfAndARequestCutsTheWaitShort) {
  ASSERT_TRUE(ben_->settings().commit([](settings::AppConfig& c) -> Result<void> {
    c.receiving_mode = settings::ReceivingMode::AutoAcceptAnyVerified;
    return {};
  }));
  ASSERT_TRUE(ben_->service().start());
  auto sent = send({ann_->file("a.txt", "hello")});
  // The first poll waits about 5 s; asking for one starts it at once.
  ASSERT_TRUE(wait_until([&] {
    ben_->service().poll_now();
    return fs::exists(ben_->received() / "a.txt");
  })) << Json(ann_->service().list().snapshot()).dump();
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(ben_->service().poll_status().failed_attempts, 0u);
  ben_->service().stop();
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
