// Shared by the engine's tests: devices with their own data dirs over one real temp folder, a
// folder back end that counts what the engine touched, can fail chosen calls and can hold its
// reads, and a look inside the engine.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine.hpp"
#include "sync/marker_mac.hpp"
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

// What the tests look at inside an engine. The references it hands out are not guarded: use
// them only while no other thread changes the engine.
class SyncEngineInspector {
 public:
  explicit SyncEngineInspector(const SyncEngine& engine) : e_(engine) {}
  bool is_seen(std::string_view name) const {
    std::lock_guard lock(e_.mu_);
    return e_.seen_.count(std::string(name)) != 0;
  }
  const clip_store::ClipStore* store() const { return e_.store_ ? &*e_.store_ : nullptr; }
  // The bytes the local store holds for `name`; empty when none (tombstoned or absent).
  std::vector<std::uint8_t> stored_bytes(std::string_view name) const {
    if (!store()) return {};
    auto got = store()->get(name);
    EXPECT_TRUE(got) << got.error();
    return got && *got ? (*got)->tvr_bytes : std::vector<std::uint8_t>{};
  }
  const version_vector::VersionVector& remote_vv() const { return e_.remote_vv_; }
  const std::map<std::string, watermark::RecentMap>& remote_recent() const {
    return e_.remote_recent_;
  }
  const std::set<std::string>& seen_tombstones() const { return e_.seen_tombstones_; }
  // Guarded: callers waiting for the store write in flight, and the store's published sequence.
  std::size_t waiting_for_store() const {
    std::lock_guard lock(e_.mu_);
    return e_.store_waiters_;
  }
  std::uint64_t store_seq() const {
    std::lock_guard lock(e_.mu_);
    return e_.store_ ? e_.store_->this_device_seq() : 0;
  }

 private:
  const SyncEngine& e_;
};

}  // namespace tolvarine_core::engine

namespace tolvarine_core::engine::test_support {

namespace fs = std::filesystem;
using backend::FileBytes;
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

inline crypto::VaultKeys keys_at(std::uint32_t epoch) {
  // Epoch e has key e + 1; the history holds every earlier epoch.
  crypto::VaultKeys keys{key_of(static_cast<std::uint8_t>(epoch + 1)), epoch, {}};
  for (std::uint32_t e = 0; e < epoch; ++e) {
    keys.history.emplace_back(e, key_of(static_cast<std::uint8_t>(e + 1)));
  }
  return keys;
}

// A deletion or pin marker as a device of the vault at `epoch` writes it.
inline void write_marker(const fs::path& clips_dir, const std::string& marker_name,
                         std::uint32_t epoch = 0) {
  const FileBytes mac = marker::seal(keys_at(epoch).current, marker_name);
  write_file(clips_dir / marker_name, std::string(mac.begin(), mac.end()));
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return crypto::as_bytes(s);
}
inline std::string text_of(const base::SecretBytes& b) {
  return std::string(b.view());
}

// Holds the reads of a back end, after the first `let_through`, until released, so that a test
// can keep a poll inside its back-end I/O while other threads use the engine. After 5 s a held
// read goes on by itself: a test whose engine blocks on the held read fails on `holding()`,
// never hangs.
struct ReadGate : tolvarine_test::Gate {
  static constexpr std::chrono::seconds kLongest{5};
  explicit ReadGate(int let_through = 0) : Gate(let_through, kLongest) {}
};

// The real folder, with counts of what the engine read, switches to fail calls and a gate to
// hold reads, so that a test can see what a poll touched and what a failed publish does. The
// counts are plain: only one thread may read through it at a time.
// The real folder behind a fake: every operation goes to it unless the fake overrides it.
class FolderFake : public backend::SyncBackend {
 public:
  explicit FolderFake(backend::WatchedFolder inner) : inner_(std::move(inner)) {}
  Result<void> put(std::string_view name, const FileBytes& bytes) override {
    return inner_.put(name, bytes);
  }
  Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) override {
    return inner_.overwrite_clip(name, bytes);
  }
  Result<std::vector<std::string>> list() override { return inner_.list(); }
  Result<FileBytes> get(std::string_view name) override { return inner_.get(name); }
  Result<void> remove(std::string_view name) override { return inner_.remove(name); }
  Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) override {
    return inner_.put_watermark(device_id, bytes);
  }
  Result<std::vector<backend::Watermark>> list_watermarks() override {
    return inner_.list_watermarks();
  }
  std::optional<fs::path> local_clips_dir() const override { return inner_.local_clips_dir(); }
  Result<std::optional<FileBytes>> read_root_file(std::string_view rel_path,
                                                  std::uint64_t cap) const override {
    return inner_.read_root_file(rel_path, cap);
  }
  Result<void> write_root_file(std::string_view rel_path, const FileBytes& bytes,
                               backend::RootWrite how) const override {
    return inner_.write_root_file(rel_path, bytes, how);
  }
  std::string shown_root_file(std::string_view rel_path) const override {
    return inner_.shown_root_file(rel_path);
  }
  std::optional<std::string_view> older_vault_file() const override {
    return inner_.older_vault_file();
  }

 protected:
  backend::WatchedFolder inner_;
};

