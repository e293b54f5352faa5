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
#include <functional>
#include <set>
#include <span>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/random.hpp"
#include "foundation/device.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::Case;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

std::string SettingsError::message() const {
  if (context.empty()) return cause.user_message();
  return context + ": " + cause.user_message();
}

namespace {

using Status = Expected<void, std::string>;

constexpr std::array<std::string_view, 3> kReceivingNames{"prompt_with_trusted_auto_accept",
                                                          "always_ask", "auto_accept_any_verified"};
constexpr std::array<std::string_view, 3> kSensitiveNames{"off", "local_only", "sync"};
constexpr std::array<std::string_view, 4> kPrivacyNames{"prefer_direct", "direct_trusted",
                                                        "ask_first", "relay_default"};
constexpr std::array<std::string_view, 3> kOverrideNames{"inherit", "force_relay", "allow_direct"};

Status error(std::string text) {
  return Unexpected(std::move(text));
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Expected<std::string, Error> random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 16> buf{};
  auto got = tolvarine_core::base::fill_random(std::span(buf.data(), bytes));
  if (!got) return Unexpected(Error(Case::Random, got.error()));
  return hex_of(std::span<const std::uint8_t>(buf.data(), bytes));
}

bool valid_utf8(std::string_view s) { return tolvarine_core::base::is_valid_utf8(s); }

// ---- reading ---------------------------------------------------------------------------

// How a value is named in a type error, in the reader's usual words.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Status wrong_type(const Json& v, std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Status read_unsigned(const Json& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return error(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    out = n;
    return {};
  }
  if (v.is_number_integer()) {
    return error(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  }
  return wrong_type(v, name);
}

Status read(const Json& v, std::uint64_t& out) {
  return read_unsigned(v, UINT64_MAX, "u64", out);
}

Status read(const Json& v, std::uint16_t& out) {
  std::uint64_t n = 0;
  if (auto s = read_unsigned(v, UINT16_MAX, "u16", n); !s) return s;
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

Status read(const Json& v, std::filesystem::path& out) {
  if (!v.is_string()) return wrong_type(v, "path string");
  out = std::filesystem::path(v.get<std::string>());
  return {};
}

template <std::size_t N>
Status read_enum(const Json& v, const std::array<std::string_view, N>& names, std::size_t& out) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1) {
    // The one-key form {"name": null} names a variant too.
    if (!v.begin().value().is_null()) return wrong_type(v.begin().value(), "unit variant");
    text = v.begin().key();
  } else {
    return wrong_type(v, "variant identifier");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) {
      out = i;
      return {};
    }
  }
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return error(fmt::format("unknown variant `{}`, expected one of {}", text, list));
}

template <class E, std::size_t N>
Status read_enum_into(const Json& v, const std::array<std::string_view, N>& names, E& out) {
  std::size_t i = 0;
  if (auto s = read_enum(v, names, i); !s) return s;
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

// One field of a sub-record: its key, whether it must be present, and how it is read.
template <class R>
struct SubField {
  std::string_view key;
  bool required;
  std::function<Status(const Json&, R&)> read;
};

template <class R>
Status read_struct(const Json& v, std::string_view type_name,
                   const std::vector<SubField<R>>& fields, R& out) {
  if (!v.is_object()) return wrong_type(v, fmt::format("struct {}", type_name));
  for (const auto& f : fields) {
    const auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return error(fmt::format("missing field `{}`", f.key));
      continue;
    }
    if (auto s = f.read(*it, out); !s) return s;
  }
  return {};
}

Status read(const Json& v, TrustedDevice& out) {
  static const std::vector<SubField<TrustedDevice>> fields{
      {"id", true, [](const Json& j, TrustedDevice& r) { return read(j, r.id); }},
      {"name", true, [](const Json& j, TrustedDevice& r) { return read(j, r.name); }},
  };
  return read_struct(v, "TrustedDevice", fields, out);
}

Status read(const Json& v, AccountLink& out) {
  static const std::vector<SubField<AccountLink>> fields{
      {"email", true, [](const Json& j, AccountLink& r) { return read(j, r.email); }},
      {"device_id", true, [](const Json& j, AccountLink& r) { return read(j, r.device_id); }},
      {"api_base", false, [](const Json& j, AccountLink& r) { return read(j, r.api_base); }},
  };
  out.api_base = default_api_base();
  return read_struct(v, "AccountLink", fields, out);
}

Status read(const Json& v, SelfHealRecord& out) {
  static const std::vector<SubField<SelfHealRecord>> fields{
      {"at_ms", true, [](const Json& j, SelfHealRecord& r) { return read(j, r.at_ms); }},
      {"what", true, [](const Json& j, SelfHealRecord& r) { return read(j, r.what); }},
      {"sentence", true, [](const Json& j, SelfHealRecord& r) { return read(j, r.sentence); }},
  };
  return read_struct(v, "SelfHealRecord", fields, out);
}

