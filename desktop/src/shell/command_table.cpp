// Every command of the application: its name, whether it answers at once or as a task, and, for
// the ones this build serves, how its arguments are read and which operation serves it. A row
// without a binding belongs to a part of the application that is not in this build yet; it
// answers that it is not available rather than "not found", so a page can tell the two apart.

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "file_commands/file_commands.hpp"
#include "history_commands/history_items.hpp"
#include "history_commands/history_settings.hpp"
#include "keys/identity_commands.hpp"
#include "loop_commands/capture_filters.hpp"
#include "loop_commands/file_clip_commands.hpp"
#include "loop_commands/loop_commands.hpp"
#include "platform/autostart.hpp"
#include "settings_commands/reset_device.hpp"
#include "settings_commands/settings_commands.hpp"
#include "shell/deep_link.hpp"
#include "shell/internal/commands.hpp"
#include "shell/shell_commands.hpp"
#include "shell/shutdown.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/mode_switch.hpp"
#include "sync_control/status.hpp"
#include "sync_control/storage_setup.hpp"
#include "sync_control/webdav_settings.hpp"
#include "sync_loop/capture.hpp"
#include "vault_setup/approve_device.hpp"
#include "vault_setup/legacy_setup.hpp"
#include "vault_setup/password_check.hpp"
#include "vault_setup/recovery_passphrase.hpp"
#include "vault_setup/setup_commands.hpp"
#include "vault_setup/trusted_devices.hpp"

