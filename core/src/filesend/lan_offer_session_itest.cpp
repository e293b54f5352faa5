// LAN file offers between a real sender and receiver over protected loopback connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "filesend/lan_offer_session.hpp"
#include "lan/socket.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

using namespace std::chrono_literals;
using error::Case;
using lan::FrameChannel;
using lan::SocketAddr;
using lan::TcpListener;
using lan::TcpStream;

constexpr std::uint64_t kMiB = 1'048'576;

crypto::Key key_of(std::uint8_t byte) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(byte);
  return crypto::Key(bytes);
}

// One protected loopback connection, both ends in this process.
struct Connection {
  TcpStream sender_stream;
  TcpStream receiver_stream;
  std::unique_ptr<FrameChannel> sender;
  std::unique_ptr<FrameChannel> receiver;
};

Connection connect_pair() {
  auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener) << listener.error();
  auto at = listener->local_addr();
  auto dialed = TcpStream::connect(*at, 1500ms);
  EXPECT_TRUE(dialed) << dialed.error();
  auto accepted = listener->accept_within(5s);
  EXPECT_TRUE(accepted && *accepted);
  Connection c{std::move(*dialed), std::move(**accepted), nullptr, nullptr};
  // A stuck peer fails the test instead of hanging it.
  for (TcpStream* s : {&c.sender_stream, &c.receiver_stream}) {
    EXPECT_TRUE(s->set_read_timeout(30s));
    EXPECT_TRUE(s->set_write_timeout(30s));
  }
  c.sender = std::make_unique<FrameChannel>(c.sender_stream);
  c.receiver = std::make_unique<FrameChannel>(c.receiver_stream);
  c.sender->protect(lan::SessionKeys{key_of(7), key_of(8)});
  c.receiver->protect(lan::SessionKeys{key_of(8), key_of(7)});
  return c;
}

