// "config.json" holds one JSON object with these 49 keys, always all of them and in this order:
//   device_id, sync_root, max_clip_bytes, history_limit, display_limit, text_only, paused,
//   sync_pins, lan_enabled, auto_update, update_frequency, last_update_check, lan_port,
//   trusted_devices [{id, name}], webdav_url, webdav_user, sync_mode, sync_mode_ts,
//   manual_peers, save_dir, auto_save_received, notifications, hotkey, hotkey_enabled,
//   skip_sensitive, ignore_patterns, account {email, device_id, api_base} | null,
//   receiving_mode, trusted_contacts, blocked_contacts, filesend_pinned_keys {text: text},
//   privacy_mode, per_contact_direct {text: override}, telemetry_id, telemetry_enabled,
//   telemetry_last_ping (seconds), device_name, device_identity_created_at,
//   pending_selfheal {at_ms, what, sentence} | null, media_budget_bytes, media_max_age_days,
//   text_retention_days, sensitive_mode | null, sensitive_ttl_minutes,
//   autostart_default_applied, main_window_open, auto_send_reports, last_auto_report_ms,
//   web_permission.
// Integers are unsigned 64-bit (lan_port 16-bit), enumerations their names, paths UTF-8 text;
// sync_root, save_dir, account, pending_selfheal and sensitive_mode may be null. The reader also
// takes keys in any order, ignores unknown ones and takes older files that lack most keys;
// only device_id, max_clip_bytes, history_limit and text_only are required.
#include "settings/app_config.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "base/record_json.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::Case;
using tolvarine_core::fail;
using tolvarine_core::with_context;
using tolvarine_core::base::Json;
using tolvarine_core::base::JsonFailure;
using tolvarine_core::base::JsonPositions;

