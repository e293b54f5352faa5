// One device's mesh in a process of its own, for the tests that run several devices as several
// processes. Its hooks record every call; its clock is the real one plus an offset that the
// test moves forward ("advance"), so dial back-offs pass without waiting. It listens only on the
// loopback address it is given.
//
//   mesh_node --id ID --name NAME --bind 127.0.0.X --key HEX64 [--port N] [--trust ID,ID,...]
//             [--announce VERSION] [--sweep-ms MS] [--fast-sync-ms MS] [--pre-auth-ms MS]
//             [--io-ms MS] [--spool DIR]
//
// Offered files are sealed under the vault key; with --spool they are spooled to DIR, whose
// spool files an earlier run left are swept at start, as the application does.
//
// The first line it writes is {"ready": {"port": N}} (or {"fatal": "<why>"}, and it exits 1).
// Then one request per line on standard input, one answer line on standard output:
// {"ok": <value>} or {"error": "<why>"}.
//
//   port                          the port it listens on
//   introduce ID IP PORT [NAME]   add_peer, as discovery would
//   seed ID IP:PORT...            add_seeded_peer
//   remove ID                     remove_peer (a goodbye)
//   broadcast NAME HEX            a clip of its own
//   probe IP:PORT                 add_manual_peer
//   sync_now
//   trust ID 0|1                  set_trusted
//   view                          the peer list rows
//   peer ID                       the peer record (manual, seeds, ...), null when unknown
//   health ID                     the dial back-off: failures and ms until the next dial
//   clips                         the clips on_clip received: [{"name", "hex"}]
//   events                        on_peer_present, on_address_reached, on_address_moved calls
//   logs                          every log line so far
//   counters                      {"dial_failures": n, ...}
//   delivered NAME ID             whether the clip is marked delivered to that device
//   advance MS                    moves its clocks (monotonic and wall) forward
//   send_path ID PATH NAME        a file from a path to that peer: {"progress": [done, ...]}
//   take_files DIR                the received files, each written to DIR/<transfer id>:
//                                 [{"transfer_id", "name", "size", "spooled"}]
//   file_events                   on_file_progress calls: [{"kind", "transfer_id", "done",
//                                 "total", "message", "at_ms"}] (at_ms: monotonic, real)
//   quit                          stops the mesh and ends with 0, as the end of input does
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "filesend/lan_spool.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/crypto.hpp"
#include "foundation/relstats.hpp"
#include "lan/handshake.hpp"
#include "lan/ip_addr.hpp"
#include "lan/socket.hpp"
#include "mesh/engine.hpp"
#include "support/recording_hooks.hpp"

namespace {

namespace mesh = tolvarine_core::mesh;
namespace lan = tolvarine_core::lan;
namespace base = tolvarine_core::base;
using base::Json;

// Real time plus an offset that only grows.
class OffsetClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override {
    return base::unix_ms(std::chrono::system_clock::now()) +
           static_cast<std::uint64_t>(offset().count() / 1'000'000);
  }
  base::MonoTime monotonic() const override { return std::chrono::steady_clock::now() + offset(); }
  void sleep_until(base::MonoTime t) override {
    for (auto now = monotonic(); now < t; now = monotonic()) std::this_thread::sleep_for(t - now);
  }
  void advance(std::chrono::milliseconds by) { offset_ns_ += by.count() * 1'000'000; }

 private:
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
  std::atomic<std::int64_t> offset_ns_{0};
};

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in{std::string(text)};
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

struct Options {
  mesh::MeshConfig config;
  std::optional<tolvarine_core::crypto::Key> key;
  std::optional<std::filesystem::path> spool;
};

