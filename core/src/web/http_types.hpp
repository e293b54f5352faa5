// The server's own view of one HTTP exchange, free of the HTTP library: a request as the router
// sees it and the response it hands back, whole or as a body that arrives in pieces. Plain
// values; a `BodySource` is read on the server thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarine_core::web {

// Header names as they arrived; lookups ignore ASCII case and answer the first.
class Headers {
 public:
  void add(std::string name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  // The value when it holds only tabs and bytes 32 to 126; anything else counts as absent.
  std::optional<std::string_view> get_visible(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every earlier value
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool visible_header_value(std::string_view value);

struct Request {
  std::string method;
  std::string path;                  // as it arrived, not decoded; "/" when empty
  std::optional<std::string> query;  // the text after "?"
  Headers headers;
  std::optional<std::uint64_t> declared_length;
  bool has_body = false;  // a length above 0 or a chunked body
  // Read only where the route asked for it, through its limit.
  std::optional<std::string> body;
  bool body_over_limit = false;
};

// One piece of a body that comes in parts: bytes, the end, or a failure that must cut the
// answer short on the wire.
struct Chunk {
  enum class Kind { kBytes, kEnd, kFailed };
  Kind kind = Kind::kEnd;
  std::string bytes;
  // Instead of `bytes` when those are empty: bytes the source keeps alive until its next `next`
  // or its end, written without a copy.
  std::string_view borrowed;
};

// A body the connection pulls piece by piece. `next` is called again only after its callback
// ran; the callback runs on the server thread. Destroying the source tells its producer the
// browser is gone.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual void next(std::function<void(Chunk)> on_chunk) = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here instead: `length` bytes exactly, or, without a length,
  // until the source ends, after which the connection closes.
  std::shared_ptr<BodySource> stream;
  std::optional<std::uint64_t> length;
};

}  // namespace tolvarine_core::web
