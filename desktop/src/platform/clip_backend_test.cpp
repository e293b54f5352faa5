/*
 * Tests the Wayland probe, the choice of backend and WaylandSource against FakeCompositor, which
 * speaks just enough of the wire protocol over a unix socket. Its own thread accepts one client,
 * cuts the byte stream into requests, answers syncs and records each request, while the test waits
 * for a matching request or sends events to the client. mu_ guards the recorded requests and the
 * client descriptor, which both threads use. One instance serves a single connection, so each
 * table case makes a new one on its own socket.
 */
#include "platform/clip_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/wayland_source.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::platform {
namespace {

// A compositor stand-in on a unix socket: answers the first get_registry + sync with the given
// globals (named 1, 2, ... in order) and every later sync, when `reply`; keeps every request it
// got, and sends the events a test asks for.
class FakeCompositor {
 public:
  // `args` holds everything after the header as plain words. A string takes up several of them,
  // which string_at puts together again.
  struct Request {
    std::uint32_t id = 0;
    std::uint16_t opcode = 0;
    std::vector<std::uint32_t> args;
  };

  FakeCompositor(const std::filesystem::path& path, std::vector<std::string> globals, bool reply)
      : globals_(std::move(globals)), reply_(reply) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays NUL-terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before the constructor returns, so a client can connect at once and wait
    // in the queue until the thread accepts it.
    listen(fd_, 1);
    // Started at the end, when the members that serve() uses have been initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCompositor() {
    // Wakes the thread if it is still in accept4 because no client came. The shutdown of the
    // client below does the same for a blocked read.
    shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    }
    // The thread is joined before the listening socket is closed, so it cannot be left using a
    // descriptor number that has been given out again. The client descriptor is closed by serve()
    // itself.
    thread_.join();
    close(fd_);
  }

  // The first request that `match` accepts, waiting for it up to 10 s.
  std::optional<Request> wait_for(const std::function<bool(const Request&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Request> found;
    // The predicate is checked before the first wait, so a request that came before this call is
    // found too. `match` runs with mu_ held and must not call requests() or event(), which lock it
    // again.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& r : requests_) {
        if (match(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    // A copy, because requests_ may grow and move its elements once the lock is released; empty
    // after a timeout.
    return found;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // An event to the client, with `fd` passed beside it when given.
  void event(std::uint32_t id, std::uint16_t opcode, const std::vector<std::uint32_t>& args,
             int fd = -1) {
    // The size counts the 8-byte header and the argument words: one argument gives 12 bytes. The
    // descriptor travels outside the message and is not counted.
    std::vector<std::uint32_t> out = {
        id, static_cast<std::uint32_t>((8 + 4 * args.size()) << 16) | opcode};
    out.insert(out.end(), args.begin(), args.end());
    std::lock_guard lock(mu_);
    send_words(out, fd);
  }

  // A string argument as its words: length with the NUL, bytes, padding.
  static std::vector<std::uint32_t> string_words(const std::string& s) {
    // "wl_compositor" needs 14 bytes with its NUL, which is padded to 16, so the result has five
    // words: the length and four of text.
    const std::size_t len = s.size() + 1, padded = (len + 3) / 4 * 4;
    // Filling with zeros supplies the padding bytes.
    std::vector<std::uint32_t> w(1 + padded / 4, 0);
    w[0] = static_cast<std::uint32_t>(len);
    std::memcpy(w.data() + 1, s.c_str(), len);
    return w;
  }
  // The string argument that starts at word `at` of a request.
  static std::string string_at(const Request& r, std::size_t at) {
    if (at >= r.args.size() || r.args[at] == 0) return {};
    const std::size_t len = r.args[at];
    // The words up to and including the length take (at + 1) * 4 bytes, and the text has to fit in
    // what remains. A length that does not fit gives an empty string instead of a read past the
    // end.
    if ((at + 1) * 4 + len > r.args.size() * 4) return {};
    return std::string(reinterpret_cast<const char*>(r.args.data() + at + 1), len - 1);
  }

 private:
  // Under mu_.
  void send_words(const std::vector<std::uint32_t>& words, int fd) {
    // Before a client is accepted and after it has gone, an event is dropped without an error; a
    // test notices by its own wait running out.
    if (client_ < 0) return;
    iovec iov{const_cast<std::uint32_t*>(words.data()), words.size() * 4};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned as a cmsghdr because the control header is written straight into this buffer.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      // SCM_RIGHTS gives the receiver its own duplicate of the descriptor. The sender's copy stays
      // open and is still the caller's to close.
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    [[maybe_unused]] auto n = sendmsg(client_, &msg, MSG_NOSIGNAL);
  }

  void answer_sync(const Request& r) {
    std::lock_guard lock(mu_);
    // The globals are sent on the first sync, ahead of its done event, so a client that waits for
    // done has seen them all. They go to registry_, so get_registry must have come before.
    if (!registry_sent_) {
      registry_sent_ = true;
      std::vector<std::uint32_t> out;
      std::uint32_t name = 1;
      for (const auto& g : globals_) {
        const auto str = string_words(g);
        out.push_back(registry_);
        // Header, name, string and version: for "wl_seat" that is 8 + 4 + 12 + 4 = 28 bytes. The
        // lower half stays 0, the opcode of the global event.
        out.push_back(static_cast<std::uint32_t>((8 + 4 + 4 * str.size() + 4) << 16));
        out.push_back(name++);
        out.insert(out.end(), str.begin(), str.end());
        // Each global is offered at version 2, while the test of our own source expects a bind at
        // version 1.
        out.push_back(2);
      }
      send_words(out, -1);
    }
    // The done event, sent to the callback id that the client chose in its sync.
    send_words({r.args.at(0), 12u << 16, 0}, -1);
  }

  void serve() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      // Set under the lock because event() and the destructor read it from the test's thread; this
      // loop itself reads through the local `c`.
      std::lock_guard lock(mu_);
      client_ = c;
    }
    std::vector<unsigned char> buf;
    for (;;) {
      unsigned char chunk[4096];
      const ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      // One read may bring several requests or only a part of one; an incomplete rest stays in
      // `buf` for the next read.
      while (buf.size() >= 8) {
        std::uint32_t head[2];
        std::memcpy(head, buf.data(), 8);
        const std::size_t size = head[1] >> 16;
        if (size < 8 || size % 4 != 0 || buf.size() < size) break;
        Request r{head[0], static_cast<std::uint16_t>(head[1] & 0xffff), {}};
        r.args.resize((size - 8) / 4);
        std::memcpy(r.args.data(), buf.data() + 8, size - 8);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
        // Needs no lock: registry_ is written here and read in answer_sync, both on this thread.
        if (r.id == 1 && r.opcode == 1 && !r.args.empty()) registry_ = r.args[0];
        // Has to run before the lock below is taken, because answer_sync locks mu_ itself and the
        // mutex is not recursive. The client may thus get its answer before the sync is recorded,
        // so tests wait for requests instead of expecting them at once.
        if (r.id == 1 && r.opcode == 0 && !r.args.empty() && reply_) answer_sync(r);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(r));
        cv_.notify_all();
      }
    }
    // client_ is cleared under the same lock before the close, so event() and the destructor
    // cannot use the closed number.
    std::lock_guard lock(mu_);
    client_ = -1;
    close(c);
  }

  int fd_ = -1;
  std::vector<std::string> globals_;
  bool reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  int client_ = -1;
  std::uint32_t registry_ = 0;
  bool registry_sent_ = false;
  std::thread thread_;
};

