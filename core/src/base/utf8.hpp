// UTF-8 checks and the lossy conversion used wherever outside bytes become text (file names,
// host names, clipboard lists, log tails): each maximal ill-formed subpart becomes one U+FFFD,
// as the Unicode standard recommends. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvarine_core::base {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace tolvarine_core::base
