// The identity commands: codes of a known key, the copy to a real X11 clipboard (read back with
// xclip), and QR codes that Debian's own tools render (rsvg-convert) and decode (zbarimg).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "keys/identity_commands.hpp"
#include "keys/system_clipboard.hpp"
#include "support/memory_vault.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"
#include "vault/pairing_v3.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_test::MemoryVault;

// RFC 7748, section 6.1, Alice: the secret as the keychain holds it, and its public codes.
constexpr const char* kAliceSecretB64 = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
constexpr const char* kAlicePublicB64 = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kAliceFingerprint = "300c 9c96 03b9 2a4b";

// Fixture for the commands that read the device key. It works on an in-memory vault, so each test
// decides what the keychain holds and whether it answers.
class IdentityCommands : public ::testing::Test {
 protected:
  // Each call destroys the previous DeviceIdentity and builds a new one over the same vault_, so
  // nothing the old object held in memory carries over. Code that needs the object just built must
  // use *identity_, as a second call would replace it.
  DeviceIdentity& identity() {
    identity_.emplace(IdentityContext{vault_,
                                      recent_,
                                      {},
                                      tolvarine_core::base::system_clock(),
                                      tolvarine_core::base::system_random()});
    return *identity_;
  }

  // Members are destroyed in reverse order, so identity_ goes first, while the vault and error
  // list it was given still exist, and the temporary home goes last.
  tolvarine_test::TempHome home_;
  MemoryVault vault_;
  diagnostics::RecentErrors recent_{tolvarine_core::base::system_clock()};
  std::optional<DeviceIdentity> identity_;
};

// Checks all three public codes against one known key pair, so the secret, its derived public key
// and the printed forms have to agree.
TEST_F(IdentityCommands, ShowTheCodesOfTheStoredIdentity) {
  vault_.put(kDeviceKeyAccount, kAliceSecretB64);
  auto pub = tolvarine_core::base::base64_decode(kAlicePublicB64);
  ASSERT_TRUE(pub);
  tolvarine_core::pairing_v3::PublicKey pub_bytes{};
  // The copy has no bound of its own: it relies on the 44-character constant, with its single pad
  // character, decoding to 32 bytes.
  std::copy(pub->begin(), pub->end(), pub_bytes.begin());

  // The second pass starts from a new identity object, so equal codes there come from the stored
  // secret and not from the first object's memory.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto payload = this_device_pairing_payload(identity());
    // Reads from the object that the payload call just created; calling identity() here would test
    // a different one.
    auto fingerprint = this_device_fingerprint(*identity_);
    auto code = this_device_short_code(*identity_);
    ASSERT_TRUE(payload && fingerprint && code);
    EXPECT_EQ(*payload, kAlicePublicB64);
    EXPECT_EQ(*fingerprint, kAliceFingerprint);
    EXPECT_EQ(*code, tolvarine_core::pairing_v3::short_pairing_code(pub_bytes).value());
    // Three groups of 4, 4 and 5 symbols, 13 in all, from digits and capitals without I, L, O and
    // U.
    EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-"
                                                   "[0-9A-HJKMNP-TV-Z]{5}")))
        << *code;
  }
  // Showing codes is read-only: the stored secret must be the same text after both passes.
  EXPECT_EQ(vault_.stored(kDeviceKeyAccount), kAliceSecretB64);
}

