// Files sent between device contexts (their own keys, pins, folders and engines) through the
// stand-in service and its relay, received through the download sink, and the ways a transfer
// can go wrong or be interrupted.
#include <gtest/gtest.h>
#include <sys/socket.h>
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
#include "lan/socket.hpp"
#include "support/account_standin.hpp"
#include "support/memory_tofu.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using account::ApiClient;
using tolvarine_test::AccountStandin;
using tolvarine_test::TempDir;

// Real time, with the engine's pauses between fetches cut to a thousandth: the pauses are the
// engine's own, the test never waits on them.
class QuickClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return base::system_clock().now_ms(); }
  base::MonoTime monotonic() const override { return base::system_clock().monotonic(); }
  void sleep_until(base::MonoTime t) override {
    const auto now = monotonic();
    // A 2 s pause becomes about 2 ms here, and a 20 ms one about 20 µs. The call returns long
    // before `t`, so `monotonic()` read afterwards is still short of the deadline. A deadline
    // already passed costs no sleep.
    if (t > now) std::this_thread::sleep_for((t - now) / 1000);
  }
};

// It holds no state, so the engines of both sides can use it from their own threads at the same
// time.
QuickClock quick_clock;

// The engine keeps raw pointers to `tofu`, `key` and `counters` of this object, so a context must
// stay at one address while its engine lives; the tests hold it by unique_ptr. `engine` is
// declared after those three, so it is destroyed before them.
struct DeviceContext {
  std::string email;
  std::string device_id;
  std::string token;
  // Generated before anything else happens to the device, because the public half has to be known
  // when the device is linked to its account.
  DeviceKeypair key = DeviceKeypair::generate(base::system_random()).value();
  TempDir dir;
  tolvarine_test::MemoryTofu tofu;
  relstats::Counters counters;
  std::shared_ptr<const ApiClient> client;
  std::shared_ptr<Signaling> signaling;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<ResumeStore> resumes;

  // The folder is not created here. Tests rely on that to tell a receive that was refused before
  // its sink was prepared from one that got further.
  fs::path downloads() const { return dir.path() / "Downloads"; }
  // May be called again to change the target. That gives a new engine with an empty list of
  // controls, while the key, pins, counters and signaling object carry over. `client`, `token` and
  // `email` must be set before the first call.
  void build(std::optional<std::string> target = std::nullopt) {
    EngineConfig c;
    c.directory = std::make_shared<ApiDirectory>(client, token);
    // Made once and kept across rebuilds, so a new engine goes on with the same signaling object.
    // Tests also call it directly to answer or post offers without the engine.
    if (!signaling) signaling = std::make_shared<SharedSignaling>(ApiSignaling(*client, token));
    c.signaling = signaling;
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
  // The checksum tools print the digest, a space and then the file name, so the cut leaves the
  // digest. Text without a space comes back whole, because find then gives npos.
  return text.substr(0, text.find(' '));
}

std::string sha256sum(const fs::path& file) {
  return first_word(tolvarine_test::run_program({"sha256sum", file.string()}).out);
}

// The bytes depend only on the seed and the size, so a file can be written again with the same
// content. Size 0 skips the loop and still leaves an empty file, since opening the stream creates
// or truncates it.
void write_pattern(const fs::path& file, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The generator is built from shifts and xors and would stay at zero for ever if it started
  // there, so the lowest bit is forced on. Seeds 42 and 43 therefore give the same bytes.
  std::uint32_t x = seed | 1;
  for (std::uint64_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    // The whole 1 MiB block is filled, but only what is still missing is written. For 40,000,000
    // bytes that is 38 full blocks (39,845,888 bytes) and a last piece of 154,112.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Gives bare names, not paths, so results compare directly with expected file names.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  // directory_iterator throws on a folder that does not exist, and a receive refused early never
  // makes one. Missing and empty folders both come out as an empty list.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified. Sorting makes the equality checks stable and puts the numbered
  // pieces of a split file back in chunk order.
  std::sort(out.begin(), out.end());
  return out;
}

// gtest makes a new fixture for each test, so the service, its accounts and the stop flag start
// afresh each time, while the cases looped over inside one test share them.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sha256sum", "b3sum", "split"}) {
      // A skip raised in SetUp also keeps the test body from running, so no test meets the null
      // `client_` left behind by this early return.
      if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // One client serves all devices of a test; what tells them apart is the token passed with
    // their calls.
    client_ = std::make_shared<const ApiClient>(ApiClient::open(svc_.base_url()).value());
  }

  // A new device on `email`'s account (made on first use), with its own engine.
  std::unique_ptr<DeviceContext> device(const std::string& email) {
    // Calling `device` twice with the same address registers the account once and links two
    // devices to it, which is how tests get siblings.
    if (!accounts_.count(email)) {
      svc_.add_verified_account(email, "a password");
      accounts_.insert(email);
    }
    auto d = std::make_unique<DeviceContext>();
    d->email = email;
    d->client = client_;
    auto login = client_->login(email, "a password");
    // The ASSERT_ macros return without a value and so cannot be used in a function that returns a
    // device; that is why the checks here are EXPECT_.
    EXPECT_TRUE(login) << login.error();
    // Linking takes three steps, each using the result of the one before: the login gives an
    // account token, that token buys a link code, and the code is exchanged together with the
    // public key for a device id and a device token.
    auto code = client_->link_start(login->token.view());
    EXPECT_TRUE(code) << code.error();
    auto linked = client_->link_claim(*code, email, "linux", d->key.public_base64());
    EXPECT_TRUE(linked) << linked.error();
    d->device_id = linked->device_id;
    // From here on the device acts with its own token, not with the one from the login: the
    // directory, the signaling and the relay pipe are opened with it.
    d->token = std::string(linked->device_token.view());
    // Each store lies in its device's own temporary folder, so the two sides of one transfer keep
    // their records under the same transfer id without meeting.
    d->resumes = std::make_unique<ResumeStore>(
        ResumeStore::open(d->dir.path() / "resume", crypto::Key(std::array<std::uint8_t, 32>{9}),
                          base::system_random())
            .value());
    // Comes last because it copies the client, token and address into the engine's configuration;
    // later changes to those fields would not reach the engine.
    d->build();
    return d;
  }

