// One diagnostics snapshot, as the diagnostics view asks for it, over an application state in a
// home of its own with the keychain a user has: gnome-keyring over the Secret Service (a private
// one: the benchmark reruns itself inside tests/support/with_keyring.sh). The snapshot writes,
// reads and deletes the probe item and asks how three secrets are held, so most of it is the
// keychain's round trips; the list holds the 200 transfers it can keep. The reference is the
// keychain probe alone, measured in the same run. Goal: median under 50 ms.
// Measured here: p50 22.7 ms, p95 29.7 ms (the probe alone: p50 14.8 ms) over 50 rounds.
//
//   bench_diagnostics [rounds]   (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "diagnostics/support/snapshot.hpp"
#include "keys/keychain.hpp"
#include "settings/app_paths.hpp"
#include "support/launcher.hpp"
#include "transfers/service.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvarine_desktop;

constexpr int kDefaultRounds = 50;
constexpr double kGoalMs = 50.0;

template <class F>
std::vector<double> time_rounds(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("TOLVARINE_TEST_KEYRING") == nullptr) {
    std::vector<std::string> args = {std::string(TVR_SOURCE_DIR) +
                                     "/tests/support/with_keyring.sh"};
    args.insert(args.end(), argv, argv + argc);
    std::fprintf(stderr, "%s\n", tolvarine_test::exec_in_place(args).c_str());
    return 1;
  }
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : kDefaultRounds;

  // with_keyring.sh gave this process a HOME and XDG folders of its own.
  keys::KeyringVault keychain;
  app::AppWorld world(keychain, tolvarine_core::base::system_clock(),
                      tolvarine_core::base::system_random(),
                      settings::AppPaths::from_environment());
  world.account_base = "http://127.0.0.1:9/api/v1";
  settings::AppConfig config;
  config.device_id = "0f0e0d0c-0000-4000-8000-000000000001";
  config.webdav_url = "https://dav.example.org/clips";
  app::AppState state(config, std::move(world));
  if (!keychain.save(keys::kVaultKeyAccount, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")) {
    std::printf("diagnostics: the private keyring refused a save\n");
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    transfers::FilesendTransfer t;
    t.transfer_id = "t-" + std::to_string(i);
    t.direction = i % 2 == 0 ? "send" : "receive";
    t.peer_email = "friend@example.org";
    t.status = "done";
    t.updated_at = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    t.transport = "relay";
    state.transfers().list().upsert(std::move(t));
  }
  for (int i = 0; i < 100; ++i) state.recent_errors.record_error("sync", "placeholder attempt");

  const auto first = diagnostics::collect_diagnostics(state);
  if (!first.keychain_ok || first.send_log.size() != diagnostics::kSendLogLines) {
    std::printf("diagnostics: the snapshot did not see the keyring (%s) or the transfers\n",
                first.keychain_detail.c_str());
    return 1;
  }
  const auto probe = time_rounds(rounds, [] { (void)keys::keychain_health(); });
  const auto snapshot = time_rounds(rounds, [&] { (void)diagnostics::collect_diagnostics(state); });

  std::printf("%-28s %8s %8s %8s\n", "", "p50 ms", "p95 ms", "max ms");
  std::printf("%-28s %8.2f %8.2f %8.2f\n", "keychain probe alone", at(probe, 0.5), at(probe, 0.95),
              probe.back());
  std::printf("%-28s %8.2f %8.2f %8.2f\n", "collect_diagnostics", at(snapshot, 0.5),
              at(snapshot, 0.95), snapshot.back());
  std::printf("snapshot / probe alone: %.2fx; median %.2f ms (goal < %.0f ms: %s)\n",
              at(snapshot, 0.5) / at(probe, 0.5), at(snapshot, 0.5), kGoalMs,
              at(snapshot, 0.5) < kGoalMs ? "met" : "MISSED");
  return 0;
}
