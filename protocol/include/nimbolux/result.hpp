// Errors are values: every fallible operation returns Result<T> (or
// Result<T, E> with a domain error such as DecodeError). Exceptions never
// leave a module.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nimbolux {

// A message with the chain of contexts it passed through, innermost last,
// printed as "outer: inner: cause".
struct Error {
  std::string message;
  // Kept outermost first, so the root cause sits at the back. Empty until context() wraps the
  // error.
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // Wraps this error under a new top-level message.
  Error context(std::string outer) && {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    // The old message goes in ahead of the old causes to keep the outer-to-inner order. An error
    // "b" with causes {"c"}, wrapped under "a", becomes "a" with {"b", "c"}, which chain() prints
    // as a: b: c. Both are moved out, hence the && qualifier: the wrapped error is spent.
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
  }

  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;
};

// Tags a value as an error, so Result's constructors can tell failure from success even when T and
// E are the same type.
template <class E>
struct Unexpected {
  E error;
};

// The decay makes the result own its error, copied or moved in, instead of holding a reference to
// the argument.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// On an equal match a plain function beats the template, so a literal or a std::string turns into
// an Error here and not into an Unexpected around bare text.
inline Unexpected<Error> fail(const char* msg) { return {Error(msg)}; }
inline Unexpected<Error> fail(std::string msg) { return {Error(std::move(msg))}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Takes whatever T can be constructed from, explicit constructors included. The two exclusions
  // leave copies and moves of Result, and T itself, to their own constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  // G need not be E, only convertible by explicit construction.
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. The assert stops a wrong access in debug builds; under NDEBUG std::get
  // throws std::bad_variant_access.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Copies the held value, so T must be copyable; the fallback is converted to T only on failure.
  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  // Addressed by index, not by type, which keeps T and E distinct when they are the same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag beside an error that exists in both states; E
// must therefore be default-constructible.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(E(std::move(u.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return err_; }
  const E& error() const& { assert(!ok()); return err_; }
  E&& error() && { assert(!ok()); return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace nimbolux

// Propagates the error of a Result-returning expression; yields its value.
#define NIMBOLUX_TRY(expr)                                              \
  ({                                                                    \
    auto&& _nimbolux_r = (expr);                                        \
    if (!_nimbolux_r.ok())                                              \
      return ::nimbolux::fail(std::move(_nimbolux_r).error());          \
    std::move(_nimbolux_r).value();                                     \
  })

// The same for Result<void, E>.
#define NIMBOLUX_CHECK(expr)                                            \
  do {                                                                  \
    auto&& _nimbolux_r = (expr);                                        \
    if (!_nimbolux_r.ok())                                              \
      return ::nimbolux::fail(std::move(_nimbolux_r).error());          \
  } while (0)
