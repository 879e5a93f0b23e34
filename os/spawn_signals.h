// The signal state a process we start begins with.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace quarnel::os {

// A program we start gets the signal state of a freshly started program. The
// desktop blocks SIGINT, SIGTERM and SIGHUP in its threads (its event loop
// takes them) and ignores SIGPIPE; a blocked mask and ignored signals both
// survive exec, so without this a child, and everything it starts, could not
// be stopped with Ctrl-C or SIGTERM and would outlive whoever asked it to end.
inline void spawn_with_default_signals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  short flags = 0;
  posix_spawnattr_getflags(attributes, &flags);
  posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace quarnel::os
