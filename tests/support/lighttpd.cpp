/*
 * Starts a real lighttpd in a temporary directory and accepts it only once it returns a token just
 * written into its document root. The constructor prepares the directory, has openssl issue
 * certificates if TLS is wanted, then tries launch() until one attempt leaves a live child in
 * server_. Each attempt picks a port, writes the configuration, starts the child and polls it over
 * HTTP. A failure leaves its reason in error_ and server_ empty; a later success clears the
 * reason. The destructor kills the child before deleting the directory it works in.
 */
#include "support/lighttpd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/launcher.hpp"
#include "support/run.hpp"

namespace tolvarine_test {
namespace {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel pick an unused port, getsockname reads the number back, and
// closing the socket releases it for lighttpd. The result is 0 when a step fails, which launch()
// reports as no free port.
int free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

// A completed connect shows only that something listens on the port, not what, so launch() follows
// it with the token request.
bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as empty, so launch() can join both logs into its message
// even if lighttpd ended before creating one.
std::string slurp(const fs::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::string random_token() {
  unsigned char bytes[16] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) bytes[0] ^= 1;
    ::close(fd);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first: byte 0x5a becomes "5a". Sixteen bytes give 32 characters that need no
  // escaping in a file name or a URL.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// libcurl's write callback: a return value below n makes the transfer fail, and get_once() then
// reports libcurl's reason. With 4000 bytes held, a chunk of 96 still fits and one of 97 is
// refused.
std::size_t append_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * nmemb;
  if (body->size() + n > 4096) return 0;  // no token is this long: not our server
  body->append(data, n);
  return n;
}

// One authenticated GET; "<status> <body>" or libcurl's reason, for the fixture's message.
std::string get_once(const std::string& url, const std::string& user, const std::string& password,
                     const std::string& ca_file, bool* matched, const std::string& token) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return "curl_easy_init failed";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, so a listener that accepts and stays silent costs one try, after
  // which launch() looks at its child and its deadline again.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // A failed transfer leaves *matched untouched, so the caller must set it to false beforehand.
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  *matched = status == 200 && body == token;
  return "HTTP " + std::to_string(status) + " " + body.substr(0, 80);
}

}  // namespace

