/*
 * Gives the sync loop one Clipboard interface over two backends, chosen by open_clipboard. Reads
 * first ask the owner which types it offers, then fetch a suitable one under a deadline and a size
 * cap; an empty optional means there is nothing of that kind, while an error means the read
 * failed. The X11 class sends everything through one connection object. The Wayland class reads
 * through tools_ and prefers its own data-control source for writes, change counts and ownership.
 */
#include "sync_loop/clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "platform/wayland_clipboard.hpp"
#include "platform/wayland_source.hpp"
#include "platform/x11_clipboard.hpp"

namespace tolvarine_desktop::sync_loop {

using tolvarine_core::Case;
using tolvarine_core::fail;
using namespace std::chrono_literals;

namespace {

// A hung owner costs the sync thread at most this per read.
constexpr auto kTargetsDeadline = 750ms;
// A method that lists the targets and then reads can wait for both deadlines, 750 + 2000 = 2750
// ms.
constexpr auto kReadDeadline = 2000ms;
// Above the largest clip (200 MiB), so the engine, not the read, reports an oversized copy.
constexpr std::size_t kReadCap = std::size_t{256} << 20;
constexpr std::size_t kUriListCap = std::size_t{4} << 20;

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kPng = "image/png";

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Latin-1 code points equal their byte values, so bytes below 0x80 pass unchanged and the rest
// become two UTF-8 bytes. For 0xE9 the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    // Plain char may be signed; without the cast 0xE9 could compare as negative and be taken for
    // ASCII.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Shared tail of both read_files methods. A failed read stays an error, while a missing list or
// one without a usable path becomes an empty optional, so callers need not tell those two apart.
Result<std::optional<std::vector<platform::ClipboardFile>>> files_from(
    Result<std::optional<std::string>> list) {
  using Files = std::optional<std::vector<platform::ClipboardFile>>;
  if (!list) return fail(std::move(list).error());
  if (!*list) return Files();
  const auto paths = platform::parse_uri_list(**list);
  if (paths.empty()) return Files();
  return Files(platform::clipboard_files_at(paths));
}

std::vector<platform::SelectionOffer> text_offers(const std::string& utf8,
                                                  std::initializer_list<const char*> names) {
  std::vector<platform::SelectionOffer> offers;
  for (const char* n : names) offers.push_back({n, utf8});
  return offers;
}

class X11LoopClipboard final : public Clipboard {
 public:
  explicit X11LoopClipboard(std::unique_ptr<platform::X11Clipboard> x11) : x11_(std::move(x11)) {}

  Result<std::optional<std::string>> read_text() override {
    TVR_TRY(auto types, x11_->targets(kTargetsDeadline));
    // An owner that does not answer TARGETS still gets asked for text directly.
    if (!types) return x11_->read_text(kReadDeadline, kReadCap);
    // Only a text target the owner lists: xclip with "-t text/uri-list" hands its list over
    // under any name asked for, and a file list must not turn into a text clip.
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}) {
      // The first listed name wins, so an owner offering both UTF8_STRING and text/plain is read
      // as UTF8_STRING.
      if (has(*types, t)) return x11_->read(t, kReadDeadline, kReadCap);
    }
    // STRING comes last because it is Latin-1 by X11 convention: it covers fewer characters and
    // must be converted before it leaves as UTF-8.
    if (has(*types, "STRING")) {
      TVR_TRY(auto latin1, x11_->read("STRING", kReadDeadline, kReadCap));
      // Covers both an error and an empty optional only as far as the macro above has unwrapped
      // the result; here it stops an empty optional from being dereferenced below.
      if (!latin1) return latin1;
      return std::optional<std::string>(latin1_to_utf8(*latin1));
    }
    return std::optional<std::string>();
  }

  Result<std::optional<std::string>> read_png() override {
    TVR_TRY(auto types, x11_->targets(kTargetsDeadline));
    // Only a list that lacks PNG ends the attempt. An owner that gave no list is still asked for
    // the image directly, as in read_text.
    if (types && !has(*types, kPng)) return std::optional<std::string>();
    return x11_->read(kPng, kReadDeadline, kReadCap);
  }

  Result<std::optional<std::vector<platform::ClipboardFile>>> read_files() override {
    TVR_TRY(auto types, x11_->targets(kTargetsDeadline));
    if (types && !has(*types, kUriList))
      return std::optional<std::vector<platform::ClipboardFile>>();
    return files_from(x11_->read(kUriList, kReadDeadline, kUriListCap));
  }

  Result<void> write_text(std::string utf8) override { return x11_->write_text(std::move(utf8)); }
  Result<void> write_png(std::string png) override { return x11_->write_png(std::move(png)); }
  Result<void> write_files(std::string uri_list, std::optional<std::string> png) override {
    return x11_->write_uri_list(std::move(uri_list), std::move(png));
  }

