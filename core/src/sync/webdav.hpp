// The WebDAV back end: the sync root on a WebDAV server reached with HTTP Basic authentication
// over libcurl. Any thread (idle connections are pooled behind a mutex); each call blocks until
// its request ends or the time limit passes. Failures: `LanProtocol` "webdav: ..." for a failed
// request or an unexpected status (`http_failure()` says which: a status, the network, the time
// limit), `Io` when a response body breaks off, or a case below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "sync/backend.hpp"

namespace tolvarine_core::webdav {

using backend::FileBytes;
using backend::Watermark;

struct Options {
  // Covers connecting, sending and receiving the whole body of one request.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A PEM file of certificate authorities trusted in addition to the system store.
  std::string extra_ca_file;
};

// A listing larger than this is refused; 10^5 entries of a chatty server stay well below it.
inline constexpr std::uint64_t kListingCap = 128ull * 1024 * 1024;

class WebDav final : public backend::SyncBackend {
 public:
  // Sends nothing and cannot fail: for probing a server without changing it.
  static WebDav connect_read_only(std::string_view address, std::string_view user,
                                  std::string_view password, Options options = {});
  // connect_read_only, then MKCOL of the root, "clips" and "vv" (405, already there, is fine).
  static Result<WebDav> open(std::string_view address, std::string_view user,
                             std::string_view password, Options options = {});

  const std::string& base_url() const;
  // PROPFIND B/ (Depth: 0): whether the base folder itself is there; 404 answers false.
  Result<bool> base_exists() const;

  Result<void> put(std::string_view name, const FileBytes& bytes) override;
  Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) override;
  Result<std::vector<std::string>> list() override;
  Result<FileBytes> get(std::string_view name) override;
  Result<void> remove(std::string_view name) override;
  Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) override;
  Result<std::vector<Watermark>> list_watermarks() override;
  std::optional<std::filesystem::path> local_clips_dir() const override { return std::nullopt; }

  // GET: none on 404. PUT; create-only with "If-None-Match: *", where 412 is `AlreadyExists`.
  Result<std::optional<FileBytes>> read_root_file(std::string_view rel_path,
                                                  std::uint64_t cap) const override;
  Result<void> write_root_file(std::string_view rel_path, const FileBytes& bytes,
                               backend::RootWrite how) const override;
  // PROPFIND (Depth: 0) for the entity tag, then GET; a strong ETag sent with the body wins.
  // No tag when the server gives none (or only a weak one, which If-Match never matches).
  Result<std::optional<backend::TaggedFile>> read_root_file_tagged(
      std::string_view rel_path, std::uint64_t cap) const override;
  // PUT with "If-Match: <tag>"; 412 is `VaultWriteLost`.
  Result<void> replace_root_file(std::string_view rel_path, const FileBytes& bytes,
                                 std::string_view tag) const override;
  std::string shown_root_file(std::string_view rel_path) const override {
    return std::string(rel_path);
  }
  std::optional<std::string_view> older_vault_file() const override { return std::nullopt; }

  struct State;

 private:
  explicit WebDav(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Entry names of a PROPFIND answer: the last path segment of every href that is no collection
// (ends in no "/"), as sent: no XML parsing, no percent-decoding, any namespace prefix.
// Empty segments (what follows a closing tag) are skipped.
std::vector<std::string> hrefs_to_names(std::string_view body);
// The same names, handed out as views into `body`: nothing is copied or allocated.
void for_each_href_name(std::string_view body, const std::function<void(std::string_view)>& fn);

// Longer entity tags are not kept; real servers send a few dozen characters.
inline constexpr std::size_t kMaxTagLength = 256;
// `raw` (an ETag header value) as a tag to send back in If-Match, or empty when it is none: only
// a strong, quoted tag of visible ASCII up to kMaxTagLength, blanks around it dropped.
std::string usable_tag(std::string_view raw);
// The tag of a Depth: 0 PROPFIND answer: the text of its first getetag element (any prefix),
// with the XML escapes a server may write for the quotes undone; empty when there is none.
std::string propfind_tag(std::string_view body);

}  // namespace tolvarine_core::webdav
