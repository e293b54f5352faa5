// Devices of one vault as in-process meshes on loopback, each with its own recording hooks,
// counters and id, for the tests of the running engine. A device listens on 127.0.0.1 and an
// ephemeral port; `introduce` tells one device where another is, as discovery would. For the
// input no device of ours sends, plain connections from any 127/8 source address and raw
// authenticated peers. For catching up, a sweep visit to wait on and hooks whose answers follow
// what the mesh handed over.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/relstats.hpp"
#include "foundation/version_vector.hpp"
#include "lan/frame.hpp"
#include "lan/handshake.hpp"
#include "lan/socket.hpp"
#include "mesh/engine.hpp"
#include "support/recording_hooks.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::mesh::testing {

inline crypto::Key vault_key(std::uint8_t fill = 0x42) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(fill);
  return crypto::Key(bytes);
}

inline lan::IpAddr loopback() {
  return lan::IpAddr::v4({127, 0, 0, 1});
}

// A clip name of `device` (8 hex digits, as device ids in clip names are) that parses,
// distinct per `n`.
inline std::string clip_name(const std::string& device, std::uint64_t n) {
  return format::ClipName{1'700'000'000'000 + n, device, "00ab"}.to_filename();
}

struct Device {
  std::string id;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  relstats::Counters counters;
  std::optional<MeshHandle> mesh;

  ~Device() {
    if (mesh) mesh->shutdown();
  }
  lan::SocketAddr address() const { return lan::SocketAddr(loopback(), mesh->port()); }
};

// How a device is started beyond its config.
struct DeviceOptions {
  std::uint8_t key_fill = 0x42;  // the vault key's bytes: devices of one vault share it
  base::Clock* clock = nullptr;  // the system clock unless given; must outlive the device
  // Hooks put in front of the device's recording hooks, which they must forward to.
  std::function<std::shared_ptr<MeshHooks>(std::shared_ptr<RecordingHooks>)> front;
};

// Starts `id` trusting `trusted`; the test's own config tweaks go through `adjust`.
template <class Adjust>
std::unique_ptr<Device> start_device(std::string id, std::vector<std::string> trusted,
                                     Adjust adjust, const DeviceOptions& options) {
  auto d = std::make_unique<Device>();
  d->id = id;
  MeshConfig config;
  config.device_id = id;
  config.device_name = "Device " + id;
  config.port = 0;
  config.bind_ip = loopback();
  config.trusted = std::move(trusted);
  adjust(config);
  std::shared_ptr<MeshHooks> hooks = options.front ? options.front(d->hooks) : d->hooks;
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::system_clock();
  auto started =
      MeshHandle::start(std::move(config), lan::derive_auth_key(vault_key(options.key_fill)),
                        std::move(hooks), MeshWorld{clock, base::system_random(), d->counters});
  EXPECT_TRUE(started) << started.error().user_message();
  if (started) d->mesh.emplace(std::move(*started));
  return d;
}

template <class Adjust>
std::unique_ptr<Device> start_device(std::string id, std::vector<std::string> trusted,
                                     Adjust adjust, std::uint8_t key_fill = 0x42) {
  return start_device(std::move(id), std::move(trusted), std::move(adjust),
                      DeviceOptions{key_fill, nullptr, {}});
}

inline std::unique_ptr<Device> start_device(std::string id, std::vector<std::string> trusted) {
  return start_device(std::move(id), std::move(trusted), [](MeshConfig&) {});
}

// `to` learns where `other` listens, as an advert would tell it.
inline void introduce(Device& to, const Device& other) {
  to.mesh->add_peer(other.id, "Device " + other.id, {loopback()}, other.mesh->port());
}