std::vector<std::uint8_t> pattern(std::uint64_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 0x9e3779b9;
  for (auto& b : bytes) {
    x = x * 1'664'525 + 1'013'904'223;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

base::Fd file_with(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

class PlainCollector final : public PlaintextWriter {
 public:
  std::vector<std::uint8_t> bytes;
  Result<void> write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  Result<void> flush() override { return {}; }
};

std::vector<std::uint8_t> plaintext_of(const LanFileOffer& offer) {
  PlainCollector out;
  EXPECT_TRUE(offer.write_plaintext_to(out));
  return out.bytes;
}

std::size_t files_in(const std::filesystem::path& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

struct Received {
  SpooledReceive result;
  std::vector<std::uint64_t> progress;
  int starts = 0;
};

// The real receiver on its own thread; the sender runs on the test's.
class Receiver {
 public:
  // `in_memory`: the receiver of a device without a spool directory.
  Receiver(FrameChannel& channel, const crypto::Key& key, std::uint32_t proto,
           const std::filesystem::path& spool, SharedResumeTable& table, const base::Clock& clock,
           bool in_memory = false)
      : throttle_(clock), thread_([&, proto, in_memory] {
          if (in_memory) {
            auto offer = recv_offer_at_proto(channel, key, proto);
            got_.result.outcome =
                offer ? SpooledReceive::Outcome::Received : SpooledReceive::Outcome::Failed;
            if (offer) {
              got_.result.offer = std::move(*offer);
            } else {
              got_.result.error = offer.error();
            }
            return;
          }
          ReceiveHooks hooks;
          hooks.on_start = [&](const LanOfferMeta&) { ++got_.starts; };
          hooks.on_progress = [&](const std::string&, std::uint64_t done, std::uint64_t) {
            got_.progress.push_back(done);
          };
          hooks.throttle = &throttle_;
          got_.result = recv_offer_spooled_resumable(channel, key, proto, spool, table, hooks);
        }) {}
  ~Receiver() {
    if (thread_.joinable()) thread_.join();
  }
  Received& wait() {
    thread_.join();
    return got_;
  }

 private:
  ProgressThrottle throttle_;
  Received got_;
  std::thread thread_;
};

class LanOfferSessionTest : public ::testing::Test {
 protected:
  tolvarine_test::TempDir dir;
  tolvarine_test::FakeClock clock;
  SharedResumeTable table{clock};
  crypto::Key mesh = key_of(3);
  std::filesystem::path spool = dir / "spool";
};

// 30 chunks sent whole, and the same file cut after chunk 3 and resumed: the retry is told
// {"have":3}, sends chunks 3 to 29 only, and the receiver's spool holds the whole file.
TEST_F(LanOfferSessionTest, ResumableSendArrivesWholeAndResumesAfterACut) {
  const auto content = pattern(30 * kMiB);
  base::Fd file = file_with(dir / "big.bin", content);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut after chunk 3" : "uncut");
    auto session =
        LanSendSession::create("big.bin", "application/octet-stream", "desk", content.size());
    ASSERT_TRUE(session) << session.error();
    if (cut) {
      Connection c = connect_pair();
      Receiver receiver(*c.receiver, mesh, 12, spool, table, clock);
      const auto sent = send_session_with_progress(*c.sender, mesh, 12, *session, file.get(),
                                                   [&](std::uint64_t done, std::uint64_t) {
                                                     if (done == 3 * kMiB)
                                                       c.sender_stream.shutdown();
                                                   });
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code(), Case::Io) << sent.error();
      EXPECT_EQ(session->sent(), 3u);
      Received& got = receiver.wait();
      ASSERT_EQ(got.result.outcome, SpooledReceive::Outcome::Interrupted) << *got.result.error;
      ASSERT_TRUE(got.result.partial);
      EXPECT_EQ(got.result.partial->held, 3u);
      lock_resume_table(table)->put_partial(std::move(*got.result.partial));
    }

    Connection c = connect_pair();
    Receiver receiver(*c.receiver, mesh, 12, spool, table, clock);
    std::vector<std::uint64_t> reports;
    const auto sent = send_session_with_progress(*c.sender, mesh, 12, *session, file.get(),
                                                 [&](std::uint64_t done, std::uint64_t total) {
                                                   EXPECT_EQ(total, content.size());
                                                   reports.push_back(done);
                                                 });
    ASSERT_TRUE(sent) << sent.error();
    Received& got = receiver.wait();
    ASSERT_EQ(got.result.outcome, SpooledReceive::Outcome::Received) << *got.result.error;
    const std::uint64_t from = cut ? 3 : 0;
    // The first report is where the receiver stood, then one per chunk sent.
    ASSERT_EQ(reports.size(), 1 + 30 - from);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i], (from + i) * kMiB);
    }
    EXPECT_EQ(session->acked(), from);
    // The fake clock stands still: the throttle lets the first and the final event through.
    EXPECT_EQ(got.progress, (std::vector<std::uint64_t>{(from + 1) * kMiB, content.size()}));
    EXPECT_EQ(got.starts, 1);
    ASSERT_TRUE(std::holds_alternative<SealedSpool>(got.result.offer->data));
    EXPECT_EQ(files_in(spool), 1u);  // the resumed partial's spool, not a second one
    EXPECT_TRUE(plaintext_of(*got.result.offer) == content);
  }
}

// A spool that can take no more (here a file-size limit) fails the receive at its first
// refused chunk, even while the sender holds the connection open without sending: the spool
// is gone and nothing is kept to resume, since part of a chunk may be on disk.
TEST_F(LanOfferSessionTest, ASpoolWriteThatFailsEndsTheReceiveAtOnce) {
  Connection c = connect_pair();
  ASSERT_TRUE(c.receiver_stream.set_read_timeout(std::chrono::hours(1)));
  std::promise<void> finished;
  std::thread sender([&] {
    const LanOfferMeta meta{"f.bin", "text/plain", "5d0f3c9e-2b1a-4c8d-9e7f-0a1b2c3d4e5f", "desk",
                            10 * kMiB};
    const crypto::Key content = key_of(9);
    const NoncePrefix prefix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto header = seal_v2_header(mesh, meta, content, prefix, kSessionChunkSize, true);
    ASSERT_TRUE(header);
    ASSERT_TRUE(lan::write_json(*c.sender, *header));
    ASSERT_TRUE(c.sender->read_frame_capped(4096));
    auto sealer = ChunkCipher::open(content.bytes(), prefix, 0);
    const auto plain = pattern(kMiB);
    for (std::uint64_t i = 0; i < 4; ++i) {
      auto chunk = sealer->encrypt_chunk(i, false, plain);
      if (!chunk || !c.sender->write_sealed_payload(*chunk)) break;
    }
    finished.get_future().wait();  // and sends nothing more
  });
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 3 * (kMiB + kChunkTagBytes) + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const SpooledReceive got = recv_offer_spooled_resumable(*c.receiver, mesh, 12, spool, table, {});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  finished.set_value();
  sender.join();
  EXPECT_EQ(got.outcome, SpooledReceive::Outcome::Failed);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code(), Case::Io) << *got.error;
  EXPECT_EQ(files_in(spool), 0u);
  EXPECT_EQ(lock_resume_table(table)->partial_count(), 0u);
}

