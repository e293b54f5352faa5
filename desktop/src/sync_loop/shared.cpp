#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

IgnorePatterns Shared::ignore_patterns() const {
  std::shared_ptr<const settings::AppConfig> now = settings.snapshot();
  auto cached = compiled_patterns_.get();
  if (cached.first == now) return std::move(cached.second);
  IgnorePatterns compiled = compile_valid_only(now->ignore_patterns);
  // A commit may have published a newer record meanwhile; the next reader compiles that one.
  compiled_patterns_.set({std::move(now), compiled});
  return compiled;
}

SensitiveMode Shared::sensitive_mode() const {
  return settings::effective_sensitive_mode(*settings.snapshot());
}

}  // namespace tolvarine_desktop::sync_loop
