#include "platform/gui/gtk_channel.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace tolvarine_desktop::platform::gui {

// The sending side, shared by the channel and its senders: what one thread writes to the socket
// goes out whole before another's, whichever thread it came from.
struct LineChannel::Sender::Out {
  std::mutex lock;
  int fd = -1;         // -1 once the channel has closed
  std::string queued;  // bytes not yet taken by the socket, from `sent` on
  std::size_t sent = 0;
  bool flush_asked = false;  // a turn of the loop is on its way to send the rest
  std::weak_ptr<LineChannel::Impl> owner;

  enum class Wrote { All, Some, Broken };

  Wrote write_locked() {
    while (sent < queued.size()) {
      // Never SIGPIPE: a peer that went away is an end like any other.
      const ssize_t n =
          ::send(fd, queued.data() + sent, queued.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Dropping what went out keeps a long queue from being copied for every piece.
        if (sent > queued.size() / 2) {
          queued.erase(0, sent);
          sent = 0;
        }
        return Wrote::Some;
      } else {
        return Wrote::Broken;
      }
    }
    queued.clear();
    sent = 0;
    return Wrote::All;
  }

  void append_locked(std::string_view line) {
    queued.append(line);
    queued.push_back('\n');
  }
};

struct LineChannel::Impl : std::enable_shared_from_this<Impl> {
  int fd = -1;  // the reading side's copy; `out` owns the socket
  std::size_t max_line = 0;
  OnLine on_line;
  OnClosed on_closed;
  guint in_watch = 0;
  guint out_watch = 0;
  std::string in;
  std::shared_ptr<Sender::Out> out = std::make_shared<Sender::Out>();
  bool closed = false;

  ~Impl() { shut(); }

  void shut() {
    if (in_watch != 0) g_source_remove(in_watch);
    if (out_watch != 0) g_source_remove(out_watch);
    in_watch = out_watch = 0;
    {
      std::lock_guard lock(out->lock);
      if (out->fd >= 0) ::close(out->fd);
      out->fd = -1;
      out->queued.clear();
      out->sent = 0;
    }
    fd = -1;
    closed = true;
  }

  // Ends the channel and tells the owner, who may destroy it from there.
  void end() {
    if (closed) return;
    auto keep = shared_from_this();  // the owner may drop the channel from on_closed
    shut();
    if (auto cb = std::move(on_closed)) cb();
  }

  void flush() {
    Sender::Out::Wrote wrote;
    {
      std::lock_guard lock(out->lock);
      if (out->fd < 0) return;
      out->flush_asked = false;
      wrote = out->write_locked();
    }
    if (wrote == Sender::Out::Wrote::Broken) {
      end();
      return;
    }
    if (wrote == Sender::Out::Wrote::All && out_watch != 0) {
      g_source_remove(out_watch);
      out_watch = 0;
    } else if (wrote == Sender::Out::Wrote::Some && out_watch == 0) {
      out_watch = g_unix_fd_add(fd, G_IO_OUT, &Impl::on_writable, this);
    }
  }

  static gboolean on_writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->out_watch = 0;  // flush adds it again when the socket is still full
    auto keep = self->shared_from_this();
    self->flush();
    return G_SOURCE_REMOVE;
  }

  // From a sender on another thread: the loop sends what the socket did not take.
  static void ask_flush(std::weak_ptr<Impl> owner) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->flush();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Impl>(std::move(owner)),
        [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto keep = self->shared_from_this();  // the owner may drop the channel from a callback
    char chunk[65536];
    const ssize_t n = ::read(self->fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      return G_SOURCE_CONTINUE;
    }
    if (n <= 0) {
      self->in_watch = 0;
      self->end();
      return G_SOURCE_REMOVE;
    }
    self->in.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = self->in.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string line = self->in.substr(from, nl - from);
      // A copy: the owner may drop the channel, and the callback with it, while it runs.
      if (auto cb = self->on_line) cb(line);
      // The owner may have closed or dropped the channel from inside its callback.
      if (self->closed) return G_SOURCE_REMOVE;
    }
    self->in.erase(0, from);
    if (self->in.size() > self->max_line) {
      self->in_watch = 0;
      self->end();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

LineChannel::LineChannel(int fd, std::size_t max_line, OnLine on_line, OnClosed on_closed)
    : impl_(std::make_shared<Impl>()) {
  impl_->fd = fd;
  impl_->out->fd = fd;
  impl_->out->owner = impl_;
  impl_->max_line = max_line;
  impl_->on_line = std::move(on_line);
  impl_->on_closed = std::move(on_closed);
  if (fd < 0) {
    impl_->closed = true;
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  impl_->in_watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  &Impl::on_readable, impl_.get());
}

LineChannel::~LineChannel() {
  impl_->on_line = nullptr;
  impl_->on_closed = nullptr;
  impl_->shut();
}

void LineChannel::send(std::string_view line) {
  if (impl_->closed) return;
  {
    std::lock_guard lock(impl_->out->lock);
    impl_->out->append_locked(line);
  }
  impl_->flush();
}

bool LineChannel::open() const {
  return !impl_->closed;
}

LineChannel::Sender LineChannel::sender() const {
  return Sender(impl_->out);
}

bool LineChannel::Sender::send(std::string_view line) const {
  if (!out_) return false;
  std::weak_ptr<Impl> owner;
  {
    std::lock_guard lock(out_->lock);
    if (out_->fd < 0) return false;
    // Bytes still queued mean the loop is already on its way to send them: this line waits
    // behind them.
    const bool behind = out_->sent < out_->queued.size();
    out_->append_locked(line);
    if (behind) return true;
    if (out_->write_locked() == Out::Wrote::All || out_->flush_asked) return true;
    out_->flush_asked = true;  // the rest, or a broken socket, for the loop to handle
    owner = out_->owner;
  }
  Impl::ask_flush(std::move(owner));
  return true;
}

}  // namespace tolvarine_desktop::platform::gui