// Fills `o` from the arguments; the text of what is wrong otherwise.
std::optional<std::string> parse_options(int argc, char** argv, Options& o) {
  bool have_bind = false;
  o.config.port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return "missing a value after " + std::string(flag);
    const std::string value = argv[++i];
    const auto ms = [&]() -> std::optional<std::chrono::milliseconds> {
      const auto n = number(value);
      if (!n) return std::nullopt;
      return std::chrono::milliseconds(*n);
    };
    if (flag == "--id") {
      o.config.device_id = value;
    } else if (flag == "--name") {
      o.config.device_name = value;
    } else if (flag == "--bind") {
      const auto ip = lan::IpAddr::parse(value);
      // Never a real interface: a test mesh must not be reachable from outside.
      if (!ip || !ip->is_v4() || ip->bytes()[0] != 127) return "--bind takes a 127.x.y.z address";
      o.config.bind_ip = *ip;
      have_bind = true;
    } else if (flag == "--port") {
      const auto n = number(value);
      if (!n || *n > 65535) return "bad --port";
      o.config.port = static_cast<std::uint16_t>(*n);
    } else if (flag == "--key") {
      const auto bytes = from_hex(value);
      if (!bytes) return "--key is not hex";
      auto key = tolvarine_core::crypto::Key::from_bytes(*bytes);
      if (!key) return "--key: " + key.error().user_message();
      o.key.emplace(std::move(*key));
    } else if (flag == "--trust") {
      o.config.trusted = split(value, ',');
    } else if (flag == "--announce") {
      const auto n = number(value);
      if (!n || *n > 0xffffffffULL) return "bad --announce";
      o.config.handshake.announce_version = static_cast<std::uint32_t>(*n);
    } else if (flag == "--sweep-ms" && ms()) {
      o.config.sweep_period = *ms();
    } else if (flag == "--fast-sync-ms" && ms()) {
      o.config.fast_sync_period = *ms();
    } else if (flag == "--pre-auth-ms" && ms()) {
      o.config.timeouts.pre_auth = *ms();
    } else if (flag == "--io-ms" && ms()) {
      o.config.timeouts.io = *ms();
    } else if (flag == "--spool") {
      o.spool = value;
    } else {
      return "unknown or malformed option " + std::string(flag) + " " + value;
    }
  }
  if (o.config.device_id.empty() || !have_bind || !o.key)
    return "--id, --bind and --key are required";
  if (o.config.device_name.empty()) o.config.device_name = o.config.device_id;
  return std::nullopt;
}

struct Node {
  OffsetClock clock;
  tolvarine_core::relstats::Counters counters;
  std::shared_ptr<mesh::testing::RecordingHooks> hooks =
      std::make_shared<mesh::testing::RecordingHooks>();
  std::optional<tolvarine_core::crypto::Key> vault_key;
  std::optional<mesh::MeshHandle> mesh;
};

// A received file's plaintext, written to a file of its own.
class FileWriter final : public tolvarine_core::filesend::PlaintextWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  tolvarine_core::Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (const int err = tolvarine_core::base::write_all(fd_, bytes); err != 0) {
      return tolvarine_core::fail(tolvarine_core::Error::io_errno(err, "write"));
    }
    return {};
  }
  tolvarine_core::Result<void> flush() override { return {}; }

 private:
  int fd_;
};

Json ok(Json value) {
  return Json{{"ok", std::move(value)}};
}
Json error(std::string why) {
  return Json{{"error", std::move(why)}};
}

Json hook_events(const mesh::testing::RecordingHooks::Calls& calls) {
  Json reached = Json::array();
  for (const auto& r : calls.reached) {
    reached.push_back(
        {{"device_id", r.device_id}, {"name", r.name}, {"address", r.address.to_string()}});
  }
  Json moved = Json::array();
  for (const auto& m : calls.moved) {
    moved.push_back({{"device_id", m.device_id}, {"address", m.address.to_string()}});
  }
  return Json{{"present", calls.present}, {"reached", reached}, {"moved", moved}};
}

