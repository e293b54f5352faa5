// UTF-8 checks and the lossy conversion used wherever outside bytes become text: each maximal
// ill-formed subpart becomes one U+FFFD. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvarine_desktop::platform {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

}  // namespace tolvarine_desktop::platform
