// AppProfile: a named set of rules that applies only to the processes an
// executable glob selects, with an action of its own for traffic none of its
// rules matches.
//
// This is the record alone, in its declaration order (which is the key order
// of the JSON writer and the element order of the positional form). Flow
// evaluation consults active profiles before the global rules. Reading and
// writing the profile list belong beside the JSON rule readers.
#pragma once

#include <string>
#include <vector>

#include "config/enums.h"
#include "config/user_rule.h"

namespace quarnel::config {

struct AppProfile {
  std::string id;
  std::string name;
  std::string exe_glob;  // matched against the process image path
  RuleAction default_action = RuleAction::Allow;
  std::vector<UserRule> rules;  // evaluated in order
  bool active = false;

  bool operator==(const AppProfile&) const = default;
};

}  // namespace quarnel::config
