// The file the desktop's icon theme gives for an icon name at a size, asked of GTK itself in a
// process of its own (so it reads the XDG folders of the environment as it is now).
#pragma once

#include <string>

#include "support/run.hpp"

namespace tolvarine_desktop::shell::itest {

// The path, or "" when the theme has no such icon; "failed: ..." when GTK could not be asked.
inline std::string theme_icon_file(const std::string& name, int size) {
  const auto asked = tolvarine_test::run_program(
      {"/usr/bin/python3", "-c",
       "import sys, gi\n"
       "gi.require_version('Gtk', '3.0')\n"
       "from gi.repository import Gtk\n"
       "info = Gtk.IconTheme().lookup_icon(sys.argv[1], int(sys.argv[2]), 0)\n"
       "print(info.get_filename() if info else '', end='')\n",
       name, std::to_string(size)});
  return asked.exit_code == 0 ? asked.out : "failed: " + asked.err;
}

}  // namespace tolvarine_desktop::shell::itest
