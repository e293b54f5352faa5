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

std::vector<PeerView> mesh_view(app::AppState& state) {
  return state.sync.with_mesh([](const std::shared_ptr<app::DesktopMesh>& mesh) {
    return mesh ? mesh->view() : std::vector<PeerView>{};
  });
}

void remove_trusted(settings::AppConfig& c, std::string_view id) {
  std::erase_if(c.trusted_devices, [&](const settings::TrustedDevice& d) { return d.id == id; });
}

}  // namespace

Json sync_status(app::AppState& state) {
  Json rows = Json::array();
  const auto engine = state.sync.engine();
  if (!engine) return rows;
  // The engine's rows only: the catch-up of missing clips is the sync loop's, on its own thread,
  // never a page's call waiting on the medium.
  const auto progress = engine->sync_status();
  const auto peers = mesh_view(state);
  for (const auto& row : progress) {
    const auto peer = std::find_if(peers.begin(), peers.end(),
                                   [&](const PeerView& p) { return p.device_id == row.device_id; });
    Json j = Json::object();
    j["deviceId"] = row.device_id;
    j["name"] = peer != peers.end() ? peer->name : std::string();
    j["lastSeenSecs"] =
        peer != peers.end() && peer->last_seen_secs ? Json(*peer->last_seen_secs) : Json(nullptr);
    j["producedWatermark"] = row.produced;
    j["replicatedWatermark"] = row.replicated;
    j["catchingUp"] = row.missing;
    rows.push_back(std::move(j));
  }
  return rows;
}

Json get_peers(app::AppState& state) {
  std::vector<PeerView> peers = mesh_view(state);
  const auto config = state.config.snapshot();
  std::erase_if(peers, [&](const PeerView& p) { return p.device_id == config->device_id; });
  Json out = Json::array();
  for (auto& p : peers) {
    if (p.name.empty()) {
      const auto it =
          std::find_if(config->trusted_devices.begin(), config->trusted_devices.end(),
                       [&](const settings::TrustedDevice& d) { return d.id == p.device_id; });
      if (it != config->trusted_devices.end()) p.name = it->name;
    }
    out.push_back(p);
  }
  return out;
}

command::CmdResult<void> set_peer_trust(app::AppState& state, const std::string& device_id,
                                    const std::string& name, bool trusted) {
  if (!tolvarine_core::device::is_valid_device_id(device_id)) {
    return tolvarine_core::base::Unexpected(command::cmd_text(kInvalidDeviceId));
  }
  const auto change = [&](settings::AppConfig& c) {
    remove_trusted(c, device_id);
    if (trusted) c.trusted_devices.push_back(settings::TrustedDevice{device_id, name});
  };
  auto saved = state.config.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    change(c);
    return {};
  });
  // A failed save keeps the change for this run (the next save writes it), and a withdrawn
  // trust is applied at once all the same: the user asked that device to be cut off.
  if (!saved) state.config.update(change);
  state.sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->set_trusted(device_id, trusted);
  });
  if (!trusted && state.peer_book) state.peer_book->forget_device(device_id);
  if (!saved) {
    return tolvarine_core::base::Unexpected(command::cmd_error("set_peer_trust", saved.error()));
  }
  log::log("peer " + device_id + " (" + name + ") trust set to " + (trusted ? "true" : "false"));
  return {};
}

command::CmdResult<void> add_manual_peer(app::AppState& state, const std::string& address) {
  const std::string text = settings::trim_white_space(address);
  auto parsed = sync_control::parse_peer_addr(text);
  if (!parsed) {
    return tolvarine_core::base::Unexpected(command::cmd_text(parsed.error().user_message()));
  }
  auto saved =
      state.config.commit_if_changed([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
        if (std::find(c.manual_peers.begin(), c.manual_peers.end(), text) == c.manual_peers.end()) {
          c.manual_peers.push_back(text);
        }
        return {};
      });
  if (!saved) {
    return tolvarine_core::base::Unexpected(command::cmd_error("add_manual_peer", saved.error()));
  }
  const bool running = state.sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->add_manual_peer(*parsed);
    return mesh != nullptr;
  });
  if (!running) return tolvarine_core::base::Unexpected(command::cmd_text(kMeshNotRunning));
  return {};
}

command::CmdResult<void> mesh_sync_now(app::AppState& state) {
  // A loop that is not running has nothing to poll; the mesh below is asked all the same.
  if (auto control = state.sync.control();
      control &&
      control->send(sync_loop::control::PollNow{}) != tolvarine_core::base::SendStatus::Sent) {
    log::debug("mesh_sync_now: the sync loop has ended; nothing to poll");
  }
  state.sync.with_mesh([](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->sync_now();
  });
  return {};
}

void p2p_window(app::AppState& state, bool open) {
  if (state.lan.p2p_window_open().exchange(open) == open) return;
  auto& users = state.lan.p2p_window_users();
  if (open) {
    if (users.fetch_add(1) == 0) state.lan.p2p().open_window();
    return;
  }
  std::uint64_t now = users.load();
  while (now > 0 && !users.compare_exchange_weak(now, now - 1)) {
  }
  if (now == 1) state.lan.p2p().close_window();
}

void trust_paired_mesh_device(app::AppState& state, std::string_view device_id,
                              std::string_view name) {
  if (!tolvarine_core::device::is_valid_device_id(device_id)) {
    log::log("warn: pairing returned an unusable mesh device id; not granting LAN trust");
    return;
  }
  if (state.config.snapshot()->device_id == device_id) {
    log::log("warn: a paired device claimed this device's own mesh id; not recording it");
    return;
  }
  auto saved = state.config.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    remove_trusted(c, device_id);
    c.trusted_devices.push_back(settings::TrustedDevice{std::string(device_id), std::string(name)});
    return {};
  });
  if (!saved) {
    log::log("warn: could not persist LAN trust for the paired device: " +
             saved.error().user_message());
  }
  state.sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (mesh) mesh->set_trusted(device_id, true);
  });
  log::log("paired device " + std::string(device_id) + " granted LAN mesh trust");
}

std::string peer_display_name(app::AppState& state, std::string_view device_id) {
  for (const auto& p : mesh_view(state)) {
    if (p.device_id != device_id) continue;
    const bool blank = std::all_of(p.name.begin(), p.name.end(), [](unsigned char c) {
      return c == ' ' || (c >= '\t' && c <= '\r');
    });
    return blank ? std::string(device_id) : p.name;
  }
  return std::string(device_id);
}

namespace {

Json status_rows(app::AppState& state) {
  return sync_status(state);
}
Json peer_rows(app::AppState& state) {
  return get_peers(state);
}
command::CmdResult<void> trust(app::AppState& state, std::string id, std::string name, bool on) {
  return set_peer_trust(state, id, name, on);
}
command::CmdResult<void> manual(app::AppState& state, std::string address) {
  return add_manual_peer(state, address);
}
command::CmdResult<void> sync_now(app::AppState& state) {
  return mesh_sync_now(state);
}
command::CmdResult<void> window(app::AppState& state, bool open) {
  p2p_window(state, open);
  return {};
}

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
