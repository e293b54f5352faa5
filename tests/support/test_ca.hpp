// A certificate authority of a test's own and a server certificate under it for one IP address,
// made with the openssl tool into a folder of the test's: "ca.pem" for the clients' trust,
// "service.pem" and "service.key" for the server. Blocking (a few hundred milliseconds).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace tolvarine_test {

struct TestCa {
  std::filesystem::path ca, cert, key;
};

// Fails the test (ASSERT) when openssl cannot make them.
inline void make_test_ca(const std::filesystem::path& dir, const std::string& ip, TestCa& out) {
  const auto at = [&](const char* name) { return (dir / name).string(); };
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
       "/CN=Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", at("service.key"), "-out", at("service.csr"), "-subj", "/CN=" + ip},
      {"bash", "-c", "printf 'subjectAltName=IP:" + ip + "\\n' > \"$1\"", "ext", at("ext.cnf")},
      {"openssl", "x509", "-req", "-in", at("service.csr"), "-CA", at("ca.pem"), "-CAkey",
       at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("ext.cnf"), "-out",
       at("service.pem")},
  };
  for (const auto& argv : steps) {
    const auto made = run_program(argv);
    ASSERT_EQ(made.exit_code, 0) << argv[0] << " " << argv[1] << ": " << made.err;
  }
  out = TestCa{dir / "ca.pem", dir / "service.pem", dir / "service.key"};
}

}  // namespace tolvarine_test
