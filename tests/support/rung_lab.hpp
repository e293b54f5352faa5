// The file-transfer ladder across the namespaces of a `NatLab`: the stand-in service with its
// helper on the wan (HTTPS under a certificate made for it), devices linked in each site (ann
// on A, A2 and B; ben on B), and a transfer run as two threads, each in its device's namespace
// walking its own ladder, then moving chunks over whatever it won. Used by the ladder's tests
// and its benchmark.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "filesend/direct_rungs.hpp"
#include "support/account_standin.hpp"
#include "support/link_board.hpp"
#include "support/natlab.hpp"
#include "support/netns.hpp"
#include "support/run.hpp"
#include "support/rung_devices.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_test {

// Check ok() before anything else: a failed set-up stops early and can leave the network or the
// service unmade, while net() and transfer() use them without a check.
class RungLab {
 public:
  using Clock = std::chrono::steady_clock;
  // Put into the RTT counter before each transfer, so a result still holding 999'999 means no QUIC
  // round trip was recorded, which a 0 could not tell from a very fast one.
  static constexpr std::uint64_t kUnsetRtt = 999'999;

  // Root, iproute2, nftables and openssl; `why` says what is missing.
  static bool available(std::string& why);

  explicit RungLab(NatLab::Nat nat);
  ~RungLab();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  NatLab& net() { return *net_; }
  const RungDevice& ann_a() const { return ann_a_; }
  const RungDevice& ann_a2() const { return ann_a2_; }
  const RungDevice& ann_b() const { return ann_b_; }
  const RungDevice& ben_b() const { return ben_b_; }

  // What one end of a transfer saw. Both results begin as "not run", so an end that stopped early
  // is told apart from one that succeeded.
  struct Side {
    tolvarine_core::Result<tolvarine_core::filesend::RungKind> kind =
        tolvarine_core::fail(tolvarine_core::error::Case::Transport, "not run");
    tolvarine_core::Result<void> moved =
        tolvarine_core::fail(tolvarine_core::error::Case::Transport, "not run");
    std::uint64_t rtt_ms = kUnsetRtt;  // quic_rtt_ms_last after the transfer
    std::uint64_t fallbacks = 0;
    std::string fell;  // the failed rungs and their errors
    // `rung_started` is overwritten as the ladder moves on, so `established - rung_started` times
    // the winning rung and `established - started` the whole climb. `first_chunk` is set on the
    // receiving end only.
    Clock::time_point started, rung_started, established, first_chunk;
  };
  struct Both {
    Side sender, receiver;
  };
  // A transfer from `from` (in `from_at`) to `to`, accepted first; each side offers the direct
  // rungs when its flag says so.
  Both transfer(const NatLab::Device& from_at, const RungDevice& from, const NatLab::Device& to_at,
                const RungDevice& to, bool sender_direct, bool receiver_direct, int chunks = 3,
                std::size_t chunk_bytes = 1'000'000, bool with_lan = true);

 private:
  tolvarine_core::account::ApiClient client() const;
  tolvarine_core::account::TransportOptions options() const;
  Side side(const NatLab::Device& where, const RungDevice& me, const RungDevice& peer,
            const std::string& transfer, bool sending, bool direct, int chunks,
            std::size_t chunk_bytes, bool with_lan);

  // Declared first and so destroyed last; later clients still read the CA file from here.
  TempDir certs_;
  std::unique_ptr<NatLab> net_;
  std::unique_ptr<AccountStandin> svc_;
  // One board per site, shared by the devices there, so local discovery on one site does not see
  // what is posted on the other.
  std::shared_ptr<LinkBoard> site_a_ = std::make_shared<LinkBoard>();
  std::shared_ptr<LinkBoard> site_b_ = std::make_shared<LinkBoard>();
  RungDevice ann_a_, ann_a2_, ann_b_, ben_b_;
  std::string error_;
};

namespace rung_lab_detail {

using namespace tolvarine_core;
using namespace tolvarine_core::filesend;

// A rung whose start is noted and whose failure is written down before the ladder drops it.
class Noting final : public Connector {
 public:
  Noting(std::unique_ptr<Connector> inner, RungLab::Side& side)
      : inner_(std::move(inner)), side_(side) {}
  RungKind kind() const override { return inner_->kind(); }
  // Runs the wrapped rung and passes its result on unchanged; only the notes in `side_` are added.
  // A failure is appended as "name: error; ", so `fell` lists the rungs in the order they failed.
  Result<std::unique_ptr<Transport>> connect() override {
    side_.rung_started = RungLab::Clock::now();
    auto r = inner_->connect();
    if (!r) side_.fell += std::string(rung_name(kind())) + ": " + r.error().text() + "; ";
    return r;
  }

