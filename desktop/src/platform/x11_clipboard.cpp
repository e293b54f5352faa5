// Selection traffic (ICCCM):
//   read:  ConvertSelection(CLIPBOARD, target, TVR_SELn, our window) -> SelectionNotify; the
//          property holds the bytes (format 8) or, for TARGETS, atoms (format 32). A property of
//          type INCR holds the total size; the owner then sends chunks, each after we delete
//          the previous one, and a zero-length chunk ends the transfer.
//   own:   SetSelectionOwner with a server timestamp taken from a zero-length property append;
//          each SelectionRequest gets its property set on the requestor (or refused with None)
//          and a SelectionNotify; bytes above the request limit go out through INCR.
#include "platform/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/owner_mailbox.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using Clock = std::chrono::steady_clock;
namespace error = tolvarine_core::error;

namespace {

// Measured from the last chunk rather than from the start of the transfer, so a slow requestor
// that keeps reading may take far longer than this in total.
constexpr auto kIncrStall = std::chrono::seconds(10);  // a requestor that stops reading
// Longer than the one second server_time() may spend waiting, so an unanswered timestamp can still
// come back from take_ownership() as its own error.
constexpr auto kOwnWait = std::chrono::seconds(2);
// TVR_SEL0 to TVR_SEL3 are used in turn, so a property comes back only on the fourth read after
// the one that used it.
constexpr int kReadProps = 4;

Error timed_out(std::string text) {
  return Error::io(error::IoError::of(error::IoKind::TimedOut, std::move(text)));
}

// Nothing offered: no owner, or an owner that refused the target.
Result<std::optional<std::string>> nothing() {
  return std::optional<std::string>();
}

// Xlib's default handler ends the process; a requestor window that vanished mid-transfer is
// an everyday event, not a reason to exit.
int ignore_x_error(Display*, XErrorEvent*) {
  // With errors swallowed here, a failed request leaves no trace. Code that needs to know the
  // outcome has to ask the server, as take_ownership() does with XGetSelectionOwner.
  return 0;
}

// Must run before any other Xlib call, because XInitThreads has to come first; open() therefore
// calls it before XOpenDisplay. The error handler is process-wide and also covers other Xlib users
// in the process, unless they install their own afterwards.
void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
  });
}

// Waits for an event that `match` accepts, dropping the others: false once the deadline passed.
Result<bool> wait_event(Display* dpy, Clock::time_point deadline, XEvent& ev,
                        const std::function<bool(const XEvent&)>& match) {
  for (;;) {
    // Xlib may already have read events off the socket, and poll() would not report those, so its
    // queue is emptied before each wait. This also means an event already here is accepted even if
    // the deadline has just passed.
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (match(ev)) return true;
    }
    // Worked out anew on each round, so dropped events and interrupted polls do not extend the
    // wait. Less than one millisecond left rounds to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      return fail(Error::io_errno(errno, "wait for the X server"));
  }
}

// A type of None means the property does not exist. Otherwise the data is in `bytes` or in
// `items`, depending on the format; 16-bit data goes into `bytes` as well.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                 // format 8
  std::vector<unsigned long> items;  // format 32 (Xlib hands these out as longs)
  std::size_t size = 0;              // bytes as the server counts them
};

