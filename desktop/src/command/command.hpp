// How a feature offers its commands to the pages. Each feature lists its rows (name, whether it
// answers at once or as a task, and the binder of the handler that serves it) beside its own code;
// the router joins the lists. A handler is a plain function: its leading parameters are what it
// runs with (services the root provided, the running application, the call itself), the others
// are read from the page's arguments by the row's keys, in order:
//
//   CmdResult<void> set_text_only(settings::SettingsStore& settings, bool on);
//   {"set_text_only", kSync, bind<&set_text_only, Req<bool, "textOnly">>}
//
// A row also tells which services its handler takes, so the root's test can check that it
// provides every one.
//
// It answers with its value as JSON (a `to_json` member or free function is used where there is
// one); a `Result` failure is answered as a command error of the call, a `CmdResult` failure as
// the handler made it. Any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strict_json.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "command/command_args.hpp"
#include "command/services.hpp"

namespace tolvarine_desktop::command {

// The page's answer: `ok` with the JSON result, or a rejection (a CmdError object or a plain text).
struct Reply {
  bool ok = false;
  tolvarine_core::base::Json value;
};

enum class CommandMode : std::uint8_t { Sync, Async };
inline constexpr CommandMode kSync = CommandMode::Sync;
inline constexpr CommandMode kAsync = CommandMode::Async;

// What a handler runs with.
struct Call {
  Services& services;
  AppHandle& app;
  std::string_view name;
};

// The handler with its arguments read; it answers as the command does.
using Job = std::function<Reply(Call&)>;
// Reads the arguments (a refusal is the plain text of `Args`), and names the services the
// handler takes. Empty: the owner is not in this build yet.
struct Binder {
  Result<Job> (*read)(const Args&) = nullptr;
  std::span<const std::type_info* const> (*needs)() = nullptr;

