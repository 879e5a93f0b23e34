#include "common/result.h"

#include <cstring>

namespace quarnel::common {

std::unexpected<Error> fail_errno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return fail(std::move(msg), err);
}

}  // namespace quarnel::common