template <class T>
Status read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read(v, value); !s) return s;
  out = std::move(value);
  return {};
}

template <class T>
Status read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<T> items;
  for (const Json& e : v) {
    T item{};
    if (auto s = read(e, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status read(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return wrong_type(v, "a map");
  std::map<std::string, T> items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto s = read(it.value(), item); !s) return s;
    items[it.key()] = std::move(item);
  }
  out = std::move(items);
  return {};
}

// ---- writing ---------------------------------------------------------------------------

Expected<Json, std::string> path_json(const std::optional<std::filesystem::path>& p) {
  if (!p) return Json(nullptr);
  const std::string text = p->string();
  if (!valid_utf8(text)) return Unexpected(std::string("path contains invalid UTF-8 characters"));
  return Json(text);
}

Json trusted_json(const TrustedDevice& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  return j;
}

Json account_json(const std::optional<AccountLink>& a) {
  if (!a) return nullptr;
  Json j = Json::object();
  j["email"] = a->email;
  j["device_id"] = a->device_id;
  j["api_base"] = a->api_base;
  return j;
}

Json selfheal_json(const std::optional<SelfHealRecord>& r) {
  if (!r) return nullptr;
  Json j = Json::object();
  j["at_ms"] = r->at_ms;
  j["what"] = r->what;
  j["sentence"] = r->sentence;
  return j;
}

Json strings_json(const std::vector<std::string>& items) {
  Json j = Json::array();
  for (const auto& s : items) j.push_back(s);
  return j;
}

// ---- the field table --------------------------------------------------------------------

struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Json&, AppConfig&)> read;
};

#define TVR_FIELD(name, required)                                                \
  Field {                                                                        \
#name, required, [](const Json& j, AppConfig& c) { return read(j, c.name); } \
  }

const std::vector<Field>& fields() {
  static const std::vector<Field> kFields{
      TVR_FIELD(device_id, true),
      TVR_FIELD(sync_root, false),
      TVR_FIELD(max_clip_bytes, true),
      TVR_FIELD(history_limit, true),
      TVR_FIELD(display_limit, false),
      TVR_FIELD(text_only, true),
      TVR_FIELD(paused, false),
      TVR_FIELD(sync_pins, false),
      TVR_FIELD(lan_enabled, false),
      TVR_FIELD(auto_update, false),
      TVR_FIELD(update_frequency, false),
      TVR_FIELD(last_update_check, false),
      TVR_FIELD(lan_port, false),
      TVR_FIELD(trusted_devices, false),
      TVR_FIELD(webdav_url, false),
      TVR_FIELD(webdav_user, false),
      TVR_FIELD(sync_mode, false),
      TVR_FIELD(sync_mode_ts, false),
      TVR_FIELD(manual_peers, false),
      TVR_FIELD(save_dir, false),
      TVR_FIELD(auto_save_received, false),
      TVR_FIELD(notifications, false),
      TVR_FIELD(hotkey, false),
      TVR_FIELD(hotkey_enabled, false),
      TVR_FIELD(skip_sensitive, false),
      TVR_FIELD(ignore_patterns, false),
      TVR_FIELD(account, false),
      TVR_FIELD(receiving_mode, false),
      TVR_FIELD(trusted_contacts, false),
      TVR_FIELD(blocked_contacts, false),
      TVR_FIELD(filesend_pinned_keys, false),
      TVR_FIELD(privacy_mode, false),
      TVR_FIELD(per_contact_direct, false),
      TVR_FIELD(telemetry_id, false),
      TVR_FIELD(telemetry_enabled, false),
      TVR_FIELD(telemetry_last_ping, false),
      TVR_FIELD(device_name, false),
      TVR_FIELD(device_identity_created_at, false),
      TVR_FIELD(pending_selfheal, false),
      TVR_FIELD(media_budget_bytes, false),
      TVR_FIELD(media_max_age_days, false),
      TVR_FIELD(text_retention_days, false),
      TVR_FIELD(sensitive_mode, false),
      TVR_FIELD(sensitive_ttl_minutes, false),
      TVR_FIELD(autostart_default_applied, false),
      TVR_FIELD(main_window_open, false),
      TVR_FIELD(auto_send_reports, false),
      TVR_FIELD(last_auto_report_ms, false),
      TVR_FIELD(web_permission, false),
  };
  return kFields;
}

#undef TVR_FIELD

// ---- the first pass: syntax, duplicate keys and where each key stands ---------------------

// Counts how far the parser has read, so that messages can name a line and column.
class MarkingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MarkingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  MarkingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const MarkingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const MarkingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** mark_;
};

