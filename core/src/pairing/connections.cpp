// The listener never blocks in accept (it polls in 100 ms steps), so a stop takes effect at
// once; a dial never stalls on one dead address (four race at a time, IPv4 first). Every
// approver attempt holds its code's claim for its whole length and lets go whatever happens,
// so a failure that was not a wrong code leaves the code usable while it lives.
#include "pairing/connections.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "base/thread.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::pairing {
namespace {

using error::IoError;
using error::IoKind;
using std::chrono::milliseconds;

// Uses the same validity test as `version_to_speak`, so a device without a valid mesh id neither
// offers nor speaks more than the lowest version.
std::uint32_t highest_version_for(std::string_view own_mesh_id) {
  return device::is_valid_device_id(own_mesh_id) ? kMaxPairVersion : kMinPairVersion;
}

// The cast truncates, so 0.4 ms would become 0. Raising that, and any negative remainder, to 1 ms
// keeps a nearly expired code from producing a zero wait.
milliseconds at_least_1ms(std::chrono::nanoseconds d) {
  return std::max(milliseconds{1}, std::chrono::duration_cast<milliseconds>(d));
}

Unexpected<Error> io_error(IoKind kind, std::string text) {
  return fail(Error::io(IoError::of(kind, std::move(text))));
}

// A host text with the port through the system's resolver; nothing for a host that does not
// resolve.
std::vector<lan::SocketAddr> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Asks for both families; the caller sorts IPv4 to the front.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // The port is already digits, so no service name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  std::vector<lan::SocketAddr> out;
  // On failure there is no list to free, so returning directly is right.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      out.push_back(lan::SocketAddr::from_raw(ai->ai_addr, ai->ai_addrlen));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

using ConnectResult = Result<lan::TcpStream>;

ConnectResult connect_one(const lan::SocketAddr& addr, const ConnectTimings& timings,
                          const AttemptHook& on_attempt) {
  // Only a batch of one passes the real hook down to here. The racing threads and the fallback in
  // `race` pass an empty one, because `race` has already told the hook of those addresses.
  if (on_attempt) on_attempt(addr);
  return lan::TcpStream::connect(addr, timings.per_address);
}

// One batch of up to four racing connects: the first stream wins; late winners find the
// channel gone and close their connections. The hook hears of each address here, on the
// caller's thread, so it never runs after the dial has returned.
ConnectResult race(const std::vector<lan::SocketAddr>& batch, const ConnectTimings& timings,
                   const AttemptHook& on_attempt) {
  // A lone address needs no thread and is bounded by `per_address` alone.
  if (batch.size() == 1) return connect_one(batch.front(), timings, on_attempt);
  // Taken before the threads are started, so the time spent starting them counts against
  // `per_batch`.
  const auto started = std::chrono::steady_clock::now();
  auto [tx, rx] = base::channel<ConnectResult>();
  std::size_t racing = 0;
  for (const lan::SocketAddr& addr : batch) {
    if (on_attempt) on_attempt(addr);
    // Each thread owns its sender and copies of the address and the timings, because `race` may
    // return with a winner while other connects are still running.
    auto spawned =
        base::process_threads().spawn("tvr-pair-connect", [tx = tx, addr, timings]() mutable {
          // A late winner finds the dialer gone; its connection closes with the value.
          if (tx.send(connect_one(addr, timings, {})) != base::SendStatus::Sent) return;
        });
    if (spawned) ++racing;
  }
  // Only the racers hold senders now, so the wait below ends once each has reported.
  { const auto dropped = std::move(tx); }
  // No thread could be started, so the addresses are tried one after another on this thread. The
  // hook has heard of them already and is not called again.
  if (racing == 0) {
    ConnectResult last = io_error(IoKind::TimedOut, "no address for peer answered");
    for (const lan::SocketAddr& addr : batch) {
      last = connect_one(addr, timings, {});
      if (last) return last;
    }
    return last;
  }
  // Stays as it is only when the deadline passes before any racer reports; otherwise the latest
  // failure replaces it.
  Error current = Error::io(IoError::of(IoKind::TimedOut, "no address for peer answered"));
  // With the defaults a connect gives up after 6 s and the batch after 7 s, which leaves a second
  // for the failures to arrive.
  const auto deadline = started + timings.per_batch;
  // Counts started threads, not addresses: a thread that never started will never report.
  for (std::size_t reported = 0; reported < racing; ++reported) {
    auto got = rx.recv_until(deadline);
    if (!got) break;
    if (*got) return std::move(*got);
    current = got->error();
  }
  return fail(std::move(current));
}

// Approver side: what a failed attempt reports. A wrong code counts against the code; any
// other failure leaves it as it was.
Result<ApproverDelivered> settle(Registry& registry, std::string_view code_id,
                                 Result<ApproverDelivered> attempt) {
  // A completed delivery burns the code, so it cannot admit a second joiner.
  if (attempt) {
    registry.cancel_pairing_code(code_id);
    return attempt;
  }
  // The caller gets the error the registry returns for the counted attempt, not the original one.
  if (attempt.error().code() == Case::PairingConfirmFailed) {
    return fail(registry.count_wrong_attempt(code_id));
  }
  return attempt;
}

// The approver's name is passed separately because it comes from `HelloA`, while everything else
// arrives with the delivery.
JoinOutcome outcome_of(JoinerDelivered delivered, std::string approver_name) {
  return JoinOutcome{std::move(delivered.vault_id), std::move(approver_name),
                     std::move(delivered.approver_mesh_id), std::move(delivered.vault_key),
                     delivered.approver_public_key};
}

// The connections of one listener still being read. When the registry goes, their reads are
// cut short, so that quitting never waits out a silent peer.
struct InFlight {
  std::mutex mu;
  // Borrowed descriptors: the streams own and close them. An entry has to go while its stream is
  // still open, or its number could come to mean another connection.
  std::set<int> fds;

