// One end of a stream socket to another process of ours, carrying text lines, served by the UI
// thread's loop: a send never blocks (what the socket cannot take yet is queued), lines arrive
// through `on_line`, and the end of the stream (the other side went away or broke the framing)
// through `on_closed`, once. UI thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvarine_desktop::platform::gui {

class LineChannel {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  using OnClosed = std::function<void()>;

  // Takes `fd`. A line longer than `max_line` ends the channel. The callbacks may destroy the
  // channel.
  LineChannel(int fd, std::size_t max_line, OnLine on_line, OnClosed on_closed);
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // `line` must hold no newline. Dropped once the channel has closed.
  void send(std::string_view line);
  bool open() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform::gui
