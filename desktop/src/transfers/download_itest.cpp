// Receiving an offered file as the application does, from a sender on the stand-in account
// service over its relay: the row through its states, the file in the download folder, the
// usage, the notice and the arrival; a cancel on either side; and what is refused before any
// row is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "filesend/ladder.hpp"
#include "filesend/signaling.hpp"
#include "support/account_standin.hpp"
#include "support/memory_tofu.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "transfers/download.hpp"
#include "transfers/resume.hpp"
#include "transfers/send.hpp"
#include "transfers/transfers_itest_support.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
namespace filesend = tolvarine_core::filesend;
namespace account = tolvarine_core::account;
using tolvarine_core::Result;

// One account with one linked device. The key pair is generated as the struct is made, so two of
// them never stand for the same device by accident.
struct Linked {
  std::string email;
  std::string token;
  tolvarine_core::vault::DeviceKeypair key =
      tolvarine_core::vault::DeviceKeypair::generate(tolvarine_core::base::system_random()).value();
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<const account::ApiClient>(
        account::ApiClient::open(svc_.base_url()).value());
    // Both accounts are linked first, because the settings, the credentials and the signaling
    // below are built from the tokens this yields.
    sender_ = link("sender@example.org");
    receiver_ = link("me@example.org");
    ASSERT_TRUE(settings_.commit([&](settings::AppConfig& c) -> Result<void> {
      c.account = settings::AccountLink{receiver_.email, "dev", svc_.base_url()};
      // The folder is only named here, not created, which is why the cancel test accepts that it
      // does not exist.
      c.save_dir = home_.home() / "Received";
      return {};
    }));
    // The secret half of the very pair whose public half was claimed with the service, so the key
    // pair that accept_and_download rebuilds from it is the linked device.
    creds_.set(FilesendCreds{
        tolvarine_core::base::SecretBytes(std::string_view(receiver_.token)),
        tolvarine_core::crypto::Key::from_bytes(receiver_.key.secret_view()).value()});
    signaling_ = std::make_shared<filesend::SharedSignaling>(
        filesend::ApiSignaling(*client_, receiver_.token));
    sender_signaling_ = std::make_shared<filesend::SharedSignaling>(
        filesend::ApiSignaling(*client_, sender_.token));
  }

  // The steps depend on each other: the login token starts the link, the link's code is claimed
  // with the public key, and the claim returns the device token. That last token is the one kept
  // for later calls.
  Linked link(const std::string& email) {
    svc_.add_verified_account(email, "a password");
    Linked d;
    d.email = email;
    auto login = client_->login(email, "a password");
    EXPECT_TRUE(login) << login.error();
    auto code = client_->link_start(login->token.view());
    auto claimed = client_->link_claim(*code, email, "linux", d.key.public_base64());
    EXPECT_TRUE(claimed) << claimed.error();
    d.token = std::string(claimed->device_token.view());
    return d;
  }

  // Nothing is opened until the returned function is called, and each call opens a new connection.
  // It refers to `d` instead of copying it, so the account has to outlive it; the fixture's
  // members do.
  filesend::Connect relay(const Linked& d, const std::string& transfer_id) {
    return [this, &d, transfer_id]() -> Result<std::unique_ptr<filesend::Transport>> {
      return filesend::RelayConnector(svc_.base_url(), d.token, transfer_id).connect();
    };
  }

  // The engine is given plain pointers to the device key, the pin store and the counters, and owns
  // none of them. Pass an account and a store that outlive it, not temporaries.
  std::unique_ptr<filesend::Engine> engine_of(const Linked& d,
                                              std::shared_ptr<filesend::Signaling> signaling,
                                              filesend::TofuStore& tofu) {
    filesend::EngineConfig c;
    c.directory = std::make_shared<filesend::ApiDirectory>(client_, d.token);
    c.signaling = std::move(signaling);
    c.tofu = &tofu;
    c.device_key = &d.key;
    c.own_email = d.email;
    c.counters = &counters_;
    c.clock = &tolvarine_core::base::system_clock();
    c.random = &tolvarine_core::base::system_random();
    return std::make_unique<filesend::Engine>(std::move(c));
  }

  // A send from the sender's own engine, on a thread of its own.
  std::future<Result<void>> send(const fs::path& file, const std::string& transfer_id) {
    // Replaces the engine that an earlier send ran on, so that send must have ended first. The
    // cancel test therefore waits for its future at the end of each round.
    sender_engine_ = engine_of(sender_, sender_signaling_, sender_tofu_);
    filesend::SendRequest r;
    r.to_email = receiver_.email;
    r.path = file;
    r.transfer_id = transfer_id;
    r.connect = relay(sender_, transfer_id);
    // With a pause of 5 ms between polls, a million attempts come to some 5,000 seconds, so the
    // send waits for the receiver instead of giving up during a test.
    r.accept_attempts = 1'000'000;
    r.between_polls = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    // A future from an async launch waits for its thread when destroyed, so a test that stops
    // early at an assertion still lets the send end before the fixture goes.
    return std::async(std::launch::async,
                      [this, r = std::move(r)] { return sender_engine_->send_file_resumable(r); });
  }

  // Polls until the wanted id shows up, with no time limit of its own. A failed poll ends it with
  // an empty offer. It uses peek_tofu_ as its pin store, so looking for offers adds no pin to the
  // settings.
  filesend::IncomingOffer await_offer(const std::string& transfer_id) {
    const auto poller = engine_of(receiver_, signaling_, peek_tofu_);
    for (;;) {
      auto offers = poller->poll_incoming();
      EXPECT_TRUE(offers) << offers.error();
      if (!offers) return {};
      for (auto& o : *offers) {
        if (o.transfer_id == transfer_id) return std::move(o);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The sending account as the application holds it: its settings, credentials and list.
  struct DesktopSender {
    testing::SettingsHome home;
    CredentialsSlot creds;
    TransferList list{std::nullopt, std::nullopt, tolvarine_core::base::system_clock(),
                      [](std::string_view) {}};
    CancelFlags cancels;
  };
  // Returned on the heap because the send and resume contexts hold references to its members,
  // which must not move.
  std::unique_ptr<DesktopSender> desktop_sender() {
    auto d = std::make_unique<DesktopSender>();
    EXPECT_TRUE(d->home.settings.commit([&](settings::AppConfig& c) -> Result<void> {
      c.account = settings::AccountLink{sender_.email, "dev", svc_.base_url()};
      return {};
    }));
    d->creds.set(
        FilesendCreds{tolvarine_core::base::SecretBytes(std::string_view(sender_.token)),
                      tolvarine_core::crypto::Key::from_bytes(sender_.key.secret_view()).value()});
    return d;
  }

  // Builds a new context over the shared fixture members, so what one receive records is visible
  // to the next. There is no resume store by default; a test that needs one sets it, as it may
  // replace the ladder or the number of chunk attempts.
  DownloadContext context() {
    return DownloadContext{
        settings_,
        paths_,
        list_,
        creds_,
        cancels_,
        std::make_shared<filesend::ApiDirectory>(client_, receiver_.token),
        signaling_,
        nullptr,
        [this](const ReceivePlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
          *plan.rung_label = "relay";
          // A hook at the moment the receive asks for its pipe: the flag is enlisted and the row
          // written, but no chunk has been fetched. It is where the cancel test steps in.
          if (on_ladder_) on_ladder_(plan);
          return filesend::RelayConnector(svc_.base_url(), receiver_.token, plan.transfer_id)
              .connect();
        },
        [this](std::uint64_t bytes, std::string_view transport) {
          usage_.emplace_back(bytes, std::string(transport));
        },
        [this](std::string_view title, std::string_view body) {
          notices_.push_back(std::string(title) + ": " + std::string(body));
        },
        [this](std::string name, std::string path) { arrivals_.emplace_back(name, path); },
        [this](std::string_view l) { logs_.emplace_back(l); },
        tolvarine_core::base::system_clock(),
        counters_,
        60};
  }

  // Declared first and so destroyed last, after the clients and engines that talk to it.
  tolvarine_test::AccountStandin svc_;
  tolvarine_test::TempHome home_;
  // The order of these three members matters: the paths are derived from the home, and the
  // settings store is built on the paths.
  settings::AppPaths paths_ = settings::AppPaths::below_home(home_.home());
  settings::SettingsStore settings_{paths_, settings::AppConfig{}};
  std::shared_ptr<const account::ApiClient> client_;
  Linked sender_;
  Linked receiver_;
  tolvarine_test::MemoryTofu sender_tofu_;
  // Takes the pins of the engines that only poll, apart from those accept_and_download writes to
  // the settings.
  tolvarine_test::MemoryTofu peek_tofu_;
  tolvarine_core::relstats::Counters counters_;
  std::unique_ptr<filesend::Engine> sender_engine_;
  std::shared_ptr<filesend::Signaling> signaling_;
  std::shared_ptr<filesend::Signaling> sender_signaling_;
  CredentialsSlot creds_;
  CancelFlags cancels_;
  tolvarine_test::TempDir dir_;
  TransferList list_{std::nullopt, std::nullopt, tolvarine_core::base::system_clock(),
                     [](std::string_view) {}};
  std::function<void(const ReceivePlan&)> on_ladder_;
  std::vector<std::pair<std::uint64_t, std::string>> usage_;
  std::vector<std::string> notices_;
  std::vector<std::pair<std::string, std::string>> arrivals_;
  std::vector<std::string> logs_;
};

// Repeatable bytes that look random: the state wraps at 32 bits and its top byte is taken each
// time. Equal lengths give equal content, and a shorter result is the beginning of a longer one,
// so files of different length differ only at the end.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 0x9e3779b9;
  for (char& c : out) {
    x = x * 1'664'525 + 1'013'904'223;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST_F(Download, AnAcceptedOfferLandsInTheDownloadFolderAndIsRecordedOnce) {
  const std::string content = pattern(5 * 1024 * 1024 + 3);  // two relay chunks
  tolvarine_test::write_file(dir_ / "report.pdf", content);
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto sent = send(dir_ / "report.pdf", id);
  // The sender runs on its own thread because its call returns only after the offer has been
  // accepted and the file sent; accepting happens on this one.
  const auto offer = await_offer(id);
  auto ctx = context();
  const auto received = accept_and_download(ctx, offer);
  ASSERT_TRUE(received) << received.error();
  ASSERT_TRUE(sent.get());

  const fs::path saved = home_.home() / "Received" / "report.pdf";
  EXPECT_EQ(tolvarine_test::read_file(saved), content);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // Masks out the file type bits and leaves the permissions: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The "receiving" and "complete" states were written under one transfer id, so they must have
  // ended up in a single row.
  const auto rows = list_.snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "complete");
  EXPECT_EQ(rows[0].transport, "relay");
  EXPECT_EQ(rows[0].path, saved.string());
  EXPECT_EQ(rows[0].bytes, content.size());
  EXPECT_EQ(rows[0].peer_email, "sender@example.org");
  EXPECT_EQ(usage_,
            (std::vector<std::pair<std::uint64_t, std::string>>{{content.size(), "relay"}}));
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Tolvarine file received: Received report.pdf from sender@example.org."});
  EXPECT_EQ(arrivals_,
            (std::vector<std::pair<std::string, std::string>>{{"report.pdf", saved.string()}}));
  // The sender's key is pinned on first use, in the settings.
  EXPECT_EQ(settings_.snapshot()->filesend_pinned_keys.size(), 1u);
  // Lists the whole folder instead of looking for a certain name, so a leftover is noticed
  // whatever it is called.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_.home() / "Received")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"report.pdf"}) << "no partial file left behind";
}

// Both rounds raise the same flag at the same point; they differ only in whether the row already
// says that the sender cancelled. The result is Cancelled either way, and only the status of the
// row tells them apart.
TEST_F(Download, ACancelEndsTheReceiveAsCanceledOrAsTheSenderSaid) {
  tolvarine_test::write_file(dir_ / "f.bin", pattern(4096));
  for (const bool by_sender : {false, true}) {
    SCOPED_TRACE(by_sender ? "the sender cancelled" : "cancelled here");
    // A separate id for each round keeps the first round's row from being taken for the second's.
    const std::string id = by_sender ? "bbbb" : "aaaa";
    auto sent = send(dir_ / "f.bin", id);
    const auto offer = await_offer(id);
    on_ladder_ = [&](const ReceivePlan& plan) {
      // Marked before the flag is raised, since accept_and_download looks at the row's status once
      // the receive has ended and picks its wording from it.
      if (by_sender) list_.mark_status(plan.transfer_id, kCancelledBySender);
      // Returns true only if the flag is already enlisted, so this also checks that a cancel can
      // reach a receive that is still connecting.
      EXPECT_TRUE(cancels_.raise(plan.transfer_id));
    };
    auto ctx = context();
    const auto received = accept_and_download(ctx, offer);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().code(), tolvarine_core::error::Case::Cancelled);
    EXPECT_EQ(list_.current_status(id), by_sender ? "cancelled_by_sender" : "canceled");
    EXPECT_FALSE(cancels_.raise(id)) << "the flag goes with the receive";
    // A folder that was never made counts as much as an empty one: either way no partial file
    // remains.
    EXPECT_TRUE(!fs::exists(home_.home() / "Received") || fs::is_empty(home_.home() / "Received"));
    // The offer was answered before the pipe opened: the sender goes on and finishes.
    static_cast<void>(sent.get());
  }
}

