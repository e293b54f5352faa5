// A stand-in for the account service the application talks to: accounts, linking, the device
// directory, contacts and their list, mailboxes, offers, the relay, usage, reports and the
// anonymous ping, all in memory, over HTTP (or HTTPS) on a fresh 127.0.0.1 port, plus a UDP
// rendezvous helper. A second loopback port takes the same controls as the methods below as
// JSON over HTTP, for tests that run the service or the application as a program of its own.
// Every method may be called from any thread; the server answers many connections at once. A
// failure to start throws std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvarine_test {

struct RecordedRequest {
  std::string method;  // "POST"
  std::string target;  // path as sent, e.g. "/api/v1/login"
  // Names lower-cased; values as the HTTP parser gives them, without the white space around
  // them (so "Authorization: Bearer " with an empty token reads "Bearer"). Repeated names are
  // joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;  // raw bytes
  std::string remote_ip;
};

struct StandinOptions {
  std::string prefix = "/api/v1";  // base path of every endpoint
  std::uint64_t transfer_max_bytes = 1ull << 40;
  std::string tls_cert_pem, tls_key_pem;  // both set: serve HTTPS (file paths)
  // Address the service and the helper listen on; only a namespace's own address otherwise.
  std::string host = "127.0.0.1";
  // A new verification code is refused ("rate_limited") this soon after the last one.
  std::chrono::seconds resend_cooldown{60};
  // Relay bytes an account may put per UTC day before /relay_put answers 429.
  std::uint64_t relay_daily_cap = 1ull << 40;
};

// How the rendezvous helper treats registrations.
// NoAnswer: registrations are taken, nothing comes back. WrongAddress: each device is told
// the other's host with port 9. Malformed: the answer has one byte too many.
enum class HelperMode { Normal, NoAnswer, WrongAddress, Malformed };

class AccountStandin {
 public:
  explicit AccountStandin(StandinOptions options = {});  // ready on return
  ~AccountStandin();                                     // stops and joins
  AccountStandin(const AccountStandin&) = delete;
  AccountStandin& operator=(const AccountStandin&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>/api/v1" ("https://" with TLS)
  std::uint16_t port() const;
  std::uint16_t control_port() const;
  std::uint16_t helper_port() const;  // UDP

  // control
  std::optional<std::string> verification_code(const std::string& email) const;
  std::optional<std::string> last_link_code() const;
  // The next `times` calls to `path` (relative to prefix, e.g. "/login") after the first `after`
  // get this answer instead of the real one; the state does not change.
  void force(const std::string& path, int status, std::string body,
             std::string content_type = "application/json", int times = 1, int after = 0);
  // The next `times` calls to `path` run `hook` (on the server's thread, outside its lock) once
  // they are recorded and before they are answered: what a test does while a request is in
  // flight.
  void on_request(const std::string& path, std::function<void()> hook, int times = 1);
  void delay(const std::string& path, std::chrono::milliseconds by, int times = 1);
  void never_answer(const std::string& path, int times = 1);  // held until the stand-in stops
  void drop_messages(int count);   // the next `count` mailbox messages are lost
  void reorder_messages(bool on);  // /poll hands a device's messages newest first
  void flip_chunk_byte(const std::string& transfer_id, std::uint64_t seq, std::size_t offset);
  void set_online(std::optional<bool> forced);  // forces "online" in device lists
  void online_as_null(bool on);                 // device lists send "online": null
  // "candidates" messages are swallowed while on.
  void withhold_candidates(bool on);
  // Status of a relay_get for a chunk not stored yet: 404 (the default) or 200, both with
  // {"error":"chunk_not_found"}.
  void chunk_not_found_status(int status);
  void set_helper_mode(HelperMode mode);
  std::vector<RecordedRequest> recorded() const;
  void clear_recorded();
  // direct state set-up for tests that skip the HTTP steps
  std::string add_verified_account(const std::string& email, const std::string& password);
  void suspend(const std::string& email);  // login answers 403 "suspended" from now on
  // As the link in the verification e-mail does: the account signs in from now on.
  void confirm_email(const std::string& email);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tolvarine_test
