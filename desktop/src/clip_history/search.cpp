#include "clip_history/search.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clip_history/query_match.hpp"
#include "foundation/format.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

namespace log = tolvarine_core::base::log;
using sync_loop::HistoryEntry;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_text_mime(std::string_view mime) {
  return mime.size() >= 5 && mime.starts_with("text/");
}

// Counts a match and says whether it belongs on this page.
class Pager {
 public:
  Pager(std::uint64_t limit, std::uint64_t offset, SearchOutcome& out)
      : limit_(limit), offset_(offset), out_(out) {}
  bool take() {
    ++out_.matched;
    return out_.matched > offset_ && out_.entries.size() < limit_;
  }
  bool full() const { return out_.entries.size() >= limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t offset_;
  SearchOutcome& out_;
};

std::optional<OpenedText> open_text(const tolvarine_core::format::SealKeys& keys,
                                    std::string_view sealed) {
  auto opened = tolvarine_core::format::decode_clip_with_seal_keys(keys, bytes_of(sealed));
  if (!opened || !is_text_mime(opened->header.content_type)) return std::nullopt;
  OpenedText out{std::move(opened->plaintext), opened->header.sensitive};
  if (!tolvarine_core::base::is_valid_utf8(out.text.view())) {
    std::string mended = tolvarine_core::base::utf8_lossy(out.text.view());
    out.text = SecretBytes(std::string_view(mended));
    tolvarine_core::base::wipe(mended.data(), mended.size());
  }
  return out;
}

// The list's preview: a plain text's first characters are all it needs, so no whole copy of a
// long text is made (and left unwiped) for it.
std::string preview_for(std::string_view mime, const SecretBytes& text) {
  if (mime != sync_loop::kMimeText) return sync_loop::preview_of(mime, text.span());
  // One character past the preview's length, so the preview still sees that there is more.
  const std::size_t end =
      tolvarine_core::base::code_point_prefix(text.view(), sync_loop::kPreviewChars + 1);
  return sync_loop::preview_of(mime, text.span().first(end));
}

}  // namespace

// The seal keys are derived once per decoder, not once per clip.
TextDecoder vault_text_decoder(const tolvarine_core::crypto::VaultKeys& keys) {
  auto seal = std::make_shared<const tolvarine_core::format::SealKeys>(keys);
  return TextDecoder::shareable(
      [seal = std::move(seal)](std::string_view sealed) { return open_text(*seal, sealed); });
}

TextDecoder engine_text_decoder(std::shared_ptr<const tolvarine_core::engine::SyncEngine> engine) {
  auto seal = std::make_shared<const tolvarine_core::format::SealKeys>(engine->keys());
  return TextDecoder::shareable(
      [seal = std::move(seal)](std::string_view sealed) { return open_text(*seal, sealed); });
}

