// The fixed description of the application that the windows are built from: its identity, the
// origin its pages are served from, and the content security policy each page is served with.
// Built once at start-up from the pages compiled in (ui_assets.hpp) and read-only after that;
// `serve` may run on any thread.
//
// The policy: "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'", with
// the build-time hash of every inline script of the page added as a script source, and a fresh
// nonce per response written into the page's style elements and added as a style source. So a
// script runs only from our origin or when its exact text was in the page at build time, and
// nothing is loaded from another origin.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "shell/ui_assets.hpp"
#include "sync_control/status.hpp"

namespace tolvarine_desktop::shell {

using tolvarine_core::Result;

inline constexpr std::string_view kProductName = "Tolvarine";
inline constexpr std::string_view kAppVersion = sync_control::kAppVersion;
inline constexpr std::string_view kPackageName = "tolvarine-desktop";
inline constexpr std::string_view kPackageDescription =
    "Tolvarine desktop app (macOS menu bar, Windows tray)";
inline constexpr std::string_view kAppIdentifier = "app.tolvarine.desktop";

// Pages live at "tolvarine://app/<path>"; the same scheme carries deep links from the desktop
// ("tolvarine://link?..."), which never name the host "app".
inline constexpr std::string_view kPageScheme = "tolvarine";
inline constexpr std::string_view kPageOrigin = "tolvarine://app";
inline constexpr std::string_view kPagePrefix = "tolvarine://app/";
inline constexpr std::string_view kMainPage = "/index.html";
inline constexpr std::string_view kPickerPage = "/picker.html";

inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// One response of the page scheme.
struct Served {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class AppContext {
 public:
  // Fails when the main page is not among the assets or a path is there twice: a build that
  // would open an empty window.
  static Result<AppContext> build(std::span<const UiAsset> assets = ui_assets());

  // The answer to a request for `uri`: the asset under our origin ("/" is the main page), 404
  // for anything else. A failing random source fails the page (500), never serves it without
  // its nonce.
  Served serve(std::string_view uri, tolvarine_core::base::RandomSource& random) const;

  // The policy for an asset, with `nonce` as the style nonce (empty: the page has no style).
  static std::string policy_for(const UiAsset& asset, std::string_view nonce);

  // "tolvarine://app" + path.
  static std::string page_url(std::string_view path);
  // Whether `uri` is one of our pages (the only pages the bridge answers).
  static bool is_own_page(std::string_view uri);

  std::span<const UiAsset> assets() const { return assets_; }

 private:
  explicit AppContext(std::span<const UiAsset> assets) : assets_(assets) {}
  const UiAsset* find(std::string_view path) const;

  std::span<const UiAsset> assets_;
};

}  // namespace tolvarine_desktop::shell
