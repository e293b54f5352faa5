// Offers as the stash gets them (in memory, or in a real sealed spool, whole or claiming a size it
// never received) and one device's service with its own settings, for the tests of this room.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "filesend/lan_spool.hpp"
#include "lan_files/progress.hpp"
#include "lan_files/service.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::lan_files::testing {

namespace filesend = tolvarine_core::filesend;

inline std::vector<std::uint8_t> pattern(std::uint64_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::uint64_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  return v;
}

inline filesend::LanFileOffer offer_with(std::string id, std::string name, std::uint64_t size,
                                         filesend::OfferData data) {
  return filesend::LanFileOffer{
      std::move(name), "application/octet-stream", std::move(id), "Laptop", size, std::move(data)};
}

// The bytes in memory.
inline filesend::LanFileOffer memory_offer(std::string id, std::string name,
                                           const std::vector<std::uint8_t>& bytes) {
  return offer_with(std::move(id), std::move(name), bytes.size(),
                    tolvarine_core::base::SecretBytes(std::span<const std::uint8_t>(bytes)));
}

// A size the stash counts without the memory behind it.
inline filesend::LanFileOffer memory_offer_claiming(std::string id, std::uint64_t size) {
  return offer_with(std::move(id), "f.bin", size, tolvarine_core::base::SecretBytes());
}

// A spool of `plain` in chunks of 1,024 bytes, as the mesh leaves one.
inline filesend::LanFileOffer spooled_offer(const std::filesystem::path& dir, std::string id,
                                            std::string name,
                                            const std::vector<std::uint8_t>& plain) {
  constexpr std::uint32_t kChunk = 1'024;
  auto made = filesend::SealedSpool::create(dir, kChunk, plain.size());
  EXPECT_TRUE(made) << made.error();
  const std::uint64_t count = filesend::offer_chunk_count(plain.size(), kChunk);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t from = static_cast<std::size_t>(i * kChunk);
    const std::size_t n = std::min<std::size_t>(kChunk, plain.size() - from);
    auto sealed = made->sealer.encrypt_chunk(i, i + 1 == count, std::span(plain).subspan(from, n));
    EXPECT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(tolvarine_core::base::write_all(made->file.get(), *sealed), 0);
  }
  return offer_with(std::move(id), std::move(name), plain.size(), std::move(made->spool));
}

// A spool file that holds nothing of the `size` it claims.
inline filesend::LanFileOffer spool_claiming(const std::filesystem::path& dir, std::string id,
                                             std::uint64_t size) {
  auto made = filesend::SealedSpool::create(dir, 1'024, size);
  EXPECT_TRUE(made) << made.error();
  return offer_with(std::move(id), "f.bin", size, std::move(made->spool));
}

inline std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// The events a service emitted, as the pages would get them. Any thread.
class EventLog {
 public:
  EmitEvent emitter() {
    return [this](std::string_view name, const tolvarine_core::base::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<tolvarine_core::base::Json> payloads() const {
    std::lock_guard lock(mu_);
    std::vector<tolvarine_core::base::Json> out;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "lanfile-progress");
      out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, tolvarine_core::base::Json>> events_;
};

// The key every test device's files are sealed under: that of the mesh test devices.
inline tolvarine_core::crypto::Key vault_key(std::uint8_t fill = 0x42) {
  std::array<std::uint8_t, tolvarine_core::crypto::kKeyLen> bytes{};
  bytes.fill(fill);
  return tolvarine_core::crypto::Key(bytes);
}

// One device's service over its own settings (never saved) and a home of its own; the mesh,
// the clock and the key are the test's.
struct ServiceOptions {
  std::string device_id;
  std::string device_name;
  std::optional<std::filesystem::path> sync_root;
  std::optional<std::filesystem::path> save_dir;
  std::function<std::optional<tolvarine_core::mesh::MeshHandle>()> mesh;
  const tolvarine_core::base::Clock* clock = &tolvarine_core::base::system_clock();
  bool with_key = true;
};

class ServiceDevice {
 public:
  ServiceDevice(const std::filesystem::path& home, ServiceOptions options)
      : settings(settings::AppPaths::below_home(home), config_of(options)),
        service(settings, world_of(home, options)) {}

  void set_save_dir(std::optional<std::filesystem::path> dir) {
    settings.update([&](settings::AppConfig& c) { c.save_dir = std::move(dir); });
  }
  void set_sync_root(std::optional<std::filesystem::path> dir) {
    settings.update([&](settings::AppConfig& c) { c.sync_root = std::move(dir); });
  }

  settings::SettingsStore settings;
  EventLog events;
  // Sends from a path now holding the link window, and the most there were at once.
  std::atomic<int> window_holders{0};
  std::atomic<int> most_window_holders{0};
  LanFilesService service;

 private:
  static settings::AppConfig config_of(const ServiceOptions& o) {
    settings::AppConfig c;
    c.device_id = o.device_id;
    c.device_name = o.device_name;
    c.sync_root = o.sync_root;
    c.save_dir = o.save_dir;
    return c;
  }
  LanFilesWorld world_of(const std::filesystem::path& home, const ServiceOptions& o) {
    LanFilesWorld w;
    w.paths = settings::AppPaths::below_home(home);
    w.clock = o.clock;
    w.mesh = o.mesh;
    if (o.with_key) {
      w.vault_key = []() -> tolvarine_core::Result<tolvarine_core::crypto::Key> {
        return vault_key();
      };
    } else {
      w.vault_key = []() -> tolvarine_core::Result<tolvarine_core::crypto::Key> {
        return tolvarine_core::fail(tolvarine_core::Error::message("no sync session"));
      };
    }
    w.emit = events.emitter();
    w.hold_link_window = [this] {
      const int now = ++window_holders;
      int most = most_window_holders.load();
      while (now > most && !most_window_holders.compare_exchange_weak(most, now)) {
      }
    };
    w.release_link_window = [this] { --window_holders; };
    return w;
  }
};

}  // namespace tolvarine_desktop::lan_files::testing
