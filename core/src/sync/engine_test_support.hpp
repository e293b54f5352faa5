// Shared by the engine's tests: devices with their own data dirs over one real temp folder, and
// a folder back end that counts what the engine touched and can fail chosen calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::engine {

// Readable failures for the maintenance results.
inline void PrintTo(const ResealReport& r, std::ostream* os) {
  *os << "{resealed " << r.resealed << ", already_current " << r.already_current
      << ", undecryptable " << r.undecryptable << ", mismatched " << r.mismatched << ", skipped "
      << r.skipped << ", failed " << r.failed << ", capped " << r.capped << "}";
}
inline void PrintTo(const SeqName& n, std::ostream* os) {
  *os << "{" << n.device_id << ", " << n.seq << ", " << n.name << "}";
}
inline void PrintTo(const DeviceSyncRow& r, std::ostream* os) {
  *os << "{" << r.device_id << ", produced " << r.produced << ", replicated " << r.replicated
      << ", missing " << r.missing << "}";
}

}  // namespace tolvarine_core::engine

namespace tolvarine_core::engine::test_support {

namespace fs = std::filesystem;
using backend::Bytes;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

inline constexpr const char* kA = "0a0a0a0a";
inline constexpr const char* kB = "0b0b0b0b";
inline constexpr std::uint64_t kT = 1'700'000'000'000;

inline crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kKeyLen> b{};
  b.fill(fill);
  return crypto::Key(b);
}

inline vault::VaultKeys keys_at(std::uint32_t epoch) {
  // Epoch e has key e + 1; the history holds every earlier epoch.
  vault::VaultKeys keys{key_of(static_cast<std::uint8_t>(epoch + 1)), epoch, {}};
  for (std::uint32_t e = 0; e < epoch; ++e) {
    keys.history.emplace_back(e, key_of(static_cast<std::uint8_t>(e + 1)));
  }
  return keys;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return crypto::as_bytes(s);
}
inline std::string text_of(const base::SecretBytes& b) {
  return std::string(b.view());
}

// The real folder, with counts of what the engine read and a switch to fail writes, so that a
// test can see what a poll touched and what a failed publish does.
class CountingFolder final : public backend::SyncBackend {
 public:
  explicit CountingFolder(backend::WatchedFolder inner) : inner_(std::move(inner)) {}
  Result<void> put(std::string_view name, const Bytes& bytes) override {
    if (fail_put) return fail(Error::io_errno(EIO, "put"));
    return inner_.put(name, bytes);
  }
  Result<void> overwrite_clip(std::string_view name, const Bytes& bytes) override {
    if (auto e = overwrite_errors.find(std::string(name)); e != overwrite_errors.end()) {
      return fail(e->second);
    }
    ++overwrites;
    return inner_.overwrite_clip(name, bytes);
  }
  Result<std::vector<std::string>> list() override {
    if (fail_list) return fail(Error::io_errno(EIO, "list"));
    return inner_.list();
  }
  Result<Bytes> get(std::string_view name) override {
    ++gets[std::string(name)];
    if (fail_get.count(std::string(name))) return fail(Error::io_errno(EIO, "get"));
    if (auto e = get_errors.find(std::string(name)); e != get_errors.end()) return fail(e->second);
    return inner_.get(name);
  }
  Result<void> remove(std::string_view name) override {
    if (auto e = remove_errors.find(std::string(name)); e != remove_errors.end()) {
      return fail(e->second);
    }
    return inner_.remove(name);
  }
  Result<void> put_watermark(std::string_view device_id, const Bytes& bytes) override {
    ++watermark_writes;
    return inner_.put_watermark(device_id, bytes);
  }
  Result<std::vector<backend::Watermark>> list_watermarks() override {
    return inner_.list_watermarks();
  }
  std::optional<fs::path> local_clips_dir() const override { return inner_.local_clips_dir(); }

  bool fail_put = false;
  bool fail_list = false;
  std::set<std::string> fail_get;
  std::map<std::string, Error> get_errors;
  std::map<std::string, Error> overwrite_errors;
  std::map<std::string, Error> remove_errors;
  int overwrites = 0;
  std::map<std::string, int> gets;
  int watermark_writes = 0;

 private:
  backend::WatchedFolder inner_;
};

inline EngineOptions default_options() {
  return EngineOptions{1 << 20, 100, false, false};
}

// One device: its own data dir, an engine over the shared root, errors it recorded.
struct Device {
  Device(const fs::path& root, const fs::path& data, std::string id, std::uint32_t epoch = 0,
         bool with_store = true)
      : data_dir(data), device_id(std::move(id)) {
    auto folder = backend::WatchedFolder::open(root);
    EXPECT_TRUE(folder) << folder.error();
    auto counting = std::make_unique<CountingFolder>(std::move(folder).value());
    backend = counting.get();
    engine.emplace(SyncEngine::new_with_keys(std::move(counting), keys_at(epoch), device_id,
                                             default_options()));
    engine->set_error_recorder([this](std::string_view ctx, std::string_view msg) {
      errors.push_back(std::string(ctx) + ": " + std::string(msg));
    });
    if (with_store) {
      auto enabled = engine->enable_local_store(store_dir());
      EXPECT_TRUE(enabled) << enabled.error();
    }
  }
  fs::path store_dir() const { return data_dir / "clip-store"; }

  // What the sync loop does with a capture: publish it.
  std::string capture(std::string_view mime, std::string_view payload, std::uint64_t at) {
    auto out = engine->capture_impl(mime, bytes_of(payload), at, false);
    EXPECT_TRUE(out) << out.error();
    const auto* c = std::get_if<Captured>(&*out);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE(backend->put(c->name, c->bytes));
    return c->name;
  }
  PollOutcome poll() {
    auto out = engine->poll();
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(out).value() : PollOutcome{};
  }

  fs::path data_dir;
  std::string device_id;
  CountingFolder* backend = nullptr;
  std::optional<SyncEngine> engine;
  std::vector<std::string> errors;
};

inline std::uint64_t header_seq(const std::vector<std::uint8_t>& file) {
  auto h = format::parse_header(file);
  EXPECT_TRUE(h);
  return h ? h->header.seq : 0;
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { base::fail_atomic_write_step_for_testing(0); }
  fs::path root() const { return tmp_ / "root"; }
  fs::path clips() const { return root() / "clips"; }
  TempDir tmp_;
};

class TwoDevices : public EngineTest {
 protected:
  void SetUp() override {
    a_.emplace(root(), tmp_ / "a", kA);
    b_.emplace(root(), tmp_ / "b", kB);
  }
  // A clip file of device B's choosing, written straight into the folder.
  std::string plant(std::uint64_t at, std::string_view text, std::uint64_t seq = 1,
                    std::uint64_t header_at = 0, std::uint8_t key = 1) {
    auto bytes = format::encode_clip_with_seq_at_epoch(key_of(key), kB, header_at ? header_at : at,
                                                       seq, "text/plain", bytes_of(text), false, 0);
    EXPECT_TRUE(bytes);
    const std::string name = format::ClipName{at, kB, "00aa"}.to_filename();
    write_file(clips() / name, std::string(bytes->begin(), bytes->end()));
    return name;
  }
  std::optional<Device> a_;
  std::optional<Device> b_;
};

}  // namespace tolvarine_core::engine::test_support
