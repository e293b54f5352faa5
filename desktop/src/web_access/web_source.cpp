/*
 * Answers the web server's questions about the clip history and hands clips added in a browser to
 * the sync loop. Reads open the history database, unseal the stored clip with the vault's keys and
 * build a description or content from the plaintext; listing and searching also draw on the loop's
 * in-memory list. Local-only marks and the sensitive flag in the clip's own header keep private
 * clips out of the answers. Additions do not touch the database here: they travel as a control
 * message, and the calling thread waits a limited time for the loop's reply. Calls share the keys,
 * a search cache and a thumbnail cache with its own lock.
 */
#include "web_access/web_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include "base/reply.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "clip_history/search.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/format.hpp"
#include "history/history_store.hpp"
#include "history/search_state.hpp"
#include "imaging/imaging.hpp"
#include "settings/app_config.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::web_source {

namespace {

namespace fmtc = tolvarine_core::format;
namespace base = tolvarine_core::base;
namespace imaging = tolvarine_core::imaging;
using source::ClipContent;
using source::ClipKind;
using source::CreateOutcome;
using source::Page;
using source::Position;
using tolvarine_core::Error;

constexpr std::string_view kMimeText = "text/plain";
constexpr std::string_view kMimePng = "image/png";
constexpr std::string_view kMimeFile = fmtc::kFileContentType;
constexpr std::string_view kMimeFiles = fmtc::kFilesContentType;
constexpr std::uint64_t kSearchCacheBudget = 8'388'608;

constexpr const char* kLoopUnavailable = "sync loop unavailable";
constexpr const char* kLoopTimedOut = "timed out waiting for the sync loop";

base::Unexpected<std::string> failed(std::string text) {
  return base::Unexpected<std::string>(std::move(text));
}
// Only the user-facing message is carried on; whatever else the error holds ends here.
base::Unexpected<std::string> failed(const Error& e) {
  return failed(e.user_message());
}

// This and `text_of` reinterpret the same bytes without copying, so the result is valid only while
// the source lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The one place thumbnails are made.
std::optional<std::string> make_thumbnail(std::string_view png) {
  auto thumb = tolvarine_core::imaging::thumbnail_png(png, kThumbSide);
  if (!thumb) return std::nullopt;
  return std::move(*thumb);
}

// PNG signature, then the IHDR chunk: length (4), "IHDR" (4), width (4), height (4).
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PngSize> png_size(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length test must come first, since the signature, the chunk name at 12 and the two sizes
  // up to byte 23 are read without further checks. Nothing past those 24 bytes is examined, so a
  // match does not prove that the image decodes.
  if (b.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), b.begin()) ||
      text_of(b.subspan(12, 4)) != "IHDR") {
    return std::nullopt;
  }
  // Big-endian, as PNG stores it: the bytes 00 00 02 80 give 2 * 256 + 128 = 640. Each byte is
  // widened to unsigned before shifting, because it would otherwise be promoted to a signed int.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  return PngSize{be32(16), be32(20)};
}

history::PageCursor cursor_of(const Position& p) {
  // A time above the signed maximum is held at that maximum. A plain cast would make it negative
  // and put the cursor before the oldest clip instead of after the newest.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return {static_cast<std::int64_t>(std::min(p.time_ms, kMax)), p.name};
}

// An entry of the recent list, copied out of its lock.
struct Listed {
  std::string name;
  std::uint64_t ts = 0;
  bool pinned = false;
  std::optional<std::string> mime;
};

ClipContent content_of(std::string mime, std::optional<std::string> filename, std::string bytes) {
  ClipContent c;
  c.mime = std::move(mime);
  c.filename = std::move(filename);
  // Taken before the next statement moves `bytes` away.
  c.size = bytes.size();
  c.reader = source::memory_reader(std::move(bytes));
  return c;
}

// One file of a file set's plaintext; none past its end or when it does not decode.
std::optional<ClipContent> member_of(std::string_view files_payload, std::size_t index) {
  auto files = fmtc::decode_files_payload(bytes_of(files_payload));
  if (!files || index >= files->size()) return std::nullopt;
  auto& [entry, bytes] = (*files)[index];
  return content_of(std::move(entry.mime), std::move(entry.name),
                    std::string(bytes.begin(), bytes.end()));
}

