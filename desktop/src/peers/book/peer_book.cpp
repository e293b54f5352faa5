// "peers.json", pretty-printed (two spaces), keys in this order, no newline after the last brace:
//
//   {
//     "version": 1,                          u32, required; any other value is unreadable
//     "peers": {                             by device id in byte order; missing: {}
//       "<device id>": {
//         "name": "Laptop",                  string, required (may be empty)
//         "addresses": [                     missing: []; newest success first, at most 4
//           {
//             "addr": "192.168.1.4:41952",   string, required; IPv6 as "[fe80::1%2]:41952"
//             "last_ok": 1700000000,         u64 Unix seconds, required
//             "source": "mdns",              "mdns" | "manual"; missing: "mdns"
//             "successes": 3                 u64; missing: 0
//           }
//         ],
//         "last_evidence": 1700000000        u64 Unix seconds; missing: 0
//       }
//     }
//   }
//
// Unknown keys are skipped at every level.
#include "peers/book/peer_book.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::peers {

namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Json;
using tolvarine_core::base::ObjectReader;
using tolvarine_core::lan::SocketAddr;

// Every write of the file in the process, whoever owns the book, goes through this lock: the
// live book and a copy pruned at engine start would otherwise race for the same file, the later
// rename silently undoing the other's write.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

std::string_view source_word(Source s) {
  return s == Source::Manual ? "manual" : "mdns";
}

bool unroutable_v4(const std::uint8_t* b) {
  return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
}

// The objects of the file in which a repeated key refuses the whole text; the device ids of
// "peers" may repeat (the last record counts), and values under unknown keys are not judged.
enum class Level : std::uint8_t { Root, Peers, Record, Addresses, Address, Other };

// A second pass over a text the strict reader has already accepted (with repeats allowed, so
// that a repeated device id keeps its last record): it refuses a repeated key in the objects
// where one is a fault. The reader's own option would judge every object alike.
class RepeatScan final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    f.key = k;
    if (f.level != Level::Root && f.level != Level::Record && f.level != Level::Address) {
      return true;
    }
    if (!f.keys.insert(k).second) {
      error_ = fmt::format("{}: duplicate key", base::json_path_key(f.path, k));
      return false;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The strict reader has accepted the text, so only a number beyond a double (which it lets
    // pass under an unknown key) stops this pass: the file is refused rather than half judged.
    error_ = "number out of range";
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Level level;
    bool object;
    std::string path;
    std::set<std::string, std::less<>> keys;  // judged objects only
    std::string key;                          // objects: the key of the value being read
    std::size_t index = 0;                    // arrays: the index of the next value
  };

  bool scalar() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }

  bool open(bool object) {
    Level level = Level::Other;
    std::string path = "$";
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      path = parent.object ? base::json_path_key(parent.path, parent.key)
                           : base::json_path_index(parent.path, parent.index++);
      if (parent.level == Level::Root && parent.key == "peers" && object) {
        level = Level::Peers;
      } else if (parent.level == Level::Peers && object) {
        level = Level::Record;
      } else if (parent.level == Level::Record && parent.key == "addresses" && !object) {
        level = Level::Addresses;
      } else if (parent.level == Level::Addresses && object) {
        level = Level::Address;
      }
    } else if (object) {
      level = Level::Root;
    }
    frames_.push_back(Frame{level, object, std::move(path), {}, {}, 0});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  std::string error_;
};

Result<void> refuse_repeated_keys(std::string_view text) {
  RepeatScan scan;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &scan);
  } catch (const std::exception&) {
    return fail(Error::json("$: could not be read"));
  }
  if (!ok) return fail(Error::json(scan.error()));
  return {};
}

