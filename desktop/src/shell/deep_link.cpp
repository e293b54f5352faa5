/*
 * Turns link text given to a second launch into a pending account code plus an event for the
 * pages. Arguments pass one by one from the launch handler to the link handler, which acts only on
 * what the parser accepts. The parser touches no shared state; the pending link lives in the shell
 * slots.
 */
#include "shell/deep_link.hpp"

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "shell/shell_commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;

constexpr std::string_view kQueryPrefixes[] = {"tolvarine://link?", "tolvarine://link/?"};

}  // namespace

// Values are taken as they stand (no percent-decoding, no "+" for a space): the form shows the
// user exactly what the link carried.
std::optional<app::DeepLinkCode> parse_link_code(std::string_view url) {
  std::optional<std::string_view> query;
  for (const std::string_view prefix : kQueryPrefixes) {
    if (url.starts_with(prefix)) query = url.substr(prefix.size());
  }
  if (!query) return std::nullopt;
  std::optional<std::string> code;
  std::optional<std::string> base;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    // Without a further "&", amp is npos and this takes the whole remainder, so the last piece is
    // read before the loop ends.
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("code=")) code = std::string(piece.substr(5));
    if (piece.starts_with("base=")) base = std::string(piece.substr(5));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Trimming is only a test: " A " is kept with its spaces, while "code=A&code=" is refused
  // because the later empty value won.
  if (!code || tolvarine_core::base::trim_white_space(*code).empty()) return std::nullopt;
  // An unsuitable base costs only itself; the code still goes through, and the event then carries
  // a null base.
  if (base && !base->starts_with("https://")) base.reset();
  return app::DeepLinkCode{std::move(*code), std::move(base)};
}

void handle_deep_link(app::ShellSlots& shell, command::AppHandle& app, std::string_view url) {
  auto link = parse_link_code(url);
  if (!link) {
    log::log("ignoring unrecognized deep link");
    return;
  }
  log::log("deep link: link-code received, prefilling Account section");
  // Filled before the link is moved into the shell below, since its strings cannot be relied on
  // afterwards.
  tolvarine_core::base::Json payload = tolvarine_core::base::Json::object();
  payload["code"] = link->code;
  payload["base"] =
      link->base ? tolvarine_core::base::Json(*link->base) : tolvarine_core::base::Json(nullptr);
  // Kept until a page takes it; the page fills the form and waits for the user's own click.
  shell.set_pending_deep_link(std::move(*link));
  // Sent after the link is stored, so a page reacting to the event can already find it pending.
  app.emit(kDeepLinkEvent, payload);
  show_main_window_tab(shell, app, "settings");
}

void handle_second_launch(app::ShellSlots& shell, command::AppHandle& app,
                          const SecondLaunch& launch) {
  for (const auto& arg : launch.args) {
    if (arg.size() >= kDeepLinkPrefix.size() && arg.starts_with(kDeepLinkPrefix)) {
      handle_deep_link(shell, app, arg);
    }
  }
  log::log("second launch attempt; focusing existing window");
  app.show_window(command::kMainWindow);
}

}  // namespace tolvarine_desktop::shell