Json peer_record(const mesh::Peer& peer) {
  Json addrs = Json::array();
  for (const lan::IpAddr& ip : peer.addrs) addrs.push_back(ip.to_string());
  Json seeds = Json::array();
  for (const lan::SocketAddr& seed : peer.seeds) seeds.push_back(seed.to_string());
  return Json{{"name", peer.name},
              {"addrs", addrs},
              {"seeds", seeds},
              {"port", peer.port},
              {"online", peer.online},
              {"manual", peer.manual},
              {"addr_conflict", peer.addr_conflict},
              {"verified", peer.verified_at.has_value()},
              {"last_ok_ip", peer.last_ok_ip ? Json(peer.last_ok_ip->to_string()) : Json()}};
}

// One request; `quit` is set by "quit".
Json answer(Node& node, const std::string& line, bool& quit) {
  const std::vector<std::string> words = split(line, ' ');
  if (words.empty()) return error("empty request");
  const std::string& cmd = words[0];
  const std::size_t args = words.size() - 1;
  mesh::MeshHandle& m = *node.mesh;
  const auto bad = [&] { return error("bad arguments for " + cmd + ": " + line); };

  if (cmd == "port" && args == 0) return ok(m.port());
  if (cmd == "introduce" && (args == 3 || args == 4)) {
    const auto ip = lan::IpAddr::parse(words[2]);
    const auto port = number(words[3]);
    if (!ip || !port || *port > 65535) return bad();
    m.add_peer(words[1], args == 4 ? words[4] : words[1], {*ip}, static_cast<std::uint16_t>(*port));
    return ok(true);
  }
  if (cmd == "seed" && args >= 2) {
    std::vector<lan::SocketAddr> seeds;
    for (std::size_t i = 2; i < words.size(); ++i) {
      const auto address = lan::SocketAddr::parse(words[i]);
      if (!address) return bad();
      seeds.push_back(*address);
    }
    m.add_seeded_peer(words[1], words[1], std::move(seeds));
    return ok(true);
  }
  if (cmd == "remove" && args == 1) {
    m.remove_peer(words[1]);
    return ok(true);
  }
  if (cmd == "broadcast" && args == 2) {
    auto bytes = from_hex(words[2]);
    if (!bytes) return bad();
    m.broadcast(words[1], std::move(*bytes));
    return ok(true);
  }
  if (cmd == "probe" && args == 1) {
    const auto address = lan::SocketAddr::parse(words[1]);
    if (!address) return bad();
    m.add_manual_peer(*address);
    return ok(true);
  }
  if (cmd == "sync_now" && args == 0) {
    m.sync_now();
    return ok(true);
  }
  if (cmd == "trust" && args == 2 && (words[2] == "0" || words[2] == "1")) {
    m.set_trusted(words[1], words[2] == "1");
    return ok(true);
  }
  if (cmd == "view" && args == 0) return ok(Json(m.view()));
  if (cmd == "peer" && args == 1) {
    const auto peer = m.state().peer(words[1]);
    return ok(peer ? peer_record(*peer) : Json());
  }
  if (cmd == "health" && args == 1) {
    const auto health = m.state().dial_health(words[1]);
    if (!health) return ok(Json());
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(health->next_allowed -
                                                                            node.clock.monotonic());
    return ok(Json{{"failures", health->failures}, {"next_allowed_in_ms", wait.count()}});
  }
  if (cmd == "clips" && args == 0) {
    Json clips = Json::array();
    for (const auto& clip : node.hooks->calls().clips) {
      clips.push_back(
          {{"name", clip.name}, {"hex", tolvarine_core::format::hex_lower(clip.bytes)}});
    }
    return ok(clips);
  }
  if (cmd == "events" && args == 0) return ok(hook_events(node.hooks->calls()));
  if (cmd == "logs" && args == 0) return ok(Json(node.hooks->logs()));
  if (cmd == "counters" && args == 0) {
    Json counters = Json::object();
    for (const auto& row : node.counters.snapshot()) counters[row.name] = row.value;
    return ok(counters);
  }
  if (cmd == "delivered" && args == 2) return ok(m.state().delivered_to(words[1], words[2]));
  if (cmd == "advance" && args == 1) {
    const auto by = number(words[1]);
    if (!by) return bad();
    node.clock.advance(std::chrono::milliseconds(*by));
    return ok(true);
  }
  if (cmd == "send_path" && args == 3) {
    Json progress = Json::array();
    const auto sent = m.send_file_from_path_with_progress(
        words[1], *node.vault_key, words[3], "application/octet-stream", "node", words[2],
        [&](std::uint64_t done, std::uint64_t) { progress.push_back(done); });
    if (!sent) return error(sent.error().user_message());
    return ok(Json{{"progress", progress}});
  }
  if (cmd == "take_files" && args == 1) {
    Json taken = Json::array();
    for (const auto& offer : m.take_incoming_files()) {
      const std::filesystem::path path = std::filesystem::path(words[1]) / offer.transfer_id;
      tolvarine_core::base::Fd fd(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd) return error("cannot create " + path.string());
      FileWriter out(fd.get());
      if (auto written = offer.write_plaintext_to(out); !written) {
        return error(written.error().user_message());
      }
      taken.push_back(
          {{"transfer_id", offer.transfer_id},
           {"name", offer.name},
           {"size", offer.size},
           {"spooled", std::holds_alternative<tolvarine_core::filesend::SealedSpool>(offer.data)}});
    }
    return ok(taken);
  }
  if (cmd == "file_events" && args == 0) {
    static const char* const kinds[] = {"start", "progress", "error"};
    const auto calls = node.hooks->calls();
    Json events = Json::array();
    for (std::size_t i = 0; i < calls.file_progress.size(); ++i) {
      const mesh::IncomingFileProgress& e = calls.file_progress[i];
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
          calls.file_progress_at[i].time_since_epoch());
      events.push_back({{"kind", kinds[static_cast<int>(e.kind)]},
                        {"transfer_id", e.transfer_id},
                        {"name", e.file_name},
                        {"size", e.size},
                        {"done", e.received},
                        {"total", e.total},
                        {"message", e.message},
                        {"at_ms", at.count()}});
    }
    return ok(events);
  }
  if (cmd == "quit" && args == 0) {
    quit = true;
    return ok(true);
  }
  return error("unknown request: " + line);
}

