// The release manifest an update host serves, read strictly: "version" (text), optional "notes"
// and "pub_date" (text), and "platforms", one object per platform target with the package's
// "url" and its minisign "signature" (base64 of the .minisig file). Other members are ignored,
// a key given twice is refused. Pure; any thread. Failures are internal `Update` errors.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::update {

// No manifest comes near this; a longer answer is not one.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

struct PlatformEntry {
  std::string url;
  std::string signature;
  bool operator==(const PlatformEntry&) const = default;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry> platforms;
  bool operator==(const Manifest&) const = default;
};

Result<Manifest> parse_manifest(std::string_view text);

}  // namespace tolvarine_core::update
