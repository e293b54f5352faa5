// Stands in for a cloud-drive client that keeps two sync roots in step, with the habits that
// matter to a reader of the other root: changes arrive late, a file is written under its final
// name a chunk at a time (so it reads as truncated for a while), the client leaves junk names of
// its own and now and then loses an overwrite. Nothing runs in the background: each step() is
// one tick of the client, so a test decides exactly what the other side can see between polls.
// One thread at a time; file-system failures are kept in error() and the step goes on.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tolvarine_test {

class Replicator {
 public:
  enum class Side { Left, Right };

  struct Options {
    // Ticks between a change being seen on one side and its first chunk on the other.
    std::uint32_t delay_steps = 1;
    // Bytes written per tick to a file in transit; 0 copies a file in one tick.
    std::size_t chunk_bytes = 128;
    // Leaves "<stem> (1).tvr", ".~lock.<name>#" and "<name>.part" beside each clip it delivers.
    bool junk = false;
    // One overwrite in this many is never delivered (0: none); drawn from `seed`.
    std::uint32_t lose_overwrite_one_in = 0;
    std::uint64_t seed = 1;
  };

  Replicator(std::filesystem::path left, std::filesystem::path right, Options options);
  Replicator(std::filesystem::path left, std::filesystem::path right)
      : Replicator(std::move(left), std::move(right), Options{}) {}

  // One tick: notice what changed on either side since the last tick, then move every transfer
  // that is due one chunk further (or delete what was deleted).
  void step();
  // Ticks until nothing is in transit, at most `max_steps`; false when still busy.
  bool settle(std::uint32_t max_steps = 10'000);
  bool idle() const { return transfers_.empty(); }

  // The next overwrite noticed (on either side) is dropped, whatever the odds say.
  void lose_next_overwrite() { lose_next_ = true; }
  // Files that exist on this side only because the client made them (never mirrored).
  const std::vector<std::filesystem::path>& junk_written() const { return junk_written_; }
  std::uint64_t overwrites_lost() const { return overwrites_lost_; }
  std::uint64_t steps() const { return steps_; }
  const std::string& error() const { return error_; }

 private:
  struct Transfer {
    Side to;
    std::string rel;                   // path under the root, "clips/<name>"
    std::optional<std::string> bytes;  // none: a deletion
    std::uint64_t due = 0;
    std::size_t written = 0;
  };
  using Snapshot = std::map<std::string, std::string>;  // rel -> content

  const std::filesystem::path& root(Side s) const { return s == Side::Left ? left_ : right_; }
  Snapshot& known(Side s) { return s == Side::Left ? known_left_ : known_right_; }
  bool in_transit_to(Side s, const std::string& rel) const;
  void scan(Side from);
  bool advance(Transfer& t);  // true when finished
  void leave_junk(Side s, const std::string& rel, const std::string& bytes);
  void note(const std::string& what);

  std::filesystem::path left_;
  std::filesystem::path right_;
  Options options_;
  std::mt19937_64 rng_;
  Snapshot known_left_;
  Snapshot known_right_;
  std::deque<Transfer> transfers_;
  std::vector<std::filesystem::path> junk_written_;
  std::uint64_t steps_ = 0;
  std::uint64_t overwrites_lost_ = 0;
  bool lose_next_ = false;
  std::string error_;
};

}  // namespace tolvarine_test