  constexpr Binder() = default;
  constexpr Binder(std::nullptr_t) {}  // NOLINT: a row writes its missing owner as nullptr
  constexpr Binder(Result<Job> (*r)(const Args&), std::span<const std::type_info* const> (*n)())
      : read(r), needs(n) {}
  explicit constexpr operator bool() const { return read != nullptr; }
  Result<Job> operator()(const Args& a) const { return read(a); }
};

struct CommandEntry {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  Binder bind{};
};
using CommandList = std::span<const CommandEntry>;

// A handler's failure as the page gets it: listed among the recent errors once.
Reply failed(Call& call, const CmdError& error);

// An argument's key as a template argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A required argument and an optional one (absent when missing or null).
template <class T, Key K>
struct Req {
  using type = T;
  static Result<T> read(const Args& a) { return a.template get<T>(K.view()); }
};
template <class T, Key K>
struct Opt {
  using type = std::optional<T>;
  static Result<type> read(const Args& a) { return a.template opt<T>(K.view()); }
};

// Arguments read into the fields of one struct, in order.
template <class S, class... Param>
struct Fields {
  using type = S;
  static Result<S> read(const Args& a) {
    std::tuple<Result<typename Param::type>...> got{Param::read(a)...};
    std::optional<tolvarine_core::Error> refused;
    std::apply(
        [&](auto&... r) { ((!refused && !r ? void(refused.emplace(r.error())) : void()), ...); },
        got);
    if (refused) return tolvarine_core::fail(std::move(*refused));
    return std::apply([](auto&... r) { return S{std::move(*r)...}; }, got);
  }
};

namespace command_internal {

using tolvarine_core::base::Json;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
Json value_of(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? value_of(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(value_of(item));
    return out;
  } else if constexpr (requires { v.to_json(); }) {
    return v.to_json();
  } else if constexpr (requires { to_json(v); }) {
    return to_json(v);
  } else {
    return Json(v);
  }
}

template <class T>
Reply finish(Call& c, CmdResult<T> r) {
  if (!r) return failed(c, r.error());
  if constexpr (std::is_void_v<T>) {
    return Reply{true, nullptr};
  } else {
    return Reply{true, value_of(*r)};
  }
}
template <class T>
Reply finish(Call& c, tolvarine_core::Result<T> r) {
  if (!r) return failed(c, cmd_error(c.name, r.error()));
  if constexpr (std::is_void_v<T>) {
    return Reply{true, nullptr};
  } else {
    return Reply{true, value_of(*r)};
  }
}
// A handler that words its own rejection.
inline Reply finish(Call&, Reply reply) {
  return reply;
}
template <class T>
Reply finish(Call&, const T& value) {
  return Reply{true, value_of(value)};
}

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};

// What a leading parameter gets from the call.
template <class P>
inline constexpr bool kIsService = !std::is_same_v<std::remove_cvref_t<P>, AppHandle> &&
                                   !std::is_same_v<std::remove_cvref_t<P>, Call>;

// Where a leading parameter comes from: the call itself, or a service (null when nobody
// provided it).
template <class P>
auto* context_of(Call& c) {
  using T = std::remove_cvref_t<P>;
  static_assert(std::is_lvalue_reference_v<P>, "a leading parameter is taken by reference");
  if constexpr (std::is_same_v<T, AppHandle>) {
    return &c.app;
  } else if constexpr (std::is_same_v<T, Call>) {
    return &c;
  } else {
    return c.services.find<T>();
  }
}

// The services among a handler's first `N` parameters.
template <auto F, std::size_t N>
std::span<const std::type_info* const> needs_of() {
  using Params = typename Signature<decltype(F)>::params;
  static const auto list = []<std::size_t... I>(std::index_sequence<I...>) {
    std::vector<const std::type_info*> out;
    ((kIsService<std::tuple_element_t<I, Params>>
          ? out.push_back(&typeid(std::remove_cvref_t<std::tuple_element_t<I, Params>>))
          : void()),
     ...);
    return out;
  }
  (std::make_index_sequence<N>{});
  return list;
}

// The call's answer when the root did not provide a service the handler takes: a fault of this
// build, which the root's test catches.
Reply missing_service(Call& c, std::span<const std::type_info* const> needs);

template <auto F, std::size_t... I, class... V>
Reply run(Call& c, std::index_sequence<I...>, V&&... values) {
  using Sig = Signature<decltype(F)>;
  using Params = typename Sig::params;
  const auto at = std::make_tuple(context_of<std::tuple_element_t<I, Params>>(c)...);
  if ((false || ... || (std::get<I>(at) == nullptr))) {
    return missing_service(c, needs_of<F, sizeof...(I)>());
  }
  if constexpr (std::is_void_v<typename Sig::result>) {
    F(*std::get<I>(at)..., std::forward<V>(values)...);
    return Reply{true, nullptr};
  } else {
    return finish(c, F(*std::get<I>(at)..., std::forward<V>(values)...));
  }
}

}  // namespace command_internal

namespace command_internal {

// Reads every argument in order; the first that cannot be read refuses the call.
template <auto F, class... Param>
Result<Job> read_args(const Args& a) {
  using Sig = command_internal::Signature<decltype(F)>;
  constexpr std::size_t kArity = std::tuple_size_v<typename Sig::params>;
  static_assert(kArity >= sizeof...(Param), "more keys than the handler has parameters");
  constexpr std::size_t kContexts = kArity - sizeof...(Param);

  TVR_TRY(auto values, (Fields<std::tuple<typename Param::type...>, Param...>::read(a)));
  return Job([values = std::move(values)](Call& c) mutable -> Reply {
    return std::apply(
        [&](auto&... v) {
          return command_internal::run<F>(c, std::make_index_sequence<kContexts>{},
                                          std::move(v)...);
        },
        values);
  });
}

}  // namespace command_internal

template <auto F, class... Param>
inline constexpr Binder bind{
    &command_internal::read_args<F, Param...>,
    &command_internal::needs_of<
        F, std::tuple_size_v<typename command_internal::Signature<decltype(F)>::params> -
               sizeof...(Param)>};

}  // namespace tolvarine_desktop::command
