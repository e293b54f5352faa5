// What the browser access server reads and adds clips through. Every operation blocks (the
// server calls them on its worker threads, never on its event loop) and may be called from
// several threads at once; every failure is a text for the log, never shown to a browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "web/api_helpers.hpp"
#include "web/clip_meta.hpp"
#include "web/id_map.hpp"

namespace tolvarine_core::web::source {

template <class T>
using SourceResult = base::Expected<T, std::string>;

// The readers clips are served through, and a list position (a time and a clip name).
using ByteReader = api::BlockingReader;
using Position = api::Position;

// A reader over bytes it owns, or shares with whoever holds them.
std::unique_ptr<ByteReader> memory_reader(std::string bytes);
std::unique_ptr<ByteReader> memory_reader(std::shared_ptr<const std::string> bytes);

struct Page {
  std::vector<ClipMeta> items;   // newest first; ids hold clip names
  std::optional<Position> next;  // exactly when the page is full
};

struct ClipContent {
  std::string mime;
  std::optional<std::string> filename;
  std::unique_ptr<ByteReader> reader;
  std::uint64_t size = 0;  // exactly what the reader yields
};

struct CreateOutcome {
  std::string name;
  bool duplicate = false;
  ClipKind kind = ClipKind::kText;
};

class WebClipSource {
 public:
  virtual ~WebClipSource() = default;
  virtual std::string device_name() const = 0;
  virtual SourceResult<Page> list(const std::optional<Position>& cursor, std::size_t limit) = 0;
  virtual SourceResult<std::vector<ClipMeta>> search(std::string_view query, std::size_t limit) = 0;
  virtual SourceResult<std::optional<ClipMeta>> get(std::string_view name) = 0;
  virtual SourceResult<std::optional<ClipContent>> open(std::string_view name) = 0;
  virtual SourceResult<std::optional<ClipContent>> open_file(std::string_view name,
                                                             std::size_t index) = 0;
  // PNG bytes, longer side at most 256 pixels.
  virtual SourceResult<std::optional<std::string>> thumbnail(std::string_view name) = 0;
  virtual SourceResult<CreateOutcome> create_text(std::string text) = 0;
  virtual SourceResult<CreateOutcome> create_file(std::string filename, std::string mime,
                                                  std::string bytes) = 0;
};

}  // namespace tolvarine_core::web::source
