// What each side keeps to continue an interrupted transfer: the sender's content key, nonce
// prefix and next chunk, the receiver's sealed offer and partial file. These hold key material,
// so each record is sealed (XChaCha20-Poly1305 under the store key, its file name bound as
// associated data) in a file of its own, "<id>.send.enc" or "<id>.recv.enc", written atomically
// with mode 0600. A record that no longer opens (another key, damage, a renamed file) is removed
// on first read and reads as none. No lock: one transfer's record has one writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::filesend {

struct SenderResume {
  std::uint32_t v = 1;
  std::string transfer_id;
  std::string file_path;
  std::string to_email;
  std::array<std::uint8_t, 32> content_key{};
  std::array<std::uint8_t, 12> nonce_prefix{};
  std::array<std::uint8_t, 32> plaintext_hash{};
  std::uint64_t next_seq = 0;
  std::uint64_t started_at_ms = 0;
  // Every field overwritten: the record holds the transfer's key.
  ~SenderResume();
  bool operator==(const SenderResume&) const = default;
};

struct ReceiverResume {
  std::uint32_t v = 1;
  std::string transfer_id;
  std::string sealed_manifest_b64;
  std::string from_email;
  std::uint64_t next_seq = 0;
  std::string temp_path;
  std::uint64_t bytes_done = 0;
  std::uint64_t started_at_ms = 0;
  bool operator==(const ReceiverResume&) const = default;
};

enum class ResumeKind : std::uint8_t { Send, Receive };

struct ResumeEntry {
  std::string transfer_id;
  ResumeKind kind = ResumeKind::Send;
  bool operator==(const ResumeEntry&) const = default;
};

// 1 to 64 ASCII letters, digits, "-" and "_".
bool valid_transfer_id(std::string_view id);

class ResumeStore {
 public:
  // Makes the directory (and its parents) if missing; fails with `Io`.
  static Result<ResumeStore> open(const std::filesystem::path& dir, crypto::Key key,
                                  base::RandomSource& random, base::WriteFaults faults = {});

  // `MalformedResumeState` for an id that may not name a file.
  Result<std::filesystem::path> path_for(std::string_view id, ResumeKind kind) const;

  Result<void> save_sender(const SenderResume& r);
  Result<std::optional<SenderResume>> load_sender(std::string_view id);
  Result<void> save_receiver(const ReceiverResume& r);
  Result<std::optional<ReceiverResume>> load_receiver(std::string_view id);

  Result<void> seal_and_write(std::string_view id, ResumeKind kind, std::string_view plaintext);
  Result<std::optional<base::SecretBytes>> read_and_open(std::string_view id, ResumeKind kind);

  // Every record by its name alone, sorted by transfer id.
  Result<std::vector<ResumeEntry>> list() const;
  // A record that is not there counts as deleted.
  Result<void> remove(std::string_view id, ResumeKind kind);

 private:
  ResumeStore(std::filesystem::path dir, crypto::Key key, base::RandomSource& random,
              base::WriteFaults faults)
      : dir_(std::move(dir)), key_(std::move(key)), random_(&random), faults_(std::move(faults)) {}
  std::filesystem::path dir_;
  crypto::Key key_;
  base::RandomSource* random_;
  base::WriteFaults faults_;
};

}  // namespace tolvarine_core::filesend
