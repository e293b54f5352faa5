// Requests to the WebDAV server (base address B, trailing "/" removed; names are clip, marker
// or device names, which need no escaping):
//   MKCOL B, B/clips, B/vv                    open; 201 made, 405 already there, 401 bad login
//   PUT B/clips/<name>  If-None-Match: *      create-only; 412 when the name exists
//   PUT B/clips/.reseal-<uuid4>.tmp, then
//   MOVE it  Destination: B/clips/<name>  Overwrite: T     atomic replace of a clip
//   PROPFIND B/clips/ (or B/vv/)  Depth: 1    listing; 207, hrefs scanned as text
//   PROPFIND B/  Depth: 0                     whether the base folder is there; 404 when not
//   GET B/clips/<name>, B/vv/<id>.vv          bodies read up to their cap
//   DELETE B/clips/<name>                     404 counts as removed
//   PUT B/vv/<id>.vv                          replace
//   GET B/vault.json                          root file; 404 when there is none
//   PUT B/vault.json  [If-None-Match: *]      replace, or create-only (412 when it exists)
//   PROPFIND B/vault.json  Depth: 0, then GET  root file with its entity tag (getetag, or the
//                                             GET's own strong ETag header)
//   PUT B/vault.json  If-Match: <tag>         replace only that version; 412 when it changed
// Every request carries Basic credentials for this host only: redirects are never followed,
// so a 3xx is a failure and the credentials cannot travel to another host. Success is a 2xx
// status (exactly 207 for PROPFIND). A failed request says why (`HttpFailure`): the status,
// the time limit, or the network (anything else libcurl reports).
#include "sync/webdav.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::webdav {

struct WebDav::State {
  std::string base_url;
  // NUL-terminated for libcurl; wiped when the back end goes.
  base::SecretBytes user;
  base::SecretBytes password;
  Options options;

  std::mutex mu;
  std::vector<CURL*> idle;

