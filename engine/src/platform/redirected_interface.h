// The process-wide `redirected_interface_index`: the index of the interface
// whose DNS settings point at the local DNS server, 0 while none does.
//
// The encrypted upstreams read it before going to the network: a provider
// without pinned upstream addresses must not ask the operating system for
// its host while the system's DNS points at ourselves, since that lookup
// would come back into the server that waits for the provider. The DNS
// redirect sets it when it pins and clears it when it releases; everyone
// else only reads it, with a plain atomic load.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnel::platform {

std::atomic<std::uint32_t>& redirected_interface_index() noexcept;

}  // namespace quarnel::platform
