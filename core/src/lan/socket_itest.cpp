#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "lan/socket.hpp"

namespace tolvarine_core::lan {
namespace {

using namespace std::chrono_literals;
using error::IoKind;

struct Connected {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Connected connect_pair() {
  auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener) << listener.error();
  auto at = listener->local_addr();
  auto client = TcpStream::connect(*at, 2s);
  EXPECT_TRUE(client) << client.error();
  auto server = listener->accept_within(5s);
  EXPECT_TRUE(server && server->has_value());
  return Connected{std::move(*listener), std::move(*client), std::move(**server)};
}

TEST(LanSocket, BytesCrossBothWaysWhateverTheirSize) {
  auto c = connect_pair();
  EXPECT_EQ(c.server.peer_addr()->to_string(), c.client.local_addr()->to_string());

  // Far more than a socket buffer holds: writes come back partial and are continued.
  std::vector<std::uint8_t> big(8u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  Result<void> wrote;
  std::thread writer([&] { wrote = c.client.write_all(big); });
  std::vector<std::uint8_t> got(big.size());
  const auto read = c.server.read_exact(got);
  writer.join();
  ASSERT_TRUE(wrote) << wrote.error();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(got, big);

  ASSERT_TRUE(c.server.write_all(std::vector<std::uint8_t>{1, 2, 3}));
  std::uint8_t three[3];
  ASSERT_TRUE(c.client.read_exact(three));
  EXPECT_EQ(three[2], 3);
}

void interrupt_only(int) {}

// A signal while the gathered write is blocked makes sendmsg stop short (or fail with EINTR):
// the rest follows from mid-part, empty parts take no room, and the bytes arrive in order.
TEST(LanSocket, AVectoredWriteCutShortByASignalIsContinued) {
  auto c = connect_pair();
  const int small = 64 * 1024;  // far less than the body, so the writer must block
  ASSERT_EQ(::setsockopt(c.client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(c.server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  struct sigaction interrupt {};
  interrupt.sa_handler = interrupt_only;  // no SA_RESTART
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);

  const auto pattern = [](std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
  };
  const std::vector<std::vector<std::uint8_t>> parts = {
      {}, pattern(5, 1), pattern(1, 2), pattern(4u << 20, 3), {}, pattern(17, 4), {}};
  std::vector<ByteView> views(parts.begin(), parts.end());
  std::vector<std::uint8_t> expected;
  for (const auto& part : parts) expected.insert(expected.end(), part.begin(), part.end());

  Result<void> wrote;
  std::thread writer([&] { wrote = c.client.write_all_vectored(views); });
  // Bytes have arrived: the writer is inside its sendmsg, blocked on the full buffers.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int queued = 0;
  while (queued == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::ioctl(c.server.fd(), FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  EXPECT_GT(queued, 0);
  EXPECT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);

  std::vector<std::uint8_t> got(expected.size());
  const auto read = c.server.read_exact(got);
  writer.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
  ASSERT_TRUE(wrote) << wrote.error();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(got, expected);
}

TEST(LanSocket, ConnectToAClosedPortIsRefused) {
  SocketAddr at;
  {
    auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(listener);
    at = *listener->local_addr();
  }
  const auto r = TcpStream::connect(at, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(IoKind::ConnectionRefused)) << r.error();
}

TEST(LanSocket, ReadAndAcceptTimeOutWithinTheirBounds) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client.set_read_timeout(50ms));
  std::uint8_t byte[1];
  const auto r = c.client.read_exact(byte);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(IoKind::TimedOut)) << r.error();

  auto nothing = c.listener.accept_within(20ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

// An accept with no bound sleeps on the socket and the stop alone: a stop from another thread,
// or one that came before, ends it, and a connection that waits is taken.
TEST(LanSocket, AStopEndsAnAcceptThatHasNoBound) {
  struct Case {
    const char* what;
    bool stop_first;
    bool connect;
    bool expect_stream;
  } cases[] = {
      {"stopped while it waits", false, false, false},
      {"stopped before it begins", true, false, false},
      {"a connection comes", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(listener) << listener.error();
    base::StopSignal stop;
    if (c.stop_first) stop.stop();
    Result<std::optional<TcpStream>> got = std::optional<TcpStream>();
    std::thread waiting([&] { got = listener->accept_until(stop); });
    std::optional<TcpStream> client;
    if (c.connect) {
      auto dialed = TcpStream::connect(*listener->local_addr(), 2s);
      ASSERT_TRUE(dialed) << dialed.error();
      client.emplace(std::move(*dialed));
    } else {
      stop.stop();
    }
    waiting.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value(), c.expect_stream);
  }
}

TEST(LanSocket, APeerThatClosesEndsTheStreamEarly) {
  auto c = connect_pair();
  EXPECT_TRUE(c.client.peer_alive());
  ASSERT_TRUE(c.server.write_all(std::vector<std::uint8_t>{9, 9}));
  { TcpStream gone = std::move(c.server); }

  std::uint8_t four[4];
  const auto r = c.client.read_exact(four);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(IoKind::UnexpectedEof)) << r.error();
  auto rest = c.client.read_some(four);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 0u);  // the end has arrived, so the peek sees it
  EXPECT_FALSE(c.client.peer_alive());
}

TEST(LanSocket, ShutdownFromAnotherThreadEndsABlockedRead) {
  auto c = connect_pair();
  Result<void> read;
  std::thread reader([&] {
    std::uint8_t byte[1];
    read = c.client.read_exact(byte);
  });
  c.client.shutdown();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_io(IoKind::UnexpectedEof)) << read.error();
}

// A listener that never accepts and whose queue is full drops further handshakes, so a connect
// runs into its own bound instead of hanging.
TEST(LanSocket, ConnectToAFullBacklogTimesOutWithinItsBound) {
  auto listener = TcpListener::bind(SocketAddr::loopback_v4(0), 0);
  ASSERT_TRUE(listener);
  const auto at = *listener->local_addr();
  std::vector<TcpStream> queued;
  for (int i = 0; i < 16; ++i) {
    auto s = TcpStream::connect(at, 200ms);
    if (!s) {
      EXPECT_TRUE(s.error().is_io(IoKind::TimedOut)) << s.error();
      return;
    }
    queued.push_back(std::move(*s));
  }
  ADD_FAILURE() << "16 connects to a listener with a full backlog all succeeded";
}

}  // namespace
}  // namespace tolvarine_core::lan