  // The ladder as the desktop runs it, with the relay as its only rung so far.
  Connect relay_for(DeviceContext& d, const std::string& transfer_id) {
    // Nothing is opened until the engine calls this. Each call builds a new connector, so the same
    // function can be used more than once. The device is captured by reference and must outlive
    // the request; the transfer id is copied.
    return [this, &d, transfer_id]() -> Result<std::unique_ptr<Transport>> {
      std::vector<std::unique_ptr<Connector>> rungs;
      rungs.push_back(std::make_unique<RelayConnector>(svc_.base_url(), d.token, transfer_id));
      TVR_TRY(Established up, establish(std::move(rungs), d.counters));
      EXPECT_EQ(up.kind, RungKind::Relay);
      return std::move(up.transport);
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
    // Without a pipe of its own a test gets the relay; an empty std::function counts as false
    // here.
    r.connect = connect ? std::move(connect) : relay_for(from, transfer_id);
    // The polls are separated by a mere yield, so the default 150 attempts could run out before
    // the receiving side has answered. With a million, it is in practice the answer or the stop
    // flag that ends the wait.
    r.accept_attempts = 1'000'000;
    r.between_polls = [] { std::this_thread::yield(); };
    r.is_cancelled = [this] { return stop_senders_.load(); };
    // Runs on the sending thread. A failed ASSERT_ marks the test as failed and leaves this
    // lambda, but does not stop the transfer.
    r.persist = [&from](const SenderResume& record) {
      ASSERT_TRUE(from.resumes->save_sender(record));
    };
    // The request moves into the task, so its callbacks live as long as the send does; `from` is
    // only referenced and must outlive it. The future of std::async waits in its destructor, so a
    // test that ends early still waits for its sender.
    return std::async(std::launch::async,
                      [&from, r = std::move(r)] { return from.engine->send_file_resumable(r); });
  }

  // Polls until the offer for `transfer_id` arrives.
  IncomingOffer await_offer(DeviceContext& to, const std::string& transfer_id) {
    // There is no limit on the polls: a test whose offer never arrives hangs here. Offers with
    // another id in the same batch are dropped and, as `poll_incoming` gives new offers only, do
    // not come back, so wait for one offer at a time.
    for (;;) {
      auto offers = to.engine->poll_incoming();
      EXPECT_TRUE(offers) << offers.error();
      // A failed poll ends the wait with an empty offer; the failure is already recorded by the
      // check above.
      if (!offers) return IncomingOffer{};
      for (IncomingOffer& o : *offers) {
        if (o.transfer_id == transfer_id) return std::move(o);
      }
      std::this_thread::yield();
    }
  }

  // Progress goes to the receiver's resume store, as the desktop keeps it.
  ReceiveRequest receive_request(DeviceContext& to, const IncomingOffer& offer,
                                 DownloadSink& sink) {
    // These fields stay the same for the whole transfer. The progress callback copies them and
    // fills in only what moves: the next chunk, the byte count and the temporary path.
    ReceiverResume base;
    base.transfer_id = offer.transfer_id;
    base.sealed_manifest_b64 = offer.sealed_manifest.to_base64();
    base.from_email = offer.from_email;
    base.started_at_ms = quick_clock.now_ms();
    ReceiveRequest r;
    r.connect = relay_for(to, offer.transfer_id);
    // The receiver often asks for chunks that the sender has not put yet. It gives up when its
    // pauses add up to 999,999 times 2 s, which even at a thousandth is more than half an hour of
    // waiting.
    r.chunk_attempts = 1'000'000;
    r.sink = &sink;
    // `base` is copied because the request outlives this function, while the device and the sink
    // are references and must outlive the request. The engine calls this from its helper thread,
    // so the record is saved there too.
    r.on_progress = [&to, &sink, base](std::uint64_t next, std::uint64_t bytes) {
      ReceiverResume record = base;
      record.next_seq = next;
      record.bytes_done = bytes;
      // The path is read without a check: progress is reported only after a chunk was written, and
      // by then the sink has its temporary file.
      record.temp_path = sink.temp_path()->string();
      ASSERT_TRUE(to.resumes->save_receiver(record));
    };
    return r;
  }

  AccountStandin svc_;
  std::shared_ptr<const ApiClient> client_;
  std::set<std::string> accounts_;
  // Read from the sending threads, hence atomic. A test that sets it must wait for its sender
  // before clearing it again, or the sender could miss the change and go on polling.
  std::atomic<bool> stop_senders_{false};
};

// Four sizes times three kinds of recipient make twelve transfers. The sizes sit on the edges of
// the chunk count: an empty file and an exact chunk both give 1, one byte more gives 2, and 40 MB
// is a longer stream.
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
    // The capitals in the first address check that the engine knows its own account whatever the
    // case, and so sends to the sibling devices.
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
      // The target is part of the engine's configuration, so each case needs a new engine; passing
      // an empty target also clears the one from the case before.
      ann1->build(c.target);
      auto sent = send_async(*ann1, c.to_email, file, tid);
      IncomingOffer offer = await_offer(*c.receiver, tid);
      // Peeking answers nothing, so the sender is still waiting afterwards and the same offer can
      // be accepted below.
      auto manifest = c.receiver->engine->peek(offer);
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ(manifest->size, size);
      DownloadSink sink(c.receiver->downloads());
      auto got = c.receiver->engine->accept_offer_resumable(
          offer, receive_request(*c.receiver, offer, sink));
      ASSERT_TRUE(got) << got.error();
      auto done = sent.get();
      ASSERT_TRUE(done) << done.error();
      // The published path has its symbolic links resolved, so the expected folder must be
      // resolved as well. `canonical` needs an existing folder, which the receive has made by now.
      EXPECT_EQ(got->parent_path(), fs::canonical(c.receiver->downloads()));
      EXPECT_EQ(got->filename(), file.filename());
      EXPECT_EQ(sha256sum(*got), sha256sum(file));
      EXPECT_EQ(base::hex_encode(manifest->plaintext_hash), sha256sum(file));
      struct stat st {};
      ASSERT_EQ(::stat(got->c_str(), &st), 0);
      // A received file is readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // An exact match of the folder's content also shows that no temporary file was left beside
      // the published one.
      EXPECT_EQ(files_in(c.receiver->downloads()), std::vector<fs::path>{file.filename()});
      // Removed so that the folder is empty again when the same device receives the next size; the
      // check above expects exactly one file.
      fs::remove(*got);