// With the vault locked, each command must fail with its own name in front of one shared cause, so
// a user can tell which command failed and why.
TEST_F(IdentityCommands, FailuresCarryTheCommandsName) {
  vault_.set_locked(true);
  const std::string cause =
      std::string("read vault device key from OS keychain: ") + MemoryVault::kLockedText;
  struct Row {
    std::string_view name;
    std::function<std::optional<Error>(DeviceIdentity&)> run;
  };
  // The commands return results of different value types; this generic lambda reduces each to an
  // optional error. Success becomes nullopt, which the ASSERT_TRUE in the loop then rejects.
  auto error_of = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // This clipboard cannot work either, yet the copy row expects the vault's message. That pins the
  // order inside the copy command: the key is read before the clipboard can cause a failure.
  SystemClipboard none(platform::ClipboardBackend::None);
  const std::vector<Row> rows = {
      {kShortCodeCommand, [&](DeviceIdentity& id) { return error_of(this_device_short_code(id)); }},
      {kFingerprintCommand,
       [&](DeviceIdentity& id) { return error_of(this_device_fingerprint(id)); }},
      {kPayloadCommand,
       [&](DeviceIdentity& id) { return error_of(this_device_pairing_payload(id)); }},
      {kCopyCommand,
       [&](DeviceIdentity& id) { return error_of(copy_this_device_pairing_code(id, none, {})); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new identity for each row, so no row can be answered from something an earlier row left in
    // the object.
    const auto error = row.run(identity());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->user_message(), std::string(row.name) + ": " + cause);
  }
}

// Adds a stored key and a recording callback to the fixture, so the copied text is known in
// advance and each suppression can be counted.
class CopyPairingCode : public IdentityCommands {
 protected:
  void SetUp() override { vault_.put(kDeviceKeyAccount, kAliceSecretB64); }
  std::vector<std::string> suppressed_;
  // The text arrives as a view, so emplace_back makes an owned string that stays valid after the
  // callback returns. The lambda captures this and must not outlive the fixture.
  SuppressLocalCopy suppress_ = [this](std::string_view text) { suppressed_.emplace_back(text); };
};

TEST_F(CopyPairingCode, PutsThePayloadOnTheClipboardThenSuppressesIt) {
  if (!tolvarine_test::have_program("Xvfb") || !tolvarine_test::have_program("xclip")) {
    GTEST_SKIP() << "Xvfb or xclip not installed";
  }
  auto xvfb = tolvarine_test::Xvfb::start();
  ASSERT_TRUE(xvfb) << "Xvfb did not start";
  // The display is passed explicitly, so the copy goes to the server started above and not to the
  // desktop of whoever runs the test.
  SystemClipboard clipboard(platform::ClipboardBackend::X11, xvfb->display());
  ASSERT_TRUE(copy_this_device_pairing_code(identity(), clipboard, suppress_));
  // Comparing the whole vector proves one call exactly, with the payload as its text; a repeated
  // suppression would fail here too.
  EXPECT_EQ(suppressed_, std::vector<std::string>{kAlicePublicB64});
  // An X11 selection is handed over by its owner when another client asks. A separate process
  // therefore shows that the text is really on offer, and clipboard is still in scope while it
  // reads.
  const auto read = tolvarine_test::run_program(
      {"env", "DISPLAY=" + xvfb->display(), "xclip", "-selection", "clipboard", "-o"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // Exact equality also rules out a trailing newline, which would be pasted along with the code.
  EXPECT_EQ(read.out, kAlicePublicB64);
}

// A failed copy must not announce a suppression, since no text reached the clipboard.
TEST_F(CopyPairingCode, NoClipboardFailsAndSuppressesNothing) {
  struct Row {
    const char* name;
    platform::ClipboardBackend backend;
    std::string display;
    std::string message_start;
  };
  // The first row pins the full reason known for a session without a clipboard. The second pins
  // only the opening words, because what follows depends on the failed connection.
  const std::vector<Row> rows = {
      {"no clipboard in this session", platform::ClipboardBackend::None, "",
       "could not open the system clipboard: no clipboard is available in this session"},
      {"display that is not there", platform::ClipboardBackend::X11, ":4093",
       "could not open the system clipboard: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SystemClipboard clipboard(row.backend, row.display);
    auto copied = copy_this_device_pairing_code(identity(), clipboard, suppress_);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().context(), kCopyCommand);
    // rfind with position 0 can match only at index 0, so a result of 0 means the message starts
    // with the expected text.
    EXPECT_EQ(copied.error().bare_message().rfind(row.message_start, 0), 0u)
        << copied.error().bare_message();
    EXPECT_GT(copied.error().bare_message().size(), row.message_start.size() - 1);
    // The vector is shared by both rows, so it has to stay empty through the whole loop.
    EXPECT_TRUE(suppressed_.empty());
  }
}

// --- QR codes -----------------------------------------------------------------------------------

struct SvgShape {
  int width = 0, height = 0;
  std::string view_box;
  bool white_background = false;
  // The starting values lie outside any real drawing, so the first rectangle replaces both; if
  // they survive, no rectangle was found.
  int min_xy = 1 << 30, max_xy = -1;  // over the dark rectangles' corners
  int module = 0;                     // the height of every dark rectangle
  // Stays true when there are no rectangles at all, so it means something only together with a
  // non-zero module.
  bool modules_on_grid = true;
};

// Reads the geometry back out of the SVG text with regular expressions. Parts that do not match
// keep their defaults, such as width 0, and the caller's expectations then fail.
SvgShape shape_of(const std::string& svg) {
  SvgShape s;
  std::smatch m;
  if (std::regex_search(
          svg, m,
          std::regex("<svg [^>]*width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"([^\"]*)\""))) {
    s.width = std::stoi(m[1]);
    s.height = std::stoi(m[2]);
    s.view_box = m[3];
  }
  // Has to follow the size match, because the searched text is built from that width and height:
  // the white rectangle must cover the whole image.
  s.white_background =
      svg.find("<rect x=\"0\" y=\"0\" width=\"" + std::to_string(s.width) + "\" height=\"" +
               std::to_string(s.height) + "\" fill=\"#ffffff\"/>") != std::string::npos;
  // One closed rectangle per run of dark modules. For example "M28,28h49v7h-49z" starts at 28,28,
  // is 49 wide and 7 high: seven modules of 7 pixels, the top edge of a finder pattern.
  const std::regex run("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]),
              h = std::stoi((*it)[4]);
    // The first rectangle fixes the module size, and later ones are measured against it. A single
    // mismatch makes modules_on_grid false for good.
    if (s.module == 0) s.module = h;
    s.modules_on_grid =
        s.modules_on_grid && h == s.module && w % h == 0 && x % h == 0 && y % h == 0;
    // x and y share one minimum and one maximum, which is enough because the symbol is square with
    // equal margins.
    s.min_xy = std::min({s.min_xy, x, y});
    s.max_xy = std::max({s.max_xy, x + w, y + h});
  }
  return s;
}

TEST(RenderQr, FollowsTheSizeRuleWithItsQuietZone) {
  struct Row {
    const char* name;
    std::string text;
    int modules;  // n, from the QR version the text needs at level M
  };
  const std::vector<Row> rows = {
      {"one digit, version 1", "1", 21},
      {"pairing payload, version 4", kAlicePublicB64, 33},
      // The largest byte-mode text at level M: version 40, whose 185-module width with the
      // quiet zone is already past 180, so one pixel a module.
      {"largest byte text", std::string(2331, 'a'), 177},
      {"largest numeric text", std::string(5596, '7'), 177},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto svg = render_qr(row.text);
    ASSERT_TRUE(svg) << svg.error();
    const auto s = shape_of(*svg);
    // Four quiet modules on each side, so 21 modules become 29.
    const int side = row.modules + 8;
    // Rounds 180 / side up, to reach at least 180 pixels with whole pixels per module. Side 29
    // gives 208 / 29 = 7 and a width of 203; side 41 gives 5 and 205; side 185 gives 1 and 185.
    const int module = std::max(1, (180 + side - 1) / side);
    EXPECT_EQ(s.width, side * module);
    EXPECT_EQ(s.height, s.width);
    EXPECT_GE(s.width, 180);
    EXPECT_EQ(s.view_box, "0 0 " + std::to_string(s.width) + " " + std::to_string(s.width));
    EXPECT_TRUE(s.white_background);
    EXPECT_NE(svg->find("fill=\"#10192e\""), std::string::npos);
    EXPECT_EQ(s.module, module);
    EXPECT_TRUE(s.modules_on_grid);
    // Finder patterns touch the symbol's edges, so dark starts exactly 4 modules in.
    EXPECT_EQ(s.min_xy, 4 * module);
    // The same margin at the far edge: for version 1 the dark area ends at 203 - 28 = 175.
    EXPECT_EQ(s.max_xy, s.width - 4 * module);
  }
}

TEST(RenderQr, TextTooLongForAnyVersionIsRefused) {
  // Each text is one character longer than the largest accepted in its mode, so together with the
  // size test these pin both limits from either side.
  for (const std::string& text : {std::string(2332, 'a'), std::string(5597, '7')}) {
    SCOPED_TRACE(text.size());
    auto svg = render_qr(text);
    ASSERT_FALSE(svg);
    EXPECT_EQ(svg.error(), Error(Case::Image, "the text is too long for a QR code"));
    // The renderer adds no command name of its own to the error.
    EXPECT_TRUE(svg.error().context().empty());
  }
}

// The text may appear only as a pattern of modules, never as characters of the SVG, so there is
// nothing in it to escape.
TEST(RenderQr, TheTextNeverBecomesMarkup) {
  const std::string text = "<script>alert('x')</script>&amp;\"><svg onload=alert(1)>";
  auto svg = render_qr(text);
  ASSERT_TRUE(svg) << svg.error();
  for (const char* bad : {"script", "alert", "onload", "&amp;"}) {
    EXPECT_EQ(svg->find(bad), std::string::npos) << bad;
  }
  // regex_match has to cover the whole document: one svg, one rect and one path, with path data
  // limited to drawing letters, digits, commas and minus signs. Any additional element or
  // attribute text with angle brackets fails.
  EXPECT_TRUE(std::regex_match(*svg, std::regex("<svg [^<>]*><rect [^<>]*/><path fill=\"#10192e\" "
                                                "d=\"[Mhvz0-9,-]*\"/></svg>")));
}

TEST(RenderQr, DecodesBackToTheTextWithIndependentTools) {
  if (!tolvarine_test::have_program("rsvg-convert") || !tolvarine_test::have_program("zbarimg")) {
    GTEST_SKIP() << "rsvg-convert or zbarimg not installed (scripts/deps.sh installs them)";
  }
  // Covers the real payload, a web address, digits alone, mixed text with quotes and markup
  // characters, and a long text that needs a large symbol.
  const std::vector<std::string> texts = {
      kAlicePublicB64,
      "http://192.168.1.20:41953/?t=Zm9vYmFy",
      "0123456789012345678901234567890123456789",
      "MIXED 123 alnum then lower case and \"quotes\" <>&",
      std::string(1200, 'q'),
  };
  // Every text reuses the same two file names. The ASSERT on the render's exit code keeps a failed
  // render from leaving the previous image to be decoded.
  tolvarine_test::TempDir dir;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto svg = render_qr(text);
    ASSERT_TRUE(svg) << svg.error();
    tolvarine_test::write_file(dir / "qr.svg", *svg);
    const auto png = (dir / "qr.png").string();
    const auto render = tolvarine_test::run_program(
        {"rsvg-convert", "-f", "png", "-o", png, (dir / "qr.svg").string()});
    ASSERT_EQ(render.exit_code, 0) << render.err;
    const auto decoded = tolvarine_test::run_program({"zbarimg", "--raw", "-q", png});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    // zbarimg ends each decoded symbol with a newline, so an exact match also means that one
    // symbol was found.
    EXPECT_EQ(decoded.out, text + "\n");
  }
}

}  // namespace
}  // namespace tolvarine_desktop::keys
