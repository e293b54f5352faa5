// Mesh hooks for tests: every call is recorded, and the answers the mesh asks for (own clips,
// own names, the version vector, the applied mode, whether pairing is open) are whatever the
// test set. Thread-safe, as the mesh calls hooks from many threads; a test waits for the calls
// it expects with `wait_for`, never by sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/hooks.hpp"

namespace tolvarine_core::mesh::testing {

// Stands in for the mesh's owner in a test: the mesh calls the overrides, which either append what
// they were told to the record or hand back an answer a setter stored earlier. One mutex guards
// the record and the answers alike. Recording goes through `update`, which changes the state under
// the lock and wakes whoever sits in `wait_for`; getters return copies, so a test can examine them
// while the mesh goes on calling. Streams and name queries are kept outside `Calls`, so a
// `wait_for` predicate cannot see them. Answers should be set before the mesh asks, since each
// question is answered at once from what is stored then.
class RecordingHooks final : public MeshHooks {
 public:
  // Owns its bytes and compares member by member, so a test can check a whole call with one ==, as
  // with the other call types that declare it.
  struct ClipCall {
    std::string name;
    lan::Bytes bytes;
    bool operator==(const ClipCall&) const = default;
  };
  struct ModeCall {
    std::string peer_id;
    std::string peer_name;
    lan::ModeEvent event;
    bool operator==(const ModeCall&) const = default;
  };
  struct PairRequestCall {
    lan::PairRequest request;
    lan::IpAddr peer_ip;
    bool operator==(const PairRequestCall&) const = default;
  };
  struct UsageCall {
    std::string category;
    std::string transport;
    std::string direction;
    std::uint64_t bytes = 0;
    bool operator==(const UsageCall&) const = default;
  };
  struct AddressCall {
    std::string device_id;
    std::string name;  // empty for on_address_moved
    lan::SocketAddr address;
    bool operator==(const AddressCall&) const = default;
  };
  // Everything recorded so far, each list in call order.
  struct Calls {
    std::vector<ClipCall> clips;
    std::vector<std::vector<lan::MarkerEvent>> markers;
    std::vector<ModeCall> modes;
    std::vector<lan::JoinerSeen> joiner_seen;
    // Never emptied, unlike the list of streams, so the indexes of the two agree until the first
    // `take_pair_streams`. After two requests and a take, the third request is at index 2 here and
    // its stream at index 0 of the next take.
    std::vector<PairRequestCall> pair_requests;  // their streams: take_pair_streams
    std::vector<lan::Bytes> usage_rows;
    std::vector<std::string> logs;
    std::vector<UsageCall> usage;
    std::vector<std::string> present;
    std::vector<AddressCall> reached;
    std::vector<AddressCall> moved;
    std::vector<IncomingFileProgress> file_progress;
    // Entry i is when `file_progress[i]` was recorded; both are pushed under one lock, so the
    // lists have equal length and the times never go backwards.
    std::vector<std::chrono::steady_clock::time_point> file_progress_at;  // real time, each
  };

  // ---- Answers ----
  void set_own_clip(std::string name, lan::Bytes bytes) {
    // Setting the same name again replaces the bytes, and other names stay as they are; the
    // setters that take a list replace the whole list.
    update([&] { own_clips_.insert_or_assign(std::move(name), std::move(bytes)); });
  }
  void set_own_names(std::vector<std::string> names) {
    update([&] { own_names_ = std::move(names); });
  }
  void set_own_version_vector(std::optional<version_vector::VersionVector> vector) {
    update([&] { own_vector_ = std::move(vector); });
  }
  void set_missing_clips(std::vector<MissingClip> clips) {
    // Candidates rather than the final answer: `resolve_missing_clip_names` filters them by the
    // ranges it is asked about.
    update([&] { missing_ = std::move(clips); });
  }
  void set_own_usage_rows(std::optional<std::string> rows) {
    update([&] { own_usage_rows_ = std::move(rows); });
  }
  void set_applied_mode_ts(std::uint64_t ts) {
    update([&] { applied_mode_ts_ = ts; });
  }
  void set_pair_requests_open(bool open) {
    update([&] { pair_requests_open_ = open; });
  }
  // File offers: the key they are sealed under (none: refused) and where they are spooled
  // (none: received in memory).
  void set_vault_key(std::optional<crypto::Key> key) {
    update([&] { vault_key_ = std::move(key); });
  }
  void set_spool_dir(std::optional<std::filesystem::path> dir) {
    update([&] { spool_dir_ = std::move(dir); });
  }