  std::size_t count() {
    std::lock_guard lock(mu);
    return fds.size();
  }
  void add(int fd) {
    std::lock_guard lock(mu);
    fds.insert(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mu);
    fds.erase(fd);
  }
  void cut_all() {
    std::lock_guard lock(mu);
    // Shutting down wakes the blocked read but leaves the descriptor open, so the owning stream
    // still closes it exactly once.
    for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
};

// One accepted connection of the join listener: its `HelloA`, then into the registry.
void serve_offer(Registry& registry, lan::TcpStream stream, const OwnIdentity& self,
                 std::uint32_t highest, InFlight& in_flight) {
  auto invite = joiner_read_hello(stream, highest, FrameWait{kListenerReadWrite});
  // Comes before the early return and before the stream moves on, so a finished read frees its
  // place on either path and `cut_all` never touches a connection handed to the registry.
  in_flight.remove(stream.fd());
  if (!invite) return;  // anything unreadable is closed unanswered
  // Refused when eight are waiting: the connection closes with it.
  registry.store_offer(OfferArrival{std::move(*invite), self, std::move(stream)});
}

// Runs on the listener thread and gives each accepted connection a thread of its own. `stop` ends
// this one listener; `group_stop` ends the registry's whole thread group.
void accept_loop(Registry& registry, lan::TcpListener listener,
                 const std::shared_ptr<std::atomic<bool>>& stop, const OwnIdentity& self,
                 std::uint32_t highest, const base::StopSignal& group_stop) {
  // Shared, because connection threads may still be reading after this loop has returned.
  auto in_flight = std::make_shared<InFlight>();
  while (!stop->load() && !group_stop.stopped()) {
    auto accepted = listener.accept_within(kAcceptIdle);
    if (!accepted) {
      // A failing accept can return at once; the pause keeps the loop from spinning and still ends
      // early on a group stop.
      group_stop.wait_for(kAcceptIdle);
      continue;
    }
    // Nothing arrived within this step, so the stop flags are looked at again.
    if (!*accepted) continue;
    lan::TcpStream stream = std::move(**accepted);
    // With 16 connections being read, the next is dropped. Only this thread adds entries, so the
    // count cannot be overtaken between this check and the `add` below.
    if (in_flight->count() >= kMaxListenerInFlight) continue;  // closed as it goes
    if (!stream.set_read_timeout(kListenerReadWrite) ||
        !stream.set_write_timeout(kListenerReadWrite)) {
      continue;
    }
    // Read now, because the stream is moved into the thread's closure below.
    const int fd = stream.fd();
    // Must come before the thread starts. A quick connection could otherwise remove its entry
    // before it was added, and the stale entry would hold one of the 16 places for good.
    in_flight->add(fd);
    auto spawned = registry.threads().spawn(
        "pair-listener-conn",
        [&registry, stream = std::move(stream), self, highest, in_flight]() mutable {
          serve_offer(registry, std::move(stream), self, highest, *in_flight);
        });
    if (!spawned) in_flight->remove(fd);
  }
  // An ordinary stop does not cut connections already accepted; they finish or run into their own
  // timeout.
  if (group_stop.stopped()) in_flight->cut_all();
}

}  // namespace

std::uint32_t version_to_speak(std::string_view own_mesh_id,
                               std::optional<std::uint32_t> announced) {
  if (!device::is_valid_device_id(own_mesh_id) || !announced) return kMinPairVersion;
  // An announced 2 gives 3, 4 stays 4, and 9 comes down to 5.
  return std::clamp(*announced < 4 ? kMinPairVersion : *announced, kMinPairVersion,
                    kMaxPairVersion);
}

// "New laptop" becomes "Newlaptop". Working byte by byte is sound for UTF-8, where the space byte
// never occurs inside a longer character; tabs and other white space stay.
std::string pair_advert_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// ---- the join listener ----

Result<ListenerStarted> start_join_listener(Registry& registry, const OwnIdentity& self) {
  const std::uint32_t highest = highest_version_for(self.mesh_id);
  // The old listener and its offers go before the new socket is opened, so if a later step fails,
  // the device is left with no listener and not with the previous one.
  registry.stop_join_listener();
  registry.clear_offers();
  // Port 0 lets the system choose, which is why the real port is read back from the socket below.
  auto listener = lan::TcpListener::bind_dual_stack(0);
  if (!listener) {
    TVR_TRY(listener, lan::TcpListener::bind(lan::SocketAddr(lan::IpAddr::v4({0, 0, 0, 0}), 0)));
  }
  TVR_TRY(const lan::SocketAddr local, listener->local_addr());
  // One flag with two holders: the accept loop reads it, and the registry receives it in
  // `ListenerCtl`.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  TVR_TRY_VOID(registry.threads().spawn(
      "pair-listener", [&registry, listener = std::move(*listener), stop, self,
                        highest](const base::StopSignal& group_stop) mutable {
        accept_loop(registry, std::move(listener), stop, self, highest, group_stop);
      }));
  // Reached only once the thread is running. If the spawn fails, nothing is registered.
  registry.set_listener(Registry::ListenerCtl{stop});
  return ListenerStarted{local.port(), highest};
}

