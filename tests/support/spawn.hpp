// Starts a server process for a fixture: silent, in its own process group (so the fixture can
// signal the whole group) and killed with the test run if that dies first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvarine_test {

// Forks and execs `argv` (searched on PATH) with stdin/stdout/stderr on /dev/null; when
// `fd3` is not -1 it is handed to the child as fd 3. The child's pid, or -1 when fork failed;
// a program that cannot be executed exits with 127.
pid_t spawn_server(const std::vector<std::string>& argv, int fd3 = -1);

// SIGTERM, then SIGKILL if it has not gone within a few seconds; reaps it either way. With
// `whole_group` the signals go to its process group, for servers that start helpers.
void stop_server(pid_t pid, bool whole_group);

}  // namespace tolvarine_test