  // ---- What was recorded ----
  Calls calls() const {
    // The copy is made while the lock is held, so its lists belong to one moment; calls arriving
    // later do not show up in it.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return calls_.logs;
  }
  // The ranges `own_names_for` was asked for, in call order.
  std::vector<std::vector<version_vector::MissingRange>> name_queries() const {
    std::lock_guard lock(mu_);
    return name_queries_;
  }
  // The connections handed over with pairing requests, in arrival order; taken out.
  std::vector<lan::TcpStream> take_pair_streams() {
    std::lock_guard lock(mu_);
    // Streams are moved out and an empty list is left behind, so each one is handed over once and
    // the caller then owns it.
    return std::exchange(pair_streams_, {});
  }
  // Waits until `pred`, called with the calls under the lock, holds; false when `timeout`
  // passes first. `pred` must not call back into this object.
  bool wait_for(const std::function<bool(const Calls&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first sleep, so a call recorded earlier counts and cannot
    // be missed. It is tested again after each wake and once more at the timeout, and that last
    // result is returned.
    return changed_.wait_for(lock, timeout, [&] { return pred(calls_); });
  }

  // ---- MeshHooks ----
  void on_clip(std::string name, SharedBytes bytes) override {
    // Copies the bytes out of the shared buffer, so the record does not depend on what later
    // happens to it; `bytes` must not be null.
    update([&] { calls_.clips.push_back({std::move(name), *bytes}); });
  }
  void on_markers(std::vector<lan::MarkerEvent> markers) override {
    update([&] { calls_.markers.push_back(std::move(markers)); });
  }
  void on_mode(std::string peer_id, std::string peer_name, lan::ModeEvent event) override {
    update([&] {
      calls_.modes.push_back({std::move(peer_id), std::move(peer_name), std::move(event)});
    });
  }
  void on_joiner_seen(lan::JoinerSeen sighting) override {
    update([&] { calls_.joiner_seen.push_back(std::move(sighting)); });
  }
  void on_pair_request(lan::TcpStream stream, lan::PairRequest request,
                       lan::IpAddr peer_ip) override {
    // Request and stream go in under the same lock, so concurrent requests cannot pair one
    // caller's request with another's stream.
    update([&] {
      calls_.pair_requests.push_back({std::move(request), peer_ip});
      pair_streams_.push_back(std::move(stream));
    });
  }
  bool pair_requests_open() override {
    std::lock_guard lock(mu_);
    return pair_requests_open_;
  }
  std::optional<lan::Bytes> own_clip_bytes(std::string_view name) override {
    std::lock_guard lock(mu_);
    // Looks up by string_view without building a string, which the map's transparent std::less<>
    // allows.
    const auto it = own_clips_.find(name);
    if (it == own_clips_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> own_names_for(
      const std::vector<version_vector::MissingRange>& ranges) override {
    std::lock_guard lock(mu_);
    // Locks by hand rather than through `update` because the query must be recorded and the answer
    // read in one step. The ranges do not filter the answer: the names set by the test come back
    // whatever was asked.
    name_queries_.push_back(ranges);
    changed_.notify_all();
    return own_names_;
  }
  std::optional<version_vector::VersionVector> own_version_vector() override {
    std::lock_guard lock(mu_);
    return own_vector_;
  }
  std::vector<MissingClip> resolve_missing_clip_names(
      const std::vector<version_vector::MissingRange>& ranges) override {
    std::lock_guard lock(mu_);
    std::vector<MissingClip> out;
    for (const MissingClip& clip : missing_) {
      for (const auto& range : ranges) {
        // Both ends of a range are included: a clip with seq 5 matches 3..5 as well as 5..9 of the
        // same device.
        if (clip.device_id == range.device_id && clip.seq >= range.first &&
            clip.seq <= range.last) {
          out.push_back(clip);
          // One match is enough; without the break, that clip would be listed twice when asked for
          // 3..5 and 5..9. The result keeps the order the test set.
          break;
        }
      }
    }
    return out;
  }
  std::optional<std::string> own_usage_rows() override {
    std::lock_guard lock(mu_);
    return own_usage_rows_;
  }
  void apply_usage_rows(std::string_view, lan::Bytes payload) override {
    // The first argument is not kept, so a test can check the payloads and their order but not
    // that argument.
    update([&] { calls_.usage_rows.push_back(std::move(payload)); });
  }
  std::uint64_t applied_mode_ts() override {
    std::lock_guard lock(mu_);
    return applied_mode_ts_;
  }
  std::optional<crypto::Key> vault_key_bytes() override {
    std::lock_guard lock(mu_);
    if (!vault_key_) return std::nullopt;
    // Gives a clone and keeps the stored key, so repeated calls go on answering until the test
    // sets another value.
    return vault_key_->clone();
  }
  std::optional<std::filesystem::path> spool_dir() override {
    std::lock_guard lock(mu_);
    return spool_dir_;
  }
  void on_file_progress(IncomingFileProgress event) override {
    update([&] {
      calls_.file_progress.push_back(std::move(event));
      calls_.file_progress_at.push_back(std::chrono::steady_clock::now());
    });
  }
  void log(std::string_view line) override {
    // The view is turned into a string of its own, as the caller's text need not outlive the call;
    // the other string_view arguments that are recorded are copied likewise.
    update([&] { calls_.logs.emplace_back(line); });
  }
  void record_usage(std::string_view category, std::string_view transport,
                    std::string_view direction, std::uint64_t bytes) override {
    update([&] {
      calls_.usage.push_back(
          {std::string(category), std::string(transport), std::string(direction), bytes});
    });
  }
  void on_peer_present(std::string_view device_id) override {
    update([&] { calls_.present.emplace_back(device_id); });
  }
  void on_address_reached(std::string_view device_id, std::string_view name,
                          const lan::SocketAddr& address) override {
    update([&] { calls_.reached.push_back({std::string(device_id), std::string(name), address}); });
  }
  void on_address_moved(std::string_view device_id, const lan::SocketAddr& address) override {
    update([&] { calls_.moved.push_back({std::string(device_id), {}, address}); });
  }

 private:
  template <class F>
  void update(F&& change) {
    // `change` runs with the mutex held, and the mutex is not recursive, so it may touch the
    // members directly but must not call a method that locks.
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }

  // Mutable, with the condition variable, so that the const getters and `wait_for` can lock and
  // wait.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Calls calls_;
  std::vector<lan::TcpStream> pair_streams_;
  std::vector<std::vector<version_vector::MissingRange>> name_queries_;
  std::map<std::string, lan::Bytes, std::less<>> own_clips_;
  std::vector<std::string> own_names_;
  std::optional<version_vector::VersionVector> own_vector_;
  std::vector<MissingClip> missing_;  // what `resolve_missing_clip_names` answers from
  std::optional<std::string> own_usage_rows_;
  std::uint64_t applied_mode_ts_ = 0;
  bool pair_requests_open_ = false;
  std::optional<crypto::Key> vault_key_;
  std::optional<std::filesystem::path> spool_dir_;
};

}  // namespace tolvarine_core::mesh::testing
