// The sink a received file is written through: a temporary file in the download folder, made
// fresh (never through a link or over a planted file), mode 0600, appended chunk by chunk, then
// flushed and published under the first free name for the sender's file name. An interrupted
// receive continues into its old temporary file, which is opened only if it is still a plain
// file of ours. One transfer's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "filesend/download_path.hpp"
#include "filesend/engine.hpp"

namespace tolvarine_core::filesend {

// An existing file opened with `flags` (O_CLOEXEC and O_NOFOLLOW added), kept only if it is a
// regular file owned by this user with no other name; a plain `Message` sentence otherwise.
Result<base::Fd> open_own_regular_file(const std::filesystem::path& path, int flags);

class DownloadSink final : public ReceiveSink {
 public:
  explicit DownloadSink(std::filesystem::path folder, PublishOps ops = {},
                        const base::Clock& clock = base::system_clock())
      : folder_(std::move(folder)), ops_(std::move(ops)), clock_(&clock) {}
  ~DownloadSink() override = default;

  // Continue into `temp` (from a resume record) instead of making a new file; it must lie
  // directly in the download folder.
  void resume_into(std::filesystem::path temp) { temp_ = std::move(temp); }
  // Known from `on_manifest` on; the caller keeps it in its resume record.
  const std::optional<std::filesystem::path>& temp_path() const { return temp_; }

  Result<void> on_manifest(const Manifest& manifest) override;
  // "api: on_chunk before on_manifest" without an open file.
  Result<void> on_chunk(std::span<const std::uint8_t> plain) override;
  Result<std::filesystem::path> on_complete() override;
  std::optional<std::filesystem::path> partial_file() const override { return temp_; }
  // Removes the temporary file of a transfer that will not be resumed.
  void discard() override;

 private:
  std::filesystem::path folder_;
  PublishOps ops_;
  const base::Clock* clock_;
  std::optional<std::filesystem::path> temp_;
  std::string name_;
  base::Fd fd_;
};

}  // namespace tolvarine_core::filesend
