/*
 * Pins the crypto primitives to published vectors, to values from independent implementations
 * (libsodium, Python) and to exact error cases. Small helpers turn hex text, byte ranges and
 * counting keys into inputs, and results are compared as hex so that a mismatch prints readably.
 * Many tests are tables whose rows run through one loop, with `SCOPED_TRACE` naming the row that
 * fails. The tests share no mutable state of their own, apart from the last one, which sets an
 * environment variable for a child process and must clear it again. The two Python comparisons
 * skip themselves when the needed module cannot be imported.
 */
#include "foundation/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/sodium.hpp"
#include "support/failing_random.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::crypto {
namespace {

// Reads two digits at a time and drops an unpaired last character, so "0aff\n" gives the two bytes
// 0a and ff; the nacl test relies on this for Python's trailing newline. A pair that does not
// start with a hex digit makes `std::stoi` throw, which fails the test.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(ByteView bytes) {
  std::string out;
  // Two digits plus the terminating NUL that `snprintf` writes.
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Half-open: `from` is included and `to` is not, so (0xf0, 0xfa) gives ten bytes and an end of
// 0x100 is needed to include 0xff.
std::vector<std::uint8_t> range_bytes(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// A key of consecutive bytes, recognisable in hex output: `key_of(0x80)` holds 80, 81, up to 9f.
// Different `first` values from 0 to 255 give different keys; sums past 255 wrap.
Key key_of(int first) {
  std::array<std::uint8_t, kKeyLen> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(first + i);
  return Key(raw);
}

// Debian's own interpreter: the python3 first on PATH may not see Debian's modules.
constexpr const char* kDebianPython = "/usr/bin/python3";

// Asks the interpreter itself, by running the import and taking exit code 0 as success, so a
// module that is installed but broken counts as absent too. The program check comes first so that
// a missing interpreter leads to a skip.
bool debian_python_has(const std::string& module) {
  if (!tolvarine_test::have_program(kDebianPython)) return false;
  return tolvarine_test::run_program({kDebianPython, "-c", "import " + module}).exit_code == 0;
}

// --- Key, randomness ------------------------------------------------------------------------

TEST(Key, FromBytesTakesExactlyThirtyTwo) {
  // One byte either side of the right length, plus empty and double length, so that neither
  // truncation nor padding could pass unnoticed.
  for (std::size_t len : {0u, 31u, 32u, 33u, 64u}) {
    SCOPED_TRACE(len);
    const std::vector<std::uint8_t> bytes(len, 7);
    auto key = Key::from_bytes(bytes);
    if (len == kKeyLen) {
      ASSERT_TRUE(key);
      EXPECT_EQ(hex(key->bytes()), hex(bytes));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().code(), Case::MalformedKey);
    }
  }
}

TEST(Key, MoveLeavesNoCopyBehindAndCloneIsEqual) {
  Key original = key_of(1);
  // Taken before the move, because it is the reference that both later moves are compared with.
  const Key copy = original.clone();
  EXPECT_TRUE(copy == original);
  EXPECT_FALSE(copy == key_of(2));

  Key moved = std::move(original);
  EXPECT_TRUE(moved == copy);
  // The moved-from key must not keep the secret around.
  EXPECT_EQ(hex(original.bytes()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)

  // Starts with a different key, so the comparison below holds only if move assignment replaces
  // the old bytes.
  Key target = key_of(9);
  target = std::move(moved);
  EXPECT_TRUE(target == copy);
  EXPECT_EQ(hex(moved.bytes()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
}

TEST(Random, FreshValuesAndSourceFailureIsReported) {
  auto a = random_array<24>(base::system_random());
  auto b = random_array<24>(base::system_random());
  ASSERT_TRUE(a && b);
  // Two honest 24-byte draws coincide with probability 2^-192, so equality means that the source
  // repeats itself.
  EXPECT_NE(*a, *b);

  // Both entry points must hand on the source's failure and give no value; the full message is
  // checked once, to show that the source's own text survives in it.
  tolvarine_test::FailingRandom broken("source gone");
  auto bad = random_array<16>(broken);
  auto bad_key = random_key(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Case::Random);
  EXPECT_EQ(bad.error().user_message(), "could not get randomness: source gone");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().code(), Case::Random);
}

// --- Argon2id -------------------------------------------------------------------------------

// Costs come from files and codes anyone with write access can edit: one just over a ceiling
// must be refused by name, before Argon2id allocates anything; the ceiling itself is allowed.
TEST(DeriveKey, CeilingsRefuseCostsJustAboveThem) {
  struct Row {
    const char* name;
    KdfParams params;
    const char* message;  // empty: accepted
  };
  // The ceiling and floor rows test inclusive limits: 1048576 KiB passes and 1048577 does not. The
  // refused rows spell out the numbers, so changing a ceiling constant means changing these texts
  // as well.
  const Row rows[] = {
      {"every cost at its ceiling", {kMaxMCost, kMaxTCost, kMaxParallelism}, ""},
      {"every cost at its floor", {kMinMCost, kMinTCost, kMinParallelism}, ""},
      {"memory one KiB over",
       {kMaxMCost + 1, 3, 4},
       "key derivation failed: kdf parameters above the allowed maximum "
       "(m_cost 1048577 KiB > 1048576)"},
      {"memory far over",
       {4194304, 3, 4},
       "key derivation failed: kdf parameters above the allowed maximum "
       "(m_cost 4194304 KiB > 1048576)"},
      {"one pass over",
       {65536, kMaxTCost + 1, 4},
       "key derivation failed: kdf parameters above the allowed maximum (t_cost 65 > 64)"},
      {"one lane over",
       {65536, 3, kMaxParallelism + 1},
       "key derivation failed: kdf parameters above the allowed maximum (parallelism 65 > 64)"},
      // A floor is the stronger claim (a downgrade), so it is named even when a ceiling is broken.
      {"under one floor and over another",
       {1024, 1000, 4},
       "kdf parameters below allowed minimum (possible downgrade attack)"},
  };
  const auto salt = range_bytes(0, 16);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_kdf_params(row.params);
    // Accepted rows stop here on purpose: going on to `derive_key` would really run Argon2id, at
    // the ceiling with 1 GiB and 64 passes.
    if (std::string(row.message).empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().user_message(), row.message);
    // derive_key gives the same error at once; run, "memory far over" alone would take 4 GiB.
    auto key = derive_key("correct horse", salt, row.params);
    ASSERT_FALSE(key);
    // Compares whole errors rather than codes, which ties `derive_key` to the same check with the
    // same wording.
    EXPECT_EQ(key.error(), checked.error());
  }
}

TEST(DeriveKey, RefusesWeakOrImpossibleParameters) {
  const auto salt16 = range_bytes(0, 16);
  // One byte under the shortest salt that Argon2 accepts, which is 8.
  const auto salt7 = range_bytes(0, 7);
  struct Row {
    const char* name;
    KdfParams params;
    const std::vector<std::uint8_t>* salt;
    Case expected;
  };
  // Argon2 needs 8 KiB per lane: 19456 / 8 = 2432, so 2433 lanes is the first count too many for
  // that memory. For 2^24 lanes, 8 * 2^24 = 2^27 KiB is just enough, which leaves the lane count
  // as the fault rather than the memory per lane.
  const Row rows[] = {
      {"memory below floor", {19455, 2, 1}, &salt16, Case::WeakKdfParams},
      {"one pass", {19456, 1, 1}, &salt16, Case::WeakKdfParams},
      {"no lanes", {19456, 2, 0}, &salt16, Case::WeakKdfParams},
      // Floors are checked before the salt: a downgrade is named as such.
      {"weak and short salt", {1024, 2, 1}, &salt7, Case::WeakKdfParams},
      // The lane ceiling now refuses these two before Argon2id would.
      {"less than 8 KiB per lane", {19456, 2, 2433}, &salt16, Case::Kdf},
      {"2^24 lanes with memory enough for them", {1u << 27, 2, 1u << 24}, &salt16, Case::Kdf},
      {"salt below 8 bytes", {19456, 2, 1}, &salt7, Case::Kdf},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = derive_key("correct horse", *row.salt, row.params);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code(), row.expected);
    // The prefix alone would tell the user nothing, so some reason must follow it.
    if (row.expected == Case::Kdf) {
      EXPECT_GT(key.error().user_message().size(), std::string("key derivation failed: ").size());
    }
  }
}

TEST(DeriveKey, MatchesLibsodiumsOwnArgon2idAtTheFloor) {
  // libsodium carries an Argon2 implementation of its own (lanes fixed at 1, 16-byte salts).
  const auto salt = range_bytes(0x10, 0x20);
  const std::string pass = "correct horse battery staple";
  auto key = derive_key(pass, salt, {19456, 2, 1});
  ASSERT_TRUE(key);
  // A second run with equal inputs shows that the result depends on nothing else, as reopening a
  // vault requires.
  auto again = derive_key(pass, salt, {19456, 2, 1});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*key == *again);