  ~State() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

namespace {

base::SecretBytes c_secret(std::string_view text) {
  base::SecretBytes out(text.size() + 1);
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// One easy handle from the pool, returned to it afterwards so connections are reused.
class Lease {
 public:
  explicit Lease(WebDav::State& s) : s_(s) {
    {
      std::lock_guard lock(s_.mu);
      if (!s_.idle.empty()) {
        h_ = s_.idle.back();
        s_.idle.pop_back();
      }
    }
    if (h_ == nullptr) h_ = curl_easy_init();
  }
  ~Lease() {
    if (h_ == nullptr) return;
    std::lock_guard lock(s_.mu);
    s_.idle.push_back(h_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_; }

 private:
  WebDav::State& s_;
  CURL* h_ = nullptr;
};

struct Request {
  const char* method = "GET";
  std::string url;
  std::string what;  // "GET clips/x.tvr", for failure texts (never the credentials)
  const FileBytes* body = nullptr;
  std::vector<std::string> headers;
  std::uint64_t body_cap = 0;
  // Past the cap the rest of the body is not wanted (watermarks); otherwise it is an error.
  bool truncate_ok = false;
  bool want_tag = false;  // keep the response's ETag header
};

struct Response {
  long status = 0;
  FileBytes body;
  std::string tag;  // the raw ETag header, when asked for
  bool over_cap = false;
  std::uint64_t over_size = 0;  // when over_cap: the declared size, else the bytes read
};

struct Sink {
  CURL* handle;
  FileBytes* out;
  std::uint64_t keep;  // bytes to keep before stopping the transfer
  bool truncate_ok;
  bool stopped = false;
  bool started = false;
  std::uint64_t declared = 0;  // a Content-Length past the cap, which ends the transfer at once
};

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  if (!sink->started) {
    sink->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) {
      const auto len = static_cast<std::uint64_t>(length);
      if (!sink->truncate_ok && len >= sink->keep) {
        sink->declared = len;
        sink->stopped = true;
        return 0;
      }
      sink->out->reserve(static_cast<std::size_t>(std::min(len, sink->keep)));
    }
  }
  const std::uint64_t room = sink->keep - sink->out->size();
  if (n <= room) {
    sink->out->insert(sink->out->end(), data, data + n);
    return n;
  }
  sink->out->insert(sink->out->end(), data, data + room);
  sink->stopped = true;
  return 0;  // makes libcurl stop reading: nothing past the cap is taken
}

struct Source {
  const FileBytes* in;
  std::size_t pos = 0;
};

std::size_t on_upload(char* buf, std::size_t size, std::size_t nitems, void* user) {
  auto* src = static_cast<Source*>(user);
  const std::size_t n = std::min(size * nitems, src->in->size() - src->pos);
  if (n > 0) std::memcpy(buf, src->in->data() + src->pos, n);
  src->pos += n;
  return n;
}

// A header line longer than this holds no entity tag worth sending back.
constexpr std::size_t kMaxTagLine = 512;

std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* user) {
  auto* tag = static_cast<std::string*>(user);
  const std::size_t n = size * nitems;
  const std::string_view line(data, n);
  // Headers of an earlier response in the same exchange (an interim one) are not the final's.
  if (line.starts_with("HTTP/")) {
    tag->clear();
    return n;
  }
  constexpr std::string_view kName = "etag:";
  if (line.size() <= kName.size() || line.size() > kMaxTagLine) return n;
  for (std::size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return n;
  *tag = std::string(line.substr(kName.size()));
  return n;
}

using Cause = error::HttpFailure::Kind;

Unexpected<Error> webdav_fail(Cause cause, std::string_view text, long status = 0) {
  return fail(Error::webdav({cause, static_cast<int>(status)}, text));
}

Unexpected<Error> status_fail(const Request& req, long status) {
  std::string text = "HTTP status " + std::to_string(status) + " for " + req.what;
  if (status >= 300 && status < 400) text += " (redirects are not followed)";
  return webdav_fail(Cause::Status, text, status);
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Called about once a second even while nothing arrives, so a stalled server cannot hold a
// bounded caller past its bound.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const backend::CallBound*>(user)->over() ? 1 : 0;
}

Result<Response> perform(WebDav::State& s, const Request& req) {
  TVR_TRY_VOID(backend::check_call_bound());
  const backend::CallBound* bound = backend::CallBound::current();
  Lease lease(s);
  CURL* h = lease.get();
  if (h == nullptr) return webdav_fail(Cause::Network, "could not create an HTTP client");
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());

  Response resp;
  Sink sink{h, &resp.body, req.truncate_ok ? req.body_cap : req.body_cap + 1, req.truncate_ok};
  Source source{req.body};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, reinterpret_cast<const char*>(s.user.data()));
  curl_easy_setopt(h, CURLOPT_PASSWORD, reinterpret_cast<const char*>(s.password.data()));
  if (!s.options.extra_ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, s.options.extra_ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (bound != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<backend::CallBound*>(bound));
  }
  if (req.want_tag) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.tag);
  }
  if (std::strcmp(req.method, "GET") == 0) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (std::strcmp(req.method, "PUT") == 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.body != nullptr ? req.body->size() : 0));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_WRITE_ERROR && sink.stopped) {
    resp.over_cap = !req.truncate_ok;
    resp.over_size = sink.declared != 0 ? sink.declared : resp.body.size();
    return resp;
  }
  if (rc == CURLE_OK && !req.truncate_ok && resp.body.size() > req.body_cap) {
    resp.over_cap = true;
    resp.over_size = resp.body.size();
    return resp;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Case::Cancelled);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // A body that breaks off after a good status is a read failure; a time-out stays a
    // request failure however far the body got.
    if (rc != CURLE_OPERATION_TIMEDOUT && is_2xx(resp.status) &&
        (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR))
      return fail(Error::io(error::IoError::of(error::IoKind::UnexpectedEof,
                                               "webdav: " + req.what + ": " + text)));
    return webdav_fail(rc == CURLE_OPERATION_TIMEDOUT ? Cause::Timeout : Cause::Network, text);
  }
  return resp;
}

}  // namespace

