// Whether this process runs elevated (as an administrator).
//
// The answer is computed once per process, on first use, and kept for the
// life of the process: data-directory handling, the choice of the data source
// and some commands read the same flag. On the system this firewall was
// designed for the test runs a child program that only an administrator can
// run successfully; here "elevated" means an effective user id of 0.
//
// Tests fix the answer with set_elevated_for_testing (none returns to the
// real probe); the override wins over the kept answer while it is set.
#pragma once

#include <optional>

namespace quarnel::os {

// The real test, run on every call: effective user id 0.
bool is_elevated_probe();

// is_elevated_probe's answer, computed once per process.
bool is_elevated();

void set_elevated_for_testing(std::optional<bool> elevated);

}  // namespace quarnel::os