// The texts a search matches: text clips only, and never a sensitive one.
clip_history::TextDecoder search_decoder(std::shared_ptr<const fmtc::SealKeys> keys) {
  // The lambda shares ownership of the keys, so the decoder may outlive the call that made it.
  return clip_history::TextDecoder::shareable(
      [keys = std::move(keys)](std::string_view sealed) -> std::optional<clip_history::OpenedText> {
        auto opened = fmtc::decode_clip_with_seal_keys(*keys, bytes_of(sealed));
        if (!opened || opened->header.sensitive ||
            !opened->header.content_type.starts_with("text/")) {
          return std::nullopt;
        }
        if (base::is_valid_utf8(opened->plaintext.view())) {
          return clip_history::OpenedText{std::move(opened->plaintext), false};
        }
        // Invalid UTF-8 is repaired so that the text can still be searched. The repaired copy is
        // an ordinary string holding clip text, so it is wiped once its bytes are in the secret
        // buffer.
        std::string mended = base::utf8_lossy(opened->plaintext.view());
        clip_history::OpenedText out{base::SecretBytes(std::string_view(mended)), false};
        base::wipe(mended.data(), mended.size());
        return out;
      });
}

}  // namespace

// An opened clip, as `payload_of` returns it. For a single file these are the inner file's type,
// name and body; for a file set `bytes` is still the encoded set and `mime` its wrapper type,
// which `open` and `open_file` test for.
struct DesktopClipSource::Plaintext {
  std::string mime;
  std::string bytes;
  std::optional<std::string> filename;
};

// `mu` guards both containers, and each name in `order` has exactly one entry in the map. An entry
// without a value records that the clip has no thumbnail, which differs from a name not looked up
// yet.
struct DesktopClipSource::ThumbCache {
  std::mutex mu;
  std::deque<std::string> order;  // first cached first
  std::map<std::string, std::optional<std::string>, std::less<>> entries;
};

// If an id occurs twice, the later device's name wins.
DeviceNames device_names_of(const std::vector<settings::TrustedDevice>& trusted) {
  DeviceNames names;
  for (const auto& d : trusted) names.insert_or_assign(d.id, d.name);
  return names;
}

ClipMeta minimal_meta(std::string_view name, std::string mime, std::string device, std::uint64_t ts,
                      bool pinned) {
  // Classified before `mime` is moved into the description below.
  const ClipKind kind = source::classify(mime, std::nullopt, std::nullopt);
  ClipMeta meta = ClipMeta::minimal(kind, std::move(mime), std::move(device), ts, pinned);
  meta.id = std::string(name);
  return meta;
}

// Refines a minimal description with what the plaintext shows. A payload that does not decode
// keeps the general kind set at the top of its branch, the size of the whole plaintext and the
// preview it came with.
ClipMeta meta_from_plaintext(ClipMeta meta, std::string_view content_type,
                             std::span<const std::uint8_t> plaintext) {
  meta.mime = std::string(content_type);
  meta.size = plaintext.size();
  if (content_type.starts_with("image/")) {
    meta.kind = ClipKind::kImage;
    // Only a PNG yields dimensions here, such as "640x480" for its preview; other image types stay
    // without them.
    if (const auto size = png_size(plaintext)) {
      meta.width = size->width;
      meta.height = size->height;
      meta.preview = fmt::format("{}x{}", size->width, size->height);
    }
  } else if (content_type == kMimeFile) {
    meta.kind = ClipKind::kFile;
    if (auto file = fmtc::decode_file_payload(plaintext)) {
      // The inner file's type and name replace those of the wrapper, and the size counts the body
      // alone, without the encoded metadata.
      meta.kind = source::classify(file->meta.mime, file->meta.name, std::nullopt);
      meta.mime = file->meta.mime;
      meta.preview = file->meta.name;
      meta.filename = file->meta.name;
      meta.size = file->body.size();
    }
  } else if (content_type == kMimeFiles) {
    meta.kind = ClipKind::kFiles;
    if (auto files = fmtc::decode_files_payload(plaintext)) {
      std::vector<source::FileItem> items;
      // The size is the sum of the members, not of the encoded set: files of 100 and 250 bytes
      // give 350 and the preview "2 files".
      std::uint64_t total = 0;
      for (const auto& [entry, bytes] : *files) {
        items.push_back({entry.name, entry.mime, bytes.size()});
        total += bytes.size();
      }
      meta.size = total;
      meta.preview = fmt::format("{} files", items.size());
      meta.files = std::move(items);
    }
  } else if (content_type.starts_with("text/")) {
    const std::string text = base::utf8_lossy(text_of(plaintext));
    // The text itself takes part in the classification, which is how a URL is told from other
    // text. A URL is shown whole apart from surrounding white space, and other text goes through
    // the general preview.
    meta.kind = source::classify(content_type, std::nullopt, text);
    meta.preview = meta.kind == ClipKind::kUrl ? std::string(base::trim_white_space(text))
                                               : source::preview_of_text(text);
    meta.text = source::inline_text(text);
  } else {
    meta.kind = source::classify(content_type, std::nullopt, std::nullopt);
  }
  return meta;
}

