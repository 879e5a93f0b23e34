// The query handler: raw query bytes in, raw answer bytes (or an error, which
// the transport turns into SERVFAIL or silence) out.
//
// It parses the query, answers FORMERR itself for more than one question,
// gives the resolver chain a fixed budget (3 s) counted from the hand-over,
// records the outcome in the process-wide query log and puts the query's ID
// on the answer (answers from the cache or an upstream carry another). When
// the budget runs out the pending resolve is cancelled, and the client gets
// its SERVFAIL at once, without waiting for the cancelled work to unwind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "dns/resolver.h"

namespace quarnel::dns {

class DnsQueryLog;

inline constexpr const char* kProxyLogTarget = "quarnel_engine::dns::proxy";

struct QueryHandlerOptions {
  std::chrono::milliseconds resolve_budget{3000};
  // Whether a name is on a block list, to tell a blocked NXDOMAIN from a real
  // one. The block-list state plugs in here; unset means no block list is
  // registered, and no name is blocked.
  std::function<bool(std::string_view domain)> is_blocklisted;
  // Where resolved queries are logged (the server's owner's log, see
  // dns/dns_diagnostics.h); unset: nowhere.
  std::shared_ptr<DnsQueryLog> query_log;
  std::shared_ptr<const common::Clock> clock = common::system_clock();
};

std::shared_ptr<DnsQueryHandler> make_query_handler(std::shared_ptr<DnsResolver> resolver,
                                                    QueryHandlerOptions options = {});

}  // namespace quarnel::dns