void stop_join_listener(Registry& registry) {
  registry.stop_join_listener();
}

// ---- dialing ----

Result<lan::TcpStream> connect_with_timeout(const std::vector<std::string>& hosts,
                                            std::uint16_t port, const ConnectTimings& timings,
                                            const AttemptHook& on_attempt) {
  std::vector<lan::SocketAddr> addrs;
  for (const std::string& host : hosts) {
    for (const lan::SocketAddr& addr : resolve(host, port)) {
      // Two hosts may resolve to the same address; without this it would take two of the four
      // places in a batch.
      if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(addr);
    }
  }
  // Stable, so the caller's order survives within each family: v6a, v4a, v6b, v4b becomes v4a,
  // v4b, v6a, v6b.
  std::stable_partition(addrs.begin(), addrs.end(),
                        [](const lan::SocketAddr& a) { return a.ip().is_v4(); });
  if (addrs.empty()) return io_error(IoKind::NotFound, "no address for peer");
  ConnectResult last = io_error(IoKind::TimedOut, "no address for peer answered");
  // Six addresses make batches of 4 and 2. The second starts only after the first has failed, so
  // with the defaults the connects can take up to 14 s.
  for (std::size_t at = 0; at < addrs.size(); at += kRaceWidth) {
    const std::vector<lan::SocketAddr> batch(
        addrs.begin() + static_cast<std::ptrdiff_t>(at),
        addrs.begin() + static_cast<std::ptrdiff_t>(std::min(addrs.size(), at + kRaceWidth)));
    last = race(batch, timings, on_attempt);
    if (last) return last;
  }
  return last;
}