// `local_only` must not be null, as the search cache is built from what it points to. Members are
// initialised in the order the class declares them, not in the order of this list, so
// `local_only_` has to stay declared ahead of `search_cache_`.
DesktopClipSource::DesktopClipSource(std::shared_ptr<sync_loop::Shared> shared,
                                     const tolvarine_core::crypto::VaultKeys& keys,
                                     std::filesystem::path db_path,
                                     std::shared_ptr<history::LocalOnlyRegistry> local_only,
                                     std::string device_name, DeviceNames device_names,
                                     std::optional<sync_loop::ControlSender> control,
                                     std::chrono::milliseconds capture_wait)
    : local_only_(std::move(local_only)),
      shared_(std::move(shared)),
      keys_(std::make_shared<const fmtc::SealKeys>(keys)),
      db_path_(std::move(db_path)),
      device_name_(std::move(device_name)),
      device_names_(std::move(device_names)),
      control_(std::move(control)),
      capture_wait_(capture_wait),
      search_cache_(std::make_unique<history::DecryptCache>(*local_only_, kSearchCacheBudget)),
      thumbs_(std::make_unique<ThumbCache>()) {}

// Defined here because destroying the thumbnail cache needs its complete type, which only this
// source file has.
DesktopClipSource::~DesktopClipSource() = default;

std::string DesktopClipSource::device_name() const {
  return device_name_;
}

// Each call gets a store of its own, so concurrent requests do not share one.
SourceResult<history::HistoryStore> DesktopClipSource::open_db() const {
  auto store = history::HistoryStore::open(db_path_, *local_only_);
  if (!store) return failed(store.error());
  return std::move(*store);
}

bool DesktopClipSource::is_private_entry(const sync_loop::HistoryEntry& entry) const {
  return entry.sensitive || entry.local_only || local_only_->is_local_only(entry.name);
}

// No value means the header marks the clip sensitive and the caller must leave it out. A clip that
// cannot be read or unsealed still gets the minimal description. Local-only marks are not examined
// here, so callers check them first.
std::optional<ClipMeta> DesktopClipSource::meta_for(history::HistoryStore& store,
                                                    const std::string& name, std::uint64_t ts,
                                                    bool pinned,
                                                    const std::optional<std::string>& mime) const {
  std::string device = clip_history::device_of_clip_name(name);
  // A device without a known name is shown by the id taken from the clip's name.
  if (const auto it = device_names_.find(device); it != device_names_.end()) device = it->second;
  ClipMeta meta =
      minimal_meta(name, mime.value_or(std::string(kMimeText)), std::move(device), ts, pinned);
  auto raw = store.raw_by_name(name);
  if (!raw || !*raw) return meta;
  auto opened = fmtc::decode_clip_with_seal_keys(*keys_, bytes_of(**raw));
  if (!opened) return meta;
  // The header is the clip's own word, whatever the row or the list says.
  if (opened->header.sensitive) return std::nullopt;
  return meta_from_plaintext(std::move(meta), opened->header.content_type,
                             opened->plaintext.span());
}

