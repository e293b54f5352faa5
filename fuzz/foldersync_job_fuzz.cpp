// Folder sync jobs are read from the jobs database and from the page's arguments. Whatever the
// reader accepts must write again and read back to the same job.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foldersync/job.hpp"

namespace jobs = tolvarine_core::foldersync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = jobs::read_job_spec(text);
  if (!spec) {
    if (spec.error().code() != tolvarine_core::Case::Json) __builtin_trap();
    return 0;
  }
  auto written = jobs::write_job_spec(*spec);
  if (!written) return 0;  // a path that is not UTF-8 cannot be written as JSON
  auto again = jobs::read_job_spec(*written);
  if (!again || !(*again == *spec)) __builtin_trap();
  return 0;
}
