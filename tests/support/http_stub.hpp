// A scripted HTTP/1.1 server on a free 127.0.0.1 port, for answers a real server will not give
// on demand: odd statuses, redirects, hand-written listings, a body that stalls half-way. One
// thread serves connections one at a time (keep-alive honoured); every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvarine_test {

struct StubRequest {
  std::string method;
  std::string target;                         // as sent: "/dav/clips/"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct StubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, only this many body bytes are sent (after a Content-Length for the whole body),
  // then the connection is held open without a byte more until the stub stops.
  long stall_after = -1;
};

class HttpStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::string url(const std::string& path = "") const;
  int port() const { return port_; }
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  bool serve_connection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace tolvarine_test
