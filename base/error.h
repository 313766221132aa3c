#pragma once
// The one error type of the launcher: a chain of messages, outermost first, each with an optional cause.
// A command answers the whole chain joined with ": ".
#include <cerrno>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  // Kept for callers that test the kind of failure without parsing texts.
  std::optional<int> os_errno;      // set by os_error()
  std::optional<long> http_status;  // set for an HTTP status from 400 to 599

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // The whole chain joined with ": ", outermost first.
  std::string text() const;
  // A new error whose message is `outer` and whose cause is this error.
  Error wrap(std::string outer) const;
  // The first status code found along the chain.
  std::optional<long> find_http_status() const;
  std::optional<int> find_os_errno() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// "{strerror text} (os error {errno})", the form every operating-system failure takes.
Error os_error(int errnum);
// os_error(errno), read at the call.
Error last_os_error();

// Runs `work`, which gives a `Result`, and hands its result back; what it throws ends it as an
// error instead: a failed allocation as os_error(ENOMEM), a thread that cannot be started as its
// system error, anything else as its text. For the places where memory is the one thing that can
// fail without an error value, and where no throw may pass (a thread, a task, a C callback).
template <class Work>
auto without_throws(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error(ENOMEM));
  } catch (const std::system_error& e) {
    return std::unexpected(os_error(e.code().value()));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace base