      // The chunk hashes are BLAKE3 of the slices the send loop cut.
      if (c.sibling == nullptr) {
        const fs::path parts = src / ("parts-" + tid);
        fs::create_directories(parts);
        // Three digits of numeric suffix give c000, c001 and so on, whose sorted order is the
        // chunk order. The cut is made by an outside program, so a wrong slice in the engine
        // cannot hide in the expected values.
        ASSERT_EQ(tolvarine_test::run_program({"split", "-b", std::to_string(kChunkSize), "-d",
                                               "-a", "3", file.string(), (parts / "c").string()})
                      .exit_code,
                  0);
        std::vector<std::string> theirs;
        for (const fs::path& part : files_in(parts)) {
          theirs.push_back(
              first_word(tolvarine_test::run_program({"b3sum", (parts / part).string()}).out));
        }
        // `split` writes no piece at all for an empty file, while the engine counts one empty
        // chunk for it. The expected hash is then that of no bytes.
        if (theirs.empty())
          theirs.push_back(first_word(tolvarine_test::run_program({"b3sum", "/dev/null"}).out));
        std::vector<std::string> ours;
        for (const Hash32& h : *manifest->chunk_hashes) ours.push_back(base::hex_encode(h));
        EXPECT_EQ(ours, theirs);
      }
      // Answered on one own device, the offer is withdrawn from the others; a targeted send
      // never reached them.
      if (c.sibling != nullptr) {
        // The sibling has not polled since this send began, so one poll brings both the offer and
        // its withdrawal: the first in the result, the second in `controls()`. Matching on the
        // transfer id skips controls left from earlier cases.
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
        // With a target both are expected to be false: there was no offer to the sibling and so
        // nothing to withdraw.
        EXPECT_EQ(offered_to_sibling, !c.target.has_value());
        EXPECT_EQ(revoked, !c.target.has_value());
      }
    }
  }
  // Four sizes by three cases. The counters belong to the device context and not to the engine, so
  // they survive the rebuild before each case.
  EXPECT_EQ(ann1->counters.value(relstats::Counter::xfer_completed), 12u);
  EXPECT_EQ(ann1->counters.value(relstats::Counter::xfer_rung_relay), 12u);
}

// A real pipe with a hook before each put: it may break the pipe there, or swallow the chunk
// (reported as put, never sent).
class HookedPipe final : public Transport {
 public:
  using BeforePut = std::function<bool(std::uint64_t seq)>;  // true: swallow it
  using BeforeGet = std::function<void(std::uint64_t seq)>;
  // `before_put` is called without a check and must be given; `before_get` may be left out.
  HookedPipe(std::unique_ptr<Transport> inner, BeforePut before_put, BeforeGet before_get = {})
      : inner_(std::move(inner)),
        before_put_(std::move(before_put)),
        before_get_(std::move(before_get)) {}
  Result<void> put_chunk(std::uint64_t seq, bool last, std::span<const std::uint8_t> b) override {
    // An empty result means success, so the sender takes a swallowed chunk for delivered and goes
    // on to the next one.
    if (before_put_(seq)) return {};
    return inner_->put_chunk(seq, last, b);
  }
  Result<ChunkFetch> get_chunk(std::uint64_t seq) override {
    if (before_get_) before_get_(seq);
    return inner_->get_chunk(seq);
  }
  Result<void> finish() override { return inner_->finish(); }
  // Must come from the real pipe, because it is the chunks a pipe keeps that move the sender's
  // resume record on.
  bool keeps_chunks() const override { return inner_->keeps_chunks(); }

 private:
  std::unique_ptr<Transport> inner_;
  BeforePut before_put_;
  BeforeGet before_get_;
};

// Covers the uploads since the last `clear_recorded`, in the order the service recorded them.
// Repeated uploads of one chunk show up as repeated numbers.
std::vector<std::uint64_t> relay_put_seqs(const AccountStandin& svc) {
  std::vector<std::uint64_t> out;
  for (const auto& r : svc.recorded()) {
    if (r.target.ends_with("/relay_put")) out.push_back(std::stoull(r.headers.at("x-seq")));
  }
  return out;
}

// With no fetch recorded the result is UINT64_MAX, which matches no expected chunk number. A fetch
// names its chunk in the JSON body, whereas an upload names it in a header.
std::uint64_t lowest_relay_get(const AccountStandin& svc) {
  std::uint64_t low = UINT64_MAX;
  for (const auto& r : svc.recorded()) {
    if (r.target.ends_with("/relay_get")) {
      low = std::min<std::uint64_t>(low, base::Json::parse(r.body).at("seq").get<std::uint64_t>());
    }
  }
  return low;
}

