/*
 * Serves HTTP/1.x on an already listening socket, with one thread inside `run` driving the accept
 * loop and the connections. An accepted socket becomes a connection that reads a head, lets the
 * request handler judge it, reads the body if a limit was given, and dispatches the request. The
 * answer comes back through `post`, is written whole or pumped chunk by chunk, and the connection
 * then reads the next head, lingers or closes. Permits tie the parts together: the accept loop
 * takes one per socket, a closing connection returns it, and shutdown is complete once the full
 * number is back. Connection state has no lock, so work from other threads has to enter through
 * `post`.
 */
#include "web/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace tolvarine_core::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What a connection counts as activity: any read or write that moved a byte. The idle rule
// and the head timer both look at it.
struct Activity {
  Clock::time_point started = Clock::now();
  // Milliseconds since `started`, not clock time. It begins at 0, so a connection that has moved
  // no bytes counts as idle from its creation.
  std::atomic<std::uint64_t> last_ms{0};
  std::uint64_t bytes_read = 0;
  std::function<void()> on_first_read;  // armed while a request head is awaited

  void touch() {
    last_ms.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  }
  // With the last byte at 1200 ms and now at 1500 ms this gives 300. The comparison keeps the
  // unsigned subtraction from wrapping to a huge idle time if `now` is not past `last`.
  std::uint64_t idle_ms() const {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    const auto last = last_ms.load();
    return now > last ? now - last : 0;
  }
};

// Asks each write for all that is left of a piece. Asio's default stops a write at 64 KiB, and
// on loopback that many more calls and wake-ups cut a large download to a third of its speed.
std::size_t whole_piece(const beast::error_code& ec, std::size_t) {
  // Returning 0 tells Asio's composed write to stop, which is how an error ends it.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// The socket as the HTTP layer reads and writes it, counting every byte moved as activity.
class ActivityStream {
 public:
  using executor_type = tcp::socket::executor_type;

  // Keeps a reference, so the `Activity` must outlive the stream.
  ActivityStream(tcp::socket socket, Activity& activity)
      : socket_(std::move(socket)), activity_(activity) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  // The wrapper captures a bare `this`. What keeps the stream alive during the read is the shared
  // pointer to the connection held inside the wrapped handler.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, [this, h = std::forward<Handler>(handler)](
                                         beast::error_code ec, std::size_t n) mutable {
      if (n > 0) {
        activity_.touch();
        activity_.bytes_read += n;
        if (activity_.on_first_read) {
          // Moved out and cleared before the call, so it fires once per arming and the callback
          // may safely replace the member it came from.
          auto first = std::move(activity_.on_first_read);
          activity_.on_first_read = nullptr;
          first();
        }
      }
      h(ec, n);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, [this, h = std::forward<Handler>(handler)](
                                          beast::error_code ec, std::size_t n) mutable {
      if (n > 0) activity_.touch();
      h(ec, n);
    });
  }

 private:
  tcp::socket socket_;
  Activity& activity_;
};

// An IPv4 client on a dual-stack listener shows up as a v4-mapped IPv6 address. Unwrapping it
// gives the same text as a plain IPv4 socket would, so both count under one key in `per_address`.
std::string peer_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const ServerLimits& limits) : pool(limits.pool_threads) { io_holder.emplace(1); }

  // Dropped when `run` ends, and with it every connection still open; posts after that are
  // dropped too.
  std::optional<net::io_context> io_holder;
  net::io_context& io = *io_holder;
  // Guards `io_alive`, and with it the right to touch the io context from another thread.
  std::mutex post_mu;
  bool io_alive = true;
  net::thread_pool pool;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<RequestHandler> handler;
  // Slots left for sockets. An outstanding accept holds one as well, before there is a connection
  // to own it.
  std::size_t free_permits = 0;
  // Set when the accept loop stopped for lack of a permit; `release` restarts the loop only in
  // that case, so two accepts are not started side by side.
  bool waiting_for_permit = false;
  bool accepting = false;
  bool shutting_down = false;
  // Open connections by peer text; `release` drops an entry when its count reaches zero.
  std::map<std::string, std::size_t> per_address;
  std::optional<net::steady_timer> pause_timer;
  std::optional<net::steady_timer> drain_timer;
  // Connections ask to close gracefully through these when the server stops.
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_connection = 0;
  HttpServer* owner = nullptr;

  void accept_next();
  void release(const std::string& peer, std::uint64_t id);
  void begin_shutdown();
  void finish_if_drained();
};

