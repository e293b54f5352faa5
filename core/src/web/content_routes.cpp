// A clip's bytes: shown, downloaded (whole or one range) or as a small picture.
#include <fmt/format.h>

#include <limits>

#include "web/body_channel.hpp"
#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web::internal {

namespace {

constexpr std::uint64_t kInMemoryLimit = 1'048'576;
constexpr std::size_t kPiece = 65'536;
constexpr std::size_t kPiecesAhead = 2;
// Bytes already in memory cost no memory to send: larger writes, fewer turns of the loop.
constexpr std::size_t kHeldPiece = 1'048'576;

// Content answers also keep a browser from reading a stored page or script as this origin's
// own: a clip of type text/html, say, opened in the address bar.
void content_headers(Response& res) {
  res.headers.set("content-security-policy", "sandbox");
  res.headers.set("x-content-type-options", "nosniff");
}

// The index of the "file" parameter: none when absent or empty; false when it is no number.
bool file_index(const api::QueryPairs& pairs, std::optional<std::size_t>& index) {
  for (const auto& [name, value] : pairs) {
    if (name != "file") continue;
    if (value.empty()) return true;
    std::string_view digits = value;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::size_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      const auto d = static_cast<std::size_t>(c - '0');
      if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return false;
      n = n * 10 + d;
    }
    index = n;
    return true;
  }
  return true;
}

// What a reader holds in memory from `offset` for `length` bytes; none when it holds less, or
// nothing, and must be read on the pool.
std::optional<std::string_view> held_range(const source::ClipContent& content, std::uint64_t offset,
                                           std::uint64_t length) {
  const auto held = content.reader->held();
  if (!held || offset > held->size() || length > held->size() - offset) return std::nullopt;
  return held->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// Bytes already in memory, written from where they lie by the server thread itself: no copy
// and no hop through the pool for each piece.
class HeldBody final : public BodySource {
 public:
  HeldBody(std::shared_ptr<source::ClipContent> owner, std::string_view bytes)
      : owner_(std::move(owner)), rest_(bytes) {}
  void next(std::function<void(Chunk)> on_chunk) override {
    if (rest_.empty()) {
      on_chunk(Chunk{Chunk::Kind::kEnd, {}, {}});
      return;
    }
    const auto piece = rest_.substr(0, kHeldPiece);
    rest_.remove_prefix(piece.size());
    on_chunk(Chunk{Chunk::Kind::kBytes, {}, piece});
  }

 private:
  std::shared_ptr<source::ClipContent> owner_;  // keeps the bytes alive
  std::string_view rest_;
};

// The whole content (or its range) read off the pool; the reader moves to the pool task.
void answer_from_memory(const Ex& ex, std::shared_ptr<source::ClipContent> content,
                        std::uint64_t offset, std::uint64_t length, Response head) {
  if (const auto held = held_range(*content, offset, length)) {
    ex->state->count(relstats::Counter::web_bytes_served, held->size());
    head.body = std::string(*held);
    ex->done(std::move(head));
    return;
  }
  on_pool<std::string>(
      ex,
      [content, offset, length]() -> source::SourceResult<std::string> {
        auto bytes = api::read_range(*content->reader, offset, length);
        if (!bytes) return base::Unexpected(bytes.error().user_message());
        return std::string(bytes->begin(), bytes->end());
      },
      [ex, head = std::move(head)](source::SourceResult<std::string> r) mutable {
        if (!r) {
          ex->done(server_error_response());
          return;
        }
        ex->state->count(relstats::Counter::web_bytes_served, r->size());
        head.body = std::move(*r);
        ex->done(std::move(head));
      });
}

void answer_streamed(const Ex& ex, std::shared_ptr<source::ClipContent> content,
                     std::uint64_t offset, std::uint64_t length, Response head) {
  if (const auto held = held_range(*content, offset, length)) {
    ex->state->count(relstats::Counter::web_bytes_served, length);
    head.stream = std::make_shared<HeldBody>(content, *held);
    head.length = length;
    ex->done(std::move(head));
    return;
  }
  HttpServer* server = ex->server;
  auto [body, writer] = make_body_channel(
      kPiecesAhead, [server](std::function<void()> fn) { server->post(std::move(fn)); },
      server->stopping());
  auto w = std::make_shared<ChannelWriter>(std::move(writer));
  server->run_blocking([content, w, offset, length] {
    auto& reader = *content->reader;
    if (auto skipped = reader.skip(offset); !skipped) {
      w->push_blocking(Chunk{Chunk::Kind::kFailed, {}, {}});
      return;
    }
    std::string buf;
    std::uint64_t remaining = length;
    while (remaining > 0) {
      buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece)));
      auto n = reader.read(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
      if (!n || *n == 0) {  // an error, or the clip ended before its announced length
        w->push_blocking(Chunk{Chunk::Kind::kFailed, {}, {}});
        return;
      }
      buf.resize(*n);
      remaining -= *n;
      if (!w->push_blocking(Chunk{Chunk::Kind::kBytes, std::move(buf), {}})) return;  // browser gone
      buf = std::string();
    }
  });
  ex->state->count(relstats::Counter::web_bytes_served, length);
  head.stream = std::move(body);
  head.length = length;
  ex->done(std::move(head));
}

