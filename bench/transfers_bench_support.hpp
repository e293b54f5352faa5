// What the transfers service benchmarks share: devices of the application's transfers service,
// each with its own home, keychain and settings, linked to an account on a stand-in service;
// an mDNS stand-in that tells every search of this process about every advert of this process
// at 127.0.0.1 (what is measured is the transfer, not discovery); pipes that note when their
// first and last chunks passed; the arrivals of received files; and the /proc figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account/client.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "filesend/transport.hpp"
#include "keys/heal_gate.hpp"
#include "keys/keychain.hpp"
#include "platform/mdns.hpp"
#include "settings/app_config.hpp"
#include "settings/settings_store.hpp"
#include "support/memory_vault.hpp"
#include "transfers/service.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_bench::transfers {

namespace fs = std::filesystem;
namespace mdns = tolvarine_desktop::platform::mdns;
namespace filesend = tolvarine_core::filesend;
namespace settings = tolvarine_desktop::settings;
namespace xfer = tolvarine_desktop::transfers;
using tolvarine_core::Result;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "transfers bench: %s\n", what.c_str());
  std::exit(1);
}

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A scratch folder below `root` (a tmpfs by default, so the disk is not what is timed).
struct Scratch {
  fs::path path;
  explicit Scratch(const fs::path& root) {
    std::string tmpl = (root / "tvr-transfers-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + root.string());
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

inline fs::path default_root() {
  std::error_code ec;
  const fs::path shm("/dev/shm");
  return fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0 ? shm
                                                                       : fs::temp_directory_path();
}

// Bytes that differ everywhere, made quickly: their randomness is not what is measured.
inline void write_pattern(const fs::path& file, std::uint64_t size, std::uint32_t seed = 1) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  std::uint32_t x = 0x9e3779b9u ^ seed;
  for (std::uint64_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) die("write " + file.string());
}

// ---- mDNS inside this process ----

// Adverts and searches of every responder made from it; each advert is heard at 127.0.0.1.
class LoopbackMdns : public std::enable_shared_from_this<LoopbackMdns> {
 public:
  xfer::ResponderFactory factory();

  std::uint64_t publish(const void* owner, const mdns::Service& s) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    mdns::Resolved r{s.instance,
                     s.instance + "." + s.type + ".local",
                     s.txt,
                     {mdns::ScopedAddr{tolvarine_core::lan::IpAddr::v4({127, 0, 0, 1}), 0}},
                     s.port};
    for (auto& b : browses_) {
      if (b.type == s.type) static_cast<void>(b.to.send(r));
    }
    adverts_.emplace(id, Advert{owner, s.type, std::move(r)});
    return id;
  }
  void unpublish(const void* owner, std::uint64_t id) {
    std::lock_guard lock(mu_);
    const auto at = adverts_.find(id);
    if (at == adverts_.end() || at->second.owner != owner) return;
    withdraw_locked(at);
  }
  tolvarine_core::base::Receiver<mdns::BrowseEvent> browse(const void* owner,
                                                           std::string_view type) {
    std::lock_guard lock(mu_);
    auto ch = tolvarine_core::base::channel<mdns::BrowseEvent>();
    for (const auto& [id, a] : adverts_) {
      if (a.type == type) static_cast<void>(ch.sender.send(a.resolved));
    }
    browses_.push_back(Browse{owner, std::string(type), std::move(ch.sender)});
    return std::move(ch.receiver);
  }
  void shutdown(const void* owner) {
    std::lock_guard lock(mu_);
    for (auto at = adverts_.begin(); at != adverts_.end();) {
      at = at->second.owner == owner ? withdraw_locked(at) : std::next(at);
    }
    std::erase_if(browses_, [owner](const Browse& b) { return b.owner == owner; });
  }

 private:
  struct Advert {
    const void* owner;
    std::string type;
    mdns::Resolved resolved;
  };
  struct Browse {
    const void* owner;
    std::string type;
    tolvarine_core::base::Sender<mdns::BrowseEvent> to;
  };
  std::map<std::uint64_t, Advert>::iterator withdraw_locked(
      std::map<std::uint64_t, Advert>::iterator at) {
    for (auto& b : browses_) {
      if (b.type == at->second.type) {
        static_cast<void>(b.to.send(mdns::Removed{at->second.resolved.full_name}));
      }
    }
    return adverts_.erase(at);
  }

  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Advert> adverts_;
  std::vector<Browse> browses_;
};

class LoopbackResponder final : public mdns::Responder {
 public:
  explicit LoopbackResponder(std::shared_ptr<LoopbackMdns> bus) : bus_(std::move(bus)) {}
  ~LoopbackResponder() override { shutdown(); }
  Result<std::uint64_t> publish(const mdns::Service& service) override {
    if (down_) return tolvarine_core::fail(tolvarine_core::Error::message("shut down"));
    return bus_->publish(this, service);
  }
  Result<void> update_txt(std::uint64_t, std::vector<mdns::TxtProperty>) override { return {}; }
  void unpublish(std::uint64_t id) override { bus_->unpublish(this, id); }
  Result<tolvarine_core::base::Receiver<mdns::BrowseEvent>> browse(std::string_view type) override {
    if (down_) return tolvarine_core::fail(tolvarine_core::Error::message("shut down"));
    return bus_->browse(this, type);
  }
  void shutdown() override {
    down_ = true;
    bus_->shutdown(this);
  }
  bool lost() const override { return false; }

