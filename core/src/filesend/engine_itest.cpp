// Files sent between device contexts (their own keys, pins, folders and engines) through the
// stand-in service and its relay, received through the download sink, and the ways a transfer
// can go wrong or be interrupted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/hex.hpp"
#include "filesend/download_sink.hpp"
#include "filesend/engine.hpp"
#include "filesend/ladder.hpp"
#include "support/account_standin.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using account::ApiClient;
using tolvarine_test::AccountStandin;
using tolvarine_test::TempDir;

class MemoryTofu final : public TofuStore {
 public:
  Result<std::optional<std::string>> get_pinned(std::string_view id) override {
    std::lock_guard lock(mu_);
    const auto it = pins_.find(std::string(id));
    if (it == pins_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> pin(std::string_view id, std::string_view key) override {
    std::lock_guard lock(mu_);
    pins_[std::string(id)] = std::string(key);
    return {};
  }
  std::map<std::string, std::string> pins() const {
    std::lock_guard lock(mu_);
    return pins_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> pins_;
};

// Real time, with the engine's pauses between fetches cut to a thousandth: the pauses are the
// engine's own, the test never waits on them.
class QuickClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return base::system_clock().now_ms(); }
  base::MonoTime monotonic() const override { return base::system_clock().monotonic(); }
  void sleep_until(base::MonoTime t) override {
    const auto now = monotonic();
    if (t > now) std::this_thread::sleep_for((t - now) / 1000);
  }
};

QuickClock quick_clock;

struct DeviceContext {
  std::string email;
  std::string device_id;
  std::string token;
  DeviceKeypair key = DeviceKeypair::generate(base::system_random()).value();
  TempDir dir;
  MemoryTofu tofu;
  relstats::Counters counters;
  std::shared_ptr<const ApiClient> client;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<ResumeStore> resumes;

