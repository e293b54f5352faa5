// The error of every operation of the browser access manager and its advertiser. The text is
// what the owner reads (the status's last error, a command's message).
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.hpp"

namespace tolvarine_core::web {

struct WebError {
  enum class Kind { NoFreePort, NotRunning, AlreadyRunning, Bind, Runtime, Advertise, NameTaken };

  static WebError no_free_port(std::uint16_t first, std::uint16_t last);
  static WebError not_running();
  static WebError already_running(std::uint16_t port);
  static WebError bind(const std::string& system_text);
  static WebError runtime(const std::string& text);
  static WebError advertise(const std::string& text);
  static WebError name_taken(const std::string& name);

  Kind kind = Kind::Runtime;
  std::string text;  // "no free port between 7777 and 7877", "bind failed: ...", ...

  bool operator==(const WebError&) const = default;
};

template <class T>
using WebResult = base::Expected<T, WebError>;

}  // namespace tolvarine_core::web
