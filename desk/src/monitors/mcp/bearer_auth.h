// The local API's token check: every request must carry
// "Authorization: Bearer <token>" (the scheme's letter case aside) before
// anything else about it is looked at. The token is compared in constant
// time and never logged.
#pragma once

#include <string_view>

namespace quarnel::monitors {

// Whether the Authorization header of `head` presents `expected` as a
// bearer token; false for a missing header, another scheme or an empty
// expected token.
bool presents_bearer_token(std::string_view head, std::string_view expected);

}  // namespace quarnel::monitors
