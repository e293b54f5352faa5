#include "filesend/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "lan/frame.hpp"

namespace tolvarine_core::filesend {

using error::Case;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxWindow = 134'217'728;
// Bytes a writer may have queued but not yet acknowledged: two full chunk frames.
constexpr std::uint64_t kSendCap = 2 * (kMaxSealedChunk + 14);
constexpr std::size_t kMaxPacket = 1452;
// Packets that leave in one system call (one segmentation offload send) and their most in a turn.
constexpr std::size_t kBatch = 44;
constexpr int kPacketsPerTurn = 256;
constexpr std::size_t kReceiveBuffer = 65536;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";

Unexpected<Error> transport_error(std::string text) {
  return fail(Case::Transport, std::move(text));
}

Unexpected<Error> quic_err(std::string_view what) {
  return transport_error("quic: " + std::string(what));
}

Error io_error(error::IoKind kind, std::string text) {
  return Error::io(error::IoError::of(kind, std::move(text)));
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  randombytes_buf(out, n);
}

// The connection's allocator. Debian's ngtcp2 loses some stream frame chains (fixed in later
// releases); every block it still holds when its connection is deleted is freed here, so a
// long-running app does not grow with each transfer.
class ConnArena {
 public:
  ConnArena() {
    mem_.user_data = this;
    mem_.malloc = [](std::size_t n, void* self) {
      return static_cast<ConnArena*>(self)->keep(std::malloc(n));
    };
    mem_.free = [](void* p, void* self) { static_cast<ConnArena*>(self)->drop(p); };
    mem_.calloc = [](std::size_t n, std::size_t size, void* self) {
      return static_cast<ConnArena*>(self)->keep(std::calloc(n, size));
    };
    mem_.realloc = [](void* p, std::size_t n, void* self) {
      auto* arena = static_cast<ConnArena*>(self);
      // Forgotten before the call: the old pointer may not be looked at once it is moved.
      const bool held = p != nullptr && arena->live_.erase(p) > 0;
      void* moved = std::realloc(p, n);
      if (moved == nullptr && n != 0 && held) arena->live_.insert(p);  // still there
      return arena->keep(moved);
    };
  }
  ~ConnArena() {
    for (void* p : live_) std::free(p);
  }
  ConnArena(const ConnArena&) = delete;
  ConnArena& operator=(const ConnArena&) = delete;
  const ngtcp2_mem* mem() const { return &mem_; }

 private:
  void* keep(void* p) {
    if (p != nullptr) live_.insert(p);
    return p;
  }
  void drop(void* p) {
    if (p == nullptr) return;
    live_.erase(p);
    std::free(p);
  }
  ngtcp2_mem mem_{};
  std::unordered_set<void*> live_;
};

struct Segment {
  std::uint64_t start = 0;
  std::vector<std::uint8_t> bytes;
};

// Stream bytes that came in while no reader waited for them. The flow-control window bounds
// what it holds, so it only grows up to that.
class ByteRing {
 public:
  std::size_t size() const { return size_; }

  void push(const std::uint8_t* data, std::size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    const std::size_t tail = (head_ + size_) % cap_;
    const std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data, first);
    std::memcpy(buf_.get(), data + first, n - first);
    size_ += n;
  }

  std::size_t pop(std::uint8_t* out, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, buf_.get() + head_, first);
    std::memcpy(out + first, buf_.get(), n - first);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % cap_;
    return n;
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max({need, cap_ * 2, std::size_t{65536}});
    std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[cap]);
    const std::size_t held = size_;
    if (held > 0) pop(next.get(), held);
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
    size_ = held;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, head_ = 0, size_ = 0;
};

}  // namespace

// One QUIC connection and the thread that drives it. Everything of ngtcp2 and GnuTLS is
// touched on that thread only; the transfer's thread hands it bytes and takes bytes through
// the shared state below, under `mutex_`.
class QuicLink final : public lan::ByteStream {
 public:
  enum class Role { Client, Server };

  static Result<std::unique_ptr<QuicLink>> start(Role role, lan::UdpSocket socket,
                                                 std::optional<lan::SocketAddr> peer,
                                                 const QuicTuning& tuning);
  ~QuicLink() override;

  // Until the QUIC handshake is done and the stream exists (a server sees it with the first
  // bytes), a failure, or `deadline`: false then.
  Result<bool> wait_ready(Clock::time_point deadline);

  Result<void> write_all(lan::ByteView bytes) override;
  // One piece on the stream for the whole frame, however many parts.
  Result<void> write_all_vectored(std::span<const lan::ByteView> parts) override;
  Result<void> read_exact(std::span<std::uint8_t> out) override;
  void set_read_deadline(std::optional<Clock::time_point> deadline) { read_deadline_ = deadline; }