// The seat and a data-control manager are each left out once, and either manager name is enough.
// The last case offers both but never answers, so no globals are sent and the probe has to run
// into its own time limit.
TEST(ClipBackend, ProbeNeedsSeatAndDataControl) {
  struct Case {
    std::vector<std::string> globals;
    bool reply;
    bool offered;
  };
  const Case cases[] = {
      {{"wl_compositor", "wl_seat", "zwlr_data_control_manager_v1"}, true, true},
      {{"wl_seat", "ext_data_control_manager_v1"}, true, true},
      {{"wl_compositor", "wl_seat"}, true, false},
      {{"zwlr_data_control_manager_v1"}, true, false},
      {{"wl_seat", "zwlr_data_control_manager_v1"}, false, false},  // never answers
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    tolvarine_test::TempDir dir;
    const auto sock = dir / ("wl-" + std::to_string(i++));
    FakeCompositor fake(sock, c.globals, c.reply);
    // The path is absolute, so the result does not depend on XDG_RUNTIME_DIR.
    EXPECT_EQ(wayland_offers_data_control(sock.string()), c.offered);
  }
}

// Our own source opens with the same two requests as the probe, so the same stand-in tells
// each reason it gives up apart.
TEST(ClipBackend, OwnSourceSaysWhyItCannotOpen) {
  using tolvarine_core::Case;
  using tolvarine_core::Error;
  using tolvarine_core::error::IoKind;
  struct Refusal {
    std::vector<std::string> globals;
    bool reply;
    std::optional<Error> error;  // nothing: an Io error of `io` instead
    IoKind io = IoKind::Other;
  };
  // The first two cases answer the sync and differ in what is missing from the list; the third
  // stays silent, which must show as a timeout and not as a missing protocol.
  const Refusal cases[] = {
      {{"wl_seat"}, true, Error(Case::Platform, "the compositor offers no data-control protocol")},
      {{"zwlr_data_control_manager_v1"},
       true,
       Error(Case::Platform, "the compositor offers no seat")},
      {{"wl_seat", "zwlr_data_control_manager_v1"}, false, std::nullopt, IoKind::TimedOut},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    tolvarine_test::TempDir dir;
    const auto sock = dir / ("wl-" + std::to_string(i++));
    FakeCompositor fake(sock, c.globals, c.reply);
    const auto r = WaylandSource::open(sock.string());
    ASSERT_FALSE(r);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error);
    else
      EXPECT_TRUE(r.error().is_io(c.io)) << r.error();
  }
  tolvarine_test::TempDir dir;
  // No socket exists at this path, so the error must be NotFound, distinct from the timeout of a
  // compositor that is there but silent.
  const auto missing = WaylandSource::open((dir / "nothing-here").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(IoKind::NotFound)) << missing.error();
}

