// The folders of one installation of the application and a private copy of its binary (a
// starting instance ends every other process of this user that runs the very same file), with
// the window helper found beside it as in the build tree. Any thread.
#pragma once

#include <filesystem>

namespace tolvarine_test {

inline void lay_out_installation(const std::filesystem::path& home,
                                 const std::filesystem::path& runtime,
                                 const std::filesystem::path& bin,
                                 const std::filesystem::path& binary) {
  namespace fs = std::filesystem;
  fs::create_directories(home / ".config");
  fs::create_directories(home / ".local" / "share");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(bin);
  fs::copy_file(binary, bin / binary.filename());
  fs::create_symlink(binary.parent_path() / "tolvarine-window", bin / "tolvarine-window");
}

}  // namespace tolvarine_test
