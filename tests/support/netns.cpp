/*
 * Builds a LAN out of network namespaces, a hub holding a bridge and one namespace per node wired
 * to it, and runs a D-Bus daemon and an Avahi daemon of its own for each node on demand. The
 * constructor makes the network and a temporary directory for configs, logs and sockets; starting
 * Avahi starts the node's bus first and returns once the daemon reports that it is running.
 * Teardown goes the other way: daemons, namespaces, directory. Failures are kept as text in the
 * lab's or node's `error_`, with the end of the daemon's log where there is one.
 */
#include "support/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tolvarine_test {
namespace {

namespace fs = std::filesystem;

// Every namespace a lab makes is named "<kPrefix><pid>-<lab>-<part>".
constexpr const char* kPrefix = "tvrlab-";
// Counted separately for the bus and for Avahi, so a `start_avahi` that also has to start the bus
// can take about twice this.
constexpr auto kStartTimeout = std::chrono::seconds(20);
// The pause between two questions to Avahi about its state.
constexpr auto kStep = std::chrono::milliseconds(20);

// Keeps the names and subnets of several labs in one process apart.
std::atomic<unsigned> g_labs{0};

// A system bus of the node's own that lets every local client own and call anything.
constexpr const char* kBusConf =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// One interface, IPv4 transport, nothing published but what the tests publish.
constexpr const char* kAvahiConf = R"([server]
host-name=@HOST@
use-ipv6=no
allow-interfaces=@IF@
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
)";

// Replaces every occurrence of each key. The search resumes behind the inserted value, so a value
// that contains its own key cannot loop forever. Keys are handled in the order given, so a later
// key is also replaced inside an earlier value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Runs `ip` with `args`; empty when it succeeded, else what it said.
std::string ip_cmd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run_program(argv, {}, std::chrono::seconds(10));
  if (r.exit_code == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return cmd + ": " + first_line(r.err);
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// At most the last 1500 bytes, where a daemon's final complaint stands; a log that cannot be
// opened gives an empty string.
std::string tail_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

}  // namespace

// Deletes the namespaces with this prefix whose maker is gone. Both kinds of lab call it before
// they build, each with its own prefix, so neither touches the other's.
void sweep_stale_namespaces(const std::string& prefix) {
  DIR* d = ::opendir("/run/netns");
  // The directory is missing until a first named namespace is made, so there is nothing to sweep.
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    // `strtol` stops at the dash: "tvrlab-4321-0-hub" gives 4321, and a name without a number
    // gives 0.
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // For `kill`, zero and negative numbers mean process groups, so they must not get that far.
    // Our own pid is skipped because other labs of this process may be in use.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves it gone;
    // another error, such as EPERM, means it lives. The names are collected first and deleted
    // after the directory is closed, so it does not change while being read.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) (void)ip_cmd({"netns", "del", name});
}

// Sets `why` only when it returns false.
bool NetLab::available(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return false;
  }
  if (!have_program("ip")) {
    why = "iproute2 (ip) is not installed";
    return false;
  }
  // Being root is not enough in a restricted container, so a namespace is really made and deleted.
  // Its name has the prefix and the pid, so a probe left by a killed process is swept like any
  // lab.
  const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  if (const std::string err = ip_cmd({"netns", "add", probe}); !err.empty()) {
    why = "cannot make a network namespace: " + err;
    return false;
  }
  (void)ip_cmd({"netns", "del", probe});
  return true;
}

NetLab::NetLab(std::size_t nodes) {
  sweep_stale_namespaces(kPrefix);
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned lab = g_labs.fetch_add(1);
  // A lab's bridge is its own, so even equal subnets could not meet; distinct ones keep what a
  // failing test prints unambiguous.
  const unsigned subnet = (pid * 16 + lab) & 0xffff;
  // Pid 4321 and lab 0 give 4321 * 16 = 69136, masked to 3600, so the prefix is "10.14.16.". Each
  // pid has 16 subnets before its labs run into those of the next pid.
  prefix_ = "10." + std::to_string(subnet >> 8) + "." + std::to_string(subnet & 0xff) + ".";
  const std::string base = kPrefix + std::to_string(pid) + "-" + std::to_string(lab) + "-";
  hub_ = base + "hub";
  // Short and under /tmp: the bus sockets' paths must fit sockaddr_un.
  std::string tmpl = "/tmp/tvr-netlab-XXXXXX";
  // `mkdtemp` replaces the X's in `tmpl` itself, so afterwards the string holds the real path. On
  // failure `dir_` stays empty, which tells the destructor that there is nothing to remove.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  for (std::size_t i = 0; i < nodes; ++i) {
    const fs::path node_dir = dir_ / ("n" + std::to_string(i));
    std::error_code ec;
    fs::create_directories(node_dir / "run", ec);
    // Node i gets host number i + 1, as .0 is the network's own address: the first node of
    // 10.14.16. is 10.14.16.1.
    nodes_.push_back(
        std::unique_ptr<Node>(new Node(base + std::to_string(i), address(static_cast<int>(i) + 1),
                                       base + "n" + std::to_string(i), node_dir)));
  }
  ok_ = build(nodes);
}