void write_line(const Json& value) {
  // A log line may quote bytes from the network that are not UTF-8.
  std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto why = parse_options(argc, argv, options)) {
    write_line(Json{{"fatal", *why}});
    return 1;
  }
  Node node;
  node.hooks->set_vault_key(options.key->clone());
  node.vault_key.emplace(options.key->clone());
  if (options.spool) {
    // As the application does before its mesh starts: what a crash left is of no use now.
    const auto swept = tolvarine_core::filesend::sweep_spool_files(*options.spool);
    if (swept.files > 0) {
      node.hooks->log("swept " + std::to_string(swept.files) +
                      " stranded file-send spool file(s), " + std::to_string(swept.bytes) +
                      " bytes");
    }
    node.hooks->set_spool_dir(*options.spool);
  }
  auto started = mesh::MeshHandle::start(
      std::move(options.config), lan::derive_auth_key(*options.key), node.hooks,
      mesh::MeshWorld{node.clock, base::system_random(), node.counters});
  options.key.reset();
  if (!started) {
    write_line(Json{{"fatal", started.error().user_message()}});
    return 1;
  }
  node.mesh.emplace(std::move(*started));
  write_line(Json{{"ready", {{"port", node.mesh->port()}}}});

  bool quit = false;
  for (std::string line; !quit && std::getline(std::cin, line);) {
    Json reply;
    try {
      reply = answer(node, line, quit);
    } catch (const std::exception& e) {  // a JSON dump of odd bytes, say
      reply = error(e.what());
    }
    if (quit) node.mesh->shutdown();
    write_line(reply);
  }
  node.mesh->shutdown();
  return 0;
}
