// The stand-in account service as a program, for tests that run it in a network namespace of
// its own. Prints "service=<port> control=<port>" once both listen, then serves until SIGTERM
// or SIGINT arrives or its standard input closes (so it cannot outlive a test that dies).
//   account_standin [--host ADDR] [--prefix PATH] [--transfer-max-bytes N]
//                   [--tls-cert FILE --tls-key FILE]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "support/account_standin.hpp"

int main(int argc, char** argv) {
  tolvarine_test::StandinOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "account_standin: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--prefix") {
      options.prefix = value;
    } else if (arg == "--transfer-max-bytes") {
      options.transfer_max_bytes = std::stoull(value);
    } else if (arg == "--tls-cert") {
      options.tls_cert_pem = value;
    } else if (arg == "--tls-key") {
      options.tls_key_pem = value;
    } else {
      std::fprintf(stderr, "account_standin: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // Blocked before any thread starts, so only the signalfd below ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  sigdelset(&stop_signals, SIGPIPE);
  const int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("account_standin: signalfd");
    return 1;
  }
  try {
    tolvarine_test::AccountStandin standin(options);
    std::printf("service=%u control=%u\n", standin.port(), standin.control_port());
    std::fflush(stdout);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "account_standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