namespace {

bool cacheable(const OpenedText& opened, const history::DecryptCache& cache) {
  return !opened.sensitive && opened.text.size() <= history::kLargestCachedText &&
         opened.text.size() <= cache.budget();
}

// `text_for` past its cache lookup.
std::optional<OpenedText> open_and_cache(history::HistoryStore& store,
                                         history::DecryptCache& cache, const TextDecoder& decode,
                                         std::string_view name, std::optional<SealedRow> sealed,
                                         SearchOutcome& counters) {
  std::optional<std::string> read;
  if (!sealed) {
    const std::uint64_t removals = cache.removals();
    auto raw = store.raw_by_name(name);
    if (!raw || !*raw) return std::nullopt;
    read = std::move(**raw);
    sealed = SealedRow{*read, removals};
  }
  auto opened = decode(sealed->bytes);
  if (!opened) return std::nullopt;
  ++counters.decrypted;
  if (cacheable(*opened, cache)) cache.insert(name, opened->text.clone(), sealed->removals_seen);
  return opened;
}

// Whether a clip's text matches, with the preview of a text that does; none when the clip has
// no text. A cached text is matched where it lies, not copied out.
struct Verdict {
  bool hit = false;
  bool sensitive = false;
  std::string preview;
};

Verdict verdict_of(QueryMatcher& matcher, const SecretBytes& text, bool sensitive,
                   std::string_view preview_mime) {
  Verdict v;
  v.hit = matcher.matches(text.view());
  v.sensitive = sensitive;
  if (v.hit && !preview_mime.empty()) v.preview = preview_for(preview_mime, text);
  return v;
}

// The verdict on a text just opened, which then goes to the cache as it is: a text the cache
// keeps is never copied.
std::optional<Verdict> judge_opened(history::DecryptCache& cache, std::string_view name,
                                    std::optional<OpenedText> opened, std::uint64_t removals_seen,
                                    SearchOutcome& counters, QueryMatcher& matcher,
                                    std::string_view preview_mime) {
  if (!opened) return std::nullopt;
  ++counters.decrypted;
  Verdict v = verdict_of(matcher, opened->text, opened->sensitive, preview_mime);
  if (cacheable(*opened, cache)) cache.insert(name, std::move(opened->text), removals_seen);
  return v;
}

// `preview_mime` empty: no preview is wanted.
std::optional<Verdict> judge(history::TextRowReader& reader,
                             history::DecryptCache& cache, const TextDecoder& decode,
                             std::string_view name, std::optional<SealedRow> sealed,
                             SearchOutcome& counters, QueryMatcher& matcher,
                             std::string_view preview_mime) {
  if (name.empty()) return std::nullopt;
  std::optional<Verdict> v;
  cache.visit(name, [&](const SecretBytes& text) {
    v = verdict_of(matcher, text, false, preview_mime);
  });
  if (v) return v;
  std::optional<std::string> read;
  if (!sealed) {
    const std::uint64_t removals = cache.removals();
    auto raw = reader.raw_by_name(name);
    if (!raw || !*raw) return std::nullopt;
    read = std::move(**raw);
    sealed = SealedRow{*read, removals};
  }
  return judge_opened(cache, name, decode(sealed->bytes), sealed->removals_seen, counters, matcher,
                      preview_mime);
}

// A row opened beside the search, with the verdict on its text (none when it did not open).
struct OpenedRow {
  std::optional<OpenedText> opened;
  Verdict verdict;
};

// A few threads that open a page's sealed rows, and judge their texts, beside the searching
// thread, for a decoder that may be shared. Started on the first page that needs them and
// joined when the search ends. Each thread judges with a matcher of its own, and each result
// lands in its row's own slot, so the order of the openings does not matter.
class Openers {
 public:
  Openers(const TextDecoder& decode, std::string_view query, QueryMatcher& matcher)
      : decode_(decode), query_(query), matcher_(matcher) {}
  Openers(const Openers&) = delete;
  Openers& operator=(const Openers&) = delete;
  ~Openers() {
    abandon();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Starts out[k] = decode(rows[which[k]].sealed) for every k (none for a row without bytes);
  // `finish` completes it. The three must stay as they are until then, and only one job runs.
  void begin(const std::vector<history::TextRow>& rows, std::span<const std::size_t> which,
             std::vector<OpenedRow>& out) {
    out.clear();
    out.resize(which.size());
    rows_ = &rows;
    which_ = which;
    out_ = &out;
    next_.store(0, std::memory_order_relaxed);
    failure_ = nullptr;
    shared_ = which.size() >= kFewRows && start();
    if (!shared_) return;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      ++job_;
    }
    wake_.notify_all();
  }