inline bool has_log(const RecordingHooks::Calls& calls, std::string_view needle) {
  for (const std::string& line : calls.logs) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The device's log lines, for a failure message.
inline std::string logs_of(const Device& d) {
  std::string out = "----- " + d.id + " -----\n";
  for (const std::string& line : d.hooks->logs()) out += line + "\n";
  return out;
}

inline std::size_t count_logs(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// No timer of its own dials anyone: what the device does on the network, the test asked for.
inline void quiet(MeshConfig& config) {
  config.sweep_period = std::chrono::hours(1);
  config.fast_sync_period = std::chrono::hours(1);
}

// 127.0.0.`host`: every address of 127/8 reaches a loopback listener, so one test can play
// several remote hosts.
inline lan::IpAddr loopback_host(std::uint8_t host) {
  return lan::IpAddr::v4({127, 0, 0, host});
}

// A plain TCP connection to `to` from `source` (port chosen by the system). Connected once the
// kernel completes it, which may be before the engine accepts it.
inline lan::TcpStream connect_from(const lan::IpAddr& source, const lan::SocketAddr& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << "socket: " << std::strerror(errno);
  lan::TcpStream stream(fd);
  const lan::SocketAddr from(source, 0);
  if (::bind(fd, from.raw(), from.raw_len()) != 0) {
    ADD_FAILURE() << "bind " << from.to_string() << ": " << std::strerror(errno);
  } else if (::connect(fd, to.raw(), to.raw_len()) != 0) {
    ADD_FAILURE() << "connect " << to.to_string() << ": " << std::strerror(errno);
  }
  return stream;
}

// What a client sees next from the engine within `within`: "closed" (an end or a reset with
// no byte before it), "bytes" or "open".
inline std::string next_from_server(const lan::TcpStream& stream,
                                    std::chrono::milliseconds within = std::chrono::seconds(10)) {
  pollfd p{stream.fd(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(within.count()));
  if (ready == 0) return "open";
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(stream.fd(), &byte, 1, MSG_DONTWAIT);
  if (n > 0) return "bytes";
  return "closed";
}

// A connection that finished the handshake as device `as_id` (announcing `version`), for
// playing a peer that sends what the engine would never send itself.
struct RawPeer {
  std::unique_ptr<lan::TcpStream> stream;
  std::unique_ptr<lan::FrameChannel> channel;
  lan::PeerIdentity peer;
};

inline std::optional<RawPeer> dial_as(const Device& to, const std::string& as_id,
                                      std::uint32_t version = lan::kLanProtocolVersion,
                                      std::uint8_t key_fill = 0x42) {
  auto connected = lan::TcpStream::connect(to.address(), std::chrono::seconds(5));
  if (!connected) {
    ADD_FAILURE() << "connect: " << connected.error().user_message();
    return std::nullopt;
  }
  RawPeer raw;
  raw.stream = std::make_unique<lan::TcpStream>(std::move(*connected));
  (void)raw.stream->set_read_timeout(std::chrono::seconds(30));
  (void)raw.stream->set_write_timeout(std::chrono::seconds(30));
  raw.channel = std::make_unique<lan::FrameChannel>(*raw.stream);
  auto peer = lan::initiator_handshake(*raw.channel, lan::derive_auth_key(vault_key(key_fill)),
                                       as_id, "Raw " + as_id, to.id, base::system_random(),
                                       lan::HandshakeOptions{version});
  if (!peer) {
    ADD_FAILURE() << "handshake: " << peer.error().user_message();
    return std::nullopt;
  }
  raw.peer = std::move(*peer);
  return raw;
}

// Hooks that pass every call on to the device's recording hooks; a test overrides the calls it
// gives a real effect, such as a sync engine's ingest.
class ForwardingHooks : public MeshHooks {
 public:
  explicit ForwardingHooks(std::shared_ptr<RecordingHooks> to) : to_(std::move(to)) {}

  void on_clip(std::string name, SharedBytes bytes) override {
    to_->on_clip(std::move(name), std::move(bytes));
  }
  void on_markers(std::vector<lan::MarkerEvent> markers) override {
    to_->on_markers(std::move(markers));
  }
  void on_mode(std::string peer_id, std::string peer_name, lan::ModeEvent event) override {
    to_->on_mode(std::move(peer_id), std::move(peer_name), std::move(event));
  }
  void on_joiner_seen(lan::JoinerSeen sighting) override {
    to_->on_joiner_seen(std::move(sighting));
  }
  void on_pair_request(lan::TcpStream stream, lan::PairRequest request,
                       lan::IpAddr peer_ip) override {
    to_->on_pair_request(std::move(stream), std::move(request), peer_ip);
  }
  bool pair_requests_open() override { return to_->pair_requests_open(); }
  std::optional<lan::Bytes> own_clip_bytes(std::string_view name) override {
    return to_->own_clip_bytes(name);
  }
  std::vector<std::string> own_names_for(
      const std::vector<version_vector::MissingRange>& ranges) override {
    return to_->own_names_for(ranges);
  }
  std::optional<version_vector::VersionVector> own_version_vector() override {
    return to_->own_version_vector();
  }
  std::vector<MissingClip> resolve_missing_clip_names(
      const std::vector<version_vector::MissingRange>& ranges) override {
    return to_->resolve_missing_clip_names(ranges);
  }
  void apply_usage_rows(std::string_view peer_id, lan::Bytes payload) override {
    to_->apply_usage_rows(peer_id, std::move(payload));
  }
  std::optional<std::string> own_usage_rows() override { return to_->own_usage_rows(); }
  std::uint64_t applied_mode_ts() override { return to_->applied_mode_ts(); }
  std::optional<crypto::Key> vault_key_bytes() override { return to_->vault_key_bytes(); }
  std::optional<std::filesystem::path> spool_dir() override { return to_->spool_dir(); }
  void on_file_progress(IncomingFileProgress event) override {
    to_->on_file_progress(std::move(event));
  }
  void log(std::string_view line) override { to_->log(line); }
  void record_usage(std::string_view category, std::string_view transport,
                    std::string_view direction, std::uint64_t bytes) override {
    to_->record_usage(category, transport, direction, bytes);
  }
  void on_peer_present(std::string_view device_id) override { to_->on_peer_present(device_id); }
  void on_address_reached(std::string_view device_id, std::string_view name,
                          const lan::SocketAddr& address) override {
    to_->on_address_reached(device_id, name, address);
  }
  void on_address_moved(std::string_view device_id, const lan::SocketAddr& address) override {
    to_->on_address_moved(device_id, address);
  }

 protected:
  RecordingHooks& recorded() { return *to_; }

 private:
  std::shared_ptr<RecordingHooks> to_;
};

// ---- Catching up ----

// 1..watermark of each device, as a store that holds all of those clips would say.
inline version_vector::VersionVector vector_of(
    std::initializer_list<std::pair<std::string, std::uint64_t>> rows) {
  version_vector::VersionVector vector;
  for (const auto& [device, watermark] : rows) {
    vector.observe_contiguous_watermark(device, watermark);
  }
  return vector;
}

// How often the mesh handed over the clip `name`.
inline std::size_t clip_count(const RecordingHooks::Calls& calls, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(calls.clips.begin(), calls.clips.end(),
                    [&](const RecordingHooks::ClipCall& clip) { return clip.name == name; }));
}

// Every visit of `device` that ended well, and every clip delivered to it, ends with its
// address reached.
inline std::size_t reached_count(const RecordingHooks::Calls& calls, std::string_view device) {
  return static_cast<std::size_t>(std::count_if(
      calls.reached.begin(), calls.reached.end(),
      [&](const RecordingHooks::AddressCall& call) { return call.device_id == device; }));
}

// The device's log lines that mention `needle`, in order.
inline std::vector<std::string> lines_with(const Device& d, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& line : d.hooks->logs()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// `from` sweeps at once; true once its visit of `to` has ended well and `to` has finished
// with every connection the visit made.
inline ::testing::AssertionResult sweep_visit(Device& from, const Device& to,
                                              std::chrono::milliseconds within) {
  const std::size_t before = reached_count(from.hooks->calls(), to.id);
  from.mesh->sync_now();
  if (!from.hooks->wait_for(
          [&](const RecordingHooks::Calls& calls) { return reached_count(calls, to.id) > before; },
          within)) {
    return ::testing::AssertionFailure() << from.id << " never ended a visit of " << to.id << "\n"
                                         << logs_of(from) << logs_of(to);
  }
  if (!tolvarine_test::wait_until([&] { return to.mesh->inbound_in_flight() == 0; }, within)) {
    return ::testing::AssertionFailure()
           << to.id << " still serves " << to.mesh->inbound_in_flight() << " connection(s)";
  }
  return ::testing::AssertionSuccess();
}

// In front of a device's recording hooks, the application's answers that follow what the mesh
// hands over, as its clip store and settings would: the version vector takes in every clip
// whose author and number it was told, and a sync-method change becomes the applied one.
class ApplyingHooks final : public ForwardingHooks {
 public:
  ApplyingHooks(std::shared_ptr<RecordingHooks> to, std::vector<MissingClip> numbered)
      : ForwardingHooks(std::move(to)), numbered_(std::move(numbered)) {}

  void on_clip(std::string name, SharedBytes bytes) override {
    {
      std::lock_guard lock(mu_);
      for (const MissingClip& clip : numbered_) {
        if (clip.name == name) vector_.observe(clip.device_id, clip.seq);
      }
    }
    ForwardingHooks::on_clip(std::move(name), std::move(bytes));
  }
  std::optional<version_vector::VersionVector> own_version_vector() override {
    std::lock_guard lock(mu_);
    return vector_;
  }
  void on_mode(std::string peer_id, std::string peer_name, lan::ModeEvent event) override {
    {
      std::lock_guard lock(mu_);
      applied_mode_ts_ = std::max(applied_mode_ts_, event.ts);
    }
    ForwardingHooks::on_mode(std::move(peer_id), std::move(peer_name), std::move(event));
  }
  std::uint64_t applied_mode_ts() override {
    std::lock_guard lock(mu_);
    return applied_mode_ts_;
  }

 private:
  std::mutex mu_;
  const std::vector<MissingClip> numbered_;
  version_vector::VersionVector vector_;  // holds nothing at first
  std::uint64_t applied_mode_ts_ = 0;
};

struct ApplyingDevice {
  std::unique_ptr<Device> device;
  std::shared_ptr<ApplyingHooks> app;
};

template <class Adjust>
ApplyingDevice start_applying_device(std::string id, std::vector<std::string> trusted,
                                     Adjust adjust, std::vector<MissingClip> numbered = {}) {
  ApplyingDevice out;
  DeviceOptions options;
  options.front = [&](std::shared_ptr<RecordingHooks> to) {
    out.app = std::make_shared<ApplyingHooks>(std::move(to), std::move(numbered));
    return out.app;
  };
  out.device = start_device(std::move(id), std::move(trusted), std::move(adjust), options);
  return out;
}

}  // namespace tolvarine_core::mesh::testing