Lighttpd::Lighttpd(Config config) : config_(std::move(config)) {
  std::string tmpl = (fs::temp_directory_path() / "tvr-dav-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. dir_ is set only
  // after success; while it is empty the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  doc_root_ = dir_ / "root";
  std::error_code ec;
  fs::create_directories(doc_root_, ec);
  fs::create_directories(dir_ / "uploads", ec);
  if (!have_program("lighttpd") && !have_program("/usr/sbin/lighttpd")) {
    error_ = "lighttpd is not installed (scripts/deps.sh)";
    return;
  }
  // Certificates come first because the TLS configuration names their files; all launch attempts
  // share the one set.
  if (config_.tls && !make_certificates()) return;
  // The port is free when probed but may be taken before lighttpd binds it: try a few.
  for (int attempt = 0; attempt < 5 && !server_; ++attempt) launch();
}

Lighttpd::~Lighttpd() {
  // A throw-away server: no graceful shutdown (which takes lighttpd a second) is needed.
  if (server_) {
    server_.signal(SIGKILL);
    server_.wait();
  }
  if (!dir_.empty()) {
    // With an error code a failed removal is not thrown; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Lighttpd::url(const std::string& path) const {
  return std::string(config_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

// The steps depend on their order: a self-signed CA, then the server's key and signing request,
// then the certificate the CA issues from that request. The first failure stops the sequence and
// puts openssl's error output in error_.
bool Lighttpd::make_certificates() {
  const std::string d = dir_.string();
  write_text(dir_ / "san.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
       "/CN=tolvarine test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
       d + "/san.ext"},
  };
  for (const auto& argv : steps) {
    const RunResult r = run_program(argv);
    if (r.exit_code != 0) {
      error_ = "openssl failed: " + r.err;
      return false;
    }
  }
  return true;
}

bool Lighttpd::launch() {
  // A configured port is reused on each attempt, while 0 probes for a new one each time.
  port_ = config_.port != 0 ? config_.port : free_loopback_port();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  const std::string d = dir_.string();
  write_text(dir_ / "users", config_.user + ":" + config_.password + "\n");
  // The empty prefix in auth.require covers every path, so even the token request must carry the
  // credentials.
  std::string conf =
      "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\"" +
      std::string(config_.tls ? ", \"mod_openssl\"" : "") +
      ")\n"
      "server.document-root = \"" + doc_root_.string() + "\"\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = " + std::to_string(port_) + "\n"
      "server.upload-dirs = (\"" + d + "/uploads\")\n"
      "server.errorlog = \"" + d + "/error.log\"\n"
      // Tests change files under the document root behind the server's back; its stat cache
      // would serve a file's old size and body for up to a second.
      "server.stat-cache-engine = \"disable\"\n"
      "server.max-request-size = 262144\n"  // KiB: room for a clip past the read cap
      "auth.backend = \"plain\"\n"
      "auth.backend.plain.userfile = \"" + d + "/users\"\n"
      "auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => \"tolvarine-test\", "
      "\"require\" => \"valid-user\"))\n"
      "webdav.activate = \"enable\"\n"
      "webdav.is-readonly = \"disable\"\n";
  if (config_.tls)
    conf += "ssl.engine = \"enable\"\nssl.pemfile = \"" + d + "/server.pem\"\nssl.privkey = \"" +
            d + "/server.key\"\n";
  write_text(dir_ / "lighttpd.conf", conf);

  const std::string exe = have_program("lighttpd") ? "lighttpd" : "/usr/sbin/lighttpd";
  const std::string conf_path = d + "/lighttpd.conf";
  const std::string log_path = d + "/stdout.log";
  // -D keeps lighttpd in the foreground, so this child is the server itself and running(),
  // signal() and wait() act on it. Both output streams go to stdout.log, which is quoted if it
  // exits early.
  Child server =
      Child::start({.argv = {exe, "-D", "-f", conf_path},
                    .fds = {{1, ChildFd::file(log_path, false)}, {2, ChildFd::same_as(1)}}});
  if (!server) {
    error_ = server.error();
    return false;
  }
  // Something accepting on the port may be another test's server that took the port first:
  // only a server that hands back a token just written into this root is ours.
  const std::string token = random_token();
  const std::string token_name = ".fixture-" + token;
  write_text(doc_root_ / token_name, token);
  // Called on each way out below, so tests do not find the token file in the document root.
  auto drop_token = [&] {
    std::error_code ec;
    fs::remove(doc_root_ / token_name, ec);
  };
  std::string last_answer = "nothing accepted on the port";
  // Tested only between probes: a request begun at 9.9 s may use its full 2 s and end the attempt
  // near 11.9 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before probing: if lighttpd lost the port and exited, whatever answers there is not
    // ours, and waiting longer cannot help.
    if (!server.running()) {
      drop_token();
      error_ = "lighttpd exited: " + slurp(dir_ / "error.log") + slurp(log_path);
      return false;
    }
    if (accepts(port_)) {
      bool matched = false;
      last_answer = get_once(url("/" + token_name), config_.user, config_.password,
                             config_.tls ? ca_file() : std::string(), &matched, token);
      if (matched) {
        drop_token();
        // Handed over only after the match, which also ends the constructor's retry loop.
        server_ = std::move(server);
        error_.clear();
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  drop_token();
  // The child is still running at the deadline and must be gone before another attempt rewrites
  // the files it uses.
  server.signal(SIGKILL);
  server.wait();
  error_ = "the server on 127.0.0.1:" + std::to_string(port_) +
           " never returned this fixture's token (last answer: " + last_answer + ")";
  return false;
}

// SIGKILL also ends a stopped process, so a paused server can be destroyed without resume().
bool Lighttpd::pause() const {
  return server_.signal(SIGSTOP, Child::Reach::Child);
}
bool Lighttpd::resume() const {
  return server_.signal(SIGCONT, Child::Reach::Child);
}

}  // namespace tolvarine_test