 private:
  std::shared_ptr<LoopbackMdns> bus_;
  std::atomic<bool> down_{false};
};

inline xfer::ResponderFactory LoopbackMdns::factory() {
  return [bus = shared_from_this()]() -> Result<std::shared_ptr<mdns::Responder>> {
    return std::shared_ptr<mdns::Responder>(std::make_shared<LoopbackResponder>(bus));
  };
}

// ---- Timed pipes ----

// When a transfer's pipe came up and its first and last chunks went by, as seen by one side.
struct PipeMarks {
  Clock::time_point up{};
  Clock::time_point first{};  // sender: the first put begins; receiver: the first chunk is in
  Clock::time_point last{};   // sender: the last put returned; receiver: the last chunk is in
  std::uint64_t chunks = 0;
  Clock::duration in_pipe{};  // inside the pipe's calls: the rest is the side's own work
};

class MarkBook {
 public:
  PipeMarks& at(const std::string& id) {
    std::lock_guard lock(mu_);
    return marks_[id];  // a map's elements stay where they are
  }
  std::optional<PipeMarks> find(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = marks_.find(id);
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, PipeMarks> marks_;
};

// Forwards every call; only its own thread, the transfer's, touches the marks.
class TimedTransport final : public filesend::Transport {
 public:
  TimedTransport(std::unique_ptr<filesend::Transport> inner, PipeMarks& marks)
      : inner_(std::move(inner)), marks_(marks) {
    marks_.up = Clock::now();
  }
  Result<void> put_chunk(std::uint64_t seq, bool last,
                         std::span<const std::uint8_t> sealed) override {
    const auto t0 = Clock::now();
    if (marks_.chunks == 0) marks_.first = t0;
    auto put = inner_->put_chunk(seq, last, sealed);
    ++marks_.chunks;
    marks_.last = Clock::now();
    marks_.in_pipe += marks_.last - t0;
    return put;
  }
  Result<filesend::ChunkFetch> get_chunk(std::uint64_t seq) override {
    filesend::ChunkFetch out;
    TVR_TRY_VOID(get_chunk_into(seq, out));
    return out;
  }
  Result<void> get_chunk_into(std::uint64_t seq, filesend::ChunkFetch& out) override {
    const auto t0 = Clock::now();
    auto got = inner_->get_chunk_into(seq, out);
    const auto t1 = Clock::now();
    // Before the first chunk the receiver only waits: that is the start, not the stream.
    if (marks_.chunks > 0) marks_.in_pipe += t1 - t0;
    if (got && out.kind == filesend::ChunkFetch::Kind::Data) {
      marks_.last = t1;
      if (marks_.chunks++ == 0) marks_.first = t1;
    }
    return got;
  }
  Result<void> finish() override { return inner_->finish(); }
  Result<void> complete_receive() override { return inner_->complete_receive(); }
  bool keeps_chunks() const override { return inner_->keeps_chunks(); }

