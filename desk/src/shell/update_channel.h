// The update channel: an updater for the channel the operator chose.
//
// The configured endpoints are the stable channel's manifests. For "beta"
// (in any ASCII letter case) the first configured endpoint, with every
// "/stable/" in it turned into "/beta/", becomes the only endpoint; a first
// endpoint without "/stable/", or settings without a usable endpoint list,
// leave the configured endpoints in place. Any other channel text, the empty
// one included, builds the configured updater. The updater is built anew on
// every call from the running plugin's settings; nothing is cached, logged
// or changed, and failures come back as the caller's texts:
// "bad beta endpoint: <parse error>", "set beta endpoint: <error>" and
// "updater init failed: <error>".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/updater.h"

namespace quarnel::shell {

class AppHandle;

std::expected<Updater, std::string> build_channel_updater(const AppHandle& app, std::string_view channel);

}  // namespace quarnel::shell
