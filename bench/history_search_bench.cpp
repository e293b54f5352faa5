// History search over 1,000, 10,000 and 100,000 sealed texts (a recent list of the newest 100
// in front, as the sync loop keeps it), for a query that matches nothing, so every run scans as
// far as a search may go. Each search takes its store from the history service, as the command
// does. Printed against a plain SQLite LIKE scan of the same plaintexts in the same run, over
// the newest 5,000 rows (the rows a search reads at most; over all rows for comparison).
//  - cold: a fresh cache, so every text is opened (XChaCha20-Poly1305 per row);
//  - warm: the same search again, answered from the cache.
// Goals at 100,000 rows: warm within 2x of the LIKE over the same rows, cold within 5x. Also
// printed: what opening the history costs, which the service pays once, not per search.
//
// The files live on /dev/shm when it exists, as in the history benchmark. Flags: --runs=N (7).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "clip_history/search.hpp"
#include "db/database.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "history/history_service.hpp"
#include "history/history_store.hpp"
#include "history/search_state.hpp"
#include "sync_loop/recent.hpp"

namespace {

namespace fs = std::filesystem;
namespace ch = tolvarine_desktop::clip_history;
namespace history = tolvarine_desktop::history;
namespace db = tolvarine_desktop::db;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBaseTs = 1'700'000'000'000;
constexpr std::size_t kSizes[] = {1'000, 10'000, 100'000};
constexpr std::size_t kRecent = 100;
constexpr const char* kDevice = "0a1b2c3d";
constexpr const char* kMiss = "no such words";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "history search bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(tolvarine_core::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().user_message());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// Clipboard-like texts: 20 to 60 words, now and then a non-ASCII one.
std::string text_of(std::size_t i) {
  static const char* words[] = {"meeting", "notes",    "https://example.org/a/b",
                                "Invoice", "total",    "address",
                                "Straße",  "café",     "password",
                                "draft",   "TODO",     "résumé",
                                "kernel",  "function", "return",
                                "value",   "Tuesday",  "13:45",
                                "order",   "#4471",    "deploy",
                                "branch",  "merge",    "the"};
  constexpr std::size_t kWords = sizeof(words) / sizeof(words[0]);
  std::uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
  auto next = [&] {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545f4914f6cdd1dull;
  };
  const std::size_t n = 20 + next() % 41;
  std::string out;
  for (std::size_t w = 0; w < n; ++w) {
    if (w) out += ' ';
    out += words[next() % kWords];
  }
  return out;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("tolvarine-search-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Corpus {
  fs::path sealed;  // a history file
  fs::path plain;   // the same texts in the clear
  std::deque<tolvarine_desktop::sync_loop::HistoryEntry> recent;
};

Corpus build(std::size_t rows, const tolvarine_core::crypto::VaultKeys& keys,
             history::LocalOnlyRegistry& registry) {
  Corpus c{work_dir() / ("sealed-" + std::to_string(rows) + ".db"),
           work_dir() / ("plain-" + std::to_string(rows) + ".db"),
           {}};
  { auto created = must(history::HistoryStore::open(c.sealed, registry), "open history"); }
  db::Database sealed = must(db::Database::open(c.sealed), "open sealed");
  db::Database plain = must(db::Database::open(c.plain), "open plain");
  must(plain.exec("CREATE TABLE clips (name TEXT PRIMARY KEY, ts INTEGER NOT NULL, text TEXT NOT "
                  "NULL); CREATE INDEX clips_ts ON clips(ts);"),
       "plain schema");
  auto tx_s = must(db::Transaction::begin(sealed, db::Transaction::Mode::Immediate), "begin");
  auto tx_p = must(db::Transaction::begin(plain, db::Transaction::Mode::Immediate), "begin");
  auto put_s = must(sealed.prepare("INSERT INTO clips (name, ts, raw, mime) VALUES (?1, ?2, ?3, "
                                   "'text/plain')"),
                    "prepare");
  auto put_p =
      must(plain.prepare("INSERT INTO clips (name, ts, text) VALUES (?1, ?2, ?3)"), "prepare");
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t ts = kBaseTs + i;
    const std::string text = text_of(i);
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
    auto raw = must(tolvarine_core::format::encode_clip_with_seq_at_epoch(
                        keys.current, kDevice, ts, i + 1, "text/plain", payload, false, 0,
                        tolvarine_core::base::system_random()),
                    "seal");
    const std::string name = tolvarine_core::format::ClipName{ts, kDevice, "9f3e"}.to_filename();
    put_s.reset();
    must(put_s.bind_text(1, name), "bind");
    must(put_s.bind_int(2, static_cast<std::int64_t>(ts)), "bind");
    must(
        put_s.bind_blob(3, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
        "bind");
    must(put_s.run(), "insert sealed");
    put_p.reset();
    must(put_p.bind_text(1, name), "bind");
    must(put_p.bind_int(2, static_cast<std::int64_t>(ts)), "bind");
    must(put_p.bind_text(3, text), "bind");
    must(put_p.run(), "insert plain");
    if (i + kRecent >= rows) {
      tolvarine_desktop::sync_loop::HistoryEntry e;
      e.id = i;
      e.name = name;
      e.ts = ts;
      e.device = kDevice;
      e.mime = "text/plain";
      e.preview = tolvarine_desktop::sync_loop::preview_of("text/plain", payload);
      c.recent.push_front(std::move(e));
    }
  }
  must(tx_s.commit(), "commit");
  must(tx_p.commit(), "commit");
  return c;
}

double median_ms(int runs, const std::function<void()>& once,
                 const std::function<void()>& before = {}) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    if (before) before();
    const auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Rows the plain scan found, so that the work cannot be skipped.
std::size_t like_scan(db::Database& plain, const char* sql) {
  auto st = must(plain.prepare(sql), "prepare scan");
  must(st.bind_text(1, std::string("%") + kMiss + "%"), "bind");
  std::size_t n = 0;
  while (must(st.step(), "scan")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  std::array<std::uint8_t, 32> k{};
  k.fill(0x5a);
  const tolvarine_core::crypto::VaultKeys keys{tolvarine_core::crypto::Key(k), 0, {}};
  const ch::TextDecoder decode = ch::vault_text_decoder(keys);

  std::printf("median of %d runs, query matching nothing (ms)\n", runs);
  std::printf("%8s %10s %10s %10s %10s %10s %10s %10s\n", "rows", "LIKE all", "LIKE 5000", "cold",
              "warm", "open", "cold/5000", "warm/5000");
  double cold_ratio = 0, warm_ratio = 0;
  for (const std::size_t rows : kSizes) {
    history::HistoryService service;
    const Corpus c = build(rows, keys, service.local_only());
    db::Database plain = must(db::Database::open(c.plain), "open plain");
    // The first search of the process opens the file; that is not what a search costs.
    { auto first = must(service.store(c.sealed), "open history"); }
    std::uint64_t next_id = 1'000'000;
    const ch::IdSource ids = [&] { return next_id++; };
    const ch::SearchQuery query{kMiss, 50, 0};

    std::size_t found = 0;
    const double all = median_ms(runs, [&] {
      found += like_scan(plain, "SELECT name FROM clips WHERE text LIKE ?1 LIMIT 200");
    });
    const double newest = median_ms(runs, [&] {
      found += like_scan(plain,
                         "SELECT name FROM (SELECT name, text FROM clips ORDER BY ts DESC LIMIT "
                         "5000) WHERE text LIKE ?1 LIMIT 200");
    });

    history::DecryptCache& cache = service.search_cache();
    ch::SearchOutcome last;
    const auto once = [&] {
      auto store = must(service.store(c.sealed), "history store");
      last = ch::search(*store, c.recent, decode, cache, ids, query);
    };
    const double cold = median_ms(runs, once, [&] { cache.clear(); });
    const std::uint64_t opened_cold = last.decrypted;
    const double warm = median_ms(runs, once);
    history::LocalOnlyRegistry elsewhere;
    const double open = median_ms(std::min(runs, 5), [&] {
      auto again = must(history::HistoryStore::open(c.sealed, elsewhere), "open history");
    });
    if (found != 0 || !last.entries.empty()) die("the query was meant to match nothing");
    if (last.decrypted != 0) die("a warm search opened texts");

    std::printf(
        "%8zu %10.2f %10.2f %10.2f %10.2f %10.2f %9.2fx %9.2fx   (%llu rows scanned, %llu "
        "opened cold, cache %llu KB)\n",
        rows, all, newest, cold, warm, open, cold / newest, warm / newest,
        static_cast<unsigned long long>(last.scanned), static_cast<unsigned long long>(opened_cold),
        static_cast<unsigned long long>(cache.used_bytes() / 1024));
    if (rows == kSizes[2]) {
      cold_ratio = cold / newest;
      warm_ratio = warm / newest;
    }
  }
  const char* const kAgainst = "vs LIKE over the same 5,000 rows, 100,000 rows";
  std::printf("\ncold search %s %8.2fx  (goal <= 5.0x: %s)\n", kAgainst, cold_ratio,
              cold_ratio <= 5.0 ? "met" : "NOT met");
  std::printf("warm search %s %8.2fx  (goal <= 2.0x: %s)\n", kAgainst, warm_ratio,
              warm_ratio <= 2.0 ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
