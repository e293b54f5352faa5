// The peer book: the LAN addresses at which each trusted device was last reached, kept in
// "peers.json" beside the settings file, so that after a restart the mesh dials known peers at
// once instead of waiting for discovery. Times in it are whole Unix seconds.
//
// Threads: `PeerBook` values are plain and unlocked (a caller's own copy). `LiveBook` may be
// called from any thread; one lock per live book is held through the whole operation, the file
// write included. Every save in the process, of a live book or of a copy, is also serialised
// through one process-wide lock, so two writers of "peers.json" never interleave.
// Failures: reading never fails (an unreadable, damaged or foreign file is an empty book);
// `save_to` and `LiveBook::reset` return theirs; saves of the live book drop theirs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "lan/socket.hpp"

namespace tolvarine_desktop::peers {

using tolvarine_core::Result;

inline constexpr const char* kFileName = "peers.json";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxAddresses = 4;
inline constexpr std::uint64_t kAddressTtlSecs = 2'592'000;  // 30 days
inline constexpr std::uint64_t kGhostTtlSecs = 604'800;      // 7 days
// Refreshes of known devices and addresses reach the file at most this often.
inline constexpr std::chrono::seconds kSaveInterval{60};
// A file beyond this is unreadable (4 addresses per trusted device stay far below it).
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

// How an address was learned: one of the user's manual peer addresses, or any other way.
enum class Source : std::uint8_t { Mdns, Manual };

struct Address {
  std::string addr;           // `addr_text` of the socket address (a file may hold other text)
  std::uint64_t last_ok = 0;  // the last successful dial
  Source source = Source::Mdns;
  std::uint64_t successes = 0;  // saturates instead of wrapping
  bool operator==(const Address&) const = default;
};

struct PeerRecord {
  std::string name;                 // as the mesh held it at the last successful dial
  std::vector<Address> addresses;   // most recent success first, at most `kMaxAddresses`
  std::uint64_t last_evidence = 0;  // last seen or reached; 0 when never

  // Orders by `last_ok`, newest first (equal values keep their order), and keeps the first
  // `kMaxAddresses`.
  void sort_and_cap();
  // Removes every address whose text is `text`; whether one was removed.
  bool forget_address(std::string_view text);
  // Removes the addresses that parse as socket addresses that must not be stored; how many.
  // Text that does not parse as one (a host name) stays.
  std::size_t drop_nonpersistable_addresses();
  bool operator==(const PeerRecord&) const = default;
};

// What the mesh is handed for one device at start: its addresses in the stored order.
struct Seed {
  std::string device_id;
  std::string name;
  std::vector<tolvarine_core::lan::SocketAddr> addrs;  // never empty
};

struct PeerBook {
  std::uint32_t version = kVersion;
  std::map<std::string, PeerRecord, std::less<>> peers;  // by device id, in byte order

  // Each returns whether it removed anything. `now` is in Unix seconds.
  // Drops addresses whose `last_ok` is in the future or more than 30 days old, then ghosts.
  bool evict_expired(std::uint64_t now);
  // Drops records without addresses whose `last_evidence` is in the future or more than 7 days
  // old.
  bool sweep_ghosts(std::uint64_t now);
  // Keeps only the records of these devices (none for an empty set).
  bool retain_trusted(const std::set<std::string, std::less<>>& trusted);
  // One seed per record with at least one address that parses, duplicates left out, in id
  // order.
  std::vector<Seed> seeds() const;
  bool operator==(const PeerBook&) const = default;
};

// Whole seconds of `clock`'s wall time.
std::uint64_t now_secs(const tolvarine_core::base::Clock& clock);

// False for port 0, for 0.0.0.0, 127.0.0.0/8, :: and ::1, and for the IPv4-mapped forms of
// 0.0.0.0 and 127.0.0.0/8; true for every other address (private, link-local, public).
bool persistable(const tolvarine_core::lan::SocketAddr& addr);

// "192.168.1.4:41952", "[fe80::1%2]:41952" (the scope id only when it is not 0).
std::string addr_text(const tolvarine_core::lan::SocketAddr& addr);

// Strict: unknown keys are skipped; a key given twice in the top-level object, a record or an
// address, a missing "version", "name", "addr" or "last_ok", a wrongly typed or out-of-range
// value, a "source" other than "mdns" or "manual", text after the object, or a "version" other
// than 1 refuse the whole text. A device id given twice keeps its last record.
Result<PeerBook> parse_book(std::string_view text);

// Pretty JSON, two spaces per level, keys in a fixed order, no newline at the end. Fails only
// on text that is not valid UTF-8.
Result<std::string> serialise(const PeerBook& book);

// Reads `file` (an empty book when it is missing or unreadable), drops the addresses that must
// not be stored (one log line per device) and the ghosts as of `now`, and writes the book back
// when addresses were dropped. Never fails.
PeerBook load(const std::filesystem::path& file, std::uint64_t now);
// The same, as of the system clock.
PeerBook load(const std::filesystem::path& file);

// Replaces `file` atomically with the book, owner-only from the first byte. `faults` is for
// tests.
Result<void> save_to(const std::filesystem::path& file, const PeerBook& book,
                     tolvarine_core::base::WriteFaults faults = {});

// The book the mesh updates as it sees and reaches peers. It is read from `file` at the first
// operation and never reloaded; every change that adds or forgets something is written at
// once, refreshes at most every `kSaveInterval`.
class LiveBook {
 public:
  // `file` is "peers.json" in the application directory. `faults` is for tests.
  LiveBook(std::filesystem::path file, tolvarine_core::base::Clock& clock,
           tolvarine_core::base::WriteFaults faults = {});
  LiveBook(const LiveBook&) = delete;
  LiveBook& operator=(const LiveBook&) = delete;

  // A known device was seen: its `last_evidence` moves to now. An unknown id changes nothing.
  void note_present(std::string_view device_id);
  // A dial to a trusted device succeeded at `addr`; creates the record when needed. An address
  // that must not be stored changes nothing.
  void note_reachable(std::string_view device_id, std::string_view name,
                      const tolvarine_core::lan::SocketAddr& addr, Source source);
  // `addr` answered as another device: it is forgotten for this one.
  void note_address_moved(std::string_view device_id, const tolvarine_core::lan::SocketAddr& addr);
  // The device lost LAN trust.
  void forget_device(std::string_view device_id);
  // A trusted device left the vault: the mesh restarts from an empty book.
  void forget_all();
  // Empties the book and deletes the file (a missing file is success).
  [[nodiscard]] Result<void> reset();
  // A copy of the book as it stands, for diagnostics and tests.
  PeerBook snapshot();

 private:
  // The callers hold `mu_`.
  PeerBook& book();
  void save_now();
  void save_throttled(bool sweep_first);

  const std::filesystem::path file_;
  tolvarine_core::base::Clock& clock_;
  const tolvarine_core::base::WriteFaults faults_;
  std::mutex mu_;
  std::optional<PeerBook> book_;  // none until the first operation
  tolvarine_core::base::MonoTime last_save_{};
};

}  // namespace tolvarine_desktop::peers