  std::uint64_t change_count() const override {
    // Zero is reserved for a connection that cannot report changes. The added one keeps a working
    // connection with a count of 0 distinct from that, as it returns 1.
    return x11_->reports_changes() ? x11_->change_count() + 1 : 0;
  }
  bool owns_selection() const override { return x11_->owns(); }
  void on_change(std::function<void()> listener) override {
    x11_->set_change_listener(std::move(listener));
  }

 private:
  std::unique_ptr<platform::X11Clipboard> x11_;
};

class WaylandLoopClipboard final : public Clipboard {
 public:
  explicit WaylandLoopClipboard(std::unique_ptr<platform::WaylandSource> source)
      : source_(std::move(source)) {
    // Set once here, these limits apply to the later reads through tools_, which pass no deadline
    // or cap of their own.
    tools_.read_deadline = kReadDeadline;
    tools_.read_cap = kReadCap;
  }

  Result<std::optional<std::string>> read_text() override { return tools_.read_text(); }

  Result<std::optional<std::string>> read_png() override {
    TVR_TRY(auto types, tools_.targets(kTargetsDeadline));
    // Stricter than the X11 class: without a list of types the image counts as absent and no read
    // is tried.
    if (!types || !has(*types, kPng)) return std::optional<std::string>();
    return tools_.read(kPng);
  }

  Result<std::optional<std::vector<platform::ClipboardFile>>> read_files() override {
    TVR_TRY(auto types, tools_.targets(kTargetsDeadline));
    if (!types || !has(*types, kUriList))
      return std::optional<std::vector<platform::ClipboardFile>>();
    // The smaller cap goes on a copy, so tools_ keeps its 256 MiB limit for text and images.
    platform::WaylandClipboard capped = tools_;
    capped.read_cap = kUriListCap;
    return files_from(capped.read(kUriList));
  }

  Result<void> write_text(std::string utf8) override {
    if (!source_) return tools_.write_text(utf8);
    // The same UTF-8 text is offered under five names, so that programs asking for either MIME
    // types or X11-style names find one they know.
    return source_->own(text_offers(
        utf8, {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"}));
  }
  Result<void> write_png(std::string png) override {
    if (!source_) return tools_.write_png(png);
    return source_->own({{kPng, std::move(png)}});
  }
  // Never through wl-copy: it would offer the list under text types as well.
  Result<void> write_files(std::string uri_list, std::optional<std::string> png) override {
    if (!source_)
      return fail(Case::Platform,
                  "the compositor's clipboard could not be opened, so files cannot be offered");
    return source_->own(platform::uri_list_offers(std::move(uri_list), std::move(png)));
  }

  std::uint64_t change_count() const override { return source_ ? source_->change_count() + 1 : 0; }
  // With no source this stays false, even after write_text or write_png has gone through tools_.
  bool owns_selection() const override { return source_ && source_->owns(); }
  void on_change(std::function<void()> listener) override {
    // Without a source the listener is dropped and will never be called; change_count returning 0
    // is how a caller can tell.
    if (source_) source_->set_change_listener(std::move(listener));
  }

 private:
  std::unique_ptr<platform::WaylandSource> source_;  // null: tools only, and no change events
  platform::WaylandClipboard tools_;
};

}  // namespace

// Failing to open X11 fails the whole call, whereas a Wayland source that fails to open only costs
// a warning and yields a reduced clipboard. The display argument is used for X11 alone; Wayland
// takes its name from the environment.
Result<std::unique_ptr<Clipboard>> open_clipboard(platform::ClipboardBackend backend,
                                                  const std::string& display) {
  switch (backend) {
    case platform::ClipboardBackend::X11: {
      TVR_TRY(auto x11, platform::X11Clipboard::open(display));
      return std::unique_ptr<Clipboard>(new X11LoopClipboard(std::move(x11)));
    }
    case platform::ClipboardBackend::WaylandDataControl: {
      const auto name = platform::env_value("WAYLAND_DISPLAY").value_or("");
      // The tools still read without our source; only file lists need it.
      auto source = platform::WaylandSource::open(name);
      if (!source)
        tolvarine_core::base::log::log("warn: clipboard: no data-control source of our own (" +
                                       source.error().user_message() +
                                       "); file lists cannot be offered");
      return std::unique_ptr<Clipboard>(
          new WaylandLoopClipboard(source ? std::move(*source) : nullptr));
    }
    // Both leave the switch and end in the error below, which names the backend.
    case platform::ClipboardBackend::Native:
    case platform::ClipboardBackend::None:
      break;
  }
  return fail(Case::Platform, "no clipboard this program can read in this session (" +
                                  std::string(platform::backend_description(backend)) + ")");
}

}  // namespace tolvarine_desktop::sync_loop
