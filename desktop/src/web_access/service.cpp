/*
 * Puts the browser access server under the desktop app's control: the owner's commands go to one
 * shared manager, and their results come back as command errors or status records. Starting
 * gathers the settings, the advertiser and the clip source into one set of options and, once the
 * server is up, takes a hold that keeps the computer awake. Clip changes flow in from the sync
 * loop through a notifier that holds the manager only weakly. Session and stop events flow out
 * through a polling loop, which tells the interface and releases the hold. `awake_mu_` guards that
 * hold, since commands and the loop both touch it.
 */
#include "web_access/service.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "base/thread.hpp"
#include "settings/device_name.hpp"
#include "sync/engine.hpp"
#include "sync_control/status.hpp"
#include "sync_loop/shared.hpp"
#include "web_access/web_source.hpp"

namespace tolvarine_desktop::web_access {
namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
namespace web = tolvarine_core::web;
using base::Json;
using web::Permission;
using web_source::DesktopClipSource;
using web_source::device_names_of;
using web_source::DeviceNames;
using web_source::meta_from_plaintext;
using web_source::minimal_meta;

// A bare JSON member, without braces: `manager::to_json` takes it as text to go with the status.
constexpr const char* kFirewallHint = "\"firewall_hint\":false";

// Our own JSON texts, as values the pages get.
Json json_of(const std::string& text) {
  // Parses without exceptions. Text that is not valid JSON becomes a null value, so a caller
  // always has something to emit.
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json() : value;
}

// Only the exact text "read_add" lets pages add clips. An empty, unknown or differently spelled
// value falls back to read-only.
Permission permission_of(std::string_view text) {
  return text == "read_add" ? Permission::kReadAdd : Permission::kReadOnly;
}

// Keeps the error's text and drops its kind; `context` names the command that failed.
command::CmdError server_error(std::string_view context, const web::WebError& error) {
  return command::cmd_msg(context, error.text);
}

// The names clips are shown under: the trusted devices', and this computer's own, so that what
// was copied here is not shown under a bare device id.
DeviceNames device_names_in(const settings::AppConfig& config) {
  DeviceNames names = device_names_of(config.trusted_devices);
  // Without an id of our own there is no key to file the name under. With one, our entry replaces
  // a trusted device's under the same id.
  if (!config.device_id.empty()) {
    names.insert_or_assign(config.device_id, settings::effective_device_name(config));
  }
  return names;
}

}  // namespace

// Told by the sync loop's thread; asks the manager first, so that nothing is built while the
// server is off.
class WebAccessService::Notices final : public sync_loop::WebNotifier {
 public:
  // The manager is held weakly because the sync loop shares this notifier and may keep it longer
  // than the service lives. Owning it here would keep the manager alive after its service is gone.
  Notices(std::weak_ptr<manager::WebAccessManager> manager, settings::SettingsView settings)
      : manager_(std::move(manager)), settings_(std::move(settings)) {}

  bool wants_events() const override { return listening() != nullptr; }

  void clip_added(const sync_loop::HistoryEntry& entry,
                  std::span<const std::uint8_t> payload) override {
    // Checked before the names and the metadata are built, so a clip costs next to nothing while
    // no server listens. `m` then keeps the manager alive until the notice is handed over.
    const auto m = listening();
    if (!m) return;
    // Named as the clip source names the clips it lists.
    const DeviceNames names = device_names_in(*settings_.snapshot());
    // A device missing from the table is shown under its bare id.
    const auto named = names.find(entry.device);
    auto meta = meta_from_plaintext(
        minimal_meta(entry.name, entry.mime, named == names.end() ? entry.device : named->second,
                     entry.ts, entry.pinned),
        entry.mime, payload);
    m->notify(manager::WebNotice::ClipAdded{std::move(meta), entry.name});
  }
  void clip_removed(const std::string& name) override {
    if (const auto m = listening()) m->notify(manager::WebNotice::ClipRemoved{name});
  }
  void pin_changed(const std::string& name, bool pinned) override {
    if (const auto m = listening()) m->notify(manager::WebNotice::ClipPinned{name, pinned});
  }
  void cleared() override {
    // One notice for the whole history instead of a removal for each clip.
    if (const auto m = listening()) m->notify(manager::WebNotice::Resync{});
  }

 private:
  // The manager while it exists and its server wants events.
  std::shared_ptr<manager::WebAccessManager> listening() const {
    // The lock yields a shared pointer that the caller holds for its whole call, so the manager
    // cannot go away between this check and the notice. It is null once the service has let the
    // manager go.
    auto m = manager_.lock();
    return m && m->notifies() ? m : nullptr;
  }

  const std::weak_ptr<manager::WebAccessManager> manager_;
  const settings::SettingsView settings_;
};

Json DesktopWebStatus::to_json() const {
  return json_of(
      manager::to_json(status, firewall_hint ? "\"firewall_hint\":true" : kFirewallHint));
}

// The manager comes first because the notifier is built from a pointer to it. It is given the
// address of `counters_`, so it must not count after this service is gone.
WebAccessService::WebAccessService(settings::SettingsStore& settings, WebAccessWorld world)
    : settings_(settings), world_(std::move(world)) {
  manager::ManagerDeps deps;
  deps.random = world_.random;
  deps.counters = &counters_;
  if (world_.record_error) {
    // Captures a copy of the callback, not the service, so the manager can call it without
    // reaching back into `world_`.
    deps.record_error = [record = world_.record_error](const std::string& context,
                                                       const std::string& message) {
      record(context, message);
    };
  }
  manager_ = std::make_shared<manager::WebAccessManager>(std::move(deps));
  notices_ = std::make_shared<Notices>(manager_, settings_.view());
}

WebAccessService::~WebAccessService() {
  shut_down();
}

std::shared_ptr<sync_loop::WebNotifier> WebAccessService::notices() const {
  return notices_;
}

DesktopWebStatus WebAccessService::status() {
  return DesktopWebStatus{manager_->status(), false};
}

// Null when the build has no advertiser or when making one fails. Either way the reason is logged
// and `start` carries on, handing the null to the manager, so a missing announcement is not an
// error here.
std::unique_ptr<web::advertise::WebAdvertiser> WebAccessService::make_advertiser() const {
  if (!world_.advertiser) {
    log::log("web: no mdns advertiser: no network announcement in this build");
    return nullptr;
  }
  auto made = world_.advertiser();
  if (!made) {
    log::log("web: no mdns advertiser: " + made.error().user_message());
    return nullptr;
  }
  return std::move(*made);
}

// Null unless the engine, the history database and `local_only` are all there. The device names
// are taken from the settings as they stand at this start, unlike in `Notices`, which reads them
// again for each clip.
std::shared_ptr<web::source::WebClipSource> WebAccessService::make_clip_source() const {
  const auto engine = world_.engine ? world_.engine() : nullptr;
  if (!engine || !world_.history_db || !world_.local_only) return nullptr;
  const auto config = settings_.snapshot();
  std::string device = settings::effective_device_name(*config);
  DeviceNames names = device_names_in(*config);
  // The control is optional: without it the source is still built, with an empty value in its
  // place.
  auto control = world_.control ? world_.control() : std::nullopt;
  return std::make_shared<DesktopClipSource>(world_.shared, engine->keys(), *world_.history_db,
                                             world_.local_only, std::move(device), std::move(names),
                                             std::move(control));
}

// Everything that can be missing is settled before the manager is asked, and the keep-awake hold
// is taken only after it has started. A failed start thus returns with the hold as it was.
CmdResult<DesktopWebStatus> WebAccessService::start() {
  manager::StartOptions options;
  {
    // The block drops the snapshot as soon as its values are copied out; later changes to the
    // settings do not reach these options.
    const auto config = settings_.snapshot();
    options.device_name = settings::effective_device_name(*config);
    options.permission = permission_of(config->web_permission);
    options.max_upload_bytes = config->max_clip_bytes;
  }
  // The version the status record and the log name.
  options.version = std::string(sync_control::kAppVersion);
  options.advertiser = make_advertiser();
  options.delay_factor = 1.0;
  options.source = make_clip_source();
  options.port_first = world_.first_port;
  options.port_last = world_.last_port;
  options.bind_address = tolvarine_core::lan::IpAddr::v4({0, 0, 0, 0});

  auto started = manager_->start(std::move(options));
  if (!started) return base::Unexpected(server_error("web_start", started.error()));

  // Made outside the lock, so `keep_awake_pid` and the event loop do not wait for it. Failing to
  // get one only costs a log line: the server stays on.
  auto fresh = Inhibitor::create(kKeepAwakeReason, world_.keep_awake);
  const bool awake = fresh.has_value();
  {
    std::lock_guard lock(awake_mu_);
    // Let go before the new one moves in. If `fresh` is empty, `awake_` ends up empty too.
    awake_.reset();  // the one a start before this one took
    awake_ = std::move(fresh);
  }
  if (!awake) log::log("web: on, but this computer may still sleep");
  log::log(fmt::format("web: on, port {}, host {}", started->port.value_or(0),
                       started->host.value_or("")));
  return DesktopWebStatus{std::move(*started), false};
}

// The hold is released only once the manager has stopped. If that fails, the error goes back and
// the computer is still kept awake.
CmdResult<void> WebAccessService::stop() {
  if (auto stopped = manager_->stop(); !stopped) {
    return base::Unexpected(server_error("web_stop", stopped.error()));
  }
  release_awake();
  log::log("web: off");
  return {};
}

std::vector<SessionInfo> WebAccessService::sessions() {
  return manager_->sessions();
}

// False when the manager ended no session under this id; nothing is logged then.
bool WebAccessService::disconnect(const std::string& session_id) {
  const bool ended = manager_->disconnect(session_id);
  if (ended) log::log("web: session disconnected by owner");
  return ended;
}

std::size_t WebAccessService::disconnect_all() {
  const std::size_t ended = manager_->disconnect_all();
  if (ended > 0) log::log(fmt::format("web: {} session(s) disconnected by owner", ended));
  return ended;
}

// The new code goes back to the caller alone; the log records only that it changed.
CmdResult<std::string> WebAccessService::regenerate_code() {
  auto code = manager_->regenerate_code();
  if (!code) return base::Unexpected(server_error("web_regenerate_code", code.error()));
  log::log("web: code regenerated");
  return std::move(*code);
}

// Saved first, applied second: if the commit fails, the running server keeps its old permission
// and still agrees with the settings. On success the change reaches it without a restart.
CmdResult<void> WebAccessService::set_permission(const std::string& mode) {
  auto saved =
      settings_.commit([&mode](settings::AppConfig& config) -> tolvarine_core::Result<void> {
        config.web_permission = mode;
        return {};
      });
  if (!saved) return base::Unexpected(command::cmd_error("web_set_permission", saved.error()));
  manager_->set_permission(permission_of(mode));
  log::log("web: permission changed");
  return {};
}

void WebAccessService::release_awake() {
  std::lock_guard lock(awake_mu_);
  awake_.reset();
}

// Unlike `stop`, ignores a failure and releases the hold regardless, since the destructor has
// nobody to report to.
void WebAccessService::shut_down() {
  static_cast<void>(manager_->stop());
  release_awake();
}

// Empty while nothing is held, either because the server is off or because no hold could be had.
std::optional<pid_t> WebAccessService::keep_awake_pid() const {
  std::lock_guard lock(awake_mu_);
  if (!awake_) return std::nullopt;
  return awake_->pid();
}

void WebAccessService::emit(std::string_view event, const Json& payload) const {
  if (world_.emit) world_.emit(event, payload);
}

// The interface is told of each session; the desktop notification also needs the owner's setting,
// read anew each time.
void WebAccessService::session_connected(const SessionInfo& session) {
  emit("web-session-connected", json_of(web::to_json(session)));
  if (world_.notify && settings_.snapshot()->notifications) {
    world_.notify("Tolvarine Web", fmt::format("{} on {} connected to Tolvarine Web", session.agent,
                                               session.ip.to_string()));
  }
}

// Subscribes on construction, so it must exist before the events it is meant to see.
WebAccessService::OwnerEvents::OwnerEvents(WebAccessService& web)
    : web_(web), events_(web.manager_->subscribe_owner()) {}

// Takes everything that is waiting without blocking, then reports once: five queued events give
// one "web-status-changed", not five. The return value is how long to wait before the next pass,
// which depends on whether the manager wants events now.
std::chrono::milliseconds WebAccessService::OwnerEvents::pass() {
  bool received = false;
  for (;;) {
    auto got = events_.try_recv();
    // Some events were dropped because we fell behind. Counting this as received makes the pass
    // send the current status, which brings the interface up to date even without them.
    if (got.status() == web::PollStatus::kLagged) {
      received = true;
      continue;
    }
    if (!got) break;
    received = true;
    std::visit(
        [this](const auto& event) {
          using E = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<E, web::OwnerEvent::SessionConnected>) {
            web_.session_connected(event.session);
          } else if constexpr (std::is_same_v<E, web::OwnerEvent::Stopped>) {
            // The server can also stop without `WebAccessService::stop` being called, and the hold
            // has to go then too. After an ordinary stop it is already empty and the reset does
            // nothing.
            web_.release_awake();
          }
        },
        got->kind);
  }
  // Built from the manager's state after the queue is drained, not from the events, so it shows
  // where they led.
  if (received) web_.emit("web-status-changed", json_of(manager::to_json(web_.manager_->status())));
  // Counts passes, not time, so audit lines reach the log less often while the server is off if
  // the passes are further apart.
  if (++passes_ % kAuditEveryPasses == 0) {
    for (const auto& line : web_.manager_->take_audit_lines()) log::log(line);
  }
  return web_.manager_->notifies() ? kPassWhileOn : kPassWhileOff;
}

void WebAccessService::run_owner_events(const base::StopSignal& stop) {
  base::set_current_thread_name(kOwnerEventsThread);
  OwnerEvents events(*this);
  // The pass runs before the wait, so events are handled once even if the stop signal is already
  // given. The signal cuts the wait short and ends the loop.
  while (stop.wait_for(events.pass())) {
  }
}

}  // namespace tolvarine_desktop::web_access