// A retry after the receiver already completed the offer: nothing is sent again.
TEST_F(LanOfferSessionTest, RetryOfACompletedOfferSendsNothing) {
  const auto content = pattern(2 * kMiB + 5);
  base::Fd file = file_with(dir / "f.bin", content);
  auto session = LanSendSession::create("f.bin", "text/plain", "desk", content.size());
  ASSERT_TRUE(session);
  for (const auto expected :
       {SpooledReceive::Outcome::Received, SpooledReceive::Outcome::AlreadyCompleted}) {
    Connection c = connect_pair();
    Receiver receiver(*c.receiver, mesh, 11, spool, table, clock);
    std::vector<std::uint64_t> reports;
    ASSERT_TRUE(
        send_session_with_progress(*c.sender, mesh, 11, *session, file.get(),
                                   [&](std::uint64_t d, std::uint64_t) { reports.push_back(d); }));
    Received& got = receiver.wait();
    EXPECT_EQ(got.result.outcome, expected);
    if (expected == SpooledReceive::Outcome::AlreadyCompleted) {
      EXPECT_EQ(reports, std::vector<std::uint64_t>{content.size()});
      EXPECT_FALSE(got.result.offer);
      EXPECT_EQ(got.starts, 0);
    }
  }
}

// The form follows the agreed version, and so do the refusals made before anything is sent.
TEST_F(LanOfferSessionTest, FormFollowsTheAgreedVersion) {
  struct Case_ {
    std::uint32_t proto;
    std::uint64_t size;
    std::optional<Case> error;  // from the sender, before any frame
    bool in_memory;             // the offer arrives held in memory
    bool memory_receiver = false;
  };
  const Case_ cases[] = {
      {1, 1'000, Case::PeerNotAvailable, false},
      {8, 3 * kMiB + 1, std::nullopt, true},
      {8, 0, std::nullopt, true},
      {8, 51 * kMiB, Case::TooLarge, false},
      {10, 3 * kMiB + 1, std::nullopt, false},
      {10, 0, std::nullopt, false},
      {12, 3 * kMiB + 1, std::nullopt, false},
      {8, 3 * kMiB + 1, std::nullopt, true, true},
      {10, 3 * kMiB + 1, std::nullopt, true, true},
      {12, 3 * kMiB + 1, std::nullopt, true, true},
      {12, 0, std::nullopt, true, true},
  };
  for (const Case_& k : cases) {
    SCOPED_TRACE(testing::Message() << "proto " << k.proto << " size " << k.size
                                    << (k.memory_receiver ? " into memory" : ""));
    base::Fd file(::open((dir / "f.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::uint8_t> content;
    if (k.size <= 4 * kMiB) {
      content = pattern(k.size);
      file = file_with(dir / "f.bin", content);
    } else {
      ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(k.size)), 0);
    }
    auto session = LanSendSession::create("f.bin", "text/plain", "desk", k.size);
    ASSERT_TRUE(session);
    Connection c = connect_pair();
    Receiver receiver(*c.receiver, mesh, k.proto, spool, table, clock, k.memory_receiver);
    const auto sent = send_file_at_proto(*c.sender, mesh, k.proto, *session, file.get(), {});
    if (k.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code(), *k.error) << sent.error();
      if (*k.error == Case::TooLarge) {
        EXPECT_EQ(sent.error().size(), k.size);
        EXPECT_EQ(sent.error().cap(), kOfferInMemoryMax);
      }
      c.sender_stream.shutdown();
      Received& got = receiver.wait();
      // Nothing reached the receiver: it saw the connection end before a header.
      ASSERT_TRUE(got.result.error);
      EXPECT_EQ(got.result.error->code(), Case::Io) << *got.result.error;
      continue;
    }
    ASSERT_TRUE(sent) << sent.error();
    Received& got = receiver.wait();
    ASSERT_EQ(got.result.outcome, SpooledReceive::Outcome::Received) << *got.result.error;
    EXPECT_EQ(std::holds_alternative<base::SecretBytes>(got.result.offer->data), k.in_memory);
    EXPECT_TRUE(plaintext_of(*got.result.offer) == content);
  }
}

// A source file that changes length after the session was made.
TEST_F(LanOfferSessionTest, FileThatGrowsOrShrinksWhileSentFails) {
  struct Case_ {
    std::uint32_t proto;
    std::int64_t change;
    Case error;
  };
  const Case_ cases[] = {{12, +1, Case::TooLarge},
                         {12, -1, Case::Io},
                         {10, +1, Case::TooLarge},
                         {8, +1, Case::TooLarge},
                         {8, -1, Case::Io}};
  const std::uint64_t size = 2 * kMiB + 100;
  for (const Case_& k : cases) {
    SCOPED_TRACE(testing::Message() << "proto " << k.proto << " change " << k.change);
    const auto content = pattern(size + (k.change > 0 ? 1 : 0));
    base::Fd file = file_with(
        dir / "f.bin",
        std::span(content).first(size + static_cast<std::uint64_t>(k.change > 0 ? 1 : 0)));
    if (k.change < 0) {
      ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size - 1)), 0);
    }
    auto session = LanSendSession::create("f.bin", "text/plain", "desk", size);
    ASSERT_TRUE(session);
    Connection c = connect_pair();
    Receiver receiver(*c.receiver, mesh, k.proto, spool, table, clock);
    const auto sent = send_file_at_proto(*c.sender, mesh, k.proto, *session, file.get(), {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), k.error) << sent.error();
    if (k.error == Case::TooLarge) {
      EXPECT_EQ(sent.error().size(), size + 1);
      EXPECT_EQ(sent.error().cap(), size);
    }
    c.sender_stream.shutdown();
    receiver.wait();
  }
}