Result<Address> address_from(const Json& value, std::string path) {
  TVR_TRY(const ObjectReader r, ObjectReader::of(value, std::move(path)));
  Address a;
  TVR_TRY(a.addr, r.string("addr"));
  TVR_TRY(a.last_ok, r.u64("last_ok"));
  if (r.has("source")) {
    TVR_TRY(const std::string word, r.string("source"));
    if (word == "manual") {
      a.source = Source::Manual;
    } else if (word != "mdns") {
      return fail(r.field_error("source", "expected \"mdns\" or \"manual\""));
    }
  }
  if (r.has("successes")) {
    TVR_TRY(a.successes, r.u64("successes"));
  }
  return a;
}

Result<PeerRecord> record_from(const Json& value, std::string path) {
  TVR_TRY(const ObjectReader r, ObjectReader::of(value, std::move(path)));
  PeerRecord rec;
  TVR_TRY(rec.name, r.string("name"));
  if (r.has("addresses")) {
    TVR_TRY(const Json* list, r.array("addresses"));
    const std::string at = r.field_path("addresses");
    for (std::size_t i = 0; i < list->size(); ++i) {
      TVR_TRY(Address a, address_from((*list)[i], base::json_path_index(at, i)));
      rec.addresses.push_back(std::move(a));
    }
  }
  if (r.has("last_evidence")) {
    TVR_TRY(rec.last_evidence, r.u64("last_evidence"));
  }
  return rec;
}

Json record_json(const PeerRecord& rec) {
  Json addresses = Json::array();
  for (const Address& a : rec.addresses) {
    Json j = Json::object();
    j["addr"] = a.addr;
    j["last_ok"] = a.last_ok;
    j["source"] = source_word(a.source);
    j["successes"] = a.successes;
    addresses.push_back(std::move(j));
  }
  Json j = Json::object();
  j["name"] = rec.name;
  j["addresses"] = std::move(addresses);
  j["last_evidence"] = rec.last_evidence;
  return j;
}

// Older than `ttl` or later than `now`; exactly `ttl` old still counts as fresh.
bool stale(std::uint64_t t, std::uint64_t now, std::uint64_t ttl) {
  return t > now || now - t > ttl;
}

}  // namespace

// ---- PeerRecord ----

void PeerRecord::sort_and_cap() {
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const Address& a, const Address& b) { return a.last_ok > b.last_ok; });
  if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
}

bool PeerRecord::forget_address(std::string_view text) {
  return std::erase_if(addresses, [&](const Address& a) { return a.addr == text; }) > 0;
}

std::size_t PeerRecord::drop_nonpersistable_addresses() {
  return std::erase_if(addresses, [](const Address& a) {
    const auto parsed = SocketAddr::parse(a.addr);
    return parsed && !persistable(*parsed);
  });
}

// ---- PeerBook ----

bool PeerBook::sweep_ghosts(std::uint64_t now) {
  return std::erase_if(peers, [&](const auto& entry) {
           const PeerRecord& rec = entry.second;
           return rec.addresses.empty() && stale(rec.last_evidence, now, kGhostTtlSecs);
         }) > 0;
}

bool PeerBook::evict_expired(std::uint64_t now) {
  bool removed = false;
  for (auto& [id, rec] : peers) {
    removed |= std::erase_if(rec.addresses, [&](const Address& a) {
                 return stale(a.last_ok, now, kAddressTtlSecs);
               }) > 0;
  }
  // Records emptied here stay until they are ghosts: a device seen lately keeps its record.
  removed |= sweep_ghosts(now);
  return removed;
}

bool PeerBook::retain_trusted(const std::set<std::string, std::less<>>& trusted) {
  return std::erase_if(peers, [&](const auto& entry) { return !trusted.contains(entry.first); }) >
         0;
}

std::vector<Seed> PeerBook::seeds() const {
  std::vector<Seed> out;
  for (const auto& [id, rec] : peers) {
    std::vector<SocketAddr> addrs;
    for (const Address& a : rec.addresses) {
      const auto parsed = SocketAddr::parse(a.addr);
      if (!parsed || std::find(addrs.begin(), addrs.end(), *parsed) != addrs.end()) continue;
      addrs.push_back(*parsed);
    }
    if (!addrs.empty()) out.push_back(Seed{id, rec.name, std::move(addrs)});
  }
  return out;
}

