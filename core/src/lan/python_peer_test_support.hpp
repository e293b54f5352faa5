// The independent LAN peer in Python (tests/support/lan_peer.py), started for one connection. It
// prints one JSON line per event: a responder first {"port": N}, then either side its outcome.
// Its standard error is kept for a failure's message. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::lan::testing {

class PythonPeer {
 public:
  struct Args {
    std::string role;  // "initiator" or "responder"
    std::uint16_t port = 0;
    std::string key_hex;  // the vault key
    std::string id;
    std::string name;
    std::vector<std::string> extra;  // "--exchange", ... as lan_peer.py takes them
  };

  explicit PythonPeer(const Args& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     tolvarine_test::source_dir() + "/tests/support/lan_peer.py",
                                     "--role",
                                     args.role,
                                     "--port",
                                     std::to_string(args.port),
                                     "--key",
                                     args.key_hex,
                                     "--id",
                                     args.id,
                                     "--name",
                                     args.name};
    argv.insert(argv.end(), args.extra.begin(), args.extra.end());
    std::string error;
    proc_ = tolvarine_test::LineProcess::start(argv, dir_ / "peer.err", error);
    EXPECT_TRUE(proc_) << error;
  }

  bool started() const { return proc_ != nullptr; }

  // The next line as JSON; nullopt when none came within `wait` or it was not JSON.
  std::optional<nlohmann::json> line(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    if (!proc_) return std::nullopt;
    auto text = proc_->read_line(wait);
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // What it wrote to its standard error.
  std::string errors() const {
    auto text = base::read_file_bounded(dir_ / "peer.err", 1u << 20);
    return text ? *text : text.error().user_message();
  }

 private:
  tolvarine_test::TempDir dir_;
  std::unique_ptr<tolvarine_test::LineProcess> proc_;
};

}  // namespace tolvarine_core::lan::testing
