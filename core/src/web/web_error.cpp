/*
 * Builds the errors of web access, each pairing a kind that code can test with a finished sentence
 * for a person. Ports and names are formatted into the text, while wording handed in by the caller
 * is appended unchanged after a short prefix; already_running(8080) ends in "on port 8080".
 */
#include "web/web_error.hpp"

#include <fmt/format.h>

namespace tolvarine_core::web {

WebError WebError::no_free_port(std::uint16_t first, std::uint16_t last) {
  return {Kind::NoFreePort, fmt::format("no free port between {} and {}", first, last)};
}

WebError WebError::not_running() {
  return {Kind::NotRunning, "web access is not running"};
}

WebError WebError::already_running(std::uint16_t port) {
  return {Kind::AlreadyRunning, fmt::format("web access is already running on port {}", port)};
}

WebError WebError::bind(const std::string& system_text) {
  return {Kind::Bind, "bind failed: " + system_text};
}

WebError WebError::runtime(const std::string& text) {
  return {Kind::Runtime, "runtime: " + text};
}

WebError WebError::advertise(const std::string& text) {
  return {Kind::Advertise, "advertisement failed: " + text};
}

WebError WebError::name_taken(const std::string& name) {
  return {Kind::NameTaken, fmt::format("the name {} is already taken on this network", name)};
}

}  // namespace tolvarine_core::web
