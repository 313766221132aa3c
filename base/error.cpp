/*
 * Joins, searches and extends chains of errors linked through `cause`, and builds errors from
 * system error numbers; every walk goes outermost first.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <format>

namespace base {

std::string Error::text() const {
  std::string out = message;
  // For example, Error("read").wrap("load") gives "load: read".
  for (const Error* e = cause.get(); e; e = e->cause.get()) {
    out += ": ";
    out += e->message;
  }
  return out;
}

Error Error::wrap(std::string outer) const {
  Error e(std::move(outer));
  // The cause is a copy of this error, so wrapping leaves the original unchanged.
  e.cause = std::make_shared<const Error>(*this);
  return e;
}

std::optional<long> Error::find_http_status() const {
  // The outermost error that has a status wins.
  for (const Error* e = this; e; e = e->cause.get())
    if (e->http_status) return e->http_status;
  return std::nullopt;
}

std::optional<int> Error::find_os_errno() const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->os_errno) return e->os_errno;
  return std::nullopt;
}

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(std::format("{} (os error {})", text, errnum));
  // Recording the number lets `find_os_errno` test the kind of failure without parsing the text.
  e.os_errno = errnum;
  return e;
}

Error last_os_error() {
  return os_error(errno);
}

}  // namespace base