class CountingFolder final : public FolderFake {
 public:
  using FolderFake::FolderFake;
  Result<void> put(std::string_view name, const FileBytes& bytes) override {
    if (fail_put) return fail(Error::io_errno(EIO, "put"));
    return inner_.put(name, bytes);
  }
  Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) override {
    if (auto e = overwrite_errors.find(std::string(name)); e != overwrite_errors.end()) {
      return fail(e->second);
    }
    ++overwrites;
    return inner_.overwrite_clip(name, bytes);
  }
  Result<std::vector<std::string>> list() override {
    ++lists;
    if (fail_list) return fail(Error::io_errno(EIO, "list"));
    return inner_.list();
  }
  Result<FileBytes> get(std::string_view name) override {
    if (gate) gate->hold(name);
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
  Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) override {
    ++watermark_writes;
    if (fail_put_watermark) return fail(Error::io_errno(EIO, "put_watermark"));
    return inner_.put_watermark(device_id, bytes);
  }

  bool fail_put = false;
  bool fail_put_watermark = false;
  bool fail_list = false;
  std::set<std::string> fail_get;
  std::map<std::string, Error> get_errors;
  std::map<std::string, Error> overwrite_errors;
  std::map<std::string, Error> remove_errors;
  int overwrites = 0;
  std::map<std::string, int> gets;
  std::atomic<int> lists{0};
  int watermark_writes = 0;
  ReadGate* gate = nullptr;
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
    engine =
        SyncEngine::new_with_keys(std::move(counting), keys_at(epoch), device_id, default_options(),
                                  base::system_clock(), base::system_random());
    engine->set_error_recorder([this](std::string_view ctx, std::string_view msg) {
      errors.push_back(std::string(ctx) + ": " + std::string(msg));
    });
    if (with_store) {
      auto enabled = engine->enable_local_store(store_dir(), &faults);
      EXPECT_TRUE(enabled) << enabled.error();
    }
  }
  fs::path store_dir() const { return data_dir / "clip-store"; }
  SyncEngineInspector inspect() const { return SyncEngineInspector(*engine); }
  const clip_store::ClipStore* store() const { return inspect().store(); }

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
  base::WriteFaults faults;  // consulted by every write of the local store
  CountingFolder* backend = nullptr;
  std::unique_ptr<SyncEngine> engine;
  std::vector<std::string> errors;
};

// Holds the device's next store write just before its first fsync, until `gate` lets it go.
inline void hold_store_fsync(Device& d, ReadGate& gate) {
  d.faults.before_step = [&gate](int step) {
    if (step == 3) gate.hold("fsync");
  };
}

inline std::uint64_t header_seq(const std::vector<std::uint8_t>& file) {
  auto h = format::parse_header(file);
  EXPECT_TRUE(h);
  return h ? h->header.seq : 0;
}

class EngineTest : public ::testing::Test {
 protected:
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
                                                       seq, "text/plain", bytes_of(text), false, 0,
                                                       base::system_random());
    EXPECT_TRUE(bytes);
    const std::string name = format::ClipName{at, kB, "00aa"}.to_filename();
    write_file(clips() / name, std::string(bytes->begin(), bytes->end()));
    return name;
  }
  std::optional<Device> a_;
  std::optional<Device> b_;
};

// The real folder behind a listing a hostile medium could give: names in byte order (so a test
// decides what comes first), each one `repeat` times, plus names it lists but answers "not
// found" for. The folder's inode numbers go with its names (a phantom has none), and reads go
// through its own reader, which tells each file's version. Counts the reads of every name.
class HostileListing final : public FolderFake {
 public:
  using FolderFake::FolderFake;
  Result<std::vector<std::string>> list() override {
    backend::ClipListing listing;
    TVR_TRY_VOID(list_entries(listing));
    return std::move(listing.names);
  }
  Result<void> list_entries(backend::ClipListing& out) override {
    backend::ClipListing real;
    TVR_TRY_VOID(inner_.list_entries(real));
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    for (std::size_t i = 0; i < real.names.size(); ++i)
      entries.emplace_back(std::move(real.names[i]), real.inodes[i]);
    for (const std::string& p : phantoms) entries.emplace_back(p, 0);
    std::sort(entries.begin(), entries.end());
    out = {};
    for (const auto& [name, inode] : entries) {
      out.names.insert(out.names.end(), repeat, name);
      out.inodes.insert(out.inodes.end(), repeat, inode);
    }
    return {};
  }
  Result<FileBytes> get(std::string_view name) override {
    ++gets[std::string(name)];
    if (phantoms.count(std::string(name))) return fail(Case::NotFound, std::string(name));
    return inner_.get(name);
  }
  std::unique_ptr<backend::ClipReader> clip_reader() override {
    return std::make_unique<Reader>(*this, inner_.clip_reader());
  }
  int reads_of(const std::set<std::string>& names) const {
    int n = 0;
    for (const auto& [name, count] : gets) n += names.count(name) ? count : 0;
    return n;
  }

  std::size_t repeat = 1;
  std::set<std::string> phantoms;
  std::map<std::string, int> gets;

 private:
  class Reader final : public backend::ClipReader {
   public:
    Reader(HostileListing& medium, std::unique_ptr<backend::ClipReader> folder)
        : medium_(medium), folder_(std::move(folder)) {}
    Result<FileBytes> get(std::string_view name) override {
      backend::EntryVersion ignored;
      return get_versioned(name, ignored);
    }
    Result<FileBytes> get_versioned(std::string_view name, backend::EntryVersion& read) override {
      read = {};
      ++medium_.gets[std::string(name)];
      if (medium_.phantoms.count(std::string(name))) return fail(Case::NotFound, std::string(name));
      return folder_->get_versioned(name, read);
    }
    Result<std::optional<backend::EntryVersion>> version_of(std::string_view name) override {
      if (medium_.phantoms.count(std::string(name))) return fail(Case::NotFound, std::string(name));
      return folder_->version_of(name);
    }

   private:
    HostileListing& medium_;
    std::unique_ptr<backend::ClipReader> folder_;
  };
};

}  // namespace tolvarine_core::engine::test_support
