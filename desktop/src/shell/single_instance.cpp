/*
 * Lets one process per user own a Unix socket in a private directory, while later launches pass it
 * their arguments and leave. `acquire` first tries `hand_off`; if nobody listens it binds the
 * socket with `listen_at` and starts a thread in `serve`. The exchange is one JSON line with the
 * arguments and working directory, answered by "ok". Both ends check the other's user id. The
 * destructor wakes the thread through an eventfd and joins it before closing the descriptors that
 * `serve` polls.
 */
#include "shell/single_instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;
using Clock = std::chrono::steady_clock;

// Bounds the rounds of `acquire` in which other launches keep binding the socket first.
constexpr int kBindAttempts = 3;
// Launches beyond those being read wait here until a reader is free.
constexpr int kListenBacklog = 32;
// Keeps a long wait within the int that `poll` takes. Waking early does no harm: `serve`
// recomputes what is left from the deadlines.
constexpr std::int64_t kMaxPollMs = 60'000;

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no
// descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the descriptor from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads `errno`, so call it straight after the failure. In a return statement it is evaluated
// before the local `Fd` closes and could change the value.
Error sys_error(std::string_view what) {
  return Error::io_errno(errno, what);
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero needs a place too: with Linux's 108-byte `sun_path`, 107 bytes is the
  // longest path accepted. Cutting a longer one short would name a different socket.
  if (text.size() >= sizeof(addr.sun_path)) {
    return fail(Error::message("the single-instance socket path is too long: " + text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The kernel supplies these credentials, not the peer's message. If they cannot be read, the peer
// counts as another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Waits for `fd` to become ready for `events` before `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interruptions by signals do not extend the wait. The cast drops
    // fractions: less than one millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or socket error also counts as ready; the `send` or `recv` that follows reports
    // it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // Without `MSG_NOSIGNAL`, a peer that has closed would raise SIGPIPE, which by default ends
    // the process. `send` may also take only part: after 10 of 30 bytes, the loop goes on with the
    // other 20.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of at most `cap` bytes, without its "\n"; none on a timeout, a close or a longer line.
std::optional<std::string> read_line(int fd, std::size_t cap, Clock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
      // A newline can arrive in the same chunk as too many bytes, so the length is checked here as
      // well. With a cap of 16, "ok\n" has its newline at index 2 and passes. Anything after the
      // newline is dropped.
      if (nl > cap) return std::nullopt;
      line.resize(nl);
      return line;
    }
    if (line.size() > cap) return std::nullopt;
  }
}

// Arguments and paths can hold any bytes but JSON needs valid UTF-8, hence the lossy conversion. A
// newline within an argument is escaped by JSON and so cannot end the message early.
std::string launch_message(const SecondLaunch& launch) {
  base::Json args = base::Json::array();
  for (const auto& a : launch.args) args.push_back(base::utf8_lossy(a));
  base::Json j = base::Json::object();
  j["args"] = std::move(args);
  j["cwd"] = base::utf8_lossy(launch.cwd);
  auto text = base::dump_json(j);
  // If the JSON cannot be written, an empty launch is sent, so the running instance still learns
  // of it.
  return text ? *text + "\n" : std::string("{\"args\":[],\"cwd\":\"\"}\n");
}

// All or nothing: a missing field or a single argument that is not a string rejects the whole
// launch.
std::optional<SecondLaunch> parse_launch(std::string_view line) {
  base::StrictJsonOptions options;
  options.max_bytes = kMaxLaunchMessage;
  options.max_depth = 4;
  auto json = base::parse_strict(line, options);
  if (!json) return std::nullopt;
  auto reader = base::ObjectReader::of(*json);
  if (!reader) return std::nullopt;
  auto args = reader->array("args");
  auto cwd = reader->string("cwd");
  if (!args || !cwd) return std::nullopt;
  SecondLaunch out;
  out.cwd = std::move(*cwd);
  for (const auto& a : **args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  return out;
}

// A later launch the instance is reading, without blocking on it.
struct Reader {
  Fd fd;
  std::string line;
  // Fixed when the client is accepted and not extended by arriving bytes, so a client that
  // trickles its message is still dropped in time.
  Clock::time_point deadline;
  // Marks the reader for removal after the pass; erasing it during the pass would shift the others
  // away from their poll entries.
  bool done = false;
};

// `More` keeps the reader for another round; `Line` and `Bad` both finish it.
enum class Read : std::uint8_t { More, Line, Bad };

// What has arrived; `Line` leaves the message, without its "\n", in `r.line`.
Read read_some(Reader& r) {
  char buf[4096];
  // Reads until the socket has no more to give, so it must be non-blocking, as `accept4` makes it;
  // otherwise one slow client would stall the thread.
  for (;;) {
    const ssize_t n = ::recv(r.fd.get(), buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Bad;
    }
    if (n == 0) return Read::Bad;
    // Earlier bytes are known to hold no newline, so only the new chunk is searched.
    const std::size_t scanned = r.line.size();
    r.line.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = r.line.find('\n', scanned); nl != std::string::npos) {
      if (nl > kMaxLaunchMessage) return Read::Bad;
      r.line.resize(nl);
      return Read::Line;
    }
    // Bounds the memory per client: the buffer never exceeds the limit by more than one 4096-byte
    // chunk.
    if (r.line.size() > kMaxLaunchMessage) return Read::Bad;
  }
}

// `NoInstance` means no socket file exists; `Stale` means the file is there but refuses
// connections, so it must be unlinked before a bind can succeed.
enum class Handed : std::uint8_t { Yes, NoInstance, Stale };

// Hands `launch` to a running instance, if one listens at `path`.
Result<Handed> hand_off(const std::filesystem::path& path, const SecondLaunch& launch,
                        std::chrono::milliseconds wait) {
  TVR_TRY(const sockaddr_un addr, address_of(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(sys_error("single-instance socket"));
  // A connect to a listener whose queue is full blocks until it makes room; the send timeout
  // bounds that wait (it ends with EAGAIN).
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  // Splits the wait into whole seconds and the rest: 2500 ms becomes 2 s and 500000 µs.
  const timeval limit{
      static_cast<time_t>(secs.count()),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(wait - secs).count())};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    return fail(sys_error("single-instance socket"));
  }
  const auto deadline = Clock::now() + wait;
  int connected = -1;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (connected != 0 && errno == EINTR && Clock::now() < deadline);
  if (connected != 0) {
    if (errno == ENOENT) return Handed::NoInstance;
    if (errno == ECONNREFUSED) return Handed::Stale;
    if (errno == EAGAIN || errno == EINTR) {
      return fail(Error::message("the running instance did not take this launch in time"));
    }
    return fail(sys_error("connect to the running instance"));
  }
  // Checked before anything is written, so the arguments never reach a process of another user.
  if (!peer_is_this_user(fd.get())) {
    return fail(Error::message("the single-instance socket belongs to another user"));
  }
  // The exchange gets a fresh allowance, so connecting and talking together can take about twice
  // `wait`.
  const auto exchange = Clock::now() + wait;
  if (!write_all(fd.get(), launch_message(launch), exchange)) {
    return fail(Error::message("the running instance did not take this launch's arguments"));
  }
  auto ack = read_line(fd.get(), 16, exchange);
  if (!ack || *ack != "ok") {
    return fail(Error::message("the running instance did not confirm this launch"));
  }
  return Handed::Yes;
}

// Does not remove an existing file: `bind` then fails with the address in use, which `acquire`
// takes as a sign that another launch was faster.
Result<Fd> listen_at(const std::filesystem::path& path) {
  TVR_TRY(const sockaddr_un addr, address_of(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(sys_error("single-instance socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail(sys_error("bind the single-instance socket"));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), kListenBacklog) != 0)
    return fail(sys_error("listen on the single-instance socket"));
  return fd;
}

}  // namespace

// For example, "a.b-c" becomes "a_b_c_si.sock". Identifiers that differ only in these characters
// share a socket.
std::string socket_name(std::string_view app_identifier) {
  std::string name(app_identifier);
  for (char& c : name) {
    if (c == '-' || c == '.') c = '_';
  }
  return name + "_si.sock";
}

Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& dir) {
  // An existing entry is accepted here and examined below. Missing parent directories are not
  // created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::io_errno(errno, "create " + dir.string()));
  }
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link fails the directory test even if it points
  // to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::io_errno(errno, "read " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail(Error::message(dir.string() + " is not a private directory of this user"));
  }
  // Any permission for group or others is removed: 0755 & 077 is 055, not zero, so the mode is set
  // to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(Error::io_errno(errno, "make " + dir.string() + " private"));
  }
  return dir;
}

// Three outcomes: an instance when this process now owns the socket, a null pointer as success
// when a running one took the launch, or an error. Callers must tell the null pointer from the
// error.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& runtime_dir, std::string_view app_identifier, SecondLaunch launch,
    LaunchHandler on_launch, std::chrono::milliseconds wait) {
  TVR_TRY(const auto dir, private_runtime_dir(runtime_dir));
  const auto path = dir / socket_name(app_identifier);
  // Each round tries the hand-off again, since the launch that won the bind may be listening by
  // now. `launch` is passed by reference and stays intact between rounds.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    TVR_TRY(const Handed handed, hand_off(path, launch, wait));
    if (handed == Handed::Yes) return std::unique_ptr<SingleInstance>();
    // Nobody listens: a socket left by a dead instance goes, then this one takes its place.
    if (handed == Handed::Stale) ::unlink(path.c_str());
    auto listening = listen_at(path);
    if (!listening) {
      // Another launch bound it first; hand this one over to it.
      if (listening.error().is_io(tolvarine_core::error::IoKind::AddrInUse)) continue;
      return fail(listening.error());
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return fail(sys_error("single-instance wake-up"));
    // Both descriptors pass to the instance here, and its destructor closes them.
    std::unique_ptr<SingleInstance> instance(
        new SingleInstance(path, listening->release(), wake.release(), std::move(on_launch), wait));
    // The thread keeps a plain pointer: moving the `unique_ptr` leaves the object in place, and
    // the destructor joins the thread before the object goes.
    auto thread =
        base::spawn_guarded(kSingleInstanceThread, [raw = instance.get()] { raw->serve(); });
    if (!thread) return fail(thread.error());
    instance->thread_ = std::move(*thread);
    return instance;
  }
  return fail(
      Error::message("could not take or reach the single-instance socket " + path.string()));
}

SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, int wake_fd,
                               LaunchHandler on_launch, std::chrono::milliseconds wait)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      on_launch_(std::move(on_launch)),
      wait_(wait) {
  // Remembers which file was bound, so that the destructor can tell it from a later one with the
  // same name.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  // Makes the eventfd readable, which ends even a `poll` without a timeout.
  if (::write(wake_fd_, &one, sizeof(one)) < 0) {
    log::log("warn: single instance: could not wake the listener");
  }
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  // Only our own socket goes; a later instance may have taken the name after a crash of ours.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

// One thread reads every pending launch at once: each client has its own deadline, and the
// socket is not accepted from while all readers are taken.
void SingleInstance::serve() {
  std::vector<Reader> readers;
  std::vector<pollfd> fds;
  for (;;) {
    // One reading of the clock serves both the expiry and the timeouts below, so every reader that
    // remains has time left.
    const auto now = Clock::now();
    const auto expired = std::erase_if(readers, [&](const Reader& r) { return r.deadline <= now; });
    for (std::size_t i = 0; i < expired; ++i) {
      log::log("warn: single instance: ignored an unreadable launch message");
    }
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // The entry stays even when no client can be taken, with no events requested, so the layout
    // holds: 0 is the wake-up, 1 the listener and `i + 2` belongs to `readers[i]`.
    fds.push_back(
        {listen_fd_, static_cast<short>(readers.size() < kMaxLaunchClients ? POLLIN : 0), 0});
    for (const auto& r : readers) fds.push_back({r.fd.get(), POLLIN, 0});
    // Without readers there is no deadline, and `poll` waits indefinitely.
    int timeout = -1;
    for (const auto& r : readers) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
      // deadline.
      const auto left = std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count(), kMaxPollMs);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log::log("error: single instance: " + sys_error("poll").user_message());
      return;
    }
    // A stop comes before all other work; readers still waiting are closed without an "ok".
    if (fds[0].revents != 0) return;

    // Launches are collected first and handled after the pass, so a slow handler does not delay
    // the "ok" of other clients that are ready in the same round.
    std::vector<SecondLaunch> ready;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Reader& r = readers[i];
      const Read read = read_some(r);
      if (read == Read::More) continue;
      r.done = true;
      auto launch = read == Read::Line ? parse_launch(r.line) : std::nullopt;
      if (!launch) {
        log::log("warn: single instance: ignored an unreadable launch message");
        continue;
      }
      // Confirms receipt, not handling. The launch is handled even if this write fails.
      write_all(r.fd.get(), "ok\n", r.deadline);
      ready.push_back(std::move(*launch));
    }
    std::erase_if(readers, [](const Reader& r) { return r.done; });
    for (auto& launch : ready) {
      // An exception from the handler costs only its own launch; the rest of the round and the
      // thread go on.
      try {
        if (on_launch_) on_launch_(std::move(launch));
      } catch (const std::exception& e) {
        log::log(std::string("error: single instance: handling a later launch: ") + e.what());
      }
    }

    // Comes last because a new reader has no poll entry in this round. One client is accepted per
    // round; others stay in the backlog and wake the next `poll` at once.
    if ((fds[1].revents & POLLIN) != 0) {
      Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) continue;
      if (!peer_is_this_user(client.get())) {
        log::log("warn: single instance: refused a launch of another user");
        continue;
      }
      readers.push_back({std::move(client), {}, Clock::now() + wait_, false});
    }
  }
}

}  // namespace tolvarine_desktop::shell
