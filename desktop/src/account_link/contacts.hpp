// Contacts: the list the account service keeps (accepted contacts, requests received and sent),
// fetched on request and the accepted ones kept in memory for the tray's quick send; and the two
// lists of the settings that steer receiving files (trusted e-mail addresses, blocked account
// ids). Any thread; the kept list has its own lock, never held with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_desktop::account_link {

// The service's reply is read to at most this many bytes.
inline constexpr std::size_t kContactListMaxBytes = 10u << 20;

struct ContactDto {
  std::string email;
  std::int64_t account_id = 0;
  std::optional<bool> online;  // none: the service gave no state
  // {"accountId", "email", "online"}, in that order.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const ContactDto&) const = default;
};

struct ContactsView {
  std::vector<ContactDto> accepted;
  std::vector<ContactDto> pending;      // requests waiting for this user's answer
  std::vector<ContactDto> pending_out;  // requests this user sent
  // {"accepted", "pending", "pendingOut"}, in that order.
  tolvarine_core::base::Json to_json() const;
};

// The reply body, strictly: one JSON value and nothing after it but white space, a listed key
// given twice fails, unlisted keys are ignored whatever they hold, "account_id" an integer in
// the signed 64-bit range. Fails with "bad response: <what and where>".
tolvarine_core::Result<ContactsView> parse_contact_list_json(std::string_view body);

// The accepted contacts of the last successful fetch and a counter raised after each.
class ContactsSlot {
 public:
  void replace(std::vector<ContactDto> accepted);
  // Empties the list (and raises the counter, so the tray follows).
  void forget();
  std::vector<ContactDto> accepted() const;
  std::uint64_t version() const { return version_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<ContactDto> accepted_;
  std::atomic<std::uint64_t> version_{0};
};

struct ContactsDto {
  std::vector<std::string> trusted;
  std::vector<std::string> blocked;
  tolvarine_core::base::Json to_json() const;  // {"trusted", "blocked"}
};

struct AddOutcome {
  bool requested = false;
  bool no_device = false;
  tolvarine_core::base::Json to_json() const;  // {"requested", "noDevice"}
  bool operator==(const AddOutcome&) const = default;
};

}  // namespace tolvarine_desktop::account_link
