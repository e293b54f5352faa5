/*
 * Switches web access on and off, reports its state and passes news on to browsers and to the
 * owner's side. start() binds a port, runs the server on its own thread and publishes the run once
 * that thread reports ready; stop() takes it apart again. run_mu_ guards the run, while meta_mu_
 * guards the settings and addresses that remain when no run exists; where both are held, run_mu_
 * is taken first. A background ticker refreshes the local addresses, and changes travel through
 * the event bus.
 */
#include "web/manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "foundation/relstats.hpp"
#include "web/audit.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/web_state.hpp"

namespace tolvarine_core::web::port {
namespace {

std::string system_text(int err) {
  return std::system_category().message(err);
}

}  // namespace

// Tries the ports from first to last, both included, and returns a socket that is already
// listening. The caller owns the descriptor.
WebResult<BoundListener> bind_first_free(const lan::IpAddr& address, std::uint16_t first,
                                         std::uint16_t last) {
  // Large enough for either address family. The address is filled in once, and only the port
  // changes from round to round.
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  if (address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address.bytes().data(), 4);
    sa_len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.bytes().data(), 16);
    sa_len = sizeof(sockaddr_in6);
  }
  // Wider than the ports, so that a range ending at 65535 ends.
  for (std::uint32_t p = first; p <= last; ++p) {
    if (address.is_v4()) {
      reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<std::uint16_t>(p));
    } else {
      reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<std::uint16_t>(p));
    }
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Unexpected(WebError::bind(system_text(errno)));
    const int one = 1;
    int err = 0;
    // SO_REUSEADDR lets a restart take its old port again while connections of the earlier run
    // linger in TIME_WAIT. The chain stops at the first call that fails, so errno belongs to that
    // call.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0 || ::listen(fd, 128) != 0) {
      // Kept before close(), which may overwrite errno.
      err = errno;
    }
    if (err == 0) return BoundListener{fd, static_cast<std::uint16_t>(p)};
    ::close(fd);
    const auto kind = error::io_kind_of_errno(err);
    // A port that is taken, or one this process may not bind, says nothing about the next one.
    // Other errors, such as an address this machine does not have, would repeat on every port and
    // end the search.
    if (kind == error::IoKind::AddrInUse || kind == error::IoKind::PermissionDenied) continue;
    return base::Unexpected(WebError::bind(system_text(err)));
  }
  // Also reached without a single try when first is greater than last.
  return base::Unexpected(WebError::no_free_port(first, last));
}

}  // namespace tolvarine_core::web::port

