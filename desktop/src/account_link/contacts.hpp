// Contacts: the accepted ones of the last fetch of the service's list, kept in memory for the
// tray's quick send, and what the pages are answered about the two lists of the settings that
// steer receiving files (trusted e-mail addresses, blocked account ids). Any thread; the kept
// list has its own lock, never held with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "account/contact_list.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_desktop::account_link {

using tolvarine_core::account::ContactDto;
using tolvarine_core::account::ContactsView;
using tolvarine_core::account::kContactListMaxBytes;
using tolvarine_core::account::parse_contact_list_json;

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