void serve_content(const Ex& ex, source::ClipContent opened, bool inline_wanted) {
  auto content = std::make_shared<source::ClipContent>(std::move(opened));
  const auto type = api::effective_type(content->mime, inline_wanted);
  const bool is_text = type.type.rfind("text/plain", 0) == 0;
  auto head = body_response(200, type.type, {});
  content_headers(head);
  const auto disposition = api::content_disposition(type.show_inline, content->filename);
  if (visible_header_value(disposition)) head.headers.add("content-disposition", disposition);

  const std::uint64_t size = content->size;
  api::ByteRange range;
  if (!is_text) range = api::parse_range(ex->request.headers.get_visible("range"), size);
  if (range.kind == api::ByteRange::Kind::Unsatisfiable) {
    auto res = text_response(416, "range not satisfiable\n");
    res.headers.add("content-range", fmt::format("bytes */{}", size));
    res.headers.add("accept-ranges", "bytes");
    ex->done(std::move(res));
    return;
  }
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  if (range.kind == api::ByteRange::Kind::Range) {
    offset = range.first;
    length = range.last - range.first + 1;
    head.status = 206;
    head.headers.add("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    head.headers.add("accept-ranges", "bytes");
  } else if (!is_text) {
    head.headers.add("accept-ranges", "bytes");
  }
  if (length > kInMemoryLimit) {
    answer_streamed(ex, std::move(content), offset, length, std::move(head));
  } else {
    answer_from_memory(ex, std::move(content), offset, length, std::move(head));
  }
}

}  // namespace

void route_content(const Ex& ex, bool inline_wanted) {
  on_named_clip<source::ClipMeta>(
      ex, [](source::WebClipSource& source, const std::string& name) { return source.get(name); },
      [ex, inline_wanted](source::ClipMeta meta, const std::string& name) {
        std::optional<std::size_t> index;
        if (!file_index(api::query_pairs(ex->request.query), index)) {
          auto bad = api::bad_request(api::BadRequest::BadFileIndex);
          ex->done(json_response(bad.status, std::move(bad.body)));
          return;
        }
        const bool several = meta.kind == source::ClipKind::kFiles;
        auto source = ex->state->source;
        on_pool<std::optional<source::ClipContent>>(
            ex,
            [source, name, several, index] {
              return several ? source->open_file(name, index.value_or(0)) : source->open(name);
            },
            [ex, inline_wanted](source::SourceResult<std::optional<source::ClipContent>> opened) {
              if (found_or_answered(ex, opened)) {
                serve_content(ex, std::move(**opened), inline_wanted);
              }
            });
      });
}

void route_thumb(const Ex& ex) {
  on_named_clip<std::string>(
      ex,
      [](source::WebClipSource& source, const std::string& name) { return source.thumbnail(name); },
      [ex](std::string png, const std::string&) {
        auto res = body_response(200, "image/png", std::move(png));
        content_headers(res);
        res.headers.add("content-disposition", "inline");
        ex->done(std::move(res));
      });
}

}  // namespace tolvarine_core::web::internal
