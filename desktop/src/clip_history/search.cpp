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

std::optional<OpenedText> open_text(const tolvarine_core::crypto::VaultKeys& keys,
                                    std::string_view sealed) {
  auto opened = tolvarine_core::format::decode_clip_with_keys(keys, bytes_of(sealed));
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

TextDecoder vault_text_decoder(const tolvarine_core::crypto::VaultKeys& keys) {
  return [&keys](std::string_view sealed) { return open_text(keys, sealed); };
}

TextDecoder engine_text_decoder(std::shared_ptr<const tolvarine_core::engine::SyncEngine> engine) {
  return [engine = std::move(engine)](std::string_view sealed) {
    return open_text(engine->keys(), sealed);
  };
}

std::optional<OpenedText> text_for(history::HistoryStore& store, history::DecryptCache& cache,
                                   const TextDecoder& decode, std::string_view name,
                                   std::optional<SealedRow> sealed, SearchOutcome& counters) {
  if (name.empty()) return std::nullopt;
  if (auto hit = cache.lookup(name)) return OpenedText{std::move(*hit), false};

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
  if (!opened->sensitive && opened->text.size() <= history::kLargestCachedText &&
      opened->text.size() <= cache.budget()) {
    cache.insert(name, opened->text.clone(), sealed->removals_seen);
  }
  return opened;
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

  // The recent list's clips are its own: the database phase leaves them out.
  std::unordered_set<std::string_view> listed;
  for (const HistoryEntry& entry : recent) {
    ++out.scanned;
    if (!entry.name.empty()) listed.insert(entry.name);
    bool hit = false;
    if (is_text_mime(entry.mime)) {
      auto text = text_for(store, cache, decode, entry.name, std::nullopt, out);
      hit = text ? matcher.matches(text->text.view()) : matcher.matches(entry.preview);
    } else {
      hit = matcher.matches(entry.preview);
    }
    if (hit && pager.take()) out.entries.push_back(entry);
  }
  if (pager.full()) return out;

  // Rows read from the database, unreadable ones too: they count towards the cap.
  std::uint64_t rows = 0;
  std::optional<history::PageCursor> after;
  while (rows < kMaxSearchRows) {
    const std::uint64_t want = std::min(kMaxSearchRows - rows, kSearchPageRows);
    const std::uint64_t removals = cache.removals();
    auto page = store.text_page_after(after, want);
    if (!page) {
      log::log("warn: search: history rows unreadable: " + page.error().user_message());
      break;
    }
    rows += page->stepped;
    for (auto& [meta, raw] : page->rows) {
      ++out.scanned;
      if (listed.contains(meta.name)) continue;
      auto text = text_for(store, cache, decode, meta.name, SealedRow{raw, removals}, out);
      if (!text || !matcher.matches(text->text.view()) || !pager.take()) continue;
      HistoryEntry entry;
      entry.id = next_id();
      entry.name = meta.name;
      entry.ts = meta.ts;
      entry.device = device_of_clip_name(meta.name);
      entry.mime = meta.mime.value_or(std::string(sync_loop::kMimeText));
      entry.preview = preview_for(entry.mime, text->text);
      entry.saved = true;
      entry.saved_path = meta.saved_path;
      entry.pinned = meta.pinned;
      entry.sensitive = text->sensitive;
      out.entries.push_back(std::move(entry));
    }
    if (page->stepped < want || !page->end || pager.full()) break;
    after = std::move(page->end);
  }
  out.truncated = rows >= kMaxSearchRows;
  return out;
}

}  // namespace tolvarine_desktop::clip_history