// Ten chunks; the pipe breaks after chunk 3 of them. Both sides resume over the relay: the
// sender from what the relay holds, the receiver from what it verifies in its partial file,
// here with chunk 2 damaged and a torn write after it.
TEST_F(Transfers, AnInterruptedTransferResumesOnBothSidesAndCompletes) {
  const struct {
    const char* label;
    bool over_lan;
    std::uint64_t resumed_put;  // first chunk the resumed sender uploads
  } cases[] = {{"relay", false, 3}, {"LAN, then the relay", true, 0}};
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "film.bin";
  // Nine full chunks and one of 1000 bytes, numbered 0 to 9.
  write_pattern(file, 9 * kChunkSize + 1000, 42);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "resume" + std::to_string(++n);
    int fds[2] = {-1, -1};
    // A connected pair of local sockets plays the LAN connection without any network. It is made
    // for both cases, though only the LAN one sends through it.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto sender_end = std::make_shared<lan::TcpStream>(fds[0]);
    auto receiver_end = std::make_unique<lan::TcpStream>(fds[1]);
    std::atomic<bool> sender_gone{false};
    Connect sender_pipe = [&]() -> Result<std::unique_ptr<Transport>> {
      std::unique_ptr<Transport> inner;
      std::function<void()> breaks;
      if (c.over_lan) {
        // The stream is moved out of its holder, so this connection can be opened only once per
        // case.
        inner = std::make_unique<LanTransport>(
            std::make_unique<lan::TcpStream>(std::move(*sender_end)));
        // Shutting down, unlike closing, leaves the descriptor with the stream that owns it. Later
        // writes fail, and the other end reads what was already sent and then meets the end of the
        // stream.
        breaks = [&] { ::shutdown(fds[0], SHUT_RDWR); };
      } else {
        TVR_TRY(inner, RelayConnector(svc_.base_url(), ann->token, tid).connect());
        breaks = [&] { svc_.force("/relay_put", 503, R"({"error":"maintenance"})"); };
      }
      // The pipe goes away after chunks 0 to 2.
      return std::make_unique<HookedPipe>(std::move(inner), [breaks](std::uint64_t seq) {
        if (seq == 3) breaks();
        // The put still goes ahead, so the error the engine sees is the broken pipe's own and not
        // one made up by the hook.
        return false;
      });
    };
    auto sent = send_async(*ann, "ben@example.org", file, tid, sender_pipe);
    const IncomingOffer offer = await_offer(*ben, tid);
    DownloadSink sink(ben->downloads());
    ReceiveRequest r = receive_request(*ben, offer, sink);
    std::atomic<std::uint64_t> written{0};
    // The old callback is copied into `save` before it is replaced. It runs first, so once
    // `written` shows 3 the record with that number is already stored.
    r.on_progress = [&, save = r.on_progress](std::uint64_t next, std::uint64_t bytes) {
      save(next, bytes);
      written = next;
    };
    // Over the relay the receiver would wait for chunk 3 for ever: it gives up once the
    // sender has.
    r.is_cancelled = [&] { return sender_gone.load() && written >= 3; };
    if (c.over_lan) {
      r.connect = [&]() -> Result<std::unique_ptr<Transport>> {
        return std::make_unique<LanTransport>(std::move(receiver_end));
      };
    }
    // The test thread is about to block in the receive, so another thread has to notice the end of
    // the send. `wait` leaves the result in the future for the `get` after the join.
    std::thread watcher([&] {
      sent.wait();
      sender_gone = true;
    });
    auto first = ben->engine->accept_offer_resumable(offer, r);
    watcher.join();
    ASSERT_FALSE(first);
    ASSERT_FALSE(sent.get());
    EXPECT_TRUE(files_in(ben->downloads()).size() == 1 &&
                files_in(ben->downloads())[0].string().ends_with(".part"));

    auto sender_record = ann->resumes->load_sender(tid);
    ASSERT_TRUE(sender_record && *sender_record) << sender_record.error();
    // The relay keeps its chunks, so the sender's record stands at 3. Chunks that went over the
    // LAN are not on the relay, so that record stays at 0 and everything is uploaded.
    EXPECT_EQ((*sender_record)->next_seq, c.resumed_put);
    auto receiver_record = ben->resumes->load_receiver(tid);
    ASSERT_TRUE(receiver_record && *receiver_record) << receiver_record.error();
    // The receiver's record is 3 in both cases, because it counts what was written to the partial
    // file, whichever pipe brought it.
    EXPECT_EQ((*receiver_record)->next_seq, 3u);
    const fs::path temp = (*receiver_record)->temp_path;
    ASSERT_EQ(fs::file_size(temp), 3 * kChunkSize);
    {
      // Opened for reading and writing so the file is not truncated. One byte changes inside chunk
      // 2, and 1000 stray bytes follow the three whole chunks. The record still says 3, so only
      // checking the file itself can show that chunk 2 must come again.
      std::fstream damage(temp, std::ios::in | std::ios::out | std::ios::binary);
      damage.seekp(static_cast<std::streamoff>(2 * kChunkSize + 5));
      damage.put('\x7f');
      damage.seekp(0, std::ios::end);
      damage << std::string(1000, 'x');
    }

    // A file changed since the offer is not sent on.
    const std::string original = tolvarine_test::read_file(file);
    // Seven bytes replace seven, so the length stays the same and only a hash can show the change.
    // It lies in chunk 0, which the relay case would not send again, so the refusal shows that
    // chunks already delivered are checked too.
    tolvarine_test::write_file(file, "changed" + original.substr(7));
    // From here the recorded requests belong to the resumed transfers alone, which the checks on
    // uploads and fetches below depend on.
    svc_.clear_recorded();
    const RelayContext relay{svc_.base_url(), base::SecretBytes(ann->token), tid};
    const auto no_progress = [](std::uint64_t) {};
    auto refused = ann->engine->resume_send(
        **sender_record, relay, no_progress, [] { return false; }, no_progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Case::HashMismatch);
    EXPECT_TRUE(relay_put_seqs(svc_).empty());
    tolvarine_test::write_file(file, original);

    std::vector<std::uint64_t> checkpoints;
    // Runs beside the receive, which needs chunks that this send is still uploading. `checkpoints`
    // is filled on this thread and read only after `get` has returned.
    auto resumed_send = std::async(std::launch::async, [&] {
      return ann->engine->resume_send(
          **sender_record, relay, no_progress, [] { return false; },
          [&](std::uint64_t next) { checkpoints.push_back(next); });
    });
    DownloadSink again(ben->downloads());
    // Must be set before the receive starts: the engine compares the sink's file with the one in
    // the record.
    again.resume_into(temp);
    auto got = ben->engine->resume_receive(**receiver_record, receive_request(*ben, offer, again));
    ASSERT_TRUE(got) << got.error();
    auto finished = resumed_send.get();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(sha256sum(*got), sha256sum(file));
    EXPECT_EQ(files_in(ben->downloads()), std::vector<fs::path>{file.filename()});
    const std::vector<std::uint64_t> puts = relay_put_seqs(svc_);
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.front(), c.resumed_put);
    // The last chunk has number 9, while the checkpoint counts delivered chunks and so ends at 10.
    EXPECT_EQ(puts.back(), 9u);
    EXPECT_EQ(checkpoints.back(), 10u);
    EXPECT_EQ(lowest_relay_get(svc_), 2u);  // chunk 2 failed its hash and came again
    // The next case publishes the same name in the same folder and expects to find it alone there.
    fs::remove(*got);
  }
}