  // libsodium is called directly below, so it has to be initialised here and not as a side effect
  // of our own functions.
  ASSERT_TRUE(base::ensure_sodium());
  std::array<std::uint8_t, 32> expected{};
  // libsodium takes the memory limit in bytes where `KdfParams` counts KiB, hence 19456 * 1024 =
  // 19922944; the 2 before it is the number of passes.
  ASSERT_EQ(crypto_pwhash(expected.data(), expected.size(), pass.data(), pass.size(), salt.data(),
                          2, 19456u * 1024u, crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(hex(key->bytes()), hex(expected));

  // One letter more than the first passphrase, so a derivation that cut its input short would give
  // the same key and fail here.
  auto other_pass = derive_key("correct horse battery stapler", salt, {19456, 2, 1});
  ASSERT_TRUE(other_pass);
  EXPECT_FALSE(*other_pass == *key);
}

TEST(DeriveKey, MatchesPythonArgon2WithFourLanesAndAnEightByteSalt) {
  if (!debian_python_has("argon2.low_level")) GTEST_SKIP() << "python3-argon2 not installed";
  // Eight bytes is the shortest salt allowed. libsodium's function cannot take it, nor more than
  // one lane, which is why Python is the reference here.
  const auto salt = unhex("0102030405060708");
  const std::string pass = "pässphrase";  // UTF-8 bytes, as the desktop passes them
  auto key = derive_key(pass, salt, {19456, 2, 4});
  ASSERT_TRUE(key);

  // Costs are repeated as literals and must match the `derive_key` call above; version 19 is 0x13,
  // Argon2 v1.3.
  const std::string script =
      "import sys, argon2.low_level as a\n"
      "print(a.hash_secret_raw(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), "
      "time_cost=2, memory_cost=19456, parallelism=4, hash_len=32, type=a.Type.ID, "
      "version=19).hex())\n";
  // Passphrase and salt travel as hex, so the child's locale cannot change the non-ASCII bytes on
  // their way through the argument list.
  const auto run =
      tolvarine_test::run_program({kDebianPython, "-c", script, hex(as_bytes(pass)), hex(salt)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Python's `print` ends the line, so the newline is added to our side.
  EXPECT_EQ(hex(key->bytes()) + "\n", run.out);
}

// --- HMAC, HKDF, subkeys --------------------------------------------------------------------

TEST(HmacSha256, Rfc4231VectorsWholeAndInPieces) {
  struct Row {
    std::vector<std::uint8_t> key;
    std::string data;
    const char* mac;
  };
  // The keys fall on both sides of SHA-256's 64-byte block: 20 and 4 bytes are padded, while 131
  // bytes must be hashed down first.
  const Row rows[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    EXPECT_EQ(hex(hmac_sha256(row.key, as_bytes(row.data))), row.mac);

    // A primed state copied half-way finishes both messages independently.
    const std::string_view data = row.data;
    HmacSha256 primed(row.key);
    primed.update(data.substr(0, 3));
    // The copy has to own its state: feeding it other text must not reach `primed`, whose MAC is
    // still expected to match the vector.
    HmacSha256 fork = primed;
    fork.update("something else");
    primed.update(data.substr(3));
    EXPECT_EQ(hex(primed.finish()), row.mac);
    EXPECT_EQ(hex(primed.finish()), row.mac) << "finish must not disturb the state";
    EXPECT_NE(hex(fork.finish()), row.mac);
  }
}

TEST(Hkdf, Rfc5869Sha256Cases) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  // Output lengths are not multiples of 32, so the last block must be cut: 42 is 32 + 10 and 82 is
  // 32 + 32 + 18. Case 3 also covers the default salt used when none is given.
  const Row rows[] = {
      {"case 1", std::vector<std::uint8_t>(22, 0x0b), range_bytes(0x00, 0x0d),
       range_bytes(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e"
       "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (no salt, no info)",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Key prk = hkdf_extract(row.salt, row.ikm);
    // Checked before expanding, so that a failure shows which of the two HKDF steps is wrong.
    EXPECT_EQ(hex(prk.bytes()), row.prk);
    auto okm = hkdf_expand(prk.bytes(), row.info, row.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(okm->span()), row.okm);
  }
}

TEST(Hkdf, ExpandBoundsAndSubkeyIsItsFirstBlock) {
  const Key key = key_of(0);
  // HKDF numbers its 32-byte blocks with a single byte starting at 1, so 255 * 32 = 8160 bytes is
  // the most it can give; one byte more must be refused.
  EXPECT_TRUE(hkdf_expand(key.bytes(), {}, 255 * 32));
  auto too_long = hkdf_expand(key.bytes(), {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code(), Case::Kdf);
  // A pseudorandom key must be at least one digest long, so 31 bytes is the longest that is still
  // refused.
  auto short_prk = hkdf_expand(key.bytes().first(31), {}, 32);
  ASSERT_FALSE(short_prk);
  EXPECT_EQ(short_prk.error().code(), Case::Kdf);

  for (std::string_view label : {"", "tolvarine clip store",
                                 "a label longer than one sha-256 block, "
                                 "so that HMAC hashes it in two parts"}) {
    SCOPED_TRACE(label);
    // Asks for two blocks although a subkey is one. The first block does not depend on the
    // requested length, so its 32 bytes must equal the subkey, for an empty label as well.
    auto expanded = hkdf_expand(key.bytes(), as_bytes(label), 64);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(hex(derive_subkey(key, label).bytes()), hex(expanded->span().first(32)));
  }
  // Separation in both directions: another label or another key must give another subkey.
  EXPECT_FALSE(derive_subkey(key, "a") == derive_subkey(key, "b"));
  EXPECT_FALSE(derive_subkey(key, "a") == derive_subkey(key_of(1), "a"));
}

// Every device of a vault must derive these independently; the values were computed with
// Python's hmac module from the fixed labels, so a changed label shows up here.
TEST(CheckValue, FixedValuesThatEveryDeviceComputes) {
  const Key key = key_of(0);
  EXPECT_EQ(hex(check_value(key)),
            "a00257a63cc0840772dcefa9b2c9ce799d915a8f40274bc0449371be5bb45f18");
  // The two routes must agree, since callers may finish the primed state themselves instead of
  // calling `check_value`.
  EXPECT_EQ(hex(check_value_ctx(key).finish()), hex(check_value(key)));
  EXPECT_EQ(hex(auth_key(key).bytes()),
            "9351ddbb2d1ce075f84d4ed32f2ced3765dc8a62fe662d476b2e0286ae53432c");
  EXPECT_NE(hex(check_value(key_of(1))), hex(check_value(key)));
}

TEST(CheckValue, VerifyWantsExactlyTheThirtyTwoBytes) {
  const Key key = key_of(0);
  const Digest good = check_value(key);
  // The right value plus a zero byte: a comparison that looked only at the first 32 bytes would
  // accept it.
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  std::vector<std::uint8_t> flipped(good.begin(), good.end());
  // Changes the lowest bit of the last byte, so a comparison that stops early would miss it.
  flipped[31] ^= 1;
  const Digest other = check_value(key_of(1));
  struct Row {
    const char* name;
    ByteView stored;
    bool expected;
  };
  // The rows hold views, not copies, so `good`, `longer`, `flipped` and `other` must outlive the
  // table. The empty view stands for a record with no stored value.
  const Row rows[] = {
      {"own value", good, true},
      {"31-byte prefix", ByteView(good).first(31), false},
      {"33 bytes with a matching prefix", longer, false},
      {"last bit flipped", flipped, false},
      {"another key's value", other, false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verify_check_value(key, row.stored), row.expected);
  }
}

// --- XChaCha20-Poly1305 ---------------------------------------------------------------------

TEST(Seal, XChaChaVectorOfTheIrtfDraft) {
  // draft-irtf-cfrg-xchacha-03, appendix A.3.1.
  const Key key = key_of(0x80);
  // The draft's nonce is the bytes 40 to 57, and its key, built above, is 80 to 9f.
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto sealed = encrypt(key, nonce, aad, as_bytes(plain)).value();
  // The last 16 bytes of the expected text are the tag, placed directly after the ciphertext; a
  // change in that layout would make existing sealed data unreadable.
  EXPECT_EQ(
      hex(sealed),
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
  auto opened = decrypt(key, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), plain);
}

TEST(Seal, EmptyPlaintextIsJustTheTag) {
  const Key key = key_of(3);
  const Nonce nonce{};
  const auto sealed = encrypt(key, nonce, as_bytes("aad"), {}).value();
  // The cipher adds no padding, so nothing but the tag remains; it still authenticates the
  // associated data.
  ASSERT_EQ(sealed.size(), kTagLen);
  auto opened = decrypt(key, nonce, as_bytes("aad"), sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Seal, EveryMismatchGivesTheSameDecryptError) {
  const Key key = key_of(5);
  Nonce nonce{};
  nonce[0] = 1;
  const std::vector<std::uint8_t> aad = {'c', 'l', 'i', 'p'};
  const std::string plain = "the copied text";
  const auto sealed = encrypt(key, nonce, aad, as_bytes(plain)).value();
  ASSERT_EQ(sealed.size(), plain.size() + kTagLen);

  Nonce other_nonce = nonce;
  // The last nonce byte: XChaCha20 derives a subkey from the first 16 bytes and uses the last 8
  // separately, so this checks that the tail counts too.
  other_nonce[23] ^= 1;
  std::vector<std::uint8_t> other_aad = aad;
  other_aad[0] ^= 1;
  std::vector<std::uint8_t> body_flipped = sealed;
  body_flipped.at(0) ^= 1;
  std::vector<std::uint8_t> tag_flipped = sealed;
  tag_flipped.back() ^= 1;
  const Key other_key = key_of(6);
  // Keys are held by pointer because `Key` cannot be copied; the pointers and views refer to the
  // locals above, which live until the loop ends.
  struct Row {
    const char* name;
    const Key* key;
    const Nonce* nonce;
    ByteView aad;
    ByteView sealed;
  };
  // Each row departs from the good call in one respect. The last three shorten the input: one byte
  // missing, 15 bytes (one less than a tag), and nothing.
  const Row rows[] = {
      {"wrong key", &other_key, &nonce, aad, sealed},
      {"wrong nonce", &key, &other_nonce, aad, sealed},
      {"changed associated data", &key, &nonce, other_aad, sealed},
      {"missing associated data", &key, &nonce, {}, sealed},
      {"changed ciphertext", &key, &nonce, aad, body_flipped},
      {"changed tag", &key, &nonce, aad, tag_flipped},
      {"last byte cut", &key, &nonce, aad, ByteView(sealed).first(sealed.size() - 1)},
      {"shorter than the tag", &key, &nonce, aad, ByteView(sealed).first(15)},
      {"empty", &key, &nonce, aad, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = decrypt(*row.key, *row.nonce, row.aad, row.sealed);
    ASSERT_FALSE(opened);
    // The same code for each row keeps the caller from learning which input was wrong.
    EXPECT_EQ(opened.error().code(), Case::Decrypt);
  }
}

TEST(Seal, InteroperatesWithPythonNacl) {
  if (!debian_python_has("nacl.bindings")) GTEST_SKIP() << "python3-nacl not installed";
  const Key key = key_of(0x21);
  auto nonce = random_array<kNonceLen>(base::system_random());
  ASSERT_TRUE(nonce);
  const auto aad = range_bytes(0, 40);
  const auto plain = range_bytes(0, 256);

  // Python opens ours and seals its own reply under the same key, nonce and associated data.
  const std::string script =
      "import sys\n"
      "from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as d, "
      "crypto_aead_xchacha20poly1305_ietf_encrypt as e\n"
      "k, n, a, c = (bytes.fromhex(x) for x in sys.argv[1:5])\n"
      "m = d(c, a, n, k)\n"
      "print(m.hex())\n"
      "print(e(m[::-1], a, n, k).hex())\n";
  const auto sealed = encrypt(key, *nonce, aad, plain).value();
  // The script unpacks its arguments in the order key, nonce, associated data, sealed bytes, so
  // this order must match it.
  const auto run = tolvarine_test::run_program(
      {kDebianPython, "-c", script, hex(key.bytes()), hex(*nonce), hex(aad), hex(sealed)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The output has two lines: the plaintext Python recovered, then its sealed reply. The first
  // newline separates them.
  const auto newline = run.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(run.out.substr(0, newline), hex(plain));

  const auto reply = unhex(run.out.substr(newline + 1));
  auto opened = decrypt(key, *nonce, aad, reply);
  ASSERT_TRUE(opened);
  // Python seals the plaintext reversed, so the reply differs from what we sent and merely echoing
  // our own bytes could not pass.
  const std::vector<std::uint8_t> reversed(plain.rbegin(), plain.rend());
  EXPECT_EQ(hex(opened->span()), hex(reversed));
}

// --- SHA-256 --------------------------------------------------------------------------------

TEST(Sha256, KnownDigestsWholeAndIncremental) {
  struct Row {
    std::string data;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // One hasher serves all rows, so anything `finish` left behind from one row would spoil the next
  // digest.
  Sha256 hasher;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.size());
    EXPECT_EQ(hex(sha256(row.data)), row.digest);
    // Uneven pieces across block boundaries; finish starts the same hasher over.
    std::string_view rest = row.data;
    // Pieces grow as 1, 4, 13, 40, 121, so the running total goes 1, 5, 18, 58, 179 and the fifth
    // piece starts inside the first 64-byte block and ends beyond it. With empty data the loop
    // does not run, and `finish` hashes nothing.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const std::size_t take = std::min(piece, rest.size());
      hasher.update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(hex(*hasher.finish()), row.digest);
  }
  // Moved after a `finish`, so the new owner must take over a context that is ready for a new
  // round.
  Sha256 moved = std::move(hasher);
  EXPECT_EQ(hex(*moved.update("abc").finish()), rows[1].digest);
}

// An OpenSSL configured without its default provider has no SHA-256: hashing goes on with the
// same digests instead of ending the process. Run in a fresh child, whose OpenSSL starts under
// that configuration.
TEST(Sha256, OpenSslWithoutTheAlgorithmStillHashes) {
  // The threadsafe style starts the test binary again for the child instead of only forking, so an
  // OpenSSL already initialised in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const tolvarine_test::TempDir dir;
  // Activates only the null provider, which offers no algorithms; with a provider named
  // explicitly, OpenSSL does not load its default one by itself.
  tolvarine_test::write_file(dir / "null.cnf",
                             "openssl_conf = openssl_init\n"
                             "[openssl_init]\nproviders = provider_sect\n"
                             "[provider_sect]\nnull = null_sect\n"
                             "[null_sect]\nactivate = 1\n");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Has to be set before the child starts, because OpenSSL reads its configuration once, when it
  // initialises.
  ASSERT_EQ(setenv("OPENSSL_CONF", (dir / "null.cnf").c_str(), 1), 0);
  // The child checks the piecewise hash, reuse after `finish` and the one-shot function, and
  // reports through its exit code, as its variables are lost to the parent.
  EXPECT_EXIT(
      {
        Sha256 hasher;
        auto pieces = hasher.update("a").update("bc").finish();
        auto again = hasher.update("abc").finish();
        const bool ok = hex(sha256("abc")) == abc && pieces && hex(*pieces) == abc && again &&
                        hex(*again) == abc;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Cleared so that tests and child programs run later in this process do not pick up the crippled
  // configuration.
  unsetenv("OPENSSL_CONF");
}

}  // namespace
}  // namespace tolvarine_core::crypto
