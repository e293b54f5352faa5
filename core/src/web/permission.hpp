// What a signed-in browser may do: view, copy and download ("read_only", the default), or also
// create text clips and upload files ("read_add"). Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tolvarine_core::web {

enum class Permission { kReadOnly, kReadAdd };

// The JSON text of the permission.
constexpr std::string_view permission_text(Permission p) {
  return p == Permission::kReadAdd ? "read_add" : "read_only";
}

// Exactly one of the two texts, else none.
constexpr std::optional<Permission> parse_permission(std::string_view text) {
  if (text == "read_only") return Permission::kReadOnly;
  if (text == "read_add") return Permission::kReadAdd;
  return std::nullopt;
}

}  // namespace tolvarine_core::web
