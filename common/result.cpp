#include "common/result.h"

#include <cstring>

namespace quarnel::common {

std::string Error::full_text() const {
  std::string text = message;
  for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
    text += ": ";
    text += e->message;
  }
  return text;
}

bool Error::operator==(const Error& other) const {
  const Error* a = this;
  const Error* b = &other;
  while (a != nullptr && b != nullptr) {
    if (a->message != b->message || a->os_code != b->os_code) return false;
    a = a->cause.get();
    b = b->cause.get();
  }
  return a == nullptr && b == nullptr;
}

std::unexpected<Error> fail_errno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return fail(std::move(msg), err);
}

}  // namespace quarnel::common