  fs::path downloads() const { return dir.path() / "Downloads"; }
  void build(std::optional<std::string> target = std::nullopt) {
    EngineConfig c;
    c.directory = std::make_shared<ApiDirectory>(client, token);
    c.signaling = std::make_shared<SharedSignaling>(ApiSignaling(*client, token));
    c.tofu = &tofu;
    c.device_key = &key;
    c.own_email = email;
    c.target_device_id = std::move(target);
    c.counters = &counters;
    c.clock = &quick_clock;
    c.random = &base::system_random();
    engine = std::make_unique<Engine>(std::move(c));
  }
};

std::string first_word(const std::string& text) {
  return text.substr(0, text.find(' '));
}

std::string sha256sum(const fs::path& file) {
  return first_word(tolvarine_test::run_program({"sha256sum", file.string()}).out);
}

void write_pattern(const fs::path& file, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint32_t x = seed | 1;
  for (std::uint64_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sha256sum", "b3sum", "split"}) {
      if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    client_ = std::make_shared<const ApiClient>(ApiClient::open(svc_.base_url()).value());
  }

  // A new device on `email`'s account (made on first use), with its own engine.
  std::unique_ptr<DeviceContext> device(const std::string& email) {
    if (!accounts_.count(email)) {
      svc_.add_verified_account(email, "a password");
      accounts_.insert(email);
    }
    auto d = std::make_unique<DeviceContext>();
    d->email = email;
    d->client = client_;
    auto login = client_->login(email, "a password");
    EXPECT_TRUE(login) << login.error();
    auto code = client_->link_start(login->token.view());
    EXPECT_TRUE(code) << code.error();
    auto linked = client_->link_claim(*code, email, "linux", d->key.public_base64());
    EXPECT_TRUE(linked) << linked.error();
    d->device_id = linked->device_id;
    d->token = std::string(linked->device_token.view());
    d->resumes = std::make_unique<ResumeStore>(
        ResumeStore::open(d->dir.path() / "resume", crypto::Key(std::array<std::uint8_t, 32>{9}),
                          base::system_random())
            .value());
    d->build();
    return d;
  }

  Connect relay_for(const DeviceContext& d, const std::string& transfer_id) {
    return [this, &d, transfer_id]() {
      return RelayConnector(svc_.base_url(), d.token, transfer_id).connect();
    };
  }

  // Sends on a thread of its own, as the desktop's worker does; records go to the resume store.
  std::future<Result<void>> send_async(DeviceContext& from, const std::string& to_email,
                                       const fs::path& file, const std::string& transfer_id,
                                       Connect connect = nullptr) {
    SendRequest r;
    r.to_email = to_email;
    r.path = file;
    r.transfer_id = transfer_id;
    r.connect = connect ? std::move(connect) : relay_for(from, transfer_id);
    r.accept_attempts = 1'000'000;
    r.between_polls = [] { std::this_thread::yield(); };
    r.is_cancelled = [this] { return stop_senders_.load(); };
    r.persist = [&from](const SenderResume& record) {
      ASSERT_TRUE(from.resumes->save_sender(record));
    };
    return std::async(std::launch::async,
                      [&from, r = std::move(r)] { return from.engine->send_file_resumable(r); });
  }

  // Polls until the offer for `transfer_id` arrives.
  IncomingOffer await_offer(DeviceContext& to, const std::string& transfer_id) {
    for (;;) {
      auto offers = to.engine->poll_incoming();
      EXPECT_TRUE(offers) << offers.error();
      if (!offers) return IncomingOffer{};
      for (IncomingOffer& o : *offers) {
        if (o.transfer_id == transfer_id) return std::move(o);
      }
      std::this_thread::yield();
    }
  }

  ReceiveRequest receive_request(DeviceContext& to, const std::string& transfer_id,
                                 DownloadSink& sink, const ReceiverResume* from = nullptr) {
    ReceiveRequest r;
    r.connect = relay_for(to, transfer_id);
    r.chunk_attempts = 1'000'000;
    r.sink = &sink;
    r.on_progress = [&to, &sink, transfer_id, from](std::uint64_t next, std::uint64_t bytes) {
      ReceiverResume record = from ? *from : ReceiverResume{};
      record.transfer_id = transfer_id;
      record.next_seq = next;
      record.bytes_done = bytes;
      record.temp_path = sink.temp_path()->string();
      ASSERT_TRUE(to.resumes->save_receiver(record));
    };
    return r;
  }

  AccountStandin svc_;
  std::shared_ptr<const ApiClient> client_;
  std::set<std::string> accounts_;
  std::atomic<bool> stop_senders_{false};
};

TEST_F(Transfers, FilesOfEverySizeReachOwnDevicesOneTargetAndAPerson) {
  auto ann1 = device("ann@example.org");
  auto ann2 = device("ann@example.org");
  auto ann3 = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  int n = 0;
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{kChunkSize},
                                   std::uint64_t{kChunkSize + 1}, std::uint64_t{40'000'000}}) {
    const fs::path file = src / ("file-" + std::to_string(size) + ".bin");
    write_pattern(file, size, static_cast<std::uint32_t>(size + 1));
    const struct {
      const char* label;
      std::string to_email;
      std::optional<std::string> target;
      DeviceContext* receiver;
      DeviceContext* sibling;  // offered too, or (with a target) not at all
    } cases[] = {
        {"own devices", "ANN@example.org", std::nullopt, ann2.get(), ann3.get()},
        {"one own device", "ann@example.org", ann3->device_id, ann3.get(), ann2.get()},
        {"a person", "ben@example.org", std::nullopt, ben.get(), nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(size) + " bytes");
      const std::string tid = "t" + std::to_string(++n);
      ann1->build(c.target);
      auto sent = send_async(*ann1, c.to_email, file, tid);
      IncomingOffer offer = await_offer(*c.receiver, tid);
      auto manifest = c.receiver->engine->peek(offer);
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ(manifest->size, size);
      DownloadSink sink(c.receiver->downloads());
      auto got = c.receiver->engine->accept_offer_resumable(
          offer, receive_request(*c.receiver, tid, sink));
      ASSERT_TRUE(got) << got.error();
      auto done = sent.get();
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(got->parent_path(), fs::canonical(c.receiver->downloads()));
      EXPECT_EQ(got->filename(), file.filename());
      EXPECT_EQ(sha256sum(*got), sha256sum(file));
      EXPECT_EQ(base::hex_encode(manifest->plaintext_hash), sha256sum(file));
      struct stat st {};
      ASSERT_EQ(::stat(got->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(files_in(c.receiver->downloads()), std::vector<fs::path>{file.filename()});
      fs::remove(*got);

      // The chunk hashes are BLAKE3 of the slices the send loop cut.
      if (c.sibling == nullptr) {
        const fs::path parts = src / ("parts-" + tid);
        fs::create_directories(parts);
        ASSERT_EQ(tolvarine_test::run_program({"split", "-b", std::to_string(kChunkSize), "-d",
                                               "-a", "3", file.string(), (parts / "c").string()})
                      .exit_code,
                  0);
        std::vector<std::string> theirs;
        for (const fs::path& part : files_in(parts)) {
          theirs.push_back(
              first_word(tolvarine_test::run_program({"b3sum", (parts / part).string()}).out));
        }
        if (theirs.empty())
          theirs.push_back(first_word(tolvarine_test::run_program({"b3sum", "/dev/null"}).out));
        std::vector<std::string> ours;
        for (const Hash32& h : *manifest->chunk_hashes) ours.push_back(base::hex_encode(h));
        EXPECT_EQ(ours, theirs);
      }
      // Answered on one own device, the offer is withdrawn from the others; a targeted send
      // never reached them.
      if (c.sibling != nullptr) {
        auto offers = c.sibling->engine->poll_incoming();
        ASSERT_TRUE(offers) << offers.error();
        const bool offered_to_sibling =
            std::any_of(offers->begin(), offers->end(),
                        [&](const IncomingOffer& o) { return o.transfer_id == tid; });
        const auto& controls = c.sibling->engine->controls();
        const bool revoked =
            std::any_of(controls.begin(), controls.end(), [&](const IncomingControl& k) {
              return k.transfer_id == tid && k.kind == IncomingControl::Kind::OfferRevoked;
            });
        EXPECT_EQ(offered_to_sibling, !c.target.has_value());
        EXPECT_EQ(revoked, !c.target.has_value());
      }
    }
  }
  EXPECT_EQ(ann1->counters.value(relstats::Counter::xfer_completed), 12u);
}

}  // namespace
}  // namespace tolvarine_core::filesend