  // No more data after what is queued.
  Result<void> shutdown_write();
  // Application close (code 0) with `reason`; returns once the close has been sent and the
  // thread has ended.
  void close(std::string_view reason);
  // Until the peer closes the connection, it ends for any reason, or `deadline`.
  void wait_closed(Clock::time_point deadline);
  // Closes with `reason` and gives the socket back for the next connection.
  lan::UdpSocket take_socket(std::string_view reason);

  bool idle_closed() const { return idle_closed_.load(); }
  std::uint64_t rtt_ms() const { return rtt_ms_.load(); }
  std::uint64_t lost() const { return lost_.load(); }
  // The reason the peer gave when it closed the connection, once it has.
  std::optional<std::string> peer_close_reason() const {
    std::lock_guard lock(mutex_);
    return peer_reason_;
  }

 private:
  QuicLink(Role role, lan::UdpSocket socket, const QuicTuning& tuning)
      : role_(role), socket_(std::move(socket)), tuning_(tuning) {}

  Result<void> setup_tls();
  Result<void> create_client(const lan::SocketAddr& peer);
  Result<void> create_server(const ngtcp2_pkt_hd& hd, const lan::SocketAddr& from);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  ngtcp2_callbacks callbacks() const;
  ngtcp2_path path();

  void run();
  bool step();  // one turn of the loop; false when the link is over
  bool read_packets();
  bool write_packets();
  void send_batch(const std::uint8_t* data, std::size_t len, std::size_t segment,
                  std::size_t count);
  bool deliver(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  void send_close(std::string_view reason);
  void fail_with(std::string text);
  void wake();

  // ngtcp2 callbacks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                      void* user, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void*);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                        void* user);

  const Role role_;
  lan::UdpSocket socket_;
  const QuicTuning tuning_;
  int wake_fd_ = -1;
  std::thread thread_;

  // The link's thread only.
  ConnArena arena_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  std::int64_t stream_id_ = -1;
  std::unique_ptr<std::uint8_t[]> out_{new std::uint8_t[kBatch * kMaxPacket]};
  std::unique_ptr<std::uint8_t[]> in_{new std::uint8_t[kReceiveBuffer]};
  bool gso_ = true;              // the system takes a run of equal packets in one send
  std::uint64_t submitted_ = 0;  // stream bytes handed to ngtcp2
  bool fin_sent_ = false;

  // Shared with the transfer's thread. `changed_` is signalled only when what a waiter waits
  // for has come: every packet would otherwise cost the other thread a wake-up.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool over_ = false;  // the connection ended (closed, drained, failed)
  bool stop_ = false;  // the owner wants the thread to end
  std::optional<std::string> close_reason_;
  std::optional<std::string> failure_;
  std::deque<Segment> send_;
  std::uint64_t queued_ = 0;  // stream bytes written by the owner
  std::uint64_t acked_ = 0;
  bool fin_requested_ = false;
  ByteRing received_;
  // While a reader waits: where the next stream bytes go straight away (`received_` is empty).
  std::span<std::uint8_t> sink_;
  std::size_t sink_filled_ = 0;
  bool recv_fin_ = false;
  std::uint64_t consumed_ = 0;  // flow-control credit to give back

  std::optional<Clock::time_point> read_deadline_;
  std::atomic<bool> idle_closed_{false};
  std::atomic<std::uint64_t> rtt_ms_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::optional<std::string> peer_reason_;  // under mutex_
};

Result<std::unique_ptr<QuicLink>> QuicLink::start(Role role, lan::UdpSocket socket,
                                                  std::optional<lan::SocketAddr> peer,
                                                  const QuicTuning& tuning) {
  std::unique_ptr<QuicLink> link(new QuicLink(role, std::move(socket), tuning));
  link->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (link->wake_fd_ < 0) return fail(Error::io_errno(errno, "eventfd"));
  auto local = link->socket_.local_addr();
  if (!local) return Unexpected(local.error());
  std::memcpy(&link->local_, local->raw(), local->raw_len());
  link->local_len_ = local->raw_len();
  link->conn_ref_.get_conn = &QuicLink::get_conn;
  link->conn_ref_.user_data = link.get();
  TVR_TRY_VOID(link->setup_tls());
  if (role == Role::Client) TVR_TRY_VOID(link->create_client(*peer));
  link->thread_ = std::thread([l = link.get()] { l->run(); });
  return link;
}

QuicLink::~QuicLink() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<void> QuicLink::setup_tls() {
  if (gnutls_certificate_allocate_credentials(&cred_) != 0) {
    return transport_error("tls credentials set-up failed");
  }
  if (role_ == Role::Server) {
    // A fresh self-signed ECDSA P-256 certificate: nothing checks it, the Noise handshake
    // inside the stream authenticates.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    int rv = gnutls_x509_privkey_init(&key);
    if (rv == 0) {
      rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    }
    if (rv == 0) rv = gnutls_x509_crt_init(&crt);
    if (rv == 0) {
      std::uint8_t serial[8];
      random_bytes(serial, sizeof serial);
      serial[0] &= 0x7f;
      const std::time_t now = std::time(nullptr);
      rv = gnutls_x509_crt_set_version(crt, 3);
      if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
      if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
      if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 86400);
      if (rv == 0)
        rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "l", 1, GNUTLS_FSAN_SET);
      if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key);
      if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
      if (rv == 0) rv = gnutls_certificate_set_x509_key(cred_, &crt, 1, key);
    }
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
    if (rv != 0) {
      return transport_error(std::string("self-signed cert generation failed: ") +
                             gnutls_strerror(rv));
    }
  }
  const unsigned flags = role_ == Role::Client ? GNUTLS_CLIENT : GNUTLS_SERVER;
  if (gnutls_init(&session_, flags) != 0) return transport_error("tls session set-up failed");
  int rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
  if (rv != 0) {
    return transport_error(std::string("tls protocol versions set-up failed: ") +
                           gnutls_strerror(rv));
  }
  rv = role_ == Role::Client ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                             : ngtcp2_crypto_gnutls_configure_server_session(session_);
  if (rv != 0) return transport_error("quic crypto set-up failed");
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) {
    return transport_error("tls credentials set-up failed");
  }
  // The client takes any certificate: it is never asked to verify one.
  if (role_ == Role::Client) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "l", 1);
  return {};
}

