// The commands that show this device's identity to the user: its short code, fingerprint and
// pairing payload, a copy of the payload to the clipboard, and a QR code of any text. Any
// thread (each reads the keychain, so not the UI thread). A failure carries the command's name
// as its context, except `render_qr`, whose error is the generator's alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "keys/device_identity.hpp"

namespace tolvarine_desktop::keys {

inline constexpr std::string_view kShortCodeCommand = "this_device_short_code";
inline constexpr std::string_view kFingerprintCommand = "this_device_fingerprint";
inline constexpr std::string_view kPayloadCommand = "this_device_pairing_payload";
inline constexpr std::string_view kCopyCommand = "copy_this_device_pairing_code";

// The system clipboard as the copy needs it: opened, given a text, released.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual Result<void> open() = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual void release() = 0;
};

// Tells the sync loop to ignore its next sight of this text on the clipboard.
using SuppressLocalCopy = std::function<void(std::string_view text)>;

Result<std::string> this_device_short_code(DeviceIdentity& identity);
Result<std::string> this_device_fingerprint(DeviceIdentity& identity);
Result<std::string> this_device_pairing_payload(DeviceIdentity& identity);

// Puts the pairing payload on the clipboard, then has it suppressed, so this device does not
// publish its own pairing code as a clip. A clipboard failure suppresses nothing.
Result<void> copy_this_device_pairing_code(DeviceIdentity& identity, TextClipboard& clipboard,
                                           const SuppressLocalCopy& suppress_local_copy);

// A standalone SVG of the text as a QR code (level M, smallest version, mode chosen per
// segment): a 4-module quiet zone, dark "#10192e" on "#ffffff", modules of
// ceil(180 / (n + 8)) pixels for n modules a side. Only shapes: the text never appears in the
// markup, so a page may insert the document as it is. An `Image` error when the text does not
// fit any QR code.
Result<std::string> render_qr(std::string_view text);

}  // namespace tolvarine_desktop::keys
