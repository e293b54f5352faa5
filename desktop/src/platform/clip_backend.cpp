// The Wayland probe speaks the wire protocol directly instead of linking a client library: it
// needs two requests and one kind of event.
//
// Message layout (native-endian 32-bit words):
//   word 0  object id
//   word 1  (size in bytes << 16) | opcode, size including this 8-byte header
//   args    uint/new_id: one word; string: length word (with NUL), bytes, padding to 4
// Sent:  wl_display(1).get_registry(new_id 2) [opcode 1]; wl_display(1).sync(new_id 3) [opcode 0]
// Read:  wl_registry(2).global(name, interface, version) [opcode 0] until wl_callback(3).done;
//        wl_display(1).error [opcode 0] ends the probe.
#include "platform/clip_backend.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvarine_desktop::platform {
namespace {

// One budget for all the reading, counted from the moment the requests were sent and not anew for
// each poll.
constexpr auto kProbeDeadline = std::chrono::milliseconds(750);
constexpr std::size_t kProbeReadCap = 1 << 20;  // a registry is a few KiB; refuse a flood

// Copies the bytes because they may not be aligned for a 32-bit read. The caller must make sure
// that off + 4 lies within the buffer.
std::uint32_t word_at(const std::vector<unsigned char>& b, std::size_t off) {
  std::uint32_t w;
  std::memcpy(&w, b.data() + off, 4);
  return w;
}

}  // namespace

// Returns a copy, since a later change to the environment may invalidate getenv's pointer. A
// variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view backend_label(ClipboardBackend b) {
  // There is no default case, so that a compiler can warn about an enumerator left out; the return
  // after the switch answers for a value outside the enum.
  switch (b) {
    case ClipboardBackend::Native:
      return "native";
    case ClipboardBackend::WaylandDataControl:
      return "wayland-data-control";
    case ClipboardBackend::X11:
      return "x11";
    case ClipboardBackend::None:
      return "none";
  }
  return "none";
}

std::string_view backend_description(ClipboardBackend b) {
  switch (b) {
    case ClipboardBackend::Native:
      return "The system clipboard.";
    case ClipboardBackend::WaylandDataControl:
      return "Reading the Wayland clipboard directly, through the compositor's data-control "
             "protocol. XWayland is not involved.";
    case ClipboardBackend::X11:
      return "Reading the X11 clipboard. On a Wayland session that is XWayland, which the "
             "compositor keeps in step with the Wayland clipboard; this is what GNOME sessions "
             "use, because GNOME does not offer the data-control protocol.";
    case ClipboardBackend::None:
      return "No clipboard is readable in this session: the compositor offers no data-control "
             "protocol and there is no X11 display. Nothing you copy is being captured.";
  }
  return "";
}

bool wayland_offers_data_control(const std::string& wayland_display) {
  std::string path = wayland_display;
  if (path.empty()) return false;
  // A name such as "wayland-0" with a runtime folder of /run/user/1000 becomes
  // /run/user/1000/wayland-0; an absolute path is used as it is.
  if (path.front() != '/') {
    const auto runtime = env_value("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    path = *runtime + "/" + path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, because the copy below includes the
  // closing NUL.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closes the socket on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;

  // Two requests of 12 bytes, an 8-byte header and one new id each. The compositor handles them in
  // order, so the answer to the sync marks the end of the list of globals.
  const std::uint32_t req[6] = {1, (12u << 16) | 1u, 2, 1, (12u << 16) | 0u, 3};
  // With MSG_NOSIGNAL a compositor that has gone away makes send fail instead of killing the
  // process with SIGPIPE.
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return false;

  const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  std::vector<unsigned char> buf;
  bool seat = false, data_control = false;
  std::size_t pos = 0;
  for (;;) {
    // Works through every complete message received so far. Only `pos` moves and nothing is
    // erased, so buf.size() stays the total number of bytes read, which the cap below relies on.
    while (buf.size() - pos >= 8) {
      const std::uint32_t id = word_at(buf, pos);
      const std::uint32_t so = word_at(buf, pos + 4);
      const std::size_t size = so >> 16;
      const std::uint32_t opcode = so & 0xffff;
      // A size of 0 would leave `pos` where it is and loop forever, so anything shorter than a
      // header ends the probe.
      if (size < 8 || size % 4 != 0) return false;
      // The rest of this message has not arrived yet; `pos` stays on its header until more bytes
      // are read.
      if (buf.size() - pos < size) break;
      if (id == 1 && opcode == 0) return false;  // protocol error from the compositor
      if (id == 3 && opcode == 0) return seat && data_control;
      // Offset 8 holds the name, 12 the string length and 16 the string, so a message of 20 bytes
      // or more surely has the length word.
      if (id == 2 && opcode == 0 && size >= 20) {
        const std::size_t len = word_at(buf, pos + 12);
        // For "wl_seat" the length is 8 with the NUL, and 16 + 8 fits in the 28 bytes of the
        // message. A length of 0 must be kept out, because len - 1 would wrap around.
        if (len >= 1 && 16 + len <= size) {
          const std::string iface(reinterpret_cast<const char*>(buf.data() + pos + 16), len - 1);
          if (iface == "wl_seat") seat = true;
          if (iface == "zwlr_data_control_manager_v1" || iface == "ext_data_control_manager_v1")
            data_control = true;
        }
      }
      pos += size;
    }
    if (buf.size() > kProbeReadCap) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr <= 0) {
      // A signal only interrupts the wait: the loop works out the remaining time again, so signals
      // do not extend the deadline.
      if (pr < 0 && errno == EINTR) continue;
      return false;
    }
    unsigned char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // The compositor closed the connection or reading failed before the sync was answered, which
    // counts as not offered.
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
  }
}

ClipboardBackend choose_backend(const std::optional<std::string>& wayland_display,
                                const std::optional<std::string>& display) {
  // Data control is preferred even when an X11 display exists too. A Wayland display that fails
  // the probe falls through to X11. Native is not returned from here.
  if (wayland_display && !wayland_display->empty() && wayland_offers_data_control(*wayland_display))
    return ClipboardBackend::WaylandDataControl;
  if (display && !display->empty()) return ClipboardBackend::X11;
  return ClipboardBackend::None;
}

ClipboardBackend backend() {
  // A static local is initialised once even if several threads arrive together; the others wait
  // for the probe to end. Later changes to the environment have no effect.
  static const ClipboardBackend value =
      choose_backend(env_value("WAYLAND_DISPLAY"), env_value("DISPLAY"));
  return value;
}

}  // namespace tolvarine_desktop::platform
