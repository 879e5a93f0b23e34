#include "state/app_user_rule.h"

namespace quarnel::state {

AppUserRule::AppUserRule() = default;
AppUserRule::AppUserRule(const AppUserRule&) = default;
AppUserRule::AppUserRule(AppUserRule&&) noexcept = default;
AppUserRule& AppUserRule::operator=(const AppUserRule&) = default;
AppUserRule& AppUserRule::operator=(AppUserRule&&) noexcept = default;
AppUserRule::~AppUserRule() = default;
bool AppUserRule::operator==(const AppUserRule&) const = default;

}  // namespace quarnel::state