 private:
  std::unique_ptr<Connector> inner_;
  // Refers to the result being built in side(), so a Noting must not be used once that call has
  // returned.
  RungLab::Side& side_;
};

}  // namespace rung_lab_detail

inline bool RungLab::available(std::string& why) {
  if (!NetLab::available(why)) return false;
  for (const char* tool : {"nft", "openssl"}) {
    if (!have_program(tool)) {
      why = std::string(tool) + " is not installed";
      return false;
    }
  }
  return true;
}

// Builds in order of need: certificates, then the namespaces, then the service inside the wan,
// then the devices linked through it. The first of the early steps to fail fills `error_` and
// returns, leaving the later members empty.
inline RungLab::RungLab(NatLab::Nat nat) {
  const auto at = [this](const char* name) { return (certs_ / name).string(); };
  // A throwaway CA, a key and signing request for the service, an extension file, and the signed
  // certificate. The service is reached by IP address, so the address goes into subjectAltName,
  // where TLS clients look for it. The extension file's path is handed to bash as `$1`, which
  // keeps it out of the script text.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
       "/CN=rung lab ca"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", at("service.key"), "-out", at("service.csr"), "-subj",
       std::string("/CN=") + NatLab::kServiceIp},
      {"bash", "-c",
       std::string("printf 'subjectAltName=IP:") + NatLab::kServiceIp + "\\n' > \"$1\"", "ext",
       at("ext.cnf")},
      {"openssl", "x509", "-req", "-in", at("service.csr"), "-CA", at("ca.pem"), "-CAkey",
       at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("ext.cnf"), "-out",
       at("service.pem")},
  };
  for (const auto& argv : steps) {
    const auto made = run_program(argv);
    if (made.exit_code != 0) {
      error_ = argv[0] + " " + argv[1] + ": " + made.err;
      return;
    }
  }
  net_ = std::make_unique<NatLab>(nat);
  if (!net_->ok()) {
    error_ = net_->error();
    return;
  }
  // The service and its helper live on the wan; so do the set-up's own requests.
  std::thread([&] {
    // A network namespace is entered per thread, so this is done on a short-lived one and the
    // constructor's caller stays where it was. On failure `svc_` stays null, which is checked
    // after the join.
    if (!NatLab::enter(net_->wan())) return;
    try {
      svc_ = std::make_unique<AccountStandin>(StandinOptions{.tls_cert_pem = at("service.pem"),
                                                             .tls_key_pem = at("service.key"),
                                                             .host = NatLab::kServiceIp});
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the whole process, so it is turned into
      // `error_` here; the join makes that visible to the constructor.
      error_ = e.what();
      return;
    }
    const auto c = client();
    // The first link for each address also makes the account, so it must come before the others
    // that log in to it.
    ann_a_ = link_rung_device(*svc_, c, "ann@example.org", true);
    ann_a2_ = link_rung_device(*svc_, c, "ann@example.org", false);
    ann_b_ = link_rung_device(*svc_, c, "ann@example.org", false);
    ben_b_ = link_rung_device(*svc_, c, "ben@example.org", true);
  }).join();
  if (!error_.empty()) return;
  if (!svc_) {
    error_ = "cannot enter " + net_->wan();
    return;
  }
  // link_rung_device returns a device with an empty token when any of its steps failed.
  for (const auto* d : {&ann_a_, &ann_a2_, &ann_b_, &ben_b_}) {
    if (d->token.empty()) error_ = "could not link a device for " + d->email;
  }
}

inline RungLab::~RungLab() {
  svc_.reset();  // before its namespace goes
  net_.reset();
}

// Opens a new client on each call and needs `svc_` to exist. Call it on a thread already inside
// the namespace its requests should leave from.
inline tolvarine_core::account::ApiClient RungLab::client() const {
  return tolvarine_core::account::ApiClient::open(svc_->base_url(), options()).value();
}

inline tolvarine_core::account::TransportOptions RungLab::options() const {
  return tolvarine_core::account::TransportOptions{.ca_file = (certs_ / "ca.pem").string()};
}