// One attempt as a scripted receiver plays it: the "have" it answers (none below version 11),
// how many chunks the sender writes before its connection is cut (none: all), and what the
// sender must do.
struct Attempt {
  std::optional<std::uint64_t> have;
  std::optional<int> cut_after;
  std::optional<Case> error;
  std::string text;      // the error's message when it is `LanProtocol`
  bool new_prefix;       // the header's prefix differs from the previous attempt's
  std::uint64_t first;   // the first chunk number received (when any is)
  std::uint64_t chunks;  // how many chunks the receiver got
};

struct Script {
  std::string name;
  std::uint32_t proto;
  std::vector<Attempt> attempts;
};

void PrintTo(const Script& script, std::ostream* os) {
  *os << script.name;
}

constexpr std::string_view kClaimsMore = "resume ack claims more chunks than the file has";
constexpr std::string_view kNoLonger =
    "peer no longer holds the chunks it confirmed; restarting with fresh keys";

// What the scripted receiver saw of one attempt.
struct Seen {
  std::string prefix;
  std::uint64_t first = 0;
  std::uint64_t chunks = 0;
  bool opened_all = true;
};

// Every sealed chunk seen under each nonce: one nonce must never carry two texts.
using SealedByNonce = std::map<std::pair<std::string, std::uint64_t>, lan::Bytes>;
void expect_one_text_per_nonce(SealedByNonce& seen, const std::string& prefix, std::uint64_t seq,
                               const lan::Bytes& frame) {
  const auto [at, fresh] = seen.try_emplace({prefix, seq}, frame);
  if (!fresh) {
    EXPECT_EQ(at->second, frame) << "chunk " << seq << " sealed twice under one nonce";
  }
}

class LanOfferAckTest : public LanOfferSessionTest, public ::testing::WithParamInterface<Script> {
 protected:
  // The attempts of one session of a 10-chunk file; `before` may change the file before each.
  void play(const Script& script,
            const std::function<void(std::size_t attempt, int fd)>& before = {});
};

// The sender against acknowledgements a receiver might give, each chunk opened as the number it
// must carry. A chunk that goes again under a nonce it went under before carries the very bytes
// it carried then.
TEST_P(LanOfferAckTest, SenderFollowsTheAcknowledgements) {
  play(GetParam());
}

// A chunk lost on the way whose bytes changed before it went again: nothing of it goes under its
// old nonce, and the next attempt starts over under fresh keys.
TEST_F(LanOfferAckTest, AChunkThatChangedBeforeItWentAgainIsNeverSentUnderItsOldNonce) {
  const Script script{"ChangedInPlace",
                      12,
                      {{0, 5, Case::Io, "", false, 0, 5},
                       {3, {}, Case::Io, "", false, 3, 1},
                       {0, {}, {}, "", true, 0, 10}}};
  play(script, [](std::size_t attempt, int fd) {
    if (attempt != 1) return;
    const std::uint8_t changed = 0xff;  // inside chunk 4, never confirmed
    ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(4 * kMiB + 7)), 1);
  });
}

