// "vault.last-good.json": the vault file's own pretty layout (two-space indents, keys in the
// vault file's order), mode 0600. Written through ".vault.last-good.json.<uuid4>.tmp" in the
// same directory, created exclusively, fsynced, then renamed over the copy.
#include "keys/vault_shadow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "settings/dirs.hpp"
#include "sync/vault_medium.hpp"
#include "vault/vault.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::crypto::ByteView;
using tolvarine_core::vault::VaultFileV3;

using tolvarine_core::base::Fd;

// Steps 1-4 of the write; the temporary is gone again whenever this fails.
Result<void> write_copy(const std::filesystem::path& target, std::string_view text,
                        tolvarine_core::base::RandomSource& random,
                        const tolvarine_core::base::WriteFaults& faults) {
  const auto injected = [&](int step) { return faults.fail_at_step == step; };
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) {
    return fail(Error::io(tolvarine_core::error::IoError::of(
        tolvarine_core::error::IoKind::NotFound, "backup destination has no parent directory")));
  }
  TVR_TRY(const std::string uuid, tolvarine_core::base::uuid_v4(random));
  const std::filesystem::path tmp = dir / ("." + target.filename().string() + "." + uuid + ".tmp");
  if (injected(1)) return fail(Error::io_errno(EIO));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Error::io_errno(errno));
  const auto abandon = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (injected(2)) return abandon(Error::io_errno(EIO));
  if (const int err = tolvarine_core::base::write_all(fd.get(), text); err != 0) {
    return abandon(Error::io_errno(err));
  }
  if (injected(3) || ::fsync(fd.get()) != 0)
    return abandon(Error::io_errno(injected(3) ? EIO : errno));
  if (fd.close() != 0) return abandon(Error::io_errno(errno));
  if (injected(4) || ::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon(Error::io_errno(injected(4) ? EIO : errno));
  }
  // The new copy is in place; a lost directory sync only risks the previous copy after a crash.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) {
    tolvarine_core::base::log::log(
        "warn: vault backup: the copy is written but its folder could not be synced: " +
        tolvarine_core::error::IoError::from_errno(errno).text);
  }
  return {};
}

}  // namespace

namespace vault_shadow {

std::optional<std::filesystem::path> path(const settings::AppPaths& paths) {
  auto dir = settings::app_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::optional<VaultFileV3> load(const settings::AppPaths& paths) {
  const auto p = path(paths);
  if (!p) return std::nullopt;
  auto bytes = tolvarine_core::base::read_file_bounded(*p, tolvarine_core::backend::kVaultReadCap);
  if (!bytes) return std::nullopt;
  auto vault = tolvarine_core::vault::read_vault_v3(*bytes);
  if (!vault) return std::nullopt;
  return std::move(*vault);
}

bool save(const settings::AppPaths& paths, const VaultFileV3& vault,
          const tolvarine_core::crypto::Key& key, const DeviceKeypair& identity,
          tolvarine_core::base::RandomSource& random,
          const tolvarine_core::base::WriteFaults& faults) {
  if (vault.v != tolvarine_core::vault::kFormatV3) return false;
  const auto pub = identity.public_bytes();
  if (!tolvarine_core::vault::verify_own_vault(vault, key, identity.secret_view(), pub)) return false;
  const auto p = path(paths);
  if (!p) return false;
  // A copy whose history opens under this key is what start-up falls back to for the key's
  // epoch and earlier keys; only a file that proves the same epoch for the key replaces it.
  if (auto kept = load(paths); kept && tolvarine_core::vault::proves_current_key(*kept, key) &&
                               (!tolvarine_core::vault::proves_current_key(vault, key) ||
                                vault.key_epoch != kept->key_epoch)) {
    return false;
  }
  const std::string text = tolvarine_core::vault::write_vault(vault);
  if (auto w = write_copy(*p, text, random, faults); !w) {
    tolvarine_core::base::log::log("vault backup: could not write the local copy: " +
                                   w.error().user_message());
    return false;
  }
  return true;
}

Result<void> reset(const settings::AppPaths& paths) {
  const auto p = path(paths);
  if (!p) return {};
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) {
    return fail(Error::io_errno(errno, "remove " + p->string()));
  }
  return {};
}

}  // namespace vault_shadow

bool back_up_published_vault(const settings::AppPaths& paths, const VaultFileV3& vault,
                             const DeviceKeypair& identity,
                             tolvarine_core::base::RandomSource& random) {
  const auto pub = identity.public_bytes();
  auto key = tolvarine_core::vault::open_v3(vault, identity.secret_view(), pub);
  if (!key) return false;
  return vault_shadow::save(paths, vault, *key, identity, random);
}

}  // namespace tolvarine_desktop::keys
