/*
 * The constructor opens a loopback listener and starts a thread running serve(), which accepts a
 * client and calls serve_connection on it until that returns false. Each such call parses one
 * request, asks the handler for a reply, records the request under mu_ and sends the answer. Waits
 * for input are 20 ms polls that recheck stop_, which is how the destructor gets the thread to
 * finish.
 */
#include "support/http_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tolvarine_test {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// send may take only part of the buffer, so the loop advances by what was taken. MSG_NOSIGNAL
// turns a client that hung up into a false return instead of a SIGPIPE that could end the test
// process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An unlisted status still gets a complete status line: 418 is sent as "418 Status".
    default: return "Status";
  }
}

}  // namespace

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler)) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back. On
  // failure listen_fd_ stays -1, ok() is false and no thread starts.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return;
  }
  listen_fd_ = s;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  stop_ = true;
  // Join before closing: until it ends, the thread still polls listen_fd_.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HttpStub::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpStub::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    while (!stop_ && serve_connection(fd)) {
    }
    ::close(fd);
  }
}

// Serves one request; false when the connection is done.
bool HttpStub::serve_connection(int fd) {
  std::string in;
  char buf[65536];
  auto fill = [&]() -> bool {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r < 0) return false;
      if (r == 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;

  StubRequest req;
  const std::string head = in.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index 4:
  // "/a".
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head was cut before its blank line, so the last header has no line break after it: find
  // gives npos, the rest of the head is taken and the loop ends.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                               : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[lower(line.substr(0, colon))] = value;
  }
  std::size_t body_len = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    body_len = std::stoul(it->second);
  // The 4 is the length of the blank-line separator. With head_end 50 and a body of 10, reading
  // goes on until 64 bytes are in.
  while (in.size() < head_end + 4 + body_len)
    if (!fill()) return false;
  req.body = in.substr(head_end + 4, body_len);

  // The handler runs on the server thread without mu_, so it may call requests() itself; the
  // current request is not in there yet. Recording precedes sending, so a client holding its reply
  // finds its request listed.
  const StubReply reply = handler_(req);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  if (reply.stall_after >= 0) {
    out += reply.body.substr(0, static_cast<std::size_t>(reply.stall_after));
    send_all(fd, out.data(), out.size());
    // Input is read and dropped here only to notice the client closing, which ends the stall
    // early.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    return false;
  }
  out += reply.body;
  return send_all(fd, out.data(), out.size());
}

}  // namespace tolvarine_test
