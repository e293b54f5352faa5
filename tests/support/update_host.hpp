// An update host for tests: HTTPS on a fresh 127.0.0.1 port with a certificate from a CA of its
// own (pass ca_file() to the client), serving the files a test puts at their paths, and the
// signer's tools: Debian's minisign making a key pair without a password and signing packages,
// prehashed or in the legacy form, and its own verdict on a signature. Any thread; the server
// answers several connections at once. A failure to start throws std::runtime_error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvarine_test {

class UpdateHost {
 public:
  UpdateHost();  // ready on return
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::string url(const std::string& path) const { return base_url() + path; }
  std::string ca_file() const;

  // Served with 200 from now on; any path not put answers 404.
  void put(const std::string& path, std::string body);
  void remove(const std::string& path);
  // The answer announces the whole body but the connection closes after `sent` bytes.
  void put_truncated(const std::string& path, std::string body, std::size_t sent);
  // The paths asked for, in order.
  std::vector<std::string> requested() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Debian's minisign, for keys and signatures a test makes and checks.
class Minisign {
 public:
  // A key pair without a password in `dir` ("<name>.key", "<name>.pub"); throws when
  // minisign is missing or fails.
  Minisign(const std::filesystem::path& dir, const std::string& name = "signer");

  // The public key block as base64 text of the whole .pub file (152 characters).
  std::string public_key_base64() const;
  const std::filesystem::path& public_key_file() const { return pub_; }

  // Signs `file` into `file` + ".minisig"; `legacy`: the "Ed" form (-l). Its text.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const;

  // minisign -V's verdict on `file` and its signature text under this key.
  bool verifies(const std::filesystem::path& file, const std::string& signature_text) const;

 private:
  std::filesystem::path dir_, key_, pub_;
};

// Base64 (standard, padded) of text, as manifests carry signatures.
std::string base64_of(const std::string& text);

}  // namespace tolvarine_test