// The process ended after the last chunk was written and before the file was published: the
// partial file holds everything, so nothing is fetched and nothing is padded.
TEST_F(Transfers, APartialFileHoldingEveryChunkCompletesWithoutFetching) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "notes.txt";
  write_pattern(file, 2 * kChunkSize + 17, 7);
  const std::string tid = "whole";
  auto sent = send_async(*ann, "ben@example.org", file, tid);
  const IncomingOffer offer = await_offer(*ben, tid);
  DownloadSink sink(ben->downloads());
  ReceiveRequest r = receive_request(*ben, offer, sink);
  // Stop right after the last chunk: the sink is never asked to publish.
  struct StopBeforePublish final : ReceiveSink {
    // Passes the manifest and the chunks on to the real sink and fails only at the end. `discard`
    // is not overridden and so does nothing, which means the engine cannot remove the partial file
    // through this wrapper.
    DownloadSink& real;
    explicit StopBeforePublish(DownloadSink& s) : real(s) {}
    Result<void> on_manifest(const Manifest& m) override { return real.on_manifest(m); }
    Result<void> on_chunk(std::span<const std::uint8_t> p) override { return real.on_chunk(p); }
    Result<fs::path> on_complete() override { return fail(Error::message("power cut")); }
  } stopping(sink);
  // The progress callback still reads the temporary path from `sink`, which works because the
  // wrapper hands it the manifest.
  r.sink = &stopping;
  ASSERT_FALSE(ben->engine->accept_offer_resumable(offer, r));
  // The send succeeds although the receive failed: the sender is finished once the relay has its
  // chunks.
  ASSERT_TRUE(sent.get());
  auto record = ben->resumes->load_receiver(tid);
  ASSERT_TRUE(record && *record);
  // Two full chunks and one of 17 bytes: the record already points past the last one.
  EXPECT_EQ((*record)->next_seq, 3u);

  DownloadSink again(ben->downloads());
  again.resume_into((*record)->temp_path);
  ReceiveRequest resumed = receive_request(*ben, offer, again);
  // Replaces the relay connection, so an attempt to open a pipe fails the test even if the receive
  // could recover from it.
  resumed.connect = []() -> Result<std::unique_ptr<Transport>> {
    ADD_FAILURE() << "nothing should be fetched";
    return fail(Case::Transport, "not here");
  };
  auto got = ben->engine->resume_receive(**record, resumed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::file_size(*got), fs::file_size(file));
  EXPECT_EQ(sha256sum(*got), sha256sum(file));
}

TEST_F(Transfers, WaitingForTheAnswerEndsAsTheRecipientOrTheUserSays) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "a.txt";
  tolvarine_test::write_file(file, "hello");
  std::atomic<bool> cancel{false};
  const struct {
    const char* label;
    std::uint32_t attempts;
    std::function<void(const std::string& tid)> answer;  // once the offer is there
    Case expected;
  } cases[] = {
      {"declined", 1'000'000,
       [&](const std::string& tid) { ASSERT_TRUE(ben->signaling->offer_respond(tid, false)); },
       Case::OfferDeclined},
      {"cancelled by the recipient", 1'000'000,
       [&](const std::string& tid) { ASSERT_TRUE(ben->client->transfer_cancel(ben->token, tid)); },
       Case::CancelledByPeer},
      {"cancelled here", 1'000'000, [&](const std::string&) { cancel = true; }, Case::Cancelled},
      {"150 polls and no answer", 150, nullptr, Case::SignalingTimeout},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "wait" + std::to_string(++n);
    // The third case sets the flag, so it is cleared before each send.
    cancel = false;
    // Counted on the sending thread and read only after `get`, so a plain int will do.
    int pauses = 0;
    SendRequest s;
    s.to_email = "ben@example.org";
    s.path = file;
    s.transfer_id = tid;
    s.connect = relay_for(*ann, tid);
    s.accept_attempts = c.attempts;
    s.between_polls = [&] { ++pauses; };
    s.is_cancelled = [&] { return cancel.load(); };
    bool persisted = false;
    s.persist = [&](const SenderResume&) { persisted = true; };
    auto sent = std::async(std::launch::async, [&] { return ann->engine->send_file_resumable(s); });
    // In the last case nobody answers, and the send runs until its polls are used up.
    if (c.answer) c.answer(await_offer(*ben, tid).transfer_id);
    auto result = sent.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.expected) << result.error();
    // A resume record is first written after the recipient accepts, so none of these endings
    // leaves something to continue.
    EXPECT_FALSE(persisted);
    if (!c.answer) {
      // The pause falls between polls and not after the last one: 150 polls have 149 gaps.
      EXPECT_EQ(pauses, 149);
    }
  }
  // A refusal, either kind of cancellation and a timeout each count as one failed transfer.
  EXPECT_EQ(ann->counters.value(relstats::Counter::xfer_failed), 4u);
}