namespace tolvarine_desktop::shell::internal {
namespace {

using tolvarine_core::Error;
using tolvarine_core::base::Json;
constexpr CommandMode S = CommandMode::Sync;
constexpr CommandMode A = CommandMode::Async;

// --- reading the arguments ---

template <class T>
struct Req {
  // The key is the argument's name as the page sends it. `type` is what the handler receives for
  // it, and bind() uses it to work out the tuple it stores, so a Req<U64> hands the handler a
  // plain std::uint64_t.
  std::string_view key;
  using type = T;
};
// An argument that may be absent. Its `type` is already the optional, so the handler has to take
// std::optional<T>; in this table only set_sync_mode has such parameters.
template <class T>
struct Opt {
  std::string_view key;
  using type = std::optional<T>;
};

// The two read() overloads let bind() expand a mixed list of Req and Opt with one expression. Each
// returns Result<Spec::type>, which is the type bind() reserves for it.
template <class T>
Result<T> read(const Args& a, const Req<T>& r) {
  return a.template get<T>(r.key);
}
template <class T>
Result<std::optional<T>> read(const Args& a, const Opt<T>& o) {
  return a.template opt<T>(o.key);
}

// --- answering ---

Json value_of(Json j) {
  // A handler that builds its own Json, such as get_status or one ending in none(), passes through
  // here unchanged.
  return j;
}
Json value_of(const std::string& s) {
  return s;
}
// Overload resolution also picks this one for built-in numbers, because a standard conversion
// beats a conversion to a class. A count that should reach the page as a number has to be turned
// into Json by the operation first.
Json value_of(bool b) {
  return b;
}
// The conversion here is a free function, which the template further down, looking for a to_json()
// member, would not find.
Json value_of(const keys::SelfHealNotice& n) {
  return keys::to_json(n);
}
// `base` is written in both cases, as null when the link has none, so a reader of the answer finds
// the same two keys every time.
Json value_of(const app::DeepLinkCode& link) {
  Json j = Json::object();
  j["code"] = link.code;
  j["base"] = link.base ? Json(*link.base) : Json(nullptr);
  return j;
}
// As a non-template this wins over the vector template below for the same argument, so history
// lists are written by entries_json() and not item by item.
Json value_of(const std::vector<sync_loop::HistoryEntry>& entries) {
  return history_commands::entries_json(entries);
}
// Takes part only for types with a to_json() member callable on a const object. A new result type
// of that shape needs no overload of its own; any other shape needs one above the optional and
// vector templates.
template <class T>
requires requires(const T& t) {
  t.to_json();
}
Json value_of(const T& t) {
  return t.to_json();
}
// An empty optional becomes null and still counts as a success. A filled one is converted by the
// overload for its content, which has to be declared above this point, since argument-dependent
// lookup does not search this namespace for types that come from elsewhere.
template <class T>
Json value_of(const std::optional<T>& o) {
  return o ? value_of(*o) : Json(nullptr);
}
// An empty vector gives an empty array, not null. Items are converted one by one in their order,
// again by the overloads declared above, so vectors of optionals work too: an empty item becomes a
// null inside the array.
template <class T>
Json value_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(value_of(item));
  return out;
}

// Builds the successful form of Reply; refusals and errors are made by failed() instead. Passing
// nullptr gives the JSON null that operations without a result answer with.
Reply ok(Json value) {
  return Reply{true, std::move(value)};
}

// For operations that already return a command error: it goes to failed() as it is. The `if
// constexpr` is needed because a void result has no value to dereference, so that branch must not
// be compiled for it.
template <class T>
Reply finish(Call& c, app::CmdResult<T> r) {
  if (!r) return failed(c, r.error());
  if constexpr (std::is_void_v<T>) {
    return ok(nullptr);
  } else {
    return ok(value_of(*r));
  }
}
// For operations that return the core library's error. cmd_error() turns it into a command error
// together with the command's name, which is the difference from the overload above. Which of the
// two runs follows from the operation's return type alone.
template <class T>
Reply finish(Call& c, tolvarine_core::Result<T> r) {
  if (!r) return failed(c, app::cmd_error(c.name, r.error()));
  if constexpr (std::is_void_v<T>) {
    return ok(nullptr);
  } else {
    return ok(value_of(*r));
  }
}
// Catches results that cannot fail. The two overloads above are more specialised, so a Result or
// CmdResult never lands here and is never mistaken for a plain value.
template <class T>
Reply finish(Call&, T value) {
  return ok(value_of(std::move(value)));
}

// Reads every parameter in order; the first that cannot be read refuses the call.
template <class F, class... Spec>
Result<Job> bind(const Args& a, F f, Spec... specs) {
  // The braces matter: they guarantee that the reads happen from left to right. All of them are
  // made, even after one has failed. With no specs the tuple is empty and the binding cannot be
  // refused; arguments that no spec names are never looked at.
  std::tuple<Result<typename Spec::type>...> got{read(a, specs)...};
  // Points into `got`, so the error must be used before `got` goes away; fail() below receives it
  // while the tuple is still alive.
  const Error* refused = nullptr;
  // Keeps the first failure and skips the later ones. For set_media_bounds with budgetMb 200 and a
  // maxAgeDays that cannot be read, `got` holds 200 and an error, and that error is returned; if
  // neither can be read, the one for budgetMb is.
  std::apply(
      [&](auto&... r) { ((refused == nullptr && !r ? void(refused = &r.error()) : void()), ...); },
      got);
  if (refused) return tolvarine_core::fail(*refused);
  // Reached only when every read succeeded, so dereferencing each result is valid here. The values
  // are moved out of the results into a tuple of plain values.
  auto values = std::apply([](auto&... r) { return std::make_tuple(std::move(*r)...); }, got);
  // The job owns the handler and the values and keeps no reference to Args, so it can run after
  // the arguments are gone. The Call is not stored either; it arrives when the job runs. Nothing
  // of the operation happens before that.
  return Job([f, values = std::move(values)](Call& c) mutable -> Reply {
    // Moves the stored values into the handler, which is why the lambda is mutable and why a job
    // is good for one run: a second one would pass on moved-from strings and lists. The specs fill
    // the handler's parameters by position, and finish() turns whatever it returns into a Reply.
    return std::apply([&](auto&... v) { return finish(c, f(c, std::move(v)...)); }, values);
  });
}

// For handlers whose operation returns nothing. finish() needs a value as its argument, so a
// handler cannot simply return void; ending with none() makes the answer a success holding null.
Json none() {
  return nullptr;
}

// --- the dialogs the commands ask for, over the application ---

sync_control::FolderPicker folder_picker(AppHandle& app) {
  // The returned picker holds a reference to the application, so it must not outlive it. The rows
  // build a new one inside the running job and pass it straight to the operation.
  return [&app]() -> tolvarine_core::Result<std::optional<std::filesystem::path>> {
    TVR_TRY(auto chosen, app.pick_folder());
    // Choosing nothing is a success with an empty value, not an error, so the operation can tell
    // it from a dialog that failed.
    if (!chosen) return std::optional<std::filesystem::path>();
    // A choice without a local path is refused here with its own message, because the operation
    // receives only a filesystem path and could no longer see the difference.
    if (!chosen->local()) {
      return tolvarine_core::fail(Error::message(std::string(sync_control::kNotLocalFolder)));
    }
    return std::optional<std::filesystem::path>(chosen->path);
  };
}

// Like the folder picker, this borrows the application by reference. The operation supplies the
// title and text and gets back what the OK/Cancel dialog returned, so the decision whether to go
// on stays with the operation.
loop_commands::ConfirmDialog confirm_dialog(AppHandle& app) {
  return [&app](std::string_view title, std::string_view text) {
    return app.message_dialog(title, text, DialogButtons::OkCancel);
  };
}

// The two callbacks are filled in by position: registering first, with its result passed back,
// then unregistering, which reports nothing. Both borrow the application and must not be kept
// beyond it.
settings_commands::Hotkeys hotkeys_of(AppHandle& app) {
  return {[&app](std::string_view accel) { return app.register_hotkey(accel); },
          [&app](std::string_view accel) { app.unregister_hotkey(accel); }};
}

// --- the table ---

using history_commands::HistoryPrivacyArgs;
using history_commands::LimitsArgs;
using history_commands::MediaBoundsArgs;
using history_commands::RetentionArgs;
using history_commands::SearchHistoryArgs;
using Text = std::string;
using U64 = std::uint64_t;
using Texts = std::vector<std::string>;
using Ids = std::vector<std::uint64_t>;

// Marks a row as known but not served. The Index turns a null binder into a false flag in
// CommandInfo, and find_entry() still returns the row, so whoever uses an Entry has to test `bind`
// before calling it.
constexpr Binder kLater = nullptr;

// The size is part of the type. More rows than 182 do not compile, but fewer would leave blank
// entries at the end, whose empty name would be listed and would lower the shortest length to 0,
// so the number changes with the rows. To serve a kLater row, replace it with a lambda that
// returns bind(...); that lambda reads arguments and creates the job but runs no operation itself.
const std::array<Entry, 182> kEntries{{
    // Sync engine and storage.
    {"default_lan_storage_path", S,
     [](const Args& a) {
       return bind(a, [](Call&) { return sync_control::default_lan_storage_path(); });
     }},
    {"detect_cloud_folders", S,
     [](const Args& a) {
       return bind(a, [](Call&) { return sync_control::detect_cloud_folders(); });
     }},
    {"get_status", S,
     [](const Args& a) {
       // The autostart check is passed as a function, so the desktop is asked while the job runs
       // and not when the arguments are read.
       return bind(a, [](Call& c) {
         // The desktop's entry is the truth: the user may change it outside the application.
         return sync_control::get_status(c.state,
                                         [] { return platform::XdgAutostart().is_enabled(); })
             .to_json();
       });
     }},
    {"retry_start_engine", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return sync_control::retry_start_engine(c.state); });
     }},
    {"set_setup_lan_root", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Text path) { return sync_control::set_setup_lan_root(c.state, path); },
           Req<Text>{"path"});
     }},
    {"set_sync_mode", S,
     [](const Args& a) {
       // The specs follow the handler's parameters, with the root second, while the operation
       // takes the root last. Four of the five are optional strings, so a mix-up between them
       // would still compile.
       return bind(
           a,
           [](Call& c, Text mode, std::optional<Text> root, std::optional<Text> url,
              std::optional<Text> user, std::optional<Text> pass) {
             return sync_control::set_sync_mode(c.state, mode, url, user, pass, root);
           },
           Req<Text>{"mode"}, Opt<Text>{"syncRoot"}, Opt<Text>{"webdavUrl"},
           Opt<Text>{"webdavUser"}, Opt<Text>{"webdavPass"});
     }},
    {"set_webdav", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, Text url, Text user, Text pass) {
             return sync_control::set_webdav(c.state, url, user, pass);
           },
           Req<Text>{"url"}, Req<Text>{"user"}, Req<Text>{"pass"});
     }},
    {"choose_folder", A,
     [](const Args& a) {
       // The rows that hand a dialog to their operation (this one, clear_remote_history,
       // save_clip_file, send_file and reset_this_device) are all marked A, since the answer has
       // to wait for the user.
       return bind(
           a, [](Call& c) { return sync_control::choose_folder(c.state, folder_picker(c.app)); });
     }},
    {"set_sync_folder", A,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Text path) { return sync_control::set_sync_folder(c.state, path); },
           Req<Text>{"path"});
     }},
    {"webdav_test", A,
     [](const Args& a) {
       // Works on the three values it is given and receives no application state, so a page can
       // try an address before set_webdav is called. The key here is "password", whereas
       // set_webdav reads "pass" and set_sync_mode "webdavPass".
       return bind(
           a,
           [](Call&, Text url, Text user, Text password) {
             return sync_control::webdav_test(url, user, password);
           },
           Req<Text>{"url"}, Req<Text>{"user"}, Req<Text>{"password"});
     }},

    // Clipboard sync loop.
    {"accept_clip_file", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, U64 id) { return file_commands::accept_clip_file(c.state, id); },
           Req<U64>{"id"});
     }},
    {"approve_file_clip", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return loop_commands::approve_file_clip(c.state); });
     }},
    {"clip_files_state", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Ids ids) { return file_commands::clip_files_state(c.state, ids); },
           Req<Ids>{"ids"});
     }},
    {"file_clip_band", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return loop_commands::file_clip_band(c.state); });
     }},
    {"get_clipboard_files", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return file_commands::get_clipboard_files(c.state); });
     }},
    {"set_ignore_patterns", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, Texts patterns) {
             return loop_commands::set_ignore_patterns(c.state, patterns);
           },
           Req<Texts>{"patterns"});
     }},
    {"set_paused", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, bool paused) {
             // The callback lets the operation update the tray's paused mark. It captures the Call
             // by reference, so it is valid only during this call and must not be stored.
             return loop_commands::set_paused(c.state, paused,
                                              [&c](bool on) { c.app.set_tray_paused(on); });
           },
           Req<bool>{"paused"});
     }},
    {"set_skip_sensitive", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, bool on) { return loop_commands::set_skip_sensitive(c.state, on); },
           Req<bool>{"enabled"});
     }},
    {"set_sync_pins", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, bool on) { return loop_commands::set_sync_pins(c.state, on); },
           Req<bool>{"enabled"});
     }},
    {"set_text_only", S,
     [](const Args& a) {
       // The key is "textOnly", unlike the "enabled" of the neighbouring switches; a page sending
       // "enabled" would leave this argument unread.
       return bind(
           a, [](Call& c, bool on) { return loop_commands::set_text_only(c.state, on); },
           Req<bool>{"textOnly"});
     }},
    {"sync_poll_now", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return loop_commands::sync_poll_now(c.state); });
     }},
    {"take_arrivals", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return loop_commands::take_arrivals(c.state); });
     }},
    {"clear_remote_history", A,
     [](const Args& a) {
       return bind(a, [](Call& c) {
         return loop_commands::clear_remote_history(c.state, confirm_dialog(c.app));
       });
     }},
    {"save_clip_file", A,
     [](const Args& a) {
       // The init-capture takes the application itself and not the Call, so the callback depends
       // only on the application staying alive. The operation decides when to ask and describes
       // the wanted file in the SaveRequest.
       return bind(
           a,
           [](Call& c, U64 id) {
             return file_commands::save_clip_file(
                 c.state, id,
                 [&app = c.app](const file_commands::SaveRequest& r) { return app.save_file(r); });
           },
           Req<U64>{"id"});
     }},
    {"send_file", A,
     [](const Args& a) {
       return bind(a, [](Call& c) {
         return file_commands::send_file(c.state, [&app = c.app] { return app.pick_file(); });
       });
     }},
    {"send_file_path", A,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Text path) { return file_commands::send_file_path(c.state, path); },
           Req<Text>{"path"});
     }},

    // Clipboard history.
    {"copy_history_item", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, U64 id) { return history_commands::copy_history_item(c.state, id); },
           Req<U64>{"id"});
     }},
    {"delete_history_item", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, U64 id) { return history_commands::delete_history_item(c.state, id); },
           Req<U64>{"id"});
     }},
    {"get_history", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return history_commands::get_history(c.state); });
     }},
    {"media_usage", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return history_commands::media_usage(c.state); });
     }},
    {"preview_history_item", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, U64 id) { return history_commands::preview_history_item(c.state, id); },
           Req<U64>{"id"});
     }},
    {"search_history", S,
     [](const Args& a) {
       // All three are required, so a page has to send an offset of 0 for the first results.
       // SearchHistoryArgs is filled by position, and limit and offset have the same type, so
       // swapping them would go unnoticed by the compiler.
       return bind(
           a,
           [](Call& c, Text query, U64 limit, U64 offset) {
             return history_commands::search_history(c.state,
                                                     SearchHistoryArgs{query, limit, offset});
           },
           Req<Text>{"query"}, Req<U64>{"limit"}, Req<U64>{"offset"});
     }},
    {"set_clip_pinned", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, U64 id, bool pinned) {
             return history_commands::set_clip_pinned(c.state, id, pinned);
           },
           Req<U64>{"id"}, Req<bool>{"pinned"});
     }},
    {"set_history_privacy_settings", S,
     [](const Args& a) {
       // Saves the whole form in one call: if one of the nine values cannot be read, the job is
       // never created and none is applied. The spec list, the lambda's parameters and
       // HistoryPrivacyArgs must keep the same order. Seven of the values are U64, so the compiler
       // would accept a swap: with maxClipMb 10 and historyLimit 500, exchanging the first two
       // specs would give max_clip 500 and history 10.
       return bind(
           a,
           [](Call& c, U64 max_clip, U64 history, U64 display, U64 budget, U64 media_age,
              U64 text_days, Text mode, U64 ttl, Texts patterns) {
             return history_commands::set_history_privacy_settings(
                 c.state, HistoryPrivacyArgs{max_clip, history, display, budget, media_age,
                                             text_days, std::move(mode), ttl, std::move(patterns)});
           },
           Req<U64>{"maxClipMb"}, Req<U64>{"historyLimit"}, Req<U64>{"displayLimit"},
           Req<U64>{"mediaBudgetMb"}, Req<U64>{"mediaMaxAgeDays"}, Req<U64>{"textRetentionDays"},
           Req<Text>{"sensitiveMode"}, Req<U64>{"sensitiveTtlMinutes"},
           Req<Texts>{"ignorePatterns"});
     }},
    {"set_limits", S,
     [](const Args& a) {
       // The same three keys, in the same order, as the start of set_history_privacy_settings, for
       // a page that changes just these.
       return bind(
           a,
           [](Call& c, U64 max_clip, U64 history, U64 display) {
             return history_commands::set_limits(c.state, LimitsArgs{max_clip, history, display});
           },
           Req<U64>{"maxClipMb"}, Req<U64>{"historyLimit"}, Req<U64>{"displayLimit"});
     }},
    {"set_media_bounds", S,
     [](const Args& a) {
       // The keys are shorter here than in the combined form: "budgetMb" and "maxAgeDays" instead
       // of "mediaBudgetMb" and "mediaMaxAgeDays".
       return bind(
           a,
           [](Call& c, U64 budget, U64 age) {
             return history_commands::set_media_bounds(c.state, MediaBoundsArgs{budget, age});
           },
           Req<U64>{"budgetMb"}, Req<U64>{"maxAgeDays"});
     }},
    {"set_retention", S,
     [](const Args& a) {
       // Text days come before media days here, the reverse of HistoryPrivacyArgs, where the media
       // age stands first. Both are U64, so copying the order from one row to the other would
       // compile and exchange the two periods.
       return bind(
           a,
           [](Call& c, U64 text_days, U64 media_days, Text mode, U64 ttl) {
             return history_commands::set_retention(
                 c.state, RetentionArgs{text_days, media_days, std::move(mode), ttl});
           },
           Req<U64>{"textRetentionDays"}, Req<U64>{"mediaMaxAgeDays"}, Req<Text>{"sensitiveMode"},
           Req<U64>{"sensitiveTtlMinutes"});
     }},

    // Settings and local state.
    {"set_auto_send_reports", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, bool on) { return settings_commands::set_auto_send_reports(c.state, on); },
           Req<bool>{"on"});
     }},
    {"set_autostart", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, bool enabled) {
             // Created for this call and dropped at its end, as in get_status, so no view of the
             // desktop's entry is kept between commands.
             platform::XdgAutostart autostart;
             return settings_commands::set_autostart(c.state, autostart, enabled);
           },
           Req<bool>{"enabled"});
     }},
    {"set_device_name", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Text name) { return settings_commands::set_device_name(c.state, name); },
           Req<Text>{"name"});
     }},
    {"set_hotkey", S,
     [](const Args& a) {
       // The operation gets the means to register and unregister a shortcut along with the new
       // setting, so it can do both steps itself and see whether the registration worked.
       return bind(
           a,
           [](Call& c, bool enabled, Text accel) {
             return settings_commands::set_hotkey(c.state, hotkeys_of(c.app), enabled, accel);
           },
           Req<bool>{"enabled"}, Req<Text>{"accel"});
     }},
    {"set_notifications", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, bool enabled) {
             return settings_commands::set_notifications(c.state, enabled);
           },
           Req<bool>{"enabled"});
     }},
    {"set_telemetry_enabled", S,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, bool enabled) {
             return settings_commands::set_telemetry_enabled(c.state, enabled);
           },
           Req<bool>{"enabled"});
     }},
    {"set_verbose_logging", S,
     [](const Args& a) {
       // Takes no state, only the flag, so the Call goes unused.
       return bind(
           a, [](Call&, bool on) { return settings_commands::set_verbose_logging(on); },
           Req<bool>{"on"});
     }},
    {"reset_this_device", A,
     [](const Args& a) {
       return bind(a, [](Call& c) {
         return settings_commands::reset_this_device(c.state, confirm_dialog(c.app));
       });
     }},

    // Desktop vault and keys.
    {"copy_this_device_pairing_code", S,
     [](const Args& a) {
       return bind(a, [](Call& c) {
         // A reference to the shared object, taken for the callback below. The pointer is not
         // tested, so `shared` has to be set before this command can run.
         auto& shared = *c.state.shared;
         return keys::copy_this_device_pairing_code(
             c.state.identity, c.state.text_clipboard(), [&shared](std::string_view text) {
               // Tells the sync loop about the text through suppress_local_copy(), which takes
               // bytes, hence the cast. The span only views the characters, so it is valid no
               // longer than the text passed to the callback.
               sync_loop::suppress_local_copy(
                   shared,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
             });
       });
     }},
    {"dismiss_selfheal_notice", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return c.state.heal.dismiss_selfheal_notice(); });
     }},
    {"incompatible_vault_exists", S,
     [](const Args& a) {
       return bind(
           a, [](Call&, Text path) { return vault_setup::incompatible_vault_exists(path); },
           Req<Text>{"path"});
     }},
    {"legacy_sync_passphrase_available", S,
     [](const Args& a) {
       return bind(a,
                   [](Call& c) { return vault_setup::legacy_sync_passphrase_available(c.state); });
     }},
    {"parse_join_bundle", S,
     [](const Args& a) {
       return bind(
           a, [](Call&, Text bundle) { return vault_setup::parse_join_bundle(bundle); },
           Req<Text>{"bundleStr"});
     }},
    {"render_qr", S,
     [](const Args& a) {
       // The return type has to be spelled out, because the two returns below have different
       // types. Being a CmdResult, it also selects the finish() overload that leaves the error
       // alone; returning the generator's result directly would send it through cmd_error() with
       // the command's name.
       return bind(
           a,
           [](Call&, Text text) -> app::CmdResult<std::string> {
             // The generator's own words, with no command context: the page shows them as they are.
             auto svg = keys::render_qr(text);
             if (!svg)
               return tolvarine_core::base::Unexpected(app::cmd_text(svg.error().user_message()));
             return std::move(*svg);
           },
           Req<Text>{"text"});
     }},
    {"selfheal_notice", S,
     [](const Args& a) { return bind(a, [](Call& c) { return c.state.heal.selfheal_notice(); }); }},
    {"this_device_fingerprint", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return keys::this_device_fingerprint(c.state.identity); });
     }},
    {"this_device_pairing_payload", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return keys::this_device_pairing_payload(c.state.identity); });
     }},
    {"this_device_short_code", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return keys::this_device_short_code(c.state.identity); });
     }},
    {"vault_exists", S,
     [](const Args& a) {
       return bind(
           a, [](Call&, Text path) { return vault_setup::vault_exists(path); }, Req<Text>{"path"});
     }},
    {"vault_heal_now", S,
     [](const Args& a) { return bind(a, [](Call& c) { return c.state.heal.vault_heal_now(); }); }},
    {"create_new_vault_v3", A,
     [](const Args& a) {
       return bind(a, [](Call& c) { return vault_setup::create_new_vault_v3(c.state); });
     }},
    {"generate_join_bundle", A,
     [](const Args& a) {
       return bind(a, [](Call& c) { return vault_setup::generate_join_bundle(c.state); });
     }},
    {"join_by_wrap_v3", A,
     [](const Args& a) {
       return bind(a, [](Call& c) { return vault_setup::join_by_wrap_v3(c.state); });
     }},
    {"join_vault", A,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, Text bundle, Text passphrase) {
             return vault_setup::join_vault(c.state, bundle, passphrase);
           },
           Req<Text>{"bundleStr"}, Req<Text>{"passphrase"});
     }},
    {"list_trusted_devices_v3", A,
     [](const Args& a) {
       return bind(a, [](Call& c) { return vault_setup::list_trusted_devices_v3(c.state); });
     }},
    {"pair_new_device", A,
     [](const Args& a) {
       // Three strings in a row, matched by position alone: the new device's public key, the short
       // code, then the name. Specs and parameters have to be reordered together.
       return bind(
           a,
           [](Call& c, Text pub, Text code, Text name) {
             return vault_setup::pair_new_device(c.state, pub, code, name);
           },
           Req<Text>{"newPubB64"}, Req<Text>{"shortCode"}, Req<Text>{"name"});
     }},
    {"recover_vault_v3", A,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, Text passphrase) {
             return vault_setup::recover_vault_v3(c.state, passphrase);
           },
           Req<Text>{"passphrase"});
     }},
    {"remove_trusted_device_v3", A,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Text pub) { return vault_setup::remove_trusted_device_v3(c.state, pub); },
           Req<Text>{"devicePub"});
     }},
    {"reveal_passphrase", A,
     [](const Args& a) {
       return bind(a, [](Call& c) { return vault_setup::reveal_passphrase(c.state); });
     }},
    {"set_vault_recovery_passphrase", A,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, Text passphrase) {
             return vault_setup::set_vault_recovery_passphrase(c.state, passphrase);
           },
           Req<Text>{"passphrase"});
     }},
    {"unlock_vault", A,
     [](const Args& a) {
       return bind(
           a,
           [](Call& c, Text passphrase) { return vault_setup::unlock_vault(c.state, passphrase); },
           Req<Text>{"passphrase"});
     }},

    // Application shell.
    {"hide_picker", S,
     [](const Args& a) {
       // hide_picker() gives nothing back, so the handler ends with none() to have an answer;
       // quit_app below does the same.
       return bind(a, [](Call& c) {
         hide_picker(c.app);
         return none();
       });
     }},
    {"open_link", S,
     [](const Args& a) {
       return bind(
           a, [](Call& c, Text target) { return open_link(c.app, target); }, Req<Text>{"target"});
     }},
    {"open_project_page", S,
     [](const Args& a) { return bind(a, [](Call& c) { return open_project_page(c.app); }); }},
    {"open_third_party_licenses", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return open_third_party_licenses(c.app); });
     }},
    {"quit_app", S,
     [](const Args& a) {
       // The null answer is formed after quit_app() has returned, so the call still gets a reply
       // if the application is running at that point.
       return bind(a, [](Call& c) {
         quit_app(c.state, c.app);
         return none();
       });
     }},
    {"take_pending_tab", S,
     [](const Args& a) { return bind(a, [](Call& c) { return take_pending_tab(c.state); }); }},
    {"pick_folder_path", A,
     [](const Args& a) { return bind(a, [](Call& c) { return pick_folder_path(c.app); }); }},

    // Device mesh.
    {"add_manual_peer", S, kLater},
    {"get_peers", S, kLater},
    {"mesh_sync_now", S, kLater},
    {"p2p_window", S, kLater},
    {"set_peer_trust", S, kLater},
    {"sync_status", S, kLater},

    // LAN pairing.
    {"setup_waiting_start", S, kLater},
    {"setup_waiting_stop", S, kLater},
    {"lan_approve_accept_cmd", A, kLater},
    {"lan_approve_accept_poll_cmd", A, kLater},
    {"lan_approve_browse_poll_cmd", A, kLater},
    {"lan_approve_browse_start_cmd", A, kLater},
    {"lan_approve_browse_stop_cmd", A, kLater},
    {"lan_approve_deliver_cmd", A, kLater},
    {"lan_approve_dial_address_cmd", A, kLater},
    {"lan_join_address_cmd", A, kLater},
    {"lan_join_confirm_cmd", A, kLater},
    {"lan_join_dial_address_cmd", A, kLater},
    {"lan_join_dial_cmd", A, kLater},
    {"lan_join_found_cmd", A, kLater},
    {"lan_join_pending_cmd", A, kLater},
    {"lan_join_reject_cmd", A, kLater},
    {"lan_join_start_cmd", A, kLater},
    {"lan_pair_code_cancel_cmd", A, kLater},
    {"lan_pair_code_create_cmd", A, kLater},
    {"lan_pair_code_status_cmd", A, kLater},
    {"lan_pair_request_dismiss_cmd", A, kLater},
    {"lan_pair_request_notice_cmd", A, kLater},
    {"lan_setup_present", A, kLater},
    {"probe_lan_vault", A, kLater},
    {"setup_waiting_present", A, kLater},

    // Desktop file transfer service.
    {"decline_incoming_lan_file", S, kLater},
    {"filesend_cancel", S, kLater},
    {"filesend_cancel_all", S, kLater},
    {"filesend_get_privacy", S, kLater},
    {"filesend_offers", S, kLater},
    {"filesend_poll_now", S, kLater},
    {"filesend_resume_now", S, kLater},
    {"filesend_set_privacy", S, kLater},
    {"filesend_transfers", S, kLater},
    {"open_received_path", S, kLater},
    {"reveal_received_path", S, kLater},
    {"save_incoming_lan_file", S, kLater},
    {"send_file_to_device", S, kLater},
    {"set_auto_save_received", S, kLater},
    {"set_download_dir", S, kLater},
    {"set_receiving_mode", S, kLater},
    {"transfers_clear_finished", S, kLater},
    {"transfers_file_state", S, kLater},
    {"transfers_remove", S, kLater},
    {"transfers_search", S, kLater},
    {"filesend_own_devices", A, kLater},
    {"filesend_respond", A, kLater},
    {"filesend_send", A, kLater},
    {"filesend_usage", A, kLater},
    {"pick_files_for_send", A, kLater},
    {"poll_incoming_lan_files", A, kLater},
    {"send_file_path_to_device", A, kLater},
    {"set_save_dir", A, kLater},

    // Folder sync jobs.
    {"sync_job_delete", S, kLater},
    {"sync_job_run", S, kLater},
    {"sync_job_upsert", S, kLater},
    {"sync_jobs_list", S, kLater},
    {"sync_runs_recent", S, kLater},

    // Browser access server.
    {"web_disconnect", S, kLater},
    {"web_disconnect_all", S, kLater},
    {"web_regenerate_code", S, kLater},
    {"web_sessions", S, kLater},
    {"web_set_permission", S, kLater},
    {"web_start", S, kLater},
    {"web_status", S, kLater},
    {"web_stop", S, kLater},

    // Account, contacts and updates. A link code from a deep link is the shell's to keep until a
    // page takes it; the account itself comes later.
    {"account_cancel_pending", S, kLater},
    {"account_status", S, kLater},
    {"contacts_add", S, kLater},
    {"contacts_block", S, kLater},
    {"contacts_list", S, kLater},
    {"contacts_unblock", S, kLater},
    // The forms' strength advice asks no service: it is here before the account is.
    {"password_check", S,
     [](const Args& a) {
       // Looks only at the password it is given and receives no state, so it works before any
       // vault or account exists.
       return bind(
           a, [](Call&, Text password) { return vault_setup::password_check(password); },
           Req<Text>{"password"});
     }},
    {"set_auto_update", S, kLater},
    {"set_update_frequency", S, kLater},
    {"take_pending_deep_link", S,
     [](const Args& a) {
       return bind(a, [](Call& c) { return take_pending_deep_link(c.state); });
     }},
    {"account_link", A, kLater},
    {"account_unlink", A, kLater},
    {"check_for_update", A, kLater},
    {"check_updates_now", A, kLater},
    {"contact_add", A, kLater},
    {"contact_invite", A, kLater},
    {"contact_request", A, kLater},
    {"contact_respond", A, kLater},
    {"contacts_sync", A, kLater},
    {"create_account", A, kLater},
    {"resend_verification", A, kLater},
    {"sign_in", A, kLater},
    {"update_available", A, kLater},
    {"verify_code", A, kLater},

    // Diagnostics, reports, usage and telemetry.
    {"copy_diagnostics", S, kLater},
    {"crash_notice", S, kLater},
    {"diagnostics", S, kLater},
    {"dismiss_crash_notice", S, kLater},
    {"email_support", S, kLater},
    {"open_log_folder", S, kLater},
    {"report_preview", S, kLater},
    {"send_report", S, kLater},
    {"support_health", S, kLater},
    {"save_support_report", A, kLater},
    {"usage_detail", A, kLater},
}};