// Reads a whole property; TooLarge (its size, `cap`) when it holds more than `cap` bytes.
Result<Property> get_property(Display* dpy, Window w, Atom prop, bool remove, std::size_t cap) {
  Property p;
  unsigned long nitems = 0, after = 0;
  unsigned char* data = nullptr;
  // A probe of length 0: it transfers no data but reports the type and, in `after`, the full size.
  // The size can so be held against `cap` before anything is fetched, and nothing is deleted yet.
  if (XGetWindowProperty(dpy, w, prop, 0, 0, False, AnyPropertyType, &p.type, &p.format, &nitems,
                         &after, &data) != Success)
    return fail(Case::Platform, "the X server did not hand over the selection");
  if (data) XFree(data);
  if (p.type == None) return p;
  if (after > cap) {
    // The value is deleted even when it is refused, so that it does not linger on the window under
    // a name a later read will use again.
    if (remove) XDeleteProperty(dpy, w, prop);
    return fail(Error::too_large(after, cap));
  }
  // Lengths are requested in 4-byte units, rounded up: 10 bytes give (10 + 3) / 4 = 3 units, room
  // for 12. Asking for everything matters for `remove` too, since the server deletes a property
  // only when a read leaves nothing behind.
  const long units = static_cast<long>((after + 3) / 4);
  data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, units, remove ? True : False, AnyPropertyType, &p.type,
                         &p.format, &nitems, &after, &data) != Success)
    return fail(Case::Platform, "the X server did not hand over the selection");
  if (data != nullptr) {
    if (p.format == 8) {
      p.bytes.assign(reinterpret_cast<const char*>(data), nitems);
      p.size = nitems;
    } else if (p.format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      p.items.assign(longs, longs + nitems);
      // Counted as 4 bytes per item whatever the size of a long: three atoms are 12 bytes here,
      // though Xlib holds them in 24 where a long has 8.
      p.size = nitems * 4;
    } else if (p.format == 16) {
      p.bytes.assign(reinterpret_cast<const char*>(data), nitems * 2);
      p.size = nitems * 2;
    }
    XFree(data);
  }
  return p;
}

// One offered target with its data. The bytes are shared with any INCR transfer under way, so
// clearing `served` does not pull them away from a requestor that is still reading.
struct Served {
  Atom target;
  std::shared_ptr<const std::string> bytes;
};

// One chunked transfer to another client, identified by requestor and property together, since one
// window may have several running at once. `offset` counts the bytes already written and `last` is
// the time of the latest write.
struct Incr {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;
  Clock::time_point last;
};

}  // namespace

// Holds two connections so that two threads never share one. After open(), owner_dpy is used by
// run() on the mailbox thread, and reader_dpy by callers holding read_mu. This also lets the
// process read its own selection: the reader waits on one connection while run() answers on the
// other.
struct X11Clipboard::Impl {
  Display* owner_dpy = nullptr;
  Display* reader_dpy = nullptr;
  Window owner_win = 0;
  Window reader_win = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, utf8 = 0, stamp_prop = 0;
  Atom reader_clipboard = 0, reader_targets = 0, reader_incr = 0, reader_png = 0;
  std::vector<Atom> reader_text_types;
  Atom read_props[kReadProps] = {};
  int next_prop = 0;
  // The extension's event numbers start at a base the server assigns. -1 means XFixes is absent,
  // in which case handle() matches no change events and reports_changes() is false.
  int fixes_event_base = -1;
  std::size_t max_property = 0;

  OwnerMailbox mailbox;
  std::mutex read_mu;  // one read at a time on the reader connection

  // Written by the owner thread and read from others through owns() and change_count(), hence
  // atomic. The fields under "Owner-thread state" have no such protection and must not be touched
  // from elsewhere.
  std::atomic<bool> owned{false};
  std::atomic<std::uint64_t> changes{0};
  std::mutex listener_mu;
  std::function<void()> on_change;

  // Owner-thread state.
  std::vector<Served> served;
  Time own_time = CurrentTime;
  std::vector<Incr> transfers;

