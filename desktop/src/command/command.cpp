/*
 * Turns a failed command into the page's rejection, recording it unless that was done already, and
 * words the answer for a handler whose services nobody provided.
 */
#include "command/command.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tolvarine_desktop::command {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter; if it fails, the
  // raw name is used.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

Reply failed(Call& call, const CmdError& error) {
  if (!error.recorded) {
    // Without a RecentErrors service the error is neither logged nor listed, but the page still
    // gets it.
    if (auto* recent = call.services.find<diagnostics::RecentErrors>()) record(*recent, error);
  }
  return Reply{false, error.to_json()};
}

namespace command_internal {

Reply missing_service(Call& c, std::span<const std::type_info* const> needs) {
  std::string missing;
  for (const std::type_info* t : needs) {
    if (c.services.has(*t)) continue;
    if (!missing.empty()) missing += ", ";
    missing += type_name(*t);
  }
  return failed(c, cmd_typed(c.name, ErrorKind::Internal,
                             "this build does not provide what the command needs: " + missing));
}

}  // namespace command_internal
}  // namespace tolvarine_desktop::command
