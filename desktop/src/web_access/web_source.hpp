// The clips the browser access server shows, as this desktop holds them: the sync loop's recent
// list first, then the history database, opened with the vault keys of the running engine;
// clips a browser adds go to the sync loop as local captures. Private clips (marked sensitive
// or local-only) never reach a browser: they are not listed, found, described, opened or
// thumbnailed. Any thread, several at once: each call opens its own history connection and no
// lock is held while a clip is read, decrypted or scaled. Failures are texts for the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync_loop/control.hpp"
#include "web/clip_source.hpp"

namespace tolvarine_core::crypto {
struct VaultKeys;
}
namespace tolvarine_core::format {
class SealKeys;
}
namespace tolvarine_desktop::history {
class DecryptCache;
class HistoryStore;
class LocalOnlyRegistry;
}  // namespace tolvarine_desktop::history
namespace tolvarine_desktop::settings {
struct TrustedDevice;
}
namespace tolvarine_desktop::sync_loop {
struct HistoryEntry;
struct Shared;
}  // namespace tolvarine_desktop::sync_loop

namespace tolvarine_desktop::web_source {

namespace source = tolvarine_core::web::source;
using source::ClipMeta;
using source::SourceResult;

inline constexpr std::uint32_t kThumbSide = 256;
inline constexpr std::size_t kThumbCacheNames = 64;
// A capture waits for the sync loop's tick and a medium write; beyond this the loop is stuck.
inline constexpr std::chrono::milliseconds kCaptureWait{30'000};

// Display names of the devices trusted for LAN sync, by device id.
using DeviceNames = std::map<std::string, std::string, std::less<>>;
DeviceNames device_names_of(const std::vector<settings::TrustedDevice>& trusted);

// A clip whose content is not read: its kind from the MIME type alone, the name as its id.
ClipMeta minimal_meta(std::string_view name, std::string mime, std::string device, std::uint64_t ts,
                      bool pinned);
// `meta` filled from the opened clip: its type, size, preview and what its kind shows (an
// image's dimensions, a file's name, a file set's members, a short text itself).
ClipMeta meta_from_plaintext(ClipMeta meta, std::string_view content_type,
                             std::span<const std::uint8_t> plaintext);

class DesktopClipSource final : public source::WebClipSource {
 public:
  // `local_only` is the history file's registry, which every store of the file shares.
  // Without `control` (the sync loop was not running) clips cannot be added.
  DesktopClipSource(std::shared_ptr<sync_loop::Shared> shared,
                    const tolvarine_core::crypto::VaultKeys& keys, std::filesystem::path db_path,
                    std::shared_ptr<history::LocalOnlyRegistry> local_only, std::string device_name,
                    DeviceNames device_names, std::optional<sync_loop::ControlSender> control,
                    std::chrono::milliseconds capture_wait = kCaptureWait);
  ~DesktopClipSource() override;
  DesktopClipSource(const DesktopClipSource&) = delete;
  DesktopClipSource& operator=(const DesktopClipSource&) = delete;

  std::string device_name() const override;
  SourceResult<source::Page> list(const std::optional<source::Position>& cursor,
                                  std::size_t limit) override;
  SourceResult<std::vector<ClipMeta>> search(std::string_view query, std::size_t limit) override;
  SourceResult<std::optional<ClipMeta>> get(std::string_view name) override;
  SourceResult<std::optional<source::ClipContent>> open(std::string_view name) override;
  SourceResult<std::optional<source::ClipContent>> open_file(std::string_view name,
                                                             std::size_t index) override;
  SourceResult<std::optional<std::string>> thumbnail(std::string_view name) override;
  SourceResult<source::CreateOutcome> create_text(std::string text) override;
  SourceResult<source::CreateOutcome> create_file(std::string filename, std::string mime,
                                                  std::string bytes) override;

 private:
  struct Plaintext;
  struct ThumbCache;
  struct Captured {
    std::string name;
    bool duplicate = false;
  };

  SourceResult<history::HistoryStore> open_db() const;
  bool is_private_entry(const sync_loop::HistoryEntry& entry) const;
  std::optional<ClipMeta> meta_for(history::HistoryStore& store, const std::string& name,
                                   std::uint64_t ts, bool pinned,
                                   const std::optional<std::string>& mime) const;
  SourceResult<std::optional<Plaintext>> payload_of(history::HistoryStore& store,
                                                    std::string_view name) const;
  SourceResult<Captured> web_capture(std::string mime, sync_loop::Bytes payload);

  // Declared before the cache, which listens to it until the cache is gone.
  const std::shared_ptr<history::LocalOnlyRegistry> local_only_;
  const std::shared_ptr<sync_loop::Shared> shared_;
  const std::shared_ptr<const tolvarine_core::format::SealKeys> keys_;
  const std::filesystem::path db_path_;
  const std::string device_name_;
  const DeviceNames device_names_;
  const std::optional<sync_loop::ControlSender> control_;
  const std::chrono::milliseconds capture_wait_;
  const std::unique_ptr<history::DecryptCache> search_cache_;
  const std::unique_ptr<ThumbCache> thumbs_;
};

}  // namespace tolvarine_desktop::web_source
