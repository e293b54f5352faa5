// Where a received file goes. Its name comes from the sender, so it is untrusted: it is cut to
// its last component, stripped of control and invisible direction characters, kept off names
// some systems reserve, and numbered ("report (2).pdf") rather than ever replacing a file that
// is there. Failures are `Message` errors with plain sentences. Pure file-system work; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::filesend {

// A safe, non-empty file name for `name` (text from the sender; bytes that are not UTF-8 read
// as U+FFFD).
std::string sanitize_filename(std::string_view name);

// A free path for the sanitised name directly inside `folder` (made if missing and resolved
// through links first). Only proposes: `commit_temp_download` settles a race for the name.
Result<std::filesystem::path> safe_download_path(const std::filesystem::path& folder,
                                                 std::string_view name);

// Where tests stand in for the file system's publishing calls, each returning 0 or an errno.
struct PublishOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> link;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_noreplace;
};

// Publishes the finished temporary file `temp`, which must lie in `folder` itself, under the
// first free name for `name`, and returns that path. Never replaces a file: a hard link where
// the file system has them, else a rename that refuses an existing name, else an exclusive
// create and a copy. A failure leaves `temp` where it was.
Result<std::filesystem::path> commit_temp_download(const std::filesystem::path& temp,
                                                   const std::filesystem::path& folder,
                                                   std::string_view name,
                                                   const PublishOps& ops = {});

}  // namespace tolvarine_core::filesend
