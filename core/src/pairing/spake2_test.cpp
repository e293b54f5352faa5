/*
 * Checks one side of the SPAKE2 exchange in two ways: against python-spake2 run as a separate
 * process, and against a second instance of the same class. The peer tests compare constants,
 * password scalars, messages and keys as hex, and are skipped where the Python module is absent.
 * The remaining tests need no peer process; they cover agreement, fresh scalars, refused messages,
 * a failing random source and single use. In each exchange both sides start before either
 * finishes, because finishing takes the other side's message and wipes the secrets.
 */
#include "pairing/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pairing/pairing_test_support.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::pairing {
namespace {

using testing::hex;
using testing::python_lines;
using testing::ScriptedRandom;
using testing::unhex;

const std::string kPassword = "12345678";

crypto::ByteView pw_bytes(const std::string& pw) {
  return crypto::as_bytes(pw);
}

// Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void. The
// result is moved out since Spake2 cannot be copied.
Spake2 started(Side side, const std::string& pw = kPassword) {
  auto s = Spake2::start(side, pw_bytes(pw), base::system_random());
  EXPECT_TRUE(s) << s.error();
  return std::move(s).value();
}

// python-spake2 as the other side: it starts (with the given entropy, if any), prints its
// message, then finishes with `ours` (unless "-") and prints its key.
constexpr const char* kPeerScript =
    "import sys\n"
    "from spake2 import SPAKE2_A, SPAKE2_B\n"
    "side, pw, ours, ida, idb, ent = sys.argv[1:7]\n"
    "kw = {'entropy_f': (lambda n: bytes.fromhex(ent)[:n])} if ent != '-' else {}\n"
    "cls = SPAKE2_A if side == 'A' else SPAKE2_B\n"
    "s = cls(pw.encode(), idA=ida.encode(), idB=idb.encode(), **kw)\n"
    "print(s.start().hex())\n"
    "if ours != '-': print(s.finish(bytes.fromhex(ours)).hex())\n";

struct PeerRun {
  std::vector<std::uint8_t> message;
  std::string key_hex;  // empty when it did not finish
};

// With "-" for `ours_hex` the script prints one line and `key_hex` stays empty; with a message it
// prints a second line, the key. No output at all records a failure yet still returns an empty
// message, so callers check its size before indexing it.
PeerRun python_peer(char side, const std::string& pw, const std::string& ours_hex,
                    const std::string& entropy_hex = "-") {
  std::string err;
  const auto lines = python_lines(kPeerScript,
                                  {std::string(1, side), pw, ours_hex, std::string(kIdentityA),
                                   std::string(kIdentityB), entropy_hex},
                                  err);
  EXPECT_FALSE(lines.empty()) << err;
  PeerRun out;
  if (!lines.empty()) out.message = unhex(lines[0]);
  if (lines.size() > 1) out.key_hex = lines[1];
  return out;
}

class Spake2Python : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so a missing module shows up as skipped
  // tests, not failures.
  void SetUp() override {
    if (!testing::debian_python_has("spake2")) {
      GTEST_SKIP() << "python3-spake2 not installed (apt-get install python3-spake2)";
    }
  }
};

TEST_F(Spake2Python, ConstantsAndPasswordScalarAreTheLibrarys) {
  std::string err;
  const auto lines = python_lines(
      "import sys\n"
      "from spake2.parameters.ed25519 import ParamsEd25519 as P\n"
      "g = P.group\n"
      "print(P.M.to_bytes().hex())\n"
      "print(P.N.to_bytes().hex())\n"
      "for pw in sys.argv[1:]: print(g.scalar_to_bytes(g.password_to_scalar(pw.encode())).hex())\n",
      {"12345678", "00000000", ""}, err);
  // Two constants plus one scalar for each of three passwords. The assertion must be fatal because
  // the code below indexes lines[0] to lines[4].
  ASSERT_EQ(lines.size(), 5u) << err;
  EXPECT_EQ(hex(spake2_m()), lines[0]);
  EXPECT_EQ(hex(spake2_n()), lines[1]);
  for (const auto& [pw, line] : std::vector<std::pair<std::string, std::string>>{
           {"12345678", lines[2]}, {"00000000", lines[3]}, {"", lines[4]}}) {
    SCOPED_TRACE(pw);
    auto scalar = spake2_password_scalar(pw_bytes(pw));
    ASSERT_TRUE(scalar);
    EXPECT_EQ(hex(scalar->bytes()), line);
  }
}

