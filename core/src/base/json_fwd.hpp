// The project's JSON value type, declared only: a header that merely names `Json` in a
// signature includes this, and the sources that build or read values include
// "base/strict_json.hpp". Saves most files from parsing the whole JSON library.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tolvarine_core::base {

using Json = nlohmann::ordered_json;

}  // namespace tolvarine_core::base
