// The incoming files waiting for the user to save or decline them: offers the mesh received and
// folder offers found in the shared sync folder, oldest first, with the limits on how many and
// how much may wait (in memory and in spool files). Not kept across a restart: folder offers
// stay in the sync folder and come back with the next poll. An entry being saved is lent out:
// it still counts against the limits and keeps its id taken, and goes back to its place unless
// the save settles it. A folder offer the user answered is not taken in again: a poll may have
// read it from the folder just before the answer marked it handled there. Any thread; one
// lock, held only while the list is read or changed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "filesend/lan_spool.hpp"

namespace tolvarine_desktop::lan_files {

using tolvarine_core::Result;

inline constexpr std::size_t kStashFilesMax = 32;
inline constexpr std::uint64_t kStashInMemoryMax = 209'715'200;
inline constexpr std::uint64_t kStashSpooledMax = 4'294'967'296;
// Answered folder offers remembered against a poll that read them before the answer; a poll
// reads far fewer than this many.
inline constexpr std::size_t kAnsweredFolderOffersKept = 256;

inline constexpr std::string_view kTooManyPending = "too many pending offers";
inline constexpr std::string_view kOverMemoryBudget =
    "pending offers would exceed the memory budget";
inline constexpr std::string_view kOverDiskBudget = "pending offers would exceed the disk budget";
inline constexpr std::string_view kNoSuchIncomingFile = "No such incoming file transfer.";

enum class IncomingLanFileSource : std::uint8_t { Mesh, Folder };

// What the pages list: {"transferId", "name", "mime", "size", "fromName"}, in this order.
struct IncomingLanFileRow {
  std::string transfer_id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string from_name;

  tolvarine_core::base::Json to_json() const;
  bool operator==(const IncomingLanFileRow&) const = default;
};

struct IncomingLanFile {
  IncomingLanFileRow row;
  IncomingLanFileSource source = IncomingLanFileSource::Mesh;
  tolvarine_core::filesend::LanFileOffer offer;

  bool spooled() const;
};

IncomingLanFile incoming_of(tolvarine_core::filesend::LanFileOffer offer,
                            IncomingLanFileSource source);

class LanFileStash {
 public:
  enum class Admitted : std::uint8_t { Taken, AlreadyHeld, Refused };
  struct Admission {
    Admitted outcome = Admitted::Taken;
    std::string refusal;  // Refused: why
  };

  // An entry out for a save; back in its place when dropped unsettled. The stash outlives it.
  class Loan {
   public:
    Loan(Loan&& other) noexcept;
    Loan& operator=(Loan&&) = delete;
    Loan(const Loan&) = delete;
    ~Loan();
    const IncomingLanFile& file() const { return held_.file; }
    // Saved: the entry is gone for good, its spool file with it.
    void settle();

   private:
    friend class LanFileStash;
    struct Held {
      std::uint64_t seq = 0;
      IncomingLanFile file;
    };
    Loan(LanFileStash& stash, Held held) : stash_(&stash), held_(std::move(held)) {}
    LanFileStash* stash_;  // null once settled or moved from
    Held held_;
  };

  // Taken in unless its id is already held, or it is a folder offer already saved or declined
  // (dropped without a word: a folder offer is listed again by every poll until it is marked
  // handled), or it would pass a limit (dropped with its spool; the reason given).
  Admission admit(IncomingLanFile file);
  // The entries in the stash, oldest first; lent ones are not listed.
  std::vector<IncomingLanFileRow> rows() const;
  // Out for good (a decline): "No such incoming file transfer." when the stash holds no entry
  // of that id (one out for a save counts as none).
  Result<IncomingLanFile> take(std::string_view transfer_id);
  // Out for a save; the same refusal.
  Result<Loan> lend(std::string_view transfer_id);

 private:
  struct Lent {
    std::uint64_t seq = 0;
    std::string transfer_id;
    std::uint64_t size = 0;
    bool spooled = false;
  };
  void restore(Loan::Held held);
  void forget(const Loan::Held& held);
  void note_answered_locked(const IncomingLanFile& file);

  mutable std::mutex mu_;
  std::vector<Loan::Held> entries_;  // by seq, oldest first
  std::vector<Lent> lent_;
  std::deque<std::string> answered_folder_ids_;  // oldest first
  std::uint64_t next_seq_ = 0;
};

}  // namespace tolvarine_desktop::lan_files
