/*
 * Checks how a bound handler gets its services and arguments and how its failures are recorded.
 * Each test fills a Services with its own locals, and `call` parses the argument text, binds it to
 * a job and runs that job at once on the same thread. Services keeps pointers, so the counter and
 * the error list are declared before it and outlive the call.
 */
#include "command/command.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/strict_json.hpp"
#include "support/fake_clock.hpp"

namespace tolvarine_desktop::command {
namespace {

using tolvarine_core::base::Json;

struct Counter {
  int value = 0;
};

// Fills the application slot of a Call with no effects: `post` refuses its job, the pickers choose
// nothing, and the calls that return `Result<void>` succeed.
struct NullApp final : AppHandle {
  void exit(int) override {}
  bool post(std::function<void()>) override { return false; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  bool main_window_open() override { return false; }
  Result<void> register_hotkey(std::string_view) override { return {}; }
  void unregister_hotkey(std::string_view) override {}
  Result<void> open_url(std::string_view) override { return {}; }
  Result<void> open_path(const std::filesystem::path&) override { return {}; }
  Result<bool> message_dialog(std::string_view, std::string_view, DialogButtons) override {
    return false;
  }
  Result<std::optional<ChosenLocation>> pick_folder() override { return std::nullopt; }
  Result<std::optional<ChosenLocation>> pick_file() override { return std::nullopt; }
  Result<std::optional<ChosenLocation>> save_file(const SaveRequest&) override {
    return std::nullopt;
  }
  void emit(std::string_view, const Json&) override {}
};

// Returns a plain int, not a CmdResult, so the binder has to make the JSON reply from it.
int add(Counter& counter, std::uint64_t by) {
  counter.value += static_cast<int>(by);
  return counter.value;
}

// Uses neither service; naming both lets a test leave one out and see the lookup fail.
CmdResult<void> refuse(diagnostics::RecentErrors&, Counter&) {
  return tolvarine_core::base::Unexpected(cmd_msg("refuse", "no"));
}

Reply call(const Binder& binder, Services& services, std::string_view args) {
  NullApp app;
  auto job = binder(Args::parse("test_command", args));
  EXPECT_TRUE(job.has_value());
  // The expectation above does not end the function, so this return keeps a refused bind from
  // being dereferenced.
  if (!job) return {};
  Call c{services, app, "test_command"};
  return (*job)(c);
}

TEST(Binder, AHandlerRunsWithOnlyTheServicesItTakes) {
  Counter counter;
  Services services;
  services.provide(counter);
  constexpr Binder binder = bind<&add, Req<std::uint64_t, "by">>;
  // `by` comes from the arguments, so it is not counted among the needed services.
  ASSERT_EQ(binder.needs().size(), 1u);
  EXPECT_EQ(*binder.needs()[0], typeid(Counter));

  const Reply r = call(binder, services, R"({"by":3})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(3));
  EXPECT_EQ(counter.value, 3);
}

TEST(Binder, AServiceNobodyProvidedFailsTheCallAndNamesIt) {
  tolvarine_test::FakeClock clock;
  diagnostics::RecentErrors recent(clock);
  Services services;
  services.provide(recent);
  const Reply r = call(bind<&refuse>, services, "{}");
  ASSERT_FALSE(r.ok);
  // Searched as a substring, because the compiler's spelling of a type may carry its namespaces or
  // other decoration.
  EXPECT_NE(r.value.dump().find("Counter"), std::string::npos) << r.value.dump();
  // The call did not run the handler, and the failure is on the list like any other.
  EXPECT_EQ(recent.entries().size(), 1u);
}

TEST(Binder, AFailureIsRecordedWhereTheServicesHoldTheRecentErrors) {
  tolvarine_test::FakeClock clock;
  diagnostics::RecentErrors recent(clock);
  Counter counter;
  Services services;
  services.provide(recent);
  services.provide(counter);
  // Both services are present, so this failure comes from the handler itself, and one entry shows
  // it was not recorded twice.
  const Reply r = call(bind<&refuse>, services, "{}");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(recent.entries().size(), 1u);

  // Services cannot drop an entry, so the case without the error list needs a second object.
  Services bare;
  bare.provide(counter);
  EXPECT_FALSE(call(bind<&refuse>, bare, "{}").ok);  // nowhere to record it, and no crash
}

}  // namespace
}  // namespace tolvarine_desktop::command