// One end of a transfer, run on a thread of its own because it enters the device's namespace and
// does not come back. It fills in the ladder's settings, climbs the sending or receiving ladder,
// then moves the test chunks over the transport it won. A ladder that fails returns early, with
// the error in `kind` and `moved` still "not run".
inline RungLab::Side RungLab::side(const NatLab::Device& where, const RungDevice& me,
                                   const RungDevice& peer, const std::string& transfer,
                                   bool sending, bool direct, int chunks, std::size_t chunk_bytes,
                                   bool with_lan) {
  using namespace tolvarine_core;
  using namespace tolvarine_core::filesend;
  using relstats::Counter;
  Side r;
  if (!NatLab::enter(where.netns)) {
    r.kind = fail(error::Case::Transport, "cannot enter " + where.netns);
    return r;
  }
  // A client of this namespace: connections are kept, and must not be one made elsewhere.
  const auto c = client();
  // Declared ahead of the ladder settings and the transport, which are given its address, so it
  // outlives both.
  relstats::Counters counters;
  counters.set(Counter::quic_rtt_ms_last, kUnsetRtt);
  LadderCommon common(SharedSignaling(ApiSignaling(c, me.token)));
  common.transfer_id = transfer;
  common.relay_base = svc_->base_url();
  common.relay_token = me.token;
  common.relay_options = options();
  common.local_private = me.secret;
  // The site is told by address, not by name: `where` must be the very object net_->b() refers to,
  // as a copy of it would get site A's board.
  const auto& board = &where == &net_->b() ? site_b_ : site_a_;
  if (with_lan) common.lan = std::make_shared<BoardDiscovery>(board, where.ip, me.pub, peer.pub);
  common.punch.quic.counters = &counters;
  common.helper.quic.counters = &counters;
  std::unique_ptr<Transport> transport;
  r.started = Clock::now();
  if (sending) {
    std::vector<std::unique_ptr<Connector>> rungs;
    // Without the peer's key the sender's ladder is built with no direct peer; each rung it does
    // return is wrapped so its start and failure are noted.
    for (auto& rung : send_ladder(common, direct ? std::optional(peer.pub) : std::nullopt)) {
      rungs.push_back(std::make_unique<rung_lab_detail::Noting>(std::move(rung), r));
    }
    auto up = establish(std::move(rungs), counters);
    if (!up) {
      r.kind = fail(up.error());
      return r;
    }
    r.established = Clock::now();
    r.kind = up->kind;
    transport = std::move(up->transport);
    r.moved = put_test_chunks(*transport, chunks, chunk_bytes);
  } else {
    // An empty list is how the receiver turns direct rungs down, matching the sender's missing
    // key.
    const std::vector<noise::PublicKey> allowed =
        direct ? std::vector<noise::PublicKey>{peer.pub} : std::vector<noise::PublicKey>{};
    r.rung_started = r.started;
    auto got = receive_ladder(common, allowed, [&](RungKind kind, const Error& e) {
      // The receiving ladder is not made of Noting rungs, so this callback does the same work and
      // counts the fallback too. The next rung is timed from the moment the last one failed.
      counters.add(Counter::xfer_rung_fallbacks);
      r.fell += std::string(rung_name(kind)) + ": " + e.text() + "; ";
      r.rung_started = Clock::now();
    });
    if (!got) {
      r.kind = fail(got.error());
      return r;
    }
    r.established = Clock::now();
    r.kind = got->kind;
    transport = std::move(got->transport);
    r.moved =
        get_test_chunks(*transport, chunks, chunk_bytes, [&] { r.first_chunk = Clock::now(); });
  }
  // Read after the chunks have moved, so the RTT is the last one recorded during the transfer.
  r.rtt_ms = counters.value(Counter::quic_rtt_ms_last);
  r.fallbacks = counters.value(Counter::xfer_rung_fallbacks);
  return r;
}

// Has the offer made and accepted from the wan, then runs both ends at once. If the service
// refuses, only the sender's `kind` says so and the receiver stays "not run".
inline RungLab::Both RungLab::transfer(const NatLab::Device& from_at, const RungDevice& from,
                                       const NatLab::Device& to_at, const RungDevice& to,
                                       bool sender_direct, bool receiver_direct, int chunks,
                                       std::size_t chunk_bytes, bool with_lan) {
  using namespace tolvarine_core;
  std::string id;
  std::thread([&] {
    if (NatLab::enter(net_->wan())) id = accepted_transfer(client(), from, to);
  }).join();
  Both both;
  if (id.empty()) {
    both.sender.kind = fail(error::Case::Transport, "the service refused the transfer");
    return both;
  }
  // launch::async matters: a deferred call would run inside get(), one end after the other, and
  // would move the caller's own thread into the device's namespace. Both lambdas hold references
  // to locals, so both futures are finished before the return.
  auto receiving = std::async(std::launch::async, [&] {
    return side(to_at, to, from, id, false, receiver_direct, chunks, chunk_bytes, with_lan);
  });
  both.sender =
      std::async(std::launch::async, [&] {
        return side(from_at, from, to, id, true, sender_direct, chunks, chunk_bytes, with_lan);
      }).get();
  both.receiver = receiving.get();
  return both;
}

}  // namespace tolvarine_test
