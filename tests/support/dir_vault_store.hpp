// A `VaultStore` over "vault.json" in a plain directory, for tests of the vault logic before a
// sync medium is involved. Each `load` reads the file again; `publish` replaces it atomically.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "vault/rotation.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_test {

class DirVaultStore final : public tolvarine_core::rotation::VaultStore {
 public:
  explicit DirVaultStore(std::filesystem::path dir) : path_(std::move(dir) / "vault.json") {}

  const std::filesystem::path& path() const { return path_; }

  tolvarine_core::Result<tolvarine_core::vault::VaultFileV3> load() override {
    auto bytes = tolvarine_core::base::read_file_bounded(path_, 1u << 20);
    if (!bytes) {
      if (bytes.error().is_io(tolvarine_core::error::IoKind::NotFound))
        return tolvarine_core::fail(tolvarine_core::Case::NoVault);
      return tolvarine_core::fail(std::move(bytes).error().with_context("read vault.json"));
    }
    return tolvarine_core::vault::parse_vault_v3_bytes(*bytes);
  }

  tolvarine_core::Result<void> publish(const tolvarine_core::vault::VaultFileV3& vault) override {
    auto written =
        tolvarine_core::base::write_file_atomic(path_, tolvarine_core::vault::write_vault(vault));
    if (!written) {
      return tolvarine_core::fail(std::move(written).error().with_context("write vault.json"));
    }
    return {};
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvarine_test
