// Our pairing exchange against an independent Python peer (tests/support/pair_peer.py, on
// python3-spake2, python3-nacl and python3-cryptography) over loopback TCP, in either role: the
// group, the transcript, the key schedule and the sealing are checked by code we did not write.
// One test thread; the peer is a process of its own, read one JSON line at a time.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "lan/socket.hpp"
#include "pairing/exchange.hpp"
#include "pairing/pairing_test_support.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::pairing {
namespace {

using namespace std::chrono_literals;
using testing::hex;

// Generous: a slow machine must not fail these, and the peer gives up after 20 s itself.
constexpr FrameWait kWait{20'000ms};
constexpr auto kLineWait = 30s;

const std::string kCode = "2468-1357";
const std::string kOtherCode = "2468-1358";

const std::string kOurName = "Büro ☕";
const std::string kOurMesh = "1234abcd";
const std::string kOurVaultId = "vault-Ω-7";
const std::string kPythonName = "Café laptop";
const std::string kPythonMesh = "0badc0de";
const std::string kPythonVaultId = "vault-ü-3";
const std::string kLie = "Evil twin";

std::array<std::uint8_t, 32> pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return out;
}

const PublicKey kOurKey = pattern(0x10);
const PublicKey kPythonKey = pattern(0x80);
const std::array<std::uint8_t, 32> kOurVaultKey = pattern(0x21);
const std::array<std::uint8_t, 32> kPythonVaultKey = pattern(0x55);

OwnIdentity ours() {
  return OwnIdentity{kOurKey, kOurName, kOurMesh};
}

// How the Python side plays.
struct Python {
  std::uint32_t version = kMaxPairVersion;  // approver: the one it sends; joiner: its highest
  std::string code = kCode;
  std::vector<std::string> faults;  // "--bad-mac", "--lie-name", NAME, "--reflect", "--hang-up"
};

// pair_peer.py for one connection: it listens (and first prints its port) or dials ours.
class PairPeer {
 public:
  PairPeer(const char* role, std::optional<std::uint16_t> dial, const Python& py) {
    std::vector<std::string> argv = {testing::kDebianPython,
                                     tolvarine_test::source_dir() + "/tests/support/pair_peer.py",
                                     "--role",
                                     role,
                                     "--version",
                                     std::to_string(py.version),
                                     "--code",
                                     py.code,
                                     "--name",
                                     kPythonName,
                                     "--mesh",
                                     kPythonMesh,
                                     "--key-hex",
                                     hex(kPythonKey),
                                     "--vault-id",
                                     kPythonVaultId,
                                     "--vault-key-hex",
                                     hex(kPythonVaultKey)};
    if (dial) {
      argv.insert(argv.end(), {"--connect", std::to_string(*dial)});
    } else {
      argv.emplace_back("--listen");
    }
    argv.insert(argv.end(), py.faults.begin(), py.faults.end());
    std::string error;
    proc_ = tolvarine_test::LineProcess::start(argv, dir_ / "peer.err", error);
    EXPECT_TRUE(proc_) << error;
  }

  // The port it listens on, from its first line.
  std::optional<std::uint16_t> port() {
    const nlohmann::json first = line();
    if (!first.contains("port") || !first["port"].is_number_unsigned()) return std::nullopt;
    return first["port"].get<std::uint16_t>();
  }

  // Its outcome line; when none came, an object saying so with its standard error.
  nlohmann::json outcome() {
    nlohmann::json out = line();
    if (!out.contains("ok")) {
      out = {{"ok", false}, {"error", "no outcome line"}, {"detail", errors()}};
    }
    return out;
  }

  std::string errors() const {
    auto text = base::read_file_bounded(dir_ / "peer.err", 1u << 20);
    return text ? *text : text.error().user_message();
  }