namespace {

// One client socket and the requests it carries in turn. Pending reads, writes and the ticker hold
// shared pointers to it, while timers that cut it off, the closers map and handler callbacks hold
// weak ones, so those cannot prolong its life.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer& server, HttpServer::Impl& impl, tcp::socket socket, std::string peer,
             std::uint64_t id)
      : server_(server),
        impl_(impl),
        stream_(std::move(socket), activity_),
        peer_(std::move(peer)),
        id_(id),
        buffer_(server.limits().max_head_bytes),
        head_timer_(impl.io),
        body_timer_(impl.io),
        ticker_(impl.io) {}

  // Must run once a shared pointer owns the object, since `weak_from_this` yields nothing useful
  // inside the constructor.
  void start() {
    impl_.closers[id_] = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close_gracefully();
    };
    tick();
    read_head();
  }

 private:
  enum class State { kAwaitingHead, kReadingHead, kReadingBody, kHandling, kWriting, kClosed };

  // The ticker also keeps the connection alive while a handler works: handlers only hold it
  // weakly, so that nothing but the runtime owns what is bound to it.
  void tick() {
    ticker_.expires_after(server_.limits().tick);
    ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ == State::kClosed) return;
      // Idleness is checked once per tick, so closing can come up to about a tick late: with a 60
      // s limit and a 10 s tick, between 60 and 70 s after the last byte. A connection busy with a
      // request is just marked, and the ticker runs on.
      if (!self->closing_ &&
          self->activity_.idle_ms() >=
              static_cast<std::uint64_t>(self->server_.limits().idle_limit.count())) {
        self->close_gracefully();
      }
      if (self->state_ != State::kClosed) self->tick();
    });
  }

  void close_gracefully() {
    closing_ = true;
    // Closes at once only if no byte of a next request has arrived. Otherwise the current request
    // runs to its answer, and `after_response` sees `closing_` and closes then.
    if (state_ == State::kAwaitingHead && buffer_.size() == 0) close_now();
  }

  // The state check makes repeated calls harmless, which matters because `release` must return the
  // permit and the address count exactly once. Closing the socket aborts pending operations; their
  // handlers still run later and find `kClosed`.
  void close_now() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    head_timer_.cancel();
    body_timer_.cancel();
    ticker_.cancel();
    stream_source_.reset();
    impl_.closers.erase(id_);
    impl_.release(peer_, id_);
  }

  void read_head() {
    if (closing_ && buffer_.size() == 0) {
      close_now();
      return;
    }
    state_ = State::kAwaitingHead;
    head_parser_.emplace();
    head_parser_->header_limit(static_cast<std::uint32_t>(server_.limits().max_head_bytes));
    // Stops the parser at the end of the head, leaving body bytes in `buffer_` for `read_body` or
    // for a refusal.
    head_parser_->eager(false);
    // Each route reads its body through its own limit. (Not `none`: this Beast compares a length
    // with an empty limit as if the limit were below it.)
    head_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Leftover bytes mean the client has already begun its next request. That head may be complete
    // in the buffer, in which case no socket read would happen to start the timer.
    if (buffer_.size() > 0) {
      arm_head_timer();
    } else {
      // With an empty buffer the head timer waits for the first byte, so a quiet keep-alive
      // connection falls under the idle limit and not the shorter-lived head timeout.
      activity_.on_first_read = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->arm_head_timer();
      };
    }
    http::async_read_header(
        stream_, buffer_, *head_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void arm_head_timer() {
    if (state_ == State::kAwaitingHead) state_ = State::kReadingHead;
    head_timer_.expires_after(server_.limits().head_timeout);
    head_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close_now();
    });
  }

  void on_head(beast::error_code ec) {
    // A read that fails without delivering a byte leaves this armed, so it is cleared here before
    // anything else can trigger it.
    activity_.on_first_read = nullptr;
    head_timer_.cancel();
    if (state_ == State::kClosed) return;
    if (ec) {
      close_now();
      return;
    }
    const auto& h = head_parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    const std::string_view target(h.target().data(), h.target().size());
    // "/a?b=1" gives path "/a" and query "b=1". Without a question mark `q` is `npos`, and
    // `substr(0, npos)` takes the whole target; "?b=1" gives an empty path, which becomes "/".
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (req.path.empty()) req.path = "/";
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : h) {
      req.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto len = head_parser_->content_length()) req.declared_length = *len;
    // A chunked request counts as having a body even if it turns out empty, because its length is
    // not known yet. A declared length of 0 counts as none.
    req.has_body = head_parser_->chunked() || (req.declared_length && *req.declared_length > 0);
    // A 1.0 client is closed after one answer even if it asked for keep-alive.
    keep_alive_ = h.keep_alive() && h.version() == 11;

    state_ = State::kHandling;
    // Runs on the io thread with just the head known, so a slow `first_look` holds up the other
    // connections. Its context is kept in `context_` until `dispatch` hands it to `handle`.
    FirstLook look = impl_.handler->first_look(req, peer_);
    context_ = std::move(look.context);
    if (look.answer) {
      // The unread body still sits ahead in the stream and would be parsed as the next request
      // head, so the connection must not be reused.
      if (req.has_body) unread_body_ = true;
      respond(std::move(*look.answer));
      return;
    }
    if (req.has_body && look.body_limit) {
      // With a limit of 100, a declared length of 101 is refused here, while 100 goes on to be
      // read. A chunked body has no declared length and is caught by the parser in `read_body`.
      if (req.declared_length && *req.declared_length > *look.body_limit) {
        req.body_over_limit = true;  // refused from its declared length, never read
        unread_body_ = true;
        dispatch(std::move(req));
        return;
      }
      read_body(std::move(req), *look.body_limit);
      return;
    }
    // The handler gave no limit, so the request is dispatched without its body, and the connection
    // ends after the answer.
    if (req.has_body) unread_body_ = true;
    dispatch(std::move(req));
  }

  // The body parser takes over the head parser's state, so the head isn't parsed again. The
  // deadline covers the whole body and is not extended by progress, so a slow trickle of bytes
  // ends in `close_now`.
  void read_body(Request req, std::uint64_t limit) {
    state_ = State::kReadingBody;
    body_parser_.emplace(std::move(*head_parser_));
    body_parser_->body_limit(limit);
    body_timer_.expires_after(server_.limits().body_deadline);
    body_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close_now();
    });
    auto shared_req = std::make_shared<Request>(std::move(req));
    http::async_read(stream_, buffer_, *body_parser_,
                     [self = shared_from_this(), shared_req](beast::error_code ec, std::size_t) {
                       self->body_timer_.cancel();
                       if (self->state_ == State::kClosed) return;
                       // Going over the limit is not treated as a broken connection: the request
                       // is still dispatched, flagged and without a body, so the handler can
                       // answer it.
                       if (ec == http::error::body_limit) {
                         shared_req->body_over_limit = true;
                         self->unread_body_ = true;
                       } else if (ec) {
                         self->close_now();
                         return;
                       } else {
                         shared_req->body = std::move(self->body_parser_->get().body());
                       }
                       self->body_parser_.reset();
                       self->dispatch(std::move(*shared_req));
                     });
  }

  // The handler may answer from another thread; `post` carries the response back to the io thread.
  // If the connection has gone by then, the weak pointer is empty and the response is dropped. The
  // server itself is captured by reference and must outlive the callback.
  void dispatch(Request req) {
    state_ = State::kHandling;
    std::weak_ptr<Connection> weak = weak_from_this();
    HttpServer& server = server_;
    impl_.handler->handle(std::move(req), peer_, std::move(context_),
                          [weak, &server](Response res) {
                            server.post([weak, res = std::move(res)]() mutable {
                              if (auto self = weak.lock()) self->respond(std::move(res));
                            });
                          });
  }

  void respond(Response res) {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    // A stream without a length is sent with no framing, so the client can tell its end only by
    // the connection closing. That rules out reuse, as do an unread body and a pending close.
    const bool keep = keep_alive_ && !unread_body_ && !closing_ && !(res.stream && !res.length);
    if (!res.stream) {
      auto msg = std::make_shared<http::response<http::string_body>>();
      msg->result(res.status);
      msg->version(11);
      // `insert` keeps repeated names as separate fields, where `set` would leave just the last
      // one.
      for (const auto& [n, v] : res.headers.all()) msg->insert(n, v);
      msg->body() = std::move(res.body);
      msg->keep_alive(keep);
      // Derives the content length from the body, so it has to follow the move into `body()`.
      msg->prepare_payload();
      http::async_write(stream_, *msg,
                        [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
                          self->after_response(ec, keep);
                        });
      return;
    }
    // The serializer refers to this message and the header write refers to the serializer, so both
    // are members that stay until `after_response`.
    head_msg_ = std::make_unique<http::response<http::empty_body>>();
    head_msg_->result(res.status);
    head_msg_->version(11);
    for (const auto& [n, v] : res.headers.all()) head_msg_->insert(n, v);
    if (res.length) head_msg_->content_length(*res.length);
    head_msg_->keep_alive(keep);
    head_serializer_ = std::make_unique<http::response_serializer<http::empty_body>>(*head_msg_);
    stream_source_ = std::move(res.stream);
    remaining_ = res.length;
    http::async_write_header(stream_, *head_serializer_,
                             [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                               if (ec) {
                                 self->close_now();
                                 return;
                               }
                               self->pump(keep);
                             });
  }

  // Sends one chunk at a time: the source is asked for the next one after the previous write has
  // finished, so a slow client slows the source instead of filling memory. The callback touches
  // connection state without a lock and therefore has to arrive on the io thread.
  void pump(bool keep) {
    if (state_ == State::kClosed || !stream_source_) return;
    stream_source_->next([self = shared_from_this(), keep](Chunk chunk) {
      if (self->state_ == State::kClosed) return;
      switch (chunk.kind) {
        case Chunk::Kind::kFailed:
          self->close_now();  // the answer stops short of its length
          return;
        case Chunk::Kind::kEnd: {
          // With a length of 10 and chunks of 4 and 4, `remaining_` is 2 at the end. The
          // connection then closes, since a client would otherwise take the next answer's first
          // bytes for the missing two.
          const bool complete = !self->remaining_ || *self->remaining_ == 0;
          self->stream_source_.reset();
          self->after_response(beast::error_code{}, keep && complete);
          return;
        }
        case Chunk::Kind::kBytes:
          break;
      }
      // Owned bytes move into a shared string that the write handler keeps alive. Borrowed bytes
      // are not copied, so the source must keep them valid until the write completes.
      auto bytes = std::make_shared<std::string>(std::move(chunk.bytes));
      const std::string_view out = bytes->empty() ? chunk.borrowed : std::string_view(*bytes);
      if (self->remaining_) {
        // Bytes beyond the declared length would be read as the start of another response, so the
        // connection is cut before any of this chunk goes out.
        if (out.size() > *self->remaining_) {
          self->close_now();
          return;
        }
        *self->remaining_ -= out.size();
      }
      net::async_write(self->stream_, net::buffer(out.data(), out.size()), whole_piece,
                       [self, bytes, keep](beast::error_code ec, std::size_t) {
                         if (ec) {
                           self->close_now();
                           return;
                         }
                         self->pump(keep);
                       });
    });
  }

  void after_response(beast::error_code ec, bool keep) {
    // The serializer goes first because it refers to the message.
    head_serializer_.reset();
    head_msg_.reset();
    if (!ec && unread_body_) {
      linger();
      return;
    }
    if (ec || !keep || closing_) {
      close_now();
      return;
    }
    read_head();
  }

  // A browser still sending a body we refused would take a reset for our answer and show a
  // network error instead of it: stop sending, read what still comes for a while, then close.
  void linger() {
    state_ = State::kWriting;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // `body_timer_` is free again here, as no body read is pending. It bounds the whole linger,
    // however much the client keeps sending.
    body_timer_.expires_after(server_.limits().linger);
    body_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close_now();
    });
    drain_rest();
  }

  // Reads from the bare socket, so discarded bytes do not count as activity. The client's end of
  // stream arrives as an error and leads to `close_now`.
  void drain_rest() {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.socket().async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](
                                                                beast::error_code ec, std::size_t) {
      if (self->state_ == State::kClosed) return;
      if (ec) {
        self->close_now();
        return;
      }
      self->drain_rest();
    });
  }

  HttpServer& server_;
  HttpServer::Impl& impl_;
  // Declared before `stream_`, which is constructed with a reference to it.
  Activity activity_;
  ActivityStream stream_;
  std::string peer_;
  std::uint64_t id_;
  // Lives across requests, so bytes read past the end of one are there for the next `read_head`.
  // Its maximum size is the head limit.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  net::steady_timer head_timer_;
  net::steady_timer body_timer_;
  net::steady_timer ticker_;
  State state_ = State::kAwaitingHead;
  bool keep_alive_ = true;
  bool closing_ = false;
  bool unread_body_ = false;  // the connection cannot carry another request
  std::unique_ptr<http::response<http::empty_body>> head_msg_;
  std::unique_ptr<http::response_serializer<http::empty_body>> head_serializer_;
  std::shared_ptr<BodySource> stream_source_;
  // Bytes still owed to the client under the declared length; empty when the stream has none.
  std::optional<std::uint64_t> remaining_;
  std::shared_ptr<void> context_;
};

}  // namespace

