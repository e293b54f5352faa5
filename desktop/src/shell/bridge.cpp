/*
 * Carries commands between a page and the router. The injected script gives each invoke an id,
 * keeps its promise under that id and posts a JSON message; Bridge::handle reads it, hands command
 * and argument text to the dispatch function and delivers a PageAnswer with the same id. In the
 * page, __resolve removes the entry before settling it, so a second answer for an id finds
 * nothing. __emit walks a copy of the listener set, which lets a callback unsubscribe while it
 * runs.
 */
#include "shell/bridge.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "base/log.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Json;

// Captures the message port at document start, before any page script can replace it, and
// freezes the global so a page script cannot swap `invoke` for its own.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  if (window.__tolvarine) return;
  const port = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tolvarine;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const parse = (text) => {
    if (typeof text !== 'string' || text === '') return null;
    try { return JSON.parse(text); } catch (_) { return text; }
  };
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          const text = JSON.stringify(args === undefined ? {} : args);
          post(JSON.stringify({ id, cmd: String(cmd), args: text === undefined ? '{}' : text }));
        } catch (e) {
          pending.delete(id);
          reject(String(e && e.message ? e.message : e));
        }
      });
    },
    listen(event, cb) {
      const name = String(event);
      if (typeof cb !== 'function') return () => {};
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { cb };
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    __resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(parse(value));
    },
    __emit(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      const value = parse(payload);
      for (const entry of [...set]) {
        try { entry.cb(value); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__tolvarine', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

std::string bridge_page_script() {
  return std::string(kPageScript);
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Bridge::handle(std::string_view window, std::string_view message,
                    const Deliver& deliver) const {
  // Measured before parsing, so the id is still unknown here and nothing can be delivered.
  if (message.size() > kMaxBridgeMessage) {
    log::log("warn: bridge: a message of " + std::to_string(message.size()) +
             " bytes from window " + std::string(window) + " was dropped");
    return;
  }
  tolvarine_core::base::StrictJsonOptions options;
  options.max_bytes = kMaxBridgeMessage;
  // The page script's message is one flat object. Arguments travel as a string, so their own
  // nesting does not count towards this limit.
  options.max_depth = 4;
  const auto parsed = tolvarine_core::base::parse_strict(message, options);
  std::optional<std::uint64_t> id;
  if (parsed && parsed->is_object()) {
    if (auto reader = tolvarine_core::base::ObjectReader::of(*parsed); reader) {
      // Only an unsigned integer is taken: "5" and -1 leave id empty, and the message is dropped.
      if (auto n = reader->u64("id"); n) id = *n;
    }
  }
  if (!id) {
    log::log("warn: bridge: an unreadable message from window " + std::string(window) +
             " was dropped");
    return;
  }
  // The page gets its id back as a JavaScript number; a double holds integers up to 2^53 exactly.
  const double page_id = static_cast<double>(*id);
  auto reject = [&](const std::string& text) {
    deliver(PageAnswer{page_id, false, json_text(Json(text))});
  };

  // An id was found, so parsed holds an object and find can be called on it.
  const auto cmd = parsed->find("cmd");
  const auto args = parsed->find("args");
  if (cmd == parsed->end() || !cmd->is_string() || args == parsed->end() || !args->is_string()) {
    reject("the page sent a malformed command");
    return;
  }
  const std::string name = cmd->get<std::string>();
  // The framework's own commands are not ours to run, whatever the page asks.
  if (std::string_view(name).starts_with(kPluginPrefix)) {
    reject("Command " + name + " not found");
    return;
  }
  // The arguments go on as the page wrote them, so the router's reader judges the page's text.
  const std::string args_json = args->get<std::string>();

  // Copies deliver, where reject only refers to it, because the command may answer from another
  // thread after handle has returned.
  auto answer = [page_id, deliver](Reply reply) {
    deliver(PageAnswer{page_id, reply.ok, json_text(reply.value)});
  };
  // False means no such command. The dispatch function must then not call the answer as well, or
  // the page would be answered twice.
  if (!dispatch_(window, name, args_json, std::move(answer))) {
    reject("Command " + name + " not found");
  }
}

}  // namespace tolvarine_desktop::shell
