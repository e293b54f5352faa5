/*
 * Keeps header fields as one ordered list of pairs and finds names by scanning it, so repeated
 * fields survive `add` until `set` collapses them.
 */
#include "web/http_types.hpp"

#include "base/ascii.hpp"

namespace tolvarine_core::web {

bool visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Read as unsigned, bytes from 128 up compare above 126 and are refused.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::equal_ascii_ci(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Headers::get_visible(std::string_view name) const {
  auto v = get(name);
  if (v && !visible_header_value(*v)) return std::nullopt;
  return v;
}

void Headers::set(std::string name, std::string value) {
  // Runs before the append, while `name` still holds its text.
  std::erase_if(fields_, [&](const auto& f) { return base::equal_ascii_ci(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

}  // namespace tolvarine_core::web