// Keeps at most one accept outstanding and takes its permit up front. With 3 permits, two open
// connections and a pending accept leave 0 free; when the third arrives, the next call finds none
// and parks until `release`. Further clients wait in the kernel's backlog meanwhile.
void HttpServer::Impl::accept_next() {
  HttpServer& server = *owner;
  if (shutting_down || !acceptor) return;
  if (free_permits == 0) {
    waiting_for_permit = true;
    return;
  }
  --free_permits;
  accepting = true;
  acceptor->async_accept([this, &server](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    // Closing the acceptor completes the pending accept with an error, which lands here; its
    // permit must be returned or the drain would not finish.
    if (shutting_down) {
      ++free_permits;
      finish_if_drained();
      return;
    }
    if (ec) {
      // Out of descriptors, say: wait a little instead of spinning on the same error.
      ++free_permits;
      pause_timer.emplace(io);
      pause_timer->expires_after(server.limits().accept_pause);
      // The error is ignored because a cancelled wait comes from shutdown, and `accept_next`
      // returns at once then.
      pause_timer->async_wait([this](beast::error_code) { accept_next(); });
      return;
    }
    beast::error_code peer_ec;
    const auto ep = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      ++free_permits;
      accept_next();
      return;
    }
    auto peer = peer_text(ep);
    auto& count = per_address[peer];
    if (count >= server.limits().per_address) {
      beast::error_code ignored;
      socket.close(ignored);
      ++free_permits;
      accept_next();
      return;
    }
    // Counted before the connection starts, to match the decrement `release` makes when it closes.
    ++count;
    const auto id = ++next_connection;
    // No owner is kept here: the pending read and the ticker started by `start` hold the
    // connection from now on.
    std::make_shared<Connection>(server, *this, std::move(socket), std::move(peer), id)->start();
    accept_next();
  });
}