void for_each_href_name(std::string_view body, const std::function<void(std::string_view)>& fn) {
  static constexpr std::string_view kMark = "href>";
  std::size_t at = body.find(kMark);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kMark.size();
    const std::size_t next = body.find(kMark, start);
    std::string_view piece =
        body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    piece = piece.substr(0, piece.find('<'));
    at = next;
    // A collection (the listed one or a sub-folder named like a clip) is never a file entry.
    if (piece.ends_with('/')) continue;
    const std::size_t slash = piece.rfind('/');
    if (slash != std::string_view::npos) piece = piece.substr(slash + 1);
    // Every closing tag also ends in "href>" and is followed by nothing worth a name.
    if (piece.empty()) continue;
    fn(piece);
  }
}

std::vector<std::string> hrefs_to_names(std::string_view body) {
  std::vector<std::string> names;
  for_each_href_name(body, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

std::string usable_tag(std::string_view raw) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  if (raw.size() < 2 || raw.size() > kMaxTagLength || raw.front() != '"' || raw.back() != '"')
    return {};
  for (const char c : raw.substr(1, raw.size() - 2))
    if (c < 0x21 || c > 0x7e || c == '"') return {};
  return std::string(raw);
}

namespace {

// The content of the first opening getetag element: "<getetag>", "<D:getetag>", attributes
// allowed; none for an empty element or none at all.
std::optional<std::string_view> getetag_text(std::string_view body) {
  static constexpr std::string_view kName = "getetag";
  for (std::size_t at = body.find(kName); at != std::string_view::npos;
       at = body.find(kName, at + kName.size())) {
    const std::size_t open = body.rfind('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = body.substr(open + 1, at - open - 1);
    const bool bare_or_prefixed =
        prefix.empty() ||
        (prefix.back() == ':' && prefix.find_first_of("/<> \t\r\n") == std::string_view::npos);
    const std::size_t after = at + kName.size();
    if (!bare_or_prefixed || after >= body.size()) continue;
    const char next = body[after];
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n') continue;
    const std::size_t close = body.find('>', after);
    if (close == std::string_view::npos || body[close - 1] == '/') return std::nullopt;
    std::string_view text = body.substr(close + 1);
    return text.substr(0, text.find('<'));
  }
  return std::nullopt;
}

}  // namespace

std::string propfind_tag(std::string_view body) {
  const std::optional<std::string_view> element = getetag_text(body);
  if (!element) return {};
  std::string_view text = *element;
  static constexpr std::pair<std::string_view, char> kEscapes[] = {
      {"&quot;", '"'}, {"&#34;", '"'}, {"&#x22;", '"'}, {"&amp;", '&'}};
  std::string out;
  while (!text.empty() && out.size() <= kMaxTagLength) {
    if (text.front() != '&') {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const auto& [escape, c] : kEscapes) {
      if (!text.starts_with(escape)) continue;
      out.push_back(c);
      text.remove_prefix(escape.size());
      known = true;
      break;
    }
    if (!known) return {};
  }
  return usable_tag(out);
}

namespace {

// The entry names of one collection ("clips", "vv"), from a Depth: 1 PROPFIND; with `keep`,
// only the names it accepts. The body is scanned where it was received: a listing of many
// names costs the body and the names kept, no copy of either.
Result<std::vector<std::string>> propfind_names(WebDav::State& state, std::string_view dir,
                                                bool (*keep)(std::string_view) = nullptr) {
  Request req;
  req.method = "PROPFIND";
  req.url = state.base_url + "/" + std::string(dir) + "/";
  req.what = "PROPFIND " + std::string(dir) + "/";
  req.headers = {"Depth: 1"};
  req.body_cap = kListingCap;
  TVR_TRY(Response resp, perform(state, req));
  if (resp.status != 207) return status_fail(req, resp.status);
  if (resp.over_cap) return fail(Error::too_large(resp.over_size, req.body_cap));
  const std::string_view text(reinterpret_cast<const char*>(resp.body.data()), resp.body.size());
  if (!backend::is_valid_utf8(text))
    return fail(Error::io(
        error::IoError::of(error::IoKind::InvalidData, "webdav: listing is not UTF-8")));
  std::vector<std::string> names;
  for_each_href_name(text, [&](std::string_view name) {
    if (keep == nullptr || keep(name)) names.emplace_back(name);
  });
  return names;
}

}  // namespace

WebDav WebDav::connect_read_only(std::string_view address, std::string_view user,
                                 std::string_view password, Options options) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto state = std::make_shared<State>();
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  state->base_url = std::string(address);
  state->user = c_secret(user);
  state->password = c_secret(password);
  state->options = std::move(options);
  return WebDav(std::move(state));
}

Result<WebDav> WebDav::open(std::string_view address, std::string_view user,
                            std::string_view password, Options options) {
  WebDav dav = connect_read_only(address, user, password, std::move(options));
  const std::string& base = dav.state_->base_url;
  for (const std::string& url : {base, base + "/clips", base + "/vv"}) {
    Request req;
    req.method = "MKCOL";
    req.url = url;
    req.what = "MKCOL " + url.substr(base.size());
    req.body_cap = 65'536;
    TVR_TRY(Response resp, perform(*dav.state_, req));
    if (is_2xx(resp.status) || resp.status == 405) continue;
    if (resp.status == 401) return webdav_fail(Cause::Status, "authentication failed", 401);
    return status_fail(req, resp.status);
  }
  return dav;
}

const std::string& WebDav::base_url() const { return state_->base_url; }

Result<bool> WebDav::base_exists() const {
  Request req;
  req.method = "PROPFIND";
  req.url = state_->base_url + "/";
  req.what = "PROPFIND /";
  req.headers = {"Depth: 0"};
  req.body_cap = 65'536;
  TVR_TRY(Response resp, perform(*state_, req));
  if (resp.status == 207) return true;
  if (resp.status == 404) return false;
  return status_fail(req, resp.status);
}

Result<void> WebDav::put(std::string_view name, const FileBytes& bytes) {
  TVR_TRY_VOID(backend::check_entry_name(name));
  Request req;
  req.method = "PUT";
  req.url = state_->base_url + "/clips/" + std::string(name);
  req.what = "PUT clips/" + std::string(name);
  req.body = &bytes;
  req.headers = {"If-None-Match: *"};
  req.body_cap = 65'536;
  TVR_TRY(Response resp, perform(*state_, req));
  if (is_2xx(resp.status)) return {};
  if (resp.status == 412) return fail(Case::AlreadyExists, std::string(name));
  return status_fail(req, resp.status);
}

Result<void> WebDav::overwrite_clip(std::string_view name, const FileBytes& bytes) {
  if (!format::parse_filename(name))
    return fail(Case::MalformedClip, std::string(backend::kOverwriteNonClip));
  TVR_TRY(const std::string uuid, base::uuid_v4(base::system_random()));  // a temporary name only
  const std::string tmp_rel = "clips/.reseal-" + uuid + ".tmp";
  const std::string tmp_url = state_->base_url + "/" + tmp_rel;

  auto drop_temporary = [&] {
    Request del;
    del.method = "DELETE";
    del.url = tmp_url;
    del.what = "DELETE " + tmp_rel;
    del.body_cap = 65'536;
    // The caller hears of the failure that made the temporary a leftover; a leftover is never
    // listed, so failing to remove it is only worth a line in the log.
    auto gone = perform(*state_, del);
    if (!gone)
      base::log::log("warn: could not remove " + tmp_rel + ": " + gone.error().user_message());
    else if (!is_2xx(gone->status) && gone->status != 404)
      base::log::log("warn: could not remove " + tmp_rel + ": HTTP status " +
                     std::to_string(gone->status));
  };

  Request put;
  put.method = "PUT";
  put.url = tmp_url;
  put.what = "PUT " + tmp_rel;
  put.body = &bytes;
  put.body_cap = 65'536;
  auto put_resp = perform(*state_, put);
  if (!put_resp || !is_2xx(put_resp->status)) {
    // A PUT cut off half-way may still have left the temporary behind.
    drop_temporary();
    if (!put_resp) return fail(std::move(put_resp).error());
    return status_fail(put, put_resp->status);
  }

  Request move;
  move.method = "MOVE";
  move.url = tmp_url;
  move.what = "MOVE " + tmp_rel;
  move.headers = {"Destination: " + state_->base_url + "/clips/" + std::string(name),
                  "Overwrite: T"};
  move.body_cap = 65'536;
  auto move_resp = perform(*state_, move);
  if (move_resp && is_2xx(move_resp->status)) return {};
  drop_temporary();
  if (!move_resp) return fail(std::move(move_resp).error());
  return status_fail(move, move_resp->status);
}

Result<std::vector<std::string>> WebDav::list() {
  return propfind_names(*state_, "clips", backend::is_clip_or_marker_name);
}

Result<FileBytes> WebDav::get(std::string_view name) {
  TVR_TRY_VOID(backend::check_entry_name(name));
  Request req;
  req.method = "GET";
  req.url = state_->base_url + "/clips/" + std::string(name);
  req.what = "GET clips/" + std::string(name);
  req.body_cap = backend::kClipReadCap;
  TVR_TRY(Response resp, perform(*state_, req));
  if (resp.status == 404) return fail(Case::NotFound, std::string(name));
  if (!is_2xx(resp.status)) return status_fail(req, resp.status);
  if (resp.over_cap) return fail(Error::too_large(resp.over_size, backend::kClipReadCap));
  return std::move(resp.body);
}

Result<void> WebDav::remove(std::string_view name) {
  TVR_TRY_VOID(backend::check_entry_name(name));
  Request req;
  req.method = "DELETE";
  req.url = state_->base_url + "/clips/" + std::string(name);
  req.what = "DELETE clips/" + std::string(name);
  req.body_cap = 65'536;
  TVR_TRY(Response resp, perform(*state_, req));
  if (is_2xx(resp.status) || resp.status == 404) return {};
  return status_fail(req, resp.status);
}

Result<void> WebDav::put_watermark(std::string_view device_id, const FileBytes& bytes) {
  if (!device::is_valid_device_id(device_id))
    return fail(Case::MalformedWatermark, std::string(backend::kInvalidDeviceId));
  return write_root_file("vv/" + std::string(device_id) + ".vv", bytes,
                         backend::RootWrite::Overwrite);
}

Result<std::vector<Watermark>> WebDav::list_watermarks() {
  TVR_TRY(const std::vector<std::string> names, propfind_names(*state_, "vv"));
  std::vector<Watermark> out;
  std::uint64_t held = 0;
  std::unordered_set<std::string_view> read;  // a listing may name a file twice
  for (const auto& n : names) {
    if (out.size() >= backend::kMaxWatermarkFiles || held >= backend::kMaxWatermarkBytes) break;
    if (!backend::is_watermark_file_name(n) || !read.insert(n).second) continue;
    Request g;
    g.method = "GET";
    g.url = state_->base_url + "/vv/" + n;
    g.what = "GET vv/" + n;
    g.body_cap = backend::kWatermarkReadCap;
    g.truncate_ok = true;
    TVR_TRY(Response r, perform(*state_, g));
    if (r.status == 404) continue;  // vanished since the listing
    if (!is_2xx(r.status)) return status_fail(g, r.status);
    held += r.body.size();
    out.push_back(Watermark{n.substr(0, device::kDeviceIdLen), std::move(r.body)});
  }
  return out;
}

Result<std::optional<FileBytes>> WebDav::read_root_file(std::string_view rel_path,
                                                        std::uint64_t cap) const {
  Request req;
  req.method = "GET";
  req.url = state_->base_url + "/" + std::string(rel_path);
  req.what = "GET " + std::string(rel_path);
  req.body_cap = cap;
  TVR_TRY(Response resp, perform(*state_, req));
  if (resp.status == 404) return std::optional<FileBytes>();
  if (!is_2xx(resp.status)) return status_fail(req, resp.status);
  if (resp.over_cap) return fail(Error::too_large(resp.over_size, cap));
  return std::optional<FileBytes>(std::move(resp.body));
}

Result<std::optional<backend::TaggedFile>> WebDav::read_root_file_tagged(std::string_view rel_path,
                                                                         std::uint64_t cap) const {
  // The tag is asked for before the body: should the file change in between, the tag is the
  // older one, and a write with it is refused rather than taken for a write over what was read.
  Request about;
  about.method = "PROPFIND";
  about.url = state_->base_url + "/" + std::string(rel_path);
  about.what = "PROPFIND " + std::string(rel_path);
  about.headers = {"Depth: 0"};
  about.body_cap = 65'536;
  TVR_TRY(Response described, perform(*state_, about));
  // A server that will not describe the file gives no tag; the write then replaces whatever is
  // there, as on a folder, and the read-back of a confirmed write remains the guard.
  std::string tag;
  if (described.status == 207 && !described.over_cap)
    tag = propfind_tag({reinterpret_cast<const char*>(described.body.data()),
                        described.body.size()});

  Request req;
  req.method = "GET";
  req.url = about.url;
  req.what = "GET " + std::string(rel_path);
  req.body_cap = cap;
  req.want_tag = true;
  TVR_TRY(Response resp, perform(*state_, req));
  if (resp.status == 404) return std::optional<backend::TaggedFile>();
  if (!is_2xx(resp.status)) return status_fail(req, resp.status);
  if (resp.over_cap) return fail(Error::too_large(resp.over_size, cap));
  // A tag sent with the body names exactly the version read.
  if (std::string sent = usable_tag(resp.tag); !sent.empty()) tag = std::move(sent);
  return std::optional<backend::TaggedFile>(backend::TaggedFile{std::move(resp.body), tag});
}

Result<void> WebDav::replace_root_file(std::string_view rel_path, const FileBytes& bytes,
                                       std::string_view tag) const {
  if (tag.empty()) return write_root_file(rel_path, bytes, backend::RootWrite::Overwrite);
  // It goes into a request header: only a tag this back end would have handed out.
  if (usable_tag(tag) != tag)
    return fail(Error::io(
        error::IoError::of(error::IoKind::InvalidInput, "webdav: not an entity tag to send")));
  Request req;
  req.method = "PUT";
  req.url = state_->base_url + "/" + std::string(rel_path);
  req.what = "PUT " + std::string(rel_path);
  req.body = &bytes;
  req.headers = {"If-Match: " + std::string(tag)};
  req.body_cap = 65'536;
  TVR_TRY(Response resp, perform(*state_, req));
  if (is_2xx(resp.status)) return {};
  if (resp.status == 412) return fail(Case::VaultWriteLost, std::string(rel_path));
  return status_fail(req, resp.status);
}

Result<void> WebDav::write_root_file(std::string_view rel_path, const FileBytes& bytes,
                                     backend::RootWrite how) const {
  const bool create_only = how == backend::RootWrite::CreateOnly;
  Request req;
  req.method = "PUT";
  req.url = state_->base_url + "/" + std::string(rel_path);
  req.what = "PUT " + std::string(rel_path);
  req.body = &bytes;
  if (create_only) req.headers = {"If-None-Match: *"};
  req.body_cap = 65'536;
  TVR_TRY(Response resp, perform(*state_, req));
  if (is_2xx(resp.status)) return {};
  if (create_only && resp.status == 412) return fail(Case::AlreadyExists, std::string(rel_path));
  return status_fail(req, resp.status);
}

}  // namespace tolvarine_core::webdav
