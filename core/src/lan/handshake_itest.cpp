// The handshake over real loopback TCP: ours against ours, and ours against an independent
// Python peer (tests/support/lan_peer.py) that speaks version 12 with plain frames.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "lan/handshake.hpp"
#include "lan/handshake_test_support.hpp"
#include "lan/pre_auth.hpp"
#include "lan/python_peer_test_support.hpp"
#include "lan/socket.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::lan {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::PythonPeer;
using testing::text_of;

// Byte i is seed * 7 + i modulo 256: seed 1 gives 07, 08 up to 26 in hex, seed 2 gives 0e up to
// 2d. Two different seeds differ in the first byte already, because multiplying by 7 modulo 256
// maps no two seeds to the same value.
crypto::Key vault_key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return crypto::Key(bytes);
}

// A listener on 127.0.0.1 and a connection to it, both with the pre-auth timeouts.
struct Loopback {
  TcpListener listener;
  std::uint16_t port;

  // Port 0 lets the system pick a free port, which is then read back for whoever dials. The check
  // is an EXPECT because a fatal ASSERT returns without a value and so cannot stand in a function
  // that returns one.
  static Loopback open() {
    auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
    EXPECT_TRUE(listener) << listener.error();
    const std::uint16_t port = listener->local_addr()->port();
    return Loopback{std::move(*listener), port};
  }
  // Blocks until a connection is there. The socket listens from `open` on, so a dial may come
  // first and wait in the backlog. The handshake sets no timeouts of its own; without the two set
  // here a silent peer would hang the test.
  Result<TcpStream> accept() {
    TVR_TRY(TcpStream stream, listener.accept());
    TVR_TRY_VOID(stream.set_read_timeout(kPreAuthTimeout));
    TVR_TRY_VOID(stream.set_write_timeout(kPreAuthTimeout));
    return stream;
  }
};

Result<TcpStream> dial(std::uint16_t port) {
  TVR_TRY(TcpStream stream, TcpStream::connect(SocketAddr::loopback_v4(port), 1500ms));
  TVR_TRY_VOID(stream.set_read_timeout(kPreAuthTimeout));
  TVR_TRY_VOID(stream.set_write_timeout(kPreAuthTimeout));
  return stream;
}

TEST(LanHandshakeTcp, BothSidesOfOursProtectTheConnection) {
  const LanAuthKey key = derive_auth_key(vault_key_of(1));
  Loopback loop = Loopback::open();
  // The answering side needs its own thread: both handshakes block until the other side's frame
  // arrives, so one thread could not run them in turn. Its errors come back through the future as
  // a Result and are checked on the test's thread.
  auto answered = std::async(std::launch::async, [&]() -> Result<std::string> {
    TVR_TRY(TcpStream stream, loop.accept());
    FrameChannel channel(stream);
    TVR_TRY(const AcceptOutcome outcome,
            accept_pre_auth_or_handshake(channel, key, "desk-1", "Desk", base::system_random()));
    if (!std::holds_alternative<Authenticated>(outcome) || !channel.is_protected()) {
      return fail(Case::Message, "not an authenticated, protected connection");
    }
    TVR_TRY(const Bytes ping, channel.read_frame_capped(kMaxFrameLen));
    // The answer contains the text that was read, so "ping back" at the dialer shows that the
    // session keys pair up in both directions.
    TVR_TRY_VOID(channel.write_frame(crypto::as_bytes(text_of(ping) + " back")));
    return std::get<Authenticated>(outcome).peer.id;
  });
  auto stream = dial(loop.port);
  ASSERT_TRUE(stream) << stream.error();
  FrameChannel channel(*stream);
  auto peer =
      initiator_handshake(channel, key, "laptop-1", "Laptop", "desk-1", base::system_random());
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(*peer, (PeerIdentity{"desk-1", "Desk", kLanProtocolVersion}));
  ASSERT_TRUE(channel.write_frame(crypto::as_bytes("ping")));
  auto echo = channel.read_frame_capped(kMaxFrameLen);
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(text_of(*echo), "ping back");
  auto id = answered.get();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "laptop-1");
}


