// Our own X11 CLIPBOARD owner and reader (libX11 + XFixes). The owner runs on a thread of its
// own with its own connection and serves exactly the targets it was given (plus TARGETS and
// TIMESTAMP), large ones through INCR; reads run on the caller's thread with a deadline, so an
// owner that never answers cannot stall the caller. Any thread. A read has three answers besides
// the bytes: nothing offered (no owner, or not that target), TooLarge over the caller's cap, and
// Io TimedOut when the owner did not finish by the deadline; other failures are Platform errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

struct SelectionOffer {
  std::string target;  // "UTF8_STRING", "image/png", "text/uri-list", ...
  std::string bytes;
};

// The offers of a file list: "text/uri-list", its GNOME form, and "image/png" when given;
// never a text type.
std::vector<SelectionOffer> uri_list_offers(std::string uri_list,
                                            std::optional<std::string> png = std::nullopt);

class X11Clipboard {
 public:
  // Opens two connections to `display_name` (empty: $DISPLAY); a Platform error when the
  // display cannot be opened.
  static Result<std::unique_ptr<X11Clipboard>> open(const std::string& display_name = {});
  ~X11Clipboard();  // gives up ownership and joins the owner thread
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Takes CLIPBOARD and serves these offers until another client takes it. Fails when the
  // ownership could not be taken (Platform) or the X server did not confirm it (Io TimedOut).
  Result<void> own(std::vector<SelectionOffer> offers);
  Result<void> write_text(std::string utf8);
  Result<void> write_png(std::string png);
  // A file list as "text/uri-list" (and the GNOME form), with no text targets, so that our
  // own write never reads back as text; `png` also offers the image.
  Result<void> write_uri_list(std::string uri_list, std::optional<std::string> png = std::nullopt);

  // The current owner's targets; nothing when there is no owner.
  Result<std::optional<std::vector<std::string>>> targets(
      std::chrono::milliseconds deadline = std::chrono::milliseconds(750));
  // The bytes of one target; nothing when there is no owner or it does not offer `target`, and
  // when a text read comes back as no text type or an image/png read as another type.
  Result<std::optional<std::string>> read(
      const std::string& target, std::chrono::milliseconds deadline = std::chrono::seconds(5),
      std::size_t cap = std::size_t{256} << 20);
  // UTF8_STRING, then "text/plain;charset=utf-8", then STRING; nothing when none is offered.
  // The first error ends the search: a text over the cap is not looked for in another form.
  Result<std::optional<std::string>> read_text(
      std::chrono::milliseconds deadline = std::chrono::seconds(5),
      std::size_t cap = std::size_t{256} << 20);

  bool owns() const;
  // Rises with every change of the CLIPBOARD owner seen through XFixes (ours included).
  std::uint64_t change_count() const;
  // False when the server lacks XFixes: `change_count` then never moves.
  bool reports_changes() const;
  // Called on the owner thread after each such change (replacing an earlier listener); it must
  // return at once.
  void set_change_listener(std::function<void()> listener);

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform
