/*
 * Turns mesh and engine state into JSON rows for the page, and carries changes of trust and typed
 * addresses to the settings and the running mesh. The kCommands table ties each command name to a
 * thin wrapper, which calls the public function of the same purpose. Functions that change the
 * settings check their input first, then save, then tell the mesh, so a change made while no mesh
 * runs is still recorded. The mesh is reached through with_mesh, whose pointer is null while the
 * mesh is stopped.
 */
#include "peers/peer_commands.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "foundation/device.hpp"
#include "settings/app_config.hpp"
#include "settings/device_name.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace log = tolvarine_core::base::log;
using command::kSync;
using command::Req;
using tolvarine_core::base::Json;
using tolvarine_core::mesh::PeerView;

constexpr const char* kInvalidDeviceId = "Invalid device id.";
constexpr const char* kMeshNotRunning = "LAN mesh is not running.";

// Hands back a list of its own, so callers search and edit it after with_mesh has returned. A
// stopped mesh gives the same empty list as a mesh without peers.
std::vector<PeerView> mesh_view(app::SyncService& sync) {
  return sync.with_mesh([](const std::shared_ptr<app::DesktopMesh>& mesh) {
    return mesh ? mesh->view() : std::vector<PeerView>{};
  });
}

// Erases every entry with the id, so a push_back right after it leaves exactly one. An id that is
// not listed changes nothing.
void remove_trusted(settings::AppConfig& c, std::string_view id) {
  std::erase_if(c.trusted_devices, [&](const settings::TrustedDevice& d) { return d.id == id; });
}

}  // namespace

Json sync_status(app::SyncService& sync) {
  Json rows = Json::array();
  // Without an engine the answer is an empty array rather than an error, and the mesh is not
  // asked.
  const auto engine = sync.engine();
  if (!engine) return rows;
  // The engine's rows only: the catch-up of missing clips is the sync loop's, on its own thread,
  // never a page's call waiting on the medium.
  const auto progress = engine->sync_status();
  // The engine's rows decide what is listed: a peer only the mesh knows gets no row, and a device
  // only the engine knows gets one with an empty name.
  const auto peers = mesh_view(sync);
  for (const auto& row : progress) {
    const auto peer = std::find_if(peers.begin(), peers.end(),
                                   [&](const PeerView& p) { return p.device_id == row.device_id; });
    Json j = Json::object();
    j["deviceId"] = row.device_id;
    j["name"] = peer != peers.end() ? peer->name : std::string();
    // The end test must come first, since the rest dereferences the iterator.
    j["lastSeenSecs"] =
        peer != peers.end() && peer->last_seen_secs ? Json(*peer->last_seen_secs) : Json(nullptr);
    j["producedWatermark"] = row.produced;
    j["replicatedWatermark"] = row.replicated;
    j["catchingUp"] = row.missing;
    rows.push_back(std::move(j));
  }
  return rows;
}

Json get_peers(settings::SettingsStore& settings, app::SyncService& sync) {
  std::vector<PeerView> peers = mesh_view(sync);
  // One snapshot serves both the own-id filter and the name lookup, so the two cannot disagree
  // about the settings.
  const auto config = settings.snapshot();
  std::erase_if(peers, [&](const PeerView& p) { return p.device_id == config->device_id; });
  Json out = Json::array();
  for (auto& p : peers) {
    // Only an empty name is filled in. A name made of spaces stays as it is here, while
    // peer_display_name treats it as blank.
    if (p.name.empty()) {
      const auto it =
          std::find_if(config->trusted_devices.begin(), config->trusted_devices.end(),
                       [&](const settings::TrustedDevice& d) { return d.id == p.device_id; });
      if (it != config->trusted_devices.end()) p.name = it->name;
    }
    // The row takes PeerView's own JSON form, whose keys are spelled like "device_id", not
    // "deviceId" as in sync_status.
    out.push_back(p);
  }
  return out;
}

command::CmdResult<void> set_peer_trust(settings::SettingsStore& settings, app::SyncService& sync,
                                        LiveBook& book, const std::string& device_id,
                                        const std::string& name, bool trusted) {
  if (!tolvarine_core::device::is_valid_device_id(device_id)) {
    return tolvarine_core::base::Unexpected(command::cmd_text(kInvalidDeviceId));
  }
  // Kept as a lambda because it can run twice, in the commit and again in the update after a
  // failed save. Removing before adding makes a second run harmless: trusting "bbbbbbbb" again as
  // "Desk 2" drops the "Desk" entry and appends the new one.
  const auto change = [&](settings::AppConfig& c) {
    remove_trusted(c, device_id);
    if (trusted) c.trusted_devices.push_back(settings::TrustedDevice{device_id, name});
  };
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    change(c);
    return {};
  });
  // A failed save keeps the change for this run (the next save writes it), and a withdrawn
  // trust is applied at once all the same: the user asked that device to be cut off.
  if (!saved) settings.update(change);
  // Runs whether or not the save succeeded, for a grant as well as a withdrawal.
  sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->set_trusted(device_id, trusted);
  });
  // Only a withdrawal touches the peer book; a grant adds nothing to it here.
  if (!trusted) book.forget_device(device_id);
  // The save error is returned last, so a failed result does not mean that nothing changed: the
  // mesh and the book have been told by now.
  if (!saved) {
    return tolvarine_core::base::Unexpected(command::cmd_error("set_peer_trust", saved.error()));
  }
  log::log("peer " + device_id + " (" + name + ") trust set to " + (trusted ? "true" : "false"));
  return {};
}

command::CmdResult<void> add_manual_peer(settings::SettingsStore& settings, app::SyncService& sync,
                                         const std::string& address) {
  const std::string text = settings::trim_white_space(address);
  auto parsed = sync_control::parse_peer_addr(text);
  if (!parsed) {
    return tolvarine_core::base::Unexpected(command::cmd_text(parsed.error().user_message()));
  }
  auto saved =
      settings.commit_if_changed([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
        // Compares text, not addresses, so the same host typed with and without its port counts as
        // two entries.
        if (std::find(c.manual_peers.begin(), c.manual_peers.end(), text) == c.manual_peers.end()) {
          c.manual_peers.push_back(text);
        }
        return {};
      });
  if (!saved) {
    return tolvarine_core::base::Unexpected(command::cmd_error("add_manual_peer", saved.error()));
  }
  // Reached for an address that was already saved too, so typing it again probes it again. The
  // lambda's result tells whether a mesh was there to ask.
  const bool running = sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->add_manual_peer(*parsed);
    return mesh != nullptr;
  });
  if (!running) return tolvarine_core::base::Unexpected(command::cmd_text(kMeshNotRunning));
  return {};
}

// Succeeds in every case; a poll request that could not be delivered is only noted in the debug
// log.
command::CmdResult<void> mesh_sync_now(app::SyncService& sync) {
  // A loop that is not running has nothing to poll; the mesh below is asked all the same.
  if (auto control = sync.control(); control && control->send(sync_loop::control::PollNow{}) !=
                                                    tolvarine_core::base::SendStatus::Sent) {
    log::debug("mesh_sync_now: the sync loop has ended; nothing to poll");
  }
  sync.with_mesh([](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->sync_now();
  });
  return {};
}

void p2p_window(app::LanSlots& lan, bool open) {
  // The exchange stores the new state and yields the old one, so a repeated call changes nothing.
  // Open, open, close makes one hold and one release, which keeps the count right for other
  // holders.
  if (lan.p2p_window_open().exchange(open) == open) return;
  if (open) {
    lan.hold_p2p_window();
  } else {
    lan.release_p2p_window();
  }
}

void trust_paired_mesh_device(settings::SettingsStore& settings, app::SyncService& sync,
                              std::string_view device_id, std::string_view name) {
  if (!tolvarine_core::device::is_valid_device_id(device_id)) {
    log::log("warn: pairing returned an unusable mesh device id; not granting LAN trust");
    return;
  }
  // Must come before the commit, or this device would end up in its own list of trusted devices.
  if (settings.snapshot()->device_id == device_id) {
    log::log("warn: a paired device claimed this device's own mesh id; not recording it");
    return;
  }
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    remove_trusted(c, device_id);
    c.trusted_devices.push_back(settings::TrustedDevice{std::string(device_id), std::string(name)});
    return {};
  });
  // A failed save is only logged, and the mesh below is still told to trust the device.
  if (!saved) {
    log::log("warn: could not persist LAN trust for the paired device: " +
             saved.error().user_message());
  }
  sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->set_trusted(device_id, true);
  });
  log::log("paired device " + std::string(device_id) + " granted LAN mesh trust");
}

std::string peer_display_name(app::SyncService& sync, std::string_view device_id) {
  for (const auto& p : mesh_view(sync)) {
    if (p.device_id != device_id) continue;
    // all_of is true for an empty range, so an empty name falls back to the id just as one of
    // spaces or tabs does.
    const bool blank = std::all_of(p.name.begin(), p.name.end(), [](unsigned char c) {
      return c == ' ' || (c >= '\t' && c <= '\r');
    });
    return blank ? std::string(device_id) : p.name;
  }
  return std::string(device_id);
}

namespace {

Json status_rows(app::SyncService& sync) {
  return sync_status(sync);
}
Json peer_rows(settings::SettingsStore& settings, app::SyncService& sync) {
  return get_peers(settings, sync);
}
command::CmdResult<void> trust(settings::SettingsStore& settings, app::SyncService& sync,
                               LiveBook& book, std::string id, std::string name, bool on) {
  return set_peer_trust(settings, sync, book, id, name, on);
}
command::CmdResult<void> manual(settings::SettingsStore& settings, app::SyncService& sync,
                                std::string address) {
  return add_manual_peer(settings, sync, address);
}
command::CmdResult<void> sync_now(app::SyncService& sync) {
  return mesh_sync_now(sync);
}
command::CmdResult<void> window(app::LanSlots& lan, bool open) {
  p2p_window(lan, open);
  return {};
}

// The Req entries give each argument's type and key in the order of the wrapper's parameters after
// the services, so a parameter moved in a wrapper must move here as well.
constexpr command::CommandEntry kCommands[] = {
    {"add_manual_peer", kSync, command::bind<&manual, Req<std::string, "address">>},
    {"get_peers", kSync, command::bind<&peer_rows>},
    {"mesh_sync_now", kSync, command::bind<&sync_now>},
    {"p2p_window", kSync, command::bind<&window, Req<bool, "open">>},
    {"set_peer_trust", kSync,
     command::bind<&trust, Req<std::string, "deviceId">, Req<std::string, "name">,
                   Req<bool, "trusted">>},
    {"sync_status", kSync, command::bind<&status_rows>},
};

}  // namespace

command::CommandList peer_commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::peers