 private:
  nlohmann::json line() {
    if (!proc_) return nlohmann::json::object();
    const auto text = proc_->read_line(kLineWait);
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  tolvarine_test::TempDir dir_;
  std::unique_ptr<tolvarine_test::LineProcess> proc_;
};

struct JoinerRun {
  std::optional<JoinerInvite> invite;
  Result<JoinerDelivered> delivered = fail(Case::Message, "not run");
  nlohmann::json python;
};

// Python approves; we dial it and join, accepting versions up to `highest`.
JoinerRun run_our_joiner(const Python& py, std::uint32_t highest) {
  JoinerRun run;
  PairPeer python("approver", std::nullopt, py);
  const auto port = python.port();
  if (!port) {
    ADD_FAILURE() << "the peer printed no port: " << python.errors();
    return run;
  }
  {
    auto stream = lan::TcpStream::connect(lan::SocketAddr::loopback_v4(*port), 5s);
    if (!stream) {
      run.delivered = Unexpected(stream.error());
      return run;
    }
    EXPECT_TRUE(stream->set_write_timeout(5s));
    auto invite = joiner_read_hello(*stream, highest, kWait);
    if (!invite) {
      run.delivered = Unexpected(invite.error());
    } else {
      run.invite = *invite;
      run.delivered = joiner_answer_and_receive(*stream, *invite, kCode, ours(), kWait);
    }
  }  // closed here: a peer still waiting for a record sees the end
  run.python = python.outcome();
  return run;
}

struct ApproverRun {
  Result<ApproverDelivered> delivered = fail(Case::Message, "not run");
  nlohmann::json python;
};

// Python joins, dialling us; we approve at `version` and hand over our vault.
ApproverRun run_our_approver(const Python& py, std::uint32_t version) {
  ApproverRun run;
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  if (!listener) {
    run.delivered = Unexpected(listener.error());
    return run;
  }
  PairPeer python("joiner", listener->local_addr()->port(), py);
  {
    auto accepted = listener->accept_within(kLineWait);
    if (!accepted || !*accepted) {
      ADD_FAILURE() << "the peer did not dial: " << python.errors();
      return run;
    }
    lan::TcpStream stream = std::move(**accepted);
    EXPECT_TRUE(stream.set_write_timeout(5s));
    auto state = approver_send_hello(stream, version, kCode, ours());
    if (!state) {
      run.delivered = Unexpected(state.error());
    } else {
      run.delivered = approver_await_and_deliver(
          stream, std::move(*state), crypto::Key(kOurVaultKey), kOurVaultId,
          [] { return Result<void>{}; }, kWait);
    }
  }
  run.python = python.outcome();
  return run;
}

// "ok" or the name of the failure's case, so that a failed check reads.
template <class T>
std::string outcome_of(const Result<T>& r) {
  return r ? "ok" : std::string(case_name(r.error().code()));
}

std::string named(std::optional<Case> c) {
  return c ? std::string(case_name(*c)) : "ok";
}

template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string() : r.error().user_message();
}

// `error` empty: the peer finished; else the kind it reports.
void expect_python(const nlohmann::json& out, const std::string& error) {
  if (error.empty()) {
    EXPECT_EQ(out.value("ok", false), true) << out.dump();
  } else {
    EXPECT_EQ(out.value("ok", true), false) << out.dump();
    EXPECT_EQ(out.value("error", ""), error) << out.dump();
  }
}

// A field of the peer's outcome, null when it is missing.
nlohmann::json field(const nlohmann::json& out, const char* key) {
  return out.contains(key) ? out[key] : nlohmann::json(nullptr);
}

nlohmann::json mesh_json(std::uint32_t version, const std::string& mesh) {
  return version >= kMeshIdsInTranscriptFrom ? nlohmann::json(mesh) : nlohmann::json(nullptr);
}

std::optional<std::string> mesh_opt(std::uint32_t version, const std::string& mesh) {
  if (version >= kMeshIdsInTranscriptFrom) return mesh;
  return std::nullopt;
}

class PairingInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* module : {"spake2", "nacl", "cryptography"}) {
      if (!testing::debian_python_has(module)) {
        GTEST_SKIP() << "Debian's python3 lacks " << module
                     << " (apt-get install python3-spake2 python3-nacl python3-cryptography)";
      }
    }
  }
};