TEST_F(Transfers, AKeyThatChangedSinceItWasPinnedBlocksBothWays) {
  auto ann1 = device("ann@example.org");
  auto ann2 = device("ann@example.org");
  auto ann3 = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "a.txt";
  tolvarine_test::write_file(file, "hello");
  // A well-formed key that belongs to none of the devices, so the pin differs from what the
  // directory lists without being malformed.
  const std::string other_key = DeviceKeypair::generate(base::system_random())->public_base64();

  // Sending: one of two own devices is pinned to another key; the send stops before any offer
  // and the other device is not pinned either.
  ASSERT_TRUE(ann1->tofu.pin(ann3->device_id, other_key));
  SendRequest s;
  s.to_email = "ann@example.org";
  s.path = file;
  s.transfer_id = "k1";
  s.connect = relay_for(*ann1, "k1");
  // Can run on the test thread because it ends before there is an offer to wait for.
  auto blocked = ann1->engine->send_file_resumable(s);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), Case::PeerKeyChanged);
  // The untouched map shows that all recipients are checked before the first new pin is written;
  // otherwise the second device would appear here.
  EXPECT_EQ(ann1->tofu.pins(), (std::map<std::string, std::string>{{ann3->device_id, other_key}}));
  auto nothing = ann2->engine->poll_incoming();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // Receiving: the sender's device is pinned to another key; the offer is neither answered
  // nor written anywhere, and the pin stays.
  ASSERT_TRUE(ben->tofu.pin(ann1->device_id, other_key));
  std::atomic<bool> stop{false};
  // The copy keeps only the file path unchanged. The connection has to be replaced along with the
  // id, since it is bound to one transfer.
  SendRequest to_ben = s;
  to_ben.to_email = "ben@example.org";
  to_ben.transfer_id = "k2";
  to_ben.connect = relay_for(*ann1, "k2");
  to_ben.accept_attempts = 1'000'000;
  to_ben.between_polls = [] { std::this_thread::yield(); };
  to_ben.is_cancelled = [&] { return stop.load(); };
  auto sent =
      std::async(std::launch::async, [&] { return ann1->engine->send_file_resumable(to_ben); });
  const IncomingOffer offer = await_offer(*ben, "k2");
  DownloadSink sink(ben->downloads());
  auto refused = ben->engine->accept_offer_resumable(offer, receive_request(*ben, offer, sink));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Case::PeerKeyChanged);
  EXPECT_TRUE(files_in(ben->downloads()).empty());
  EXPECT_EQ(ben->tofu.pins(), (std::map<std::string, std::string>{{ann1->device_id, other_key}}));
  // The refused receive sent no answer, so the sender would go on polling; the flag ends it. Its
  // error being `Cancelled` and not `OfferDeclined` is the proof that nothing was answered.
  stop = true;
  auto cancelled = sent.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), Case::Cancelled);  // never answered
}

TEST_F(Transfers, SeventeenRecipientDevicesAreTooManyForOneOffer) {
  auto ann = device("ann@example.org");
  std::vector<std::unique_ptr<DeviceContext>> bens;
  // One more than `kMaxOfferDevices`, which is 16.
  for (int i = 0; i < 17; ++i) bens.push_back(device("ben@example.org"));
  TempDir src;
  tolvarine_test::write_file(src / "a.txt", "hello");
  SendRequest s;
  s.to_email = "ben@example.org";
  s.path = src / "a.txt";
  s.transfer_id = "many";
  s.connect = relay_for(*ann, "many");
  auto refused = ann->engine->send_file_resumable(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(),
            "recipient has too many linked devices (17) to send to in one offer");
  // The limit is checked before the offer is posted, so the recipient's device finds nothing.
  EXPECT_TRUE(bens[0]->engine->poll_incoming()->empty());
}

// Offers whose manifest cannot describe the file are refused before anything is prepared or
// answered.
TEST_F(Transfers, AManifestThatDoesNotFitItsSizeIsRefusedBeforeAnything) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  Manifest base;
  base.filename = "x.bin";
  base.mime = "application/octet-stream";
  // In the first case size and hash count agree, so only the upper limit can refuse it. In the
  // other two the size needs two chunks, and one or three hashes are given.
  const struct {
    const char* label;
    std::uint64_t size;
    std::size_t hashes;
    const char* detail;
  } cases[] = {
      {"65,537 hashes", 65'537ull * kChunkSize, 65'537,
       "manifest chunk_hashes exceeds the maximum chunk count"},
      {"one hash short", kChunkSize + 1, 1,
       "manifest chunk_hashes count does not match the declared size"},
      {"one hash over", kChunkSize + 1, 3,
       "manifest chunk_hashes count does not match the declared size"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "bad" + std::to_string(++n);
    Manifest m = base;
    m.size = c.size;
    // The hashes keep their zero value: the count alone gets the manifest refused, before any
    // chunk is compared with them.
    m.chunk_hashes = std::vector<Hash32>(c.hashes);
    // Sealed and posted by hand, because the engine's own send would build a manifest that fits.
    // The keys are the real ones of both devices, so the offer opens and the sender is recognised,
    // which leaves the manifest as the reason for the refusal.
    auto sealed = seal_to(ben->key.public_bytes(), ann->key, m, base::system_random());
    ASSERT_TRUE(sealed);
    const std::vector<account::SealedFor> to = {{ben->device_id, sealed->first.to_base64()}};
    ASSERT_TRUE(ann->signaling->offer_send_multi("ben@example.org", to, to[0].sealed_manifest,
                                                 c.size, tid));
    const IncomingOffer offer = await_offer(*ben, tid);
    DownloadSink sink(ben->downloads());
    auto refused = ben->engine->accept_offer_resumable(offer, receive_request(*ben, offer, sink));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_message(), std::string("malformed sealed blob: ") + c.detail);
    // The folder does not even exist, so the sink was never asked to prepare a file.
    EXPECT_FALSE(fs::exists(ben->downloads()));
    auto answer = ann->signaling->drain_offer_response(tid);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
  }
}

