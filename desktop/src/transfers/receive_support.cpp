/*
 * Connects receiving to the application's settings and transfer list. Pins are looked up in a
 * snapshot of the settings and written by a commit to the same map, so a lookup after a successful
 * pin finds it. While a receive runs, the callback from make_receive_persist moves the row's
 * progress and then saves a resume record. Once the file is in place, record_received turns the
 * row into a complete one and calls the hooks.
 */
#include "transfers/receive_support.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.hpp"
#include "transfers/engine_setup.hpp"

namespace tolvarine_desktop::transfers {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::error::Case;

// An unknown device is a success holding no value, which keeps "no pin yet" apart from a failure.
// `config` keeps the snapshot alive while `at` points into it.
Result<std::optional<std::string>> ConfigTofuStore::get_pinned(std::string_view device_id) {
  const auto config = settings_.snapshot();
  const auto at = config->filesend_pinned_keys.find(std::string(device_id));
  if (at == config->filesend_pinned_keys.end()) return std::optional<std::string>();
  return std::optional<std::string>(at->second);
}

// Replaces a key already stored for the device without comparing the two, so a caller that cares
// about a changed key has to ask get_pinned first.
Result<void> ConfigTofuStore::pin(std::string_view device_id, std::string_view pubkey) {
  auto saved = settings_.commit([&](settings::AppConfig& c) -> Result<void> {
    c.filesend_pinned_keys.insert_or_assign(std::string(device_id), std::string(pubkey));
    return {};
  });
  if (!saved) {
    return fail(Error(Case::Api, fmt::format("save pinned key: {}", saved.error().user_message())));
  }
  return {};
}

// The callback owns all it captures except `list`, which is held by reference and must outlive it.
ReceiveCheckpoint make_receive_persist(
    TransferList& list, std::string transfer_id,
    std::shared_ptr<tolvarine_core::filesend::ResumeStore> store,
    std::variant<FreshReceive, tolvarine_core::filesend::ReceiverResume> receive,
    std::shared_ptr<std::atomic<std::uint64_t>> expected_size,
    std::shared_ptr<std::atomic<bool>> saved, std::function<void(std::string_view)> log) {
  return [&list, transfer_id = std::move(transfer_id), store = std::move(store),
          receive = std::move(receive), expected_size = std::move(expected_size),
          saved = std::move(saved),
          log = std::move(log)](std::uint64_t next_seq, std::uint64_t bytes) {
    // Comes before the store check, so progress moves without a resume store too. A null
    // `expected_size` gives a total of 0.
    list.update_progress(transfer_id, bytes, expected_size ? expected_size->load() : 0);
    if (!store) return;
    tolvarine_core::filesend::ReceiverResume record;
    if (const auto* fresh = std::get_if<FreshReceive>(&receive)) {
      record.transfer_id = fresh->offer.transfer_id;
      record.sealed_manifest_b64 = fresh->offer.sealed_manifest.to_base64();
      record.from_email = fresh->offer.from_email;
      // Asked at each checkpoint, because the path need not be known when the callback is built.
      // No function or no path is stored as an empty string.
      const auto temp = fresh->temp_path ? fresh->temp_path() : std::nullopt;
      record.temp_path = temp ? tolvarine_core::base::utf8_lossy(temp->string()) : std::string();
      record.started_at_ms = fresh->started_at_ms;
    } else {
      // Works on a copy: the captured record stays as it was loaded, and only the two counts below
      // differ from it.
      record = std::get<tolvarine_core::filesend::ReceiverResume>(receive);
    }
    record.next_seq = next_seq;
    record.bytes_done = bytes;
    if (auto kept = store->save_receiver(record); !kept) {
      log(fmt::format("filesend: receive checkpoint failed: {}", kept.error().user_message()));
      return;
    }
    // Reached only after a successful save. A continued receive leaves the flag alone, as it began
    // from a stored record.
    if (saved && std::holds_alternative<FreshReceive>(receive)) saved->store(true);
  };
}

void record_received(TransferList& list, FilesendTransfer row, const std::filesystem::path& path,
                     std::string_view from_email, std::string_view transport,
                     const ReceivedHooks& hooks, std::uint64_t now_ms) {
  const std::string name = tolvarine_core::base::utf8_lossy(path.filename().string());
  const std::string shown = tolvarine_core::base::utf8_lossy(path.string());
  const std::uint64_t size = size_on_disk(path);
  if (hooks.record_usage) hooks.record_usage(size, transport);
  row.status = std::string(kComplete);
  row.transport = std::string(transport);
  row.filename = name;
  row.path = shown;
  row.bytes = size;
  // The progress pair belongs to a running transfer; from here on `bytes` carries the size.
  row.progress_sent = 0;
  row.progress_total = 0;
  row.updated_at = now_ms;
  // The row is moved away here, so the hooks below use `name` and `shown`. They run after the list
  // already has the row as complete.
  list.upsert(std::move(row));
  if (hooks.notify) {
    hooks.notify("Tolvarine file received",
                 fmt::format("Received {} from {}.", name.empty() ? "a file" : name, from_email));
  }
  if (hooks.arrival && !name.empty()) hooks.arrival(name, shown);
}

}  // namespace tolvarine_desktop::transfers
