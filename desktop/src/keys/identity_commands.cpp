/*
 * Turns this device's public key into the texts a user pairs with, and any text into a QR picture.
 * The identity commands share one helper that loads the key pair, passes it to a small function
 * and names the command in a load failure; loading may mint the identity if the keychain has none.
 * The clipboard copy then opens, fills and releases the clipboard in that order. The QR renderer
 * uses neither identity nor clipboard.
 */
#include "keys/identity_commands.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "vault/pairing_v3.hpp"

namespace tolvarine_desktop::keys {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::with_context;

namespace {

// The identity is wiped when `pair` goes out of scope; only the public side leaves.
template <class F>
auto with_public_key(DeviceIdentity& identity, std::string_view command, F code)
    -> Result<std::string> {
  // The callback borrows the pair for the length of the call, so it must return a value of its own
  // and not a view into the pair.
  auto pair = identity.vault_device_keypair();
  if (!pair) return fail(std::move(pair).error().with_context(command));
  return code(*pair);
}

}  // namespace

Result<std::string> this_device_short_code(DeviceIdentity& identity) {
  return with_public_key(identity, kShortCodeCommand, [](const DeviceKeypair& pair) {
    return tolvarine_core::pairing_v3::short_pairing_code(pair.public_bytes());
  });
}

Result<std::string> this_device_fingerprint(DeviceIdentity& identity) {
  return with_public_key(identity, kFingerprintCommand,
                         [](const DeviceKeypair& pair) { return pair.fingerprint(); });
}

Result<std::string> this_device_pairing_payload(DeviceIdentity& identity) {
  return with_public_key(identity, kPayloadCommand,
                         [](const DeviceKeypair& pair) { return pair.public_base64(); });
}

Result<void> copy_this_device_pairing_code(DeviceIdentity& identity, TextClipboard& clipboard,
                                           const SuppressLocalCopy& suppress_local_copy) {
  // Read before the clipboard is opened, so a keychain failure leaves the clipboard untouched and
  // suppresses nothing.
  auto payload = with_public_key(identity, kCopyCommand,
                                 [](const DeviceKeypair& pair) { return pair.public_base64(); });
  // The helper has already added the command's name, so the error is passed on without a second
  // context.
  if (!payload) return fail(std::move(payload).error());
  // A failed open returns without a release, because nothing is held yet. After a successful open,
  // both ways out release the clipboard.
  if (auto opened = clipboard.open(); !opened) {
    return fail(Error(Case::Platform, fmt::format("could not open the system clipboard: {}",
                                                  opened.error().user_message()))
                    .with_context(kCopyCommand));
  }
  // Told before the code is on the clipboard: a capture pass in between would take it as a clip.
  if (suppress_local_copy) suppress_local_copy(*payload);
  if (auto set = clipboard.set_text(*payload); !set) {
    clipboard.release();
    return fail(Error(Case::Platform, fmt::format("could not write to the system clipboard: {}",
                                                  set.error().user_message()))
                    .with_context(kCopyCommand));
  }
  clipboard.release();
  return {};
}

namespace {

// Lets unique_ptr free the code through the library's own function on every return path.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kQuietZone = 4;  // modules on each side
constexpr int kMinWidthPx = 180;

}  // namespace

Result<std::string> render_qr(std::string_view text) {
  const std::string input(text);
  // Cleared so that the value read after a failed encode comes from that encode and not from an
  // earlier call.
  errno = 0;
  // The string form picks numeric, alphanumeric or byte mode per segment but stops at a NUL;
  // text holding one goes in whole as bytes.
  std::unique_ptr<QRcode, QrFree> code(
      input.find('\0') == std::string::npos
          ? QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(input.size()),
                              reinterpret_cast<const unsigned char*>(input.data()), 0,
                              QR_ECLEVEL_M));
  if (!code) {
    // Copied at once, before building the error can change errno.
    const int err = errno;
    if (err == ERANGE) return fail(Case::Image, "the text is too long for a QR code");
    if (err == ENOMEM) return fail(Case::Image, "out of memory while making the QR code");
    return fail(Case::Image, "the text cannot be put in a QR code");
  }

  const int n = code->width;
  const int side = n + 2 * kQuietZone;
  // Division rounded up, so the picture is at least 180 pixels wide with whole-pixel modules. For
  // n = 21, side is 29 and (180 + 28) / 29 gives 7, so px is 203. For n = 177, side is 185 and the
  // module is 1 pixel.
  const int module = std::max(1, (kMinWidthPx + side - 1) / side);
  const int px = side * module;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#10192e\" "
      "d=\"",
      px);
  // One rectangle per horizontal run of dark modules keeps the path short.
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n;) {
      // The library stores one byte per module, row by row; the lowest bit says dark, and the
      // other bits carry data that must be masked off.
      if ((code->data[y * n + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (code->data[y * n + x + run] & 1) != 0) ++run;
      // With 7-pixel modules, a run of 7 starting at x = 0, y = 0 becomes M28,28h49v7h-49z: the
      // quiet zone shifts it by 4 modules, and the path goes right, down, back left and closes.
      svg += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuietZone) * module, (y + kQuietZone) * module,
                         run * module, module, run * module);
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace tolvarine_desktop::keys