// An error means the database could not be read; an empty value covers a missing clip, a private
// one and one that does not open, so the caller cannot tell these apart.
SourceResult<std::optional<DesktopClipSource::Plaintext>> DesktopClipSource::payload_of(
    history::HistoryStore& store, std::string_view name) const {
  using Out = std::optional<Plaintext>;
  auto raw = store.raw_by_name(name);
  if (!raw) return failed(raw.error());
  if (!*raw || local_only_->is_local_only(name)) return Out();
  auto opened = fmtc::decode_clip_with_seal_keys(*keys_, bytes_of(**raw));
  if (!opened || opened->header.sensitive) return Out();
  if (opened->header.content_type == kMimeFile) {
    auto file = fmtc::decode_file_payload(opened->plaintext.span());
    if (!file) return Out();
    return Out(Plaintext{file->meta.mime, std::string(text_of(file->body)), file->meta.name});
  }
  return Out(Plaintext{std::move(opened->header.content_type),
                       std::string(opened->plaintext.view()), std::nullopt});
}

// The first page starts with the loop's in-memory list and is filled up from the database; later
// pages come from the database alone.
SourceResult<Page> DesktopClipSource::list(const std::optional<Position>& cursor,
                                           std::size_t limit) {
  auto store = open_db();
  if (!store) return failed(std::move(store).error());
  Page page;
  std::set<std::string, std::less<>> seen;
  // A clip counts once it is described: one whose header turns out sensitive takes no place,
  // so a page with a cursor is always full.
  auto consider = [&](const std::string& name, std::uint64_t ts, bool pinned,
                      const std::optional<std::string>& mime) {
    // The limit is tested before the name is recorded, so a clip that finds no room is not marked
    // as seen. A clip rejected as sensitive does stay marked, and is not unsealed again when its
    // row turns up.
    if (page.items.size() >= limit || !seen.insert(name).second) return;
    if (auto meta = meta_for(*store, name, ts, pinned, mime))
      page.items.push_back(std::move(*meta));
  };

  if (!cursor) {
    std::vector<Listed> recent;
    // Only flags are tested and fields copied under the list's lock. Registry lookups, database
    // reads and unsealing come after it is released, so the loop is not held up by them.
    shared_->history.with([&](const std::deque<sync_loop::HistoryEntry>& list) {
      for (const auto& e : list) {
        if (!e.name.empty() && !e.sensitive && !e.local_only) {
          recent.push_back(Listed{e.name, e.ts, e.pinned, e.mime});
        }
      }
    });
    for (const auto& e : recent) {
      if (page.items.size() >= limit) break;
      if (!local_only_->is_local_only(e.name)) consider(e.name, e.ts, e.pinned, e.mime);
    }
  }

  std::optional<history::PageCursor> position;
  if (cursor) {
    position = cursor_of(*cursor);
  } else if (!page.items.empty()) {
    position = cursor_of(Position{page.items.back().ts, page.items.back().id});
  }
  // Clips already listed from memory are skipped, so a page may take several reads to fill;
  // a read that came back short has reached the oldest row.
  while (page.items.size() < limit) {
    // With a limit of 50 and 30 clips from memory, 20 rows are wanted. If 5 of those are skipped
    // the page holds 45, and the next read asks for 5 more.
    const std::uint64_t want = limit - page.items.size();
    auto rows = store->page_before(position, want, history::PrivateRows::Hidden);
    if (!rows) return failed(rows.error());
    for (const auto& row : *rows) {
      if (!local_only_->is_local_only(row.name)) consider(row.name, row.ts, row.pinned, row.mime);
    }
    // At least one row was wanted, so passing this test also means `rows` is not empty and
    // `back()` below is valid. The position moves to the last row read, not the last one accepted;
    // otherwise a batch of skipped rows would be read again without end.
    if (rows->size() < want) break;
    position = history::PageCursor{static_cast<std::int64_t>(rows->back().ts), rows->back().name};
  }

  // A full page gets a cursor even when nothing older is left, in which case the following page
  // comes back empty. The test for zero keeps `back()` off an empty page.
  if (limit > 0 && page.items.size() == limit) {
    page.next = Position{page.items.back().ts, page.items.back().id};
  }
  return page;
}

