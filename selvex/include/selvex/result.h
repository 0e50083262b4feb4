// Result<T, E> is the engine's way of returning either a value or an error,
// never both. It has the shape of std::expected (which this toolchain lacks
// under clang): ok(), value(), error(), and construction from either side.
//
// Every failure that a configuration or a request can cause is returned as
// the error side. Engine functions throw only for internal failures: a lack
// of memory (std::bad_alloc) and a failing clock or random source while
// exposures are written (std::runtime_error). value() of an error, or error()
// of a value, is a caller's bug: it throws std::bad_variant_access.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace selvex {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type.
template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> make_err(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> state_;
};

}  // namespace selvex