TEST_F(Spake2Python, SameEntropyGivesTheLibrarysMessageByteForByte) {
  std::vector<std::uint8_t> entropy(64);
  // A repeatable pattern that wraps at 256: byte 0 is 3, byte 1 is 10, byte 36 is 255 and byte 37
  // is 6. Distinct neighbouring bytes make a wrong byte order change the scalar.
  for (std::size_t i = 0; i < entropy.size(); ++i)
    entropy[i] = static_cast<std::uint8_t>(7 * i + 3);
  for (const char side : {'A', 'B'}) {
    SCOPED_TRACE(side);
    ScriptedRandom random(entropy);
    // The cast is valid because the enumerators of Side are the character codes themselves, 0x41
    // for 'A' and 0x42 for 'B'.
    auto ours = Spake2::start(static_cast<Side>(side), pw_bytes(kPassword), random);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->message().size(), kMessageLen);
    EXPECT_EQ(ours->message()[0], static_cast<std::uint8_t>(side));
    const auto theirs = python_peer(side, kPassword, "-", hex(entropy));
    EXPECT_EQ(hex(ours->message()), hex(theirs.message));
  }
}

TEST_F(Spake2Python, EitherSideAgainstTheLibraryAgreesOnKOnlyWithTheSamePassword) {
  struct Row {
    Side ours;
    std::string their_password;
    bool same_key;
  };
  const Row rows[] = {
      {Side::A, kPassword, true},
      {Side::B, kPassword, true},
      {Side::A, "12345679", false},
      {Side::B, "1234-5678", false},  // un-normalised text is another password
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(1, static_cast<char>(row.ours)) + " vs " + row.their_password);
    Spake2 ours = started(row.ours);
    const char their_side = row.ours == Side::A ? 'B' : 'A';
    const auto theirs = python_peer(their_side, row.their_password, hex(ours.message()));
    ASSERT_EQ(theirs.message.size(), kMessageLen);
    EXPECT_EQ(theirs.message[0], static_cast<std::uint8_t>(their_side));
    ASSERT_EQ(theirs.key_hex.size(), 64u);
    auto k = std::move(ours).finish(theirs.message);
    // Finishing succeeds even in the rows with a different password: the protocol step cannot
    // detect the mismatch, which shows only as unequal keys.
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(hex(k->bytes()) == theirs.key_hex, row.same_key);
  }
}

TEST(Spake2, OurTwoSidesAgreeExactlyWhenThePasswordsMatch) {
  // The empty password also checks the already-finished guard in finish, which needs both an empty
  // password and an all-zero scalar, so a fresh side with no password still gets through.
  for (const auto& [pw_b, same] : std::vector<std::pair<std::string, bool>>{
           {kPassword, true}, {"12345670", false}, {"", false}}) {
    SCOPED_TRACE(pw_b);
    Spake2 a = started(Side::A);
    Spake2 b = started(Side::B, pw_b);
    const Message msg_a = a.message();
    const Message msg_b = b.message();
    auto k_a = std::move(a).finish(msg_b);
    auto k_b = std::move(b).finish(msg_a);
    ASSERT_TRUE(k_a);
    ASSERT_TRUE(k_b);
    EXPECT_EQ(*k_a == *k_b, same);
  }
}

TEST(Spake2, FreshScalarsGiveFreshMessages) {
  Spake2 a1 = started(Side::A);
  Spake2 a2 = started(Side::A);
  // The password part of the message, pw*M, is the same for both, so a difference can only come
  // from the random scalar.
  EXPECT_NE(hex(a1.message()), hex(a2.message()));
}

std::vector<std::uint8_t> with_side(std::uint8_t side, const std::vector<std::uint8_t>& element) {
  // Sized first: gcc 12 at -O2 warns about a vector that grows from an initializer list.
  std::vector<std::uint8_t> out(1 + element.size());
  out[0] = side;
  std::copy(element.begin(), element.end(), out.begin() + 1);
  return out;
}