// The slot is shared so that a running dial can keep it alive even if the handle goes first.
JoinerDialHandle::JoinerDialHandle() : slot_(std::make_shared<Slot>()) {}

void JoinerDialHandle::abandon() const {
  // The lock makes the check, the shutdown and the close one step against the dial's own cleanup.
  // With nothing registered, the call does nothing.
  std::lock_guard lock(slot_->mu);
  if (slot_->fd < 0) return;
  ::shutdown(slot_->fd, SHUT_RDWR);
  ::close(slot_->fd);
  // Marks the slot empty, so the cleanup does not close a number that may already belong to
  // another socket.
  slot_->fd = -1;
}

Result<JoinOutcome> joiner_dial_cancelable(const std::vector<lan::IpAddr>& addrs,
                                           std::uint16_t port, const lan::PairRequest& request,
                                           base::Receiver<base::SecretBytes>& typed_code,
                                           const OwnIdentity& self, const JoinerDialHandle& handle,
                                           const DialTimings& timings) {
  std::vector<std::string> hosts;
  hosts.reserve(addrs.size());
  for (const lan::IpAddr& ip : addrs) hosts.push_back(ip.to_string());
  TVR_TRY(lan::TcpStream stream, connect_with_timeout(hosts, port, timings.connect));

  // Registered so that `abandon` can break a read blocked below; unregistered on every way out.
  const auto slot = handle.slot_;
  {
    std::lock_guard lock(slot->mu);
    // Releases whatever an earlier use of the same handle left in the slot.
    if (slot->fd >= 0) ::close(slot->fd);
    // A duplicate refers to the same connection, so shutting it down breaks the dial's reads, yet
    // it is closed independently of `stream`. If `dup` fails, it yields -1 and the slot counts as
    // empty.
    slot->fd = ::dup(stream.fd());
  }
  // A destructor does the cleanup because the `TVR_TRY` steps below can each leave the function
  // early.
  struct Unregister {
    const std::shared_ptr<JoinerDialHandle::Slot>& slot;
    ~Unregister() {
      std::lock_guard lock(slot->mu);
      if (slot->fd >= 0) ::close(slot->fd);
      slot->fd = -1;
    }
  } unregister{slot};

  TVR_TRY_VOID(stream.set_write_timeout(timings.write));
  TVR_TRY_VOID(write_pairing_record(stream, request));
  TVR_TRY(const lan::PairRequestReply reply,
          read_pairing_record<lan::PairRequestReply>(stream, FrameWait{timings.decision}));
  if (!reply.accepted) {
    return fail(Case::LanProtocol, "the other device refused the pairing request");
  }
  // `HelloA` follows the reply at once.
  TVR_TRY(const JoinerInvite invite, joiner_read_hello(stream, highest_version_for(self.mesh_id),
                                                       FrameWait{kListenerReadWrite}));
  // This waits on the channel and not on the socket, so `abandon` does not wake it; a broken
  // connection shows at the next socket step.
  auto code = typed_code.recv_for(timings.code_typed);
  if (!code) return fail(Case::LanProtocol, "timed out waiting for the pairing code to be typed");
  TVR_TRY(JoinerDelivered delivered,
          joiner_answer_and_receive(stream, invite, code->view(), self, FrameWait{timings.rest}));
  return outcome_of(std::move(delivered), invite.approver_name);
}