TEST(LanHandshakeTcp, PythonPeerAtVersion12) {
  struct Row {
    const char* what;
    bool python_dials;
    std::uint8_t python_key;  // 1: the same vault key as ours
    std::optional<Case> our_error;
    const char* python_outcome;  // "ok" or the error kind it reports
  };
  // The responder proves itself first, in its Challenge, so with unequal keys it is the initiator
  // that finds the bad proof, whichever side is ours. The responder then only sees the connection
  // end.
  const Row rows[] = {
      {"python dials, same key", true, 1, std::nullopt, "ok"},
      {"we dial, same key", false, 1, std::nullopt, "ok"},
      // It checks our proof first and hangs up: we see the connection end.
      {"python dials, other key", true, 2, Case::Io, "auth_failed"},
      // We check its proof first and send no AuthProof: it sees the connection end.
      {"we dial, other key", false, 2, Case::AuthFailed, "io"},
  };
  const crypto::Key ours = vault_key_of(1);
  const LanAuthKey key = derive_auth_key(ours);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const crypto::Key theirs = vault_key_of(row.python_key);
    // Starts as a failure, so the checks after the branches cannot pass on a value that no
    // handshake produced.
    Result<PeerIdentity> identity = fail(Case::Message, "not run");
    // Declared outside the branches because the process must outlive them: each branch closes our
    // stream on leaving, and only then is the peer asked for its outcome.
    std::unique_ptr<PythonPeer> python;
    if (row.python_dials) {
      Loopback loop = Loopback::open();
      python = std::make_unique<PythonPeer>(PythonPeer::Args{
          "initiator", loop.port, hex(theirs.bytes()), "py-init", "Python initiator", {}});
      ASSERT_TRUE(python->started());
      auto stream = loop.accept();
      ASSERT_TRUE(stream) << stream.error();
      FrameChannel channel(*stream);
      auto outcome =
          accept_pre_auth_or_handshake(channel, key, "desk-1", "Desk", base::system_random());
      if (outcome) {
        ASSERT_TRUE(std::holds_alternative<Authenticated>(*outcome));
        identity = std::get<Authenticated>(*outcome).peer;
        // The agreed version is 12, the smaller of 13 and 12, and protection begins at 13.
        EXPECT_FALSE(channel.is_protected());
      } else {
        identity = Unexpected(outcome.error());
      }
    } else {
      python = std::make_unique<PythonPeer>(
          PythonPeer::Args{"responder", 0, hex(theirs.bytes()), "py-resp", "Python responder", {}});
      ASSERT_TRUE(python->started());
      // The peer is started with port 0 and reports the port it listens on as its first line, so
      // that line has to be read before we can dial. Its outcome is the line read after the
      // branches.
      auto listening = python->line();
      ASSERT_TRUE(listening && listening->contains("port"));
      auto stream = dial(listening->at("port").get<std::uint16_t>());
      ASSERT_TRUE(stream) << stream.error();
      FrameChannel channel(*stream);
      identity =
          initiator_handshake(channel, key, "laptop-1", "Laptop", "py-resp", base::system_random());
      // Checked for the failing row too: a refused handshake leaves the channel plain.
      EXPECT_FALSE(channel.is_protected());
    }
    // Our side's stream is closed by now, so the peer has its outcome.
    auto outcome = python->line();
    ASSERT_TRUE(outcome);
    if (row.our_error) {
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().code(), *row.our_error) << identity.error();
      EXPECT_EQ(outcome->value("error", ""), row.python_outcome) << outcome->dump();
      continue;
    }
    ASSERT_TRUE(identity) << identity.error();
    const std::string python_id = row.python_dials ? "py-init" : "py-resp";
    const std::string python_role = row.python_dials ? "initiator" : "responder";
    EXPECT_EQ(*identity, (PeerIdentity{python_id, "Python " + python_role, 12}));
    ASSERT_TRUE(outcome->value("ok", false)) << outcome->dump();
    // The peer's own account must mirror ours: it names our id and name, and the same agreed
    // version.
    const auto& peer = outcome->at("peer");
    EXPECT_EQ(peer.at("id"), row.python_dials ? "desk-1" : "laptop-1");
    EXPECT_EQ(peer.at("name"), row.python_dials ? "Desk" : "Laptop");
    EXPECT_EQ(peer.at("version"), 12);
  }
}

TEST(LanHandshakeTcp, OpensslAgreesOnTheAuthKey) {
  if (!tolvarine_test::have_program("openssl")) GTEST_SKIP() << "no openssl";
  const crypto::Key vault = vault_key_of(3);
  // EXPAND_ONLY uses the vault key directly as HKDF's pseudorandom key, with no salt and no
  // extract step, and the label goes in as the info. Both are given in hex, so no byte of the key
  // needs quoting.
  auto run = tolvarine_test::run_program(
      {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "mode:EXPAND_ONLY",
       "-kdfopt", "hexkey:" + hex(vault.bytes()), "-kdfopt",
       "hexinfo:" + hex(crypto::as_bytes("tolvarine peer auth v1")), "HKDF"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string digits;
  // Keeps only the hex digits and lowers their case, so that separators, line ends and capitals do
  // not matter: "93:51:DD" becomes "9351dd", the form `hex` gives.
  for (char c : run.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  EXPECT_EQ(digits, hex(derive_auth_key(vault).key.bytes()));
}

}  // namespace
}  // namespace tolvarine_core::lan