SourceResult<std::vector<ClipMeta>> DesktopClipSource::search(std::string_view query,
                                                              std::size_t limit) {
  auto store = open_db();
  if (!store) return failed(std::move(store).error());
  std::deque<sync_loop::HistoryEntry> recent = shared_->history.get();
  // Works on a copy of the list, from which private entries are removed before the search can
  // match them.
  std::erase_if(recent, [&](const sync_loop::HistoryEntry& e) { return is_private_entry(e); });
  auto shared = shared_;
  // Entry ids come from the counter the loop itself uses, so the search does not number entries
  // separately.
  const clip_history::IdSource next_id = [shared] { return shared->next_entry_id.fetch_add(1); };
  const auto found =
      clip_history::search(*store, recent, search_decoder(keys_), *search_cache_, next_id,
                           clip_history::SearchQuery{std::string(query), limit, 0});
  std::vector<ClipMeta> out;
  for (const auto& e : found.entries) {
    // Checked again because results may also come from the database, which the filter above did
    // not cover. Entries dropped here or by `meta_for` are not replaced, so fewer than `limit` may
    // be returned.
    if (is_private_entry(e)) continue;
    if (auto meta = meta_for(*store, e.name, e.ts, e.pinned, e.mime)) {
      out.push_back(std::move(*meta));
    }
  }
  return out;
}

SourceResult<std::optional<ClipMeta>> DesktopClipSource::get(std::string_view name) {
  using Out = std::optional<ClipMeta>;
  auto store = open_db();
  if (!store) return failed(std::move(store).error());
  auto row = store->meta_by_name(name);
  if (!row || !*row || local_only_->is_local_only(name)) return Out();
  // The row's own flags too: a private clip that does not open would else be described.
  auto flagged = store->is_private(name);
  if (!flagged) return failed(flagged.error());
  // An answer without a value is treated like a private clip.
  if (!*flagged || **flagged) return Out();
  const history::ClipMeta& r = **row;
  return meta_for(*store, r.name, r.ts, r.pinned, r.mime);
}

SourceResult<std::optional<ClipContent>> DesktopClipSource::open(std::string_view name) {
  using Out = std::optional<ClipContent>;
  auto store = open_db();
  if (!store) return failed(std::move(store).error());
  auto payload = payload_of(*store, name);
  if (!payload) return failed(std::move(payload).error());
  if (!*payload) return Out();
  Plaintext& p = **payload;
  // A file set opened as a whole yields its first file; `open_file` reaches the others by index,
  // counted from zero.
  if (p.mime == kMimeFiles) return member_of(p.bytes, 0);
  return Out(content_of(std::move(p.mime), std::move(p.filename), std::move(p.bytes)));
}

SourceResult<std::optional<ClipContent>> DesktopClipSource::open_file(std::string_view name,
                                                                      std::size_t index) {
  using Out = std::optional<ClipContent>;
  auto store = open_db();
  if (!store) return failed(std::move(store).error());
  auto payload = payload_of(*store, name);
  if (!payload) return failed(std::move(payload).error());
  if (!*payload || (*payload)->mime != kMimeFiles) return Out();
  return member_of((*payload)->bytes, index);
}

