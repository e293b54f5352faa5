// The window helper's side of gui/page_process.hpp: the web engine and its windows, driven over the
// socket `fd` until the application closes it. `serve` answers our scheme's requests; a page's
// bridge message longer than `max_message` is dropped here (the application would refuse it
// unread). After gui::init, on the UI thread; returns the helper's exit code.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/webview/webkit_window.hpp"

namespace tolvarine_desktop::platform::webview {

int run_page_host(int fd, std::function<PageReply(const std::string& uri)> serve,
                  std::size_t max_message);

}  // namespace tolvarine_desktop::platform::webview
