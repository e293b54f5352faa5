// Another X client for the shortcut tests: it grabs key combinations on the root window of
// $DISPLAY, so a test can show what happens when a combination is held elsewhere, and whether
// one is still free. One request a line on stdin, one answer a line on stdout:
//
//   grab <modifier mask> <keysym name>    -> "held" | "taken" | "error <X error code>"
//   ungrab <modifier mask> <keysym name>  -> "released"
//
// It lets go of everything when its input closes.
#include <X11/Xlib.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int g_error = 0;

int note_error(Display*, XErrorEvent* e) {
  g_error = e->error_code;
  return 0;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::cerr << "key_holder: cannot open the display\n";
    return 2;
  }
  XSetErrorHandler(note_error);
  const Window root = DefaultRootWindow(dpy);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, key;
    unsigned mods = 0;
    in >> op >> mods >> key;
    const KeySym sym = XStringToKeysym(key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      std::cout << "error unknown key" << std::endl;
      continue;
    }
    g_error = 0;
    if (op == "grab") {
      XGrabKey(dpy, code, mods, root, False, GrabModeAsync, GrabModeAsync);
      XSync(dpy, False);
      if (g_error == 0) {
        std::cout << "held" << std::endl;
      } else if (g_error == BadAccess) {
        std::cout << "taken" << std::endl;
      } else {
        std::cout << "error " << g_error << std::endl;
      }
    } else if (op == "ungrab") {
      XUngrabKey(dpy, code, mods, root);
      XSync(dpy, False);
      std::cout << "released" << std::endl;
    } else {
      std::cout << "error unknown op" << std::endl;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
