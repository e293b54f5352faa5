#include "platform/gui/gtk_channel.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvarine_desktop::platform::gui {

struct LineChannel::Impl : std::enable_shared_from_this<Impl> {
  int fd = -1;
  std::size_t max_line = 0;
  OnLine on_line;
  OnClosed on_closed;
  guint in_watch = 0;
  guint out_watch = 0;
  std::string in;
  std::string out;  // bytes not yet taken by the socket
  bool closed = false;

  ~Impl() { shut(); }

  void shut() {
    if (in_watch != 0) g_source_remove(in_watch);
    if (out_watch != 0) g_source_remove(out_watch);
    in_watch = out_watch = 0;
    if (fd >= 0) ::close(fd);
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
    while (!out.empty() && fd >= 0) {
      // Never SIGPIPE: a peer that went away is an end like any other.
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        end();
        return;
      }
    }
    if (out.empty() && out_watch != 0) {
      g_source_remove(out_watch);
      out_watch = 0;
    } else if (!out.empty() && out_watch == 0 && fd >= 0) {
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
  impl_->out.append(line);
  impl_->out.push_back('\n');
  impl_->flush();
}

bool LineChannel::open() const {
  return !impl_->closed;
}

}  // namespace tolvarine_desktop::platform::gui