void LanOfferAckTest::play(const Script& script,
                           const std::function<void(std::size_t, int)>& before) {
  const auto content = pattern(10 * kMiB);
  base::Fd file = file_with(dir / "ten.bin", content);
  auto session = LanSendSession::create("ten.bin", "text/plain", "desk", content.size());
  ASSERT_TRUE(session);
  std::string previous_prefix;
  SealedByNonce sealed;
  for (std::size_t n = 0; n < script.attempts.size(); ++n) {
    const Attempt& a = script.attempts[n];
    SCOPED_TRACE(testing::Message() << script.name << ", attempt " << n + 1);
    if (before) before(n, file.get());
    Connection c = connect_pair();
    Seen seen;
    std::thread receiver([&] {
      auto header = read_offer_header(*c.receiver);
      ASSERT_TRUE(header) << header.error();
      seen.prefix = header->nonce_prefix.value_or("");
      EXPECT_EQ(header->resume_of.has_value(), a.have.has_value());
      auto params = V2Params::from_header(mesh, *header);
      ASSERT_TRUE(params) << params.error();
      const std::uint64_t first = a.have.value_or(0);
      if (a.have) {
        ASSERT_TRUE(lan::write_json(*c.receiver, ResumeAck{*a.have}));
      }
      seen.first = first;
      auto opener = ChunkCipher::open(params->content_key.bytes(), params->nonce_prefix, first);
      ASSERT_TRUE(opener);
      for (std::uint64_t i = first;; ++i) {
        auto frame = c.receiver->read_sealed_payload(params->chunk_size + kChunkTagBytes);
        if (!frame) break;
        if (!opener->decrypt_chunk(i, i + 1 == 10, *frame)) seen.opened_all = false;
        expect_one_text_per_nonce(sealed, seen.prefix, i, *frame);
        ++seen.chunks;
      }
    });
    int chunk_reports = -1;  // the first report is the starting point
    const auto sent = send_session_with_progress(
        *c.sender, mesh, script.proto, *session, file.get(), [&](std::uint64_t, std::uint64_t) {
          if (a.cut_after && ++chunk_reports == *a.cut_after) c.sender_stream.shutdown();
        });
    c.sender_stream.shutdown();
    receiver.join();
    if (a.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code(), *a.error) << sent.error();
      if (!a.text.empty()) {
        EXPECT_EQ(sent.error().text(), a.text);
      }
      if (*a.error == Case::Io && !a.cut_after) {
        EXPECT_TRUE(sent.error().is_io(error::IoKind::InvalidData)) << sent.error();
      }
    } else {
      EXPECT_TRUE(sent) << sent.error();
    }
    if (n > 0) {
      EXPECT_EQ(seen.prefix != previous_prefix, a.new_prefix);
    }
    previous_prefix = seen.prefix;
    EXPECT_EQ(seen.chunks, a.chunks);
    if (a.chunks > 0) {
      EXPECT_EQ(seen.first, a.first);
    }
    EXPECT_TRUE(seen.opened_all);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Acks, LanOfferAckTest,
    ::testing::Values(Script{"ClaimsMoreThanTheFile",
                             12,
                             {{11, {}, Case::LanProtocol, std::string(kClaimsMore), false, 0, 0}}},
                      Script{"AllHeldSendsNothing", 12, {{10, {}, {}, "", false, 0, 0}}},
                      Script{"CutThenResumed",
                             12,
                             {{0, 3, Case::Io, "", false, 0, 3}, {3, {}, {}, "", false, 3, 7}}},
                      Script{"RegressedAckRekeys",
                             12,
                             {{0, 3, Case::Io, "", false, 0, 3},
                              {3, 2, Case::Io, "", false, 3, 2},
                              {0, {}, Case::LanProtocol, std::string(kNoLonger), false, 0, 0},
                              {0, {}, {}, "", true, 0, 10}}},
                      Script{"FewerHeldThanSentSendsTheSameBytesAgain",
                             12,
                             {{0, 5, Case::Io, "", false, 0, 5}, {3, {}, {}, "", false, 3, 7}}},
                      Script{"NoAckRestartsUnderANewKey",
                             10,
                             {{{}, 3, Case::Io, "", false, 0, 3}, {{}, {}, {}, "", true, 0, 10}}}),
    [](const auto& named) { return named.param.name; });