 private:
  std::unique_ptr<filesend::Transport> inner_;
  PipeMarks& marks_;
};

// ---- Devices ----

struct Arrival {
  std::string name;
  fs::path path;
  Clock::time_point at;
};

struct DeviceOptions {
  std::string base_url;
  std::string email;
  std::string password = "a password";
  std::string name;
  fs::path home;
  xfer::ResponderFactory mdns;  // empty: no LAN rung
  std::chrono::milliseconds accept_pause{2'000};
};

// One device's transfers service as the application runs it, linked afresh to an account that
// exists on the service at `base_url`.
class Device {
 public:
  explicit Device(DeviceOptions o)
      : options_(std::move(o)),
        paths_(settings::AppPaths::below_home(options_.home)),
        settings_(paths_, settings::AppConfig{}) {
    fs::create_directories(options_.home);
    service_ = std::make_unique<xfer::TransfersService>(settings_, world());
    auto client = tolvarine_core::account::ApiClient::open(options_.base_url);
    if (!client) die("client: " + client.error().text());
    auto login = client->login(options_.email, options_.password);
    if (!login) die("login: " + login.error().text());
    auto code = client->link_start(login->token.view());
    if (!code) die("link: " + code.error().text());
    const auto key =
        tolvarine_core::vault::DeviceKeypair::generate(tolvarine_core::base::system_random())
            .value();
    auto linked = client->link_claim(*code, options_.name, "linux", key.public_base64());
    if (!linked) die("claim: " + linked.error().text());
    device_id_ = linked->device_id;
    token_ = std::string(linked->device_token.view());
    // As the account link does: the credentials in the keychain, the link in the settings.
    if (!service_->store_credentials(
            token_, tolvarine_core::crypto::Key::from_bytes(key.secret_view()).value())) {
      die("store credentials");
    }
    configure([&](settings::AppConfig& c) {
      c.account = settings::AccountLink{options_.email, device_id_, options_.base_url};
      c.save_dir = received();
    });
    // The vault key the resume records are sealed with.
    tolvarine_desktop::keys::HealGate gate;
    if (!tolvarine_desktop::keys::store_key(
            vault_, tolvarine_core::crypto::Key(std::array<std::uint8_t, 32>{7}), gate)) {
      die("store vault key");
    }
    fs::create_directories(received());
  }
  ~Device() { service_->stop(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  template <class F>
  void configure(F change) {
    auto done = settings_.commit([&](settings::AppConfig& c) -> Result<void> {
      change(c);
      return {};
    });
    if (!done) die("settings: " + done.error().text());
  }

  xfer::TransfersService& service() { return *service_; }
  const std::string& email() const { return options_.email; }
  const std::string& token() const { return token_; }
  const std::string& device_id() const { return device_id_; }
  fs::path received() const { return options_.home / "Received"; }
  // The service built again over the same home, as a restart would, with another pause
  // between the sender's looks for an answer.
  void rebuild(std::chrono::milliseconds accept_pause) {
    service_->stop();
    options_.accept_pause = accept_pause;
    service_ = std::make_unique<xfer::TransfersService>(settings_, world());
    if (!service_->load_credentials()) die("no credentials after the rebuild");
  }
  MarkBook& marks() { return marks_; }

  // The next arrival named `name` (taken), or none after `limit`.
  std::optional<Arrival> await_arrival(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Arrival> out;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = arrivals_.begin(); it != arrivals_.end(); ++it) {
        if (it->name == name) {
          out = std::move(*it);
          arrivals_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  xfer::TransfersWorld world() {
    xfer::TransfersWorld w;
    w.keychain = &vault_;
    w.clock = &tolvarine_core::base::system_clock();
    w.random = &tolvarine_core::base::system_random();
    w.paths = paths_;
    w.arrival = [this](std::string name, std::string path) {
      {
        std::lock_guard lock(mu_);
        arrivals_.push_back(Arrival{std::move(name), std::move(path), Clock::now()});
      }
      cv_.notify_all();
    };
    w.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (logs_.size() < 10'000) logs_.emplace_back(line);
    };
    w.mdns = options_.mdns;
    w.wrap_transport =
        [this](std::string_view id,
               std::unique_ptr<filesend::Transport> t) -> std::unique_ptr<filesend::Transport> {
      return std::make_unique<TimedTransport>(std::move(t), marks_.at(std::string(id)));
    };
    w.accept_pause = options_.accept_pause;
    w.accept_polls = 100'000;
    return w;
  }

  DeviceOptions options_;
  tolvarine_test::MemoryVault vault_;
  settings::AppPaths paths_;
  settings::SettingsStore settings_;
  MarkBook marks_;
  std::string device_id_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
  std::vector<std::string> logs_;
  std::unique_ptr<xfer::TransfersService> service_;
};

// The receiver's polls, `pause` apart (back to back by default, as a poll the user asked for
// would be), until its list holds a transfer it did not hold before (an offer it took); that
// transfer's id.
inline std::string poll_until_taken(Device& receiver, const std::vector<std::string>& known,
                                    std::chrono::milliseconds pause = std::chrono::milliseconds(1),
                                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto polled = receiver.service().poll_once(); !polled) {
      die("poll: " + polled.error().text());
    }
    for (const auto& row : receiver.service().list().snapshot()) {
      if (std::find(known.begin(), known.end(), row.transfer_id) == known.end()) {
        return row.transfer_id;
      }
    }
    std::this_thread::sleep_for(pause);
  }
  die("the receiver never took the offer");
}

inline std::vector<std::string> ids_of(Device& d) {
  std::vector<std::string> out;
  for (const auto& row : d.service().list().snapshot()) out.push_back(row.transfer_id);
  return out;
}

// ---- /proc ----

// A "Vm..." line of /proc/self/status, in KiB; 0 when missing.
inline std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The peak resident size starts again from the current one; false where the kernel refuses.
inline bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

}  // namespace tolvarine_bench::transfers