void QuicLink::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.rand_ctx = {};
  if (tuning_.bbr) settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.no_pmtud = tuning_.mtu_discovery ? 0 : 1;
  settings.max_tx_udp_payload_size = kMaxPacket;
  const std::uint64_t window = std::min(tuning_.receive_window, kMaxWindow);
  settings.max_window = window;
  settings.max_stream_window = window;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = window;
  params.initial_max_stream_data_bidi_remote = window;
  params.initial_max_data = window;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(tuning_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_callbacks QuicLink::callbacks() const {
  ngtcp2_callbacks cb{};
  if (role_ == Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &QuicLink::on_handshake_completed;
  cb.recv_stream_data = &QuicLink::on_recv_stream_data;
  cb.acked_stream_data_offset = &QuicLink::on_acked;
  cb.stream_open = &QuicLink::on_stream_open;
  cb.stream_close = &QuicLink::on_stream_close;
  cb.rand = &QuicLink::on_rand;
  cb.get_new_connection_id = &QuicLink::on_new_cid;
  return cb;
}

ngtcp2_path QuicLink::path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  p.local.addrlen = local_len_;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
  p.remote.addrlen = remote_len_;
  return p;
}

Result<void> QuicLink::create_client(const lan::SocketAddr& peer) {
  std::memcpy(&remote_, peer.raw(), peer.raw_len());
  remote_len_ = peer.raw_len();
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 18;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const ngtcp2_callbacks cb = callbacks();
  const ngtcp2_path p = path();
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, arena_.mem(), this);
  if (rv != 0) return quic_err(ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(tuning_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return {};
}

Result<void> QuicLink::create_server(const ngtcp2_pkt_hd& hd, const lan::SocketAddr& from) {
  std::memcpy(&remote_, from.raw(), from.raw_len());
  remote_len_ = from.raw_len();
  ngtcp2_cid scid{};
  scid.datalen = 18;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = callbacks();
  const ngtcp2_path p = path();
  const int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings,
                                        &params, arena_.mem(), this);
  if (rv != 0) return quic_err(ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(tuning_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return {};
}

void QuicLink::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void QuicLink::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(text);
  over_ = true;
  changed_.notify_all();
}

void QuicLink::run() {
  // Runs of packets from the peer come up joined (split again on reading), for the length of
  // the link only: the socket may go back to plain datagrams afterwards.
  int on = 1;
  const bool joined = ::setsockopt(socket_.fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // Room for a few of those runs: a burst that overflows the default buffer is lost and resent.
  // Refused, the link still works with the default buffers, only slower.
  int bufsize = 4 << 20;
  (void)::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  (void)::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  while (step()) {
  }
  if (joined) {
    on = 0;
    (void)::setsockopt(socket_.fd(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  std::lock_guard lock(mutex_);
  over_ = true;
  changed_.notify_all();
}

bool QuicLink::step() {
  {
    std::unique_lock lock(mutex_);
    if (stop_) return false;
    if (close_reason_) {
      const std::string reason = *close_reason_;
      lock.unlock();
      send_close(reason);
      return false;
    }
    if (over_) return false;
    if (conn_ != nullptr && stream_id_ >= 0 && consumed_ > 0) {
      const std::uint64_t credit = std::exchange(consumed_, 0);
      lock.unlock();
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, credit);
      ngtcp2_conn_extend_max_offset(conn_, credit);
    }
  }
  if (conn_ != nullptr && !write_packets()) return false;

  // To the nanosecond: timers and pacing run in microseconds on a fast path, and rounding them
  // up to whole milliseconds would idle the link.
  timespec wait{};
  timespec* timeout = nullptr;
  if (conn_ != nullptr) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    const ngtcp2_tstamp now = now_ts();
    if (expiry != UINT64_MAX) {
      const ngtcp2_tstamp left =
          expiry <= now ? 0 : std::min<ngtcp2_tstamp>(expiry - now, 60 * NGTCP2_SECONDS);
      wait.tv_sec = static_cast<time_t>(left / NGTCP2_SECONDS);
      wait.tv_nsec = static_cast<long>(left % NGTCP2_SECONDS);
      timeout = &wait;
    }
  }
  pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ready = ::ppoll(fds, 2, timeout, nullptr);
  if (ready < 0 && errno != EINTR) {
    fail_with("quic: poll failed");
    return false;
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
  }
  if ((fds[0].revents & POLLIN) && !read_packets()) return false;
  if (conn_ != nullptr && ngtcp2_conn_get_expiry(conn_) <= now_ts()) {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      idle_closed_ = true;
      fail_with("quic: idle timeout");
      return false;
    }
    if (rv != 0) {
      fail_with(std::string("quic: ") + ngtcp2_strerror(rv));
      return false;
    }
  }
  if (conn_ != nullptr) {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    rtt_ms_ = stat.smoothed_rtt / NGTCP2_MILLISECONDS;
    if (stream_id_ >= 0) lost_ = ngtcp2_conn_get_stream_loss_count(conn_, stream_id_);
  }
  return true;
}

bool QuicLink::read_packets() {
  std::uint8_t* const buf = in_.get();
  for (;;) {
    sockaddr_storage from{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    iovec iov{buf, kReceiveBuffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket_.fd(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      // An ICMP error queued on the socket (a punched path that is not open yet): QUIC's own
      // retransmission and time limits decide.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      fail_with(std::string("quic: receive failed: ") + std::strerror(errno));
      return false;
    }
    // Datagrams the system joined on receipt come with their size; each is a packet of its own.
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    const auto sender =
        lan::SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
    if (conn_ != nullptr) {
      const auto current =
          lan::SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
      if (!(sender == current)) continue;  // one peer per link
    }
    const ngtcp2_tstamp ts = now_ts();  // the packets of one read came together
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += segment) {
      const std::size_t len = std::min(segment, static_cast<std::size_t>(n) - at);
      if (conn_ == nullptr) {
        // Server: the first packet that starts a connection makes it; probes and strays are
        // dropped.
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, buf + at, len) != 0) continue;
        if (auto made = create_server(hd, sender); !made) {
          fail_with(made.error().text());
          return false;
        }
      }
      if (!deliver(buf + at, len, ts)) return false;
    }
  }
}

bool QuicLink::deliver(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  const ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, ts);
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    // The peer closed: what it sent stays readable.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::lock_guard lock(mutex_);
    peer_reason_ = std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    over_ = true;
    recv_fin_ = true;
    changed_.notify_all();
    return false;
  }
  if (rv != 0) {
    fail_with(std::string("quic: ") + ngtcp2_strerror(rv));
    return false;
  }
  return true;
}

