// A real WebDAV server for tests and benchmarks: Debian's lighttpd with mod_webdav and Basic
// auth on a free 127.0.0.1 port, serving a temporary document root that goes with it. The TLS
// variant makes a throw-away CA and a server certificate for 127.0.0.1 that only the test
// trusts (pass ca_file() to the client). Needs no gtest, so benchmarks can use it too.
#pragma once

#include <filesystem>
#include <string>

#include "support/launcher.hpp"

namespace tolvarine_test {

class Lighttpd {
 public:
  struct Config {
    bool tls = false;
    std::string user = "tvr-user";
    std::string password = "correct horse battery";
    int port = 0;  // 0: a free one; a fixed port shows how the start treats a port in use
  };

  explicit Lighttpd(Config config);
  Lighttpd() : Lighttpd(Config{}) {}
  ~Lighttpd();
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  // False (with error()) when lighttpd is missing or would not start, or when what answers on
  // the port is not this server (it must hand back a token written into its own root).
  bool ok() const { return static_cast<bool>(server_); }
  const std::string& error() const { return error_; }

  // "http(s)://127.0.0.1:<port>" + path (path starts with "/").
  std::string url(const std::string& path = "") const;
  const std::filesystem::path& doc_root() const { return doc_root_; }
  const std::string& user() const { return config_.user; }
  const std::string& password() const { return config_.password; }
  // The PEM of the test CA (TLS variant only).
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  int port() const { return port_; }
  // Freezes the server (SIGSTOP): connections are accepted by the kernel and never answered.
  bool pause() const;
  bool resume() const;

 private:
  bool make_certificates();
  bool launch();

  Config config_;
  std::filesystem::path dir_;
  std::filesystem::path doc_root_;
  int port_ = 0;
  Child server_;
  std::string error_;
};

}  // namespace tolvarine_test