  // Whether an answer of type `got` is what a read of `want` asked for. Only text and images
  // are judged: an owner that hands one thing over under every name (xclip does), or a new
  // owner answering a read meant for the one before, must not turn a picture into a text.
  // With `read_mu` held: it may ask the server for a type's name.
  bool answer_fits(Atom want, Atom got) const {
    const auto known_text = [&](Atom a) {
      return std::find(reader_text_types.begin(), reader_text_types.end(), a) !=
             reader_text_types.end();
    };
    // An image has to match exactly, while a target that is neither PNG nor known text, such as
    // TARGETS, accepts any type on the next line.
    if (want == reader_png) return got == reader_png;
    if (!known_text(want)) return true;
    if (known_text(got)) return true;
    // Other spellings of plain text ("text/plain;charset=UTF-8") are still text.
    if (got == None) return false;
    char* name = XGetAtomName(reader_dpy, got);
    if (name == nullptr) return false;
    std::string lower(name);
    XFree(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // COMPOUND_TEXT, for instance, fails this test: it is text, but in an encoding the callers do
    // not expect.
    return lower.starts_with("text/plain");
  }

  ~Impl() {
    // Comes before the connections are closed, because run() uses owner_dpy until it returns and
    // releases the selection on its way out. The checks below are needed as open() can drop a
    // half-built Impl.
    mailbox.stop();
    if (owner_dpy) {
      if (owner_win) XDestroyWindow(owner_dpy, owner_win);
      XCloseDisplay(owner_dpy);
    }
    if (reader_dpy) {
      if (reader_win) XDestroyWindow(reader_dpy, reader_win);
      XCloseDisplay(reader_dpy);
    }
  }

  // Gets the current server time from the PropertyNotify that the append causes on our own window,
  // or nothing after one second. It relies on owner_win having PropertyChangeMask selected.
  std::optional<Time> server_time() {
    XChangeProperty(owner_dpy, owner_win, stamp_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(owner_dpy);
    XEvent ev;
    std::pair<Window, Atom> want{owner_win, stamp_prop};
    // Other events stay queued: XCheckIfEvent takes only the one we wait for.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      // The predicate is a plain C callback and cannot capture, so the window and atom travel
      // through `arg`. The events it passes over are handled later by run().
      if (XCheckIfEvent(
              owner_dpy, &ev,
              [](Display*, XEvent* e, XPointer arg) -> Bool {
                const auto* w = reinterpret_cast<const std::pair<Window, Atom>*>(arg);
                return e->type == PropertyNotify && e->xproperty.window == w->first &&
                       e->xproperty.atom == w->second;
              },
              reinterpret_cast<XPointer>(&want)))
        return ev.xproperty.time;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(owner_dpy), POLLIN, 0};
      // Waits in slices of at most 50 ms, so Xlib's queue is looked at again even if the socket
      // stays silent. The result can be ignored: an interrupted poll just leads to another round.
      poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
    }
  }

  // Claims the selection first and replaces the offers only once the claim is confirmed, so a
  // failed claim leaves `served` as it was. Runs on the owner thread.
  Result<void> take_ownership(std::vector<SelectionOffer>& offers) {
    const auto t = server_time();
    if (!t) return fail(timed_out("the X server did not answer"));
    XSetSelectionOwner(owner_dpy, clipboard, owner_win, *t);
    // XSetSelectionOwner reports nothing back, and the server ignores a claim older than the last
    // ownership change. Asking who owns the selection is what shows whether it took effect.
    if (XGetSelectionOwner(owner_dpy, clipboard) != owner_win)
      return fail(Case::Platform,
                  "The native clipboard is not accessible due to being held by another party.");
    served.clear();
    for (auto& o : offers)
      served.push_back({XInternAtom(owner_dpy, o.target.c_str(), False),
                        std::make_shared<const std::string>(std::move(o.bytes))});
    own_time = *t;
    owned = true;
    return {};
  }

  // Answers one request. `note.property` starts as None, which means refused, and is set only once
  // data has been written; the notification goes out on every path, because a requestor without
  // one would sit waiting.
  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent note{};
    note.type = SelectionNotify;
    note.display = req.display;
    note.requestor = req.requestor;
    note.selection = req.selection;
    note.target = req.target;
    note.time = req.time;
    note.property = None;
    // Requestors following an old convention leave the property empty; the target's own name then
    // serves as the property.
    const Atom prop = req.property == None ? req.target : req.property;
    // A request stamped before our claim was meant for the previous owner and is refused: with
    // own_time 5000, a request at 4990 gets None and one at 5000 is served. CurrentTime carries no
    // moment to compare and is let through.
    const bool current =
        owned && req.selection == clipboard && (req.time == CurrentTime || req.time >= own_time);
    if (current) {
      if (req.target == targets) {
        // Format 32 data is passed to Xlib as an array of longs, even where a long has 64 bits,
        // hence the element type.
        std::vector<long> atoms{static_cast<long>(targets), static_cast<long>(timestamp)};
        for (const auto& s : served) atoms.push_back(static_cast<long>(s.target));
        XChangeProperty(owner_dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        note.property = prop;
      } else if (req.target == timestamp) {
        const long t = static_cast<long>(own_time);
        XChangeProperty(owner_dpy, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        note.property = prop;
      } else {
        const auto it = std::find_if(served.begin(), served.end(),
                                     [&](const Served& s) { return s.target == req.target; });
        if (it != served.end()) {
          const std::string& b = *it->bytes;
          if (b.size() > max_property) {
            // Selected before the property is written: the requestor's deletion is the signal to
            // send the next chunk, and one that happened before we were listening would be lost
            // and stall the transfer.
            XSelectInput(owner_dpy, req.requestor, PropertyChangeMask);
            const long total = static_cast<long>(b.size());
            XChangeProperty(owner_dpy, req.requestor, prop, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&total), 1);
            // Only the total size has been written so far. The data follows from
            // continue_transfer(), beginning at offset 0 when the requestor deletes this property.
            transfers.push_back({req.requestor, prop, it->target, it->bytes, 0, Clock::now()});
          } else {
            XChangeProperty(owner_dpy, req.requestor, prop, it->target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(b.data()),
                            static_cast<int>(b.size()));
          }
          note.property = prop;
        }
      }
    }
    XEvent out{};
    out.xselection = note;
    XSendEvent(owner_dpy, req.requestor, False, NoEventMask, &out);
  }