bool QuicLink::write_packets() {
  // Packets are written one after the other into `out_`; a run of equal sizes (the last may be
  // shorter) leaves in one send. ngtcp2 keeps pointing into the packet being filled while it
  // asks for more (WRITE_MORE), so that packet's place and the time stay put until it is done.
  const ngtcp2_tstamp ts = now_ts();
  std::uint8_t* const out = out_.get();
  std::size_t used = 0, segment = 0, count = 0;
  bool blocked = false;
  // What the owner has queued and not yet handed to ngtcp2, taken once for the turn: the
  // segments stay where they are until acknowledged, and acknowledgements are only read on
  // this thread, between turns.
  std::array<ngtcp2_vec, 16> pending;
  std::size_t npending = 0;
  std::uint64_t pending_end = submitted_;
  bool fin_wanted = false;
  if (stream_id_ >= 0) {
    std::lock_guard lock(mutex_);
    for (const Segment& s : send_) {
      const std::uint64_t end = s.start + s.bytes.size();
      if (end <= pending_end) continue;
      const std::size_t skip = static_cast<std::size_t>(pending_end - s.start);
      pending[npending].base = const_cast<std::uint8_t*>(s.bytes.data()) + skip;
      pending[npending].len = s.bytes.size() - skip;
      pending_end = end;
      if (++npending == pending.size()) break;
    }
    fin_wanted = fin_requested_ && !fin_sent_ && pending_end == queued_;
  }
  std::size_t first = 0;  // into `pending`, at `submitted_`
  for (int packets = 0; packets < kPacketsPerTurn;) {
    const ngtcp2_vec* vecs = pending.data() + first;
    const std::size_t nvecs = npending - first;
    const bool fin = fin_wanted && !fin_sent_ && !blocked;
    const bool with_stream = stream_id_ >= 0 && !blocked && (nvecs > 0 || fin);
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (with_stream) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize accepted = -1;
    std::uint8_t* const dest = out + used;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, dest, kMaxPacket, &accepted, flags, with_stream ? stream_id_ : -1,
        with_stream ? vecs : nullptr, with_stream ? nvecs : 0, ts);
    if (accepted > 0) {
      submitted_ += static_cast<std::uint64_t>(accepted);
      auto left = static_cast<std::size_t>(accepted);
      while (left > 0 && first < npending) {
        const std::size_t took = std::min(left, pending[first].len);
        pending[first].base += took;
        pending[first].len -= took;
        left -= took;
        if (pending[first].len == 0) ++first;
      }
    }
    if (accepted >= 0 && fin && submitted_ == pending_end) {
      std::lock_guard lock(mutex_);
      fin_sent_ = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
      blocked = true;
      continue;
    }
    if (n < 0) {
      if (count > 0) send_batch(out, used, segment, count);
      fail_with(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    ++packets;
    const std::size_t len = static_cast<std::size_t>(n);
    if (count > 0 && len > segment) {
      // Larger than the run before it: that run leaves, this packet starts the next.
      send_batch(out, used, segment, count);
      std::memmove(out, dest, len);
      used = count = 0;
    }
    if (count == 0) segment = len;
    used += len;
    ++count;
    if (len < segment || count == kBatch) {
      send_batch(out, used, segment, count);
      used = count = 0;
    }
  }
  if (count > 0) send_batch(out, used, segment, count);
  return true;
}

void QuicLink::send_batch(const std::uint8_t* data, std::size_t len, std::size_t segment,
                          std::size_t count) {
  // A datagram the system will not take now is lost like any other; QUIC resends.
  if (count > 1 && gso_) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = &remote_;
    msg.msg_namelen = remote_len_;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    if (::sendmsg(socket_.fd(), &msg, MSG_NOSIGNAL) >= 0) return;
    // A path or system that cannot split the run (no checksum offload, a smaller route MTU,
    // an old kernel) gets single datagrams from now on.
    if (errno != EIO && errno != EINVAL && errno != EMSGSIZE && errno != ENOPROTOOPT &&
        errno != EOPNOTSUPP) {
      return;
    }
    gso_ = false;
  }
  for (std::size_t at = 0; at < len; at += segment) {
    (void)::sendto(socket_.fd(), data + at, std::min(segment, len - at), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
  }
}

void QuicLink::send_close(std::string_view reason) {
  if (conn_ == nullptr) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::array<std::uint8_t, kMaxPacket> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                            buf.size(), &ccerr, now_ts());
  if (n > 0) {
    (void)::sendto(socket_.fd(), buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
  }
}

Result<bool> QuicLink::wait_ready(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return ready_ || over_; });
  if (ready_) return true;
  if (failure_) return transport_error(*failure_);
  if (over_) return quic_err("connection closed");
  return false;
}

