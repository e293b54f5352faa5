/*
 * Works out where a window restored off every screen should go, and turns drag events into the
 * name and JSON payload a page receives. The list from monitor_list is meant for
 * offscreen_correction, where its front entry decides the outcome, being the one a lost window is
 * centred on. Nothing is kept between calls.
 */
#include "shell/main_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::base::Json;

// JSON has no NaN or infinity, so such a value is sent as null.
Json coordinate(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// Edges in 64 bits, so a rectangle near the end of the 32-bit range cannot wrap.
bool overlaps(const Rect& a, const Rect& b) {
  const std::int64_t ax = a.x, ay = a.y, bx = b.x, by = b.y;
  return ax < bx + b.width && bx < ax + a.width && ay < by + b.height && by < ay + a.height;
}

}  // namespace

std::vector<Rect> monitor_list(const std::optional<Rect>& primary, const std::vector<Rect>& all) {
  std::vector<Rect> out;
  if (primary) out.push_back(*primary);
  for (const Rect& r : all) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::optional<Rect> offscreen_correction(const Rect& window, const std::vector<Rect>& monitors) {
  if (monitors.empty()) return std::nullopt;
  // A window without area can be seen nowhere, so it goes straight to the centring below.
  if (window.width != 0 && window.height != 0) {
    for (const Rect& m : monitors) {
      if (m.width != 0 && m.height != 0 && overlaps(window, m)) return std::nullopt;
    }
  }
  const Rect& m = monitors.front();
  Rect fixed;
  fixed.width = std::min(window.width, m.width);
  fixed.height = std::min(window.height, m.height);
  // The size was capped above, so the difference is never negative: a 460 wide window on a 1920
  // wide monitor at 0 lands at 1460 / 2 = 730.
  fixed.x = static_cast<std::int32_t>(m.x + static_cast<std::int64_t>(m.width - fixed.width) / 2);
  fixed.y = static_cast<std::int32_t>(m.y + static_cast<std::int64_t>(m.height - fixed.height) / 2);
  // Holds, for example, for a window of no size already at the centre, which needs no move.
  if (fixed == window) return std::nullopt;
  return fixed;
}

std::string_view drag_event_name(DragEvent::Kind kind) {
  switch (kind) {
    case DragEvent::Kind::Enter:
      return "tvr://drag-enter";
    case DragEvent::Kind::Over:
      return "tvr://drag-over";
    case DragEvent::Kind::Drop:
      return "tvr://drag-drop";
    case DragEvent::Kind::Leave:
      return "tvr://drag-leave";
  }
  return "tvr://drag-leave";
}

Json drag_event_payload(const DragEvent& event) {
  if (event.kind == DragEvent::Kind::Leave) return Json(nullptr);
  Json position = Json::object();
  position["x"] = coordinate(event.x);
  position["y"] = coordinate(event.y);
  Json payload = Json::object();
  if (event.kind == DragEvent::Kind::Drop) payload["paths"] = event.paths;
  payload["position"] = std::move(position);
  return payload;
}

}  // namespace tolvarine_desktop::shell
