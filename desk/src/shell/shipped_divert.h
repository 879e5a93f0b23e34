// The divert library that ships beside quarnel-desk.
//
// On this platform the packet-divert library is our own build over the
// simulated divert device, made in the same build as the program. Its digest
// changes with every build, so it cannot sit on the engine's fixed allow-list;
// the build records it here instead, the way release engineering records the
// digests of the official builds. Nothing outside the program's own binary
// (no file, variable or setting) can widen what the loader accepts.
#pragma once

namespace quarnel::shell {

// 64 lower-case hex characters.
extern const char kShippedDivertSha256[];

}  // namespace quarnel::shell
