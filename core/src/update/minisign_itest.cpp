// Signatures made by Debian's minisign, prehashed and in the legacy form, and damaged in each
// way that matters: every verdict of ours is held against minisign -V on the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "support/temp_dir.hpp"
#include "support/update_host.hpp"
#include "update/minisign.hpp"

namespace tolvarine_core::update {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::Minisign;
using tolvarine_test::TempDir;

// Line `n` (from 0) of a signature file replaced.
std::string with_line(const std::string& text, int n, const std::string& line) {
  // The lines of a signature file are 0 the untrusted comment, 1 the signature, 2 the trusted
  // comment and 3 the global signature. The result ends in a line break even if `text` did not.
  std::string out;
  std::size_t at = 0;
  for (int i = 0; at < text.size(); ++i) {
    const auto nl = text.find('\n', at);
    const std::string cur = text.substr(at, nl - at);
    out += (i == n ? line : cur) + "\n";
    // Without the test for npos, adding 1 would wrap to 0 and the loop would start over from the
    // first line.
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// `text` must hold at least `n` line breaks. The line asked for may be the last one without a
// break, as `substr` stops at the end of the text.
std::string line_of(const std::string& text, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// Sets up one package and two key pairs: `signer_`, whose public key is the trusted one, and
// `other_`, which plays the stranger. Each test gets its own set.
class MinisignVerdicts : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_ / "package.tar.gz";
    // The 100,003 bytes are more than the 64 KiB buffer of `verify_file`, so the package takes
    // more than one read to check.
    tolvarine_test::write_file(package_, std::string(100'000, 'p') + "end");
    auto key = parse_public_key(signer_.public_key_base64());
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
  }

  // Our verdict, and the trusted comment when it is valid.
  Result<std::string> ours(const fs::path& file, const std::string& sig_text) {
    // A text that cannot be parsed and a signature that does not hold both come back as the error
    // of one result, so a single table can cover both. The cap of 1 MiB is well above the
    // package's size and is not what refuses a row.
    TVR_TRY(const Signature sig, parse_signature(sig_text));
    return verify_file(key_, sig, file, 1u << 20);
  }

  // Must stay ahead of the signers: members are built in order and destroyed in reverse, so the
  // directory is there for as long as they are.
  TempDir dir_;
  Minisign signer_{dir_.path(), "signer"};
  Minisign other_{dir_.path(), "other"};
  fs::path package_;
  PublicKey key_;
};

TEST_F(MinisignVerdicts, OursMatchMinisignOnGoodAndDamagedSignatures) {
  const std::string comment = "timestamp:1700000000\tfile:package.tar.gz\tversion:0.22.0";
  const std::string hashed = signer_.sign(package_, comment);
  const std::string legacy = signer_.sign(package_, comment, /*legacy=*/true);
  const std::string foreign = other_.sign(package_, comment);

  const fs::path flipped = dir_ / "flipped.tar.gz";
  // Same length as the package with a single byte changed, so only the content can give it away.
  std::string bytes(100'000, 'p');
  bytes[4242] = 'q';
  tolvarine_test::write_file(flipped, bytes + "end");

  // `text` with the key id of `donor`'s signature line put in place of its own.
  const auto with_key_id_of = [](const std::string& text, const std::string& donor) {
    auto mine = base::base64_decode(line_of(text, 1)).value();
    const auto theirs = base::base64_decode(line_of(donor, 1)).value();
    // Bytes 2 to 9 of the decoded line are the key id; the algorithm letters before it and the
    // signature after it stay as they were.
    std::copy(theirs.begin() + 2, theirs.begin() + 10, mine.begin() + 2);
    return with_line(text, 1, base::base64_encode(mine));
  };

  // The two rows with swapped ids test separate checks. A foreign signature under our id gets past
  // the comparison of ids and has to fail on the signature itself; our signature under a foreign
  // id is refused by that comparison alone.
  struct Row {
    const char* what;
    fs::path file;
    std::string sig;
    bool valid;
  } rows[] = {
      {"prehashed, as signed", package_, hashed, true},
      {"legacy, as signed", package_, legacy, true},
      {"prehashed, one byte of the package flipped", flipped, hashed, false},
      {"legacy, one byte of the package flipped", flipped, legacy, false},
      {"signed with another key", package_, foreign, false},
      {"another key's signature under our key id", package_, with_key_id_of(foreign, hashed),
       false},
      {"our signature under another key id", package_, with_key_id_of(hashed, foreign), false},
      {"trusted comment edited", package_,
       with_line(hashed, 2, "trusted comment: timestamp:1700000000\tversion:9.9.9"), false},
      {"global signature of another comment", package_,
       with_line(hashed, 3, line_of(signer_.sign(package_, "version:9.9.9"), 3)), false},
      {"signature line not base64", package_, with_line(hashed, 1, "RUR*not base64*"), false},
      {"global signature not base64", package_, with_line(hashed, 3, "%%%%"), false},
      {"no trusted comment line", package_, with_line(hashed, 2, "comment: version:0.22.0"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto verdict = ours(row.file, row.sig);
    EXPECT_EQ(static_cast<bool>(verdict), row.valid) << (verdict ? "" : verdict.error().text());
    EXPECT_EQ(signer_.verifies(row.file, row.sig), row.valid) << "minisign -V disagrees";
    if (verdict) {
      EXPECT_EQ(*verdict, comment);
    } else {
      // A file that could not be read or was over the cap would not be a signature error, so the
      // kind shows that the signature was what was refused.
      EXPECT_EQ(verdict.error().kind(), ErrorKind::Server);
    }
  }
}

// minisign takes any bytes in a comment; a manifest's signature must be UTF-8 text as well,
// and is refused before any check when it is not.
TEST_F(MinisignVerdicts, TextThatIsNotUtf8IsRefusedThoughMinisignTakesIt) {
  const std::string sig = signer_.sign(package_, "version:0.22.0\xff");
  EXPECT_TRUE(signer_.verifies(package_, sig));
  const auto parsed = parse_signature_base64(tolvarine_test::base64_of(sig));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), ErrorKind::Server);
  // Every refused signature has this same kind, so only the text tells that the UTF-8 check was
  // the one that spoke.
  EXPECT_NE(parsed.error().text().find("UTF-8"), std::string::npos) << parsed.error().text();

  const auto not_base64 = parse_signature_base64("not base64 at all!");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error().kind(), ErrorKind::Server);
}

TEST_F(MinisignVerdicts, InMemoryAndFileChecksAgree) {
  // Has to match what `SetUp` writes to the package, or the check in memory fails.
  const std::string content = std::string(100'000, 'p') + "end";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  // Both forms are refused with a cap of 100,002 for 100,003 bytes, as `verify_file` looks at the
  // size before it tells the forms apart.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto sig = parse_signature(signer_.sign(package_, "version:1.0.0", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(verify(key_, *sig, bytes));
    EXPECT_FALSE(verify(key_, *sig, bytes.first(bytes.size() - 1)));
    // The legacy form reads the whole file, so its cap is the file's size.
    EXPECT_FALSE(verify_file(key_, *sig, package_, content.size() - 1));
  }
}

TEST(MinisignKeys, TheKeyBlockIsTheWholePublicKeyFileInBase64) {
  TempDir dir;
  const Minisign signer(dir.path());
  const std::string block = signer.public_key_base64();
  // The file's 113 bytes make 38 groups of three, the last one padded, and each group becomes 4
  // characters: 38 * 4 = 152.
  EXPECT_EQ(block.size(), 152u);
  EXPECT_TRUE(parse_public_key(block));
  // The cut block still has a multiple of 4 characters, so it decodes to 90 bytes and fails only
  // at its shortened key line. The last block has the right two lines, but its key line holds 2
  // bytes instead of 42.
  for (const std::string& bad : {std::string(""), block.substr(0, 120), std::string("AAAA"),
                                 tolvarine_test::base64_of("untrusted comment: x\nRWQ=\n")}) {
    const auto key = parse_public_key(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().kind(), ErrorKind::Internal);
  }
}

// A repeated field gives no version rather than the first or the last, so two values never have to
// be ranked.
TEST(MinisignComments, TheVersionFieldMustBeThereOnce) {
  struct Row {
    const char* comment;
    const char* version;
  } rows[] = {
      {"version:1.2.3", "1.2.3"},
      {"timestamp:1\tfile:a.tar.gz\tversion:1.2.3-rc.1", "1.2.3-rc.1"},
      {"timestamp:1\tfile:a.tar.gz", ""},
      {"version:1.2.3\tversion:1.2.4", ""},
      {"file:version:1.2.3", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    EXPECT_EQ(trusted_version(row.comment), row.version);
  }
}

}  // namespace
}  // namespace tolvarine_core::update
