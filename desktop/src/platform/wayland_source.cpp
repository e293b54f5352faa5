// Wayland wire format (native-endian 32-bit words): object id, (size << 16 | opcode), then the
// arguments: uint/int/object/new_id one word each; string = length with NUL, bytes, padding to
// 4; fd = no bytes, passed as SCM_RIGHTS beside the message.
// Requests used:
//   wl_display(1).get_registry(new_id) [1], .sync(new_id) [0]
//   wl_registry.bind(name, interface string, version, new_id) [0]
//   data_control_manager_v1.create_data_source(new_id) [0], .get_data_device(new_id, seat) [1]
//   data_control_source_v1.offer(mime) [0], .destroy [1]
//   data_control_device_v1.set_selection(source) [0]
//   data_control_offer_v1.destroy [1]
// The data-control interfaces are those of "ext_" or of the older "zwlr_" protocol, bound at
// version 1: both number these requests and events alike.
// Events handled:
//   wl_display.error [0] (fatal), wl_registry.global(name, interface, version) [0],
//   wl_callback.done [0], source.send(mime, fd) [0], source.cancelled [1],
//   device.data_offer(new_id) [0], device.selection(offer or 0) [1]; everything else is
//   skipped by its size.
#include "platform/wayland_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>

#include "base/log.hpp"
#include "platform/clip_backend.hpp"
#include "platform/owner_mailbox.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using Clock = std::chrono::steady_clock;
namespace error = tolvarine_core::error;

namespace {

// Counted from the moment the send is queued, so it limits the whole transfer.
constexpr auto kSendStall = std::chrono::seconds(10);  // a paster that stops reading
// Limits the whole registry exchange in open(), not each wait in it.
constexpr auto kSetupWait = std::chrono::milliseconds(1500);
constexpr std::string_view kExtManager = "ext_data_control_manager_v1";
constexpr std::string_view kWlrManager = "zwlr_data_control_manager_v1";

// One event as next_message cuts it from the input; `body` holds the arguments without the 8-byte
// header.
struct Message {
  std::uint32_t id = 0;
  std::uint16_t opcode = 0;
  std::vector<unsigned char> body;
};

// Collects the arguments of one request in call order. bytes() puts the header in front at the
// end, because it carries the total size, known only then.
class Writer {
 public:
  Writer(std::uint32_t id, std::uint16_t opcode) : id_(id), opcode_(opcode) {}
  Writer& u32(std::uint32_t v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    body_.insert(body_.end(), p, p + 4);
    return *this;
  }
  // The length word counts the NUL but not the padding. "image/png" has 9 characters: length 10,
  // then 10 bytes and 2 of padding. Taking the remainder of the whole body works because each
  // earlier argument also ended on a multiple of 4.
  Writer& str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    body_.insert(body_.end(), s.begin(), s.end());
    body_.push_back(0);
    while (body_.size() % 4) body_.push_back(0);
    return *this;
  }
  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> out(8);
    // The size includes the header: a request with one word of arguments is 12 bytes, so this word
    // is 12 << 16 | opcode.
    const std::uint32_t so = static_cast<std::uint32_t>((body_.size() + 8) << 16) | opcode_;
    std::memcpy(out.data(), &id_, 4);
    std::memcpy(out.data() + 4, &so, 4);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  std::uint32_t id_;
  std::uint16_t opcode_;
  std::vector<unsigned char> body_;
};

// Gives 0 when the word does not lie wholly inside the body, so a short event is never read past
// its end. memcpy is used because the offset need not be aligned for a 32-bit load.
std::uint32_t word(const std::vector<unsigned char>& b, std::size_t off) {
  std::uint32_t w = 0;
  if (off + 4 <= b.size()) std::memcpy(&w, b.data() + off, 4);
  return w;
}

// Empty for a null string (length 0) and for a length that runs past the body. The NUL counted in
// the length is left out of the result.
std::string string_at(const std::vector<unsigned char>& b, std::size_t off) {
  const std::uint32_t len = word(b, off);
  if (len == 0 || off + 4 + len > b.size()) return {};
  return std::string(reinterpret_cast<const char*>(b.data() + off + 4), len - 1);
}

