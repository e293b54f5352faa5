// The window helper: the pages' web engine and windows in a process of their own, started by
// the application for its first window and ended with its last (platform/gui/page_process.hpp).
// It serves only the pages compiled in and takes its orders from the socket it was given.
#include <cstdio>

#include "base/random.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "platform/gui/page_protocol.hpp"
#include "platform/webview/webkit_host.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"

namespace gui = tolvarine_desktop::platform::gui;
namespace webview = tolvarine_desktop::platform::webview;
namespace shell = tolvarine_desktop::shell;

int main() {
  auto context = shell::AppContext::build();
  if (!context) {
    std::fprintf(stderr, "window helper: %s\n", context.error().user_message().c_str());
    return 1;
  }
  if (auto opened = gui::init(); !opened) {
    std::fprintf(stderr, "window helper: %s\n", opened.error().user_message().c_str());
    return 1;
  }
  const shell::AppContext* ctx = &*context;
  tolvarine_core::base::RandomSource& random = tolvarine_core::base::system_random();
  auto serve = [ctx, &random](const std::string& uri) {
    shell::Served s = ctx->serve(uri, random);
    return gui::PageReply{s.status, std::move(s.content_type), std::move(s.body),
                          std::move(s.headers)};
  };
  return webview::run_page_host(gui::page_protocol::kHelperFd, serve, shell::kMaxBridgeMessage);
}