void HttpServer::Impl::release(const std::string& peer, std::uint64_t id) {
  closers.erase(id);
  auto it = per_address.find(peer);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  ++free_permits;
  if (shutting_down) {
    finish_if_drained();
    return;
  }
  if (waiting_for_permit) {
    waiting_for_permit = false;
    // Resumed from a posted call: `release` runs inside a connection's teardown.
    net::post(io, [this] { accept_next(); });
  }
}

void HttpServer::Impl::begin_shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (pause_timer) pause_timer->cancel();
  // Moved out first, because a connection that closes at once erases itself from `closers`, which
  // would upset the loop if it walked that map.
  auto closing = std::move(closers);
  closers.clear();
  for (auto& [id, close] : closing) close();
  drain_timer.emplace(io);
  drain_timer->expires_after(owner->limits().drain);
  // Connections still busy when the drain period ends are not waited for: stopping the context
  // makes `run` go on to its teardown.
  drain_timer->async_wait([this](beast::error_code ec) {
    if (!ec) io.stop();
  });
  finish_if_drained();
}

// Called wherever a permit comes back during shutdown. A full count means no connection is left,
// and `accepting` holds the stop back until the cancelled accept has reported.
void HttpServer::Impl::finish_if_drained() {
  if (!shutting_down || accepting) return;
  if (free_permits == owner->limits().permits) io.stop();
}

