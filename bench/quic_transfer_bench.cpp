// One QUIC link on loopback moving a transfer's sealed chunks (1 GiB by default: 256 chunks of
// 4 MiB, then the completion exchange), against a plain TCP connection moving the same bytes
// with the same 4 MiB writes in the same run. Prints each run's throughput and the process's
// CPU time per GB moved, both ends counted, then the best QUIC/TCP throughput ratio
// (goal >= 0.5).
//   bench_quic_transfer [--mib N] [--runs N]
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "filesend/quic.hpp"
#include "lan/socket.hpp"
#include "lan/udp_socket.hpp"

namespace {

using namespace tolvarine_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = filesend::kMaxSealedChunk;
constexpr std::size_t kDistinct = 16;  // 64 MiB of different chunks, more than any cache holds

// Ends the whole process from whichever thread calls it, so the receiving lambdas need no way to
// hand an error back.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quic_transfer_bench: %s\n", what);
  std::exit(1);
}

// RUSAGE_SELF covers all threads of the process, which is how both ends get counted. User and
// system time are added, as much of a socket's cost is in the kernel: 2 s and 500000 us become
// 2.5.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Run {
  double seconds = 0;
  double cpu = 0;
};

// The buffers are made once and then shared by the TCP and QUIC runs, so both send the same bytes.
// Callers pick one by seq % kDistinct: chunk 17 sends buffer 1.
const std::vector<std::vector<std::uint8_t>>& chunks() {
  static const auto made = [] {
    std::vector<std::vector<std::uint8_t>> out(kDistinct, std::vector<std::uint8_t>(kChunk));
    for (auto& c : out) randombytes_buf(c.data(), c.size());
    return out;
  }();
  return made;
}

// The body must wait for any thread it starts before it returns, or that thread's work would fall
// outside both readings.
template <class F>
Run timed(F&& body) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  body();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
}

Run quic_run(std::size_t count) {
  // Each end is given its own secret key and the other's public key, so both pairs must exist
  // before either side opens the link.
  std::array<std::uint8_t, 32> sender{}, receiver{}, sender_pub{}, receiver_pub{};
  randombytes_buf(sender.data(), sender.size());
  randombytes_buf(receiver.data(), receiver.size());
  crypto_scalarmult_base(sender_pub.data(), sender.data());
  crypto_scalarmult_base(receiver_pub.data(), receiver.data());
  auto rs = lan::UdpSocket::bind(lan::SocketAddr::loopback_v4(0));
  auto ss = lan::UdpSocket::bind(lan::SocketAddr::loopback_v4(0));
  if (!rs || !ss) die("no loopback socket");
  // The address is taken now because the socket is moved away inside the accepting thread.
  const auto at = *rs->local_addr();
  // Accepting runs on its own thread because the two ends have to answer each other while the link
  // opens. The lambda refers to locals of this function, which stay alive until accepting.get()
  // returns.
  auto accepting = std::async(std::launch::async, [&] {
    return filesend::QuicTransport::accept_responder(std::move(*rs), receiver, sender_pub, {});
  });
  auto out =
      filesend::QuicTransport::connect_initiator(std::move(*ss), at, sender, receiver_pub, {});
  auto in = accepting.get();
  if (!out || !in) die("the QUIC link did not open");
  // The clock starts with the link already open, so key generation and the opening exchange are
  // not part of the throughput. tcp_run leaves out its connect in the same way.
  return timed([&] {
    auto receiving = std::async(std::launch::async, [&] {
      for (std::size_t seq = 0; seq < count; ++seq) {
        auto got = in->transport->get_chunk(seq);
        if (!got || got->bytes.size() != kChunk) die("a chunk did not arrive");
      }
      // The counterpart of finish() on the sending side: together they are the completion
      // exchange, so it has to run while the sender is still in its own call.
      if (!in->transport->complete_receive()) die("complete_receive failed");
    });
    for (std::size_t seq = 0; seq < count; ++seq) {
      // The second argument marks the last chunk: with a count of 256 it is true only for seq 255,
      // which sends buffer 15.
      if (!(*out)->put_chunk(seq, seq + 1 == count, chunks()[seq % kDistinct])) die("put failed");
    }
    if (!(*out)->finish()) die("finish failed");
    receiving.get();
  });
}

Run tcp_run(std::size_t count) {
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  if (!listener) die("no loopback listener");
  // Connecting before accepting works on one thread because the kernel completes the connection
  // and queues it on the listener until accept picks it up.
  auto near = lan::TcpStream::connect(*listener->local_addr(), 2s);
  auto far = listener->accept();
  if (!near || !far) die("no loopback connection");
  return timed([&] {
    auto receiving = std::async(std::launch::async, [&] {
      for (std::size_t seq = 0; seq < count; ++seq) {
        std::vector<std::uint8_t> in(kChunk);  // a fresh buffer per chunk, as get_chunk gives
        if (!far->read_exact(in)) die("tcp read failed");
      }
      // One byte goes back once everything has been read, standing in for QUIC's completion
      // exchange.
      const std::uint8_t done = 1;
      (void)far->write_all(std::span(&done, 1));
    });
    for (std::size_t seq = 0; seq < count; ++seq) {
      if (!near->write_all(chunks()[seq % kDistinct])) die("tcp write failed");
    }
    std::uint8_t ack = 0;
    // write_all can return while data still sits in kernel buffers. Waiting for the byte keeps the
    // clock running until the receiver has it all.
    if (!near->read_exact(std::span(&ack, 1))) die("tcp ack failed");
    receiving.get();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int runs = 3;
  // Arguments are taken in pairs of flag and value, so a last flag without a value is ignored, as
  // is an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  // sodium_init returns 1 when it was already done, so only a negative result is a failure. It has
  // to come before the first random bytes or keys.
  if (sodium_init() < 0) die("libsodium");
  // Rounds down to whole chunks with a minimum of one: 1024 MiB gives 256 chunks, 10 MiB gives 2.
  const std::size_t count = std::max<std::size_t>(1, (mib << 20) / kChunk);
  // Decimal gigabytes of what is really sent, so 256 chunks count as about 1.07 GB.
  const double gb = double(count * kChunk) / 1e9;
  std::printf("%zu sealed chunks of %zu bytes (%.2f GB) over loopback, %d runs\n", count, kChunk,
              gb, runs);
  double best_quic = 0, best_tcp = 0;
  for (int r = 0; r < runs; ++r) {
    const Run tcp = tcp_run(count);
    const Run quic = quic_run(count);
    // The best of each transport is kept separately, so the final ratio may compare two different
    // runs.
    best_tcp = std::max(best_tcp, gb / tcp.seconds);
    best_quic = std::max(best_quic, gb / quic.seconds);
    std::printf("  run %d: tcp %7.1f MB/s, %.2f cpu-s/GB   quic %7.1f MB/s, %.2f cpu-s/GB\n", r + 1,
                gb * 1e3 / tcp.seconds, tcp.cpu / gb, gb * 1e3 / quic.seconds, quic.cpu / gb);
  }
  const double ratio = best_quic / best_tcp;
  std::printf("best: quic %.1f MB/s, tcp %.1f MB/s, ratio %.3fx; goal 0.5x: %s\n", best_quic * 1e3,
              best_tcp * 1e3, ratio, ratio >= 0.5 ? "met" : "NOT met");
  return 0;
}
