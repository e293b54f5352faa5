// One whole desktop device in a process of its own, for scenarios of several devices that each
// need their own HOME, session bus and keyring (run it through tests/support/with_keyring.sh).
// It starts its own Xvfb, saves its settings to its own config.json, and then answers one JSON
// request per line on standard input with one JSON line on standard output:
//
//   {"cmd": "<name>", "args": {...}}   ->   {"ok": <answer>}  or  {"error": <command error>}
//
// The first line it writes is {"ready": {...}} (or {"fatal": "<why>"}, and it exits 1). Log
// lines go to standard error. The end of input, like "quit", stops sync and ends it with 0.
//
//   device_driver --name NAME (--folder PATH | --webdav URL USER PASSWORD) [--watch-ms MS]
//
// --watch-ms: how often the running sync reads the vault file for a re-key made elsewhere.
//
// Secrets never leave it: "keychain_entries" answers each entry's SHA-256, not its value.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "command/cmd_error.hpp"
#include "foundation/crypto.hpp"
#include "foundation/format.hpp"
#include "keys/identity_commands.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/config.hpp"
#include "support/run.hpp"
#include "support/xvfb.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/webdav_settings.hpp"
#include "vault_setup/approve_device.hpp"
#include "vault_setup/leave_vault.hpp"
#include "vault_setup/recovery_passphrase.hpp"
#include "vault_setup/setup_commands.hpp"
#include "vault_setup/trusted_devices.hpp"

namespace {

namespace app = tolvarine_desktop::app;
namespace command = tolvarine_desktop::command;
namespace keys = tolvarine_desktop::keys;
namespace settings = tolvarine_desktop::settings;
namespace sync_control = tolvarine_desktop::sync_control;
namespace vault_setup = tolvarine_desktop::vault_setup;
namespace logging = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::base::Json;

// After parse_options succeeds, name is set and exactly one of folder and webdav_url is non-empty;
// configure picks the sync mode by looking at folder alone. An empty watch_period leaves the
// period of the vault watch as it is.
struct Options {
  std::string name;
  std::string folder;
  std::string webdav_url;
  std::string webdav_user;
  std::string webdav_password;
  std::optional<std::chrono::milliseconds> watch_period;
};

// Reads the arguments left to right and gives up with nullopt at the first one it does not know or
// that lacks its values. An option given twice keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // How many arguments follow this one: with argc 5 and i 3, one is left. An option with too few
    // values matches no branch and ends in the final else.
    const int left = argc - i - 1;
    if (arg == "--name" && left >= 1) {
      o.name = argv[++i];
    } else if (arg == "--folder" && left >= 1) {
      o.folder = argv[++i];
    } else if (arg == "--webdav" && left >= 3) {
      // Each ++i takes one value, so i ends on the password and the loop's own ++i moves on to the
      // next option.
      o.webdav_url = argv[++i];
      o.webdav_user = argv[++i];
      o.webdav_password = argv[++i];
    } else if (arg == "--watch-ms" && left >= 1) {
      const std::string ms = argv[++i];
      // Digits only, because stoul would also take a sign or leading blanks. Nine digits at most,
      // so the largest value, 999999999, fits even a 32-bit unsigned long and stoul cannot throw.
      if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      o.watch_period = std::chrono::milliseconds(std::stoul(ms));
    } else {
      return std::nullopt;
    }
  }
  // The two empty() results are equal when both a folder and a URL were given or when neither was,
  // and both cases are refused. With only a folder they are false and true, so the options pass.
  if (o.name.empty() || o.folder.empty() == o.webdav_url.empty()) return std::nullopt;
  return o;
}

// The mesh is not under test here: devices meet through the medium only.
class QuietMesh final : public app::DesktopMesh {
 public:
  void broadcast(std::string, tolvarine_desktop::sync_loop::SharedBytes) override {}
  void sync_now() override {}
  void marker_event(tolvarine_desktop::sync_loop::MarkerEvent) override {}
  void marker_seed(std::vector<tolvarine_desktop::sync_loop::MarkerEvent>) override {}
  // Answers that no peer has the clip, whatever its name.
  std::optional<tolvarine_desktop::sync_loop::Bytes> fetch_clip_from_any_peer(
      const std::string&) override {
    return std::nullopt;
  }
  void shutdown() override {}
  void mode_event(app::ModeEvent) override {}
  std::size_t online_peers() const override { return 0; }
};

// Without an argument the answer is {"ok": null}. Success shows in the key, not the value, so null
// and false are still successful answers.
Json ok(Json value = nullptr) {
  Json out = Json::object();
  out["ok"] = std::move(value);
  return out;
}

Json failed(const command::CmdError& error) {
  Json out = Json::object();
  out["error"] = error.to_json();
  return out;
}

// For calls that fail with a plain Error: the context goes into the command error, so the answer
// has the same form as that of a failed command.
Json failed(std::string_view context, const Error& error) {
  return failed(command::cmd_error(context, error));
}

// Turns a command's result into an answer line. to_json runs only on success, so it can count on
// having a value.
template <class T, class F>
Json answer(const command::CmdResult<T>& result, F&& to_json) {
  if (!result) return failed(result.error());
  return ok(to_json(*result));
}

// The overload for commands that return nothing on success, where there is no value to convert.
Json answer(const command::CmdResult<void>& result) {
  if (!result) return failed(result.error());
  return ok();
}

// Two characters per byte, high half first and zeros kept: 0x3a gives 3 from the shift and 10 from
// the mask, so "3a". A SHA-256 digest thus gives 64 characters.
std::string hex(const tolvarine_core::crypto::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Holds the device's keychain, display and application state, and works on one request at a time,
// on the thread that calls handle. The application code runs against the real keychain and sync;
// what world() swaps out is the mesh, the notifications and the clipboard's display.
class Driver {
 public:
  // world() runs while state_ is still being built, so it may use keychain_ and xvfb_, which are
  // declared earlier and are ready by then, but must not touch state_.
  Driver(std::unique_ptr<tolvarine_test::Xvfb> xvfb, settings::AppConfig config)
      : xvfb_(std::move(xvfb)), state_(std::move(config), world()) {}

  // The answer to one request line; `quit` is set by "quit".
  Json handle(const std::string& line, bool& quit) {
    Json request;
    try {
      // Parsing has its own try because no command name is known yet, so the error goes out under
      // "driver". The process lives on and reads the next line.
      request = Json::parse(line);
    } catch (const std::exception& e) {
      return failed(command::cmd_msg("driver", std::string("not a JSON request: ") + e.what()));
    }
    // Declared outside the try so that the handler can name the command. It is still empty when
    // "cmd" is absent or not a string, and the error then names "driver".
    std::string cmd;
    try {
      cmd = request.at("cmd").get<std::string>();
      // Commands without arguments may leave "args" out. If the command does need one, the lookup
      // in the empty object throws and becomes a "bad request" answer.
      const Json args = request.contains("args") ? request["args"] : Json::object();
      if (cmd == "quit") {
        // Only sets the flag: main still writes this answer before its loop ends.
        quit = true;
        state_.sync.stop();
        return ok();
      }
      return run(cmd, args);
    } catch (const std::exception& e) {
      // A request the driver cannot read is the test's mistake, never the device's answer.
      return failed(
          command::cmd_msg(cmd.empty() ? "driver" : cmd, std::string("bad request: ") + e.what()));
    }
  }

  app::AppState& state() { return state_; }

 private:
  // Builds the surroundings of the application state: system clock, system randomness and paths
  // from the environment, with the hooks below replaced for a test without a desktop.
  app::AppWorld world() {
    app::AppWorld w(keychain_, tolvarine_core::base::system_clock(),
                    tolvarine_core::base::system_random(), settings::AppPaths::from_environment());
    w.sync_env = app::SyncEnvironment::from_environment();
    // Ignores its inputs and returns a mesh that does nothing, so starting sync opens no
    // connections to peers through it.
    w.start_mesh = [](app::AppState&, const app::MeshStartInputs&)
        -> tolvarine_core::Result<std::shared_ptr<app::DesktopMesh>> {
      return std::make_shared<QuietMesh>();
    };
    // No desktop is there to show a notification, so it goes to the log, where a failing test can
    // find it.
    w.notify = [](const std::string& title, const std::string& body) {
      logging::log("driver: notification: " + title + ": " + body);
    };
    // The display name is captured by value, so the hook does not reach back into the driver when
    // a loop is prepared later.
    w.prepare_loop = [display = xvfb_->display()](tolvarine_desktop::sync_loop::LoopInputs& in) {
      // Fixed to X11 on the driver's own display, the same one that copy_text and clipboard_text
      // use; otherwise the test and the sync loop could look at different clipboards.
      in.clipboard_backend = tolvarine_desktop::platform::ClipboardBackend::X11;
      in.display = display;
      // No copy is reported as sensitive, whatever the test puts on the clipboard.
      in.is_sensitive = [] { return false; };
    };
    return w;
  }

  // Goes through the names in turn and returns at the first match. Arguments are read with at()
  // and get(), which throw on a missing key or a wrong type; handle turns that into a "bad
  // request" answer.
  Json run(const std::string& cmd, const Json& args) {
    if (cmd == "start") {
      // The inputs are built from state_ anew at each start, not kept from an earlier one.
      auto started = state_.sync.start(sync_control::sync_inputs(state_));
      if (!started) return failed(cmd, started.error());
      return ok(*started);
    }
    if (cmd == "stop") {
      state_.sync.stop();
      return ok();
    }
    // Both calls give the same result type, so they share one error path, and the error carries
    // the name that was asked for.
    if (cmd == "this_device_pairing_payload" || cmd == "this_device_short_code") {
      auto got = cmd == "this_device_short_code"
                     ? keys::this_device_short_code(state_.keys.identity())
                     : keys::this_device_pairing_payload(state_.keys.identity());
      if (!got) return failed(cmd, got.error());
      return ok(*got);
    }
    if (cmd == "copy_text") return copy_text(args.at("text").get<std::string>());
    if (cmd == "clipboard_text") return clipboard_text();
    if (cmd == "history_names") return history_names();
    if (cmd == "keychain_entries") return keychain_entries();
    if (cmd == "config_file") return config_file();
    if (cmd == "open_clip") return open_clip(args.at("name").get<std::string>());

    if (cmd == "create_new_vault_v3")
      return answer(vault_setup::create_new_vault_v3(
          state_.paths(), state_.config, state_.recent_errors, state_.keys, state_.sync, state_));
    if (cmd == "join_by_wrap_v3") {
      // The bool is passed on as it is: {"ok": false} means the call worked but the device has not
      // joined, which differs from an error.
      return answer(vault_setup::join_by_wrap_v3(state_.config, state_.recent_errors, state_.keys,
                                                 state_.sync, state_.vault_setup, state_),
                    [](bool joined) { return Json(joined); });
    }
    if (cmd == "recover_vault_v3") {
      return answer(vault_setup::recover_vault_v3(state_.config, state_.recent_errors, state_.keys,
                                                  state_.sync, state_,
                                                  args.at("passphrase").get<std::string>()));
    }
    if (cmd == "vault_exists") {
      // The path comes from the request, not from the settings, so it need not be this device's
      // own folder.
      return ok(vault_setup::vault_exists(args.at("path").get<std::string>()));
    }
    if (cmd == "pair_new_device") {
      return answer(vault_setup::pair_new_device(
          state_.paths(), state_.config, state_.keys, args.at("newPubB64").get<std::string>(),
          args.at("shortCode").get<std::string>(), args.at("name").get<std::string>()));
    }
    if (cmd == "list_trusted_devices_v3") {
      return answer(vault_setup::list_trusted_devices_v3(state_.config, state_.keys, state_.sync),
                    [](const auto& rows) {
                      // Starts as an array, so a list without devices is answered as [] and not as
                      // null.
                      Json out = Json::array();
                      for (const auto& row : rows) out.push_back(row.to_json());
                      return out;
                    });
    }
    if (cmd == "remove_trusted_device_v3") {
      return answer(
          vault_setup::remove_trusted_device_v3(state_, args.at("devicePub").get<std::string>()),
          [](const auto& outcome) { return outcome.to_json(); });
    }
    if (cmd == "set_vault_recovery_passphrase") {
      return answer(vault_setup::set_vault_recovery_passphrase(
          state_.paths(), state_.config, state_.keys, args.at("passphrase").get<std::string>()));
    }
    if (cmd == "leave") {
      // Fails with a plain Error, so the context is given by hand; the error names
      // leave_vault_best_effort, not "leave".
      auto left = vault_setup::leave_vault_best_effort(state_.paths(), state_.config, state_.keys,
                                                       state_.sync);
      if (!left) return failed("leave_vault_best_effort", left.error());
      return ok();
    }
    return failed(command::cmd_msg(cmd, "the driver has no command " + cmd));
  }

  // xclip stays behind to serve the selection: its output must not hold our pipe open.
  Json copy_text(const std::string& text) {
    // The text travels on standard input and never becomes part of the shell command, so quotes or
    // line breaks in it need no escaping. The shell is there for the redirections.
    auto copied = tolvarine_test::run_program(
        {"sh", "-c",
         "xclip -display " + xvfb_->display() + " -selection clipboard -i >/dev/null 2>&1"},
        text);
    if (copied.exit_code != 0)
      return failed(command::cmd_msg("copy_text", "xclip -i: " + copied.err));
    return ok();
  }

  // What another program on this display pastes; null while the clipboard has no text.
  Json clipboard_text() {
    // The time limit bounds the wait for a selection owner that does not respond. A non-zero exit
    // is answered with null, not an error, so a test can simply ask again.
    auto pasted = tolvarine_test::run_program(
        {"xclip", "-display", xvfb_->display(), "-selection", "clipboard", "-o"}, {},
        std::chrono::seconds(10));
    if (pasted.exit_code != 0) return ok(nullptr);
    return ok(pasted.out);
  }

  Json history_names() {
    Json out = Json::array();
    // The rows are copied into JSON inside the callback, so no reference to a history entry is
    // used after it returns.
    state_.shared->history.with([&](const auto& entries) {
      for (const auto& e : entries) {
        Json row = Json::object();
        row["name"] = e.name;
        row["preview"] = e.preview;
        row["device"] = e.device;
        out.push_back(std::move(row));
      }
    });
    return ok(std::move(out));
  }

  // The Secret Service has no listing of its own through our keychain face, so secret-tool
  // names the accounts (on its standard error) and the keychain reads each one.
  Json keychain_entries() {
    // Without --all, secret-tool would stop at one match. The search is limited to the service
    // name that keychain_ itself uses.
    auto listed = tolvarine_test::run_program(
        {"secret-tool", "search", "--all", "service", keychain_.service()});
    if (listed.exit_code != 0) {
      return failed(command::cmd_msg("keychain_entries", "secret-tool search: " + listed.err));
    }
    // Keyed by account, so an account listed twice gives one entry.
    std::map<std::string, std::string> entries;
    std::istringstream lines(listed.err);
    constexpr std::string_view kAccount = "attribute.account = ";
    for (std::string line; std::getline(lines, line);) {
      // Other attributes and headings are skipped. From "attribute.account = abc" the part after
      // the prefix, "abc", is the account.
      if (!line.starts_with(kAccount)) continue;
      const std::string account = line.substr(kAccount.size());
      auto value = keychain_.load(account);
      if (!value) return failed("keychain_entries", value.error());
      // An account that is listed but loads as absent gets an empty string, which cannot be
      // mistaken for a digest of 64 characters.
      entries[account] = *value ? hex(tolvarine_core::crypto::sha256((*value)->view())) : "";
    }
    Json out = Json::object();
    for (auto& [account, digest] : entries) out[account] = digest;
    return ok(std::move(out));
  }

  // Reads the file from disk rather than state_.config, so a test sees what was really saved. The
  // content is passed on unparsed, and the read is bounded by kMaxConfigBytes.
  Json config_file() {
    auto dir = settings::app_dir(settings::AppPaths::from_environment());
    if (!dir) return failed("config_file", dir.error());
    auto bytes = tolvarine_core::base::read_file_bounded(*dir / settings::kConfigFileName,
                                                         settings::kMaxConfigBytes);
    if (!bytes) return failed("config_file", bytes.error());
    return ok(*bytes);
  }

  // Whether the vault key this device has cached opens a clip file of the medium: what a
  // device that was removed can still read.
  Json open_clip(const std::string& name) {
    // Opened read-only and from a copy of the settings, since this command only looks.
    auto medium = state_.keys.open_medium_read_only(state_.config.copy());
    if (!medium) return failed("open_clip", medium.error());
    auto file = (*medium)->get(name);
    if (!file) return failed("open_clip", file.error());
    Json out = Json::object();
    // The header is parsed apart from the decryption, so the key epoch is reported even when the
    // cached key does not open the clip. If the header cannot be parsed, keyEpoch is left out.
    auto header = tolvarine_core::format::parse_header(*file);
    if (header) out["keyEpoch"] = header->header.key_epoch;
    auto key = keys::load_key(keychain_);
    if (!key) return failed("open_clip", key.error());
    // Two levels: the outer result says whether the keychain could be read, the inner one whether
    // it holds a key. A missing key is a valid answer, with opened false, and not an error.
    if (!*key) {
      out["opened"] = false;
      out["reason"] = "no vault key cached";
      return ok(std::move(out));
    }
    // A clip that does not open is also an "ok" answer with a reason, because that is the outcome
    // a test of a removed device looks for.
    auto opened = tolvarine_core::format::decode_clip(**key, *file);
    out["opened"] = opened.has_value();
    if (opened) {
      out["text"] = std::string(opened->plaintext.view());
    } else {
      out["reason"] = opened.error().user_message();
    }
    return ok(std::move(out));
  }

  // Members are destroyed from the bottom up, so the display and this keychain are still there
  // while state_ shuts down.
  keys::KeyringVault keychain_;
  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  app::AppState state_;  // last: it goes first
};

// Without indentation dump() escapes line breaks inside strings, so one value stays one line. The
// flush matters because the test waits for this line before it sends more.
void write_line(const Json& value) {
  std::cout << value.dump() << '\n' << std::flush;
}

// Returns the exit code, so main can report and leave in one statement.
int fatal(const std::string& why) {
  Json out = Json::object();
  out["fatal"] = why;
  write_line(out);
  return 1;
}

// This device's settings, saved the way the application saves them.
tolvarine_core::Result<settings::AppConfig> configure(const Options& o,
                                                      keys::SecretVault& keychain) {
  // The settings that are saved below are also the ones returned for the Driver, so the file and
  // the running state begin alike.
  auto config = settings::testing::load_or_create();
  if (!config) return config;
  config->device_name = o.name;
  if (!o.folder.empty()) {
    config->sync_mode = settings::SyncMethod::Folder;
    config->sync_root = o.folder;
  } else {
    // The password goes to the keychain first; if that fails, nothing of the WebDAV settings has
    // been written to the config file. Only the URL and user go into the settings fields.
    if (auto saved = sync_control::save_webdav_password(keychain, o.webdav_password); !saved) {
      return tolvarine_core::fail(std::move(saved).error());
    }
    sync_control::apply_webdav_fields(*config, o.webdav_url, o.webdav_user);
    config->sync_mode = settings::SyncMethod::Webdav;
  }
  if (auto saved = settings::testing::save(*config); !saved) {
    return tolvarine_core::fail(std::move(saved).error());
  }
  return config;
}

}  // namespace

