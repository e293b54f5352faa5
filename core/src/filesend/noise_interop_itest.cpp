// Our Noise IK handshake against one written by others' primitives: tests/support/noise_peer.py
// (python3-cryptography's X25519 and AES-GCM), over TCP on loopback, in both roles.
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "filesend/noise.hpp"
#include "filesend/noise_test_support.hpp"
#include "lan/socket.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend::noise {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test_keys::fresh_keys;
using test_keys::Keys;

// Runs the Python script as a child process that is read one line at a time, with its errors going
// to a file in the temporary directory. Members are destroyed in reverse order, so proc_ goes
// before the directory that holds that file.
class Peer {
 public:
  // A constructor has no result to return, so a failed start is only recorded by EXPECT_TRUE;
  // line() then copes with the null proc_.
  explicit Peer(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     tolvarine_test::source_dir() + "/tests/support/noise_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    proc_ = tolvarine_test::LineProcess::start(argv, dir_ / "peer.err", error);
    EXPECT_TRUE(proc_) << error;
  }
  // A timeout or a missing process becomes an object with ok false and the script's errors, which
  // the callers print. Text that is not JSON gives a discarded value instead of an exception, and
  // contains() is false for it.
  json line() {
    auto text = proc_ ? proc_->read_line(30s) : std::nullopt;
    if (!text) return json{{"ok", false}, {"detail", "no line; stderr: " + errors()}};
    return json::parse(*text, nullptr, false);
  }
  std::string errors() const {
    auto text = base::read_file_bounded(dir_ / "peer.err", 1u << 20);
    return text ? *text : std::string();
  }

 private:
  tolvarine_test::TempDir dir_;
  std::unique_ptr<tolvarine_test::LineProcess> proc_;
};

TEST(NoiseInterop, OurInitiatorAgainstTheirResponder) {
  const Keys ours = fresh_keys();
  const Keys theirs = fresh_keys();
  Peer peer({"--role", "responder", "--key", base::hex_encode(theirs.secret)});
  const json ready = peer.line();
  // The peer is given no port, so its first line has to tell which one it listens on. The failure
  // object of line() has no port and stops the test here.
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  auto stream = lan::TcpStream::connect(
      lan::SocketAddr::loopback_v4(ready["port"].get<std::uint16_t>()), 10s);
  ASSERT_TRUE(stream) << stream.error().text();
  const auto dialled = initiator_auth(*stream, ours.secret, theirs.pub);
  ASSERT_TRUE(dialled) << dialled.error().text();
  const json outcome = peer.line();
  ASSERT_EQ(outcome.value("ok", false), true) << outcome.dump();
  EXPECT_EQ(outcome["remote"], base::hex_encode(ours.pub));
}

TEST(NoiseInterop, TheirInitiatorAgainstOurResponder) {
  const Keys ours = fresh_keys();
  const Keys theirs = fresh_keys();
  // Port 0 lets the system choose a free one. The bind has to precede the peer, whose arguments
  // carry the chosen number.
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener);
  auto at = listener->local_addr();
  ASSERT_TRUE(at);
  Peer peer({"--role", "initiator", "--key", base::hex_encode(theirs.secret), "--port",
             std::to_string(at->port()), "--remote", base::hex_encode(ours.pub)});
  auto conn = listener->accept_within(30s);
  ASSERT_TRUE(conn && *conn) << "the peer never connected: " << peer.errors();
  const auto learned = responder_auth(**conn, ours.secret);
  ASSERT_TRUE(learned) << learned.error().text();
  EXPECT_EQ(*learned, theirs.pub);
  const json outcome = peer.line();
  ASSERT_EQ(outcome.value("ok", false), true) << outcome.dump();
  EXPECT_EQ(outcome["remote"], base::hex_encode(ours.pub));
}

}  // namespace
}  // namespace tolvarine_core::filesend::noise