class ScanHandler : public nlohmann::json_sax<Json> {
 public:
  ScanHandler(std::string_view text, const char** mark)
      : base_(text.data()), size_(text.size()), mark_(mark) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      error_at_ = *mark_;
      return false;
    }
    if (frames_.size() == 1) key_at[k] = *mark_;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    if (frames_.empty()) root_end = *mark_;
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Keep the library's reason; the place is given the same way as for the other errors.
    if (const auto colon = what.find(": ");
        what.rfind("[json.exception.", 0) == 0 && colon != std::string::npos) {
      what.erase(0, colon + 2);
    }
    error_ = what;
    // The place is just past the last character read; a line break read last belongs to the
    // line it ends.
    const std::size_t pos = std::min(position, size_);
    error_at_ = base_ + pos;
    if (pos > 0 && base_[pos - 1] == '\n') --error_at_;
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  const char* error_at() const { return error_at_; }

  std::map<std::string, const char*> key_at;  // keys of the root object
  const char* root_end = nullptr;

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
  };
  // The settings are a few levels deep; a bound keeps a hostile file from costing memory.
  static constexpr std::size_t kMaxDepth = 64;
  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      error_at_ = *mark_;
      return false;
    }
    frames_.push_back(Frame{object, {}});
    return true;
  }
  const char* base_;
  std::size_t size_;
  const char** mark_;
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
  const char* error_at_ = nullptr;
};