TEST_F(Transfers, ChunksThatCannotBeTrustedStopTheReceiveAndKeepItsRecord) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "five.bin";
  write_pattern(file, 4 * kChunkSize + 9, 5);
  // `kept` is the number of chunks verified before the trouble: chunk 0 when chunk 1 is spoilt,
  // and chunks 0 to 2 when only those are stored. The file has five chunks, the last of nine
  // bytes.
  const struct {
    const char* label;
    bool tamper;  // else the transfer is cut short
    Case expected;
    std::uint64_t kept;
  } cases[] = {{"a tampered chunk", true, Case::ChunkAuth, 1},
               {"no final chunk", false, Case::TransferTruncated, 3}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "bad-chunks" + std::to_string(++n);
    Connect pipe = relay_for(*ann, tid);
    if (!c.tamper) {
      // The old connection is captured by value before `pipe` is assigned; a reference would make
      // the function call itself.
      pipe = [pipe]() -> Result<std::unique_ptr<Transport>> {
        TVR_TRY(auto inner, pipe());
        // Every chunk is taken, only the first three are stored.
        return std::make_unique<HookedPipe>(std::move(inner),
                                            [](std::uint64_t seq) { return seq >= 3; });
      };
    }
    auto sent = send_async(*ann, "ben@example.org", file, tid, pipe);
    const IncomingOffer offer = await_offer(*ben, tid);
    DownloadSink sink(ben->downloads());
    ReceiveRequest r = receive_request(*ben, offer, sink);
    std::atomic<bool> spoilt{false};
    if (c.tamper) {
      // Chunk 1 is spoilt on the relay once all of it is there and before it is fetched,
      // however far the receive reads ahead of its writes.
      r.connect = [&, inner = r.connect]() -> Result<std::unique_ptr<Transport>> {
        TVR_TRY(auto relay, inner());
        return std::make_unique<HookedPipe>(
            std::move(relay), [](std::uint64_t) { return false; },
            [&](std::uint64_t seq) {
              // The exchange lets only the first fetch of chunk 1 through. A second one would call
              // `get` on a future whose result is already taken, which throws.
              if (seq == 1 && !spoilt.exchange(true)) {
                EXPECT_TRUE(sent.get());
                svc_.flip_chunk_byte(tid, 1, 100);
              }
            });
      };
    }
    // Both cases use the same device and its counters, so only the difference belongs to this
    // case.
    const std::uint64_t failures = ben->counters.value(relstats::Counter::xfer_chunk_verify_fail);
    auto got = ben->engine->accept_offer_resumable(offer, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.expected) << got.error();
    // In the tampered case the hook has already taken the send's result.
    if (!c.tamper) {
      EXPECT_TRUE(sent.get());
    }
    EXPECT_EQ(ben->counters.value(relstats::Counter::xfer_chunk_verify_fail) - failures,
              c.tamper ? 1u : 0u);
    // Only the partial file, with what was verified, and its record.
    auto record = ben->resumes->load_receiver(tid);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->next_seq, c.kept);
    // A whole number of chunks: nothing of the spoilt or missing chunk reached the file.
    EXPECT_EQ(fs::file_size((*record)->temp_path), c.kept * kChunkSize);
    EXPECT_EQ(files_in(ben->downloads()),
              std::vector<fs::path>{fs::path((*record)->temp_path).filename()});
    // Removes the partial file, so the next case finds only its own in the folder.
    sink.discard();
  }
}

// Until its first chunk is written the caller keeps no record of a receive, so a receive that
// fails before then must not leave its partial file behind.
TEST_F(Transfers, AReceiveThatFailsBeforeItsFirstChunkLeavesNothingBehind) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "a.txt";
  tolvarine_test::write_file(file, "hello");
  // `spoil` changes the request or the service after the offer has arrived and before it is
  // accepted, so the offer itself is sound in each case.
  const struct {
    const char* label;
    std::function<void(ReceiveRequest&)> spoil;
    std::string message;
  } cases[] = {
      {"the answer is not delivered",
       [&](ReceiveRequest&) { svc_.force("/offer_respond", 503, R"({"error":"maintenance"})"); },
       "maintenance"},
      {"no pipe opens",
       [](ReceiveRequest& r) {
         r.connect = []() -> Result<std::unique_ptr<Transport>> {
           return fail(Case::Transport, "no route to the relay");
         };
       },
       "no route to the relay"},
      {"cancelled before the first chunk",
       [](ReceiveRequest& r) { r.is_cancelled = [] { return true; }; }, "transfer canceled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "early" + std::to_string(++n);
    auto sent = send_async(*ann, "ben@example.org", file, tid);
    const IncomingOffer offer = await_offer(*ben, tid);
    DownloadSink sink(ben->downloads());
    ReceiveRequest r = receive_request(*ben, offer, sink);
    c.spoil(r);
    auto got = ben->engine->accept_offer_resumable(offer, r);
    ASSERT_FALSE(got);
    // Searches for the text as a part of the message, since the error may say more around it.
    EXPECT_NE(got.error().user_message().find(c.message), std::string::npos) << got.error();
    EXPECT_EQ(files_in(ben->downloads()), std::vector<fs::path>{});
    auto record = ben->resumes->load_receiver(tid);
    // Loading succeeds and finds no record, which is different from a load that fails.
    ASSERT_TRUE(record);
    EXPECT_FALSE(*record);
    // Where the answer never arrived the sender is still polling and needs the flag; elsewhere it
    // may have finished by itself. Its result is therefore not checked, and the flag is cleared
    // only after the wait.
    stop_senders_ = true;
    sent.wait();
    stop_senders_ = false;
  }
}