TEST_F(PairingInterop, OurJoinerOpensWhatPythonSealsAtEveryVersionItAccepts) {
  struct Row {
    std::uint32_t python_sends;
    std::uint32_t we_accept;
    std::optional<Case> error;
  };
  const Row rows[] = {
      {3, 3, std::nullopt},
      {3, 5, std::nullopt},
      {4, 5, std::nullopt},
      {5, 5, std::nullopt},
      {5, 6, std::nullopt},
      {6, 6, std::nullopt},
      {4, 3, Case::UnsupportedVersion},
      {5, 3, Case::UnsupportedVersion},
      {6, 5, Case::UnsupportedVersion},
      {2, 5, Case::UnsupportedVersion},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("python sends " + std::to_string(row.python_sends) + ", we accept up to " +
                 std::to_string(row.we_accept));
    const JoinerRun run = run_our_joiner(Python{row.python_sends, kCode, {}}, row.we_accept);
    EXPECT_EQ(outcome_of(run.delivered), named(row.error)) << message_of(run.delivered);
    if (row.error) {
      // We answered nothing, so it saw the connection end.
      expect_python(run.python, "eof");
      continue;
    }
    expect_python(run.python, "");
    if (!run.delivered || !run.invite) continue;
    const std::uint32_t v = row.python_sends;
    EXPECT_EQ(run.invite->version, v);
    EXPECT_EQ(run.invite->approver_name, kPythonName);
    EXPECT_EQ(run.delivered->vault_id, kPythonVaultId);
    EXPECT_EQ(hex(run.delivered->vault_key.bytes()), hex(kPythonVaultKey));
    EXPECT_EQ(run.delivered->approver_public_key, kPythonKey);
    EXPECT_EQ(run.delivered->approver_mesh_id, mesh_opt(v, kPythonMesh));
    EXPECT_EQ(field(run.python, "version"), v);
    EXPECT_EQ(field(run.python, "joiner_name"), kOurName);
    EXPECT_EQ(field(run.python, "joiner_mesh"), mesh_json(v, kOurMesh));
    EXPECT_EQ(field(run.python, "joiner_key"), hex(kOurKey));
  }
}