// ---- the approver ----

Result<ApproveOutcome> approve_deliver(Registry& registry, std::string_view code_id,
                                       const std::vector<std::string>& joiner_hosts,
                                       std::uint16_t joiner_port, const OwnIdentity& self,
                                       std::optional<std::uint32_t> announced_version,
                                       const VaultCredentials& vault,
                                       const ApproveTimings& timings) {
  const std::uint32_t version = version_to_speak(self.mesh_id, announced_version);
  // Claimed before dialing, so an unusable code costs no connection. `claimed` stays in scope
  // until the function returns, which keeps the claim through the whole exchange.
  TVR_TRY(ClaimedCode claimed, registry.claim_code(code_id));
  TVR_TRY(lan::TcpStream stream, connect_with_timeout(joiner_hosts, joiner_port, timings.connect));
  TVR_TRY_VOID(stream.set_read_timeout(timings.before_hello));
  TVR_TRY_VOID(stream.set_write_timeout(timings.before_hello));
  auto state = approver_send_hello(stream, version, claimed.code.view(), self);
  // The hello has been built from the code by now, so its text is wiped while the claim itself
  // stays held.
  claimed.code.clear();
  if (!state) return fail(std::move(state.error()));
  // A code with 30 s left at the claim waits 30 s for the reply, not the full 90 s.
  const FrameWait reply_wait{std::min(timings.reply_max, at_least_1ms(claimed.remaining))};
  // The live check goes along because the code may run out or be cancelled while the reply is
  // awaited. Failures before this point bypass `settle` and so never count as a wrong attempt.
  return settle(
      registry, code_id,
      approver_await_and_deliver(
          stream, std::move(*state), vault.vault_key, vault.vault_id,
          [&registry, code_id] { return registry.code_still_live(code_id); }, reply_wait));
}

Result<PairingOutcome> approver_accept_watched(Registry& registry, lan::TcpStream& connection,
                                               const lan::PairRequest& request,
                                               const ApproverContext& context,
                                               const std::function<Result<void>()>& watch,
                                               FrameWait reply_wait) {
  // The joiner reads this decision before it expects `HelloA`, so it has to be the first record on
  // the connection.
  TVR_TRY_VOID(write_pairing_record(connection, lan::PairRequestReply{true}));
  const std::uint32_t version = version_to_speak(context.self.mesh_id, request.pv);
  TVR_TRY(ClaimedCode claimed, registry.claim_code(context.code_id));
  // A lambda, so that each early return inside it still ends in `settle` below instead of leaving
  // the function.
  auto attempt = [&]() -> Result<ApproverDelivered> {
    auto begun = approver_begin(version, claimed.code.view(), context.self);
    claimed.code.clear();
    if (!begun) return fail(std::move(begun.error()));
    TVR_TRY_VOID(write_pairing_record(connection, begun->hello));
    if (watch) {
      TVR_TRY_VOID(watch());
    }
    // This wait is not shortened to the code's remaining life, unlike the one in
    // `approve_deliver`, which makes the live check below necessary.
    TVR_TRY(const ReplyB reply, read_pairing_record<ReplyB>(connection, reply_wait));
    TVR_TRY(ApproverConsumed consumed, approver_consume_reply(std::move(begun->state), reply,
                                                              context.vault_key, context.vault_id));
    // The last check before the vault's credentials are written: a code that ran out during the
    // wait delivers nothing.
    TVR_TRY_VOID(registry.code_still_live(context.code_id));
    TVR_TRY_VOID(write_pairing_record(connection, consumed.deliver));
    // Only an acknowledged delivery is a success; without the acknowledgement, `settle` does not
    // burn the code.
    TVR_TRY_VOID(approver_await_ack(connection, consumed));
    return std::move(consumed.delivered);
  };
  return settle(registry, context.code_id, attempt());
}

}  // namespace tolvarine_core::pairing
