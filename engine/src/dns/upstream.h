// UpstreamProvider: the interface of one upstream (DNS over HTTPS, TLS or
// QUIC, or plain DNS to a VPN's own resolver) that the upstream registry
// races. A provider applies its own time limits, looks the shared response
// cache up before it goes to the network and stores every answer it decoded.
// `query` must honour cancellation (see resolver.h): the registry cancels the
// losers of every race and the handler's budget cancels everything beneath it.
#pragma once

#include <string_view>

#include "dns/resolver.h"

namespace quarnel::dns {

class UpstreamProvider {
 public:
  virtual ~UpstreamProvider() = default;
  // Stable name: used in log lines and as the key of the provider statistics.
  virtual std::string_view name() const = 0;
  virtual Task<common::Result<Message>> query(Message request) = 0;
  // Ends the provider's own threads for good, from any thread but a
  // runtime thread the provider's queries run on; later queries fail. For
  // an engine that stops while its handles live on. No thread: nothing to do.
  virtual void close() {}
};

}  // namespace quarnel::dns
