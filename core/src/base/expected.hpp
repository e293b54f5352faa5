// A small value-or-error type with the shape of std::expected (C++23), which neither g++ 12 in
// C++20 mode nor clang 14 offers. Any thread; no allocation of its own; never throws. Reading
// the value of an error, or the error of a value, is a programming error: it ends the process
// with SIGABRT after one line on stderr saying what was misread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvarine_core::base {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

namespace internal {
// The one contract check of a value-or-reason type (this one, a channel's outcome). Not an
// error a caller could handle: no result could carry it and an exception would cross the
// modules that promise none, so the process ends where the mistake is.
[[noreturn]] inline void bad_access(const char* what) noexcept {
  std::fprintf(stderr, "tolvarine: %s\n", what);
  std::abort();
}
inline constexpr const char* kValueOfError = "read the value of an Expected that holds an error";
inline constexpr const char* kErrorOfValue = "read the error of an Expected that holds a value";
}  // namespace internal

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Expected> &&
                                     !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit by design
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T& checked_value() {
    if (!has_value()) internal::bad_access(internal::kValueOfError);
    return std::get<0>(v_);
  }
  E& checked_error() {
    if (has_value()) internal::bad_access(internal::kErrorOfValue);
    return std::get<1>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : error_(std::move(u).error()) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) internal::bad_access(internal::kValueOfError);
  }
  E& error() & {
    if (!error_) internal::bad_access(internal::kErrorOfValue);
    return *error_;
  }
  const E& error() const& {
    if (!error_) internal::bad_access(internal::kErrorOfValue);
    return *error_;
  }
  E&& error() && {
    if (!error_) internal::bad_access(internal::kErrorOfValue);
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace tolvarine_core::base

// Propagates the error of an expression yielding an Expected, else evaluates to nothing.
#define TVR_TRY_VOID(expr)                                                        \
  do {                                                                            \
    auto&& tvr_try_result_ = (expr);                                              \
    if (!tvr_try_result_) return ::tolvarine_core::base::Unexpected(              \
        std::move(tvr_try_result_).error());                                      \
  } while (0)

#define TVR_CONCAT_INNER(a, b) a##b
#define TVR_CONCAT(a, b) TVR_CONCAT_INNER(a, b)
// Declares `decl` from the value of an Expected expression, or returns its error.
#define TVR_TRY(decl, expr) TVR_TRY_IMPL(TVR_CONCAT(tvr_try_, __LINE__), decl, expr)
#define TVR_TRY_IMPL(tmp, decl, expr)                                              \
  auto tmp = (expr);                                                              \
  if (!tmp) return ::tolvarine_core::base::Unexpected(std::move(tmp).error());    \
  decl = std::move(tmp).value()
