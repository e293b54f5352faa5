// One end of a stream socket to another process of ours, carrying text lines, served by the UI
// thread's loop: a send never blocks (what the socket cannot take yet is queued), lines arrive
// through `on_line`, and the end of the stream (the other side went away or broke the framing)
// through `on_closed`, once. UI thread only, but for `Sender`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

  // Sends from any thread, in one order with the channel's own: a line goes out whole at once
  // when the socket takes it, without waiting for the UI thread to turn (what the socket cannot
  // take yet, the loop sends on). It holds no more than the socket: once the channel has closed
  // or is gone, lines are dropped.
  class Sender {
   public:
    Sender() = default;
    // `line` must hold no newline. False when it was dropped.
    bool send(std::string_view line) const;

   private:
    friend class LineChannel;
    struct Out;
    explicit Sender(std::shared_ptr<Out> out) : out_(std::move(out)) {}
    std::shared_ptr<Out> out_;
  };
  Sender sender() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform::gui
