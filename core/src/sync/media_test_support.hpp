// The two sync media as test parameters: a real folder in a temp dir and a real lighttpd WebDAV
// root. Typed tests run one body on both; each suite adds what only it needs by deriving.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>

#include "support/lighttpd.hpp"
#include "support/temp_dir.hpp"
#include "sync/any_backend.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"

namespace tolvarine_core::backend::testing_media {

struct FolderMediumBase {
  tolvarine_test::TempDir tmp;
  std::filesystem::path root() const { return tmp.path() / "sync"; }
  std::string why_not() const { return {}; }
  // The vault file as errors name it.
  std::string shown() const { return (root() / "vault.json").string(); }
  // Another device's handle on the same medium: nothing shared with the first.
  AnyBackend open(base::Clock& clock) const {
    return AnyBackend(*WatchedFolder::open(root()), clock);
  }
};

struct DavMediumBase {
  tolvarine_test::Lighttpd server;
  std::filesystem::path root() const { return server.doc_root() / "sync"; }
  std::string why_not() const { return server.ok() ? std::string() : server.error(); }
  std::string shown() const { return "vault.json"; }
  AnyBackend open(base::Clock& clock) const {
    auto dav = webdav::WebDav::open(server.url("/sync/"), server.user(), server.password());
    EXPECT_TRUE(dav) << dav.error();
    return AnyBackend(std::move(*dav), clock);
  }
};

// Names the typed-test instances "Folder" and "WebDav".
template <class FolderMedium>
class MediumNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, FolderMedium> ? "Folder" : "WebDav";
  }
};

}  // namespace tolvarine_core::backend::testing_media
