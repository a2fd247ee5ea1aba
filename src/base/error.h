// Error values of the whole program.
//
// Errors are returned, never thrown across modules. An Error carries the full
// message that reaches the user and the identities (sentinels) of every error
// it wraps, so a caller several layers up can still ask "is this
// ErrRepositoryLocked?". Result<T> holds either a value or an Error; Status is
// Result<void>. Both are cheap to move and safe to copy.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brakmor {

// An error identity with a fixed message. Sentinels are compared by address,
// so each must be defined once (inline constexpr in a header).
struct Sentinel {
  std::string_view message;
};

// An allocation failed: the work needs more memory than the process may have.
inline constexpr Sentinel ErrOutOfMemory{"der arbeitsspeicher reicht für diesen vorgang nicht aus"};

class Error {
 public:
  // The sentinel itself: its message, its identity.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A message without identity.
  static Error Plain(std::string message);

  // A failed system call: "<cause text>" as the operating system words it,
  // lower-cased at the start, keeping the errno for callers that test it.
  static Error FromErrno(int errnoValue);
  // A refusal the program decides itself, in its own words, that keeps an
  // errno so callers test it like a failed system call.
  static Error FromErrno(int errnoValue, std::string_view cause);

  // "prefix: <message>" -- the ": %w" form.
  Error Prefixed(std::string_view prefix) const;
  // "<message><suffix>" -- the "%w: ..." and "%w (...)" forms.
  Error Detail(std::string_view suffix) const;
  // "<prefix><message><suffix>" -- a cause in the middle of a text.
  Error Wrap(std::string_view prefix, std::string_view suffix) const;
  // The same identities and errno under a message of the caller's own
  // words, for a caller that tells the cause elsewhere.
  Error Restated(std::string message) const;

  bool Is(const Sentinel& sentinel) const;
  // The errno of the system call at the root, or 0.
  int Errno() const { return errno_; }
  const std::string& Message() const { return message_; }

 private:
  Error() = default;
  std::string message_;
  std::vector<const Sentinel*> sentinels_;
  int errno_ = 0;
};

// Value or error. Modelled on std::expected, which the fuzzing compiler
// (clang 14 with libstdc++ 12) cannot build.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>);

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const Sentinel& sentinel) : Result(Error(sentinel)) {}              // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!has_value());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}              // NOLINT
  Result(const Sentinel& sentinel) : error_(Error(sentinel)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const {
    assert(error_.has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace brakmor