Result<void> QuicLink::write_all(lan::ByteView bytes) {
  return write_all_vectored(std::span(&bytes, 1));
}

Result<void> QuicLink::write_all_vectored(std::span<const lan::ByteView> parts) {
  std::size_t total = 0;
  for (const lan::ByteView part : parts) total += part.size();
  if (total == 0) return {};
  std::unique_lock lock(mutex_);
  if (over_ || fin_requested_) {
    return fail(io_error(error::IoKind::BrokenPipe, failure_.value_or("quic stream closed")));
  }
  lock.unlock();
  // Kept until the peer acknowledges it; copied without holding up the link's thread.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  for (const lan::ByteView part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  lock.lock();
  if (over_ || fin_requested_) {
    return fail(io_error(error::IoKind::BrokenPipe, failure_.value_or("quic stream closed")));
  }
  send_.push_back(Segment{queued_, std::move(bytes)});
  queued_ += total;
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait(lock, [&] { return over_ || queued_ - acked_ <= kSendCap; });
  // Bytes under the cap were handed over; a peer that closes right after reading them (the
  // completion) has not acknowledged them yet, and that is no failure.
  if (over_ && queued_ - acked_ > kSendCap) {
    return fail(io_error(error::IoKind::BrokenPipe, failure_.value_or("quic connection closed")));
  }
  return {};
}