// Two commands beyond the table that the pages need where a confirmed destructive step or a
// partial re-seal would otherwise lead nowhere: starting over in a folder that holds a setup,
// and re-sealing what a removal left under the old key.
const std::array<Entry, 2> kExtraEntries{{
    {"replace_vault_v3", A,
     [](const Args& a) {
       // Bound in the same way as the rows of the table. What differs is the listing: both extra
       // commands can be found by name, but command_table() and entries() leave them out.
       return bind(a, [](Call& c) { return vault_setup::replace_vault_v3(c.state); });
     }},
    {"reseal_remaining_clips", A,
     [](const Args& a) {
       return bind(a, [](Call& c) { return vault_setup::reseal_remaining_clips(c.state); });
     }},
}};

// Lookup data derived once from the two arrays. It stores pointers to their entries, which is
// sound because the arrays are constant and live as long as the program.
struct Index {
  std::unordered_map<std::string_view, const Entry*> by_name;
  // Keyed by the entry's address and giving its position in `infos`. Positions stay correct while
  // the vector grows, which pointers into it would not.
  std::unordered_map<const Entry*, std::size_t> info_of;
  std::vector<CommandInfo> infos;  // the table's, then the extra ones
  // Starts at the largest value, and `longest` at 0, so the first name sets both.
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;