TEST(Spake2, FinishRefusesMalformedMessages) {
  // The approver's side finishing against a joiner that sends each of these.
  Spake2 probe_b = started(Side::B);
  const std::vector<std::uint8_t> good_b(probe_b.message().begin(), probe_b.message().end());
  const std::vector<std::uint8_t> good_element(good_b.begin() + 1, good_b.end());

  // An element built from the password itself unblinds to the neutral element.
  auto pw = spake2_password_scalar(pw_bytes(kPassword));
  ASSERT_TRUE(pw);
  std::vector<std::uint8_t> pw_n(kElementLen);
  // This element is a valid point and not our own, so it passes the earlier checks. Side A then
  // computes pw*N - pw*N, and the last scalar multiplication refuses the result.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(pw_n.data(), pw->data(), spake2_n().data()), 0);
  // The point of order 2 added to a good element: on the curve, outside the prime-order group.
  const auto order_two = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::vector<std::uint8_t> mixed(kElementLen);
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), good_element.data(), order_two.data()), 0);

  struct Row {
    const char* what;
    std::vector<std::uint8_t> message;  // empty: our own element, reflected with side B
  };
  std::vector<std::uint8_t> long_b = good_b;
  long_b.push_back(0);
  // The first three rows fail on length, which is tested before byte 0 is read, and the next three
  // on the side byte. The four after that fail the point check, "password times N" fails in the
  // unblinding arithmetic, and "reflected" fails the comparison with our own element.
  const Row rows[] = {
      {"32 bytes", good_element},
      {"34 bytes", long_b},
      {"empty", {}},
      {"own side byte", with_side('A', good_element)},
      {"symmetric side byte", with_side('S', good_element)},
      {"zero side byte", with_side(0, good_element)},
      {"not a point", with_side('B', std::vector<std::uint8_t>(kElementLen, 0xff))},
      {"neutral element",
       with_side('B', unhex("0100000000000000000000000000000000000000000000000000000000000000"))},
      {"small order", with_side('B', order_two)},
      {"outside the prime-order group", with_side('B', mixed)},
      {"password times N", with_side('B', pw_n)},
      {"reflected", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row needs a new side, since finish wipes the secrets even when it refuses; a reused one
    // would report Encrypt instead of LanProtocol.
    Spake2 a = started(Side::A);
    std::vector<std::uint8_t> message = row.message;
    // Two rows hold an empty vector, so the label tells them apart: "empty" is sent as zero bytes,
    // "reflected" is filled in here because its content depends on this row's fresh side.
    if (std::string_view(row.what) == "reflected") {
      message.assign(a.message().begin(), a.message().end());
      // Our message leads with 'A'; without this change the side check would refuse it and the
      // reflection check would not be reached.
      message[0] = 'B';
    }
    auto k = std::move(a).finish(message);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().code(), Case::LanProtocol);
    EXPECT_EQ(k.error().text(), "malformed pairing handshake message");
  }

  // The same good message is accepted, so the rows above fail for their one fault each.
  Spake2 a = started(Side::A);
  EXPECT_TRUE(std::move(a).finish(good_b));
}

TEST(Spake2, ARandomSourceThatFailsIsReported) {
  tolvarine_test::FailingRandom random("no entropy");
  auto s = Spake2::start(Side::A, pw_bytes(kPassword), random);
  ASSERT_FALSE(s);
  // The source's error leaves start before any point arithmetic, so the code is Random and not the
  // Encrypt that start gives for a degenerate scalar.
  EXPECT_EQ(s.error().code(), Case::Random);
  EXPECT_EQ(s.error().user_message(), "could not get randomness: no entropy");
}

TEST(Spake2, FinishWipesTheSideSoItCannotFinishTwice) {
  Spake2 a = started(Side::A);
  Spake2 b = started(Side::B);
  const Message msg_b = b.message();
  ASSERT_TRUE(std::move(a).finish(msg_b));
  // std::move is only a cast, so `a` is still the object that the first finish wiped. The same
  // message was accepted a moment ago, so the refusal comes from the cleared password and zeroed
  // scalar.
  auto again = std::move(a).finish(msg_b);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace tolvarine_core::pairing