bool NetLab::build(std::size_t nodes) {
  const auto step = [this](const std::vector<std::string>& args) {
    const std::string err = ip_cmd(args);
    if (!err.empty()) error_ = err;
    return err.empty();
  };
  if (!step({"netns", "add", hub_})) return false;
  namespaces_.push_back(hub_);
  // With snooping off the bridge floods multicast to all its ports, so mDNS reaches every node
  // without depending on group reports.
  if (!step({"-n", hub_, "link", "set", "lo", "up"}) ||
      !step({"-n", hub_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
      !step({"-n", hub_, "link", "set", "br0", "up"}))
    return false;
  for (std::size_t i = 0; i < nodes; ++i) {
    const Node& n = *nodes_[i];
    const std::string port = "p" + std::to_string(i);
    if (!step({"netns", "add", n.netns_})) return false;
    // Noted before the links are made, so a failure further down still gets this namespace
    // deleted.
    namespaces_.push_back(n.netns_);
    // Made from the hub, so neither end ever has a name in the root namespace.
    if (!step({"-n", n.netns_, "link", "set", "lo", "up"}) ||
        !step({"-n", hub_, "link", "add", port, "type", "veth", "peer", "name", n.ifname_, "netns",
               n.netns_}) ||
        !step({"-n", hub_, "link", "set", port, "master", "br0", "up"}) ||
        !step({"-n", n.netns_, "addr", "add", n.ip_ + "/24", "dev", n.ifname_}) ||
        !step({"-n", n.netns_, "link", "set", n.ifname_, "multicast", "on", "up"}) ||
        !step({"-n", n.netns_, "route", "add", "224.0.0.0/4", "dev", n.ifname_}))
      return false;
  }
  return true;
}

NetLab::~NetLab() {
  nodes_.clear();  // their daemons first: a namespace lives on while a process is inside
  // Newest first, so the hub goes last; deleting a namespace also destroys the veth ends inside
  // it.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    (void)ip_cmd({"netns", "del", *it});
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string NetLab::address(int host) const {
  return prefix_ + std::to_string(host);
}

// Avahi is stopped before the bus it is connected to.
NetLab::Node::~Node() {
  if (avahi_) {
    avahi_.signal(SIGCONT, Child::Reach::Child);  // a paused daemon would wait out the grace
    avahi_.stop(Child::Reach::Group);
  }
  if (bus_) bus_.stop(Child::Reach::Group);
}

std::string NetLab::Node::bus_address() const {
  return "unix:path=" + (dir_ / "bus").string();
}

// Does nothing when the bus is already held. Otherwise it returns true only after the daemon has
// printed its address, so clients can connect at once.
bool NetLab::Node::start_bus() {
  if (bus_) return true;
  const fs::path conf = dir_ / "bus.conf";
  write_text(conf, fill(kBusConf, {{"@BUS@", (dir_ / "bus").string()}}));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    error_ = "pipe2 failed";
    return false;
  }
  // The pipe's write end becomes descriptor 3, the one named in --print-address. Our own copy is
  // closed right after the start: while it stayed open, a daemon that died would give no end of
  // file and the loop below would wait out the whole timeout.
  Child bus = Child::start(
      {.argv = {"ip", "netns", "exec", netns_, "dbus-daemon", "--config-file=" + conf.string(),
                "--nofork", "--nopidfile", "--print-address=3"},
       .fds = {{2, ChildFd::file(dir_ / "bus.log")}, {3, ChildFd::of(p[1])}}});
  ::close(p[1]);
  if (!bus) {
    ::close(p[0]);
    error_ = "dbus-daemon: " + bus.error();
    return false;
  }
  // It prints its address once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Reads byte by byte up to the newline. The time left is worked out anew each round, so slow
  // output cannot stretch the limit. A timeout, an error and an end of file all leave the loop,
  // and the check for the newline below tells them from success.
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(p[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  ::close(p[0]);
  if (line.empty() || line.back() != '\n') {
    error_ = "dbus-daemon did not come up: " + tail_of(dir_ / "bus.log");
    return false;  // `bus` stops it
  }
  bus_ = std::move(bus);
  return true;
}

bool NetLab::Node::start_avahi() {
  if (avahi_) return true;
  if (!start_bus()) return false;
  // The mount point for the daemon's private state directory; bound over in its own mount
  // namespace only, so every daemon has its own pid file and socket.
  std::error_code ec;
  fs::create_directories("/run/avahi-daemon", ec);
  const fs::path conf = dir_ / "avahi.conf";
  write_text(conf, fill(kAvahiConf, {{"@HOST@", host_name_}, {"@IF@", ifname_}}));
  const fs::path log = dir_ / "avahi.log";
  // The paths reach the script as $1 and $2 (the second "sh" is $0), so they need no quoting
  // inside it. `exec` puts the daemon in the shell's place, so a signal to the child process hits
  // Avahi itself. If the mount fails, the shell exits without starting the daemon and its message
  // is in the log.
  Child daemon = Child::start(
      {.argv = {"ip", "netns", "exec", netns_, "unshare", "-m", "sh", "-c",
                "mount --bind \"$1\" /run/avahi-daemon && exec avahi-daemon --no-drop-root "
                "--no-chroot --no-rlimits -f \"$2\"",
                "sh", (dir_ / "run").string(), conf.string()},
       .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address()}},
       .fds = {{1, ChildFd::file(log)}, {2, ChildFd::same_as(1)}}});
  if (!daemon) {
    error_ = "avahi-daemon: " + daemon.error();
    return false;
  }
  // Running (state 2) once its host name is registered; before that it would hold adverts back.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked in each round, so a daemon that dies early is reported with its log at once and not
    // after the full timeout.
    if (!daemon.running()) {
      error_ = "avahi-daemon exited: " + tail_of(log);
      return false;
    }
    // Runs outside the node's namespace: a Unix socket with a path is found through the file
    // system, not the network. A failed call, as before Avahi has taken its bus name, just means
    // another round.
    const RunResult r =
        run_program({"dbus-send", "--bus=" + bus_address(), "--print-reply",
                     "--dest=org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetState"},
                    {}, std::chrono::seconds(5));
    if (r.exit_code == 0 && r.out.find("int32 2") != std::string::npos) {
      // Handed over only now, so a failed start leaves `avahi_` empty and can be tried again on
      // the bus that is already up.
      avahi_ = std::move(daemon);
      return true;
    }
    std::this_thread::sleep_for(kStep);
  }
  error_ = "avahi-daemon did not reach the running state: " + tail_of(log);
  return false;
}

// False when no daemon was held. The bus keeps running, so a later `start_avahi` reuses it.
bool NetLab::Node::stop_avahi() {
  if (!avahi_) return false;
  avahi_.signal(SIGCONT, Child::Reach::Child);
  avahi_.stop(Child::Reach::Group);
  // An empty child is what `start_avahi` takes as "not started"; without this it would return at
  // once and start nothing.
  avahi_ = Child();
  return true;
}

// The daemon freezes without exiting, so it says no goodbye on the network and keeps its bus
// connection. `avahi_` stays set, so `start_avahi` returns true without waking it; only
// `resume_avahi` does.
bool NetLab::Node::pause_avahi() {
  return avahi_.signal(SIGSTOP, Child::Reach::Child);
}

bool NetLab::Node::resume_avahi() {
  return avahi_.signal(SIGCONT, Child::Reach::Child);
}

// Wraps `argv` to run inside the node, as in "ip netns exec <netns> env
// DBUS_SYSTEM_BUS_ADDRESS=... K=V program". `env` applies its settings from left to right, so an
// entry of the caller's for the bus address wins over the node's. The address is derived from the
// directory, so this works before the bus is started.
std::vector<std::string> NetLab::Node::command(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) const {
  std::vector<std::string> out = {"ip",   "netns", "exec",
                                  netns_, "env",   "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()};
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult NetLab::Node::run(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env,
                            std::chrono::milliseconds timeout) const {
  return run_program(command(argv, env), {}, timeout);
}

// The caller owns the returned child. The node's destructor stops only its own two daemons, so end
// the child before the lab goes, or the namespace lives on with it.
Child NetLab::Node::spawn(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::map<int, ChildFd> fds) const {
  return Child::start({.argv = command(argv, env), .fds = std::move(fds)});
}

bool NetLab::Node::add_address(const std::string& ip) {
  // The new address joins the first one on the same interface. A success also clears whatever
  // error the node held before.
  error_ = ip_cmd({"-n", netns_, "addr", "add", ip + "/24", "dev", ifname_});
  return error_.empty();
}

}  // namespace tolvarine_test