Result<void> QuicLink::read_exact(std::span<std::uint8_t> out) {
  std::unique_lock lock(mutex_);
  std::size_t done = received_.pop(out.data(), out.size());
  consumed_ += done;
  // Room freed in the ring is credit the link's thread has to give back, before this waits for
  // more: a read longer than the window would otherwise wait for bytes the peer may not send.
  // Bytes it puts into the sink it counts itself.
  if (done > 0) wake();
  if (done < out.size() && !recv_fin_ && !over_) {
    // The link's thread fills the rest straight from the packets and signals once it is full.
    sink_ = out.subspan(done);
    sink_filled_ = 0;
    const auto has = [&] { return sink_filled_ == sink_.size() || recv_fin_ || over_; };
    bool in_time = true;
    if (read_deadline_) {
      in_time = changed_.wait_until(lock, *read_deadline_, has);
    } else {
      changed_.wait(lock, has);
    }
    done += sink_filled_;
    sink_ = {};
    sink_filled_ = 0;
    if (!in_time) return fail(io_error(error::IoKind::TimedOut, "quic read timed out"));
  }
  if (done < out.size()) {
    if (failure_) return fail(io_error(error::IoKind::ConnectionAborted, *failure_));
    return fail(io_error(error::IoKind::UnexpectedEof, "unexpected end of file"));
  }
  return {};
}

Result<void> QuicLink::shutdown_write() {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return transport_error(*failure_);
    fin_requested_ = true;
  }
  wake();
  return {};
}

void QuicLink::close(std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    if (!close_reason_) close_reason_ = std::string(reason);
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void QuicLink::wait_closed(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return over_; });
}

lan::UdpSocket QuicLink::take_socket(std::string_view reason) {
  close(reason);
  return std::move(socket_);
}

ngtcp2_conn* QuicLink::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicLink*>(ref->user_data)->conn_;
}

int QuicLink::on_handshake_completed(ngtcp2_conn* conn, void* user) {
  auto* self = static_cast<QuicLink*>(user);
  if (self->role_ == Role::Client) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->stream_id_ = id;
    std::lock_guard lock(self->mutex_);
    self->ready_ = true;
    self->changed_.notify_all();
  }
  return 0;
}

int QuicLink::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<QuicLink*>(user);
  if (self->stream_id_ < 0) {
    self->stream_id_ = id;
    std::lock_guard lock(self->mutex_);
    self->ready_ = true;
    self->changed_.notify_all();
  }
  return 0;
}

int QuicLink::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<QuicLink*>(user);
  if (id != self->stream_id_) return 0;  // one stream per link
  std::lock_guard lock(self->mutex_);
  std::size_t taken = 0;
  if (len > 0 && self->sink_filled_ < self->sink_.size()) {
    taken = std::min(len, self->sink_.size() - self->sink_filled_);
    std::memcpy(self->sink_.data() + self->sink_filled_, data, taken);
    self->sink_filled_ += taken;
    self->consumed_ += taken;
    if (self->sink_filled_ == self->sink_.size()) self->changed_.notify_all();
  }
  if (taken < len) self->received_.push(data + taken, len - taken);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    self->recv_fin_ = true;
    self->changed_.notify_all();
  }
  return 0;
}

int QuicLink::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                       void* user, void*) {
  auto* self = static_cast<QuicLink*>(user);
  if (id != self->stream_id_) return 0;
  std::vector<std::uint8_t> freed;  // let go of after the lock
  std::lock_guard lock(self->mutex_);
  const bool writer_held = self->queued_ - self->acked_ > kSendCap;
  self->acked_ = std::max(self->acked_, offset + len);
  while (!self->send_.empty() &&
         self->send_.front().start + self->send_.front().bytes.size() <= self->acked_) {
    freed = std::move(self->send_.front().bytes);
    self->send_.pop_front();
  }
  if (writer_held && self->queued_ - self->acked_ <= kSendCap) self->changed_.notify_all();
  return 0;
}