  void continue_transfer(const XPropertyEvent& pe) {
    // Our own writes to the requestor's property come back as PropertyNewValue; only a deletion
    // says that the last chunk was taken.
    if (pe.state != PropertyDelete) return;
    const auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Incr& t) {
      return t.requestor == pe.window && t.property == pe.atom;
    });
    if (it == transfers.end()) return;
    const std::string& b = *it->bytes;
    // With a limit of 100, 250 bytes go out as 100, 100, 50 and then 0. The empty write is the end
    // marker the requestor waits for, so the transfer is dropped only after it has been sent.
    const std::size_t n = std::min(max_property, b.size() - it->offset);
    XChangeProperty(owner_dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(b.data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    it->last = Clock::now();
    if (n == 0) end_transfer(it);
  }

  void end_transfer(std::vector<Incr>::iterator it) {
    const Window w = it->requestor;
    transfers.erase(it);
    const bool more = std::any_of(transfers.begin(), transfers.end(),
                                  [&](const Incr& t) { return t.requestor == w; });
    // The event mask covers the whole window, not one property. Clearing it while another transfer
    // to the same window is running would hide that one's deletions.
    if (!more) XSelectInput(owner_dpy, w, NoEventMask);
  }

  void handle(XEvent& ev) {
    if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == clipboard) {
        owned = false;
        // Transfers already under way hold their own reference to the bytes and carry on after
        // ownership is lost.
        served.clear();
      }
    } else if (ev.type == PropertyNotify) {
      // Changes on our own window come from the timestamp property and have nothing to do with a
      // transfer.
      if (ev.xproperty.window != owner_win) continue_transfer(ev.xproperty);
    } else if (fixes_event_base >= 0 && ev.type == fixes_event_base + XFixesSelectionNotify) {
      ++changes;
      std::lock_guard lock(listener_mu);
      // Runs on the owner thread with listener_mu held. The listener must not call
      // set_change_listener(), which takes the same mutex, nor wait on own(), whose claim cannot
      // be carried out until the listener returns.
      if (on_change) on_change();
    }
  }

  // The owner thread's loop: carry out waiting claims, handle queued events, drop stalled
  // transfers, then sleep until the X server or the mailbox has something. It ends when the
  // mailbox says so.
  void run() {
    for (;;) {
      std::deque<std::shared_ptr<OwnRequest>> todo;
      if (!mailbox.take(todo)) break;
      for (auto& r : todo) r->done.set_value(take_ownership(r->offers));
      // Emptied completely before the poll below, which sees only the socket and not the events
      // Xlib has already read from it.
      while (XPending(owner_dpy) > 0) {
        XEvent ev;
        XNextEvent(owner_dpy, &ev);
        handle(ev);
      }
      const auto now = Clock::now();
      for (auto it = transfers.begin(); it != transfers.end();) {
        if (now - it->last > kIncrStall) {
          end_transfer(it);
          // The erase in end_transfer() invalidates the iterator, so the scan starts over. Entries
          // already looked at are merely checked again.
          it = transfers.begin();
        } else {
          ++it;
        }
      }
      // Requests sit in Xlib's buffer until flushed; without this a requestor could wait for its
      // answer through the whole poll.
      XFlush(owner_dpy);
      pollfd p[2] = {{ConnectionNumber(owner_dpy), POLLIN, 0}, {mailbox.wake_fd(), POLLIN, 0}};
      // The one-second limit is there for the stall check, which would otherwise not run while
      // both descriptors are quiet.
      if (poll(p, 2, 1000) > 0 && (p[1].revents & POLLIN)) mailbox.drain();
    }
    // Released with the time of our own claim, so that if another client has taken the selection
    // since, the server ignores this request instead of clearing the newer owner.
    if (owned) XSetSelectionOwner(owner_dpy, clipboard, None, own_time);
    XFlush(owner_dpy);
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

// Opens both connections, prepares a window and atoms on each, then starts the owner thread. An
// early return destroys the partly filled Impl, whose destructor releases what exists so far.
Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display_name) {
  init_xlib_once();
  auto impl = std::make_unique<Impl>();
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  const auto cannot_open = [&] {
    // For a null name XDisplayName gives the value of DISPLAY, so the message shows what was
    // really tried.
    const char* shown = XDisplayName(name);
    return fail(Case::Platform,
                std::string("cannot open the X display ") + (shown && *shown ? shown : "(unset)"));
  };
  impl->owner_dpy = XOpenDisplay(name);
  if (!impl->owner_dpy) return cannot_open();
  impl->reader_dpy = XOpenDisplay(name);
  if (!impl->reader_dpy) return cannot_open();
  TVR_TRY_VOID(impl->mailbox.open());

  Display* o = impl->owner_dpy;
  impl->owner_win = XCreateSimpleWindow(o, DefaultRootWindow(o), 0, 0, 1, 1, 0, 0, 0);
  // Without this mask server_time() would never see its PropertyNotify and each claim would time
  // out.
  XSelectInput(o, impl->owner_win, PropertyChangeMask);
  impl->clipboard = XInternAtom(o, "CLIPBOARD", False);
  impl->targets = XInternAtom(o, "TARGETS", False);
  impl->timestamp = XInternAtom(o, "TIMESTAMP", False);
  impl->incr = XInternAtom(o, "INCR", False);
  impl->utf8 = XInternAtom(o, "UTF8_STRING", False);
  impl->stamp_prop = XInternAtom(o, "TVR_STAMP", False);
  // Both calls count in 4-byte units, and the extended one returns 0 where big requests are
  // unsupported. A maximum of 65535 units gives 65535 * 4 - 1024 = 261116 bytes per property
  // write.
  long max_units = XExtendedMaxRequestSize(o);
  if (max_units == 0) max_units = XMaxRequestSize(o);
  // Room for the ChangeProperty request header.
  impl->max_property = static_cast<std::size_t>(max_units) * 4 - 1024;
  int fixes_error = 0;
  if (XFixesQueryExtension(o, &impl->fixes_event_base, &fixes_error)) {
    XFixesSelectSelectionInput(o, impl->owner_win, impl->clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    impl->fixes_event_base = -1;
  }
  XFlush(o);

  Display* r = impl->reader_dpy;
  impl->reader_win = XCreateSimpleWindow(r, DefaultRootWindow(r), 0, 0, 1, 1, 0, 0, 0);
  // The chunks of an INCR transfer are announced only by PropertyNotify on this window, so read()
  // depends on this mask.
  XSelectInput(r, impl->reader_win, PropertyChangeMask);
  impl->reader_clipboard = XInternAtom(r, "CLIPBOARD", False);
  impl->reader_targets = XInternAtom(r, "TARGETS", False);
  impl->reader_incr = XInternAtom(r, "INCR", False);
  impl->reader_png = XInternAtom(r, "image/png", False);
  impl->reader_text_types = {XA_STRING};
  for (const char* t : {"UTF8_STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"})
    impl->reader_text_types.push_back(XInternAtom(r, t, False));
  for (int i = 0; i < kReadProps; ++i)
    impl->read_props[i] = XInternAtom(r, ("TVR_SEL" + std::to_string(i)).c_str(), False);
  XFlush(r);

  // The thread starts last, since run() uses the fields set above without a lock. The raw pointer
  // stays valid because moving the unique_ptr does not move the Impl.
  Impl* raw = impl.get();
  TVR_TRY_VOID(impl->mailbox.start("x11-clipboard-owner", [raw] { raw->run(); }));
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

// Hands the offers to the owner thread, which claims the selection in take_ownership(); the
// calling thread never touches owner_dpy.
Result<void> X11Clipboard::own(std::vector<SelectionOffer> offers) {
  return impl_->mailbox.submit(std::move(offers), kOwnWait, "the clipboard owner did not respond");
}

Result<void> X11Clipboard::write_text(std::string utf8) {
  std::vector<SelectionOffer> offers;
  const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  offers.push_back({"UTF8_STRING", utf8});
  offers.push_back({"text/plain;charset=utf-8", utf8});
  offers.push_back({"text/plain", utf8});
  // STRING is Latin-1 by definition; only pure ASCII is the same bytes in both.
  if (ascii) offers.push_back({"STRING", utf8});
  return own(std::move(offers));
}

Result<void> X11Clipboard::write_png(std::string png) {
  std::vector<SelectionOffer> offers;
  offers.push_back({"image/png", std::move(png)});
  return own(std::move(offers));
}

std::vector<SelectionOffer> uri_list_offers(std::string uri_list, std::optional<std::string> png) {
  std::string gnome = "copy";
  std::size_t start = 0;
  while (start < uri_list.size()) {
    std::size_t end = uri_list.find('\n', start);
    if (end == std::string::npos) end = uri_list.size();
    std::string line = uri_list.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) gnome += "\n" + line;
    start = end + 1;
  }
  std::vector<SelectionOffer> offers;
  // `uri_list` is moved away here, so the loop that reads it has to come first.
  offers.push_back({"text/uri-list", std::move(uri_list)});
  offers.push_back({"x-special/gnome-copied-files", std::move(gnome)});
  if (png) offers.push_back({"image/png", std::move(*png)});
  return offers;
}

Result<void> X11Clipboard::write_uri_list(std::string uri_list, std::optional<std::string> png) {
  return own(uri_list_offers(std::move(uri_list), std::move(png)));
}

Result<std::optional<std::string>> X11Clipboard::read(const std::string& target,
                                                      std::chrono::milliseconds deadline,
                                                      std::size_t cap) {
  // Held until the whole answer is in, INCR chunks included, because wait_event() discards events
  // that do not match and would throw away those of a parallel read. The deadline starts counting
  // only once the lock is held.
  std::lock_guard lock(impl_->read_mu);
  Impl& m = *impl_;
  Display* d = m.reader_dpy;
  const auto until = Clock::now() + deadline;
  // A new property each time, so a late answer to an abandoned read is not taken for this one.
  const Atom prop = m.read_props[m.next_prop];
  m.next_prop = (m.next_prop + 1) % kReadProps;
  const Atom want = XInternAtom(d, target.c_str(), False);
  // Clears anything an abandoned read left under this name, which could otherwise be taken for the
  // new answer.
  XDeleteProperty(d, m.reader_win, prop);
  XConvertSelection(d, m.reader_clipboard, want, prop, m.reader_win, CurrentTime);
  XFlush(d);
  XEvent ev;
  const Window win = m.reader_win;
  // Events dropped on the way include the PropertyNewValue of the answer itself, as the owner
  // writes the property before it sends the notification. The INCR loop below therefore does not
  // mistake the size marker for a first chunk.
  TVR_TRY(const bool answered, wait_event(d, until, ev, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == win &&
                   e.xselection.selection == m.reader_clipboard && e.xselection.target == want &&
                   (e.xselection.property == prop || e.xselection.property == None);
          }));
  if (!answered) return fail(timed_out("the clipboard owner did not answer in time"));
  // The X server answers None itself when nobody owns the clipboard.
  if (ev.xselection.property == None) return nothing();
  // Deleting the property on reading it also tells an INCR owner to send its first chunk.
  auto first = get_property(d, win, prop, true, cap);
  XFlush(d);
  if (!first) return fail(std::move(first).error());
  if (first->type == None) return nothing();
  if (first->type != m.reader_incr) {
    if (!m.answer_fits(want, first->type)) return nothing();
    if (first->format == 32) {
      // Only TARGETS-like answers come as 32-bit items; hand them back as raw atoms.
      std::string out;
      for (unsigned long v : first->items) {
        // Each item shrinks from a long to 4 bytes, the layout targets() takes apart again: three
        // atoms make a 12-byte string.
        const auto a = static_cast<std::uint32_t>(v);
        out.append(reinterpret_cast<const char*>(&a), 4);
      }
      return std::optional<std::string>(std::move(out));
    }
    return std::optional<std::string>(std::move(first->bytes));
  }
  // The INCR property holds a lower bound of the size: refuse before any chunk arrives.
  if (!first->items.empty() && first->items.front() > cap)
    return fail(Error::too_large(first->items.front(), cap));
  std::string out;
  // A refused transfer is still taken to its end: an owner that serves one transfer at a time
  // (xclip) would otherwise wait on it and answer nothing more.
  bool refused = false;
  for (;;) {
    // The same `until` covers the request and all chunks, so a long transfer has to finish within
    // the one deadline.
    TVR_TRY(const bool more, wait_event(d, until, ev, [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win &&
                     e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
            }));
    if (!more) return fail(timed_out("the clipboard owner did not finish in time"));
    // Each chunk may only fill what is left. With a cap of 100 and 60 bytes held, a chunk of 50
    // exceeds the remaining 40 and is reported as 110. `out` never passes `cap`, so the
    // subtraction cannot wrap.
    auto chunk = get_property(d, win, prop, true, cap - out.size());
    XFlush(d);
    if (!chunk) {
      if (chunk.error().code() == Case::TooLarge)
        return fail(Error::too_large(out.size() + chunk.error().size(), cap));
      return fail(std::move(chunk).error());
    }
    // Tests `size` and not `bytes`, which stays empty for 32-bit data; such a chunk must not pass
    // for the end marker.
    if (chunk->size == 0) {
      if (refused) return nothing();
      return std::optional<std::string>(std::move(out));
    }
    // The chunks carry the type.
    if (out.empty() && !m.answer_fits(want, chunk->type)) refused = true;
    if (!refused) out += chunk->bytes;
  }
}

