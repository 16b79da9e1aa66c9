// Result<T, E>: the value of an operation or the error it ended with. Core operations whose failure
// is part of their contract return one of these instead of throwing.
//
//   Result<int, std::string> parse(std::string_view s);
//   auto r = parse("12");
//   if (!r) print_line(r.error()); else use(*r);
//   return Fail(std::string("bad input"));   // builds the error side
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zarvo::util {

template <class E>
struct Fail {
  E error;
  explicit Fail(E e) : error(std::move(e)) {}
};
template <class E>
Fail(E) -> Fail<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // A default-constructed result holds a default value (the coroutine machinery needs one).
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Fail<E2> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

template <class E>
using Status = Result<Ok, E>;

}  // namespace zarvo::util
