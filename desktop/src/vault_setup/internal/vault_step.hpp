// What the membership commands share around their blocking step: the vault as the medium holds
// it, and the step itself run so that an exception escaping a library fails the command rather
// than the worker thread. Any thread; blocks on the medium.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "sync/backend.hpp"
#include "sync/vault_medium.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_desktop::vault_setup::internal {

using tolvarine_core::Result;

// `NoVault` when the medium holds no vault file; the reader's error for a bad one.
inline Result<tolvarine_core::vault::VaultFileV3> read_vault(
    const tolvarine_core::backend::SyncBackend& medium) {
  auto loaded = tolvarine_core::backend::load_vault_v3(medium);
  if (!loaded) return tolvarine_core::fail(std::move(loaded).error());
  if (!*loaded) return tolvarine_core::fail(tolvarine_core::Case::NoVault);
  return std::move(**loaded);
}

// The step's own result, or an internal failure naming what escaped it.
template <class F>
auto run_step(F&& step) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(step)();
  } catch (const std::exception& e) {
    return tolvarine_core::fail(
        tolvarine_core::Error::message(std::string("the task ended abnormally: ") + e.what()));
  } catch (...) {
    return tolvarine_core::fail(tolvarine_core::Error::message("the task ended abnormally"));
  }
}

}  // namespace tolvarine_desktop::vault_setup::internal
