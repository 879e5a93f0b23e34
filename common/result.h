// Result<T>: the return type of everything that can fail.
//
// Errors carry a human-readable message, shown to operators and logged as is,
// and, when the failure came from the operating system, its error number. No
// exceptions cross module boundaries; library exceptions are caught at the
// edge and turned into an Error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quarnel::common {

struct Error {
  std::string message;
  int os_code = 0;  // errno (or the stand-in's equivalent); 0 when not an OS failure

  Error() = default;
  explicit Error(std::string msg, int code = 0) : message(std::move(msg)), os_code(code) {}

  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side: `return fail("bad thing");`
inline std::unexpected<Error> fail(std::string message, int os_code = 0) {
  return std::unexpected<Error>(Error(std::move(message), os_code));
}

// Failure that carries errno with the message "<what>: <strerror(errno)>".
std::unexpected<Error> fail_errno(std::string_view what, int err);

}  // namespace quarnel::common
