/*
 * Answers page requests from a fixed set of assets, after a start-up check that rejects an
 * unusable set. A request URI is reduced to a path, matched exactly against the assets, and
 * answered with the bytes; HTML also gets a nonce spliced in and a policy naming that same nonce.
 * Serving changes no member.
 */
#include "shell/app_context.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "base/base64.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::fail;

constexpr std::size_t kNonceBytes = 16;

Served plain(int status, std::string text) {
  Served s;
  s.status = status;
  s.content_type = "text/plain; charset=utf-8";
  s.body = std::move(text);
  return s;
}

// The path part of a URI under our origin: "/x" for "tolvarine://app/x?y#z"; empty when the
// URI is not ours.
std::string_view own_path(std::string_view uri) {
  // The prefix test includes the slash after the host but the cut below does not, so a result for
  // our own URI starts with "/" and is never empty.
  if (!AppContext::is_own_page(uri)) return {};
  std::string_view rest = uri.substr(kPageOrigin.size());
  const std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return rest;
}

}  // namespace

// Only the span is kept, so the assets must outlive the context.
Result<AppContext> AppContext::build(std::span<const UiAsset> assets) {
  std::set<std::string_view> seen;
  bool main_page = false;
  for (const UiAsset& a : assets) {
    if (!seen.insert(a.path).second) {
      return fail(
          tolvarine_core::Error::message("page asset listed twice: " + std::string(a.path)));
    }
    for (const std::size_t site : a.nonce_sites) {
      // A site equal to the size is valid: the nonce then goes after the last byte.
      if (site > a.bytes.size()) {
        return fail(tolvarine_core::Error::message("page asset damaged: " + std::string(a.path)));
      }
    }
    if (a.path == kMainPage) main_page = true;
  }
  if (!main_page) {
    return fail(tolvarine_core::Error::message("the main page " + std::string(kMainPage) +
                                               " is not in the build"));
  }
  return AppContext(assets);
}

const UiAsset* AppContext::find(std::string_view path) const {
  for (const UiAsset& a : assets_) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string AppContext::policy_for(const UiAsset& asset, std::string_view nonce) {
  std::string policy(kBasePolicy);
  if (!nonce.empty()) {
    // Appended without a directive name, so style-src must stay the last directive of kBasePolicy.
    policy += " 'nonce-";
    policy += nonce;
    policy += "'";
  }
  if (!asset.script_hashes.empty()) {
    // A script-src directive replaces default-src for scripts, hence 'self' is repeated before the
    // hashes.
    policy += "; script-src 'self'";
    for (const std::string_view h : asset.script_hashes) {
      policy += ' ';
      policy += h;
    }
  }
  return policy;
}

Served AppContext::serve(std::string_view uri, tolvarine_core::base::RandomSource& random) const {
  std::string_view path = own_path(uri);
  if (path.empty()) return plain(404, "not found");
  if (path == "/") path = kMainPage;
  const UiAsset* asset = find(path);
  if (asset == nullptr) return plain(404, "not found");

  Served s;
  s.content_type = std::string(asset->content_type);
  s.headers.emplace_back("X-Content-Type-Options", "nosniff");
  s.headers.emplace_back("Cache-Control", "no-store");
  if (!asset->content_type.starts_with("text/html")) {
    s.body = std::string(asset->bytes);
    return s;
  }
  std::string nonce;
  if (!asset->nonce_sites.empty()) {
    std::array<std::uint8_t, kNonceBytes> raw{};
    // Returning here keeps the zero-filled buffer from becoming a predictable nonce.
    if (auto filled = random.fill(raw); !filled) return plain(500, "page not available");
    nonce = tolvarine_core::base::base64_encode(raw);
  }
  s.body.reserve(asset->bytes.size() + asset->nonce_sites.size() * nonce.size());
  std::size_t from = 0;
  // Sites are offsets into the original bytes and must ascend, as each copy starts where the last
  // ended. With bytes "abcd", sites 1 and 3 and nonce N, the body becomes "aNbcNd".
  for (const std::size_t site : asset->nonce_sites) {
    s.body.append(asset->bytes.substr(from, site - from));
    s.body += nonce;
    from = site;
  }
  s.body.append(asset->bytes.substr(from));
  s.headers.emplace_back("Content-Security-Policy", policy_for(*asset, nonce));
  return s;
}

std::string AppContext::page_url(std::string_view path) {
  std::string url(kPageOrigin);
  url += path;
  return url;
}

bool AppContext::is_own_page(std::string_view uri) {
  return uri.starts_with(kPagePrefix);
}

}  // namespace tolvarine_desktop::shell
