// The clip API's small pure pieces: reading the query string, the clip paths and the Range
// header; the fixed JSON error replies and the body of a list page; the content type and
// Content-Disposition of a clip; the cleaning of an upload's name and type; and reading a byte
// range from a blocking reader. Everything but the reader functions is total: bad input gets
// its documented fallback. Any thread; the reader functions block, so run them off the server
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "web/clip_meta.hpp"

namespace tolvarine_core::web::api {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Pieces split at "&" (empty ones skipped), each at its first "="; both halves decoded.
QueryPairs query_pairs(std::optional<std::string_view> query);
// The value of the first pair named exactly `name`; a view into `pairs`.
std::optional<std::string_view> param(const QueryPairs& pairs, std::string_view name);
// "+" is a space and "%hh" a byte; any other "%" stays. The bytes are then read as UTF-8,
// each ill-formed sequence becoming U+FFFD.
std::string percent_decode(std::string_view text);

inline constexpr std::size_t kDefaultLimit = 50;
inline constexpr std::size_t kMaxLimit = 100;
// The page size: 50 when absent or not an unsigned number, else clamped to 1..100.
std::size_t parse_limit(std::optional<std::string_view> value);

struct Route {
  enum class Kind { Collection, Metadata, Content, Download, Thumbnail };
  Kind kind = Kind::Collection;
  std::string id;  // the public id as it stands in the path; empty for the collection
  bool operator==(const Route&) const = default;
};
// `path` without its query: "/api/v1/clips[/]", "/api/v1/clips/{id}" and
// "/api/v1/clips/{id}/{content|download|thumb}"; nothing for any other path.
std::optional<Route> route_of(std::string_view path);

struct ByteRange {
  enum class Kind { None, Range, Unsatisfiable };
  Kind kind = Kind::None;
  std::uint64_t first = 0;  // inclusive, within the content
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};
// One "bytes=" range of a content of `total` bytes, clamped to it. Anything malformed or a
// list of ranges is no range (the whole content is sent); a range past the end or any range
// of empty content is unsatisfiable.
ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t total);

// Types a browser may show itself; everything else is sent as "application/octet-stream".
struct EffectiveType {
  std::string type;
  bool show_inline = false;
  bool operator==(const EffectiveType&) const = default;
};
EffectiveType effective_type(std::string_view stored_mime, bool inline_wanted);
// "inline" or "attachment", with the cleaned name as a quoted filename and, when that is not
// plain ASCII, as an RFC 8187 filename* too.
std::string content_disposition(bool show_inline, std::optional<std::string_view> name);

// Letters, digits and "!#$&+-.^_" (RFC 6838 restricted names); not empty.
bool is_mime_token(std::string_view text);
// "type/subtype" in lower case without parameters, or "application/octet-stream".
std::string sanitize_upload_mime(std::optional<std::string_view> content_type);
// A safe file name from the percent-encoded name header; "upload.bin" when there is none.
std::string sanitize_upload_filename(std::optional<std::string_view> header);

// A JSON reply: its status and body.
struct JsonReply {
  unsigned status = 0;
  std::string body;
  bool operator==(const JsonReply&) const = default;
};
enum class BadRequest { BadJson, EmptyText, QueryTooLong, BadCursor, BadFileIndex };
JsonReply bad_request(BadRequest code);
JsonReply not_found();
JsonReply server_error();

// The body of a list page: {"items":[...],"next_cursor":...}, the cursor null when absent.
// The items' ids must already be public ids.
std::string list_doc_json(std::span<const source::ClipMeta> items,
                          std::optional<std::string_view> next_cursor);

// A clip's content, read in order on a blocking thread.
class BlockingReader {
 public:
  virtual ~BlockingReader() = default;
  // Up to `out.size()` bytes from the current position; 0 only at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Moves `n` bytes on. By default reads them through (`discard`); a reader that can seek
  // does better.
  virtual Result<void> skip(std::uint64_t n);
  // The bytes still to read, when the reader holds them all in memory: valid while it lives
  // and is not read, so the server can send them without a thread to read them.
  virtual std::optional<std::string_view> held() const { return std::nullopt; }

 protected:
  BlockingReader() = default;
  BlockingReader(const BlockingReader&) = default;
  BlockingReader& operator=(const BlockingReader&) = default;
};

// Reads and drops exactly `n` bytes in pieces of at most 64 KiB. A reader that ends first
// gives an `Io` error of kind `UnexpectedEof`, "clip ended early"; its own errors pass on.
Result<void> discard(BlockingReader& reader, std::uint64_t n);
// Exactly `length` bytes after `offset`, with the errors of `discard`.
Result<std::vector<std::uint8_t>> read_range(BlockingReader& reader, std::uint64_t offset,
                                             std::uint64_t length);

}  // namespace tolvarine_core::web::api