Error connection_lost() {
  return Error(Case::Platform, "the Wayland connection was lost");
}

// One paste in progress. It shares ownership of the bytes, so it can finish after `served` has
// been cleared by a newer write or a cancel.
struct Send {
  int fd;
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;
  Clock::time_point start;
};

}  // namespace

// The connection and the thread that serves it. open() uses the socket and ids on the calling
// thread until it starts run(); from then on they belong to the serve thread. Other threads reach
// it through the mailbox, the two atomics, and on_change under listener_mu.
struct WaylandSource::Impl {
  int sock = -1;
  // Id 1 is the display itself, so ours start at 2. As 0 is never handed out here, the id fields
  // can use it for "none".
  std::uint32_t next_id = 2;
  std::uint32_t manager = 0, seat = 0, device = 0;
  std::vector<unsigned char> inbuf;
  // Received descriptors in arrival order. They come beside the byte stream, so a send event is
  // matched with its descriptor by order alone.
  std::deque<int> fds;
  // Set once and never cleared: a lost connection is not reopened, and later writes are answered
  // with an error.
  bool broken = false;

  OwnerMailbox mailbox;
  std::atomic<bool> owned{false};
  std::atomic<std::uint64_t> changes{0};
  std::mutex listener_mu;
  std::function<void()> on_change;

  // Serve-thread state.
  std::uint32_t source = 0;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> served;
  std::vector<Send> sends;
  // The callback id of the sync behind the latest write, or 0 when none is awaited.
  std::uint32_t pending_sync = 0;
  std::shared_ptr<OwnRequest> waiting;

  ~Impl() {
    // Has to come first: the lines below touch state that the serve thread uses while it runs.
    mailbox.stop();
    // A caller may still be waiting on this promise, so it gets an answer before the request goes.
    if (waiting) waiting->done.set_value(fail(Case::Platform, "clipboard closed"));
    for (auto& s : sends) close(s.fd);
    for (int fd : fds) close(fd);
    if (sock >= 0) close(sock);
  }