  Index() {
    // The two arrays have different types because their sizes differ, so the loop walks over
    // pointers to their first rows and picks the matching size. The table has to come first:
    // command_table() relies on its rows filling the front of `infos`, positions 0 to 181, with
    // the extra ones at 182 and 183.
    for (const auto* list : {&kEntries[0], &kExtraEntries[0]}) {
      const std::size_t n = list == &kEntries[0] ? kEntries.size() : kExtraEntries.size();
      for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = list[i];
        // emplace() keeps an existing key, so if a name appeared twice the first row would answer
        // and the later one would be listed but never found. Names must be unique across both
        // arrays.
        by_name.emplace(e.name, &e);
        info_of.emplace(&e, infos.size());
        // The last field says whether the command is served in this build, taken straight from the
        // binder, so there is no separate flag to keep in step.
        infos.push_back(CommandInfo{e.name, e.mode, e.bind != nullptr});
        shortest = std::min(shortest, e.name.size());
        longest = std::max(longest, e.name.size());
      }
    }
  }
};

// Built on first use and constant from then on. C++ makes that initialisation happen once even
// when several threads arrive together, and since nothing changes later, reads need no lock and
// the spans and pointers handed out stay valid.
const Index& index() {
  static const Index built;
  return built;
}

// These names are repeated as text and nothing here checks them against the table, so renaming one
// of these rows means changing it here as well.
constexpr std::array<std::string_view, 3> kPickerCommands{"get_history", "copy_history_item",
                                                          "hide_picker"};

}  // namespace

