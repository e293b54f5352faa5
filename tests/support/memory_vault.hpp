// An in-memory keychain for tests that need it to misbehave on cue: fail the k-th call, hand
// back something other than what was stored, fail every save of one account, or act locked.
// What it holds is plain test data, readable with `stored`. Any thread (one lock).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "keys/keychain.hpp"

namespace tolvarine_test {

class MemoryVault final : public tolvarine_desktop::keys::SecretVault {
 public:
  using SecretBytes = tolvarine_core::base::SecretBytes;
  template <class T>
  using Result = tolvarine_core::Result<T>;

  // The same words the real keychain uses, so a test reads like the failure it stands for.
  static constexpr const char* kLockedText = "the keychain is locked and was not unlocked";
  static constexpr const char* kInjectedText = "injected keychain failure";

  enum class Op { Load, Save, Remove };
  struct Call {
    Op op;
    std::string account;
    std::string value;  // Save only
  };

  Result<std::optional<SecretBytes>> load(std::string_view account) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::Load, std::string(account), {}});
    if (auto e = injected(account, Op::Load)) return tolvarine_core::fail(*e);
    const auto it = slots_.find(account);
    if (it == slots_.end()) return std::optional<SecretBytes>();
    std::string value = read_filter_ ? read_filter_(account, it->second) : it->second;
    return std::optional<SecretBytes>(SecretBytes(std::string_view(value)));
  }

  Result<void> save(std::string_view account, std::string_view value) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::Save, std::string(account), std::string(value)});
    if (auto e = injected(account, Op::Save)) return tolvarine_core::fail(*e);
    slots_[std::string(account)] = std::string(value);
    return {};
  }

  void remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::Remove, std::string(account), {}});
    if (locked_) return;
    const auto it = slots_.find(account);
    if (it != slots_.end()) slots_.erase(it);
  }

  // --- set-up ---
  void put(std::string_view account, std::string_view value) {
    std::lock_guard lock(mu_);
    slots_[std::string(account)] = std::string(value);
  }
  // The k-th load or save from now on (1-based) fails; removes are not counted, as they
  // cannot fail. 0 turns it off.
  void fail_call(std::size_t k) {
    std::lock_guard lock(mu_);
    fail_at_ = k == 0 ? 0 : counted_ + k;
  }
  // Every save of `account` fails (its loads still work).
  void fail_saves_of(std::string_view account) {
    std::lock_guard lock(mu_);
    failing_saves_.emplace(account);
  }
  // Every load and save fails as a locked keyring does; removes do nothing.
  void set_locked(bool locked) {
    std::lock_guard lock(mu_);
    locked_ = locked;
  }
  // Loads return filter(account, stored) instead of what is stored.
  void set_read_filter(std::function<std::string(std::string_view, const std::string&)> filter) {
    std::lock_guard lock(mu_);
    read_filter_ = std::move(filter);
  }

  // --- inspection ---
  std::optional<std::string> stored(std::string_view account) const {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(account);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string, std::less<>> slots() const {
    std::lock_guard lock(mu_);
    return slots_;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // How many times exactly `value` was saved under `account`.
  std::size_t saves_of(std::string_view account, std::string_view value) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.op == Op::Save && c.account == account && c.value == value;
    return n;
  }
  // Loads and saves made so far (the calls `fail_call` counts).
  std::size_t counted_calls() const {
    std::lock_guard lock(mu_);
    return counted_;
  }

 private:
  std::optional<tolvarine_core::Error> injected(std::string_view account, Op op) {
    ++counted_;
    if (locked_) return tolvarine_core::Error(tolvarine_core::Case::Platform, kLockedText);
    if (fail_at_ != 0 && counted_ == fail_at_) {
      return tolvarine_core::Error(tolvarine_core::Case::Platform, kInjectedText);
    }
    if (op == Op::Save && failing_saves_.count(std::string(account)) != 0) {
      return tolvarine_core::Error(tolvarine_core::Case::Platform, kInjectedText);
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> slots_;
  std::vector<Call> calls_;
  std::size_t counted_ = 0;
  std::size_t fail_at_ = 0;
  std::set<std::string> failing_saves_;
  bool locked_ = false;
  std::function<std::string(std::string_view, const std::string&)> read_filter_;
};

}  // namespace tolvarine_test