  // Sends the whole request, continuing after partial writes. On failure it sets `broken` and
  // returns false, so callers may ignore the result and test `broken` once after several requests.
  // MSG_NOSIGNAL turns a closed socket into an error instead of a SIGPIPE that could end the
  // process.
  bool send_msg(const Writer& w) {
    const auto b = w.bytes();
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(sock, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{sock, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) return !(broken = true);
        continue;
      }
      if (n <= 0) return !(broken = true);
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what the socket holds (fds included); false when the connection is gone.
  bool fill() {
    unsigned char buf[8192];
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 28)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    // Does not block, so run() can call it each round whether or not data has come. The
    // close-on-exec flag keeps these descriptors out of programs started meanwhile; an inherited
    // copy of a pipe's write end would keep the paster from seeing the end of the data.
    const ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Having nothing to read right now is not a lost connection.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len includes the control header, which CMSG_LEN(0) measures; what remains is 4
        // bytes per descriptor.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
      }
    }
    inbuf.insert(inbuf.end(), buf, buf + n);
    // A message size has 16 bits, so an unparsed rest above 1 MiB cannot be just one incomplete
    // message.
    if (inbuf.size() > (std::size_t{1} << 20)) return false;
    return true;
  }

  // Cuts the first complete message from inbuf. False means either that more bytes are needed or
  // that the header is malformed; only the second sets `broken`.
  bool next_message(Message& m) {
    if (inbuf.size() < 8) return false;
    const std::uint32_t so = word(inbuf, 4);
    const std::size_t size = so >> 16;
    // A size below 8 would not even cover the header, and a size of 0 would remove nothing and
    // return the same message forever.
    if (size < 8 || size % 4) {
      broken = true;
      return false;
    }
    if (inbuf.size() < size) return false;
    m.id = word(inbuf, 0);
    m.opcode = static_cast<std::uint16_t>(so & 0xffff);
    m.body.assign(inbuf.begin() + 8, inbuf.begin() + static_cast<std::ptrdiff_t>(size));
    inbuf.erase(inbuf.begin(), inbuf.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
  }

  // Asks for a done event on a new callback id. The compositor handles requests in order, so that
  // event means it has dealt with everything sent before.
  std::uint32_t sync() {
    const std::uint32_t cb = next_id++;
    send_msg(Writer(1, 0).u32(cb));
    return cb;
  }

  // Does nothing when no write is waiting, so it can be called on each round of a broken
  // connection.
  void finish_waiting(Result<void> result) {
    if (!waiting) return;
    waiting->done.set_value(std::move(result));
    waiting.reset();
  }

  void handle(const Message& m) {
    if (m.id == 1 && m.opcode == 0) {
      broken = true;  // a protocol error ends the connection
      return;
    }
    // The answer to the sync sent by start_own. If a cancelled event came first, `source` is
    // already 0 and the write is reported as refused; otherwise the clipboard is ours.
    if (m.id == pending_sync && pending_sync != 0 && m.opcode == 0) {
      pending_sync = 0;
      owned = source != 0;
      finish_waiting(source != 0 ? Result<void>()
                                 : fail(Case::Platform, "the compositor refused the clipboard"));
      return;
    }
    if (source != 0 && m.id == source) {
      if (m.opcode == 0) {
        const std::string mime = string_at(m.body, 0);
        if (fds.empty()) return;
        const int fd = fds.front();
        fds.pop_front();
        const auto it = std::find_if(served.begin(), served.end(),
                                     [&](const auto& s) { return s.first == mime; });
        // The descriptor is closed for a type we do not serve too, so the paster sees an end of
        // data instead of waiting.
        if (it == served.end()) {
          close(fd);
          return;
        }
        // A blocking write to a paster that stops reading would stall the serve thread.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
          // Saved at once, since building the log text may change errno.
          const int err = errno;
          tolvarine_core::base::log::log(
              "warn: clipboard: " +
              error::IoError::from_errno(err, "serve " + mime + " to a paster").text);
          close(fd);
          return;
        }
        // Only queued here; pump_sends does the writing later in the same round of run().
        sends.push_back({fd, it->second, 0, Clock::now()});
      } else if (m.opcode == 1) {
        // Another client took the selection, or ours was rejected. Pastes already under way stay
        // in `sends` and run to their end.
        send_msg(Writer(source, 1));
        source = 0;
        served.clear();
        owned = false;
      }
      return;
    }
    if (device != 0 && m.id == device && m.opcode == 0) {
      // Offers of other clients' selections: we never read them here.
      send_msg(Writer(word(m.body, 0), 1));
    } else if (device != 0 && m.id == device && m.opcode == 1) {
      // The compositor announces every new selection, a re-copy of the same bytes included.
      ++changes;
      // The lock is held during the call, so the listener must not call set_change_listener
      // itself: that would lock the same mutex again. It also runs on the serve thread, so a slow
      // listener holds up pastes.
      std::lock_guard lock(listener_mu);
      if (on_change) on_change();
    }
  }

  // Replaces the current selection with a new source. Types must be offered before set_selection,
  // since the protocol forbids adding them later. The old source is destroyed only after the new
  // one is set, so the clipboard is not empty in between. The sync goes last, so its answer covers
  // all of these requests.
  void start_own(std::shared_ptr<OwnRequest> r) {
    finish_waiting(fail(Case::Platform, "replaced by a newer clipboard write"));
    const std::uint32_t old = source;
    // From here a late cancelled event for the old id no longer matches `source` and cannot clear
    // the new offers.
    source = next_id++;
    send_msg(Writer(manager, 0).u32(source));
    served.clear();
    for (auto& o : r->offers) {
      send_msg(Writer(source, 0).str(o.target));
      served.emplace_back(o.target, std::make_shared<const std::string>(std::move(o.bytes)));
    }
    send_msg(Writer(device, 0).u32(source));
    if (old != 0) send_msg(Writer(old, 1));
    waiting = std::move(r);
    pending_sync = sync();
  }

  // Writes to each paster as much as its pipe takes now, and comes back to the rest in a later
  // round. Closing the descriptor is what tells the paster that the data is complete; an empty
  // offer is therefore closed at once without a write.
  void pump_sends() {
    const auto now = Clock::now();
    for (auto it = sends.begin(); it != sends.end();) {
      const std::string& b = *it->bytes;
      bool done = false;
      while (it->offset < b.size()) {
        const ssize_t n = write(it->fd, b.data() + it->offset, b.size() - it->offset);
        if (n > 0) {
          it->offset += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        done = true;  // the paster went away
        break;
      }
      if (it->offset == b.size() || done || now - it->start > kSendStall) {
        close(it->fd);
        // erase returns the next element, so the iterator must not be advanced as well.
        it = sends.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The serve loop: take new writes, handle what the compositor sent, move pastes forward, then
  // sleep until there is more to do. It ends when the mailbox's take returns false. After the
  // connection is lost it keeps running, so later writes still get an answer and queued pastes can
  // finish.
  void run() {
    for (;;) {
      std::deque<std::shared_ptr<OwnRequest>> todo;
      if (!mailbox.take(todo)) break;
      for (auto& r : todo) {
        if (broken)
          r->done.set_value(fail(connection_lost()));
        else
          start_own(std::move(r));
      }
      if (!broken) {
        if (!fill()) broken = true;
        Message m;
        while (!broken && next_message(m)) handle(m);
      }
      if (broken) {
        owned = false;
        finish_waiting(fail(connection_lost()));
      }
      pump_sends();
      // The wake descriptor must stay at index 0, where the check after poll looks for it.
      std::vector<pollfd> p{{mailbox.wake_fd(), POLLIN, 0}};
      // A closed socket would always count as ready and make this loop spin.
      if (!broken) p.push_back({sock, POLLIN, 0});
      for (const auto& s : sends) p.push_back({s.fd, POLLOUT, 0});
      // While pastes are open the wait is at most 100 ms, so one whose pipe stays full is still
      // checked against kSendStall.
      if (poll(p.data(), p.size(), sends.empty() ? 1000 : 100) > 0 && (p[0].revents & POLLIN))
        mailbox.drain();
    }
  }
};

WaylandSource::WaylandSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this file.
WaylandSource::~WaylandSource() = default;

// Connects, finds the seat and a data-control manager, and starts the serve thread only when all
// of that has worked. A name without a leading slash is looked up in the runtime directory:
// "wayland-1" with /run/user/1000 gives /run/user/1000/wayland-1.
Result<std::unique_ptr<WaylandSource>> WaylandSource::open(const std::string& wayland_display) {
  std::string path = wayland_display;
  if (path.empty()) return fail(Case::Platform, "no Wayland display is set");
  if (path.front() != '/') {
    const auto runtime = env_value("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
      return fail(Case::Platform, "XDG_RUNTIME_DIR is not set, so the Wayland display is unknown");
    path = *runtime + "/" + path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because the NUL copied below needs room.
  if (path.size() >= sizeof addr.sun_path)
    return fail(Case::Platform, "the Wayland socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Impl owns the socket from here on, so each early return closes it through ~Impl.
  auto impl = std::make_unique<Impl>();
  impl->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->sock < 0) return fail(Error::io_errno(errno, "Wayland socket"));
  if (connect(impl->sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::io_errno(errno, "connect to " + path));
  TVR_TRY_VOID(impl->mailbox.open());

  // Registry round trip on the calling thread, before the serve thread exists.
  const std::uint32_t registry = impl->next_id++;
  impl->send_msg(Writer(1, 1).u32(registry));
  // Its done event follows the globals announced for the registry request, so the list is complete
  // when it arrives.
  const std::uint32_t cb = impl->sync();
  std::uint32_t seat_name = 0, seat_version = 0, ext_name = 0, wlr_name = 0;
  const auto deadline = Clock::now() + kSetupWait;
  bool done = false;
  while (!done && !impl->broken) {
    Message m;
    while (!done && impl->next_message(m)) {
      if (m.id == 1 && m.opcode == 0)
        return fail(Case::Platform, "the compositor refused the connection");
      if (m.id == cb && m.opcode == 0) done = true;
      if (m.id == registry && m.opcode == 0) {
        const std::uint32_t name = word(m.body, 0);
        const std::string iface = string_at(m.body, 4);
        // Name (4), length word (4), then the string with its NUL, rounded up to a multiple of 4.
        // For "wl_seat" that is (7 + 1 + 3) / 4 * 4 = 8, so the version stands at 16.
        const std::size_t vpos = 4 + 4 + (iface.size() + 1 + 3) / 4 * 4;
        const std::uint32_t version = word(m.body, vpos);
        if (iface == "wl_seat" && seat_name == 0) {
          seat_name = name;
          seat_version = version;
        }
        if (iface == kExtManager && ext_name == 0) ext_name = name;
        if (iface == kWlrManager && wlr_name == 0) wlr_name = name;
      }
    }
    if (done) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pf{impl->sock, POLLIN, 0};
    // Time already used up counts as a timeout; a negative value passed to poll would wait without
    // limit.
    const int pr = left.count() <= 0 ? 0 : poll(&pf, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return fail(Error::io_errno(errno, "wait for the compositor"));
    if (pr == 0)
      return fail(
          Error::io(error::IoError::of(error::IoKind::TimedOut, "the compositor did not answer")));
    if (!impl->fill()) return fail(connection_lost());
  }
  if (!done) return fail(connection_lost());
  if (seat_name == 0 || seat_version == 0)
    return fail(Case::Platform, "the compositor offers no seat");
  if (ext_name == 0 && wlr_name == 0)
    return fail(Case::Platform, "the compositor offers no data-control protocol");
  // The standard protocol where the compositor has it; the older one is on its way out.
  const std::uint32_t manager_name = ext_name != 0 ? ext_name : wlr_name;
  const std::string manager_iface(ext_name != 0 ? kExtManager : kWlrManager);
  impl->seat = impl->next_id++;
  // bind does not fix the type of the new object, so the interface name and version go before its
  // id.
  impl->send_msg(Writer(registry, 0).u32(seat_name).str("wl_seat").u32(1).u32(impl->seat));
  impl->manager = impl->next_id++;
  impl->send_msg(
      Writer(registry, 0).u32(manager_name).str(manager_iface).u32(1).u32(impl->manager));
  impl->device = impl->next_id++;
  impl->send_msg(Writer(impl->manager, 1).u32(impl->device).u32(impl->seat));
  // One check covers the requests above, as a failed send leaves `broken` set.
  if (impl->broken) return fail(connection_lost());
  // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved into the result,
  // because the Impl itself does not move.
  Impl* raw = impl.get();
  TVR_TRY_VOID(impl->mailbox.start("wayland-clipboard-owner", [raw] { raw->run(); }));
  return std::unique_ptr<WaylandSource>(new WaylandSource(std::move(impl)));
}

// Hands the offers to the serve thread and waits up to 2 s for its answer, which comes with the
// compositor's reply to the sync.
Result<void> WaylandSource::own(std::vector<SelectionOffer> offers) {
  return impl_->mailbox.submit(std::move(offers), std::chrono::seconds(2),
                               "the compositor did not respond");
}

bool WaylandSource::owns() const {
  return impl_->owned.load();
}

std::uint64_t WaylandSource::change_count() const {
  return impl_->changes.load();
}

// Takes the lock under which the listener is called, so once this returns the previous listener is
// no longer running.
void WaylandSource::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(impl_->listener_mu);
  impl_->on_change = std::move(listener);
}

}  // namespace tolvarine_desktop::platform