// The order matters: the keyring check comes before anything touches the keychain, the display
// before the application state that needs its name, and the ready line after all of it.
int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: device_driver --name NAME (--folder PATH | --webdav URL USER PASSWORD) "
                 "[--watch-ms MS]\n");
    return 2;
  }
  // It writes to the keychain of its session: only ever a private one.
  const char* keyring = std::getenv("TOLVARINE_TEST_KEYRING");
  // Only the exact value "unlocked" passes. It must be tested before configure, which may store
  // the WebDAV password.
  if (keyring == nullptr || std::string_view(keyring) != "unlocked") {
    return fatal("run it through tests/support/with_keyring.sh");
  }
  logging::set_verbose(true);
  auto xvfb = tolvarine_test::start_x11_session();
  if (!xvfb) return fatal("Xvfb did not start");

  // Serves configure only; the Driver has a KeyringVault of its own.
  keys::KeyringVault keychain;
  auto config = configure(*options, keychain);
  if (!config) return fatal("settings: " + config.error().user_message());

  // On the heap so that it can be destroyed at a chosen point, before main returns.
  auto driver = std::make_unique<Driver>(std::move(xvfb), std::move(*config));
  if (options->watch_period) {
    // Changes a copy of the current options, so everything but the period stays as it was. No
    // request has been read yet, so this comes before any "start".
    app::VaultWatchOptions watch = driver->state().sync.vault_watch().options();
    watch.period = *options->watch_period;
    driver->state().sync.vault_watch().set_options(watch);
  }
  {
    Json ready = Json::object();
    ready["display"] = std::getenv("DISPLAY");
    ready["home"] = std::getenv("HOME");
    Json out = Json::object();
    out["ready"] = std::move(ready);
    write_line(out);
  }
  bool quit = false;
  // quit is tested before getline, so after "quit" the loop ends without waiting for another line.
  for (std::string line; !quit && std::getline(std::cin, line);) {
    // An empty line gets no answer, so a caller must not wait for one.
    if (line.empty()) continue;
    // The polls of a waiting test would bury everything else; the arguments may be secrets.
    if (line.find("clipboard_text") == std::string::npos &&
        line.find("history_names") == std::string::npos) {
      // Logs only what stands before the arguments: {"cmd": "copy_text", "args": {...}} is logged
      // up to the comma after "copy_text".
      logging::log("driver: request " + line.substr(0, line.find("\"args\"")));
    }
    write_line(driver->handle(line, quit));
  }
  // At the end of input this is what stops sync; after "quit" it is a second call.
  driver->state().sync.stop();
  // Takes down the application state and then the display while main is still running, before
  // static objects are destroyed.
  driver.reset();
  return 0;
}
