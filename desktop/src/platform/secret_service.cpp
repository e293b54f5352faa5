/*
 * Reads, writes and deletes keychain entries through libsecret's blocking calls, aiming at one
 * item per service and account. lookup and store both search first, asking for an unlock, and then
 * work on the newest unlocked match; store also tries to delete the other unlocked matches, while
 * clear hands the attributes straight to libsecret. The client holds one reference to the service
 * object, which moves with it and is dropped by its destructor. Errors libsecret reports become
 * Platform errors by way of keychain_error_text, except those from deleting duplicates, which are
 * dropped.
 */
#include "platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;

namespace {

// Items are matched by their attributes alone (no "xdg:schema"), so entries written by
// secret-tool or an older build are the same entries to us.
const SecretSchema kSchema = {"org.tolvarine.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Applies after escaping and does not count the "..." added to a cut text, so the result can reach
// 303 bytes.
constexpr std::size_t kErrorTextCap = 300;  // bytes; a D-Bus error can carry a whole dump
constexpr const char* kLocked = "the keychain is locked and was not unlocked";

SecretService* as_service(void* p) {
  return static_cast<SecretService*>(p);
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
// Keys and values point into `strings`, which must outlive the table.
struct Attributes {
  // Declared before `table`, so the table is destroyed first. Don't move an Attributes: a short
  // string keeps its bytes inside the object, and the table would go on pointing at the old place.
  std::string service;
  std::string account;
  std::unique_ptr<GHashTable, HashFree> table;
  Attributes(std::string_view s, std::string_view a)
      : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table.get(), const_cast<char*>("service"), service.data());
    g_hash_table_insert(table.get(), const_cast<char*>("account"), account.data());
  }
};

// Owns the list and a reference to each item in it. The pointers from items() are borrowed, so the
// list must outlive them; pass it by reference, as a copy would release everything twice.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list; l != nullptr; l = l->next)
      out.push_back(static_cast<SecretItem*>(l->data));
    return out;
  }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

Error client_error(const GError* e, std::string_view value = {}) {
  return Error(Case::Platform, keychain_error_text(e != nullptr && e->message != nullptr
                                                       ? std::string_view(e->message)
                                                       : std::string_view("unknown failure"),
                                                   value));
}

// Unlocked items first, the newest of them first: with duplicates, the last write wins.
std::vector<SecretItem*> unlocked_newest_first(const ItemList& found) {
  std::vector<SecretItem*> items;
  for (SecretItem* item : found.items()) {
    if (!secret_item_get_locked(item)) items.push_back(item);
  }
  // Being stable, the sort keeps the service's order for equal times: items modified at 100, 300
  // and 300 come out as second, third, first.
  std::stable_sort(items.begin(), items.end(), [](SecretItem* a, SecretItem* b) {
    return secret_item_get_modified(a) > secret_item_get_modified(b);
  });
  return items;
}

Result<void> search(SecretService* service, const Attributes& attrs, SecretSearchFlags flags,
                    ItemList& out) {
  GError* raw = nullptr;
  out.list = secret_service_search_sync(service, &kSchema, attrs.table.get(), flags, nullptr, &raw);
  ErrorPtr err(raw);
  // A null list is also what a search without matches gives, so failure is read from the GError
  // alone.
  if (err) return fail(client_error(err.get()));
  return {};
}

}  // namespace

Result<SecretServiceClient> SecretServiceClient::connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  // On success the client takes over the reference this call returned.
  if (service == nullptr) return fail(client_error(err.get()));
  return SecretServiceClient(service);
}

SecretServiceClient::SecretServiceClient(SecretServiceClient&& other) noexcept
    : service_(other.service_) {
  other.service_ = nullptr;
}

SecretServiceClient& SecretServiceClient::operator=(SecretServiceClient&& other) noexcept {
  // Without this check a self-assignment would drop the reference and leave the client with a null
  // service.
  if (this != &other) {
    if (service_ != nullptr) g_object_unref(service_);
    service_ = other.service_;
    other.service_ = nullptr;
  }
  return *this;
}

SecretServiceClient::~SecretServiceClient() {
  if (service_ != nullptr) g_object_unref(service_);
}

