// What the transfer tests share: a settings store over a private home, and the ids of the
// offers waiting for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesend/transport.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_home.hpp"
#include "transfers/respond.hpp"

namespace tolvarine_desktop::transfers::testing {

struct SettingsHome {
  tolvarine_test::TempHome home;
  settings::SettingsStore settings{settings::AppPaths::below_home(home.home()),
                                   settings::AppConfig{}};
};

// A transfer's pipe with a say before each put and fetch of a chunk: a failure given there is
// the call's (a link lost, a relay gone), and a hook may hold the call (a gate).
class ScriptedPipe final : public tolvarine_core::filesend::Transport {
 public:
  using Hook = std::function<std::optional<tolvarine_core::Error>(std::uint64_t seq)>;
  ScriptedPipe(std::unique_ptr<tolvarine_core::filesend::Transport> inner, Hook before_put,
               Hook before_get = {})
      : inner_(std::move(inner)),
        before_put_(std::move(before_put)),
        before_get_(std::move(before_get)) {}
  tolvarine_core::Result<void> put_chunk(std::uint64_t seq, bool last,
                                         std::span<const std::uint8_t> sealed) override {
    if (auto refused = before_put_ ? before_put_(seq) : std::nullopt) {
      return tolvarine_core::fail(std::move(*refused));
    }
    return inner_->put_chunk(seq, last, sealed);
  }
  tolvarine_core::Result<tolvarine_core::filesend::ChunkFetch> get_chunk(
      std::uint64_t seq) override {
    if (auto refused = before_get_ ? before_get_(seq) : std::nullopt) {
      return tolvarine_core::fail(std::move(*refused));
    }
    return inner_->get_chunk(seq);
  }
  tolvarine_core::Result<void> finish() override { return inner_->finish(); }
  tolvarine_core::Result<void> complete_receive() override { return inner_->complete_receive(); }
  bool keeps_chunks() const override { return inner_->keeps_chunks(); }

 private:
  std::unique_ptr<tolvarine_core::filesend::Transport> inner_;
  Hook before_put_;
  Hook before_get_;
};

// A hook that fails the call for chunk `seq` as a dropped link would.
inline ScriptedPipe::Hook link_lost_at(std::uint64_t seq) {
  return [seq](std::uint64_t at) -> std::optional<tolvarine_core::Error> {
    if (at != seq) return std::nullopt;
    return tolvarine_core::Error(tolvarine_core::error::Case::Io, "link lost");
  };
}

inline std::vector<std::string> waiting_ids(const PendingOffers& pending) {
  std::vector<std::string> out;
  for (const auto& o : pending.snapshot()) out.push_back(o.transfer_id);
  return out;
}

}  // namespace tolvarine_desktop::transfers::testing
