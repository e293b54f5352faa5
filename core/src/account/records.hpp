// What the account service answers and what is sent to it, as plain values. Tokens that the
// service hands out are held in wiping buffers. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::account {

enum class LoginStatus : std::uint8_t { Ok, Unverified, BadCredentials, Suspended, RateLimited };

struct LoginOutcome {
  LoginStatus status = LoginStatus::BadCredentials;
  base::SecretBytes token;  // the account token; Ok only
};

enum class VerifyOutcome : std::uint8_t { Verified, WrongOrExpired, TooManyTries };

struct LinkedDevice {
  std::string device_id;
  base::SecretBytes device_token;
  std::string email;
};

// One device of this device's own account; its key has been checked to be 32 bytes.
struct OwnDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::string pubkey;                         // standard Base64
  std::optional<std::uint64_t> last_seen_at;  // Unix seconds
  std::optional<std::uint64_t> created_at;
  bool revoked = false;
  bool operator==(const OwnDevice&) const = default;
};

// One device of another account (the key is not checked here).
struct DirectoryDevice {
  std::string device_id;
  std::string pubkey;
  std::string fingerprint;
  std::optional<bool> online;  // none differs from false
  std::optional<std::uint64_t> last_seen_at;
  std::optional<std::uint64_t> created_at;
  bool operator==(const DirectoryDevice&) const = default;
};

struct LookupOutcome {
  enum class Kind : std::uint8_t { Devices, NoDevice, Unavailable };
  Kind kind = Kind::Unavailable;
  std::vector<DirectoryDevice> devices;  // Devices only; may be empty
};

struct PolledMessage {
  std::string type;  // "offer", "offer_response", "candidates", "transfer_cancelled", ...
  std::optional<std::string> from_account;
  base::Json body;  // whatever the service sent, null included
  std::optional<base::Json> created_at;
};

struct PollResponse {
  std::vector<PolledMessage> messages;  // in the service's order
  std::optional<std::string> your_ip;
};

// One recipient device of an offer and the offer sealed to its key.
struct SealedFor {
  std::string device_id;
  std::string sealed_manifest;  // Base64
};

struct HelperTicketResp {
  std::string helper_host;
  std::uint16_t helper_port = 0;
  std::string role;
  std::uint64_t expiry = 0;
  std::string ticket;
  bool operator==(const HelperTicketResp&) const = default;
};

struct UsageRelay {
  std::uint64_t used_today = 0;
  std::uint64_t cap = 0;
  std::uint64_t transfer_max_bytes = 0;
  bool operator==(const UsageRelay&) const = default;
};

struct UsageTotals {
  std::uint64_t sent_count = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t recv_count = 0;
  std::uint64_t recv_bytes = 0;
  std::uint64_t ok_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t relay_bytes = 0;
  bool operator==(const UsageTotals&) const = default;
};

struct Usage {
  std::uint64_t day = 0;
  std::uint32_t window_days = 0;
  UsageRelay relay;
  UsageTotals totals;
  bool operator==(const Usage&) const = default;
};

// Compact, keys in the order of the fields above (what the front end and the usage view show).
std::string usage_json(const Usage& usage);

struct UsageAggRow {
  std::string category;
  std::string transport;
  std::string direction;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  bool operator==(const UsageAggRow&) const = default;
};

struct UsageDeviceRow {
  std::string device_id;
  std::string label;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  bool operator==(const UsageDeviceRow&) const = default;
};

struct UsageDetailResp {
  std::vector<UsageAggRow> rows;
  std::vector<UsageDeviceRow> devices;
};

struct UsageReportRow {
  std::int64_t day = 0;  // year * 10000 + month * 100 + day, UTC
  std::string category;
  std::string transport;
  std::string direction;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  std::uint64_t reported_at = 0;
};

}  // namespace tolvarine_core::account