Result<std::optional<SecretBytes>> SecretServiceClient::lookup(std::string_view service,
                                                               std::string_view account) {
  const Attributes attrs(service, account);
  ItemList found;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  if (auto r = search(as_service(service_), attrs, flags, found); !r) return fail(r.error());
  // No match at all means a missing entry. A list that is not empty but has no unlocked item is
  // reported as locked below.
  if (found.list == nullptr) return std::optional<SecretBytes>();
  // An item the service would not unlock may well hold the secret: never "missing".
  const auto items = unlocked_newest_first(found);
  if (items.empty()) return fail(Case::Platform, kLocked);

  ValuePtr value(secret_item_get_secret(items.front()));
  // The search was asked to load secrets, but an item may still come without one, so it is loaded
  // explicitly once before giving up.
  if (!value) {
    GError* raw = nullptr;
    const bool loaded = secret_item_load_secret_sync(items.front(), nullptr, &raw);
    ErrorPtr err(raw);
    if (!loaded) return fail(client_error(err.get()));
    value.reset(secret_item_get_secret(items.front()));
  }
  if (!value) return fail(Case::Platform, "the keychain gave no secret for the entry");
  // The length is taken from the value rather than from a terminator, so zero bytes inside a
  // secret do not shorten it.
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  if (data == nullptr) return fail(Case::Platform, "the keychain gave no secret for the entry");
  return std::optional<SecretBytes>(SecretBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len))));
}

Result<void> SecretServiceClient::store(std::string_view service, std::string_view account,
                                        std::string_view label, std::string_view value) {
  const Attributes attrs(service, account);
  ItemList found;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  if (auto r = search(as_service(service_), attrs, flags, found); !r) return fail(r.error());
  const auto items = unlocked_newest_first(found);
  // Creating a new item beside a locked match would leave two entries for the same account, so the
  // write is refused instead.
  if (found.list != nullptr && items.empty()) return fail(Case::Platform, kLocked);

  // libsecret copies the bytes into its own non-swappable memory and wipes them on release.
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  bool ok = false;
  if (!items.empty()) {
    // Changes the secret alone; `label` is used just when an item is created.
    ok = secret_item_set_secret_sync(items.front(), secret.get(), nullptr, &raw);
  } else {
    const std::string item_label(label);
    ok = secret_service_store_sync(as_service(service_), &kSchema, attrs.table.get(),
                                   SECRET_COLLECTION_DEFAULT, item_label.c_str(), secret.get(),
                                   nullptr, &raw);
  }
  ErrorPtr err(raw);
  // The message may quote what was being written, so `value` goes along to be blotted out.
  if (!ok) return fail(client_error(err.get(), value));
  // One entry per account: an older duplicate would shadow nothing now, but would come back
  // the moment this one is deleted.
  for (std::size_t i = 1; i < items.size(); ++i) {
    GError* ignored = nullptr;
    secret_item_delete_sync(items[i], nullptr, &ignored);
    ErrorPtr drop(ignored);
  }
  return {};
}

Result<bool> SecretServiceClient::clear(std::string_view service, std::string_view account) {
  const Attributes attrs(service, account);
  GError* raw = nullptr;
  const bool removed =
      secret_service_clear_sync(as_service(service_), &kSchema, attrs.table.get(), nullptr, &raw);
  ErrorPtr err(raw);
  // False without an error means nothing was removed, so the error has to be checked before the
  // result is passed on.
  if (err) return fail(client_error(err.get()));
  return removed;
}

std::string keychain_error_text(std::string_view message, std::string_view value) {
  std::string text(message);
  if (!value.empty()) {
    // Blotting comes before escaping and cutting, since either could change or split the secret so
    // that it no longer matches.
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), "[secret]");
      // Skips the 8 bytes of "[secret]". Otherwise a value found inside the blot itself, such as
      // "secret", would match again and the loop would never end.
      at += 8;
    }
  }
  text = tolvarine_core::base::log::escape_controls(tolvarine_core::base::utf8_lossy(text));
  if (text.size() <= kErrorTextCap) return text;
  std::size_t end = 0;
  // `end` trails at the last character boundary within the cap. With 200 two-byte characters, `i`
  // steps to 300, which is kept, then to 302, which ends the loop; the text is cut to 300 bytes.
  for (std::size_t i = 0; i < text.size();) {
    tolvarine_core::base::next_code_point(text, i);
    if (i > kErrorTextCap) break;
    end = i;
  }
  text.resize(end);
  text += "...";
  return text;
}

}  // namespace tolvarine_desktop::platform