HttpServer::HttpServer(ServerLimits limits)
    : limits_(limits),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      impl_(std::make_unique<Impl>(limits_)) {
  impl_->owner = this;
}

HttpServer::~HttpServer() {
  stopping_->store(true);
  impl_->pool.join();
}

// Blocks until shutdown has drained or timed out. `ready` is called once, before serving, with an
// empty string on success or the error text on failure. The descriptor belongs to this call: the
// acceptor takes it over, or it is closed on the failure path.
void HttpServer::run(int listen_fd, std::shared_ptr<RequestHandler> handler,
                     const std::function<void(std::string)>& ready) {
  impl_->handler = std::move(handler);
  impl_->free_permits = limits_.permits;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  beast::error_code ec;
  // `assign` needs the protocol of the existing socket, so the address family is read from the
  // descriptor itself.
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ec.assign(errno, beast::system_category());
  } else {
    impl_->acceptor.emplace(impl_->io);
    const auto protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    impl_->acceptor->assign(protocol, listen_fd, ec);
  }
  if (ec) {
    ::close(listen_fd);
    impl_->acceptor.reset();
    ready("listener: " + ec.message());
    return;
  }
  ready(std::string());
  impl_->accept_next();
  impl_->io.run();
  // Whatever is still open ends with the runtime; blocked producers give up first, so the pool
  // can be joined before the connections they feed are dropped.
  stopping_->store(true);
  impl_->pool.join();
  {
    // Once this block is left, `post` drops what it is given. A `post` already holding the lock
    // finishes queuing first, so the context is not destroyed under it.
    std::lock_guard lock(impl_->post_mu);
    impl_->io_alive = false;
  }
  // The acceptor and timers refer to the io context and must go before it. Destroying the context
  // then destroys its queued handlers, and with them the shared pointers that keep open
  // connections alive.
  impl_->acceptor.reset();
  impl_->pause_timer.reset();
  impl_->drain_timer.reset();
  impl_->closers.clear();
  impl_->io_holder.reset();
}

// Can be called from another thread, as the work itself runs on the io thread; after `run` has
// torn down it does nothing.
void HttpServer::shutdown() {
  post([this] { impl_->begin_shutdown(); });
}

void HttpServer::post(std::function<void()> fn) {
  std::unique_lock lock(impl_->post_mu);
  if (!impl_->io_alive) {
    lock.unlock();
    return;  // `fn` goes with this frame, outside the lock
  }
  // Queued under the lock so that teardown cannot slip in between the check and the use.
  // `net::post` does not run `fn` inline, so the lock isn't held while it executes.
  net::post(impl_->io, std::move(fn));
}

// For work that would stall the io thread. `run` joins this pool before it drops connections, so
// long work should watch for the stop flag; results go back through `post`.
void HttpServer::run_blocking(std::function<void()> work) {
  net::post(impl_->pool, std::move(work));
}

// The reference is no longer valid after `run` has torn the context down.
net::io_context& HttpServer::io() {
  return impl_->io;
}

}  // namespace tolvarine_core::web