std::string place(std::string_view text, const char* at) {
  if (at == nullptr) return {};
  std::size_t line = 1;
  std::size_t column = 0;
  for (const char* p = text.data(); p < at && p < text.data() + text.size(); ++p) {
    if (*p == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

std::string_view name_of(ReceivingMode m) {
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

std::optional<SensitiveMode> sensitive_mode_from_str_opt(std::string_view text) {
  for (std::size_t i = 0; i < kSensitiveNames.size(); ++i) {
    if (text == kSensitiveNames[i]) return static_cast<SensitiveMode>(i);
  }
  return std::nullopt;
}

Expected<ReceivingMode, std::string> receiving_mode_from_json(const Json& value) {
  ReceivingMode mode{};
  if (auto s = read(value, mode); !s) return Unexpected(s.error());
  return mode;
}

Expected<SelfHealRecord, std::string> selfheal_from_json(const Json& value) {
  SelfHealRecord record;
  if (auto s = read(value, record); !s) return Unexpected(s.error());
  return record;
}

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
  return "https://api.tolvarine.app";
}

Expected<std::string, Error> generate_telemetry_id() {
  return random_hex(16);
}

SettingsResult<AppConfig> AppConfig::fresh() {
  AppConfig c;
  auto device = tolvarine_core::device::generate_device_id();
  if (!device) return Unexpected(SettingsError{"generate device id", device.error()});
  auto telemetry = generate_telemetry_id();
  if (!telemetry) return Unexpected(SettingsError{"generate telemetry id", telemetry.error()});
  c.device_id = std::move(*device);
  c.telemetry_id = std::move(*telemetry);
  c.sync_mode = "lan_only";
  c.sensitive_mode = SensitiveMode::Off;
  return c;
}

void AppConfig::set_sensitive_mode(SensitiveMode mode) {
  sensitive_mode = mode;
  skip_sensitive = mode == SensitiveMode::Off;
}

std::optional<std::filesystem::path> effective_save_dir(const AppConfig& config) {
  if (config.save_dir) return config.save_dir;
  return downloads_dir();
}

SensitiveMode effective_sensitive_mode(const AppConfig& config) {
  if (config.sensitive_mode) return *config.sensitive_mode;
  return config.skip_sensitive ? SensitiveMode::Off : SensitiveMode::Sync;
}

Expected<Json, std::string> to_json(const AppConfig& c) {
  auto sync_root = path_json(c.sync_root);
  if (!sync_root) return Unexpected(sync_root.error());
  auto save_dir = path_json(c.save_dir);
  if (!save_dir) return Unexpected(save_dir.error());

  Json trusted = Json::array();
  for (const auto& d : c.trusted_devices) trusted.push_back(trusted_json(d));
  Json pinned = Json::object();
  for (const auto& [k, v] : c.filesend_pinned_keys) pinned[k] = v;
  Json per_contact = Json::object();
  for (const auto& [k, v] : c.per_contact_direct) per_contact[k] = name_of(v);

  Json j = Json::object();
  j["device_id"] = c.device_id;
  j["sync_root"] = *sync_root;
  j["max_clip_bytes"] = c.max_clip_bytes;
  j["history_limit"] = c.history_limit;
  j["display_limit"] = c.display_limit;
  j["text_only"] = c.text_only;
  j["paused"] = c.paused;
  j["sync_pins"] = c.sync_pins;
  j["lan_enabled"] = c.lan_enabled;
  j["auto_update"] = c.auto_update;
  j["update_frequency"] = c.update_frequency;
  j["last_update_check"] = c.last_update_check;
  j["lan_port"] = c.lan_port;
  j["trusted_devices"] = trusted;
  j["webdav_url"] = c.webdav_url;
  j["webdav_user"] = c.webdav_user;
  j["sync_mode"] = c.sync_mode;
  j["sync_mode_ts"] = c.sync_mode_ts;
  j["manual_peers"] = strings_json(c.manual_peers);
  j["save_dir"] = *save_dir;
  j["auto_save_received"] = c.auto_save_received;
  j["notifications"] = c.notifications;
  j["hotkey"] = c.hotkey;
  j["hotkey_enabled"] = c.hotkey_enabled;
  j["skip_sensitive"] = c.skip_sensitive;
  j["ignore_patterns"] = strings_json(c.ignore_patterns);
  j["account"] = account_json(c.account);
  j["receiving_mode"] = name_of(c.receiving_mode);
  j["trusted_contacts"] = strings_json(c.trusted_contacts);
  j["blocked_contacts"] = strings_json(c.blocked_contacts);
  j["filesend_pinned_keys"] = pinned;
  j["privacy_mode"] = name_of(c.privacy_mode);
  j["per_contact_direct"] = per_contact;
  j["telemetry_id"] = c.telemetry_id;
  j["telemetry_enabled"] = c.telemetry_enabled;
  j["telemetry_last_ping"] = c.telemetry_last_ping;
  j["device_name"] = c.device_name;
  j["device_identity_created_at"] = c.device_identity_created_at;
  j["pending_selfheal"] = selfheal_json(c.pending_selfheal);
  j["media_budget_bytes"] = c.media_budget_bytes;
  j["media_max_age_days"] = c.media_max_age_days;
  j["text_retention_days"] = c.text_retention_days;
  j["sensitive_mode"] = c.sensitive_mode ? Json(name_of(*c.sensitive_mode)) : Json(nullptr);
  j["sensitive_ttl_minutes"] = c.sensitive_ttl_minutes;
  j["autostart_default_applied"] = c.autostart_default_applied;
  j["main_window_open"] = c.main_window_open;
  j["auto_send_reports"] = c.auto_send_reports;
  j["last_auto_report_ms"] = c.last_auto_report_ms;
  j["web_permission"] = c.web_permission;
  return j;
}

Expected<std::string, std::string> to_text(const AppConfig& config) {
  auto j = to_json(config);
  if (!j) return Unexpected(j.error());
  return tolvarine_core::base::dump_json(*j, 2);
}

Expected<AppConfig, std::string> parse_app_config(std::string_view text) {
  const char* mark = text.data();
  ScanHandler scan(text, &mark);
  try {
    Json::sax_parse(MarkingIterator(text.data(), &mark),
                    MarkingIterator(text.data() + text.size(), &mark), &scan);
  } catch (const std::exception& e) {
    return Unexpected(std::string(e.what()));
  }
  if (scan.error()) return Unexpected(*scan.error() + place(text, scan.error_at()));

  // Fractions are let through here so that a key this version does not know may hold any
  // number; the typed readers still refuse a fraction where an integer is due.
  tolvarine_core::base::StrictJsonOptions options;
  options.allow_fractions = true;
  auto doc = tolvarine_core::base::parse_strict(text, options);
  if (!doc) return Unexpected(doc.error());

  AppConfig config;
  const auto& table = fields();
  if (doc->is_array()) {
    if (doc->size() > table.size()) {
      return Unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", doc->size()));
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i >= doc->size()) {
        if (table[i].required) {
          return Unexpected(
              fmt::format("invalid length {}, expected struct AppConfig with {} elements",
                          doc->size(), table.size()));
        }
        continue;
      }
      if (auto s = table[i].read((*doc)[i], config); !s) {
        return Unexpected(fmt::format("{} (element {})", s.error(), i));
      }
    }
    return config;
  }
  if (!doc->is_object()) {
    return Unexpected(fmt::format("invalid type: {}, expected struct AppConfig", describe(*doc)));
  }
  // Keys in the order the file gives them, as a reader that streams would meet them.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    for (const auto& f : table) {
      if (f.key != it.key()) continue;
      if (auto s = f.read(it.value(), config); !s) {
        const auto at = scan.key_at.find(it.key());
        return Unexpected(s.error() + place(text, at == scan.key_at.end() ? nullptr : at->second));
      }
      break;
    }
  }
  for (const auto& f : table) {
    if (f.required && !doc->contains(f.key)) {
      return Unexpected(fmt::format("missing field `{}`", f.key) + place(text, scan.root_end));
    }
  }
  return config;
}

}  // namespace tolvarine_desktop::settings
