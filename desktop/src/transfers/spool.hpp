// Where large LAN file offers from paired devices wait, sealed, until the user saves or
// declines them: "spool" in the local data directory, private (0700), holding only files named
// as spools are ("tvr-spool-{uuid}.spool"). Start-up sweeps what an earlier run left there,
// before the mesh can take a new offer. Nothing here fails: a folder that cannot be had is
// logged (by `dir`) and answered as none, and the sweep passes over what it cannot remove. Any
// thread; `dir` may run on several mesh threads at once.
#pragma once

#include <filesystem>
#include <optional>

#include "filesend/lan_spool.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::transfers::spool {

// The folder, whether or not it exists; none without a local data directory.
std::optional<std::filesystem::path> root(const settings::AppPaths& paths);

// The folder, made (parents as ordinary folders) and private; none when it cannot be had, and
// the offer is then taken in memory.
std::optional<std::filesystem::path> dir(const settings::AppPaths& paths);

// Files removed and their bytes.
using Swept = tolvarine_core::filesend::SpoolSweep;

// Removes every spool file of the folder whatever its age (nothing of this run can be there
// yet): regular files with a spool's name only, never links, folders or other names. Never
// creates the folder.
Swept sweep(const settings::AppPaths& paths);

}  // namespace tolvarine_desktop::transfers::spool
