#include "monitors/mcp/bearer_auth.h"

#include "common/ascii.h"
#include "common/same_secret.h"
#include "common/utf8.h"
#include "monitors/mcp/http_head.h"

namespace quarnel::monitors {

bool presents_bearer_token(std::string_view head, std::string_view expected) {
  if (expected.empty()) return false;
  const auto value = find_header_value(head, "authorization");
  if (!value) return false;
  const auto space = value->find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view scheme = value->substr(0, space);
  if (scheme.size() != 6 || !common::eq_ignore_case(scheme, "bearer")) return false;
  return common::same_secret(common::trim_unicode_space(value->substr(space + 1)), expected);
}

}  // namespace quarnel::monitors
