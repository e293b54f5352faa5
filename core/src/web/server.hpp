// The HTTP/1 runtime of the browser access server: one thread runs every connection (accept,
// read, answer, stream), a small pool runs the blocking work that handlers hand it. Connection
// rules: 32 served at once (the rest wait in the listen queue), 8 from one address, a request
// head within 10 s of its first byte and at most 16 KiB, a body within 30 s, and a connection
// that moves no byte for 60 s is closed. `run` blocks on its thread until `shutdown` (any
// thread) and the drain (at most 2 s) are over; everything else is for the server thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http_types.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvarine_core::web {

struct ServerLimits {
  std::size_t permits = 32;
  std::size_t per_address = 8;
  std::size_t max_head_bytes = 16384;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_deadline{30'000};
  std::chrono::milliseconds idle_limit{60'000};
  std::chrono::milliseconds tick{1'000};
  std::chrono::milliseconds drain{2'000};
  std::chrono::milliseconds linger{2'000};  // reading what follows a refused body
  std::chrono::milliseconds accept_pause{100};
  std::size_t pool_threads = 4;
};

// What the router decides from a request's head alone: answer at once (the body is then never
// read), or read the body through a limit before `handle`, or leave it unread.
struct FirstLook {
  std::optional<Response> answer;
  std::optional<std::uint64_t> body_limit;
  // Carried to `handle`: what the router learnt from the head (its route, the access check).
  std::shared_ptr<void> context;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual FirstLook first_look(const Request& head, const std::string& peer_ip) = 0;
  // `done` exactly once, from any thread.
  virtual void handle(Request request, std::string peer_ip, std::shared_ptr<void> context,
                      std::function<void(Response)> done) = 0;
};

class HttpServer {
 public:
  explicit HttpServer(ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes over a bound, listening socket. `ready` gets the empty text once serving begins, or
  // "listener: <system text>", in which case nothing is served and `run` returns.
  void run(int listen_fd, std::shared_ptr<RequestHandler> handler,
           const std::function<void(std::string)>& ready);
  void shutdown();

  // For handlers.
  void post(std::function<void()> fn);            // onto the server thread, from anywhere
  void run_blocking(std::function<void()> work);  // onto the pool
  boost::asio::io_context& io();
  std::shared_ptr<const std::atomic<bool>> stopping() const { return stopping_; }
  const ServerLimits& limits() const { return limits_; }

  struct Impl;  // the server thread's own state

 private:
  ServerLimits limits_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_core::web