int QuicLink::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                              void* user, void*) {
  auto* self = static_cast<QuicLink*>(user);
  if (id != self->stream_id_) return 0;
  std::lock_guard lock(self->mutex_);
  self->recv_fin_ = true;
  self->changed_.notify_all();
  return 0;
}

void QuicLink::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

int QuicLink::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                         void*) {
  cid->datalen = len;
  random_bytes(cid->data, len);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// --- frames ---------------------------------------------------------------------------------

Result<void> write_qframe(lan::ByteStream& stream, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxQuicFrame) return transport_error("quic frame too large");
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const lan::ByteView parts[] = {lan::ByteView(len, 4), payload};
  if (auto written = stream.write_all_vectored(parts); !written) {
    return quic_err(written.error().text());
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_qframe(lan::ByteStream& stream) {
  std::array<std::uint8_t, 4> len{};
  if (auto got = stream.read_exact(len); !got) return quic_err(got.error().text());
  const std::uint64_t n = (std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) |
                          (std::uint64_t{len[2]} << 8) | len[3];
  if (n > kMaxQuicFrame) return transport_error("oversized quic frame");
  std::vector<std::uint8_t> body(static_cast<std::size_t>(n));
  if (auto got = stream.read_exact(body); !got) return quic_err(got.error().text());
  return body;
}

// --- the transport --------------------------------------------------------------------------

QuicTransport::QuicTransport(std::unique_ptr<QuicLink> link, bool initiator, Options options)
    : link_(std::move(link)), initiator_(initiator), options_(options) {}

QuicTransport::~QuicTransport() = default;

std::uint64_t QuicTransport::rtt_ms() const {
  return link_->rtt_ms();
}

Result<std::unique_ptr<QuicTransport>> QuicTransport::connect_initiator(
    lan::UdpSocket socket, const lan::SocketAddr& peer, noise::ByteView local_private,
    noise::ByteView expected_peer, Options options) {
  const auto deadline = Clock::now() + options.setup_limit;
  TVR_TRY(auto link,
          QuicLink::start(QuicLink::Role::Client, std::move(socket), peer, options.tuning));
  TVR_TRY(const bool ready, link->wait_ready(deadline));
  if (!ready) {
    link->close("connect timed out");
    return transport_error("quic connect timed out");
  }
  if (auto authed = noise::initiator_auth(*link, local_private, expected_peer); !authed) {
    // A responder without the key we expect closes with "handshake failed" at message 1.
    const bool refused =
        link->peer_close_reason() == std::optional<std::string>("handshake failed");
    link->close("handshake failed");
    if (refused && authed.error().code() == Case::Io) return fail(Case::AuthFailed);
    return Unexpected(authed.error());
  }
  return std::unique_ptr<QuicTransport>(new QuicTransport(std::move(link), true, options));
}

Result<QuicTransport::Accepted> QuicTransport::accept_responder(
    lan::UdpSocket socket, noise::ByteView local_private, std::optional<noise::PublicKey> expected,
    Options options) {
  const auto deadline = Clock::now() + options.setup_limit;
  std::optional<Error> last;
  for (;;) {
    TVR_TRY(auto link, QuicLink::start(QuicLink::Role::Server, std::move(socket), std::nullopt,
                                       options.tuning));
    auto ready = link->wait_ready(deadline);
    if (ready && *ready) {
      // The Noise messages, too, must come before the deadline.
      link->set_read_deadline(deadline);
      auto learned = noise::responder_auth(*link, local_private);
      if (learned && (!expected || *learned == *expected)) {
        link->set_read_deadline(std::nullopt);
        return Accepted{
            std::unique_ptr<QuicTransport>(new QuicTransport(std::move(link), false, options)),
            *learned};
      }
      last = learned ? Error(Case::AuthFailed) : learned.error();
    } else if (!ready) {
      last = ready.error();
    }
    // A stranger, a broken peer or a silent one: close it and wait for the next, on the socket.
    socket = link->take_socket(ready && *ready ? "handshake failed" : "accept timed out");
    if (Clock::now() >= deadline) {
      if (last && last->code() == Case::AuthFailed) return fail(*last);
      return transport_error("quic accept timed out");
    }
  }
}

Result<void> QuicTransport::put_chunk(std::uint64_t seq, bool last,
                                      std::span<const std::uint8_t> sealed) {
  if (sealed.size() > kMaxSealedChunk) return fail(Case::TransferTooLarge);
  std::array<std::uint8_t, 10> prefix{};
  prefix[0] = 0x01;
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
  prefix[9] = last ? 1 : 0;
  const std::uint32_t n = static_cast<std::uint32_t>(prefix.size() + sealed.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const lan::ByteView parts[] = {lan::ByteView(len, 4), prefix, sealed};
  if (auto written = link_->write_all_vectored(parts); !written) {
    return quic_err(written.error().text());
  }
  return {};
}

std::optional<std::string> QuicTransport::peer_close_reason() const {
  return link_->peer_close_reason();
}

namespace {

constexpr std::size_t kChunkHead = 10;  // kind, sequence number, last flag

Result<void> check_chunk_head(std::span<const std::uint8_t> frame, std::uint64_t seq) {
  if (frame.size() < kChunkHead || frame[0] != 0x01) {
    return fail(Case::LanProtocol, "bad quic frame");
  }
  std::uint64_t got = 0;
  for (int i = 0; i < 8; ++i) got = (got << 8) | frame[1 + i];
  if (got != seq) return fail(Case::LanProtocol, "quic chunk seq mismatch");
  return {};
}

}  // namespace

Result<ChunkFetch> QuicTransport::get_chunk(std::uint64_t seq) {
  link_->set_read_deadline(Clock::now() + options_.read_limit);
  // As `read_qframe` then `parse_chunk_frame`, but the sealed bytes are read straight into the
  // buffer that is handed on instead of being moved down behind the frame's head.
  std::array<std::uint8_t, 4> len{};
  if (auto got = link_->read_exact(len); !got) return quic_err(got.error().text());
  const std::uint64_t n = (std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) |
                          (std::uint64_t{len[2]} << 8) | len[3];
  if (n > kMaxQuicFrame) return transport_error("oversized quic frame");
  if (n < kChunkHead) {
    std::vector<std::uint8_t> body(static_cast<std::size_t>(n));
    if (auto got = link_->read_exact(body); !got) return quic_err(got.error().text());
    return parse_chunk_frame(std::move(body), seq);
  }
  std::array<std::uint8_t, kChunkHead> head{};
  ChunkFetch fetch;
  fetch.kind = ChunkFetch::Kind::Data;
  fetch.bytes.resize(static_cast<std::size_t>(n) - kChunkHead);
  if (auto got = link_->read_exact(head); !got) return quic_err(got.error().text());
  if (auto got = link_->read_exact(fetch.bytes); !got) return quic_err(got.error().text());
  TVR_TRY_VOID(check_chunk_head(head, seq));
  return fetch;
}

Result<ChunkFetch> parse_chunk_frame(std::vector<std::uint8_t> frame, std::uint64_t seq) {
  TVR_TRY_VOID(check_chunk_head(frame, seq));
  ChunkFetch fetch;
  fetch.kind = ChunkFetch::Kind::Data;
  frame.erase(frame.begin(), frame.begin() + kChunkHead);
  fetch.bytes = std::move(frame);
  return fetch;
}

Result<void> QuicTransport::finish() {
  if (!initiator_) return {};
  TVR_TRY_VOID(link_->shutdown_write());
  link_->set_read_deadline(Clock::now() + options_.ack_limit);
  Result<void> outcome;
  auto ack = read_qframe(*link_);
  if (!ack) {
    outcome = ack.error().text().find("timed out") != std::string::npos
                  ? Result<void>(transport_error("quic completion not acknowledged"))
                  : Result<void>(Unexpected(ack.error()));
  } else if (ack->empty() || (*ack)[0] != 0x02) {
    outcome = transport_error("quic completion frame was not an ack");
  }
  record_stats(outcome.has_value());
  link_->close("complete");
  return outcome;
}

Result<void> QuicTransport::complete_receive() {
  if (initiator_) return {};
  static constexpr std::uint8_t kAck[1] = {0x02};
  Result<void> outcome = write_qframe(*link_, kAck);
  if (outcome) outcome = link_->shutdown_write();
  if (outcome) link_->wait_closed(Clock::now() + std::chrono::seconds(5));
  record_stats(outcome.has_value());
  return outcome;
}

void QuicTransport::record_stats(bool completed) {
  if (options_.counters == nullptr) return;
  if (link_->idle_closed()) options_.counters->add(relstats::Counter::quic_idle_timeouts);
  if (!completed) return;
  options_.counters->add(relstats::Counter::quic_lost_packets_total, link_->lost());
  options_.counters->set(relstats::Counter::quic_rtt_ms_last, link_->rtt_ms());
}

}  // namespace tolvarine_core::filesend