namespace tolvarine_core::web::manager {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kReadyWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::seconds(1);
// At one tick per second, the addresses are looked up about every 30 s while web access is on.
constexpr unsigned kTicksPerRefresh = 30;
constexpr const char* kOffReason = "web access off";
constexpr const char* kDisconnected = "disconnected";

// Process-wide, so that a session token of an earlier run, even of another manager, never
// names a session of a later one.
std::atomic<std::uint32_t> next_session_epoch{0};

// Carries no data: its arrival tells stop() that the server object is gone and the thread is about
// to end.
struct Done {};

// A listening socket on its way to the server thread; closed if it never gets there.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  // The source is left with -1, so exactly one of the two objects closes the descriptor.
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor then finds -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The body of "tolvarine-web". Its stop signal is the shutdown watch: stopping it ends the
// server, also before the server has begun to run.
void serve(const base::StopSignal& shutdown, Listener listener, std::shared_ptr<WebState> state,
           base::Sender<std::string> ready, base::Sender<Done> done) {
  std::unique_ptr<HttpServer> server;
  try {
    server = std::make_unique<HttpServer>();
  } catch (const std::exception& e) {
    // On this channel a text that is not empty means failure, and start() reads an empty one as
    // "serving".
    static_cast<void>(ready.send(std::string("runtime: ") + e.what()));
    static_cast<void>(done.send(Done{}));
    return;
  }
  {
    auto router = std::make_shared<Router>(std::move(state), *server);
    // Registered before run(), so a stop requested early still reaches the server. The block ends
    // the watch before the server is destroyed, since its callback refers to the server.
    const auto watch = shutdown.on_stop([&server] { server->shutdown(); });
    server->run(listener.release(), std::move(router),
                [&ready](std::string error) { static_cast<void>(ready.send(std::move(error))); });
  }
  // The server has to be gone before Done is sent, because stop() takes Done as leave to join the
  // thread.
  server.reset();
  static_cast<void>(done.send(Done{}));
}

std::string url_of(const std::string& ip, std::uint16_t port) {
  if (ip.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", ip, port);
  return fmt::format("http://{}:{}", ip, port);
}

// Addresses that do not parse are left out, so the result can be shorter than the input.
std::vector<lan::IpAddr> ips_of(const std::vector<addrs::LocalAddr>& addresses) {
  std::vector<lan::IpAddr> out;
  for (const auto& a : addresses) {
    if (auto ip = lan::IpAddr::parse(a.ip)) out.push_back(*ip);
  }
  return out;
}

std::vector<addrs::LocalAddr> lookup(const std::shared_ptr<const AddressResolver>& resolver) {
  // Both a null pointer and an empty function fall through to the system lookup.
  if (resolver && *resolver) return (*resolver)();
  return addrs::resolve();
}

Json json_of(const addrs::LocalAddr& addr) {
  Json j = Json::object();
  j["ip"] = addr.ip;
  j["iface"] = addr.iface;
  j["kind"] = addrs::kind_name(addr.kind);
  j["preferred"] = addr.preferred;
  return j;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string dump(const Json& j) {
  // Invalid UTF-8, for instance in a device name, becomes replacement characters instead of an
  // exception.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Merges several lambdas into one callable, so that std::visit picks the one matching the
// alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string to_json(const addrs::LocalAddr& addr) {
  return dump(json_of(addr));
}

// The extra members are raw JSON text that is appended without being parsed, with or without a
// leading comma: both "x":1 and ,"x":1 end up as {...,"x":1}. The caller must supply well-formed
// members whose names are not used above.
std::string to_json(const WebStatus& status, const std::string& extra_members) {
  Json j = Json::object();
  j["enabled"] = status.enabled;
  j["port"] = or_null(status.port);
  j["host"] = or_null(status.host);
  j["device_name"] = status.device_name;
  Json addresses = Json::array();
  for (const auto& a : status.addresses) addresses.push_back(json_of(a));
  j["addresses"] = std::move(addresses);
  j["preferred_url"] = or_null(status.preferred_url);
  j["ip_url"] = or_null(status.ip_url);
  j["code"] = or_null(status.code);
  j["permission"] = permission_text(status.permission);
  j["sessions"] = status.sessions;
  j["started_at_ms"] = or_null(status.started_at_ms);
  j["last_error"] = or_null(status.last_error);
  std::string out = dump(j);
  if (!extra_members.empty()) {
    out.pop_back();  // the closing brace
    if (extra_members.front() != ',') out.push_back(',');
    out += extra_members;
    out.push_back('}');
  }
  return out;
}

// What one period of web access owns. The manager reaches it under run_mu_; the server thread
// shares only the WebState, through a pointer of its own, and can therefore outlast this object.
struct WebAccessManager::Run {
  Run(base::Receiver<Done> done_receiver, base::ThreadHandle server_thread,
      std::shared_ptr<WebState> server_state)
      : done(std::move(done_receiver)),
        state(std::move(server_state)),
        thread(std::move(server_thread)) {}

  // While an advertiser's start is still under way there is no host name yet.
  std::optional<std::string> host() const {
    if (!has_advertiser) return request.host_label + ".local";
    if (advertised) return advertised->host;
    return std::nullopt;
  }

  base::Receiver<Done> done;
  // The last request made to the advertiser; refresh_addresses() replaces its addresses and sends
  // it again.
  advertise::AdvertiseRequest request;
  std::optional<advertise::AdvertisedName> advertised;
  std::shared_ptr<WebState> state;
  base::ThreadHandle thread;  // its stop signal ends the server
  std::uint64_t started_at_ms = 0;
  std::unique_ptr<advertise::WebAdvertiser> advertiser;
  // Lets start() tell, after it had let go of the run lock, whether the current run is still the
  // one it created.
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  // Set as soon as the run exists, whereas the advertiser pointer is filled in only after its
  // start has returned. True with a null pointer thus means that the start is still under way.
  bool has_advertiser = false;
};

WebAccessManager::WebAccessManager(ManagerDeps deps)
    : deps_(std::move(deps)), bus_(std::make_shared<EventBus>()) {}

WebAccessManager::~WebAccessManager() {
  static_cast<void>(stop());
}

// Holds the run lock from the check for a running server until the server is up, lets go of it
// while the advertiser starts, and takes it again to record the outcome. A failure before the
// server is up leaves no run behind, and a failed advertiser only leaves a warning.
WebResult<WebStatus> WebAccessManager::start(StartOptions options) {
  std::unique_lock run_lock(run_mu_);
  // Returned without note_error(), so a second start does not overwrite the last error shown for
  // the running server.
  if (run_) return base::Unexpected(WebError::already_running(run_->port));
  const auto failed = [this](WebError error) {
    note_error(error);
    return base::Unexpected(std::move(error));
  };

  auto bound = port::bind_first_free(options.bind_address, options.port_first, options.port_last);
  if (!bound) return failed(bound.error());
  // Owns the descriptor from here on, so the early returns below close it.
  Listener listener(bound->fd);
  const std::uint16_t port = bound->port;
  const int flags = ::fcntl(listener.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return failed(WebError::bind(std::system_category().message(errno)));
  }

  base::RandomSource& random = deps_.random != nullptr ? *deps_.random : base::system_random();
  auto code = code::AccessCode::generate(random);
  if (!code) return failed(WebError::runtime("access code: " + code.error().user_message()));
  const std::uint32_t epoch = next_session_epoch.fetch_add(1);
  const std::vector<addrs::LocalAddr> addresses = lookup(options.resolver);
  const bool has_advertiser = options.advertiser != nullptr;
  const std::string label = hostname::sanitize(options.device_name);
  const std::string own_host = label + ".local";

  WebStateConfig config;
  config.device_name = options.device_name;
  config.version = options.version;
  config.bus = bus_;
  config.code = std::move(*code);
  config.session_epoch = epoch;
  // An advertiser may settle on another host name, so until it has answered only the addresses are
  // allowed. Without one, the name made from the device name holds from the start.
  config.allowed_hosts = build_allowed_hosts(
      has_advertiser ? std::nullopt : std::optional<std::string_view>(own_host), addresses);
  config.delay_scale = options.delay_factor;
  config.source = options.source;
  config.max_upload_bytes = options.max_upload_bytes;
  config.permission = options.permission;
  config.port = port;
  config.random = deps_.random;
  config.counters = deps_.counters;
  if (auto key = random.fill(config.id_key); !key) {
    return failed(WebError::runtime(key.error().user_message()));
  }
  auto state = std::make_shared<WebState>(std::move(config));

  auto ready = base::channel<std::string>();
  auto done = base::channel<Done>();
  base::SpawnOptions spawn;
  spawn.name_os_thread = true;
  // The lambda is mutable because it moves its captures on into serve(), and so it can run only
  // once.
  auto thread = base::spawn_guarded(
      "tolvarine-web",
      [listener = std::move(listener), state, ready = std::move(ready.sender),
       done = std::move(done.sender)](const base::StopSignal& shutdown) mutable {
        serve(shutdown, std::move(listener), std::move(state), std::move(ready), std::move(done));
      },
      std::move(spawn));
  if (!thread) {
    const auto& io = thread.error().io_error();
    return failed(WebError::runtime(
        "thread: " + (io.raw_os_error != 0 ? std::system_category().message(io.raw_os_error)
                                           : thread.error().user_message())));
  }

  // The run lock is held during this wait, so status() and stop() can be held up for as long as 5
  // s.
  auto report = ready.receiver.recv_for(kReadyWait);
  if (!report) {
    // Timed out, or the thread ended without a word. Nobody waits for it; it ends by itself.
    thread->request_stop();
    base::process_threads().adopt(std::move(*thread));
    return failed(WebError::runtime("the web server did not start in time"));
  }
  // The thread has reported a failure and is on its way out, so it can be joined here instead of
  // being adopted.
  if (!report->empty()) {
    thread->request_stop();
    thread->join();
    return failed(WebError::runtime(*report));
  }

  auto run = std::make_unique<Run>(std::move(done.receiver), std::move(*thread), state);
  run->request = advertise::AdvertiseRequest{label, options.device_name, options.version,
                                             ips_of(addresses), port};
  run->generation = generation_.fetch_add(1);
  run->started_at_ms = unix_now_ms();
  run->port = port;
  run->has_advertiser = has_advertiser;
  const std::uint64_t generation = run->generation;
  const advertise::AdvertiseRequest request = run->request;
  {
    // The copies under the meta lock let notify() and the address lookup do their work without the
    // run lock, which start() and stop() can hold for seconds.
    std::lock_guard meta_lock(meta_mu_);
    meta_.device_name = options.device_name;
    meta_.permission = options.permission;
    meta_.addresses = addresses;
    meta_.resolver = options.resolver;
    meta_.serving = run->state;
  }
  run_ = std::move(run);
  bus_->set_on(true);
  if (deps_.counters != nullptr) deps_.counters->add(relstats::Counter::web_starts);
  run_lock.unlock();

  // The advertiser probes the network for seconds: no lock is held meanwhile.
  std::optional<advertise::AdvertisedName> advertised;
  std::optional<std::string> warning;
  if (options.advertiser) {
    // A failure here does not undo the start: the server stays reachable by address, and the text
    // ends up in last_error.
    if (auto name = options.advertiser->start(request)) {
      advertised = std::move(*name);
    } else {
      warning = "web access is on, but " + name.error().text;
    }
  }

  run_lock.lock();
  // Comparing the generation also catches a stop followed by a new start. If this call made run 4
  // and run 5 is there now, run 5 is left alone and only this call's own announcement is
  // withdrawn.
  if (!run_ || run_->generation != generation) {
    // Stopped meanwhile: what was announced is withdrawn, and the stop stands.
    run_lock.unlock();
    if (options.advertiser) options.advertiser->stop();
    return status();
  }
  // From here on the run owns the advertiser, and stop() or refresh_addresses() can reach it.
  run_->advertiser = std::move(options.advertiser);
  run_->advertised = std::move(advertised);
  std::vector<addrs::LocalAddr> current;
  {
    std::lock_guard meta_lock(meta_mu_);
    // Read again rather than taken from the local copy, because refresh_addresses() may have
    // replaced the addresses while the lock was free.
    current = meta_.addresses;
  }
  const auto host = run_->host();
  run_->state->set_allowed_hosts(build_allowed_hosts(host, current));
  {
    // Still under the run lock, so that a failed start right after cannot lose its text.
    std::lock_guard meta_lock(meta_mu_);
    // Without a warning this clears the error of an earlier attempt.
    meta_.last_error = std::move(warning);
  }
  // status() locks run_mu_ itself and would deadlock if it were still held here.
  run_lock.unlock();
  return status();
}

// Stopping when nothing runs succeeds and does nothing. The whole sequence stays under the run
// lock, so a new start waits until the old run has been taken apart.
WebResult<void> WebAccessManager::stop() {
  std::lock_guard run_lock(run_mu_);
  std::unique_ptr<Run> run = std::move(run_);
  if (!run) return {};
  {
    std::lock_guard meta_lock(meta_mu_);
    // From here on notify() finds no state to issue ids from and returns early.
    meta_.serving.reset();
  }
  // Null while the advertiser is still starting; start() then notices that the run is gone and
  // withdraws the announcement itself.
  if (run->advertiser) run->advertiser->stop();
  bus_->set_on(false);
  WebState& state = *run->state;
  {
    std::lock_guard streams_lock(state.streams_mu);
    state.streams.close_all(kOffReason);
  }
  std::vector<SessionInfo> ended;
  {
    std::lock_guard sessions_lock(state.sessions_mu);
    // The sessions are taken out under the lock, and the events for them are published after it
    // has been released.
    ended = state.sessions.clear();
  }
  if (!ended.empty()) audit(fmt::format("web: {} session(s) ended ({})", ended.size(), kOffReason));
  for (const auto& s : ended) bus_->publish_owner(OwnerEvent::SessionEnded{s.id, kOffReason});
  bus_->publish_owner(OwnerEvent::Stopped{kOffReason});
  run->thread.request_stop();
  {
    std::unique_lock code_lock(state.code_mu);
    state.code.reset();  // the code wipes its bytes as it goes
  }
  // Done arrives when the server has been destroyed, so the join is short. Otherwise the thread is
  // handed to the process-wide set, and stop() returns after about 5 s instead of hanging.
  if (run->done.recv_for(kStopWait)) {
    run->thread.join();
  } else {
    const std::string message = "the web server thread did not finish within the stop timeout";
    if (deps_.record_error) {
      deps_.record_error("web", message);
    } else {
      base::log::log("web: " + message);
    }
    base::process_threads().adopt(std::move(run->thread));
  }
  run.reset();
  return {};
}

// Takes run_mu_ first, so the run cannot vanish between the fields. The code is read under its own
// lock, which is released before the meta lock is taken. With no run, only the fields from meta_
// are filled in.
WebStatus WebAccessManager::status() {
  std::lock_guard run_lock(run_mu_);
  WebStatus s;
  if (run_) {
    std::shared_lock code_lock(run_->state->code_mu);
    if (run_->state->code) s.code = run_->state->code->display();
  }
  std::lock_guard meta_lock(meta_mu_);
  s.device_name = meta_.device_name;
  s.addresses = meta_.addresses;
  s.permission = meta_.permission;
  s.last_error = meta_.last_error;
  if (run_) {
    s.enabled = true;
    s.port = run_->port;
    s.host = run_->host();
    s.started_at_ms = run_->started_at_ms;
    for (const auto& a : meta_.addresses) {
      // Only the first preferred address counts; with none, ip_url stays empty.
      if (a.preferred) {
        s.ip_url = url_of(a.ip, run_->port);
        break;
      }
    }
    // The host name wins over the address. Without a name, as while an advertiser is still
    // starting, this equals ip_url and may be empty too.
    s.preferred_url =
        s.host ? std::optional(fmt::format("http://{}:{}", *s.host, run_->port)) : s.ip_url;
    std::lock_guard sessions_lock(run_->state->sessions_mu);
    // Drops expired sessions first, so the count does not include them.
    run_->state->sessions.prune(unix_now_ms());
    s.sessions = static_cast<std::uint32_t>(run_->state->sessions.size());
  }
  return s;
}

// Empty while web access is off. Otherwise the host name comes first, if there is one, followed by
// the addresses in the order in which they were found.
std::vector<std::string> WebAccessManager::urls() {
  const WebStatus s = status();
  std::vector<std::string> out;
  if (!s.port) return out;
  if (s.host) out.push_back(fmt::format("http://{}:{}", *s.host, *s.port));
  for (const auto& a : s.addresses) out.push_back(url_of(a.ip, *s.port));
  return out;
}

// Takes only the meta lock, because start() calls it with run_mu_ already held.
void WebAccessManager::note_error(const WebError& error) {
  std::lock_guard meta_lock(meta_mu_);
  meta_.last_error = error.text;
}

std::vector<SessionInfo> WebAccessManager::sessions() {
  std::lock_guard run_lock(run_mu_);
  if (!run_) return {};
  std::lock_guard sessions_lock(run_->state->sessions_mu);
  run_->state->sessions.prune(unix_now_ms());
  return run_->state->sessions.list();
}

// Returns false both without a run and for an unknown id, and then neither audits nor publishes
// anything.
bool WebAccessManager::disconnect(const std::string& session_id) {
  std::lock_guard run_lock(run_mu_);
  if (!run_) return false;
  WebState& state = *run_->state;
  {
    std::lock_guard sessions_lock(state.sessions_mu);
    // The session goes before its stream, so that a browser reconnecting at once no longer finds
    // it.
    if (!state.sessions.remove_by_id(session_id)) return false;
  }
  {
    std::lock_guard streams_lock(state.streams_mu);
    state.streams.close_session(session_id, kDisconnected);
  }
  audit(fmt::format("web: session {} ended ({})", session_id, kDisconnected));
  bus_->publish_owner(OwnerEvent::SessionEnded{session_id, kDisconnected});
  return true;
}

// Ends the sessions but leaves the server and the access code as they are, so browsers can sign in
// again. Returns how many sessions were ended.
std::size_t WebAccessManager::disconnect_all() {
  std::lock_guard run_lock(run_mu_);
  if (!run_) return 0;
  WebState& state = *run_->state;
  std::vector<SessionInfo> ended;
  {
    std::lock_guard sessions_lock(state.sessions_mu);
    ended = state.sessions.clear();
  }
  if (!ended.empty()) {
    {
      std::lock_guard streams_lock(state.streams_mu);
      state.streams.close_all(kDisconnected);
    }
    audit(fmt::format("web: {} session(s) ended (disconnect all)", ended.size()));
  }
  for (const auto& s : ended) bus_->publish_owner(OwnerEvent::SessionEnded{s.id, kDisconnected});
  return ended.size();
}

// Without a run the value is only kept for status(); the next start() replaces it with the
// permission from its options. The inner block releases both locks before notify(), which takes
// the meta lock itself.
void WebAccessManager::set_permission(Permission permission) {
  {
    std::lock_guard run_lock(run_mu_);
    if (run_) run_->state->set_permission(permission);
    std::lock_guard meta_lock(meta_mu_);
    meta_.permission = permission;
  }
  notify(WebNotice::PermissionChanged{permission});
}

WebResult<std::string> WebAccessManager::regenerate_code() {
  std::lock_guard run_lock(run_mu_);
  if (!run_) return base::Unexpected(WebError::not_running());
  base::RandomSource& random = deps_.random != nullptr ? *deps_.random : base::system_random();
  auto code = code::AccessCode::generate(random);
  // The new code is made before the old one is touched, so a failure leaves the old code in force.
  if (!code) {
    return base::Unexpected(WebError::runtime("access code: " + code.error().user_message()));
  }
  WebState& state = *run_->state;
  // Taken before the code is moved into the state, as it is the return value.
  std::string shown = code->display();
  {
    std::unique_lock code_lock(state.code_mu);
    state.code.reset();  // wipes the old code's bytes
    state.code = std::move(*code);
  }
  {
    std::lock_guard limiter_lock(state.limiter_mu);
    // Lifts blocks and caps earned with the old code, as the audit line for the hourly cap
    // promises. Existing sessions stay signed in.
    state.limiter.clear();
  }
  return shown;
}

bool WebAccessManager::notifies() const {
  return bus_->is_on();
}

void WebAccessManager::notify(WebNotice notice) {
  if (!bus_->is_on()) return;
  std::shared_ptr<WebState> serving;
  {
    std::lock_guard meta_lock(meta_mu_);
    // The copied pointer keeps the state alive while ids are issued, even if stop() drops the run
    // at the same time.
    serving = meta_.serving;
  }
  if (!serving) return;
  WebState& state = *serving;
  // Ids are issued even for clips no browser has listed, so a removal names the clip by the id
  // it has in every listing of this run.
  SseEvent event = std::visit(Overloaded{
                                  [&](WebNotice::ClipAdded& n) -> SseEvent {
                                    n.meta.id = state.issue_id(n.name);
                                    return SseEvent::ClipAdded{std::move(n.meta)};
                                  },
                                  [&](WebNotice::ClipRemoved& n) -> SseEvent {
                                    return SseEvent::ClipRemoved{state.issue_id(n.name)};
                                  },
                                  [&](WebNotice::ClipPinned& n) -> SseEvent {
                                    return SseEvent::ClipPinned{state.issue_id(n.name), n.pinned};
                                  },
                                  [](WebNotice::PermissionChanged& n) -> SseEvent {
                                    return SseEvent::PermissionChanged{n.permission};
                                  },
                                  [](WebNotice::AddressesChanged& n) -> SseEvent {
                                    return SseEvent::AddressesChanged{std::move(n.urls)};
                                  },
                                  [](WebNotice::Resync&) -> SseEvent { return SseEvent::Resync{}; },
                              },
                              notice.kind);
  bus_->publish(std::move(event));
}

Broadcast<OwnerEvent>::Receiver WebAccessManager::subscribe_owner() {
  return bus_->subscribe_owner();
}

std::vector<std::string> WebAccessManager::take_audit_lines() {
  return web::take_audit_lines();
}

// Returns whether the addresses differ from the last known ones, also when nothing is running. It
// looks them up with no lock held and then takes the run lock before the meta lock.
bool WebAccessManager::refresh_addresses() {
  std::shared_ptr<const AddressResolver> resolver;
  {
    std::lock_guard meta_lock(meta_mu_);
    resolver = meta_.resolver;
  }
  // Outside the meta lock: an interface query that hangs must not hold up the status.
  std::vector<addrs::LocalAddr> fresh = lookup(resolver);

  std::lock_guard run_lock(run_mu_);
  bool changed = false;
  std::string device_name;
  {
    std::lock_guard meta_lock(meta_mu_);
    changed = fresh != meta_.addresses;
    meta_.addresses = fresh;
    device_name = meta_.device_name;
  }
  // The new addresses are already stored at this point; without a run there are no allowed hosts
  // to adjust.
  if (!changed || !run_) return changed;

  run_->request.addresses = ips_of(fresh);
  if (run_->advertiser) {
    auto name = run_->advertiser->refresh(run_->request);
    std::optional<std::string> last_error;
    // The advertiser may come back with a different name, so the allowed hosts and the stored name
    // are replaced together.
    if (name) {
      run_->state->set_allowed_hosts(build_allowed_hosts(name->host, fresh));
      run_->advertised = std::move(*name);
    } else {
      run_->state->set_allowed_hosts(build_allowed_hosts(std::nullopt, fresh));
      // Without a name host() returns nothing, so status() offers the address as the preferred
      // URL.
      run_->advertised.reset();
      last_error = "web access is on, but " + name.error().text;
    }
    std::lock_guard meta_lock(meta_mu_);
    // Empty after a successful refresh, which clears an earlier warning.
    meta_.last_error = std::move(last_error);
  } else if (run_->has_advertiser) {
    // Its start is still under way and sets the host names from these addresses when done.
    run_->state->set_allowed_hosts(build_allowed_hosts(std::nullopt, fresh));
  } else {
    run_->state->set_allowed_hosts(
        build_allowed_hosts(hostname::sanitize(device_name) + ".local", fresh));
  }
  return true;
}

void WebAccessManager::spawn_address_ticker() {
  // The exchange lets one caller through, so repeated calls do not start a second thread.
  if (ticker_.exchange(true)) return;
  // A strong pointer would keep the manager alive for good. The manager must be owned by a
  // shared_ptr, otherwise lock() yields nothing and the ticker ends at its first tick.
  std::weak_ptr<WebAccessManager> weak = weak_from_this();
  base::SpawnOptions spawn;
  spawn.name_os_thread = true;
  auto thread = base::spawn_guarded(
      "tolvarine-web-addr",
      [weak = std::move(weak)](const base::StopSignal& stop) {
        unsigned on_ticks = 0;
        while (stop.wait_for(kTick)) {
          // Holds the manager for this round only, so that it can be destroyed while the ticker
          // sleeps.
          const auto self = weak.lock();
          if (!self) return;
          if (!self->notifies()) {
            on_ticks = 0;
          } else if (on_ticks + 1 < kTicksPerRefresh) {
            ++on_ticks;
          } else {
            self->refresh_and_tell();
            on_ticks = 0;
          }
        }
      },
      std::move(spawn));
  if (!thread) {
    // Takes the mark back, so that a later call can try again.
    ticker_.store(false);
    return;
  }
  // It runs for the life of the process and must not be joined by the manager it ticks for:
  // the last owner of the manager may be the ticker itself.
  base::process_threads().adopt(std::move(*thread));
}

// Stays silent when nothing changed. The owner is only told to read the status again, while
// browsers receive the new URLs themselves.
void WebAccessManager::refresh_and_tell() {
  if (!refresh_addresses()) return;
  bus_->publish_owner(OwnerEvent::StatusChanged{});
  notify(WebNotice::AddressesChanged{urls()});
}

}  // namespace tolvarine_core::web::manager
