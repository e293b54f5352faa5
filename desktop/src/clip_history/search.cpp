#include "clip_history/search.hpp"

#include <algorithm>
#include <span>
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
  return [seal = std::move(seal)](std::string_view sealed) { return open_text(*seal, sealed); };
}

TextDecoder engine_text_decoder(std::shared_ptr<const tolvarine_core::engine::SyncEngine> engine) {
  auto seal = std::make_shared<const tolvarine_core::format::SealKeys>(engine->keys());
  return [seal = std::move(seal)](std::string_view sealed) { return open_text(*seal, sealed); };
}

namespace {

// `text_for` past its cache lookup.
std::optional<OpenedText> open_and_cache(history::HistoryStore& store,
                                         history::DecryptCache& cache, const TextDecoder& decode,
                                         std::string_view name, std::optional<SealedRow> sealed,
                                         SearchOutcome& counters,
                                         history::TextRowReader* reader = nullptr) {
  std::optional<std::string> read;
  if (!sealed) {
    const std::uint64_t removals = cache.removals();
    auto raw = reader != nullptr ? reader->raw_by_name(name) : store.raw_by_name(name);
    if (!raw || !*raw) return std::nullopt;
    read = std::move(**raw);
    sealed = SealedRow{*read, removals};
  }
  auto opened = decode(sealed->bytes);
  if (!opened) return std::nullopt;
  ++counters.decrypted;
  if (!opened->sensitive && opened->text.size() <= history::kLargestCachedText &&
      opened->text.size() <= cache.budget()) {
    cache.insert(name, opened->text.clone(), sealed->removals_seen);
  }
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

// `preview_mime` empty: no preview is wanted.
std::optional<Verdict> judge(history::HistoryStore& store, history::TextRowReader& reader,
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
  auto opened = open_and_cache(store, cache, decode, name, sealed, counters, &reader);
  if (!opened) return std::nullopt;
  return verdict_of(matcher, opened->text, opened->sensitive, preview_mime);
}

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
      auto v = judge(store, reader, cache, decode, entry.name, std::nullopt, out, matcher, {});
      hit = v ? v->hit : matcher.matches(entry.preview);
    } else {
      hit = matcher.matches(entry.preview);
    }
    if (hit && pager.take()) out.entries.push_back(entry);
  }
  if (pager.full()) return out;

  // Rows read from the database, unreadable ones too: they count towards the cap.
  std::uint64_t rows = 0;
  std::optional<history::PageCursor> after;
  std::vector<std::size_t> uncached;
  std::vector<std::optional<Verdict>> verdicts;
  while (rows < kMaxSearchRows) {
    const std::uint64_t want = std::min(kMaxSearchRows - rows, kSearchPageRows);
    const std::uint64_t removals = cache.removals();
    auto page = reader.page_after(after, want);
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
    std::size_t next_uncached = 0;
    for (std::size_t i = 0; i < page->rows.size(); ++i) {
      history::TextRow& row = page->rows[i];
      const history::ClipMeta& meta = row.meta;
      const bool was_uncached = next_uncached < uncached.size() && uncached[next_uncached] == i;
      if (was_uncached) ++next_uncached;
      ++out.scanned;
      if (listed.contains(meta.name)) continue;
      if (was_uncached && !row.sealed) continue;  // gone since its page was read
      std::string mime = meta.mime.value_or(std::string(sync_loop::kMimeText));
      std::optional<Verdict>& v = verdicts[i];
      if (!v) {
        v = judge(store, reader, cache, decode, meta.name, SealedRow{*row.sealed, removals}, out,
                  matcher, mime);
      }
      if (!v || !v->hit || !pager.take()) continue;
      HistoryEntry entry;
      entry.id = next_id();
      entry.name = meta.name;
      entry.ts = meta.ts;
      entry.device = device_of_clip_name(meta.name);
      entry.mime = std::move(mime);
      entry.preview = std::move(v->preview);
      entry.saved = true;
      entry.saved_path = meta.saved_path;
      entry.pinned = meta.pinned;
      entry.sensitive = v->sensitive;
      out.entries.push_back(std::move(entry));
    }
    if (page->stepped < want || !page->end || pager.full()) break;
    after = std::move(page->end);
  }
  out.truncated = rows >= kMaxSearchRows;
  return out;
}

}  // namespace tolvarine_desktop::clip_history