// ---- free functions ----

std::uint64_t now_secs(const base::Clock& clock) {
  return clock.now_ms() / 1000;
}

bool persistable(const SocketAddr& addr) {
  if (addr.port() == 0) return false;
  const tolvarine_core::lan::IpAddr ip = addr.ip();
  const auto& b = ip.bytes();
  if (ip.is_v4()) return !unroutable_v4(b.data());
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (zero_prefix && b[10] == 0xff && b[11] == 0xff) return !unroutable_v4(b.data() + 12);
  const bool zero_first15 =
      zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  return !(zero_first15 && (b[15] == 0 || b[15] == 1));  // :: and ::1
}

std::string addr_text(const SocketAddr& addr) {
  return addr.to_string();
}

Result<PeerBook> parse_book(std::string_view text) {
  base::StrictJsonOptions options;
  // A repeated device id keeps its last record; every other repeat is refused by the scan.
  // Values under unknown keys are skipped unjudged.
  options.allow_duplicate_keys = true;
  options.defer_number_faults = true;
  options.max_bytes = kMaxFileBytes;
  TVR_TRY(const Json root, base::parse_strict(text, options));
  TVR_TRY_VOID(refuse_repeated_keys(text));
  TVR_TRY(const ObjectReader r, ObjectReader::of(root));
  PeerBook book;
  TVR_TRY(book.version, r.u32("version"));
  if (book.version != kVersion) {
    return fail(r.field_error("version", fmt::format("unsupported version {}", book.version)));
  }
  if (r.has("peers")) {
    TVR_TRY(const ObjectReader peers, r.object("peers"));
    for (auto it = peers.json().begin(); it != peers.json().end(); ++it) {
      TVR_TRY(PeerRecord rec, record_from(it.value(), peers.field_path(it.key())));
      book.peers.insert_or_assign(it.key(), std::move(rec));
    }
  }
  return book;
}

Result<std::string> serialise(const PeerBook& book) {
  Json peers = Json::object();
  for (const auto& [id, rec] : book.peers) peers[id] = record_json(rec);
  Json root = Json::object();
  root["version"] = book.version;
  root["peers"] = std::move(peers);
  return base::dump_json(root, 2);
}

Result<void> save_to(const std::filesystem::path& file, const PeerBook& book,
                     base::WriteFaults faults) {
  TVR_TRY(const std::string text, serialise(book));
  std::lock_guard lock(save_mutex());
  // The shared helper writes a unique hidden sibling, created 0600 (never readable by others,
  // not even before a later chmod), fsynced, renamed over the file, the directory fsynced; a
  // failed write removes its sibling. A fixed "peers.json.tmp" would be shared by every writer.
  return tolvarine_core::with_context(base::write_file_atomic(file, text, 0600, std::move(faults)),
                                      "write peers.json");
}

PeerBook load(const std::filesystem::path& file, std::uint64_t now) {
  auto text = base::read_file_bounded(file, kMaxFileBytes);
  if (!text) return PeerBook{};
  auto parsed = parse_book(*text);
  if (!parsed) return PeerBook{};
  PeerBook book = std::move(*parsed);
  bool dropped = false;
  for (auto& [id, rec] : book.peers) {
    const std::size_t n = rec.drop_nonpersistable_addresses();
    if (n == 0) continue;
    dropped = true;
    log::log(fmt::format("peerbook: dropped {} non-routable {} for {}", n,
                         n == 1 ? "address" : "addresses", id));
  }
  book.sweep_ghosts(now);
  // Ghosts alone are not worth a write: the next save drops them anyway.
  if (dropped) {
    if (auto saved = save_to(file, book); !saved) {
      log::log("warn: could not persist cleaned peer book: " + saved.error().user_message());
    }
  }
  return book;
}

PeerBook load(const std::filesystem::path& file) {
  return load(file, now_secs(base::system_clock()));
}

// ---- LiveBook ----

