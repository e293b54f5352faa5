// The event stream: the greeting, the bus's events in order, a keep-alive every 20 s, one
// "resync" for a reader that fell behind, and a good-bye with its reason.
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "web/body_channel.hpp"
#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web::internal {

namespace {

constexpr std::size_t kQueueChunks = 16;
constexpr std::chrono::seconds kKeepAlive{20};

std::string bye_frame(std::string reason) {
  return SseEvent(SseEvent::Bye{std::move(reason)}).frame();
}

// Writes one browser's stream as a loop without its own thread: step() picks the next chunk,
// queue() pushes it, and the push callback calls step() again, so at most one push is in flight.
// Pending callbacks hold the shared pointers that keep the writer alive, and while it idles that
// is the timer's.
class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  StreamWriter(Ex ex, std::string session_id, SseHandle handle, Broadcast<SseEvent>::Receiver rx,
               ChannelWriter out)
      : ex_(std::move(ex)),
        session_id_(std::move(session_id)),
        handle_(std::move(handle)),
        rx_(std::move(rx)),
        out_(std::move(out)),
        ticker_(ex_->server->io()) {}

  void start() {
    WebState& state = *ex_->state;
    nlohmann::ordered_json hello;
    hello["permission"] = permission_text(state.permission());
    hello["device"] = state.device_name;
    hello["version"] = state.version;
    // Sent as it stands if the greeting cannot be written, so the stream still opens with a hello.
    std::string data = "{}";
    try {
      data = hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
    }
    arm_ticker();
    queue("event: hello\ndata: " + data + "\n\n", [self = shared_from_this()] { self->step(); });
  }

 private:
  void arm_ticker() {
    ticker_.expires_after(kKeepAlive);
    ticker_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled wait arrives with an error and must not re-arm, or the timer would keep an
      // ended writer alive.
      if (ec || self->ended_) return;
      self->tick_due_ = true;
      self->arm_ticker();
      self->step();
    });
  }

  void step() {
    // A call during a push can return at once: the push callback steps again and finds whatever
    // arrived meanwhile.
    if (ended_ || busy_) return;
    // A close request is looked at before waiting events, so a backlog cannot delay the good-bye.
    if (handle_.closer.has_changed() || handle_.closer.sender_gone()) {
      say_bye(handle_.closer.take().value_or(""));
      return;
    }
    auto polled = rx_.try_recv();
    switch (polled.status()) {
      case PollStatus::kValue: {
        if (const auto* bye = std::get_if<SseEvent::Bye>(&polled->kind)) {
          say_bye(bye->reason);
          return;
        }
        std::string frame;
        try {
          frame = polled->frame();
        } catch (const std::exception&) {
          step();  // an event that cannot be written is skipped
          return;
        }
        queue(std::move(frame), [self = shared_from_this()] { self->step(); });
        return;
      }
      // One resync stands for the whole gap; the following step goes on with the events still
      // held.
      case PollStatus::kLagged:
        queue(SseEvent(SseEvent::Resync{}).frame(), [self = shared_from_this()] { self->step(); });
        return;
      case PollStatus::kClosed:
        say_bye("web access off");
        return;
      case PollStatus::kEmpty:
      case PollStatus::kTimedOut:
        break;
    }
    // Reached only with no event waiting, so a tick that falls in a busy spell stays due until the
    // backlog is written. The session is checked at that same moment.
    if (tick_due_) {
      tick_due_ = false;
      if (!ex_->state->session_alive(session_id_)) {
        say_bye("session ended");
        return;
      }
      queue(": keepalive\n\n", [self = shared_from_this()] { self->step(); });
      return;
    }
    // Nothing to do: wake on the next event or close, from whichever thread brings it.
    auto wake = [weak = weak_from_this(), server = ex_->server] {
      // The weak pointer avoids a cycle, since the writer owns the objects this callback is
      // registered with.
      server->post([weak] {
        if (auto self = weak.lock()) self->step();
      });
    };
    // Both may fire for one idle spell; the extra step finds busy_ set, or looks again and
    // registers anew.
    rx_.on_ready(wake);
    handle_.closer.on_change(wake);
  }

  void queue(std::string text, std::function<void()> then) {
    busy_ = true;
    out_.push_async(Chunk{Chunk::Kind::kBytes, std::move(text), {}},
                    [self = shared_from_this(), then = std::move(then)](bool queued) {
                      // Cleared before then() runs, because step() returns at once while busy_ is
                      // set.
                      self->busy_ = false;
                      if (!queued) {
                        self->end();  // the browser is gone
                        return;
                      }
                      then();
                    });
  }

  void say_bye(std::string reason) {
    // end() runs from the push callback, and until then busy_ keeps other steps from queuing
    // anything behind the good-bye.
    queue(bye_frame(std::move(reason)), [self = shared_from_this()] { self->end(); });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    ticker_.cancel();
    rx_.cancel_ready();
    handle_.closer.cancel_change();
    {
      std::lock_guard lock(ex_->state->streams_mu);
      ex_->state->streams.remove(handle_.seq);
    }
    out_ = ChannelWriter();  // ends the body once what was queued has gone out
  }

  // Must stay ahead of ticker_, which is initialised from it: members are built in declaration
  // order.
  Ex ex_;
  std::string session_id_;
  SseHandle handle_;
  Broadcast<SseEvent>::Receiver rx_;
  ChannelWriter out_;
  boost::asio::steady_timer ticker_;
  bool busy_ = false;
  bool ended_ = false;
  bool tick_due_ = false;
};

}  // namespace

void route_events(const Ex& ex) {
  WebState& state = *ex->state;
  const auto session_id = ex->passed.session->id;
  std::optional<SseHandle> handle;
  {
    std::lock_guard lock(state.streams_mu);
    handle.emplace(state.streams.register_stream(session_id));
  }
  // Subscribing before the greeting reads the permission means a change published in between still
  // reaches the browser, behind the hello.
  auto rx = state.bus->subscribe();
  HttpServer* server = ex->server;
  auto [body, writer] = make_body_channel(
      kQueueChunks, [server](std::function<void()> fn) { server->post(std::move(fn)); },
      server->stopping());
  auto res = body_response(200, "text/event-stream", {});
  res.headers.add("x-accel-buffering", "no");
  res.headers.add("connection", "close");
  res.stream = std::move(body);
  // Nothing here keeps the writer; the callbacks set up in start() own it from now on.
  std::make_shared<StreamWriter>(ex, session_id, std::move(*handle), std::move(rx),
                                 std::move(writer))
      ->start();
  ex->done(std::move(res));
}

}  // namespace tolvarine_core::web::internal
