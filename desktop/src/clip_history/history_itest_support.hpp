// A history file for the search and history-command tests: clips sealed the way a device seals
// them (vault key, header, a name bound to the header) and written through the store, or, for
// thousands of rows, through one transaction of a connection of its own.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "db/database.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "foundation/vault_keys.hpp"
#include "history/history_store.hpp"
#include "support/history_fixture.hpp"

namespace tolvarine_desktop::clip_history::testing {

namespace fmtc = tolvarine_core::format;
using tolvarine_core::crypto::VaultKeys;

// Both the sealed header and the file name take this device unless a caller of seal passes
// another.
inline constexpr const char* kDevice = "0a1b2c3d";
inline constexpr std::uint64_t kBaseTs = 1'700'000'000'000;

// The same fill byte gives the same 32-byte key each time, so a test can build the keys again to
// open what it sealed; another fill byte gives a different key.
inline VaultKeys test_keys(std::uint8_t fill = 0x5a) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return VaultKeys{tolvarine_core::crypto::Key(k), 0, {}};
}

struct Clip {
  std::string payload;
  std::string mime = "text/plain";
  bool sensitive = false;
};

struct SealedClip {
  std::string name;
  std::string raw;
  std::uint64_t ts = 0;
  std::string mime;
  bool sensitive = false;
};

inline SealedClip seal(const VaultKeys& keys, std::uint64_t created_at, const Clip& clip,
                       const std::string& device = kDevice) {
  // This only views the bytes of clip.payload, so the clip must stay alive until the encode call
  // below has returned.
  const std::span<const std::uint8_t> payload(
      reinterpret_cast<const std::uint8_t*>(clip.payload.data()), clip.payload.size());
  // created_at is passed twice, so the two numbers agree for every clip sealed here.
  auto bytes = fmtc::encode_clip_with_seq_at_epoch(keys.current, device, created_at, created_at,
                                                   clip.mime, payload, clip.sensitive, keys.epoch,
                                                   tolvarine_core::base::system_random());
  if (!bytes) {
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
    // empty SealedClip.
    ADD_FAILURE() << bytes.error();
    return {};
  }
  // Time and device match those given to the header. The last part is fixed, so two clips of one
  // device get different names only if their times differ.
  const std::string name = fmtc::ClipName{created_at, device, "9f3e"}.to_filename();
  return SealedClip{name, std::string(bytes->begin(), bytes->end()), created_at, clip.mime,
                    clip.sensitive};
}

// Sealed clips in one history file. Newer rows get later times, counting up from `first_ts`.
class HistoryFile {
 public:
  // The registry and the keys are kept by reference and must outlive this object. The store is
  // opened here, before add_many can run an INSERT that needs the clips table to be there.
  HistoryFile(std::filesystem::path path, history::LocalOnlyRegistry& registry,
              const VaultKeys& keys, std::uint64_t first_ts = kBaseTs)
      : path_(std::move(path)), registry_(registry), keys_(keys), first_ts_(first_ts) {
    auto opened = history::HistoryStore::open(path_, registry_);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    store_.emplace(std::move(*opened));
  }

  history::HistoryStore& store() { return *store_; }
  const std::filesystem::path& path() const { return path_; }

  // One clip through the store; its name.
  std::string add(const Clip& clip) {
    // add and add_many share next_, so times never repeat between them: after one add, add_many(3)
    // uses first_ts_ + 1 to first_ts_ + 3.
    const SealedClip s = seal(keys_, first_ts_ + next_++, clip);
    // The MIME type is not handed to the store on this path, while add_many has to fill that
    // column itself.
    auto put = store_->insert_flagged({.name = s.name,
                                       .ts = static_cast<std::int64_t>(s.ts),
                                       .raw = s.raw,
                                       .sensitive = s.sensitive});
    EXPECT_TRUE(put) << put.error();
    return s.name;
  }

  // `count` clips in one transaction, the i-th with `text_of(i)`; their names, oldest first.
  std::vector<std::string> add_many(std::size_t count,
                                    const std::function<Clip(std::size_t)>& text_of) {
    std::vector<std::string> names;
    auto conn = db::Database::open(path_);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      return names;
    }
    // The connection is declared before the transaction and the statement, so it is destroyed
    // after both.
    auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Immediate);
    auto st = conn->prepare(
        "INSERT INTO clips (name, ts, raw, mime, sensitive) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!tx || !st) {
      ADD_FAILURE() << "bulk insert could not start";
      return names;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // text_of gets the index within this call, while the time runs on from earlier clips.
      const SealedClip s = seal(keys_, first_ts_ + next_++, text_of(i));
      // The one prepared statement serves every row, and it has to be reset after a run before it
      // takes new values.
      st->reset();
      // The chain stops at the first bind that fails, so a row with missing values is never run.
      bool ok = st->bind_text(1, s.name) && st->bind_int(2, static_cast<std::int64_t>(s.ts)) &&
                st->bind_blob(3, s.raw) && st->bind_text(4, s.mime) &&
                st->bind_int(5, s.sensitive ? 1 : 0) && st->run();
      if (!ok) {
        ADD_FAILURE() << "bulk insert failed at row " << i;
        return names;
      }
      names.push_back(s.name);
    }
    EXPECT_TRUE(tx->commit());
    return names;
  }

 private:
  std::filesystem::path path_;
  history::LocalOnlyRegistry& registry_;
  const VaultKeys& keys_;
  std::uint64_t first_ts_;
  // Optional because opening can fail, and a constructor has no result to report that with.
  std::optional<history::HistoryStore> store_;
  std::uint64_t next_ = 0;
};

}  // namespace tolvarine_desktop::clip_history::testing
