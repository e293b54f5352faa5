#include "shell/deep_link.hpp"

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "shell/shell_commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query value ("+" is a space); none for a broken escape.
std::optional<std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<app::DeepLinkCode> parse_link_code(std::string_view url) {
  if (!url.starts_with(kLinkPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kLinkPrefix.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.starts_with('?')) return std::nullopt;
  rest.remove_prefix(1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  std::optional<std::string> code;
  std::optional<std::string> base;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    auto value =
        decode_component(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (key == "code" && !code) code = std::move(*value);
    if (key == "base" && !base) base = std::move(*value);
  }
  if (!code || code->empty()) return std::nullopt;
  if (base && !base->starts_with("https://")) base.reset();
  return app::DeepLinkCode{std::move(*code), std::move(base)};
}

void handle_deep_link(app::ShellSlots& shell, command::AppHandle& app, std::string_view url) {
  auto link = parse_link_code(url);
  if (!link) {
    log::log("ignoring unrecognized deep link");
    return;
  }
  tolvarine_core::base::Json payload = tolvarine_core::base::Json::object();
  payload["code"] = link->code;
  payload["base"] =
      link->base ? tolvarine_core::base::Json(*link->base) : tolvarine_core::base::Json(nullptr);
  shell.set_pending_deep_link(std::move(*link));
  app.emit(kDeepLinkEvent, payload);
  log::log("deep link: link-code received, prefilling Account section");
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
