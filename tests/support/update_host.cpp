/*
 * Runs an HTTPS server on a background thread and drives the openssl and minisign tools for the
 * certificates, keys and signatures that tests need. The constructor makes the certificates, binds
 * a port and waits for the listening loop. Requests then look up their path in a map that put,
 * put_truncated and remove change under one mutex. Minisign works through files: a failed key
 * generation or signing throws, while a failed check is simply the answer false.
 */
#include "support/update_host.hpp"

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run.hpp"

namespace tolvarine_test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("update host: cannot write " + p.string());
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void must_run(const std::vector<std::string>& argv, const std::string& input = {}) {
  const RunResult r = run_program(argv, input);
  if (r.exit_code != 0) {
    throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                             " failed: " + r.err + r.out);
  }
}

fs::path fresh_dir(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

struct UpdateHost::State {
  fs::path dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Set once the listening loop has returned, so the constructor's wait also finishes when the
  // loop ends before it was seen running.
  std::atomic<bool> ended{false};
  int port = 0;
  // Guards `files` and `requested`, which the server's threads and the test's threads both use.
  mutable std::mutex mu;
  struct File {
    std::string body;
    std::size_t sent = std::string::npos;  // npos: all of it
  };
  std::map<std::string, File> files;
  std::vector<std::string> requested;
};

UpdateHost::UpdateHost() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.dir = fresh_dir("tvr-update-host");
  const std::string d = s.dir.string();
  write_text(s.dir / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  must_run({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            d + "/ca.key",
            "-out",
            d + "/ca.pem",
            "-days",
            "2",
            "-subj",
            "/CN=tolvarine update test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign"});
  // The host's key comes with a signing request only; the next step turns that into a certificate
  // under the CA.
  must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d + "/host.key", "-out", d + "/host.csr", "-subj", "/CN=127.0.0.1"});
  // The address goes in through san.ext because clients match an IP address against the
  // subjectAltName entries, and base_url() names 127.0.0.1.
  must_run({"openssl", "x509", "-req", "-in", d + "/host.csr", "-CA", d + "/ca.pem", "-CAkey",
            d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out",
            d + "/host.pem"});
  s.server =
      std::make_unique<httplib::SSLServer>((d + "/host.pem").c_str(), (d + "/host.key").c_str());
  if (!s.server->is_valid()) throw std::runtime_error("update host: unusable certificate");
  s.server->Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    State::File file;
    {
      std::lock_guard lock(s.mu);
      // Recorded before the lookup, so paths answered with 404 are listed too.
      s.requested.push_back(req.path);
      auto it = s.files.find(req.path);
      if (it == s.files.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      // Copied under the lock and sent after its release, so a slow client does not hold up put(),
      // and a put() meanwhile does not change an answer already begun.
      file = it->second;
    }
    if (file.sent == std::string::npos) {
      res.set_content(file.body, "application/octet-stream");
      return;
    }
    const std::size_t sent = file.sent;
    // The length before the body moves into the provider: the arguments' order is the
    // compiler's.
    const std::size_t length = file.body.size();
    // With a body of 100 bytes and `sent` 40, the header announces 100, the first call writes
    // bytes 0 to 39, and the second arrives with offset 40 and returns false. `sent` must not
    // exceed the body's size, as the write takes its length from `sent` alone.
    res.set_content_provider(length, "application/octet-stream",
                             [body = std::move(file.body), sent](std::size_t offset, std::size_t,
                                                                 httplib::DataSink& sink) {
                               if (offset >= sent)
                                 return false;  // drops the connection short of the length
                               sink.write(body.data() + offset, sent - offset);
                               return true;
                             });
  });
  // Binding happens here and not on the thread, so the port is known, and a failure can be thrown,
  // before anything listens.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("update host: cannot bind");
  s.thread = std::thread([&s] {
    s.server->listen_after_bind();
    s.ended = true;
  });
  // A stop before the loop has begun is lost, and the destructor would wait for ever.
  while (!s.server->is_running() && !s.ended) std::this_thread::yield();
}

UpdateHost::~UpdateHost() {
  // stop() makes listen_after_bind() return, which lets the join finish. Both come before State is
  // destroyed, since the thread and the request handler hold a reference to it.
  state_->server->stop();
  state_->thread.join();
  std::error_code ec;
  fs::remove_all(state_->dir, ec);
}

std::string UpdateHost::base_url() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}
std::string UpdateHost::ca_file() const {
  return (state_->dir / "ca.pem").string();
}

void UpdateHost::put(const std::string& path, std::string body) {
  std::lock_guard lock(state_->mu);
  // Replaces the whole entry, so a path that was truncated before is served in full again.
  state_->files[path] = State::File{std::move(body)};
}
void UpdateHost::remove(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->files.erase(path);
}
void UpdateHost::put_truncated(const std::string& path, std::string body, std::size_t sent) {
  std::lock_guard lock(state_->mu);
  state_->files[path] = State::File{std::move(body), sent};
}
std::vector<std::string> UpdateHost::requested() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock, which later requests do not change.
  return state_->requested;
}

Minisign::Minisign(const fs::path& dir, const std::string& name)
    : dir_(dir), key_(dir / (name + ".key")), pub_(dir / (name + ".pub")) {
  if (!have_program("minisign"))
    throw std::runtime_error("minisign is not installed (scripts/deps.sh)");
  // -W makes the key without a password, so no prompt can block the test; -f overwrites a pair of
  // the same name.
  must_run({"minisign", "-G", "-W", "-f", "-p", pub_.string(), "-s", key_.string()});
}

std::string Minisign::public_key_base64() const {
  return base64_of(read_text(pub_));
}

std::string Minisign::sign(const fs::path& file, const std::string& trusted_comment,
                           bool legacy) const {
  // No signature path is given, so minisign writes beside the signed file, whose folder must be
  // writable.
  std::vector<std::string> argv = {"minisign", "-S",          "-s", key_.string(),
                                   "-m",       file.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  must_run(argv);
  return read_text(file.string() + ".minisig");
}

bool Minisign::verifies(const fs::path& file, const std::string& signature_text) const {
  // Each call overwrites this one file, so checks that share a folder must not overlap.
  const fs::path sig = dir_ / "verdict.minisig";
  write_text(sig, signature_text);
  const RunResult r = run_program(
      {"minisign", "-V", "-q", "-p", pub_.string(), "-m", file.string(), "-x", sig.string()});
  return r.exit_code == 0;
}

std::string base64_of(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Through unsigned char, because a byte above 127 in a signed char would spread its sign into
  // the neighbouring bits.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (; i + 3 <= text.size(); i += 3) {
    // Three bytes become four groups of six bits: "Man" is 0x4D616E, which splits into 19, 22, 5
    // and 46 and gives "TWFu".
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes left over are filled up with zero bits and padded to four characters: "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t left = text.size() - i; left > 0) {
    const unsigned v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tolvarine_test