  void finish() {
    run_chunks(matcher_);
    if (shared_) {
      std::unique_lock lock(mu_);
      open_ = false;  // a thread that wakes only now finds nothing to join
      idle_.wait(lock, [&] { return busy_ == 0; });
    }
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // Ends the current job unfinished: once it returns, no thread looks at the job's rows.
  void abandon() noexcept {
    std::unique_lock lock(mu_);
    open_ = false;
    next_.store(which_.size());
    idle_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  // Fewer rows are opened faster than threads are woken for them.
  static constexpr std::size_t kFewRows = 16;
  static constexpr std::size_t kChunk = 8;
  static constexpr unsigned kMaxThreads = 3;

  OpenedRow open_one(const history::TextRow& row, QueryMatcher& matcher) const {
    OpenedRow out;
    if (!row.sealed) return out;
    out.opened = decode_(*row.sealed);
    if (out.opened) {
      const history::ClipMeta& meta = row.meta;
      out.verdict = verdict_of(matcher, out.opened->text, out.opened->sensitive,
                               meta.mime ? std::string_view(*meta.mime) : sync_loop::kMimeText);
    }
    return out;
  }

  bool start() {
    if (!threads_.empty()) return true;
    if (tried_) return false;
    tried_ = true;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned n = cores > 1 ? std::min(cores - 1, kMaxThreads) : 0;
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // As many as could be started; none means the page is opened here alone.
    }
    return !threads_.empty();
  }

  void run_chunks(QueryMatcher& matcher) {
    const std::size_t n = which_.size();
    try {
      for (std::size_t from = next_.fetch_add(kChunk); from < n; from = next_.fetch_add(kChunk)) {
        for (std::size_t k = from; k < std::min(n, from + kChunk); ++k) {
          (*out_)[k] = open_one((*rows_)[which_[k]], matcher);
        }
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::current_exception();
      next_.store(n);  // the others stop at their next chunk
    }
  }

  void work() {
    QueryMatcher matcher(query_);
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || job_ != seen; });
      if (stopping_) return;
      seen = job_;
      if (!open_) continue;
      ++busy_;
      lock.unlock();
      run_chunks(matcher);
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  const TextDecoder& decode_;
  const std::string query_;
  QueryMatcher& matcher_;  // the searching thread's
  std::vector<std::thread> threads_;
  bool tried_ = false;
  bool shared_ = false;  // the current job was handed to the threads

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool stopping_ = false;
  bool open_ = false;  // a job that threads may still join
  std::uint64_t job_ = 0;
  unsigned busy_ = 0;
  std::exception_ptr failure_;
  // The current job; set before it is announced under the lock.
  const std::vector<history::TextRow>* rows_ = nullptr;
  std::span<const std::size_t> which_;
  std::vector<OpenedRow>* out_ = nullptr;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

std::optional<OpenedText> text_for(history::HistoryStore& store, history::DecryptCache& cache,
                                   const TextDecoder& decode, std::string_view name,
                                   std::optional<SealedRow> sealed, SearchOutcome& counters) {
  if (name.empty()) return std::nullopt;
  if (auto hit = cache.lookup(name)) return OpenedText{std::move(*hit), false};
  return open_and_cache(store, cache, decode, name, sealed, counters);
}

std::string device_of_clip_name(std::string_view name) {
  if (name.size() >= 4 && name.ends_with(".tvr")) name.remove_suffix(4);
  const auto first = name.find('-');
  const auto last = name.rfind('-');
  if (first == std::string_view::npos || first == last) return {};
  return std::string(name.substr(first + 1, last - first - 1));
}

SearchOutcome search(history::HistoryStore& store, const std::deque<HistoryEntry>& recent,
                     const TextDecoder& decode, history::DecryptCache& cache,
                     const IdSource& next_id, const SearchQuery& query) {
  SearchOutcome out;
  QueryMatcher matcher(query.text);
  if (matcher.blank() || query.limit == 0) return out;
  Pager pager(std::min(query.limit, kMaxSearchResults), query.offset, out);

  history::TextRowReader reader = store.text_rows();
  // The recent list's clips are its own: the database phase leaves them out.
  std::unordered_set<std::string_view> listed;
  for (const HistoryEntry& entry : recent) {
    ++out.scanned;
    if (!entry.name.empty()) listed.insert(entry.name);
    bool hit = false;
    if (is_text_mime(entry.mime)) {
      auto v = judge(reader, cache, decode, entry.name, std::nullopt, out, matcher, {});
      hit = v ? v->hit : matcher.matches(entry.preview);
    } else {
      hit = matcher.matches(entry.preview);
    }
    if (hit && pager.take()) out.entries.push_back(entry);
  }
  if (pager.full()) return out;

  // Rows read from the database, unreadable ones too: they count towards the cap.
  std::uint64_t rows = 0;
  std::optional<Openers> openers;
  if (decode.is_shareable()) openers.emplace(decode, query.text, matcher);
  // A page as read, with the cache's removal count noted before it was.
  struct Read {
    std::uint64_t want = 0;
    std::uint64_t removals = 0;
    tolvarine_core::Result<history::TextRowPage> page;
  };
  const auto read_page = [&](const std::optional<history::PageCursor>& after) {
    const std::uint64_t want = std::min(kMaxSearchRows - rows, kSearchPageRows);
    const std::uint64_t removals = cache.removals();
    return Read{want, removals, reader.page_after(after, want)};
  };
  std::optional<Read> read = read_page(std::nullopt);
  std::vector<std::size_t> uncached;
  std::vector<std::optional<Verdict>> verdicts;
  std::vector<OpenedRow> opened;
  while (read) {
    Read current = std::move(*read);
    read.reset();
    auto& page = current.page;
    const std::uint64_t want = current.want;
    const std::uint64_t removals = current.removals;
    // Cached texts are matched first, in place; sealed bytes are read only for the others, so
    // a repeated search reads no blob. The matches still count in row order below.
    uncached.clear();
    verdicts.clear();
    if (page) {
      verdicts.resize(page->rows.size());
      for (std::size_t i = 0; i < page->rows.size(); ++i) {
        const history::ClipMeta& meta = page->rows[i].meta;
        if (listed.contains(meta.name)) continue;
        const bool cached = cache.visit(meta.name, [&](const SecretBytes& text) {
          verdicts[i] = verdict_of(matcher, text, false,
                                   meta.mime ? std::string_view(*meta.mime) : sync_loop::kMimeText);
        });
        if (!cached) uncached.push_back(i);
      }
    }
    auto sealed = page ? reader.read_sealed(page->rows, uncached) : tolvarine_core::Result<void>();
    if (!page || !sealed) {
      log::log("warn: search: history rows unreadable: " +
               (page ? sealed.error() : page.error()).user_message());
      break;
    }
    rows += page->stepped;
    const bool last = page->stepped < want || !page->end || rows >= kMaxSearchRows;
    if (openers) {
      // Every uncached row is opened, as the serial loop below opens them one by one, while
      // this thread reads the next page: a page whose matches fill the results is read in
      // vain, but no more is done with it.
      openers->begin(page->rows, uncached, opened);
      try {
        if (!last) read = read_page(page->end);
      } catch (...) {
        openers->abandon();
        throw;
      }
      openers->finish();
    }
    std::size_t next_uncached = 0;
    for (std::size_t i = 0; i < page->rows.size(); ++i) {
      history::TextRow& row = page->rows[i];
      const history::ClipMeta& meta = row.meta;
      const bool was_uncached = next_uncached < uncached.size() && uncached[next_uncached] == i;
      if (was_uncached) ++next_uncached;
      ++out.scanned;
      if (listed.contains(meta.name)) continue;
      if (was_uncached && !row.sealed) continue;  // gone since its page was read
      const std::string_view mime =
          meta.mime ? std::string_view(*meta.mime) : std::string_view(sync_loop::kMimeText);
      std::optional<Verdict>& v = verdicts[i];
      if (!v && openers) {
        OpenedRow& done = opened[next_uncached - 1];
        if (done.opened) {
          ++out.decrypted;
          if (cacheable(*done.opened, cache)) {
            cache.insert(meta.name, std::move(done.opened->text), removals);
          }
          v = std::move(done.verdict);
        }
      } else if (!v) {
        v = judge(reader, cache, decode, meta.name, SealedRow{*row.sealed, removals}, out,
                  matcher, mime);
      }
      if (!v || !v->hit || !pager.take()) continue;
      HistoryEntry entry;
      entry.id = next_id();
      entry.name = meta.name;
      entry.ts = meta.ts;
      entry.device = device_of_clip_name(meta.name);
      entry.mime = std::string(mime);
      entry.preview = std::move(v->preview);
      entry.saved = true;
      entry.saved_path = meta.saved_path;
      entry.pinned = meta.pinned;
      entry.sensitive = v->sensitive;
      out.entries.push_back(std::move(entry));
    }
    if (last || pager.full()) break;
    if (!read) read = read_page(page->end);
  }
  out.truncated = rows >= kMaxSearchRows;
  return out;
}

}  // namespace tolvarine_desktop::clip_history