namespace {

// The reader's and writer's errors are `Json` errors whose text is the message.
using Status = Result<void>;

// Position in a name table is the enumerator's number: the readers cast the index to the enum and
// `name_of` indexes by the enum. "always_ask" stands at 1, as `ReceivingMode::AlwaysAsk` does.
// Reordering one side alone still compiles, but gives files already saved another meaning.
constexpr std::array<std::string_view, 3> kReceivingNames{"prompt_with_trusted_auto_accept",
                                                          "always_ask", "auto_accept_any_verified"};
constexpr std::array<std::string_view, 3> kSensitiveNames{"off", "local_only", "sync"};
constexpr std::array<std::string_view, 4> kPrivacyNames{"prefer_direct", "direct_trusted",
                                                        "ask_first", "relay_default"};
// These are the values of the `per_contact_direct` map, read one by one through the map reader.
constexpr std::array<std::string_view, 3> kOverrideNames{"inherit", "force_relay", "allow_direct"};

Status error(std::string text) {
  return fail(Case::Json, std::move(text));
}

// ---- reading values ----------------------------------------------------------------------

Status wrong_type(const Json& v, std::string_view expected) {
  return error(tolvarine_core::base::invalid_type(v, expected));
}

Status read_unsigned(const Json& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  TVR_TRY(out, tolvarine_core::base::record_unsigned(v, max, name));
  return {};
}

Status read(const Json& v, std::uint64_t& out) {
  return read_unsigned(v, UINT64_MAX, "u64", out);
}

// Reads into 64 bits first, with 65535 as the bound, so that the cast below loses nothing. A bare
// cast would turn 70000 into 4464 and accept a wrong port.
Status read(const Json& v, std::uint16_t& out) {
  std::uint64_t n = 0;
  TVR_TRY_VOID(read_unsigned(v, UINT16_MAX, "u16", n));
  out = static_cast<std::uint16_t>(n);
  return {};
}

Status read(const Json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read(const Json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Takes any string, with no table of names behind it. A key this build does not know is therefore
// kept rather than failing the whole file, and `effective_sync_method` decides later how it works.
Status read(const Json& v, SyncModeSetting& out) {
  std::string key;
  TVR_TRY_VOID(read(v, key));
  out = SyncModeSetting::from_key(std::move(key));
  return {};
}

// The text becomes the path as it stands; whether the folder exists is not looked at here.
Status read(const Json& v, std::filesystem::path& out) {
  if (!v.is_string()) return wrong_type(v, "path string");
  out = std::filesystem::path(v.get<std::string>());
  return {};
}

// `out` receives a position in `names`, not a value of the enum; `read_enum_into` does the
// conversion.
template <std::size_t N>
Status read_enum(const Json& v, const std::array<std::string_view, N>& names, std::size_t& out) {
  TVR_TRY(out, tolvarine_core::base::record_variant(v, names));
  return {};
}

template <class E, std::size_t N>
Status read_enum_into(const Json& v, const std::array<std::string_view, N>& names, E& out) {
  std::size_t i = 0;
  TVR_TRY_VOID(read_enum(v, names, i));
  // The cast itself checks nothing. It holds because the table has one name for each enumerator,
  // in the order of their declaration.
  out = static_cast<E>(i);
  return {};
}

Status read(const Json& v, ReceivingMode& out) {
  return read_enum_into(v, kReceivingNames, out);
}
Status read(const Json& v, SensitiveMode& out) {
  return read_enum_into(v, kSensitiveNames, out);
}
Status read(const Json& v, PrivacyMode& out) {
  return read_enum_into(v, kPrivacyNames, out);
}
Status read(const Json& v, ContactOverride& out) {
  return read_enum_into(v, kOverrideNames, out);
}

// ---- writing values ----------------------------------------------------------------------

Result<Json> write(std::uint64_t v) {
  return Json(v);
}
Result<Json> write(std::uint16_t v) {
  return Json(v);
}
Result<Json> write(bool v) {
  return Json(v);
}
Result<Json> write(const std::string& v) {
  return Json(v);
}

Result<Json> write(const SyncModeSetting& v) {
  return Json(v.key());
}

Result<Json> write(const std::filesystem::path& p) {
  std::string text = p.string();
  // A POSIX path may hold arbitrary bytes, while JSON text must be UTF-8. The failure passes up
  // through `write_struct`, so one such path stops the whole record from being written.
  if (!tolvarine_core::base::is_valid_utf8(text)) {
    return fail(Case::Json, "path contains invalid UTF-8 characters");
  }
  return Json(std::move(text));
}

// The enumerations, by name.
template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
Result<Json> write(E value) {
  // The `name_of` overloads are defined further down but declared in the header, so they are
  // visible here. An enum without a table of its own needs such an overload before it can be a
  // field.
  return Json(name_of(value));
}

// ---- records as field tables -------------------------------------------------------------

// One key of a record: whether a file must have it, and how its field is read and written.
template <class R>
struct Field {
  std::string_view key;
  // When false, a missing key is no error, and the field keeps the value it had before reading.
  bool required;
  // Plain function pointers, which the lambdas of `TVR_FIELD` convert to because they capture
  // nothing. That is what lets the tables be `constexpr`.
  Status (*read)(const Json&, R&);
  Result<Json> (*write)(const R&);
};

// clang-format off
#define TVR_FIELD(R, name, required)                                       \
  Field<R> {                                                               \
    #name, required, [](const Json& j, R& r) { return read(j, r.name); }, \
        [](const R& r) { return write(r.name); }                           \
  }
// clang-format on

// Keys in the table's order as the reader checks them; keys it lacks are ignored.
template <class R, std::size_t N>
Status read_struct(const Json& v, std::string_view type_name, const std::array<Field<R>, N>& fields,
                   R& out) {
  if (!v.is_object()) return wrong_type(v, fmt::format("struct {}", type_name));
  // Walks the table and not the object, so with several faults the one reported is the first in
  // table order, whatever order the file has.
  for (const auto& f : fields) {
    const auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return error(fmt::format("missing field `{}`", f.key));
      // `out` is left alone, so a default put there by the caller survives. The reader of
      // `AccountLink` relies on this.
      continue;
    }
    // Fields read before a failure stay changed in `out`. Callers therefore read into a local
    // object and drop it on error.
    TVR_TRY_VOID(f.read(*it, out));
  }
  return {};
}

// Every key, in the table's order.
template <class R, std::size_t N>
Result<Json> write_struct(const std::array<Field<R>, N>& fields, const R& record) {
  Json j = Json::object();
  for (const auto& f : fields) {
    // One value that cannot be written fails the record as a whole; no partial object is returned.
    TVR_TRY(Json value, f.write(record));
    j[std::string(f.key)] = std::move(value);
  }
  return j;
}

// Both keys are required, so a single entry without a name fails the list, and with it the whole
// settings file.
constexpr auto kTrustedDeviceFields = std::to_array<Field<TrustedDevice>>({
    TVR_FIELD(TrustedDevice, id, true),
    TVR_FIELD(TrustedDevice, name, true),
});

constexpr auto kAccountLinkFields = std::to_array<Field<AccountLink>>({
    TVR_FIELD(AccountLink, email, true),
    TVR_FIELD(AccountLink, device_id, true),
    TVR_FIELD(AccountLink, api_base, false),
});

constexpr auto kSelfHealFields = std::to_array<Field<SelfHealRecord>>({
    TVR_FIELD(SelfHealRecord, at_ms, true),
    TVR_FIELD(SelfHealRecord, what, true),
    TVR_FIELD(SelfHealRecord, sentence, true),
});

Status read(const Json& v, TrustedDevice& out) {
  return read_struct(v, "TrustedDevice", kTrustedDeviceFields, out);
}
Result<Json> write(const TrustedDevice& d) {
  return write_struct(kTrustedDeviceFields, d);
}

Status read(const Json& v, AccountLink& out) {
  // Must come before `read_struct`: the struct's own `api_base` starts empty, and a missing key
  // leaves it untouched. An account holding just `email` and `device_id` thus gets the default,
  // while a file that has the key overwrites it. Set afterwards, the default would wipe out the
  // file's value.
  out.api_base = default_api_base();
  return read_struct(v, "AccountLink", kAccountLinkFields, out);
}
Result<Json> write(const AccountLink& a) {
  return write_struct(kAccountLinkFields, a);
}

Status read(const Json& v, SelfHealRecord& out) {
  return read_struct(v, "SelfHealRecord", kSelfHealFields, out);
}
Result<Json> write(const SelfHealRecord& r) {
  return write_struct(kSelfHealFields, r);
}

// ---- containers --------------------------------------------------------------------------

template <class T>
Status read(const Json& v, std::optional<T>& out) {
  // An explicit null clears the field, whereas a missing key never gets here and leaves the field
  // as it was.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  // This call finds the element's `read` among the overloads declared above this template.
  // Argument-dependent lookup does not search the unnamed namespace, so the reader of a new
  // element type in this file has to stand before the containers. The same goes for `write`.
  TVR_TRY_VOID(read(v, value));
  out = std::move(value);
  return {};
}

template <class T>
Result<Json> write(const std::optional<T>& v) {
  // An empty value is written as null instead of being left out, which keeps the key in the file;
  // reading it gives an empty value again.
  if (!v) return Json(nullptr);
  return write(*v);
}

template <class T>
Status read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  // Collected aside and moved in at the end, so the result replaces what `out` held instead of
  // adding to it, and a bad element leaves `out` unchanged. Order and repeated elements are kept.
  std::vector<T> items;
  for (const Json& e : v) {
    T item{};
    TVR_TRY_VOID(read(e, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<Json> write(const std::vector<T>& items) {
  Json j = Json::array();
  for (const T& item : items) {
    TVR_TRY(Json value, write(item));
    j.push_back(std::move(value));
  }
  return j;
}

template <class T>
Status read(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return wrong_type(v, "a map");
  // The map sorts by key, so the file's order is not kept: entries given as "b", "a" are written
  // back as "a", "b".
  std::map<std::string, T> items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    TVR_TRY_VOID(read(it.value(), item));
    items[it.key()] = std::move(item);
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<Json> write(const std::map<std::string, T>& items) {
  Json j = Json::object();
  for (const auto& [key, item] : items) {
    TVR_TRY(Json value, write(item));
    j[key] = std::move(value);
  }
  return j;
}

// ---- the record --------------------------------------------------------------------------

// The order of the keys in the file and of the values in the array form.
constexpr auto kFields = std::to_array<Field<AppConfig>>({
    TVR_FIELD(AppConfig, device_id, true),
    TVR_FIELD(AppConfig, sync_root, false),
    TVR_FIELD(AppConfig, max_clip_bytes, true),
    TVR_FIELD(AppConfig, history_limit, true),
    TVR_FIELD(AppConfig, display_limit, false),
    TVR_FIELD(AppConfig, text_only, true),
    TVR_FIELD(AppConfig, paused, false),
    TVR_FIELD(AppConfig, sync_pins, false),
    TVR_FIELD(AppConfig, lan_enabled, false),
    TVR_FIELD(AppConfig, auto_update, false),
    TVR_FIELD(AppConfig, update_frequency, false),
    TVR_FIELD(AppConfig, last_update_check, false),
    TVR_FIELD(AppConfig, lan_port, false),
    TVR_FIELD(AppConfig, trusted_devices, false),
    TVR_FIELD(AppConfig, webdav_url, false),
    TVR_FIELD(AppConfig, webdav_user, false),
    TVR_FIELD(AppConfig, sync_mode, false),
    TVR_FIELD(AppConfig, sync_mode_ts, false),
    TVR_FIELD(AppConfig, manual_peers, false),
    TVR_FIELD(AppConfig, save_dir, false),
    TVR_FIELD(AppConfig, auto_save_received, false),
    TVR_FIELD(AppConfig, notifications, false),
    TVR_FIELD(AppConfig, hotkey, false),
    TVR_FIELD(AppConfig, hotkey_enabled, false),
    TVR_FIELD(AppConfig, skip_sensitive, false),
    TVR_FIELD(AppConfig, ignore_patterns, false),
    TVR_FIELD(AppConfig, account, false),
    TVR_FIELD(AppConfig, receiving_mode, false),
    TVR_FIELD(AppConfig, trusted_contacts, false),
    TVR_FIELD(AppConfig, blocked_contacts, false),
    TVR_FIELD(AppConfig, filesend_pinned_keys, false),
    TVR_FIELD(AppConfig, privacy_mode, false),
    TVR_FIELD(AppConfig, per_contact_direct, false),
    TVR_FIELD(AppConfig, telemetry_id, false),
    TVR_FIELD(AppConfig, telemetry_enabled, false),
    TVR_FIELD(AppConfig, telemetry_last_ping, false),
    TVR_FIELD(AppConfig, device_name, false),
    TVR_FIELD(AppConfig, device_identity_created_at, false),
    TVR_FIELD(AppConfig, pending_selfheal, false),
    TVR_FIELD(AppConfig, media_budget_bytes, false),
    TVR_FIELD(AppConfig, media_max_age_days, false),
    TVR_FIELD(AppConfig, text_retention_days, false),
    TVR_FIELD(AppConfig, sensitive_mode, false),
    TVR_FIELD(AppConfig, sensitive_ttl_minutes, false),
    TVR_FIELD(AppConfig, autostart_default_applied, false),
    TVR_FIELD(AppConfig, main_window_open, false),
    TVR_FIELD(AppConfig, auto_send_reports, false),
    TVR_FIELD(AppConfig, last_auto_report_ms, false),
    TVR_FIELD(AppConfig, web_permission, false),
});
// Catches a table and a `kFieldCount` that have drifted apart. It cannot see a member of
// `AppConfig` that was never entered in the table: that one compiles, but is neither saved nor
// read. Nor does it check the order, on which the array form depends.
static_assert(kFields.size() == kFieldCount);

#undef TVR_FIELD

// The pointer leads into the static table and stays valid for good; null means a key this build
// does not know.
const Field<AppConfig>* field_named(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string place(std::string_view text, std::size_t offset) {
  return tolvarine_core::base::text_place(text, offset);
}

std::string parse_failure(std::string_view text, const JsonPositions& where, const Error& e) {
  return tolvarine_core::base::parse_failure_text(text, where, e);
}

}  // namespace

std::string_view name_of(ReceivingMode m) {
  // `at` throws `std::out_of_range` for a number outside the table, such as 3 cast to
  // `ReceivingMode`, instead of reading past its end.
  return kReceivingNames.at(static_cast<std::size_t>(m));
}
std::string_view name_of(SensitiveMode m) {
  return kSensitiveNames.at(static_cast<std::size_t>(m));
}
std::string_view name_of(PrivacyMode m) {
  return kPrivacyNames.at(static_cast<std::size_t>(m));
}
std::string_view name_of(ContactOverride m) {
  return kOverrideNames.at(static_cast<std::size_t>(m));
}

// Nothing is returned for a text outside the table, so "Off" and the empty text give no mode; the
// caller chooses what to do then.
std::optional<SensitiveMode> sensitive_mode_from_str_opt(std::string_view text) {
  for (std::size_t i = 0; i < kSensitiveNames.size(); ++i) {
    if (text == kSensitiveNames[i]) return static_cast<SensitiveMode>(i);
  }
  return std::nullopt;
}

// Goes through the same reader as the settings file, so the front end and the file accept the same
// forms.
Result<ReceivingMode> receiving_mode_from_json(const Json& value) {
  ReceivingMode mode{};
  TVR_TRY_VOID(read(value, mode));
  return mode;
}

Result<SelfHealRecord> selfheal_from_json(const Json& value) {
  // All three keys are required, so the defaults of this local record do not show in a successful
  // result.
  SelfHealRecord record;
  TVR_TRY_VOID(read(value, record));
  return record;
}

// Initializes the member of `AppConfig`, so it serves new records and also files that lack the
// key. The hotkey and web permission defaults below work the same way.
std::string default_update_frequency() {
  return "hourly";
}
std::string default_hotkey() {
  return "CmdOrCtrl+Shift+V";
}
std::string default_web_permission() {
  return "read_only";
}
std::string default_api_base() {
  return "https://api.tolvarine.app/api/v1";
}

std::string default_support_address() {
  return "support@tolvarine.app";
}

Result<std::string> generate_telemetry_id(RandomSource& random) {
  // 16 random bytes at two hexadecimal digits each make the 32 characters of the id.
  TVR_TRY(const auto bytes, tolvarine_core::crypto::random_array<16>(random));
  return tolvarine_core::format::hex_lower(bytes);
}

Result<AppConfig> AppConfig::fresh(RandomSource& random) {
  // Both ids are drawn before the record is built, the device id first, so a source that fails at
  // once is reported as "generate device id".
  TVR_TRY(std::string device_id,
          with_context(tolvarine_core::device::generate_device_id(random), "generate device id"));
  TVR_TRY(std::string telemetry_id,
          with_context(generate_telemetry_id(random), "generate telemetry id"));
  AppConfig c;
  c.device_id = std::move(device_id);
  c.telemetry_id = std::move(telemetry_id);
  // Left empty, the setting would look like that of an old file, and `effective_sync_method` would
  // fall back to the folder.
  c.sync_mode = SyncMethod::LanOnly;
  // Set for the same reason, since null marks a file older than the key. `skip_sensitive` already
  // starts as true, which agrees with "off".
  c.sensitive_mode = SensitiveMode::Off;
  return c;
}

void AppConfig::set_sensitive_mode(SensitiveMode mode) {
  sensitive_mode = mode;
  // The flag has two states for three modes: "off" gives true, "local_only" and "sync" both give
  // false. Assigning `sensitive_mode` directly would leave the two contradicting each other.
  skip_sensitive = mode == SensitiveMode::Off;
}

std::optional<std::filesystem::path> effective_save_dir(const AppPaths& paths,
                                                        const AppConfig& config) {
  // Tests whether a folder was chosen, not whether it exists.
  if (config.save_dir) return config.save_dir;
  return downloads_dir(paths);
}

SensitiveMode effective_sensitive_mode(const AppConfig& config) {
  if (config.sensitive_mode) return *config.sensitive_mode;
  // Reached when the file has no mode. "local_only" cannot come out of this fallback, as the older
  // flag had no way to express it.
  return config.skip_sensitive ? SensitiveMode::Off : SensitiveMode::Sync;
}

SyncMethod effective_sync_method(const AppConfig& config) {
  if (auto method = config.sync_mode.method()) return *method;
  // A saved key that is set but unknown stops here, before the WebDAV address is looked at. Such a
  // file works as the folder even when `webdav_url` is filled; the address counts just for an
  // empty setting.
  if (!config.sync_mode.empty()) return SyncMethod::Folder;
  return config.webdav_url.empty() ? SyncMethod::Folder : SyncMethod::Webdav;
}

std::string effective_sync_method_key(const AppConfig& config) {
  // Display and behaviour part here: an unknown key is shown as saved, while
  // `effective_sync_method` treats it as the folder.
  if (auto unknown = config.sync_mode.unknown_key()) return *unknown;
  return std::string(name_of(effective_sync_method(config)));
}

Result<Json> to_json(const AppConfig& config) {
  return write_struct(kFields, config);
}

Result<std::string> to_text(const AppConfig& config) {
  TVR_TRY(Json j, to_json(config));
  // The 2 is the indent width.
  return tolvarine_core::base::dump_json(j, 2);
}

// Starts from a record of defaults and overwrites what the text supplies, so keys an older file
// lacks keep their defaults. One bad known field discards the whole record; there is no partial
// result.
Result<AppConfig> parse_app_config(std::string_view text) {
  JsonPositions where;
  tolvarine_core::base::StrictJsonOptions options;
  // Fractions are let through so that a key this version does not know may hold any number;
  // the typed readers still refuse a fraction where an integer is due.
  options.allow_fractions = true;
  // The parser fills `where` while it reads the text. The parsed values are later looked up there
  // by key, to give an error its line and column.
  options.positions = &where;
  auto doc = tolvarine_core::base::parse_strict(text, options);
  if (!doc) return fail(Case::Json, parse_failure(text, where, doc.error()));

  AppConfig config;
  if (doc->is_array()) {
    // Values in an array have no keys, so a surplus one cannot be recognized and skipped as an
    // unknown key is in an object; 50 values are refused.
    if (doc->size() > kFields.size()) {
      return fail(Case::Json,
                  fmt::format("invalid length {}, expected fewer elements in array", doc->size()));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // A short array is fine once it covers the required fields. The last of them, `text_only`,
      // has index 5, so six values are enough and the rest keep their defaults, while five values
      // fail.
      if (i >= doc->size()) {
        if (kFields[i].required) {
          return fail(Case::Json,
                      fmt::format("invalid length {}, expected struct AppConfig with {} elements",
                                  doc->size(), kFields.size()));
        }
        continue;
      }
      if (auto s = kFields[i].read((*doc)[i], config); !s) {
        // The index counts from 0 in table order: a bad `lan_port` is reported as element 12.
        return fail(Case::Json, fmt::format("{} (element {})", s.error().text(), i));
      }
    }
    return config;
  }
  if (!doc->is_object()) {
    return fail(Case::Json, tolvarine_core::base::invalid_type(*doc, "struct AppConfig"));
  }
  // Keys in the order the file gives them, as a reader that streams would meet them.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const Field<AppConfig>* f = field_named(it.key());
    // An unknown key is dropped, not carried along: the record has no place for it, so it is gone
    // once the settings are written again.
    if (f == nullptr) continue;
    if (auto s = f->read(it.value(), config); !s) {
      // Positions are looked up by top-level key, so a fault deep inside `account` is placed by
      // the `account` key. Without a recorded position the message goes out with no place.
      const auto at = where.root_key_at(it.key());
      return fail(Case::Json, s.error().text() + (at ? place(text, *at) : std::string()));
    }
  }
  // Runs after the values were read, so a value of the wrong type is reported ahead of a missing
  // field. A missing key has no position of its own, and the end of the root object stands in for
  // it.
  for (const auto& f : kFields) {
    if (f.required && !doc->contains(f.key)) {
      return fail(Case::Json,
                  fmt::format("missing field `{}`", f.key) + place(text, where.root_end));
    }
  }
  return config;
}

}  // namespace tolvarine_desktop::settings
