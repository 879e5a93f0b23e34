// Result<T>: the return type of everything that can fail.
//
// Errors carry a human-readable message, shown to operators and logged as is,
// and, when the failure came from the operating system, its error number. An
// error may wrap the error that caused it: its short text is the outermost
// message alone, its full text the whole chain joined by ": ", and each caller
// chooses which of the two it shows. No exceptions cross module boundaries;
// library exceptions are caught at the edge and turned into an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel::common {

struct Error {
  std::string message;
  int os_code = 0;  // errno (or the stand-in's equivalent); 0 when not an OS failure

  // The error this one wraps, if any. Shared so that copying an error stays cheap.
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg, int code = 0) : message(std::move(msg)), os_code(code) {}

  // A new error with `context` as its message, wrapping this one.
  Error wrap(std::string context) const& { return Error(std::move(context), std::make_shared<const Error>(*this)); }
  Error wrap(std::string context) && {
    return Error(std::move(context), std::make_shared<const Error>(std::move(*this)));
  }

  // The outermost message alone.
  const std::string& short_text() const noexcept { return message; }
  // Every message of the chain, outermost first, joined by ": ".
  std::string full_text() const;

  // Equal when every link of the two chains has the same message and code.
  bool operator==(const Error& other) const;

 private:
  Error(std::string msg, std::shared_ptr<const Error> wrapped) : message(std::move(msg)), cause(std::move(wrapped)) {}
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side: `return fail("bad thing");`
inline std::unexpected<Error> fail(std::string message, int os_code = 0) {
  return std::unexpected<Error>(Error(std::move(message), os_code));
}

// Shorthand for wrapping: `return fail_with("DNS parse error", parsed.error());`
inline std::unexpected<Error> fail_with(std::string context, Error cause) {
  return std::unexpected<Error>(std::move(cause).wrap(std::move(context)));
}

// Failure that carries errno with the message "<what>: <strerror(errno)>".
std::unexpected<Error> fail_errno(std::string_view what, int err);

}  // namespace quarnel::common
