/*
 * Starts a private headless sway and waits until its Wayland socket shows up in a fresh runtime
 * directory. Each failure on the way returns nothing, and dropping the half-built object runs the
 * destructor, which stops the process group and then deletes the files.
 */
#include "support/sway.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "support/launcher.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace tolvarine_test {

std::unique_ptr<Sway> Sway::start() {
  if (!have_program("sway")) return nullptr;
  const bool root = geteuid() == 0;
  if (root && !have_program("setpriv")) return nullptr;
  std::unique_ptr<Sway> s(new Sway());
  // mkdtemp replaces the X's in this string with the name it made, so the string must be writable
  // and is read back afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvr-sway-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
  s->root_ = tmpl;
  s->runtime_ = s->root_ / "run";
  // The compositor user must reach its config and own its runtime dir.
  chmod(s->root_.c_str(), 0755);
  mkdir(s->runtime_.c_str(), 0700);
  const auto conf = s->root_ / "config";
  // An empty config given with `-c` keeps sway from loading the one installed on the machine.
  if (const int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd >= 0) close(fd);
  if (root) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(s->runtime_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      return nullptr;
  }

  const std::string xdg = "XDG_RUNTIME_DIR=" + s->runtime_.string();
  std::vector<std::string> argv;
  if (root)
    argv = {"setpriv",        "--reuid=nobody", "--regid=nogroup",
            "--clear-groups", "--pdeathsig",    "SIGKILL"};
  // `env -i` drops the test's own environment, so an outer desktop session cannot leak in. The WLR
  // settings ask for no display, no input devices and software rendering.
  argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", xdg, "WLR_BACKENDS=headless",
                           "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "HOME=/nonexistent",
                           "sway", "-c", conf.string()});
  s->server_ = Child::start({.argv = argv});
  if (!s->server_) return nullptr;
  const bool up = wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(s->runtime_, ec)) {
          const std::string name = e.path().filename().string();
          // Takes "wayland-1" but not the "wayland-1.lock" file beside it; the socket check also
          // rules out a plain file.
          if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
              e.is_socket()) {
            s->socket_ = e.path().string();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10));
  if (!up) return nullptr;  // the destructor stops whatever started
  return s;
}

Sway::~Sway() {
  // The whole group: sway may start helpers of its own (bar, background).
  server_.stop(Child::Reach::Group);
  // Removal errors are swallowed, since a destructor must not throw; the empty check covers a
  // start that never got its directory.
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

}  // namespace tolvarine_test