// Our own source binds the standard data-control manager wherever the compositor offers it (the
// older wlroots one beside it or not), and owning, serving a paste and the change events all go
// through it.
TEST(ClipBackend, OwnSourceBindsTheStandardDataControlWhereOffered) {
  using Request = FakeCompositor::Request;
  constexpr const char* kExt = "ext_data_control_manager_v1";
  constexpr const char* kWlr = "zwlr_data_control_manager_v1";
  struct Offered {
    std::vector<std::string> globals;
    std::string bound;
  };
  // The standard manager stands last, after the older one and before it, so the choice cannot come
  // from the order of the globals. The last case checks that the older one is used when it is the
  // only one.
  const Offered cases[] = {
      {{"wl_seat", kExt}, kExt},
      {{"wl_seat", kWlr, kExt}, kExt},
      {{"wl_compositor", kExt, "wl_seat", kWlr}, kExt},
      {{"wl_seat", kWlr}, kWlr},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    tolvarine_test::TempDir dir;
    const auto sock = dir / ("wl-" + std::to_string(i++));
    FakeCompositor fake(sock, c.globals, true);
    auto source = WaylandSource::open(sock.string());
    ASSERT_TRUE(source) << source.error();

    // wl_registry.bind(name, interface, version, new id), then the device of the bound manager.
    const auto binds = [&](const std::string& iface) {
      // Object 2 is the registry, the id that the client's opening requests give it, and opcode 0
      // on it is bind. Word 0 of the arguments is the global's name, so the interface string
      // starts at word 1.
      return [iface](const Request& r) {
        return r.id == 2 && r.opcode == 0 && FakeCompositor::string_at(r, 1) == iface;
      };
    };
    const auto seat = fake.wait_for(binds("wl_seat"));
    const auto manager = fake.wait_for(binds(c.bound));
    ASSERT_TRUE(seat && manager);
    const auto global = std::find(c.globals.begin(), c.globals.end(), c.bound) - c.globals.begin();
    EXPECT_EQ(manager->args.front(), static_cast<std::uint32_t>(global + 1));
    EXPECT_EQ(manager->args[manager->args.size() - 2], 1u);  // the version
    const std::uint32_t manager_id = manager->args.back();
    // Opcode 1 on the manager asks for the data device. Its arguments are the new device's id and
    // the seat, which is why the second one must be the id that the seat was bound to.
    const auto device =
        fake.wait_for([&](const Request& r) { return r.id == manager_id && r.opcode == 1; });
    ASSERT_TRUE(device);
    ASSERT_EQ(device->args.size(), 2u);
    EXPECT_EQ(device->args[1], seat->args.back());
    const std::uint32_t device_id = device->args[0];
    std::size_t managers_bound = 0;
    // Requests are recorded in the order they arrive, so every bind sent before the device request
    // found above is already in this list.
    for (const auto& r : fake.requests()) {
      if (binds(kExt)(r) || binds(kWlr)(r)) ++managers_bound;
    }
    EXPECT_EQ(managers_bound, 1u);

    // Owning: a source of that manager, set on that device.
    ASSERT_TRUE((*source)->own({{"text/plain;charset=utf-8", "over data control"}}));
    EXPECT_TRUE((*source)->owns());
    // Opcode 0 on the manager creates a data source, and its first argument is the new source's
    // id.
    const auto made =
        fake.wait_for([&](const Request& r) { return r.id == manager_id && r.opcode == 0; });
    ASSERT_TRUE(made);
    const std::uint32_t source_id = made->args.at(0);
    // Opcode 0 on the device sets the selection. Comparing all the arguments makes sure that the
    // source just created is the one set.
    EXPECT_TRUE(fake.wait_for([&](const Request& r) {
      return r.id == device_id && r.opcode == 0 && r.args == std::vector<std::uint32_t>{source_id};
    }));

    // A paste: the compositor hands over a pipe for the bytes of one type.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // Event 0 on a source asks it to write the data of the named type into the descriptor passed
    // along.
    fake.event(source_id, 0, FakeCompositor::string_words("text/plain;charset=utf-8"), pipe_fds[1]);
    // The test's own write end must be closed. The read end reports its end only when no writer is
    // left, and `ended` would otherwise stay false.
    close(pipe_fds[1]);
    std::string pasted;
    // Polls without waiting, so that read cannot block and wait_until keeps control of the time.
    // Each round takes one piece, and only a read of 0 bytes, the end of the pipe, finishes it.
    const bool ended = tolvarine_test::wait_until([&] {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char buf[256];
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) pasted.append(buf, static_cast<std::size_t>(n));
      return n == 0;
    });
    close(pipe_fds[0]);
    EXPECT_TRUE(ended);
    EXPECT_EQ(pasted, "over data control");

    // Another client's copy is a change.
    const auto before = (*source)->change_count();
    // Event 1 on the device announces a new selection, and id 0 means that it is empty. The count
    // was taken just before, so the test looks for a rise from there and not for a fixed number.
    fake.event(device_id, 1, {0});
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return (*source)->change_count() > before; }));
  }
}

TEST(ClipBackend, ChoiceFollowsTheEnvironment) {
  tolvarine_test::TempDir dir;
  const auto sock = dir / "wl";
  FakeCompositor fake(sock, {"wl_seat", "zwlr_data_control_manager_v1"}, true);
  EXPECT_EQ(choose_backend(sock.string(), ":0"), ClipboardBackend::WaylandDataControl);
  EXPECT_EQ(choose_backend(std::string(), ":0"), ClipboardBackend::X11);
  // A Wayland display that is named but cannot be reached must not hide the X11 display; the next
  // line takes that away too and leaves None.
  EXPECT_EQ(choose_backend((dir / "nothing-here").string(), ":0"), ClipboardBackend::X11);
  EXPECT_EQ(choose_backend((dir / "nothing-here").string(), std::nullopt), ClipboardBackend::None);
  // A DISPLAY that is set but empty counts as not set.
  EXPECT_EQ(choose_backend(std::nullopt, std::string()), ClipboardBackend::None);
  EXPECT_EQ(backend_label(ClipboardBackend::WaylandDataControl), "wayland-data-control");
}

}  // namespace
}  // namespace tolvarine_desktop::platform
