// Text search over the clipboard history. Clip texts are stored sealed, so a text is searched
// only once it has been opened with the vault keys; the search looks at the recent list first,
// then at the text rows of the database, newest first, in pages and up to a fixed number of
// rows, and keeps what it opened in a `DecryptCache` so that a repeated search opens nothing.
// Results come in scan order; rows found only in the database get fresh history ids.
//
// Any thread. `search` takes only the cache's lock, and only around each lookup (which matches
// a cached text where it lies) and insertion: no clip is read or opened under a lock, so the
// sync loop and the commands never wait for it. Database rows come page by page with their
// summaries; sealed bytes are read only for the rows whose text is not cached. With a shareable
// decoder a page's rows are opened on up to three threads of the search's own, which end before
// it returns, while the calling thread reads the next page; all reads stay on the caller's.
// A row that cannot be read, does not open or is not text is simply no candidate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "history/history_store.hpp"
#include "history/search_state.hpp"
#include "sync/engine.hpp"
#include "sync_loop/records.hpp"

namespace tolvarine_desktop::clip_history {

using tolvarine_core::base::SecretBytes;

inline constexpr std::uint64_t kMaxSearchResults = 200;
inline constexpr std::uint64_t kSearchPageRows = 128;
// Bounds the cost of a search that matches little: about 5,000 openings when nothing is cached.
inline constexpr std::uint64_t kMaxSearchRows = 5'000;

struct SearchQuery {
  std::string text;  // as typed; trimmed and lower-cased by the search
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;  // matches to skip, over both phases
};

struct SearchOutcome {
  std::vector<sync_loop::HistoryEntry> entries;  // at most min(limit, 200)
  std::uint64_t scanned = 0;    // recent entries examined plus database rows fetched
  std::uint64_t decrypted = 0;  // texts opened during this search (cache misses that gave text)
  std::uint64_t matched = 0;    // including the matches skipped by the offset or past the limit
  bool truncated = false;       // the database scan stopped at 5,000 rows
};

// An opened clip's text, and whether the clip was marked sensitive: such a text is never cached.
struct OpenedText {
  SecretBytes text;
  bool sensitive = false;
};
// Sealed clip bytes to their text; none for a clip that does not open or is not a text.
// A decoder made from a plain callable is called from the searching thread only; one made with
// `shareable` promises that concurrent calls are safe, and a search then opens a page's rows on
// a few threads at once (the same calls, results and order as one thread gives).
class TextDecoder {
 public:
  using Fn = std::function<std::optional<OpenedText>(std::string_view sealed)>;

  TextDecoder() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TextDecoder> &&
             std::is_constructible_v<Fn, F>)
  TextDecoder(F&& fn) : fn_(std::forward<F>(fn)) {}  // implicit, as std::function

  static TextDecoder shareable(Fn fn) {
    TextDecoder d(std::move(fn));
    d.shareable_ = true;
    return d;
  }

  std::optional<OpenedText> operator()(std::string_view sealed) const { return fn_(sealed); }
  bool is_shareable() const { return shareable_; }

 private:
  Fn fn_;
  bool shareable_ = false;
};
// A new history id on each call.
using IdSource = std::function<std::uint64_t()>;

// Opens with the engine's vault keys (fixed for its life, so no lock is needed); a "text/..."
// content type gives the payload as UTF-8, each ill-formed sequence replaced by U+FFFD.
// Both decoders below are shareable: they hold only keys that never change.
TextDecoder engine_text_decoder(std::shared_ptr<const tolvarine_core::engine::SyncEngine> engine);
// The same with a key set of the caller's; the decoder keeps what it needs of it.
TextDecoder vault_text_decoder(const tolvarine_core::crypto::VaultKeys& keys);

// Sealed bytes the caller has read, with the cache's removal count noted before reading them.
struct SealedRow {
  std::string_view bytes;
  std::uint64_t removals_seen = 0;
};

// The clip's text from the cache, else opened (from `sealed`, or read by name) and cached
// unless it is sensitive, over 1 MiB or was read before a removal. Raises `counters.decrypted`
// for each text it opens. None for an empty name or a clip that cannot be read or opened.
std::optional<OpenedText> text_for(history::HistoryStore& store, history::DecryptCache& cache,
                                   const TextDecoder& decode, std::string_view name,
                                   std::optional<SealedRow> sealed, SearchOutcome& counters);

// `recent` is a snapshot of the recent list, newest first. A blank query or a limit of 0 gives
// nothing and counts nothing.
SearchOutcome search(history::HistoryStore& store,
                     const std::deque<sync_loop::HistoryEntry>& recent, const TextDecoder& decode,
                     history::DecryptCache& cache, const IdSource& next_id,
                     const SearchQuery& query);

// The device id inside a clip file name "<number>-<device id>-<suffix>.tvr"; "" when the name
// has fewer than three "-"-separated pieces.
std::string device_of_clip_name(std::string_view name);

}  // namespace tolvarine_desktop::clip_history
