// The application's side of the mesh: what arrives from peers goes to the thread that owns it
// (clips and markers to the sync thread, sync-method switches to the mode-apply thread, pairing
// requests and sightings to the pairing side's queue and map); what the mesh asks of this device
// (its stored clips, names, version vector, usage rows, the vault key) is read from the running
// engine and the usage recorder; peer-book facts go to the peer book. One instance per engine
// start, shared by every mesh thread; any operation may run on any thread at any time, and none
// holds two locks or blocks on the network.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lan_slots.hpp"
#include "app/mode_event.hpp"
#include "app/shell_slots.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/wakeup.hpp"
#include "foundation/crypto.hpp"
#include "history/history_store.hpp"
#include "lan/socket.hpp"
#include "mesh/hooks.hpp"
#include "peers/book/peer_book.hpp"
#include "sync/engine.hpp"
#include "sync_loop/control.hpp"
#include "usage/recorder.hpp"

namespace tolvarine_desktop::peers {

namespace core_mesh = tolvarine_core::mesh;

// A log line that quotes peer text, with every control and bidirectional-override character
// (and each ill-formed byte run) shown as "?": an advert's name must not forge a log line.
std::string safe_log_text(std::string_view line);

// What a hooks instance reaches. Everything shared outlives the hooks or is shared with them.
struct DesktopHooksParts {
  std::optional<sync_loop::ControlSender> control;       // none: arrivals are dropped
  std::shared_ptr<tolvarine_core::base::Wakeup> wakeup;  // none: the loop takes them at its tick
  std::optional<app::ShellSlots::ModeApplySender> mode_apply;  // none: switches are dropped
  // The `ts` of the latest sync-method switch this device applied.
  std::function<std::uint64_t()> mode_ts;
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine;
  // Handed over for the engine's life (wiped with the hooks), so an offer never waits for the
  // engine's lock or is dropped for it.
  std::optional<tolvarine_core::crypto::Key> vault_key;
  std::vector<tolvarine_core::lan::SocketAddr> manual_addrs;
  std::shared_ptr<std::atomic<bool>> approving;            // none: a fresh flag
  std::shared_ptr<app::PendingPairs> pending_pairs;        // none: requests are closed
  std::shared_ptr<app::JoinerSightings> joiner_sightings;  // none: sightings are dropped
  std::shared_ptr<history::LocalOnlyRegistry> local_only;  // none: nothing is local-only
  std::shared_ptr<usage::Recorder> usage;                  // none: no usage exchanged
  std::shared_ptr<LiveBook> peer_book;                     // none: nothing remembered
  std::function<void(core_mesh::IncomingFileProgress)> file_progress;  // empty: dropped
  // The private folder large LAN file offers are spooled in; empty, or none answered: they are
  // taken in memory.
  std::function<std::optional<std::filesystem::path>()> spool_dir;
  tolvarine_core::base::Clock* clock = nullptr;  // required
};

class DesktopHooks final : public core_mesh::MeshHooks {
 public:
  explicit DesktopHooks(DesktopHooksParts parts);

  void on_clip(std::string name, core_mesh::SharedBytes bytes) override;
  void on_markers(std::vector<tolvarine_core::lan::MarkerEvent> markers) override;
  void on_mode(std::string peer_id, std::string peer_name,
               tolvarine_core::lan::ModeEvent event) override;
  void on_joiner_seen(tolvarine_core::lan::JoinerSeen sighting) override;
  void on_pair_request(tolvarine_core::lan::TcpStream stream,
                       tolvarine_core::lan::PairRequest request,
                       tolvarine_core::lan::IpAddr peer_ip) override;
  bool pair_requests_open() override;

  std::optional<tolvarine_core::lan::Bytes> own_clip_bytes(std::string_view name) override;
  std::vector<std::string> own_names_for(
      const std::vector<tolvarine_core::version_vector::MissingRange>& ranges) override;
  std::optional<tolvarine_core::version_vector::VersionVector> own_version_vector() override;
  std::vector<core_mesh::MissingClip> resolve_missing_clip_names(
      const std::vector<tolvarine_core::version_vector::MissingRange>& ranges) override;
  void apply_usage_rows(std::string_view peer_id, tolvarine_core::lan::Bytes payload) override;
  std::optional<std::string> own_usage_rows() override;
  std::uint64_t applied_mode_ts() override;
  std::optional<tolvarine_core::crypto::Key> vault_key_bytes() override;
  std::optional<std::filesystem::path> spool_dir() override;
  void on_file_progress(core_mesh::IncomingFileProgress event) override;

  void log(std::string_view line) override;
  void record_usage(std::string_view category, std::string_view transport,
                    std::string_view direction, std::uint64_t bytes) override;
  void on_peer_present(std::string_view device_id) override;
  void on_address_reached(std::string_view device_id, std::string_view name,
                          const tolvarine_core::lan::SocketAddr& address) override;
  void on_address_moved(std::string_view device_id,
                        const tolvarine_core::lan::SocketAddr& address) override;

 private:
  bool is_manual(const tolvarine_core::lan::SocketAddr& address) const;

  // Sender copies may be used from any thread at once: no lock of ours is needed.
  DesktopHooksParts parts_;
};

}  // namespace tolvarine_desktop::peers