// Offers a receiver must refuse before it answers or touches the disk, and chunks that fail
// after some were stored: only a resumable receipt keeps those, and only when some are held.
TEST_F(LanOfferSessionTest, ReceiverRefusesBadOffers) {
  struct Case_ {
    std::string name;
    std::uint32_t v;
    std::uint64_t size;
    bool spooled;               // which receiver
    std::optional<int> tamper;  // chunk number whose frame gets a flipped byte
    Case error;
    SpooledReceive::Outcome outcome;
    std::uint64_t held;
  };
  using O = SpooledReceive::Outcome;
  const Case_ cases[] = {
      {"one byte past the spool limit",
       2,
       kOfferSpoolMax + 1,
       true,
       {},
       Case::TooLarge,
       O::Failed,
       0},
      {"one byte past the memory limit",
       2,
       kOfferInMemoryMax + 1,
       false,
       {},
       Case::TooLarge,
       O::Failed,
       0},
      {"version 1 past the memory limit",
       1,
       kOfferInMemoryMax + 1,
       true,
       {},
       Case::TooLarge,
       O::Failed,
       0},
      {"version 3", 3, 10, true, {}, Case::UnsupportedVersion, O::Failed, 0},
      {"first chunk tampered", 2, 5 * kMiB, true, 0, Case::ChunkAuth, O::Failed, 0},
      {"fourth chunk tampered", 2, 5 * kMiB, true, 3, Case::ChunkAuth, O::Interrupted, 3},
      {"chunk tampered in memory", 2, 5 * kMiB, false, 2, Case::ChunkAuth, O::Failed, 0},
  };
  for (const Case_& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c = connect_pair();
    std::thread sender([&] {
      // A hand-made offer: the sender side writes what it is told to.
      LanOfferMeta meta{"f.bin", "text/plain", "5d0f3c9e-2b1a-4c8d-9e7f-0a1b2c3d4e5f", "desk",
                        k.size};
      const crypto::Key content = key_of(9);
      const NoncePrefix prefix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      auto header = seal_v2_header(mesh, meta, content, prefix, kSessionChunkSize, true);
      ASSERT_TRUE(header);
      header->v = k.v;
      if (k.v == 1)
        header->key_wrap.reset(), header->nonce_prefix.reset(), header->chunk_size.reset();
      ASSERT_TRUE(lan::write_json(*c.sender, *header));
      if (!k.tamper) return;
      auto ack = c.sender->read_frame_capped(4096);
      ASSERT_TRUE(ack);
      auto sealer = ChunkCipher::open(content.bytes(), prefix, 0);
      ASSERT_TRUE(sealer);
      const auto plain = pattern(kMiB);
      const std::uint64_t count = offer_chunk_count(k.size, kSessionChunkSize);
      for (std::uint64_t i = 0; i < count; ++i) {
        auto chunk = sealer->encrypt_chunk(i, i + 1 == count, plain);
        ASSERT_TRUE(chunk);
        if (static_cast<std::uint64_t>(*k.tamper) == i) (*chunk)[10] ^= 1;
        if (!c.sender->write_sealed_payload(*chunk)) return;
        if (static_cast<std::uint64_t>(*k.tamper) == i) return;
      }
    });
    std::optional<Error> error;
    SpooledReceive got;
    if (k.spooled) {
      got = recv_offer_spooled_resumable(*c.receiver, mesh, 12, spool, table, {});
      ASSERT_EQ(got.outcome, k.outcome);
      error = got.error;
    } else {
      auto offer = recv_offer_at_proto(*c.receiver, mesh, 12);
      ASSERT_FALSE(offer);
      error = offer.error();
    }
    c.receiver_stream.shutdown();
    sender.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), k.error) << *error;
    if (k.error == Case::TooLarge) {
      EXPECT_EQ(error->size(), k.size);
      EXPECT_EQ(error->cap(), k.spooled && k.v == 2 ? kOfferSpoolMax : kOfferInMemoryMax);
    }
    if (k.outcome == O::Interrupted) {
      ASSERT_TRUE(got.partial);
      EXPECT_EQ(got.partial->held, k.held);
      EXPECT_EQ(files_in(spool), 1u);
      got.partial.reset();
    }
    EXPECT_EQ(files_in(spool), 0u);
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
