// Build step: writes the router's command names as JSON, so the page tests answer exactly the
// commands the application has and refuse the rest as the router does.
//
//   command_names <output.json>
//
// [{"name": "...", "mode": "sync" | "async", "served": true | false}, ...]: the command table in
// its order. The output is rewritten only when its text changes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/strict_json.hpp"
#include "shell/app_commands.hpp"

namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;
namespace command = tolvarine_desktop::command;
namespace shell = tolvarine_desktop::shell;

Json entry(const command::CommandInfo& c) {
  return {{"name", std::string(c.name)},
          {"mode", c.mode == command::CommandMode::Async ? "async" : "sync"},
          {"served", c.served}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: command_names <output.json>\n";
    return 2;
  }
  const fs::path output = argv[1];
  Json list = Json::array();
  for (const command::CommandInfo& c : shell::command_table()) list.push_back(entry(c));
  const std::string text = list.dump(1) + "\n";

  std::string old;
  if (std::ifstream in(output, std::ios::binary); in) {
    std::ostringstream buf;
    buf << in.rdbuf();
    old = buf.str();
  }
  if (old == text) return 0;
  fs::create_directories(output.parent_path());
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::cerr << "command_names: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