SourceResult<std::optional<std::string>> DesktopClipSource::thumbnail(std::string_view name) {
  using Out = std::optional<std::string>;
  {
    std::lock_guard lock(thumbs_->mu);
    // A remembered absence is returned as well, so a clip without a thumbnail is not opened again
    // for each request.
    if (const auto it = thumbs_->entries.find(name); it != thumbs_->entries.end()) {
      return it->second;
    }
  }
  auto store = open_db();
  if (!store) return failed(std::move(store).error());
  auto payload = payload_of(*store, name);
  if (!payload) return failed(std::move(payload).error());
  Out thumb;
  // A single file that holds an image qualifies too, since `payload_of` reports the inner type.
  // Failures to open or read have returned already and are not cached, so a later request tries
  // again.
  if (*payload && (*payload)->mime.starts_with("image/")) thumb = make_thumbnail((*payload)->bytes);

  // The lock was free during the read and the scaling, so two threads may have made the same
  // thumbnail. The second then only overwrites the entry; `order` grows just for a new name and
  // stays free of duplicates.
  std::lock_guard lock(thumbs_->mu);
  const auto [it, inserted] = thumbs_->entries.insert_or_assign(std::string(name), thumb);
  if (inserted) thumbs_->order.push_back(it->first);
  while (thumbs_->order.size() > kThumbCacheNames) {
    // The map entry goes first, because its key is read from the front of `order`.
    thumbs_->entries.erase(thumbs_->order.front());
    thumbs_->order.pop_front();
  }
  return thumb;
}

// Sends the clip to the loop together with the sending half of a reply channel, then blocks for at
// most `capture_wait_`. The loop answers with the stored clip's name and whether it existed
// already, or with an error text that is passed on unchanged.
SourceResult<DesktopClipSource::Captured> DesktopClipSource::web_capture(std::string mime,
                                                                         sync_loop::Bytes payload) {
  using Answer = std::variant<sync_loop::control::WebCaptureResult, std::string>;
  if (!control_) return failed(kLoopUnavailable);
  auto [sender, reply] = base::reply_pair<Answer>();
  sync_loop::ControlSender control = *control_;
  const auto sent = control.send(
      sync_loop::control::WebCapture{std::move(mime), std::move(payload), std::move(sender)});
  if (sent != base::SendStatus::Sent) return failed(kLoopUnavailable);
  auto answer = reply.wait_for(capture_wait_);
  // The message is with the loop by now and is not withdrawn, so a clip reported as timed out may
  // still be added.
  if (!answer) return failed(kLoopTimedOut);
  if (auto* text = std::get_if<std::string>(&*answer)) return failed(std::move(*text));
  auto& done = std::get<sync_loop::control::WebCaptureResult>(*answer);
  return Captured{std::move(done.name), done.existed};
}

// The clip is sent as plain text even if it is a URL; the kind only tells the caller how it was
// classified.
SourceResult<CreateOutcome> DesktopClipSource::create_text(std::string text) {
  const ClipKind kind = source::classify(kMimeText, std::nullopt, text);
  auto captured = web_capture(std::string(kMimeText), sync_loop::Bytes(text.begin(), text.end()));
  if (!captured) return failed(std::move(captured).error());
  return CreateOutcome{std::move(captured->name), captured->duplicate, kind};
}

SourceResult<CreateOutcome> DesktopClipSource::create_file(std::string filename, std::string mime,
                                                           std::string bytes) {
  // Both the declared type and the leading bytes must say PNG. The clip then becomes an image and
  // its file name is dropped. Anything else, including a JPEG or a mislabelled "image/png", is
  // kept as a file with its name.
  if (mime == kMimePng && png_size(bytes_of(bytes))) {
    auto captured =
        web_capture(std::string(kMimePng), sync_loop::Bytes(bytes.begin(), bytes.end()));
    if (!captured) return failed(std::move(captured).error());
    return CreateOutcome{std::move(captured->name), captured->duplicate, ClipKind::kImage};
  }
  const ClipKind kind = source::classify(mime, filename, std::nullopt);
  // Name and type travel inside the payload while the clip itself carries the file wrapper type,
  // the form that `payload_of` and `meta_from_plaintext` unwrap again. An encoding failure returns
  // before anything is sent to the loop.
  auto payload = fmtc::encode_file_payload(filename, mime, bytes_of(bytes));
  if (!payload) return failed(payload.error());
  auto captured = web_capture(std::string(kMimeFile), std::move(*payload));
  if (!captured) return failed(std::move(captured).error());
  return CreateOutcome{std::move(captured->name), captured->duplicate, kind};
}

}  // namespace tolvarine_desktop::web_source
