// Result<T, E>: the value of every fallible call, success (a T) or an error
// (an E). Errors are values here; nothing in this project throws across a
// module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tee_base {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : e_(std::in_place, std::move(e.error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// The result of a call into a C library that reports failure as a negative
// error code (mbedtls): the code travels unchanged.
template <class T>
using CodeResult = Result<T, int>;

}  // namespace tee_base

// TEE_TRY(expr): evaluate a Result and return its error from the enclosing
// function (converting it to that function's error type) when it failed.
#define TEE_TRY(expr)                                           \
  do {                                                          \
    auto tee_try_result_ = (expr);                              \
    if (!tee_try_result_) return ::tee_base::err(std::move(tee_try_result_).error()); \
  } while (0)

// TEE_TRY_ASSIGN(lhs, expr): the same, and on success move the value into lhs
// (a declaration such as `auto x` or an existing variable).
#define TEE_TRY_CONCAT_(a, b) a##b
#define TEE_TRY_NAME_(line) TEE_TRY_CONCAT_(tee_try_value_, line)
#define TEE_TRY_ASSIGN(lhs, expr)                               \
  auto TEE_TRY_NAME_(__LINE__) = (expr);                        \
  if (!TEE_TRY_NAME_(__LINE__)) return ::tee_base::err(std::move(TEE_TRY_NAME_(__LINE__)).error()); \
  lhs = std::move(TEE_TRY_NAME_(__LINE__)).value()
