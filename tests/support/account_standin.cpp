/*
 * Runs an in-process account and transfer service that tests can steer, over HTTP or HTTPS, next
 * to a loopback control server and a UDP rendezvous helper. A service request is recorded, checked
 * against the path prefix, passed through the queued hooks, holds, delays and forced replies, and
 * then dispatched to an endpoint that reads and changes in-memory maps. One mutex guards those
 * maps and the test controls, so endpoints run one at a time, and a condition variable lets
 * shutdown wake requests that are being held. Devices exchange offers and signals through
 * mailboxes that a poll empties, while file chunks pass through the relay endpoints. The helper
 * introduces two peers to each other once both have presented tickets issued over HTTP.
 */
#include "support/account_standin.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tolvarine_test {
namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// Largest relay chunk in bytes. A body of exactly 4194304 bytes is accepted, and one byte more
// gets a 413.
constexpr std::size_t kMaxChunk = 4194304;
// A device counts as online while its last poll is less than this old.
constexpr auto kOnlineWindow = std::chrono::seconds(30);
// Shared by e-mail verification codes and device link codes, so changing it moves both limits.
constexpr auto kCodeLifetime = std::chrono::minutes(10);
// The failure that reaches this count is already answered with 429, and from then on even the
// right code is refused until a new one is issued.
constexpr int kCodeTries = 5;
constexpr std::uint64_t kTicketLifetimeSeconds = 300;
constexpr std::size_t kMaxUsageRows = 100;

// Gives the key form for e-mail maps and header names. The cast to unsigned char in the lambda
// matters because std::tolower is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Throws instead of returning weak or partial bytes, so tokens, ids and tickets built from it are
// fully random whenever the call returns.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("account stand-in: no randomness");
  }
  return out;
}

// Maps each random byte to a letter by remainder: with ten digits, byte 37 picks index 7. The
// alphabet must not be empty, since its size is the divisor.
std::string random_text(std::size_t n, std::string_view alphabet) {
  std::string out;
  for (unsigned char c : random_bytes(n)) out.push_back(alphabet[c % alphabet.size()]);
  return out;
}

// Writes two digits per byte, high half first, so the byte 0xA7 becomes "a7" and n bytes give 2n
// characters.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, highest first. "Man" is
// 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu". Empty input gives an empty
// string.
std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits, and "=="
  // completes the group. "M" becomes "TQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over: 16 bits fill three characters and a single "=" completes the group.
    // "Ma" becomes "TWE=".
    const unsigned v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Canonical only: re-encoding must give the same text back.
std::optional<std::string> unbase64(std::string_view in) {
  // Encoded text comes in groups of four. An empty string passes this and decodes to an empty
  // result rather than a refusal, so callers that need a certain length check it themselves.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned v = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may only stand at the end, so a letter after "=" refuses the whole text.
    if (pad > 0) return std::nullopt;
    const auto p = kB64.find(c);
    if (p == std::string_view::npos) return std::nullopt;
    // Old bits are shifted up and eventually off the top of v. That does no harm, because only the
    // lowest bits, as counted by the bits variable, are read back.
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    // Emits a byte as soon as eight bits are waiting. For "TQ==", T (19) and Q (16) give v = 1232
    // with 12 bits, and 1232 >> 4 is 77, the letter "M", with 4 bits left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  // The re-encoding catches leftover bits that are not zero: "TR==" also decodes to "M" but
  // encodes back as "TQ==", so it is refused. Each key therefore has one accepted spelling.
  if (pad > 2 || base64(out) != in) return std::nullopt;
  return out;
}

// Hashes the key bytes with SHA-256 and shows the first 8 bytes as 16 hex digits in four groups of
// four, 19 characters with the spaces. It expects the decoded key, not its base64 text.
std::string fingerprint(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  const std::string h = hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
  return h.substr(0, 4) + " " + h.substr(4, 4) + " " + h.substr(8, 4) + " " + h.substr(12, 4);
}