TEST_F(PairingInterop, PythonOpensWhatOurApproverSealsAtEachVersion) {
  struct Row {
    std::uint32_t we_send;
    std::uint32_t python_accepts;
    std::optional<Case> error;
    const char* python_error;
  };
  const Row rows[] = {
      {3, 5, std::nullopt, ""},
      {4, 5, std::nullopt, ""},
      {5, 5, std::nullopt, ""},
      {6, 6, std::nullopt, ""},
      {5, 6, std::nullopt, ""},
      {3, 3, std::nullopt, ""},
      // It hangs up without a reply: our read of it ends.
      {4, 3, Case::Io, "unsupported_version"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("we send " + std::to_string(row.we_send) + ", python accepts up to " +
                 std::to_string(row.python_accepts));
    const ApproverRun run = run_our_approver(Python{row.python_accepts, kCode, {}}, row.we_send);
    EXPECT_EQ(outcome_of(run.delivered), named(row.error)) << message_of(run.delivered);
    expect_python(run.python, row.python_error);
    if (!run.delivered) continue;
    const std::uint32_t v = row.we_send;
    EXPECT_EQ(run.delivered->joiner_name, kPythonName);
    EXPECT_EQ(run.delivered->joiner_mesh_id, mesh_opt(v, kPythonMesh));
    EXPECT_EQ(run.delivered->joiner_key, kPythonKey);
    EXPECT_EQ(field(run.python, "version"), v);
    EXPECT_EQ(field(run.python, "vault_id"), kOurVaultId);
    EXPECT_EQ(field(run.python, "vault_key"), hex(kOurVaultKey));
    EXPECT_EQ(field(run.python, "approver_name"), kOurName);
    EXPECT_EQ(field(run.python, "approver_mesh"), mesh_json(v, kOurMesh));
    EXPECT_EQ(field(run.python, "approver_key"), hex(kOurKey));
  }
}

enum class PythonIs { Approver, Joiner };

// Whoever checks first refuses and sends nothing more; the other sees the connection end.
TEST_F(PairingInterop, AnotherCodeOrAnAlteredTagIsRefusedAndNothingIsHandedOver) {
  struct Row {
    const char* what;
    PythonIs python;
    std::uint32_t version;
    std::string code;
    std::vector<std::string> faults;
    Case ours;
    const char* python_error;  // "": it finished its part
  };
  const auto kA = PythonIs::Approver;
  const auto kJ = PythonIs::Joiner;
  const Row rows[] = {
      {"it joins with another code", kJ, 5, kOtherCode, {}, Case::PairingConfirmFailed, "eof"},
      {"it joins with another code, v3", kJ, 3, kOtherCode, {}, Case::PairingConfirmFailed, "eof"},
      {"it approves with another code", kA, 5, kOtherCode, {}, Case::Io, "confirm_failed"},
      {"its mac_j altered", kJ, 5, kCode, {"--bad-mac"}, Case::PairingConfirmFailed, "eof"},
      {"its mac_a altered", kA, 5, kCode, {"--bad-mac"}, Case::PairingConfirmFailed, ""},
      {"it reflects our SPAKE2 element", kJ, 5, kCode, {"--reflect"}, Case::LanProtocol, "eof"},
      {"it joins with another code, v6", kJ, 6, kOtherCode, {}, Case::PairingConfirmFailed, "eof"},
      {"it hangs up after its reply, v6", kJ, 6, kCode, {"--hang-up"}, Case::LanProtocol,
       "hung_up"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Python py{row.version, row.code, row.faults};
    std::string ours;
    std::string message;
    nlohmann::json python;
    if (row.python == kA) {
      JoinerRun run = run_our_joiner(py, kMaxPairVersion);
      ours = outcome_of(run.delivered);
      message = message_of(run.delivered);
      python = std::move(run.python);
    } else {
      ApproverRun run = run_our_approver(py, row.version);
      ours = outcome_of(run.delivered);
      message = message_of(run.delivered);
      python = std::move(run.python);
    }
    EXPECT_EQ(ours, named(row.ours)) << message;
    expect_python(python, row.python_error);
  }
}

// The peer binds its true name in the transcript but sends another one in its record, as a
// relabelling on the path would look. Version 4 binds no names, so there the lie goes through.
TEST_F(PairingInterop, ANameChangedInTransitFailsFromVersionFive) {
  struct Row {
    PythonIs python;
    std::uint32_t version;
    std::optional<Case> ours;
    const char* python_error;
  };
  const Row rows[] = {
      {PythonIs::Joiner, 4, std::nullopt, ""},
      {PythonIs::Joiner, 5, Case::PairingConfirmFailed, "eof"},
      {PythonIs::Approver, 4, std::nullopt, ""},
      // The approver checks first: Python refuses our tag, and we see the connection end.
      {PythonIs::Approver, 5, Case::Io, "confirm_failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(
        std::string(row.python == PythonIs::Approver ? "python approves" : "python joins") +
        " at version " + std::to_string(row.version));
    const Python py{row.version, kCode, {"--lie-name", kLie}};
    if (row.python == PythonIs::Approver) {
      const JoinerRun run = run_our_joiner(py, kMaxPairVersion);
      EXPECT_EQ(outcome_of(run.delivered), named(row.ours)) << message_of(run.delivered);
      expect_python(run.python, row.python_error);
      if (run.delivered && run.invite) {
        EXPECT_EQ(run.invite->approver_name, kLie);
      }
    } else {
      const ApproverRun run = run_our_approver(py, row.version);
      EXPECT_EQ(outcome_of(run.delivered), named(row.ours)) << message_of(run.delivered);
      expect_python(run.python, row.python_error);
      if (run.delivered) {
        EXPECT_EQ(run.delivered->joiner_name, kLie);
      }
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::pairing
