/*
 * Turns the map of window positions into a JSON object and back. Loading never fails for its
 * caller: an unreadable file gives an empty map and a log line, and a bad entry is left out while
 * the others are kept. Saving writes the whole map, so a label missing from it is gone from the
 * file afterwards.
 */
#include "shell/window_state.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace base = tolvarine_core::base;
constexpr std::size_t kMaxStateBytes = 64 * 1024;

tolvarine_core::Result<SavedWindow> read_one(const base::ObjectReader& r) {
  SavedWindow w;
  auto x = r.i64("x");
  auto y = r.i64("y");
  auto width = r.u32("width");
  auto height = r.u32("height");
  auto maximized = r.boolean("maximized");
  if (!x) return tolvarine_core::fail(x.error());
  if (!y) return tolvarine_core::fail(y.error());
  if (!width) return tolvarine_core::fail(width.error());
  if (!height) return tolvarine_core::fail(height.error());
  if (!maximized) return tolvarine_core::fail(maximized.error());
  if (*x < INT32_MIN || *x > INT32_MAX || *y < INT32_MIN || *y > INT32_MAX) {
    return tolvarine_core::fail(r.field_error("x", "out of range"));
  }
  // The check above makes these casts exact: an `x` of 3000000000 fits the 64-bit read but not the
  // field, and has been refused by now.
  w.x = static_cast<std::int32_t>(*x);
  w.y = static_cast<std::int32_t>(*y);
  w.width = *width;
  w.height = *height;
  w.maximized = *maximized;
  return w;
}

}  // namespace

WindowStates load_window_states(const std::filesystem::path& path) {
  WindowStates out;
  std::error_code ec;
  // A first start has no file, so this is not logged. An error while looking also counts as no
  // file, since `ec` takes it instead of an exception.
  if (!std::filesystem::exists(path, ec)) return out;
  auto text = base::read_file_bounded(path, kMaxStateBytes);
  if (!text) {
    base::log::log("warn: window state not read: " + text.error().user_message());
    return out;
  }
  auto json = base::parse_strict(*text);
  if (!json || !json->is_object()) {
    base::log::log("warn: window state not read: " +
                   (json ? std::string("not an object") : json.error().user_message()));
    return out;
  }
  for (const auto& [label, value] : json->items()) {
    auto reader = base::ObjectReader::of(value, base::json_path_key("$", label));
    // An entry that is no object, or has a missing or mistyped field, is skipped without a log
    // line; that window opens at its defaults.
    if (!reader) continue;
    if (auto one = read_one(*reader); one) out.emplace(label, *one);
  }
  return out;
}

tolvarine_core::Result<void> save_window_states(const std::filesystem::path& path,
                                                const WindowStates& states) {
  base::Json json = base::Json::object();
  for (const auto& [label, w] : states) {
    json[label] = {{"x", w.x},
                   {"y", w.y},
                   {"width", w.width},
                   {"height", w.height},
                   {"maximized", w.maximized}};
  }
  auto text = base::dump_json(json, 2);
  if (!text) return tolvarine_core::fail(text.error());
  return base::write_file_atomic(path, *text + "\n");
}

}  // namespace tolvarine_desktop::shell