Result<std::optional<std::vector<std::string>>> X11Clipboard::targets(
    std::chrono::milliseconds deadline) {
  // 1 << 16 is 65536 bytes, room for 16384 atoms. read() takes read_mu itself, so the lock below
  // must come after this call; std::mutex cannot be taken twice by one thread.
  TVR_TRY(auto raw, read("TARGETS", deadline, 1 << 16));
  if (!raw) return std::optional<std::vector<std::string>>();
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i + 4 <= raw->size(); i += 4) {
    std::uint32_t a;
    std::memcpy(&a, raw->data() + i, 4);
    // Atom 0 is None and has no name to look up.
    if (a != 0) atoms.push_back(a);
  }
  std::vector<std::string> names;
  std::lock_guard lock(impl_->read_mu);
  for (Atom a : atoms) {
    char* n = XGetAtomName(impl_->reader_dpy, a);
    if (n) {
      names.emplace_back(n);
      XFree(n);
    }
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

// Tries the targets in order of preference and moves on only when one yields nothing; an error, a
// timeout included, ends the search at once. All attempts share one deadline, each getting the
// time the earlier ones left over.
Result<std::optional<std::string>> X11Clipboard::read_text(std::chrono::milliseconds deadline,
                                                           std::size_t cap) {
  const auto until = Clock::now() + deadline;
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return fail(timed_out("the clipboard owner did not answer in time"));
    TVR_TRY(auto v, read(t, left, cap));
    // An empty string is a value too: an owner that offers empty text ends the search.
    if (v) return v;
  }
  return nothing();
}

bool X11Clipboard::owns() const {
  return impl_->owned.load();
}
std::uint64_t X11Clipboard::change_count() const {
  // Counts ownership changes reported by XFixes, our own claims included. Without the extension it
  // stays 0, so check reports_changes() before relying on it.
  return impl_->changes.load();
}
bool X11Clipboard::reports_changes() const {
  return impl_->fixes_event_base >= 0;
}
void X11Clipboard::set_change_listener(std::function<void()> listener) {
  // handle() calls the listener under this mutex, so once this returns the previous listener is no
  // longer running and what it refers to may be released.
  std::lock_guard lock(impl_->listener_mu);
  impl_->on_change = std::move(listener);
}

}  // namespace tolvarine_desktop::platform
