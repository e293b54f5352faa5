// The native half of the command bridge between the pages and the router.
//
// The contract with the pages (desktop/ui):
//   window.__tolvarine.invoke(cmd, args) -> Promise
//       `args` is one object (camelCase keys); undefined means {}. The promise resolves with the
//       command's JSON result (null for none) and rejects with the CmdError object
//       {kind, message, detail, retryable, context} (the router's refusals too), or with a plain
//       text when no command was reached ("Command x not found", a malformed message).
//   window.__tolvarine.listen(event, cb) -> unlisten()
//       `cb(payload)` gets the event's payload as a value (null when it has none).
// Installed here, never by the page: a user script run at document start in our own pages only
// (it is not subject to the page's content security policy) installs the frozen global, which
// posts {"id": n, "cmd": name, "args": "<the arguments as JSON text>"} as JSON text to the script
// message handler "tolvarine", so the router reads the arguments exactly as the page wrote them.
// The native side answers with window.__tolvarine.__resolve(id, ok, valueJson), from the thread
// the command answered on, and sends events with window.__tolvarine.__emit(name, payloadJson),
// passing the values as function arguments, never spliced into script text. Messages from a page
// outside our origin are never delivered (webkit_window.hpp), and "plugin:" names are never
// routed.
//
// Any thread may call `handle`; its `deliver` is called exactly once per message that carried an
// id, from whichever thread the command answered on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.hpp"
#include "command/router.hpp"

namespace tolvarine_desktop::shell {

using command::Answer;
using command::Reply;

inline constexpr std::string_view kBridgeChannel = "tolvarine";
// Bigger messages are refused unread: no command takes more (file contents travel as paths).
inline constexpr std::size_t kMaxBridgeMessage = 16u << 20;

// The user script that installs window.__tolvarine.
std::string bridge_page_script();

// The JavaScript function bodies the UI thread runs in a page; their parameters are passed by
// name: (id, ok, value) and (name, payload). WebKit takes no booleans as arguments, so `ok`
// goes as the number 1 or 0.
inline constexpr std::string_view kResolveBody =
    "if (window.__tolvarine) window.__tolvarine.__resolve(id, ok === 1, value);";
inline constexpr std::string_view kEmitBody =
    "if (window.__tolvarine) window.__tolvarine.__emit(name, payload);";

// Turns a JSON value into text for the page; text that is not UTF-8 is replaced, never thrown.
std::string json_text(const tolvarine_core::base::Json& value);

// What a command's answer becomes in the page.
struct PageAnswer {
  double id = 0;
  bool ok = false;
  std::string value_json;
};

class Bridge {
 public:
  using Dispatch = std::function<bool(std::string_view window, std::string_view command,
                                      std::string_view args_json, Answer answer)>;
  using Deliver = std::function<void(PageAnswer answer)>;

  explicit Bridge(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

  // One message from `window`'s page. An unreadable message, or one without a numeric id, is
  // logged and dropped: there is no promise to answer.
  void handle(std::string_view window, std::string_view message, const Deliver& deliver) const;

 private:
  Dispatch dispatch_;
};

}  // namespace tolvarine_desktop::shell