// The main table alone, without the two extra commands. Its size is also what command_table() uses
// to cut the list.
std::span<const Entry> entries() {
  return kEntries;
}

// Searches the table and the extra commands alike. Null means that no such command exists; a
// command not served in this build is still returned, with a null `bind`, and that is how the two
// answers stay apart.
const Entry* find_entry(std::string_view name) {
  const Index& idx = index();
  // Names are 7 to 32 bytes: anything else is no command without a lookup.
  if (name.size() < idx.shortest || name.size() > idx.longest) return nullptr;
  // The length test above spares names such as "quit", with 4 bytes, the hashing. One with a
  // fitting length still has to match exactly, upper and lower case included.
  const auto it = idx.by_name.find(name);
  return it == idx.by_name.end() ? nullptr : it->second;
}

}  // namespace tolvarine_desktop::shell::internal

namespace tolvarine_desktop::shell {

// Returns the first 182 of the 184 infos, in table order. The span looks into the index's own
// vector, so it stays valid for the life of the program and nothing is copied.
std::span<const CommandInfo> command_table() {
  return std::span<const CommandInfo>(internal::index().infos).first(internal::entries().size());
}

// Unlike command_table(), this also finds the two extra commands. An unknown name gives null.
const CommandInfo* find_command(std::string_view name) {
  const auto* entry = internal::find_entry(name);
  if (!entry) return nullptr;
  // at() cannot fail here: the constructor of Index records a position for every entry that
  // find_entry() can return.
  return &internal::index().infos[internal::index().info_of.at(entry)];
}

// A view of the constant array above, valid for the life of the program.
std::span<const std::string_view> picker_commands() {
  return internal::kPickerCommands;
}

}  // namespace tolvarine_desktop::shell