TEST_F(Download, WithoutTheDeviceKeyNothingIsWritten) {
  creds_.set(std::nullopt);
  auto ctx = context();
  // The device key is the first thing asked for, so the offer can be made up: its sealed blob is a
  // single byte and is not looked at before the failure.
  const auto received =
      accept_and_download(ctx, filesend::IncomingOffer{"cccc", "acct", "sender@example.org",
                                                       filesend::SealedBlob{{1}}, std::nullopt});
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().user_message(), kNoDeviceKey);
  // An empty list shows that the failure came before the "receiving" row.
  EXPECT_TRUE(list_.snapshot().empty());
}

// The sending side as the application runs it, to another account: three files, each offered,
// accepted there as the application accepts, and streamed over the relay, one after the other.
TEST_F(Download, ThreeFilesSentByTheApplicationLandOnceEachOnTheOtherAccount) {
  const auto sender = desktop_sender();
  auto& sender_home = sender->home;
  auto& sender_creds = sender->creds;
  auto& sender_list = sender->list;
  auto& sender_cancels = sender->cancels;
  // Filled on the sending thread and read here only after the future has been collected, which
  // puts the writes before the read.
  std::vector<std::uint64_t> sent_bytes;
  SendContext send_ctx{
      sender_home.settings,
      sender_list,
      sender_creds,
      sender_cancels,
      std::make_shared<filesend::ApiDirectory>(client_, sender_.token),
      [this]() -> Result<std::shared_ptr<filesend::Signaling>> { return sender_signaling_; },
      nullptr,
      OutboxStore::open(dir_ / "sender-state"),
      [this](const SendPlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
        *plan.rung_label = "relay";
        // Connects with the sender's own device token; the receiving side uses its token for the
        // same transfer id.
        return filesend::RelayConnector(svc_.base_url(), sender_.token, plan.transfer_id).connect();
      },
      [&](std::uint64_t bytes, std::string_view) { sent_bytes.push_back(bytes); },
      [](std::string_view) {},
      tolvarine_core::base::system_clock(),
      counters_,
      std::chrono::milliseconds(5),
      100'000};
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const fs::path file = dir_ / ("file-" + std::to_string(i) + ".bin");
    // The lengths are 100,000, 100,001 and 100,002 bytes, so a byte count alone shows which file a
    // row or a usage report belongs to.
    tolvarine_test::write_file(file, pattern(100'000 + static_cast<std::size_t>(i)));
    paths.push_back(file.string());
  }
  // The receiver polls once, so the directory shows it online and nothing waits in the outbox.
  ASSERT_TRUE(engine_of(receiver_, signaling_, peek_tofu_)->poll_incoming());
  SendFiles request;
  request.to_email = receiver_.email;
  request.paths = paths;
  // The thread refers to the context and the request on this stack. The future is declared after
  // both and so goes first, waiting for the thread even when an assertion leaves the test early.
  auto sending =
      std::async(std::launch::async, [&] { return blocking_send_files(send_ctx, request); });

  const auto poller = engine_of(receiver_, signaling_, peek_tofu_);
  // A poll may bring no offer or several, so the loop counts accepted files, not polls.
  for (int received = 0; received < 3;) {
    auto offers = poller->poll_incoming();
    ASSERT_TRUE(offers) << offers.error();
    for (const auto& offer : *offers) {
      auto ctx = context();
      ASSERT_TRUE(accept_and_download(ctx, offer));
      ++received;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto rows = sending.get();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // The rows are expected in the order of the requested paths, so index i ties together row, size
  // and file.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ((*rows)[i].status, "complete");
    EXPECT_EQ((*rows)[i].transport, "relay");
    EXPECT_EQ((*rows)[i].bytes, 100'000 + i);
    // Compares with the source file on disk, under the same file name, so swapped contents would
    // show.
    EXPECT_EQ(tolvarine_test::read_file(home_.home() / "Received" / fs::path(paths[i]).filename()),
              tolvarine_test::read_file(paths[i]));
  }
  EXPECT_EQ(sent_bytes, (std::vector<std::uint64_t>{100'000, 100'001, 100'002}));
  // One row for each file on the receiving side, none doubled by the repeated polls.
  EXPECT_EQ(list_.snapshot().size(), 3u);
}

// A send cut after its first chunk is left "interrupted" with its record, and carried on from
// that record over the relay: the receiver, still waiting, gets the whole file once.
TEST_F(Download, AnInterruptedSendCarriesOnFromItsRecordOverTheRelay) {
  const auto sender = desktop_sender();
  auto& sender_home = sender->home;
  auto& sender_creds = sender->creds;
  auto& sender_list = sender->list;
  auto& sender_cancels = sender->cancels;
  std::array<std::uint8_t, 32> vault{};
  vault.fill(4);
  // One store for both halves of the test: the send that is cut writes its record here, and the
  // resume context further down reads it.
  auto resumes = std::make_shared<filesend::ResumeStore>(
      filesend::ResumeStore::open(dir_ / "sender-resume", tolvarine_core::crypto::Key(vault),
                                  tolvarine_core::base::system_random())
          .value());
  auto directory = std::make_shared<filesend::ApiDirectory>(client_, sender_.token);
  SendContext send_ctx{
      sender_home.settings,
      sender_list,
      sender_creds,
      sender_cancels,
      directory,
      [this]() -> Result<std::shared_ptr<filesend::Signaling>> { return sender_signaling_; },
      resumes,
      std::nullopt,
      [this](const SendPlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
        *plan.rung_label = "relay";
        auto relay =
            filesend::RelayConnector(svc_.base_url(), sender_.token, plan.transfer_id).connect();
        if (!relay) return tolvarine_core::fail(std::move(relay).error());
        // Wraps the real relay pipe and asks the function below at each put whether to fail. The
        // counter is 0 at the first put, which goes through, and 1 at the second, which gets the
        // transport error. So the relay holds one of the three chunks when the send breaks off.
        return std::unique_ptr<filesend::Transport>(std::make_unique<testing::ScriptedPipe>(
            std::move(*relay), [puts = 0](std::uint64_t) mutable {
              return puts++ < 1
                         ? std::nullopt
                         : std::optional<tolvarine_core::Error>(tolvarine_core::Error(
                               tolvarine_core::error::Case::Transport, "the relay went away"));
            }));
      },
      {},
      [](std::string_view) {},
      tolvarine_core::base::system_clock(),
      counters_,
      std::chrono::milliseconds(5),
      100'000};
  const fs::path file = dir_ / "big.bin";
  const std::string content = pattern(10 * 1024 * 1024);  // three relay chunks
  tolvarine_test::write_file(file, content);
  ASSERT_TRUE(engine_of(receiver_, signaling_, peek_tofu_)->poll_incoming());
  SendFiles request;
  request.to_email = receiver_.email;
  request.paths = {file.string()};
  auto sending =
      std::async(std::launch::async, [&] { return blocking_send_files(send_ctx, request); });
  filesend::IncomingOffer offer;
  const auto poller = engine_of(receiver_, signaling_, peek_tofu_);
  // An offer without an id means that none has come yet; the loop takes the first one, as there is
  // only one send.
  while (offer.transfer_id.empty()) {
    auto offers = poller->poll_incoming();
    ASSERT_TRUE(offers) << offers.error();
    if (!offers->empty()) offer = offers->front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Runs on a thread of its own because this one receive has to span both halves: it takes the
  // first chunk, then keeps asking while the send is cut and resumed below.
  auto receiving = std::async(std::launch::async, [&] {
    auto ctx = context();
    ctx.chunk_attempts = 1'000'000;  // it waits for the rest as long as the sender needs
    return accept_and_download(ctx, offer);
  });
  const auto rows = sending.get();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // The call as a whole succeeds although the file did not get through; the interruption is told
  // in the file's row.
  EXPECT_EQ((*rows)[0].status, "interrupted");
  // The pipe's own words follow a fixed prefix that names the kind of error.
  EXPECT_EQ((*rows)[0].error, "file transfer transport error: the relay went away");
  // The request names no transfer id, so the one in use is read back from the row.
  const std::string id = (*rows)[0].transfer_id;
  ASSERT_TRUE(*resumes->load_sender(id)) << "the record stays for the resume";

  const auto sender_paths = settings::AppPaths::below_home(sender_home.home.home());
  // Built over the sender's same list, credentials and store, so the resume finds the interrupted
  // row and its record as the application would. Nothing here wraps the pipe, so the second
  // attempt is not cut.
  ResumeContext resume_ctx{sender_home.settings,
                           sender_paths,
                           sender_list,
                           sender_creds,
                           sender_cancels,
                           directory,
                           sender_signaling_,
                           resumes,
                           {},
                           {},
                           {},
                           {},
                           {},
                           [](std::string_view) {},
                           tolvarine_core::base::system_clock(),
                           counters_};
  // An empty result means that the resume had nothing to report, that is, it went through.
  EXPECT_EQ(resume_send_once(resume_ctx, id), std::nullopt);
  EXPECT_EQ(sender_list.current_status(id), "complete");
  EXPECT_EQ(*resumes->load_sender(id), std::nullopt) << "a finished send keeps no record";
  // Collected only after the resume, since the receive cannot end before the remaining chunks have
  // been sent.
  ASSERT_TRUE(receiving.get());
  EXPECT_EQ(tolvarine_test::read_file(home_.home() / "Received" / "big.bin"), content);
  // With the record gone, a second resume of the same id is refused and does not send the file
  // again.
  EXPECT_EQ(resume_send_once(resume_ctx, id), std::string(kNoResumeState));
}

// The relay's pipe of a receive that goes away after `chunks` chunks came.
class StopsAfter final : public filesend::Transport {
 public:
  // Takes over the real pipe; `chunks` is the number of data chunks to let through before it
  // fails.
  StopsAfter(std::unique_ptr<filesend::Transport> inner, int chunks)
      : inner_(std::move(inner)), left_(chunks) {}
  Result<void> put_chunk(std::uint64_t seq, bool last,
                         std::span<const std::uint8_t> sealed) override {
    return inner_->put_chunk(seq, last, sealed);
  }
  Result<filesend::ChunkFetch> get_chunk(std::uint64_t seq) override {
    // Checked before the relay is asked. With a count of 1, the first chunk comes through and
    // brings the count to 0, and the next call fails without reaching the relay.
    if (left_ <= 0) {
      return tolvarine_core::fail(
          tolvarine_core::Error(tolvarine_core::error::Case::Transport, "the relay went away"));
    }
    auto got = inner_->get_chunk(seq);
    // Only a fetch that brought data uses up the count. The receiver may ask several times for a
    // chunk that has not arrived, and those answers must not bring the cut forward.
    if (got && got->kind == filesend::ChunkFetch::Kind::Data) --left_;
    return got;
  }
  Result<void> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<filesend::Transport> inner_;
  int left_;
};

// A receive cut after its first chunk keeps its record and partial file ("interrupted"), and
// carries on from them over the relay into the same file.
TEST_F(Download, AnInterruptedReceiveCarriesOnIntoItsPartialFile) {
  std::array<std::uint8_t, 32> vault{};
  vault.fill(6);
  auto resumes = std::make_shared<filesend::ResumeStore>(
      filesend::ResumeStore::open(dir_ / "receiver-resume", tolvarine_core::crypto::Key(vault),
                                  tolvarine_core::base::system_random())
          .value());
  const std::string content = pattern(10 * 1024 * 1024);  // three relay chunks
  tolvarine_test::write_file(dir_ / "big.bin", content);
  const std::string id = "0123456789abcdef0123456789abcdee";
  auto sent = send(dir_ / "big.bin", id);
  const auto offer = await_offer(id);
  auto ctx = context();
  // The context has no resume store by default, and without one this cut could not be carried on.
  ctx.resume = resumes;
  ctx.chunk_attempts = 1'000'000;
  // Replaces the fixture's ladder entirely, so the on_ladder_ hook is not called in this test.
  ctx.ladder = [this](const ReceivePlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
    *plan.rung_label = "relay";
    auto relay =
        filesend::RelayConnector(svc_.base_url(), receiver_.token, plan.transfer_id).connect();
    if (!relay) return tolvarine_core::fail(std::move(relay).error());
    // Lets one of the three chunks through and then reports a transport error, the kind of failure
    // that leaves a receive to be resumed.
    return std::unique_ptr<filesend::Transport>(std::make_unique<StopsAfter>(std::move(*relay), 1));
  };
  const auto cut = accept_and_download(ctx, offer);
  ASSERT_FALSE(cut);
  EXPECT_EQ(list_.current_status(id), "interrupted");
  const auto record = resumes->load_receiver(id);
  // Two questions in one: whether the store could be read, and whether it holds a record for this
  // id.
  ASSERT_TRUE(record && *record) << "the record stays for the resume";
  // Chunks are numbered from 0, so with chunk 0 in the file the next to fetch is 1.
  EXPECT_EQ((*record)->next_seq, 1u);
  EXPECT_TRUE(fs::exists((*record)->temp_path)) << "so does the partial file";
  // The sender finishes although the receiver has gone. What the resume fetches below therefore
  // comes from the relay's store, not from a sender still at work.
  ASSERT_TRUE(sent.get());

  ResumeContext resume_ctx{
      settings_,
      paths_,
      list_,
      creds_,
      cancels_,
      std::make_shared<filesend::ApiDirectory>(client_, receiver_.token),
      signaling_,
      resumes,
      [this](std::uint64_t bytes, std::string_view transport) {
        usage_.emplace_back(bytes, std::string(transport));
      },
      {},
      [this](std::string name, std::string path) { arrivals_.emplace_back(name, path); },
      [this](const std::string& transfer_id) -> Result<std::unique_ptr<filesend::Transport>> {
        // The plain relay pipe this time, without the wrapper that cuts it.
        return filesend::RelayConnector(svc_.base_url(), receiver_.token, transfer_id).connect();
      },
      {},
      [](std::string_view) {},
      tolvarine_core::base::system_clock(),
      counters_};
  EXPECT_EQ(resume_receive_once(resume_ctx, id), std::nullopt);
  EXPECT_EQ(list_.current_status(id), "complete");
  const fs::path saved = home_.home() / "Received" / "big.bin";
  EXPECT_EQ(tolvarine_test::read_file(saved), content);
  // The outer result must be a success and the record inside it empty: a finished receive leaves
  // nothing to resume.
  EXPECT_EQ(*resumes->load_receiver(id), std::nullopt);
  // The record loaded after the cut is a copy in this test, so its path can still be read although
  // the store has dropped the entry.
  EXPECT_FALSE(fs::exists((*record)->temp_path)) << "the partial became the file";
  // Exactly one arrival over both attempts: the interrupted one must not have announced the file.
  EXPECT_EQ(arrivals_,
            (std::vector<std::pair<std::string, std::string>>{{"big.bin", saved.string()}}));
}

// Runs allowed_sender_keys over a table of settings. The number of keys tells the outcome: 2 for
// the own account, 1 for another person who may come direct, 0 for the relay alone.
TEST(AllowedSenderKeys, ThePrivacySettingsDecideWhoMayComeDirect) {
  class OneDevice final : public filesend::Directory {
   public:
    Result<std::vector<account::DirectoryDevice>> own_devices() override { return devices(); }
    // Gives the same devices whatever address is asked for, so differences between the cases come
    // from the settings and the address comparison alone.
    Result<account::LookupOutcome> lookup(std::string_view) override {
      return account::LookupOutcome{account::LookupOutcome::Kind::Devices, devices()};
    }
    static std::vector<account::DirectoryDevice> devices() {
      // A 32-byte key is 44 characters of base64, the last being padding: 43 + 1 for the first
      // device, 42 + 2 for the second. The second ends in "A=" because the last letter carries two
      // unused bits, which are zero in canonical base64.
      const std::string a(43, 'A');
      return {account::DirectoryDevice{"d1", a + "=", "f", true, {}, {}},
              account::DirectoryDevice{"d2", std::string(42, 'B') + "A=", "f", true, {}, {}},
              account::DirectoryDevice{"bad", "short", "f", true, {}, {}}};
    }
  } directory;
  struct Case {
    const char* what;
    settings::PrivacyMode mode;
    std::optional<settings::ContactOverride> override;
    bool trusted;
    const char* from;
    std::size_t keys;
  };
  using M = settings::PrivacyMode;
  using O = settings::ContactOverride;
  // The first case sets everything against a direct pipe and writes the own address in another
  // case, and still expects both readable keys.
  const Case cases[] = {
      {"own account, whatever the settings", M::RelayDefault, O::ForceRelay, false,
       "ME@example.org", 2},
      {"relay by default", M::RelayDefault, std::nullopt, true, "p@example.org", 0},
      {"ask first", M::AskFirst, std::nullopt, true, "p@example.org", 0},
      {"trusted only, trusted", M::DirectTrusted, std::nullopt, true, "p@example.org", 1},
      // One comparison for trust everywhere: the case of ASCII letters does not count.
      {"trusted only, another case", M::DirectTrusted, std::nullopt, true, "P@example.org", 1},
      {"trusted only, not trusted", M::DirectTrusted, std::nullopt, false, "p@example.org", 0},
      {"prefer direct", M::PreferDirect, std::nullopt, false, "p@example.org", 1},
      {"forced to the relay", M::PreferDirect, O::ForceRelay, false, "p@example.org", 0},
      {"allowed direct", M::RelayDefault, O::AllowDirect, false, "p@example.org", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings::AppConfig config;
    config.account = settings::AccountLink{"me@example.org", "dev", "https://x"};
    config.privacy_mode = c.mode;
    // Stored under the address exactly as the case gives it, so the override cases do not depend
    // on how letter case is treated.
    if (c.override) config.per_contact_direct[c.from] = *c.override;
    if (c.trusted) config.trusted_contacts = {"p@example.org"};
    EXPECT_EQ(allowed_sender_keys(config, directory, c.from).size(), c.keys);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