// A receive cut off after two of five chunks, resumed through sinks that do not continue the
// record's partial file: they would publish the tail alone, or the tail after other bytes.
TEST_F(Transfers, AResumeGoesOnOnlyInTheRecordsOwnPartialFile) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "film.bin";
  write_pattern(file, 4 * kChunkSize + 11, 3);
  const std::string tid = "own-part";
  auto sent = send_async(*ann, "ben@example.org", file, tid);
  const IncomingOffer offer = await_offer(*ben, tid);
  DownloadSink sink(ben->downloads());
  ReceiveRequest r = receive_request(*ben, offer, sink);
  std::atomic<std::uint64_t> written{0};
  r.on_progress = [&, save = r.on_progress](std::uint64_t next, std::uint64_t bytes) {
    save(next, bytes);
    written = next;
  };
  // Asked from the fetching thread as well as the writing one, hence the atomic. It turns true
  // once chunk 1 is written and recorded.
  r.is_cancelled = [&] { return written >= 2; };
  ASSERT_FALSE(ben->engine->accept_offer_resumable(offer, r));
  ASSERT_TRUE(sent.get());
  auto record = ben->resumes->load_receiver(tid);
  ASSERT_TRUE(record && *record);
  const fs::path temp = (*record)->temp_path;
  // Chunks may have been fetched ahead when the receive stopped, but none of them was written
  // after the cancellation.
  ASSERT_EQ(fs::file_size(temp), 2 * kChunkSize);
  // It has the name of a partial download, lies in the same folder and is private to its owner, so
  // what sets it apart is that the record does not point to it.
  const fs::path other = fs::canonical(ben->downloads()) / ".tolvarine-9-9.part";
  tolvarine_test::write_file(other, std::string(100, 'o'));
  fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);

  const struct {
    const char* label;
    std::function<void(DownloadSink&)> point;
  } cases[] = {
      {"a sink that makes a new file", [](DownloadSink&) {}},
      {"a sink continuing another partial download",
       [&](DownloadSink& s) { s.resume_into(other); }},
  };
  // Holds both partial files. The same list after each refusal shows that the sink created,
  // renamed and removed nothing.
  const std::vector<fs::path> before = files_in(ben->downloads());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DownloadSink elsewhere(ben->downloads());
    c.point(elsewhere);
    auto refused = ben->engine->resume_receive(**record, receive_request(*ben, offer, elsewhere));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Case::Api) << refused.error();
    EXPECT_EQ(files_in(ben->downloads()), before);
    EXPECT_EQ(fs::file_size(temp), 2 * kChunkSize);
    EXPECT_EQ(fs::file_size(other), 100u);
  }

  // The record still works after the two refusals, which shows that they left it and its file
  // usable.
  DownloadSink again(ben->downloads());
  again.resume_into(temp);
  auto got = ben->engine->resume_receive(**record, receive_request(*ben, offer, again));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(sha256sum(*got), sha256sum(file));
}

// The file is read twice, for its manifest and to send it: bytes edited in between must not be
// sealed under the chunk numbers (and so the nonces) of the bytes the manifest promised.
TEST_F(Transfers, AFileEditedWhileItIsSentStopsBeforeTheChangedChunk) {
  auto ann = device("ann@example.org");
  auto ben = device("ben@example.org");
  TempDir src;
  const fs::path file = src / "draft.bin";
  // Changes one byte in place, at offset 10 of chunk 1. The length and chunk 0 stay as the
  // manifest has them, so chunk 0 can still be sent.
  const auto edit_chunk_1 = [&] {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kChunkSize + 10));
    f.put('\x01');
  };
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed send" : "fresh send");
    // Written anew in each round, which undoes the edit made in the round before.
    write_pattern(file, 3 * kChunkSize + 5, 11);
    const std::string tid = resumed ? "edit-resumed" : "edit-fresh";
    std::optional<SenderResume> kept;
    bool edited = false;
    SendRequest s;
    s.to_email = "ben@example.org";
    s.path = file;
    s.transfer_id = tid;
    s.accept_attempts = 1'000'000;
    s.between_polls = [] { std::this_thread::yield(); };
    s.connect = relay_for(*ann, tid);
    // Fresh: edited once accepted, before the first read for sending. Resumed: the first
    // attempt finds no pipe, and the edit comes after the resumed send has checked the file.
    s.persist = [&](const SenderResume& record) {
      // Only the first record is kept, the one from before any chunk was sent, so the resumed send
      // starts at chunk 0.
      if (!kept) kept = record;
      if (!resumed && !edited) {
        edit_chunk_1();
        edited = true;
      }
    };
    if (resumed) {
      s.connect = []() -> Result<std::unique_ptr<Transport>> {
        return fail(Case::Transport, "no pipe");
      };
    }
    svc_.clear_recorded();
    auto sending =
        std::async(std::launch::async, [&] { return ann->engine->send_file_resumable(s); });
    const IncomingOffer offer = await_offer(*ben, tid);
    // Accepted through the signaling alone: no receive runs, and the relay simply stores what is
    // sent.
    ASSERT_TRUE(ben->signaling->offer_respond(tid, true));
    auto result = sending.get();
    if (resumed) {
      ASSERT_FALSE(result);
      ASSERT_TRUE(kept);
      result = ann->engine->resume_send(
          *kept, RelayContext{svc_.base_url(), base::SecretBytes(ann->token), tid},
          [](std::uint64_t) {},
          [&] {
            // The cancellation check serves as a hook into the running send: it changes the file
            // the first time it is asked and never cancels.
            if (!edited) {
              edit_chunk_1();
              edited = true;
            }
            return false;
          },
          [](std::uint64_t) {});
    }
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().user_message().find("changed while it was being sent"),
              std::string::npos)
        << result.error();
    // Chunk 0 went out and chunk 1 did not. Chunks 2 and 3 are unchanged but were not sent either,
    // because the first mismatch ends the stream.
    EXPECT_EQ(relay_put_seqs(svc_), std::vector<std::uint64_t>{0});
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
