// What the transfer engine needs of the application to receive: the pins of peer devices' keys
// kept in the settings (trust on first use: a key that changes later blocks the transfer), and
// the checkpoint after each received chunk (the list's progress and the resume record). Any
// thread for the pins (under the settings' own lock); a checkpoint runs on its receive's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "filesend/engine.hpp"
#include "filesend/resume_store.hpp"
#include "settings/settings_store.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

using tolvarine_core::Result;

// The pins live in the settings' "filesend_pinned_keys" (device id -> Base64 key as the
// directory lists it). A pin that cannot be saved is `Api` "save pinned key: {}", and is not
// held in memory either.
class ConfigTofuStore final : public tolvarine_core::filesend::TofuStore {
 public:
  explicit ConfigTofuStore(settings::SettingsStore& settings) : settings_(settings) {}
  Result<std::optional<std::string>> get_pinned(std::string_view device_id) override;
  Result<void> pin(std::string_view device_id, std::string_view pubkey) override;

 private:
  settings::SettingsStore& settings_;
};

// The receive being checkpointed: a fresh one (its offer, temporary file and start) or one
// continued from its stored record.
struct FreshReceive {
  tolvarine_core::filesend::IncomingOffer offer;
  // Where the sink writes: known once the manifest was opened, before the first checkpoint.
  std::function<std::optional<std::filesystem::path>()> temp_path;
  std::uint64_t started_at_ms = 0;
};
using ReceiveCheckpoint = std::function<void(std::uint64_t next_seq, std::uint64_t bytes)>;

// Each call: progress in the list (against `expected_size`, as the manifest told it), then the
// resume record when there is a store. A record that cannot be saved is logged
// ("filesend: receive checkpoint failed: {}") and the receive goes on; `saved` is set once one
// is stored for a fresh receive.
ReceiveCheckpoint make_receive_persist(
    TransferList& list, std::string transfer_id,
    std::shared_ptr<tolvarine_core::filesend::ResumeStore> store,
    std::variant<FreshReceive, tolvarine_core::filesend::ReceiverResume> receive,
    std::shared_ptr<std::atomic<std::uint64_t>> expected_size,
    std::shared_ptr<std::atomic<bool>> saved, std::function<void(std::string_view)> log);

// Who hears that a file came in.
struct ReceivedHooks {
  const std::function<void(std::uint64_t bytes, std::string_view transport)>& record_usage;
  const std::function<void(std::string_view title, std::string_view body)>& notify;
  const std::function<void(std::string name, std::string path)>& arrival;
};

// A file in, under `path`: its usage counted, `row` written "complete" with the file's name,
// path and size, the notice ("a file" when it has no name) and the arrival.
void record_received(TransferList& list, FilesendTransfer row, const std::filesystem::path& path,
                     std::string_view from_email, std::string_view transport,
                     const ReceivedHooks& hooks, std::uint64_t now_ms);

}  // namespace tolvarine_desktop::transfers
