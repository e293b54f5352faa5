// Build step: writes the router's command names as JSON, so the page tests answer exactly the
// commands the application has and refuse the rest as the router does.
//
//   command_names <output.json> [<page file>...]
//
// [{"name": "...", "mode": "sync" | "async", "served": true | false}, ...]: the command table in
// its order, then any name quoted in the page files that the router finds beyond the table (its
// few extra commands are in no list of their own). The output is rewritten only when its text
// changes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"
#include "shell/router.hpp"

namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;
namespace shell = tolvarine_desktop::shell;

bool read_whole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every 'word' or "word" of lower-case letters, digits and underscores in `text`.
void quoted_words(std::string_view text, std::set<std::string>& out) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char q = text[at];
    if (q != '\'' && q != '"') continue;
    std::size_t end = at + 1;
    while (end < text.size() && name_char(text[end])) ++end;
    if (end < text.size() && text[end] == q && end > at + 1) {
      out.emplace(text.substr(at + 1, end - at - 1));
      at = end;
    }
  }
}

Json entry(const shell::CommandInfo& c) {
  return {{"name", std::string(c.name)},
          {"mode", c.mode == shell::CommandMode::Async ? "async" : "sync"},
          {"served", c.served}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: command_names <output.json> [<page file>...]\n";
    return 2;
  }
  const fs::path output = argv[1];
  Json list = Json::array();
  std::set<std::string_view> listed;
  for (const shell::CommandInfo& c : shell::command_table()) {
    list.push_back(entry(c));
    listed.insert(c.name);
  }
  std::set<std::string> words;
  for (int i = 2; i < argc; ++i) {
    std::string page;
    if (!read_whole(argv[i], page)) {
      std::cerr << "command_names: cannot read " << argv[i] << "\n";
      return 1;
    }
    quoted_words(page, words);
  }
  for (const std::string& w : words) {
    const shell::CommandInfo* c = shell::find_command(w);
    if (c != nullptr && !listed.contains(c->name)) {
      list.push_back(entry(*c));
      listed.insert(c->name);
    }
  }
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
