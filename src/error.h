#pragma once
// Errors are values: every fallible operation returns Result<T>. Wrapping puts a
// short lower-case context in front of the cause, so the final text reads like
// "atem connect: dial udp: connection refused".

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace cutledger {

/// An error as a message (the full text including every wrapped context)
/// and, where the system reported the failure, its error code: callers that
/// treat one cause apart (a file that already exists) ask the code, never the
/// text.
struct Error {
  Error() = default;
  Error(std::string text, int err = 0) : message(std::move(text)), errno_(err) {}

  std::string message;

  /// The system's code (an errno value such as EEXIST as a generic error
  /// code); empty when the failure is not the system's.
  std::error_code Code() const { return {errno_, std::generic_category()}; }

 private:
  int errno_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Builds an unexpected error from a format string.
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

/// Puts `context` in front of an error: "context: cause". The code stays.
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error{fmt::format("{}: {}", context, cause.message), cause.Code().value()};
}

/// Wraps an error into an unexpected value for returning.
inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected(Wrap(context, cause));
}

/// The text of errno `err` as the C library gives it.
std::string ErrnoText(int err);

/// An error for a failed system call: "<what>: <strerror(err)>", with `err`
/// as its code.
Error SystemError(std::string_view what, int err);

}  // namespace cutledger