// Wall-clock seconds, used for timestamps and expiries that leave the process. Code lifetimes and
// online windows use the steady clock instead, so a change of the system time does not disturb
// them.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// year * 10000 + month * 100 + day, as the clients number their usage rows.
std::int64_t utc_day(std::uint64_t unix_seconds) {
  // For 1700000000 the fields are tm_year 123, tm_mon 10 and tm_mday 14. Adding 1900 to the year
  // and 1 to the zero-based month gives 20231114. These numbers sort like dates, but their
  // differences are not day counts.
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The reentrant form fills a local struct, whereas gmtime would share one static buffer between
  // the server's threads.
  gmtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000LL + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// Writes compact JSON and replaces invalid UTF-8 with the replacement character. With the default
// handler, nlohmann would throw when a client's text holds broken bytes.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What an endpoint returns before it is copied into the httplib response. Keeping it separate lets
// endpoints and forced replies share one path through answer().
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

Reply json_reply(int status, const Json& j) {
  return {status, dump(j), "application/json"};
}
Reply ok_reply() {
  return json_reply(200, Json{{"ok", true}});
}
Reply error_reply(int status, const std::string& code) {
  return json_reply(status, Json{{"error", code}});
}
// Like error_reply, with a sentence meant for the user next to the machine-readable code.
Reply rejection(int status, const std::string& code, const std::string& message) {
  return json_reply(status, Json{{"error", code}, {"message", message}});
}

// Returns a pointer into the given object, or null when the key is absent. The pointer holds only
// as long as that object lives unchanged. A JSON null that is present gives a non-null pointer.
const Json* member(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// An absent key and a value of the wrong type both come back as nullopt, so endpoints treat them
// alike. The number and boolean readers below follow the same rule.
std::optional<std::string> text_of(const Json& o, const char* key) {
  const Json* m = member(o, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
std::optional<std::uint64_t> u64_of(const Json& o, const char* key) {
  const Json* m = member(o, key);
  // nlohmann stores a parsed non-negative integer as unsigned, so 5 passes while -5 and 5.0 are
  // refused.
  if (m == nullptr || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}
std::optional<std::int64_t> i64_of(const Json& o, const char* key) {
  const Json* m = member(o, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  // is_number_integer is true for unsigned values as well. One above INT64_MAX would turn negative
  // in the conversion below, so it is refused first.
  if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return m->get<std::int64_t>();
}
std::optional<bool> bool_of(const Json& o, const char* key) {
  const Json* m = member(o, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// The size the recipient sees before accepting: coarse on purpose.
std::string size_bucket(std::uint64_t size) {
  // Limits are binary and the upper end is exclusive: 1048575 bytes is "<1MB", 1048576 is
  // "1-10MB", and exactly 1024 MiB is already ">1GB".
  constexpr std::uint64_t kMiB = 1ull << 20;
  if (size < kMiB) return "<1MB";
  if (size < 10 * kMiB) return "1-10MB";
  if (size < 100 * kMiB) return "10-100MB";
  if (size < 1024 * kMiB) return "100MB-1GB";
  return ">1GB";
}

// One registered user. Contacts and requests refer to other accounts by id, not by pointer.
struct Account {
  std::int64_t id = 0;
  std::string email;  // as registered
  std::string password;
  bool verified = false;
  bool suspended = false;
  std::set<std::int64_t> contacts;
  // Ids of accounts waiting for this one's answer. A request is stored on the receiving side only,
  // so the sender's outgoing list has to be found by scanning the other accounts.
  std::set<std::int64_t> requests_from;
  std::uint64_t relay_bytes = 0;
  // Relay bytes uploaded per day, keyed by whole days since 1970. This is a different numbering
  // from utc_day, which the usage rows are compared with.
  std::map<std::uint64_t, std::uint64_t> relay_by_day;
};

// The current verification code of one address. Issuing another replaces the whole record, so the
// failure count starts again at zero.
struct Code {
  std::string code;
  Steady::time_point sent;
  int failures = 0;
};

struct LinkCode {
  std::int64_t account = 0;
  Steady::time_point issued;
};

// A linked device. Unlinking only sets revoked and the record stays in the map, so ids held by
// transfers and tokens keep resolving.
struct Device {
  std::string id;
  std::int64_t account = 0;
  std::string name, platform, pubkey, token;
  bool revoked = false;
  std::uint64_t created_at = 0;
  // Wall-clock time of the last authenticated request, as reported to clients. last_poll below is
  // steady time and moves only on a poll, because it decides whether the device is online.
  std::optional<std::uint64_t> last_seen_at;
  std::optional<Steady::time_point> last_poll;
  std::deque<Json> mailbox;
  // (day, category, transport, direction) -> the last row reported for it
  std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, Json> usage;
};

// One offered file. The id is chosen by the sender, and the record stays for the life of the
// service, so an id cannot be used twice.
struct Transfer {
  std::string id;
  std::string sender_device;
  std::int64_t sender_account = 0;
  std::int64_t recipient_account = 0;
  std::vector<std::string> recipient_devices;
  std::uint64_t size = 0;
  // Set by acceptance and refusal alike. Answered with no accepter therefore means the offer was
  // declined.
  bool answered = false;
  std::optional<std::string> accepter;
  bool cancelled = false;
  bool complete = false;
  // Keyed by sequence number and kept sorted, which lets a relay download find the highest chunk
  // stored so far.
  std::map<std::uint64_t, std::string> chunks;
};

// What a 40-byte random ticket entitles its holder to: one role in one transfer until the expiry.
// The helper compares both transfer and role with the datagram.
struct Ticket {
  std::string transfer_id;
  int role = 0;  // 0 initiator, 1 responder
  std::uint64_t expiry = 0;
};

// One scripted reply. times counts the calls it answers, after the first `after` calls have gone
// through untouched.
struct Forced {
  int status;
  std::string body;
  std::string content_type;
  int times;
  int after = 0;  // calls that pass untouched first
};

struct Delayed {
  std::chrono::milliseconds by;
  int times;
  int after = 0;
};

struct Hook {
  std::function<void()> run;
  int times;
  int after = 0;
};

// Looks at the front rule for a path and hands out a copy if it applies to this call. With after =
// 2 and times = 1, two calls pass, the third gets the rule, and then the rule is gone. Rules
// queued behind it wait until it is used up, even while it is still counting down. A rule with
// times of zero or less still applies once. Call it with the mutex held.
template <typename Rule>
bool take(std::map<std::string, std::deque<Rule>>& rules, const std::string& path, Rule& out) {
  auto it = rules.find(path);
  if (it == rules.end() || it->second.empty()) return false;
  if (it->second.front().after > 0) {
    --it->second.front().after;
    return false;
  }
  out = it->second.front();
  if (--it->second.front().times <= 0) it->second.pop_front();
  return true;
}

// Builds either kind of server with the same settings. The caller owns the result and still has to
// bind it and add handlers.
std::unique_ptr<httplib::Server> make_server(const StandinOptions& o, bool tls) {
  std::unique_ptr<httplib::Server> s;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(o.tls_cert_pem.c_str(), o.tls_key_pem.c_str());
    // httplib does not throw for an unusable pair; it only marks the server invalid. Checking here
    // turns that into an error at construction.
    if (!ssl->is_valid()) throw std::runtime_error("account stand-in: unusable TLS cert or key");
    s = std::move(ssl);
  } else {
    s = std::make_unique<httplib::Server>();
  }
  // Two devices poll while agents hold connections open and some requests are held on
  // purpose: the pool must outlast them.
  s->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A worker waits out an idle keep-alive connection before it notices a stop; short keeps
  // teardown quick, and clients reconnect transparently.
  s->set_keep_alive_max_count(1000);
  s->set_keep_alive_timeout(2);
  // 64 MiB, far above the chunk limit, so a somewhat oversized relay chunk still reaches
  // do_relay_put and gets that endpoint's own 413 with a JSON body.
  s->set_payload_max_length(64u << 20);
  // Without it, a reply written in two parts waits for the client's delayed ACK: 40 ms a
  // request. Set here, not by the library's macro: the system's library is built already.
  s->set_tcp_nodelay(true);
  return s;
}

}  // namespace

// All shared state, with the endpoints as its methods. Service threads, control calls, the helper
// thread and the test's own calls meet here, and mu is what keeps them apart. std::map keeps its
// elements in place, so an endpoint may hold a Device or Account pointer while other entries are
// inserted.
struct AccountStandin::State {
  explicit State(StandinOptions o) : options(std::move(o)) {}

  StandinOptions options;
  AccountStandin* owner = nullptr;
  bool tls = false;

  mutable std::mutex mu;
  // Signalled at shutdown. Held and delayed requests wait on it, which releases mu, so other
  // requests go on meanwhile.
  std::condition_variable cv;
  bool stopping = false;

  // service state
  std::int64_t next_account = 1001;
  std::map<std::string, Account> accounts;  // by lower-cased e-mail
  // Entries stay after a successful verification, so the last code issued for an address can still
  // be looked up.
  std::map<std::string, Code> codes;        // by lower-cased e-mail
  std::map<std::string, std::int64_t> account_tokens;
  std::map<std::string, LinkCode> link_codes;
  std::optional<std::string> last_link;
  std::map<std::string, Device> devices;                          // by id
  // Tokens of unlinked devices stay here, which is how device_auth can answer "revoked" instead of
  // "unauthorized".
  std::map<std::string, std::string> device_tokens;               // token -> id
  std::map<std::string, Transfer> transfers;                      // by id
  std::map<std::string, Ticket> tickets;                          // 40 raw bytes -> ticket
  // Last address seen for each role of a transfer. A peer that registers again from another
  // address or port overwrites its own entry.
  std::map<std::string, std::map<int, sockaddr_in>> helper_regs;  // transfer -> role -> addr
  std::map<std::string, Json> reports;

  // controls
  std::map<std::string, std::deque<Forced>> forced;
  std::map<std::string, std::deque<Delayed>> delayed;
  std::map<std::string, std::deque<Hook>> hooks;
  // Calls per path that are still to be held until shutdown.
  std::map<std::string, int> held;
  int drop_count = 0;
  bool reorder = false;
  std::optional<bool> forced_online;
  // Makes every online field a JSON null, and so wins over forced_online in the replies.
  bool online_null = false;
  bool withhold = false;
  int not_found_status = 404;
  HelperMode helper_mode = HelperMode::Normal;
  std::vector<RecordedRequest> recorded;

  std::unique_ptr<httplib::Server> service, control;
  std::uint16_t service_port = 0, control_port = 0, helper_port = 0;
  // Stays -1 when the UDP socket could not be opened. Ticket requests then answer "unavailable"
  // and no helper thread is started.
  int helper_fd = -1;
  std::atomic<bool> helper_stop{false};
  std::thread service_thread, control_thread, helper_thread;
  std::atomic<int> loops_ended{0};  // accept loops that have returned

  // --- lookups (under mu) -----------------------------------------------------------------

  Account* account_by_email(const std::string& email) {
    const auto it = accounts.find(lower(email));
    return it == accounts.end() ? nullptr : &it->second;
  }
  // Scans all accounts, since the map is keyed by e-mail and not by id. Returns null for an id
  // nobody has.
  Account* account_by_id(std::int64_t id) {
    for (auto& [_, a] : accounts) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }
  // Every device belongs to an account that is never removed.
  Account& account_of(const Device& d) {
    Account* a = account_by_id(d.account);
    if (a == nullptr) throw std::logic_error("account stand-in: a device without its account");
    return *a;
  }

  // A forced value decides for every device. Otherwise a device that has not polled yet is
  // offline, however recently it made other requests.
  bool online(const Device& d) const {
    if (forced_online) return *forced_online;
    return d.last_poll && Steady::now() - *d.last_poll < kOnlineWindow;
  }
  Json online_json(const Device& d) const { return online_null ? Json(nullptr) : Json(online(d)); }

  void enqueue(Device& d, const std::string& type, std::int64_t from_account, Json body) {
    // Checked before the drop counter, so a withheld candidates message does not use up one of the
    // messages a test asked to drop.
    if (type == "candidates" && withhold) return;
    if (drop_count > 0) {
      --drop_count;
      return;
    }
    // The account id goes out as text here, while the contact list gives it as a number. Clients
    // see both forms.
    d.mailbox.push_back(Json{{"type", type},
                             {"from_account", std::to_string(from_account)},
                             {"body", std::move(body)},
                             {"created_at", unix_now()}});
  }

  // Replaces any earlier code of the address, which makes the old one useless and lifts a lockout
  // after too many tries.
  std::string new_code(const std::string& email) {
    Code c{random_text(6, "0123456789"), Steady::now(), 0};
    codes[lower(email)] = c;
    return c.code;
  }

  // Overwrites an account already stored under this address, so both callers check for one first.
  // Returns the new id as text.
  std::string add_account(const std::string& email, const std::string& password, bool verified) {
    Account a;
    a.id = next_account++;
    a.email = email;
    a.password = password;
    a.verified = verified;
    const std::string id = std::to_string(a.id);
    accounts[lower(email)] = std::move(a);
    return id;
  }

  // The device a bearer token belongs to, or the refusal.
  std::optional<Reply> device_auth(const httplib::Request& req, Device*& out) {
    const std::string h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0) return error_reply(401, "unauthorized");
    const auto it = device_tokens.find(h.substr(7));
    if (it == device_tokens.end()) return error_reply(401, "unauthorized");
    Device& d = devices.at(it->second);
    if (d.revoked) return error_reply(401, "revoked");
    if (account_of(d).suspended) return error_reply(403, "forbidden");
    // Only requests that pass every check count as a sighting.
    d.last_seen_at = unix_now();
    out = &d;
    return std::nullopt;
  }

  // Gives null JSON for anything but an object, including text that does not parse, since
  // exceptions are turned off. Callers need a single is_object test.
  Json body_object(const httplib::Request& req) {
    Json j = Json::parse(req.body, nullptr, false);
    return j.is_object() ? j : Json();
  }

  // --- endpoints (under mu) ---------------------------------------------------------------

  Reply do_register(const Json& b) {
    const auto email = text_of(b, "email");
    const auto password = text_of(b, "password");
    if (!email || !password) return error_reply(400, "invalid");
    // A light check: an "@" somewhere and no spaces or control characters. Comparing as unsigned
    // char lets UTF-8 bytes above 127 through; as signed values they would count as below a space.
    if (email->find('@') == std::string::npos ||
        std::any_of(email->begin(), email->end(), [](unsigned char c) { return c <= ' '; })) {
      return rejection(400, "invalid_email", "That e-mail address does not look right.");
    }
    if (password->size() < 8) {
      return rejection(400, "weak_password", "Choose a password of at least 8 characters.");
    }
    if (account_by_email(*email) != nullptr) {
      return rejection(409, "email_taken", "An account with this e-mail address already exists.");
    }
    add_account(*email, *password, false);
    // The account exists but cannot log in until this code is confirmed. No mail is sent; a test
    // reads the code through verification_code().
    new_code(*email);
    return ok_reply();
  }

  Reply do_login(const Json& b) {
    const auto email = text_of(b, "email");
    const auto password = text_of(b, "password");
    // An unknown address and a wrong password get the same 401. Suspension and missing
    // verification are reported only after the password has matched.
    Account* a = email ? account_by_email(*email) : nullptr;
    if (a == nullptr || !password || *password != a->password) {
      return error_reply(401, "unauthorized");
    }
    if (a->suspended) return error_reply(403, "suspended");
    if (!a->verified) return error_reply(403, "unverified");
    // Each login adds a token and leaves earlier ones valid. These tokens belong to an account and
    // open only /link_start; the other endpoints with authorization want a device token.
    const std::string token = "acct_" + hex(random_bytes(24));
    account_tokens[token] = a->id;
    return json_reply(200, Json{{"token", token}});
  }

  Reply do_verify_code(const Json& b) {
    const auto email = text_of(b, "email");
    const auto code = text_of(b, "code");
    if (!email || !code) return error_reply(400, "invalid_code");
    Account* a = account_by_email(*email);
    const auto it = codes.find(lower(*email));
    if (a == nullptr || it == codes.end()) return error_reply(400, "invalid_code");
    Code& c = it->second;
    if (c.failures >= kCodeTries) return error_reply(429, "too_many_tries");
    // A correct code that is too old counts as a failure too. With four failures behind it, a
    // wrong code makes five and gets "too_many_tries" at once instead of one more "invalid_code".
    if (*code != c.code || Steady::now() - c.sent > kCodeLifetime) {
      ++c.failures;
      return error_reply(c.failures >= kCodeTries ? 429 : 400,
                         c.failures >= kCodeTries ? "too_many_tries" : "invalid_code");
    }
    a->verified = true;
    return ok_reply();
  }

  Reply do_verify_resend(const Json& b) {
    const auto email = text_of(b, "email");
    if (!email) return error_reply(400, "invalid");
    Account* a = account_by_email(*email);
    // Unknown and confirmed addresses get the same answer as a sent code: the reply must not
    // tell who has an account.
    if (a == nullptr || a->verified) return ok_reply();
    const auto it = codes.find(lower(*email));
    // The cooldown runs from the time the last code was issued, including the one made at
    // registration.
    if (it != codes.end() && Steady::now() - it->second.sent < options.resend_cooldown) {
      return error_reply(429, "rate_limited");
    }
    new_code(*email);
    return ok_reply();
  }

  // Authorized by the account token from /login, because no device exists yet. The code it returns
  // is what /link_claim later exchanges for a device token.
  Reply do_link_start(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    const auto it =
        h.rfind("Bearer ", 0) == 0 ? account_tokens.find(h.substr(7)) : account_tokens.end();
    if (it == account_tokens.end()) return error_reply(401, "unauthorized");
    Account* a = account_by_id(it->second);
    if (a == nullptr) return error_reply(401, "unauthorized");
    if (a->suspended) return error_reply(403, "forbidden");
    // The letters leave out I, O, 0 and 1, which are easily confused when typed. That makes 32
    // characters, and as 256 is a multiple of 32 each is equally likely.
    const std::string code = random_text(8, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    link_codes[code] = {a->id, Steady::now()};
    last_link = code;
    return json_reply(200, Json{{"code", code}});
  }

  Reply do_link_claim(const Json& b) {
    const auto code = text_of(b, "code");
    const auto name = text_of(b, "name");
    const auto platform = text_of(b, "platform");
    const auto pubkey = text_of(b, "pubkey");
    if (!code || !name || !platform || !pubkey) return error_reply(400, "invalid");
    const auto it = link_codes.find(*code);
    if (it == link_codes.end() || Steady::now() - it->second.issued > kCodeLifetime) {
      return error_reply(400, "invalid_link_code");
    }
    // Checked before the code is consumed, so a claim refused for its key can be repeated with the
    // same link code.
    const auto key = unbase64(*pubkey);
    if (!key || key->size() != 32) return error_reply(400, "bad_pubkey");
    Device d;
    d.id = "dev_" + hex(random_bytes(8));
    // Has to be read before the erase below, which invalidates the iterator.
    d.account = it->second.account;
    d.name = *name;
    d.platform = *platform;
    d.pubkey = *pubkey;
    d.token = "devtok_" + hex(random_bytes(24));
    d.created_at = unix_now();
    link_codes.erase(it);  // one claim per code
    device_tokens[d.token] = d.id;
    // Built before the device is moved into the map, since the move leaves d's strings
    // unspecified.
    Json reply{{"device_id", d.id}, {"device_token", d.token}, {"email", account_of(d).email}};
    devices[d.id] = std::move(d);
    return json_reply(200, reply);
  }

  // The record stays and shows up in /devices as revoked. Its token stops working from the next
  // request on, and undelivered messages are thrown away.
  Reply do_device_unlink(Device& d) {
    d.revoked = true;
    d.mailbox.clear();
    return ok_reply();
  }

  // Lists every device of the caller's account, with unlinked ones and the caller itself included.
  Reply do_devices(const Device& me) {
    Json list = Json::array();
    for (const auto& [_, d] : devices) {
      if (d.account != me.account) continue;
      list.push_back(Json{{"id", d.id},
                          {"name", d.name},
                          {"platform", d.platform},
                          {"pubkey", d.pubkey},
                          {"last_seen_at", d.last_seen_at ? Json(*d.last_seen_at) : Json(nullptr)},
                          {"created_at", d.created_at},
                          {"revoked", d.revoked},
                          {"online", online_json(d)}});
    }
    return json_reply(200, Json{{"devices", list}});
  }

  // Pointers into the devices map, ordered by device id. They remain valid because devices are not
  // erased from it.
  std::vector<Device*> active_devices(std::int64_t account) {
    std::vector<Device*> out;
    for (auto& [_, d] : devices) {
      if (d.account == account && !d.revoked) out.push_back(&d);
    }
    return out;
  }

  Reply do_lookup(const Json& b) {
    const auto email = text_of(b, "email");
    if (!email) return error_reply(400, "invalid");
    // Contacts are not required: who may send is the receiving side's setting.
    Account* a = account_by_email(*email);
    // The outcomes below are normal answers with status 200 and a status field, not HTTP errors,
    // and the client tells them apart by that text.
    if (a == nullptr) return json_reply(200, Json{{"status", "unknown_account"}});
    if (a->suspended) return json_reply(200, Json{{"status", "unavailable"}});
    const auto list = active_devices(a->id);
    if (list.empty()) return json_reply(200, Json{{"status", "no_device"}});
    Json out = Json::array();
    for (const Device* d : list) {
      out.push_back(Json{{"device_id", d->id},
                         {"pubkey", d->pubkey},
                         {"fingerprint", fingerprint(unbase64(d->pubkey).value_or(""))},
                         {"online", online_json(*d)},
                         {"last_seen_at", d->last_seen_at ? Json(*d->last_seen_at) : Json(nullptr)},
                         {"created_at", d->created_at}});
    }
    return json_reply(200, Json{{"devices", out}});
  }

  Reply do_contact_request(const Device& me, const Json& b) {
    const auto email = text_of(b, "email");
    if (!email) return error_reply(400, "invalid");
    Account* them = account_by_email(*email);
    if (them == nullptr) return error_reply(404, "not_found");
    Account& self = account_of(me);
    if (them->id == self.id) return error_reply(400, "self");
    // Sending the same request again changes nothing, as the ids form a set, and a request to an
    // existing contact is accepted without being stored.
    if (!them->contacts.count(self.id)) them->requests_from.insert(self.id);
    return ok_reply();
  }

  Reply do_contact_respond(const Device& me, const Json& b) {
    const auto id = i64_of(b, "account_id");
    const auto accept = bool_of(b, "accept");
    if (!id || !accept) return error_reply(400, "invalid");
    Account& self = account_of(me);
    Account* them = account_by_id(*id);
    // The erase doubles as the test that a request was really pending. Both answers use it up, so
    // responding a second time gives 404.
    if (them == nullptr || !self.requests_from.erase(*id)) return error_reply(404, "not_found");
    if (*accept) {
      // The relation is stored on both sides, so either account finds the other in its own list.
      self.contacts.insert(them->id);
      them->contacts.insert(self.id);
    }
    return ok_reply();
  }

  // A contact of `me` as the list names one: online when any of its devices is.
  Json contact_entry(const Account& a) const {
    Json online = false;
    for (const auto& [_, d] : devices) {
      // The member function needs this-> because the local variable of the same name hides it.
      if (d.account == a.id && !d.revoked && this->online(d)) online = true;
    }
    if (online_null) online = nullptr;
    return Json{{"account_id", a.id}, {"email", a.email}, {"online", online}};
  }

  Reply do_contact_list(const Device& me) {
    Account& self = account_of(me);
    Json accepted = Json::array(), pending = Json::array(), pending_out = Json::array();
    for (const std::int64_t id : self.contacts) {
      if (const Account* a = account_by_id(id)) accepted.push_back(contact_entry(*a));
    }
    for (const std::int64_t id : self.requests_from) {
      if (const Account* a = account_by_id(id)) pending.push_back(contact_entry(*a));
    }
    // Requests live with their receiver, so the caller's outgoing ones are collected from every
    // account that lists the caller.
    for (const auto& [_, a] : accounts) {
      if (a.requests_from.count(self.id)) pending_out.push_back(contact_entry(a));
    }
    return json_reply(
        200, Json{{"contacts", accepted}, {"pending", pending}, {"pending_out", pending_out}});
  }

  // Anonymous: whatever the installation says of itself is kept in the recorded requests.
  Reply do_ping(const httplib::Request& req) {
    if (!body_object(req).is_object()) return error_reply(400, "invalid");
    return ok_reply();
  }

  // Answers at once with whatever is waiting, even an empty list, and marks the device as online.
  // It does not wait for new messages.
  Reply do_poll(Device& me, const httplib::Request& req) {
    me.last_poll = Steady::now();
    Json messages = Json::array();
    if (reorder) {
      // Newest first, to show a client messages out of order. The reversal covers only the batch
      // of one poll.
      for (auto it = me.mailbox.rbegin(); it != me.mailbox.rend(); ++it) messages.push_back(*it);
    } else {
      for (const auto& m : me.mailbox) messages.push_back(m);
    }
    // Handing messages over removes them, so each is delivered in one poll at most.
    me.mailbox.clear();
    return json_reply(200, Json{{"messages", messages}, {"your_ip", req.remote_addr}});
  }

  // Validates the whole request before it changes anything, then queues an offer for each target
  // device and stores the transfer. A refusal thus leaves no trace, and the same transfer id can
  // be tried again.
  Reply do_offer_send(Device& me, const Json& b) {
    const auto to = text_of(b, "to_email");
    const auto single = text_of(b, "sealed_manifest");
    const Json* many = member(b, "sealed_manifests");
    const auto size = u64_of(b, "size");
    const auto id = text_of(b, "transfer_id");
    // sealed_manifest and the sealed_manifests array are both required, even though only one of
    // them ends up being used.
    if (!to || !single || many == nullptr || !many->is_array() || !size || !id || id->empty()) {
      return error_reply(400, "invalid");
    }
    std::vector<std::pair<std::string, std::string>> blobs;
    for (const auto& e : *many) {
      const auto dev = e.is_object() ? text_of(e, "device_id") : std::nullopt;
      const auto blob = e.is_object() ? text_of(e, "sealed_manifest") : std::nullopt;
      if (!dev || !blob) return error_reply(400, "invalid");
      blobs.emplace_back(*dev, *blob);
    }
    if (transfers.count(*id)) return error_reply(409, "duplicate_transfer");
    if (*size > options.transfer_max_bytes) {
      return json_reply(413, Json{{"error", "too_large"}, {"cap", options.transfer_max_bytes}});
    }
    Account* them = account_by_email(*to);
    // An unknown and a suspended recipient give the same answer, so the sender cannot tell which
    // it was.
    if (them == nullptr || them->suspended) return json_reply(200, Json{{"status", "unavailable"}});
    // With no per-device list, every device of the recipient gets the single blob; listed
    // devices that are gone or belong elsewhere are skipped, not refused, since the
    // sender's directory may be a moment old.
    std::vector<std::pair<Device*, std::string>> targets;
    if (blobs.empty()) {
      for (Device* d : active_devices(them->id)) targets.emplace_back(d, *single);
    } else {
      for (const auto& [dev, blob] : blobs) {
        const auto it = devices.find(dev);
        if (it != devices.end() && it->second.account == them->id && !it->second.revoked) {
          targets.emplace_back(&it->second, blob);
        }
      }
    }
    // Reached when the recipient has no active device or when none of the listed ones qualified.
    if (targets.empty()) return error_reply(422, "no_device");
    Account& self = account_of(me);
    Transfer t;
    t.id = *id;
    t.sender_device = me.id;
    t.sender_account = self.id;
    t.recipient_account = them->id;
    t.size = *size;
    // The transfer remembers exactly the devices that were offered the file. party() later admits
    // only these and the sender.
    for (auto& [d, blob] : targets) {
      t.recipient_devices.push_back(d->id);
      enqueue(*d, "offer", self.id,
              Json{{"transfer_id", *id},
                   {"from_account", std::to_string(self.id)},
                   {"from_email", self.email},
                   {"sealed_manifest", blob},
                   {"size_bucket", size_bucket(*size)}});
    }
    transfers[*id] = std::move(t);
    return ok_reply();
  }

  // The transfer named in the body, if `me` takes part in it (a stranger is told 404, as if
  // the id were unknown).
  std::optional<Reply> party(const Device& me, const Json& b, Transfer*& out) {
    const auto id = text_of(b, "transfer_id");
    if (!id) return error_reply(400, "invalid");
    const auto it = transfers.find(*id);
    if (it == transfers.end()) return error_reply(404, "not_found");
    Transfer& t = it->second;
    const bool recipient = std::find(t.recipient_devices.begin(), t.recipient_devices.end(),
                                     me.id) != t.recipient_devices.end();
    if (t.sender_device != me.id && !recipient) return error_reply(404, "not_found");
    out = &t;
    return std::nullopt;
  }

  bool is_sender(const Transfer& t, const Device& d) const { return t.sender_device == d.id; }

  // Where a signal from `me` goes: the sender's peer is the accepting device (every offered
  // device before an answer), the recipient's peer is the sender.
  std::vector<Device*> peers(const Transfer& t, const Device& me) {
    std::vector<Device*> out;
    auto add = [&](const std::string& id) {
      const auto it = devices.find(id);
      // Unlinked devices are skipped, so the result can be empty. The signal then goes nowhere and
      // the caller still gets an ok.
      if (it != devices.end() && !it->second.revoked) out.push_back(&it->second);
    };
    if (!is_sender(t, me)) {
      add(t.sender_device);
    } else if (t.accepter) {
      add(*t.accepter);
    } else {
      for (const auto& id : t.recipient_devices) add(id);
    }
    return out;
  }

  // The first answer settles the offer for the whole account, whether it accepts or declines. With
  // devices A, B and C offered and B answering, the sender gets offer_response, while A and C get
  // offer_revoked so that they can withdraw their prompt.
  Reply do_offer_respond(Device& me, const Json& b) {
    Transfer* t = nullptr;
    if (auto r = party(me, b, t)) return *r;
    const auto accept = bool_of(b, "accept");
    if (!accept) return error_reply(400, "invalid");
    if (is_sender(*t, me)) return error_reply(403, "forbidden");
    if (t->cancelled) return error_reply(409, "transfer_cancelled");
    if (t->answered) return error_reply(409, "already_answered");
    t->answered = true;
    // Left empty on a refusal. From here on peers() sends the sender's signals to this device
    // alone.
    if (*accept) t->accepter = me.id;
    const std::int64_t from = me.account;
    for (Device* d : peers(*t, me)) {
      enqueue(*d, "offer_response", from, Json{{"transfer_id", t->id}, {"accept", *accept}});
    }
    for (const auto& id : t->recipient_devices) {
      if (id == me.id) continue;
      // at() does not throw here, since the ids came from the devices map and entries stay in it
      // after unlinking.
      enqueue(devices.at(id), "offer_revoked", from, Json{{"transfer_id", t->id}});
    }
    return ok_reply();
  }

  // Either side may cancel, and only the first cancel notifies the peers; a repeat just gets an
  // ok. A sender cancelling before any answer reaches every offered device, while a recipient's
  // cancel reaches the sender.
  Reply do_transfer_cancel(Device& me, const Json& b) {
    Transfer* t = nullptr;
    if (auto r = party(me, b, t)) return *r;
    if (!t->cancelled) {
      t->cancelled = true;
      for (Device* d : peers(*t, me)) {
        enqueue(*d, "transfer_cancelled", me.account, Json{{"transfer_id", t->id}});
      }
    }
    return ok_reply();
  }

  // Passes the candidates array on unchanged to the other side. Nothing is stored in the transfer,
  // so a device learns of them only through its mailbox.
  Reply do_signal_candidates(Device& me, const Json& b) {
    Transfer* t = nullptr;
    if (auto r = party(me, b, t)) return *r;
    const Json* candidates = member(b, "candidates");
    if (candidates == nullptr || !candidates->is_array()) return error_reply(400, "invalid");
    for (Device* d : peers(*t, me)) {
      enqueue(*d, "candidates", me.account,
              Json{{"transfer_id", t->id}, {"candidates", *candidates}});
    }
    return ok_reply();
  }

  Reply do_helper_ticket(Device& me, const Json& b) {
    Transfer* t = nullptr;
    if (auto r = party(me, b, t)) return *r;
    if (helper_fd < 0 || t->cancelled) return json_reply(200, Json{{"status", "unavailable"}});
    // Before an answer any offered device may get a responder ticket. Once a device has accepted,
    // the others are refused.
    if (!is_sender(*t, me) && t->accepter && *t->accepter != me.id) {
      return error_reply(403, "forbidden");
    }
    const int role = is_sender(*t, me) ? 0 : 1;
    // The raw bytes are the lookup key, and the client gets them as 56 base64 characters. In its
    // datagram it sends them back in two pieces of 8 and 32 bytes, which helper_loop joins again.
    const std::string raw = random_bytes(40);
    const std::uint64_t expiry = unix_now() + kTicketLifetimeSeconds;
    tickets[raw] = {t->id, role, expiry};
    return json_reply(200, Json{{"helper_host", options.host},
                                {"helper_port", helper_port},
                                {"role", role == 0 ? "initiator" : "responder"},
                                {"expiry", expiry},
                                {"ticket", base64(raw)}});
  }

  // Counts transfers from the moment they are offered, with their announced size, and not bytes
  // that really arrived. A transfer between two devices of one account adds to both the sent and
  // the received figures.
  Json usage_totals(const Account& a) const {
    std::uint64_t sent_count = 0, sent_bytes = 0, recv_count = 0, recv_bytes = 0, ok = 0, fail = 0;
    for (const auto& [_, t] : transfers) {
      const bool sent = t.sender_account == a.id, recv = t.recipient_account == a.id;
      if (!sent && !recv) continue;
      if (sent) ++sent_count, sent_bytes += t.size;
      if (recv) ++recv_count, recv_bytes += t.size;
      if (t.complete) ++ok;
      if (t.cancelled) ++fail;
    }
    return Json{
        {"sent_count", sent_count},    {"sent_bytes", sent_bytes}, {"recv_count", recv_count},
        {"recv_bytes", recv_bytes},    {"ok_count", ok},           {"fail_count", fail},
        {"relay_bytes", a.relay_bytes}};
  }

  Reply do_usage(const Device& me) {
    const Account& a = account_of(me);
    // Days since 1970 (UTC); "used_today" and "cap" count relay bytes.
    const std::uint64_t day = unix_now() / 86400;
    const auto used = a.relay_by_day.find(day);
    return json_reply(
        200, Json{{"day", day},
                  {"window_days", 30},
                  {"relay", Json{{"used_today", used == a.relay_by_day.end() ? 0 : used->second},
                                 {"cap", options.relay_daily_cap},
                                 {"transfer_max_bytes", options.transfer_max_bytes}}},
                  {"totals", usage_totals(a)}});
  }

  Reply do_usage_detail(const Device& me, const Json& b) {
    const auto window = u64_of(b, "window_days");
    if (!window || *window > 0xFFFFFFFFu) return error_reply(400, "invalid");
    // The cap of 36500 days keeps the date within reason. It reaches back past 1970: the unsigned
    // subtraction wraps, and the conversion to time_t turns that into a negative time. The start
    // day is included, so a window of 0 means today only and 1 adds yesterday.
    const std::int64_t since =
        utc_day(unix_now() - std::min<std::uint64_t>(*window, 36500) * 86400);
    std::map<std::tuple<std::string, std::string, std::string>,
             std::pair<std::uint64_t, std::uint64_t>>
        agg;
    // Every device of the account gets an entry here, unlinked or without traffic included. The
    // rows list, in contrast, holds only combinations that were reported within the window.
    Json per_device = Json::array();
    for (const auto& [_, d] : devices) {
      if (d.account != me.account) continue;
      std::uint64_t out = 0, in = 0;
      for (const auto& [key, row] : d.usage) {
        if (std::get<0>(key) < since) continue;
        // The unchecked access relies on do_usage_report, which stores a row only when bytes and
        // count are present as unsigned numbers.
        const std::uint64_t bytes = row["bytes"].get<std::uint64_t>();
        auto& slot = agg[{std::get<1>(key), std::get<2>(key), std::get<3>(key)}];
        slot.first += bytes;
        slot.second += row["count"].get<std::uint64_t>();
        // Other direction texts still count in the rows list but in neither of the device's two
        // sums.
        if (std::get<3>(key) == "out") out += bytes;
        if (std::get<3>(key) == "in") in += bytes;
      }
      per_device.push_back(
          Json{{"device_id", d.id}, {"label", d.name}, {"bytes_out", out}, {"bytes_in", in}});
    }
    Json rows = Json::array();
    for (const auto& [key, v] : agg) {
      rows.push_back(Json{{"category", std::get<0>(key)},
                          {"transport", std::get<1>(key)},
                          {"direction", std::get<2>(key)},
                          {"bytes", v.first},
                          {"count", v.second}});
    }
    return json_reply(200, Json{{"rows", rows}, {"devices", per_device}});
  }

  Reply do_usage_report(Device& me, const Json& b) {
    const Json* rows = member(b, "rows");
    if (rows == nullptr || !rows->is_array()) return error_reply(400, "invalid");
    if (rows->size() > kMaxUsageRows) return error_reply(413, "too_many_rows");
    // Rows are collected here first and stored only after all of them have passed, so one bad row
    // rejects the upload without leaving half of it behind.
    std::vector<std::pair<std::tuple<std::int64_t, std::string, std::string, std::string>, Json>>
        parsed;
    for (const auto& r : *rows) {
      if (!r.is_object()) return error_reply(400, "invalid");
      const auto day = i64_of(r, "day");
      const auto category = text_of(r, "category");
      const auto transport = text_of(r, "transport");
      const auto direction = text_of(r, "direction");
      if (!day || !category || !transport || !direction || !u64_of(r, "bytes") ||
          !u64_of(r, "count") || !u64_of(r, "reported_at")) {
        return error_reply(400, "invalid");
      }
      parsed.push_back({{*day, *category, *transport, *direction}, r});
    }
    // A row sent again (an upload whose answer was lost) replaces itself, never adds up.
    for (auto& [key, row] : parsed) me.usage[key] = std::move(row);
    return ok_reply();
  }

  // Needs no token, so a report can come from an installation that has no account. The body is
  // kept whole under a random 16-character id.
  Reply do_report(const httplib::Request& req) {
    const Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) return error_reply(400, "invalid");
    const std::string id = random_text(16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    reports[id] = j;
    return json_reply(200, Json{{"report_id", id}});
  }

  // Stores one raw chunk from the sending device. Who uploads and how much is checked, but not
  // whether the offer was accepted, so chunks may arrive before the answer.
  Reply do_relay_put(Device& me, const httplib::Request& req) {
    const std::string id = req.get_header_value("X-Transfer-Id");
    const std::string seq_text = req.get_header_value("X-Seq");
    // Accepts plain decimal without leading zeros: "0" and "12" pass, "07" and "" do not. The
    // limit of 19 digits keeps the value below 2^64, so the std::stoull further down cannot go out
    // of range.
    if (seq_text.empty() || seq_text.size() > 19 || (seq_text.size() > 1 && seq_text[0] == '0') ||
        !std::all_of(seq_text.begin(), seq_text.end(),
                     [](unsigned char c) { return std::isdigit(c); })) {
      return error_reply(400, "bad_seq");
    }
    const auto it = transfers.find(id);
    if (it == transfers.end() || it->second.cancelled) return error_reply(404, "not_found");
    Transfer& t = it->second;
    if (t.sender_device != me.id) return error_reply(403, "forbidden");
    if (req.body.size() > kMaxChunk) return error_reply(413, "chunk_too_large");
    Account& a = account_of(me);
    const std::uint64_t day = unix_now() / 86400;
    // Reaching the cap exactly is allowed. With a cap of 10 and 8 used, a chunk of 2 bytes passes
    // and one of 3 is refused without being counted.
    if (a.relay_by_day[day] + req.body.size() > options.relay_daily_cap) {
      return error_reply(429, "quota_exceeded");
    }
    // Charged to the sender's account on every upload, so a chunk that is sent again counts again
    // although only one copy is kept.
    a.relay_by_day[day] += req.body.size();
    a.relay_bytes += req.body.size();
    // A resumed upload stores a chunk again; the newer copy wins.
    t.chunks[std::stoull(seq_text)] = req.body;
    return ok_reply();
  }

  Reply do_relay_get(Device& me, const Json& b) {
    const auto seq = u64_of(b, "seq");
    const auto id = text_of(b, "transfer_id");
    if (!seq || !id) return error_reply(400, "invalid");
    const auto it = transfers.find(*id);
    if (it == transfers.end() || it->second.cancelled) return error_reply(404, "not_found");
    Transfer& t = it->second;
    // Before an answer any offered device may read. After an acceptance only the accepting one
    // may.
    const bool recipient = t.accepter
                               ? *t.accepter == me.id
                               : std::find(t.recipient_devices.begin(), t.recipient_devices.end(),
                                           me.id) != t.recipient_devices.end();
    if (!recipient) return error_reply(403, "forbidden");
    const auto chunk = t.chunks.find(*seq);
    if (chunk != t.chunks.end()) return {200, chunk->second, "application/octet-stream"};
    // The end is reported only beyond the highest stored chunk. With chunks 0, 1 and 3 in a
    // completed transfer, 2 is "chunk_not_found" and 4 is "done". A completed transfer without
    // chunks is done at any number.
    const bool past_end = t.chunks.empty() || *seq > t.chunks.rbegin()->first;
    if (t.complete && past_end) return json_reply(200, Json{{"done", true}});
    return error_reply(not_found_status, "chunk_not_found");
  }

  // Only sets the flag that lets do_relay_get report the end. The recipient gets no message about
  // it, and calling it again is harmless.
  Reply do_transfer_complete(Device& me, const Json& b) {
    Transfer* t = nullptr;
    if (auto r = party(me, b, t)) return *r;
    if (!is_sender(*t, me)) return error_reply(403, "forbidden");
    if (t->cancelled) return error_reply(404, "not_found");
    t->complete = true;
    return ok_reply();
  }

  // Settles the method first, then the path, then the token and last the body. So a wrong method
  // gets 405 even on an unknown path, an unknown path gets 404 without a token, and a bad token is
  // reported before bad JSON.
  Reply dispatch(const std::string& method, const std::string& path, const httplib::Request& req) {
    if (path == "/devices") {
      if (method != "GET") return error_reply(405, "method_not_allowed");
    } else if (method != "POST") {
      return error_reply(405, "method_not_allowed");
    }
    const Json b = body_object(req);
    const bool json_ok = b.is_object();
    // Endpoints without a token first.
    using Plain = Reply (State::*)(const Json&);
    static const std::map<std::string, Plain> plain = {{"/register", &State::do_register},
                                                       {"/login", &State::do_login},
                                                       {"/verify_code", &State::do_verify_code},
                                                       {"/verify_resend", &State::do_verify_resend},
                                                       {"/link_claim", &State::do_link_claim}};
    if (const auto p = plain.find(path); p != plain.end()) {
      return json_ok ? (this->*(p->second))(b) : error_reply(400, "invalid");
    }
    if (path == "/report") return do_report(req);
    if (path == "/ping") return do_ping(req);
    if (path == "/link_start") return do_link_start(req);

    using WithDevice = std::function<Reply(State&, Device&, const Json&)>;
    static const std::map<std::string, WithDevice> with_body = {
        {"/offer_send", &State::do_offer_send},
        {"/offer_respond", &State::do_offer_respond},
        {"/transfer_cancel", &State::do_transfer_cancel},
        {"/signal_candidates", &State::do_signal_candidates},
        {"/helper_ticket", &State::do_helper_ticket},
        {"/usage_report", &State::do_usage_report},
        {"/relay_get", &State::do_relay_get},
        {"/transfer_complete", &State::do_transfer_complete},
        {"/lookup", [](State& s, Device&, const Json& j) { return s.do_lookup(j); }},
        {"/contact_request",
         [](State& s, Device& d, const Json& j) { return s.do_contact_request(d, j); }},
        {"/contact_respond",
         [](State& s, Device& d, const Json& j) { return s.do_contact_respond(d, j); }},
        {"/usage_detail",
         [](State& s, Device& d, const Json& j) { return s.do_usage_detail(d, j); }}};
    // Endpoints that need a device but no JSON object. /relay_put belongs here because its body is
    // raw chunk data and its parameters travel in headers.
    static const std::set<std::string> bodiless = {"/device_unlink", "/devices",   "/poll",
                                                   "/usage",         "/relay_put", "/contact_list"};
    const auto w = with_body.find(path);
    if (w == with_body.end() && !bodiless.count(path)) return error_reply(404, "not_found");
    Device* me = nullptr;
    if (auto refused = device_auth(req, me)) return *refused;
    if (path == "/device_unlink") return do_device_unlink(*me);
    if (path == "/devices") return do_devices(*me);
    if (path == "/poll") return do_poll(*me, req);
    if (path == "/usage") return do_usage(*me);
    if (path == "/contact_list") return do_contact_list(*me);
    if (path == "/relay_put") return do_relay_put(*me, req);
    // w is valid here: each path in bodiless has returned above, and a path in neither table was
    // refused earlier.
    return json_ok ? std::invoke(w->second, *this, *me, b) : error_reply(400, "invalid");
  }

  // --- the two servers --------------------------------------------------------------------

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.target, {}, req.body, req.remote_addr};
    for (const auto& [name, value] : req.headers) {
      const std::string n = lower(name);
      // The library files the peer's and our own address among the headers.
      if (n == "remote_addr" || n == "remote_port" || n == "local_addr" || n == "local_port") {
        continue;
      }
      auto [it, fresh] = r.headers.emplace(n, value);
      // A header sent more than once is joined into one value, such as "a, b", because the record
      // keeps one entry per name.
      if (!fresh) it->second += ", " + value;
    }
    std::unique_lock lock(mu);
    // Done before any check, so refused, held and forced requests appear in the record too.
    recorded.push_back(std::move(r));
    const std::string& prefix = options.prefix;
    // The character after the prefix must be a slash. With the prefix "/api", the path
    // "/api/login" matches, while "/apix/login" and a bare "/api" get 404.
    if (req.path.compare(0, prefix.size(), prefix) != 0 || req.path.size() == prefix.size() ||
        req.path[prefix.size()] != '/') {
      return answer(res, error_reply(404, "not_found"));
    }
    const std::string path = req.path.substr(prefix.size());
    if (Hook hook{}; take(hooks, path, hook)) {
      // The hook runs without the mutex because it may call the public methods, and these lock the
      // same non-recursive mutex. State may change in the meantime, so nothing looked up before
      // this point is used afterwards.
      lock.unlock();
      hook.run();
      lock.lock();
    }
    if (auto h = held.find(path); h != held.end() && h->second > 0) {
      --h->second;
      // Waits until the destructor sets stopping. The thread is occupied all that time but the
      // mutex is free, so other requests continue.
      cv.wait(lock, [&] { return stopping; });
      return answer(res, error_reply(503, "stopping"));
    }
    Delayed d{};
    if (take(delayed, path, d)) {
      // Ends early at shutdown. Either way the request then goes on and is handled normally.
      cv.wait_for(lock, d.by, [&] { return stopping; });
    }
    Forced f{};
    // The endpoint is not run, so a forced reply changes no accounts, transfers or mailboxes.
    if (take(forced, path, f)) return answer(res, {f.status, f.body, f.content_type});
    answer(res, dispatch(req.method, path, req));
  }

  static void answer(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  }

  // Must be called without mu held, since it goes through the public methods, which take the lock
  // themselves.
  Reply control_call(const std::string& op, const Json& b);

  void serve_control(const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as an empty object, so operations without parameters need none.
    const Json b = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!b.is_object()) return answer(res, error_reply(400, "invalid"));
    try {
      answer(res, control_call(req.path, b));
    } catch (const std::exception& e) {
      answer(res, error_reply(400, e.what()));
    }
  }
};

// --- the rendezvous helper ----------------------------------------------------------------

namespace {

std::string peer_datagram(const sockaddr_in& a) {
  std::string out = "TVRH";
  // Appended as a character list because of the zero byte, at which a string literal would end.
  // The full answer is 13 bytes: 4 of tag, these 3, 4 of address and 2 of port.
  out += {'\x01', '\x02', '\x00'};
  // Address and port are already in network byte order inside sockaddr_in, so their bytes are
  // copied as they are.
  out.append(reinterpret_cast<const char*>(&a.sin_addr.s_addr), 4);
  out.append(reinterpret_cast<const char*>(&a.sin_port), 2);
  return out;
}

// Receives registrations and, once both roles of a transfer are known, sends each peer the other's
// address. Datagrams that do not fit are dropped without an answer.
void helper_loop(AccountStandin::State& s) {
  // Larger than the 79 bytes expected, so an overlong datagram shows its excess in n. With a
  // buffer of 79 it would be cut off and look valid.
  char buf[128];
  while (!s.helper_stop.load()) {
    pollfd p{s.helper_fd, POLLIN, 0};
    // The 50 ms limit bounds how long it takes to notice helper_stop. Timeouts and errors alike
    // just lead to another round.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(s.helper_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != 79 || std::string_view(buf, 6) != std::string_view("TVRH\x01\x01", 6)) continue;
    const int role = static_cast<unsigned char>(buf[6]);
    // The layout is 6 bytes of header, 1 of role, 8 of ticket, 32 of transfer id and 32 more of
    // ticket, 79 in all. Only transfers whose id is exactly 32 bytes long can match here.
    const std::string ticket = std::string(buf + 7, 8) + std::string(buf + 47, 32);
    const std::string transfer(buf + 15, 32);
    std::vector<std::pair<sockaddr_in, std::string>> sends;
    {
      std::lock_guard lock(s.mu);
      const auto it = s.tickets.find(ticket);
      // The role has to equal the one stored in the ticket, which is 0 or 1, so the registration
      // map below never holds other keys. A ticket is not used up and may be repeated until its
      // expiry second has passed.
      if (it == s.tickets.end() || it->second.transfer_id != transfer || it->second.role != role ||
          it->second.expiry < unix_now()) {
        continue;
      }
      auto& regs = s.helper_regs[transfer];
      regs[role] = from;
      // The first peer gets no answer until the second has registered. After that every valid
      // datagram from either side triggers answers to both, so a peer whose answer was lost can
      // simply ask again.
      if (regs.size() < 2 || s.helper_mode == HelperMode::NoAnswer) continue;
      for (int r = 0; r < 2; ++r) {
        // Role 0 is sent the address of role 1 and the other way round.
        sockaddr_in other = regs[1 - r];
        std::string d = peer_datagram(other);
        if (s.helper_mode == HelperMode::WrongAddress) {
          // Port 9 (discard) of the right host: a reflection nobody answers at.
          other.sin_port = htons(9);
          d = peer_datagram(other);
        } else if (s.helper_mode == HelperMode::Malformed) {
          d.push_back('\0');  // one byte too many for an IPv4 answer
        }
        sends.emplace_back(regs[r], d);
      }
    }
    // Sent from a local copy after the mutex is released, so network calls do not hold up the HTTP
    // endpoints.
    for (const auto& [to, d] : sends) {
      ::sendto(s.helper_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }
}

// Returns the bound socket, which the caller must close, or -1 on failure. The host must be a
// dotted IPv4 address, because inet_pton resolves no names.
int open_helper(const std::string& host, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port was left at zero, so the system picks a free one, and getsockname below reads back
  // which.
  socklen_t len = sizeof a;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// --- controls -------------------------------------------------------------------------------

namespace {

// This and the two helpers below throw for bad input, and serve_control turns that into a 400. The
// endpoints' own readers return nullopt instead.
std::string need_text(const Json& b, const char* key) {
  auto v = text_of(b, key);
  if (!v) throw std::invalid_argument(std::string("missing ") + key);
  return *v;
}
std::int64_t need_int(const Json& b, const char* key, std::int64_t fallback) {
  // The fallback covers only an absent key. A value that is present but of the wrong type is an
  // error, so a mistyped parameter does not pass unnoticed.
  if (member(b, key) == nullptr) return fallback;
  auto v = i64_of(b, key);
  if (!v) throw std::invalid_argument(std::string("bad ") + key);
  return *v;
}
bool need_bool(const Json& b, const char* key) {
  auto v = bool_of(b, key);
  if (!v) throw std::invalid_argument(std::string("missing ") + key);
  return *v;
}
Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Gives a test in another process the same controls as the C++ methods, by turning each path into
// a call of one. Operations that return data answer directly, the others fall through to the
// common ok at the end. Hooks have no operation here, since a function cannot be sent as JSON.
Reply AccountStandin::State::control_call(const std::string& op, const Json& b) {
  AccountStandin& self = *owner;
  if (op == "/verification_code") {
    return json_reply(200,
                      Json{{"code", optional_text(self.verification_code(need_text(b, "email")))}});
  }
  if (op == "/last_link_code")
    return json_reply(200, Json{{"code", optional_text(self.last_link_code())}});
  if (op == "/force") {
    self.force(need_text(b, "path"), static_cast<int>(need_int(b, "status", 200)),
               need_text(b, "body"), text_of(b, "content_type").value_or("application/json"),
               static_cast<int>(need_int(b, "times", 1)),
               static_cast<int>(need_int(b, "after", 0)));
  } else if (op == "/delay") {
    self.delay(need_text(b, "path"), std::chrono::milliseconds(need_int(b, "ms", 0)),
               static_cast<int>(need_int(b, "times", 1)));
  } else if (op == "/never_answer") {
    self.never_answer(need_text(b, "path"), static_cast<int>(need_int(b, "times", 1)));
  } else if (op == "/drop_messages") {
    self.drop_messages(static_cast<int>(need_int(b, "count", 1)));
  } else if (op == "/reorder_messages") {
    self.reorder_messages(need_bool(b, "on"));
  } else if (op == "/flip_chunk_byte") {
    const auto seq = u64_of(b, "seq");
    const auto offset = u64_of(b, "offset");
    if (!seq || !offset) throw std::invalid_argument("missing seq or offset");
    self.flip_chunk_byte(need_text(b, "transfer_id"), *seq, *offset);
  } else if (op == "/set_online") {
    const Json* v = member(b, "online");
    // The key is required even for null, which stands for going back to real polling times.
    // Leaving it out is an error rather than a reset.
    if (v == nullptr || !(v->is_boolean() || v->is_null())) {
      throw std::invalid_argument("online: true, false or null");
    }
    self.set_online(v->is_null() ? std::nullopt : std::optional<bool>(v->get<bool>()));
  } else if (op == "/online_as_null") {
    self.online_as_null(need_bool(b, "on"));
  } else if (op == "/withhold_candidates") {
    self.withhold_candidates(need_bool(b, "on"));
  } else if (op == "/chunk_not_found_status") {
    self.chunk_not_found_status(static_cast<int>(need_int(b, "status", 404)));
  } else if (op == "/helper_mode") {
    const std::string m = need_text(b, "mode");
    static const std::map<std::string, HelperMode> modes = {
        {"normal", HelperMode::Normal},
        {"no_answer", HelperMode::NoAnswer},
        {"wrong_address", HelperMode::WrongAddress},
        {"malformed", HelperMode::Malformed}};
    const auto it = modes.find(m);
    if (it == modes.end()) throw std::invalid_argument("unknown helper mode");
    self.set_helper_mode(it->second);
  } else if (op == "/suspend") {
    self.suspend(need_text(b, "email"));
  } else if (op == "/confirm_email") {
    self.confirm_email(need_text(b, "email"));
  } else if (op == "/recorded") {
    Json list = Json::array();
    for (const auto& r : self.recorded()) {
      Json headers = Json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      list.push_back(Json{{"method", r.method},
                          {"target", r.target},
                          {"headers", headers},
                          {"body_base64", base64(r.body)},
                          {"remote_ip", r.remote_ip}});
    }
    return json_reply(200, Json{{"requests", list}});
  } else if (op == "/clear_recorded") {
    self.clear_recorded();
  } else if (op == "/add_verified_account") {
    return json_reply(
        200, Json{{"account_id",
                   self.add_verified_account(need_text(b, "email"), need_text(b, "password"))}});
  } else {
    return error_reply(404, "not_found");
  }
  return ok_reply();
}

// --- the object -----------------------------------------------------------------------------

AccountStandin::AccountStandin(StandinOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  State& s = *state_;
  // Control calls arrive at the state but act through the public methods, so it needs the way back
  // to this object.
  s.owner = this;
  // TLS is used only when certificate and key are both given. With just one of them the service
  // speaks plain HTTP.
  s.tls = !s.options.tls_cert_pem.empty() && !s.options.tls_key_pem.empty();
  // Brings the prefix into the form serve() expects, without a slash at the end: "/api/" becomes
  // "/api", and "/" becomes empty.
  if (s.options.prefix.size() > 1 && s.options.prefix.back() == '/') s.options.prefix.pop_back();
  if (s.options.prefix == "/") s.options.prefix.clear();
  s.service = make_server(s.options, s.tls);
  s.control = make_server(StandinOptions{}, false);
  auto any = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
  // All common methods lead to the same handler, so a call with the wrong method is still recorded
  // and gets the service's own 405.
  s.service->Get(".*", any).Post(".*", any).Put(".*", any).Delete(".*", any).Patch(".*", any);
  s.control->Post(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    s.serve_control(req, res);
  });
  const int port = s.service->bind_to_any_port(s.options.host);
  // The control port stays on loopback even when the service listens elsewhere.
  const int control = s.control->bind_to_any_port("127.0.0.1");
  // Thrown before any thread has started; destroying a running std::thread during the unwinding
  // would end the process.
  if (port <= 0 || control <= 0) throw std::runtime_error("account stand-in: cannot bind");
  s.service_port = static_cast<std::uint16_t>(port);
  s.control_port = static_cast<std::uint16_t>(control);
  // A failure here is not fatal. The service runs without the helper, and ticket requests report
  // it as unavailable.
  s.helper_fd = open_helper(s.options.host, s.helper_port);
  // Sockets listen already (bind_to_any_port); the threads only start accepting.
  s.service_thread = std::thread([&s] {
    s.service->listen_after_bind();
    ++s.loops_ended;
  });
  s.control_thread = std::thread([&s] {
    s.control->listen_after_bind();
    ++s.loops_ended;
  });
  if (s.helper_fd >= 0) s.helper_thread = std::thread([&s] { helper_loop(s); });
  // The server's stop does nothing before its loop has begun: a stand-in dropped at once would
  // otherwise keep accepting and its destructor wait forever.
  while ((!s.service->is_running() || !s.control->is_running()) && s.loops_ended == 0)
    std::this_thread::yield();
}

// The order matters. Held requests must wake first, because the servers' loops return only after
// their workers have finished, and joining would otherwise wait for them without end.
AccountStandin::~AccountStandin() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Set under the mutex, so a request that has just tested the flag and is about to wait cannot
    // miss the notification.
    s.stopping = true;
  }
  s.cv.notify_all();
  s.service->stop();
  s.control->stop();
  s.helper_stop = true;
  s.service_thread.join();
  s.control_thread.join();
  if (s.helper_thread.joinable()) s.helper_thread.join();
  // Closed only after the helper thread has ended, because that thread still polls the descriptor.
  if (s.helper_fd >= 0) ::close(s.helper_fd);
}

// Reads without the lock, like the port getters below, because these values are set in the
// constructor and not changed afterwards.
std::string AccountStandin::base_url() const {
  return std::string(state_->tls ? "https://" : "http://") + state_->options.host + ":" +
         std::to_string(state_->service_port) + state_->options.prefix;
}
std::uint16_t AccountStandin::port() const {
  return state_->service_port;
}
std::uint16_t AccountStandin::control_port() const {
  return state_->control_port;
}
std::uint16_t AccountStandin::helper_port() const {
  return state_->helper_port;
}

// Returns the latest code issued for the address, used or not. Accounts made by
// add_verified_account have none.
std::optional<std::string> AccountStandin::verification_code(const std::string& email) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->codes.find(lower(email));
  if (it == state_->codes.end()) return std::nullopt;
  return it->second.code;
}

std::optional<std::string> AccountStandin::last_link_code() const {
  std::lock_guard lock(state_->mu);
  return state_->last_link;
}

// Paths are given without the prefix, as for the other per-path controls. Rules for one path queue
// up, so two calls with times = 1 script the next two replies in that order.
void AccountStandin::force(const std::string& path, int status, std::string body,
                           std::string content_type, int times, int after) {
  std::lock_guard lock(state_->mu);
  state_->forced[path].push_back({status, std::move(body), std::move(content_type), times, after});
}

void AccountStandin::on_request(const std::string& path, std::function<void()> hook, int times) {
  std::lock_guard lock(state_->mu);
  state_->hooks[path].push_back({std::move(hook), times, 0});
}

void AccountStandin::delay(const std::string& path, std::chrono::milliseconds by, int times) {
  std::lock_guard lock(state_->mu);
  state_->delayed[path].push_back({by, times, 0});
}

void AccountStandin::never_answer(const std::string& path, int times) {
  std::lock_guard lock(state_->mu);
  // Adds to what is still pending, so two calls with 1 hold two requests.
  state_->held[path] += times;
}

void AccountStandin::drop_messages(int count) {
  std::lock_guard lock(state_->mu);
  state_->drop_count += count;
}

void AccountStandin::reorder_messages(bool on) {
  std::lock_guard lock(state_->mu);
  state_->reorder = on;
}

// Damages a stored chunk by toggling the lowest bit of one byte, so 0x41 becomes 0x40 and a second
// call restores it. The length stays the same, and later downloads get the altered copy.
void AccountStandin::flip_chunk_byte(const std::string& transfer_id, std::uint64_t seq,
                                     std::size_t offset) {
  std::lock_guard lock(state_->mu);
  const auto t = state_->transfers.find(transfer_id);
  if (t == state_->transfers.end()) throw std::out_of_range("no such transfer");
  const auto c = t->second.chunks.find(seq);
  if (c == t->second.chunks.end() || offset >= c->second.size()) {
    throw std::out_of_range("no such chunk byte");
  }
  c->second[offset] = static_cast<char>(c->second[offset] ^ 0x01);
}

// true or false applies to every device; nullopt returns to judging by the last poll.
void AccountStandin::set_online(std::optional<bool> forced) {
  std::lock_guard lock(state_->mu);
  state_->forced_online = forced;
}

void AccountStandin::online_as_null(bool on) {
  std::lock_guard lock(state_->mu);
  state_->online_null = on;
}

void AccountStandin::withhold_candidates(bool on) {
  std::lock_guard lock(state_->mu);
  state_->withhold = on;
}

void AccountStandin::chunk_not_found_status(int status) {
  std::lock_guard lock(state_->mu);
  state_->not_found_status = status;
}

void AccountStandin::set_helper_mode(HelperMode mode) {
  std::lock_guard lock(state_->mu);
  state_->helper_mode = mode;
}

// Takes effect on the next request of existing tokens too, since device_auth and do_link_start
// look at the flag each time.
void AccountStandin::suspend(const std::string& email) {
  std::lock_guard lock(state_->mu);
  Account* a = state_->account_by_email(email);
  if (a == nullptr) throw std::out_of_range("no such account");
  a->suspended = true;
}

// Marks the address as verified without a code, so login works from here on. A pending code is
// left in place.
void AccountStandin::confirm_email(const std::string& email) {
  std::lock_guard lock(state_->mu);
  Account* a = state_->account_by_email(email);
  if (a == nullptr) throw std::out_of_range("no such account");
  a->verified = true;
}

// Returns a copy made under the lock, so the caller can go through it while requests keep
// arriving.
std::vector<RecordedRequest> AccountStandin::recorded() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

void AccountStandin::clear_recorded() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
}

// Skips the verification code and the checks of address form and password length that do_register
// makes. Only an address already in use is refused, by an exception.
std::string AccountStandin::add_verified_account(const std::string& email,
                                                 const std::string& password) {
  std::lock_guard lock(state_->mu);
  if (state_->account_by_email(email) != nullptr) throw std::invalid_argument("account exists");
  return state_->add_account(email, password, true);
}

}  // namespace tolvarine_test
