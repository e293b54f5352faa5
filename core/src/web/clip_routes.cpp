// Listing, searching, describing and adding clips.
#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web::internal {

namespace {

constexpr std::size_t kMaxQueryChars = 200;

Response bad_request_response(api::BadRequest code) {
  auto r = api::bad_request(code);
  return json_response(r.status, std::move(r.body));
}

// The loop has no step for i: next_code_point moves it past each character, so 200 two-byte
// characters count as 200, not 400.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) base::next_code_point(text, i);
  return n;
}

// A page's body with its public ids and cursor. Written on the pool with the source's work: a
// page of 100 clips takes long enough that on the server thread it would hold up every other
// connection.
source::SourceResult<std::string> page_body(
    WebState& state, source::SourceResult<std::vector<source::ClipMeta>> items,
    std::optional<source::Position> next) {
  // A failed source call passes through with its text, before any id or cursor is made.
  if (!items) return base::Unexpected(std::move(items.error()));
  state.stamp_ids(*items);
  std::optional<std::string> cursor;
  if (next) {
    // The pool makes cursors here while route_list decodes them elsewhere, so both take ids_mu
    // around ids.
    std::lock_guard lock(state.ids_mu);
    cursor = state.ids.make_cursor(*next);
  }
  return api::list_doc_json(*items, cursor);
}

// The error's text is dropped here; the browser gets only the general server error.
void send_page(const Ex& ex, source::SourceResult<std::string> body) {
  if (!body) {
    ex->done(server_error_response());
    return;
  }
  ex->done(json_response(200, std::move(*body)));
}

// Callers pass no kind for a text, and the member is then left out rather than written as null.
std::string created_body(const std::string& id, std::optional<std::string_view> kind, bool dup) {
  nlohmann::ordered_json j;
  j["id"] = id;
  if (kind) j["kind"] = *kind;
  j["duplicate"] = dup;
  // dump throws on invalid UTF-8; the catch keeps that from leaving the reply callback before it
  // has answered.
  try {
    return j.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

// A q parameter selects search and wins over a cursor, which is then not even read; search replies
// carry no next cursor. Without q, a missing or empty cursor starts the list with no position.
void route_list(const Ex& ex) {
  auto source = ex->state->source;
  if (!source) {
    ex->done(server_error_response());
    return;
  }
  const auto pairs = api::query_pairs(ex->request.query);
  const auto limit = api::parse_limit(api::param(pairs, "limit"));
  if (auto q = api::param(pairs, "q")) {
    if (char_count(*q) > kMaxQueryChars) {
      ex->done(bad_request_response(api::BadRequest::QueryTooLong));
      return;
    }
    // The task can run after this function has returned and pairs is gone, so it takes its own
    // copy of the query.
    on_pool<std::string>(
        ex,
        [source, state = ex->state, q = std::string(*q), limit] {
          return page_body(*state, source->search(q, limit), std::nullopt);
        },
        [ex](source::SourceResult<std::string> body) { send_page(ex, std::move(body)); });
    return;
  }
  std::optional<source::Position> position;
  if (auto c = api::param(pairs, "cursor"); c && !c->empty()) {
    {
      // The inner block ends the lock before any reply is sent or work is queued.
      std::lock_guard lock(ex->state->ids_mu);
      position = ex->state->ids.decode_cursor(*c);
    }
    // A cursor that does not decode is refused; going on without a position would quietly start
    // the list over.
    if (!position) {
      ex->done(bad_request_response(api::BadRequest::BadCursor));
      return;
    }
  }
  on_pool<std::string>(
      ex,
      [source, state = ex->state, position, limit]() -> source::SourceResult<std::string> {
        auto page = source->list(position, limit);
        if (!page) return base::Unexpected(std::move(page.error()));
        return page_body(*state, std::move(page->items), std::move(page->next));
      },
      [ex](source::SourceResult<std::string> body) { send_page(ex, std::move(body)); });
}

void route_clip(const Ex& ex) {
  on_named_clip<source::ClipMeta>(
      ex, [](source::WebClipSource& source, const std::string& name) { return source.get(name); },
      [ex](source::ClipMeta meta, const std::string&) {
        // The source put the clip's name in id, so this must come before to_json or the name would
        // go to the browser.
        meta.id = ex->state->issue_id(meta.id);
        ex->done(json_response(200, source::to_json(meta)));
      });
}

void route_create_clip(const Ex& ex) {
  const auto& req = ex->request;
  if (req.body_over_limit) {
    ex->done(too_large_response(kTextBodyLimit));
    return;
  }
  auto source = ex->state->source;
  if (!source) {
    ex->done(server_error_response());
    return;
  }
  std::string text;
  {
    auto parsed = base::parse_strict(req.body.value_or(""));
    if (!parsed || !parsed->is_object()) {
      ex->done(bad_request_response(api::BadRequest::BadJson));
      return;
    }
    // {} leaves text empty and ends as EmptyText, while {"text":5} ends as BadJson.
    if (auto it = parsed->find("text"); it != parsed->end()) {
      if (!it->is_string()) {
        ex->done(bad_request_response(api::BadRequest::BadJson));
        return;
      }
      text = it->get<std::string>();
    }
  }
  if (text.empty()) {
    ex->done(bad_request_response(api::BadRequest::EmptyText));
    return;
  }
  // The text is moved out of the task, so the task is good for one run only.
  on_pool<source::CreateOutcome>(
      ex,
      [source, text = std::move(text)]() mutable { return source->create_text(std::move(text)); },
      [ex](source::SourceResult<source::CreateOutcome> r) {
        if (!r) {
          ex->done(server_error_response());
          return;
        }
        // Duplicates are counted too; only the status, 200 instead of 201, and the duplicate
        // member tell them apart.
        ex->state->count(relstats::Counter::web_clips_created);
        const auto id = ex->state->issue_id(r->name);
        ex->done(
            json_response(r->duplicate ? 200 : 201, created_body(id, std::nullopt, r->duplicate)));
      });
}

void route_upload(const Ex& ex) {
  // Not const, since the body is moved into the pool task below and the request is left without
  // it.
  auto& req = ex->request;
  const auto cap = ex->state->max_upload_bytes;
  if (req.body_over_limit) {
    ex->done(too_large_response(cap));
    return;
  }
  if (!req.body || req.body->empty()) {
    ex->done(json_response(415, "{\"error\":\"empty_body\"}"));
    return;
  }
  auto name = api::sanitize_upload_filename(req.headers.get_visible("x-tvr-filename"));
  auto mime = api::sanitize_upload_mime(req.headers.get_visible("content-type"));
  auto source = ex->state->source;
  if (!source) {
    ex->done(server_error_response());
    return;
  }
  on_pool<source::CreateOutcome>(
      ex,
      [source, name = std::move(name), mime = std::move(mime),
       bytes = std::move(*req.body)]() mutable {
        return source->create_file(std::move(name), std::move(mime), std::move(bytes));
      },
      [ex](source::SourceResult<source::CreateOutcome> r) {
        if (!r) {
          ex->done(server_error_response());
          return;
        }
        ex->state->count(relstats::Counter::web_clips_created);
        ex->state->count(relstats::Counter::web_uploads);
        const auto id = ex->state->issue_id(r->name);
        // Anything but an image is reported as file, so a kPdf outcome does not show as pdf here.
        const std::string_view kind = r->kind == source::ClipKind::kImage ? "image" : "file";
        ex->done(json_response(r->duplicate ? 200 : 201, created_body(id, kind, r->duplicate)));
      });
}

}  // namespace tolvarine_core::web::internal
