// How the application's rooms report failure to each other: an operation
// that can fail returns a Result<T> (a value, or the reason as text) or, for
// device and protocol work, the library's aErr. Exceptions stay inside the
// room that throws them; none crosses a room's interface.
//
// The reason text is what the caller logs or shows; it is written for that
// and never parsed.
#pragma once

#include <string>
#include <utility>
#include <variant>

// The failure side of a Result, convertible to a Result of any type.
struct Failure {
  std::string reason;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // The value; only valid when ok().
  T& operator*() { return std::get<T>(state_); }
  const T& operator*() const { return std::get<T>(state_); }
  T* operator->() { return &std::get<T>(state_); }
  const T* operator->() const { return &std::get<T>(state_); }

  // Why it failed; empty when ok().
  const std::string& reason() const {
    static const std::string none;
    return ok() ? none : std::get<Failure>(state_).reason;
  }

 private:
  std::variant<T, Failure> state_;
};

// Success or failure without a value.
struct Done {};
using Status = Result<Done>;
