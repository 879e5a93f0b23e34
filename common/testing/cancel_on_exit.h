// Test helper: cancels a token when the scope ends, however it ends.
//
// A test that runs a loop on a joining thread stops it through a token; a
// failed ASSERT returns before the test's own cancel, and the thread's join
// would then wait for good. Declared after the thread, the guard is destroyed
// first, so a failing test fails instead of hanging.
#pragma once

#include "common/cancel.h"

namespace quarnel::common::testing {

class CancelOnExit {
 public:
  explicit CancelOnExit(CancellationToken& token) : token_(token) {}
  ~CancelOnExit() { token_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancellationToken& token_;
};

}  // namespace quarnel::common::testing