LiveBook::LiveBook(std::filesystem::path file, base::Clock& clock, base::WriteFaults faults)
    : file_(std::move(file)), clock_(clock), faults_(std::move(faults)) {}

PeerBook& LiveBook::book() {
  if (!book_) {
    book_ = load(file_, now_secs(clock_));
    // So that the first refresh after start-up is written at once.
    last_save_ = clock_.monotonic() - kSaveInterval;
  }
  return *book_;
}

void LiveBook::save_now() {
  // A failed save leaves the book as updated in memory; the next save writes it all.
  static_cast<void>(save_to(file_, *book_, faults_));
  last_save_ = clock_.monotonic();
}

void LiveBook::save_throttled(bool sweep_first) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - last_save_);
  if (elapsed < kSaveInterval) return;
  if (sweep_first) book_->sweep_ghosts(now_secs(clock_));
  save_now();
}

void LiveBook::note_present(std::string_view device_id) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = now_secs(clock_);
  PeerBook& b = book();
  const auto it = b.peers.find(device_id);
  if (it == b.peers.end() || it->second.last_evidence >= now) return;
  it->second.last_evidence = now;
  save_throttled(false);
}

void LiveBook::note_reachable(std::string_view device_id, std::string_view name,
                              const SocketAddr& addr, Source source) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = now_secs(clock_);
  PeerBook& b = book();
  if (persistable(addr)) {
    const std::string text = addr_text(addr);
    auto it = b.peers.find(device_id);
    if (it == b.peers.end()) it = b.peers.emplace(std::string(device_id), PeerRecord{}).first;
    PeerRecord& rec = it->second;
    rec.name = std::string(name);
    rec.last_evidence = now;
    // A clock that was set back must not leave old successes looking newer than this one.
    for (Address& a : rec.addresses) a.last_ok = std::min(a.last_ok, now);
    const auto known = std::find_if(rec.addresses.begin(), rec.addresses.end(),
                                    [&](const Address& a) { return a.addr == text; });
    if (known == rec.addresses.end()) {
      rec.addresses.insert(rec.addresses.begin(), Address{text, now, source, 1});
      rec.sort_and_cap();
      b.sweep_ghosts(now);
      save_now();
      return;
    }
    Address a = std::move(*known);
    rec.addresses.erase(known);
    if (a.successes < std::numeric_limits<std::uint64_t>::max()) ++a.successes;
    a.last_ok = now;
    a.source = source;
    rec.addresses.insert(rec.addresses.begin(), std::move(a));
    rec.sort_and_cap();
  }
  save_throttled(true);
}

void LiveBook::note_address_moved(std::string_view device_id, const SocketAddr& addr) {
  std::lock_guard lock(mu_);
  PeerBook& b = book();
  const auto it = b.peers.find(device_id);
  if (it == b.peers.end() || !it->second.forget_address(addr_text(addr))) return;
  b.sweep_ghosts(now_secs(clock_));
  save_now();
}

void LiveBook::forget_device(std::string_view device_id) {
  std::lock_guard lock(mu_);
  PeerBook& b = book();
  const auto it = b.peers.find(device_id);
  if (it == b.peers.end()) return;
  b.peers.erase(it);
  b.sweep_ghosts(now_secs(clock_));
  save_now();
}

void LiveBook::forget_all() {
  std::lock_guard lock(mu_);
  PeerBook& b = book();
  if (b.peers.empty()) return;
  b.peers.clear();
  save_now();
}

Result<void> LiveBook::reset() {
  std::lock_guard lock(mu_);
  // Nothing of the old file survives a reset, so it is not read first.
  book_ = PeerBook{};
  last_save_ = clock_.monotonic();
  std::lock_guard save_lock(save_mutex());
  if (::unlink(file_.c_str()) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return {};
  return fail(Error::io_errno(err, "remove peers.json"));
}

PeerBook LiveBook::snapshot() {
  std::lock_guard lock(mu_);
  return book();
}

}  // namespace tolvarine_desktop::peers
