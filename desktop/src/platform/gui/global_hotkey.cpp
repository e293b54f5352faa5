#include "platform/gui/global_hotkey.hpp"

#include <gdk/gdk.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/accelerator.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Case;
using tolvarine_core::fail;

#ifdef GDK_WINDOWING_X11

namespace {

// What a grab's modifiers are compared on: Caps Lock and Num Lock are left out.
constexpr unsigned kCompared = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned num_lock_mask(Display* dpy) {
  const KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

struct GlobalHotkeys::Impl {
  struct Grab {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    bool held = false;  // pressed and not yet released: a repeat, not a new press
    std::function<void(KeyEdge)> handler;
  };

  GdkDisplay* display = nullptr;  // null off X11
  Display* dpy = nullptr;
  Window root = 0;
  unsigned num_lock = 0;
  std::vector<Grab> grabs;

  std::array<unsigned, 4> variants(unsigned modifiers) const {
    return {modifiers, modifiers | LockMask, modifiers | num_lock, modifiers | LockMask | num_lock};
  }

  void ungrab(const Grab& g) {
    gdk_x11_display_error_trap_push(display);
    for (const unsigned m : variants(g.modifiers)) XUngrabKey(dpy, g.keycode, m, root);
    // Sent now: a program that asks for the combination next must find it free.
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const XEvent* e = static_cast<const XEvent*>(native);
    if ((e->type != KeyPress && e->type != KeyRelease) || e->xkey.window != self->root) {
      return GDK_FILTER_CONTINUE;
    }
    const bool press = e->type == KeyPress;
    const unsigned state = e->xkey.state & kCompared;
    for (Grab& g : self->grabs) {
      if (g.keycode != e->xkey.keycode) continue;
      // The modifiers may be let go before the key, so a release counts by its key alone.
      if (press ? g.modifiers != state : !g.held) continue;
      if (press && g.held) return GDK_FILTER_REMOVE;
      g.held = press;
      // A copy: the handler may replace or remove this very grab.
      auto handler = g.handler;
      if (handler) handler(press ? KeyEdge::Press : KeyEdge::Release);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

GlobalHotkeys::GlobalHotkeys() : impl_(std::make_unique<Impl>()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  impl_->display = display;
  impl_->dpy = GDK_DISPLAY_XDISPLAY(display);
  impl_->root = DefaultRootWindow(impl_->dpy);
  impl_->num_lock = num_lock_mask(impl_->dpy);
  // Held keys then repeat as presses alone, which the filter drops, instead of release and
  // press pairs that would toggle on every repeat.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl_->dpy, True, &supported);
  gdk_window_add_filter(nullptr, &Impl::filter, impl_.get());
}

GlobalHotkeys::~GlobalHotkeys() {
  if (impl_->display == nullptr) return;
  gdk_window_remove_filter(nullptr, &Impl::filter, impl_.get());
  for (const auto& g : impl_->grabs) impl_->ungrab(g);
}

Result<void> GlobalHotkeys::add(std::string_view accelerator,
                                std::function<void(KeyEdge)> handler) {
  if (impl_->display == nullptr) {
    if (gdk_display_get_default() == nullptr) return fail(Case::Platform, "no display is open");
    return fail(Case::Platform, "global shortcuts are not available on Wayland");
  }
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  const std::string shown(accelerator);
  const KeyCode keycode = XKeysymToKeycode(impl_->dpy, parsed->keysym);
  if (keycode == 0)
    return fail(Case::Platform, "the key of '" + shown + "' is not on this keyboard");
  const unsigned modifiers = parsed->modifiers;
  for (auto& g : impl_->grabs) {
    if (g.keycode == keycode && g.modifiers == modifiers) {
      g.handler = std::move(handler);
      return {};
    }
  }

  Impl::Grab grab;
  grab.keycode = keycode;
  grab.modifiers = modifiers;
  grab.handler = std::move(handler);
  gdk_x11_display_error_trap_push(impl_->display);
  for (const unsigned m : impl_->variants(modifiers)) {
    XGrabKey(impl_->dpy, keycode, m, impl_->root, False, GrabModeAsync, GrabModeAsync);
  }
  // The pop waits for the server's answer to every grab above.
  const int error = gdk_x11_display_error_trap_pop(impl_->display);
  if (error != 0) {
    // Some variants may have been ours already; none may stay behind.
    impl_->ungrab(grab);
    if (error == BadAccess) {
      return fail(Case::Platform, "'" + shown + "' is already taken by another program");
    }
    return fail(Case::Platform,
                "could not claim '" + shown + "' (X error " + std::to_string(error) + ")");
  }
  impl_->grabs.push_back(std::move(grab));
  return {};
}

void GlobalHotkeys::remove(std::string_view accelerator) {
  if (impl_->display == nullptr) return;
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return;
  const KeyCode keycode = XKeysymToKeycode(impl_->dpy, parsed->keysym);
  auto& grabs = impl_->grabs;
  for (auto it = grabs.begin(); it != grabs.end(); ++it) {
    if (it->keycode == keycode && it->modifiers == parsed->modifiers) {
      impl_->ungrab(*it);
      grabs.erase(it);
      return;
    }
  }
}

#else  // no X11 in this GDK

struct GlobalHotkeys::Impl {};
GlobalHotkeys::GlobalHotkeys() : impl_(std::make_unique<Impl>()) {}
GlobalHotkeys::~GlobalHotkeys() = default;
Result<void> GlobalHotkeys::add(std::string_view, std::function<void(KeyEdge)>) {
  return fail(Case::Platform, "global shortcuts are not available on Wayland");
}
void GlobalHotkeys::remove(std::string_view) {}

#endif

}  // namespace tolvarine_desktop::platform::gui
